// How a program's embedded .res reaches ProgramResources(). The source that
// cedev_add_resources generates calls RegisterProgramResources from a
// static initialiser; nothing else should need to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mfc_res {

// Parses the bytes at once and adds their resources to ProgramResources()
// (a program built from several scripts carries them all). The bytes are
// copied; they need not outlive the call. Safe during static
// initialisation, in any order with ProgramResources().
void RegisterProgramResources(const uint8_t* data, size_t size);

// Empty when every registration parsed; else why the last one did not
// (its resources are then left out), for a front end to report.
std::string ProgramResourcesError();

}  // namespace mfc_res
