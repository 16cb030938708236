// One hostile-device run: the input's device is plugged in behind the real
// USB stack stand-in with hallicor attached, the ports that appear are
// opened, the script runs (the device's answers and faults, the program's
// calls on its ports), the device is unplugged, and the system must be back
// where it was: no kernel handle, transfer or pipe left, nothing pending, no
// port still active, no refusal of the stack and no kernel misuse, and the
// calls that met the removal failed as a removed device fails them.
//
// Threads: Boot, Run and Shutdown from one thread. A run starts threads of
// its own for the calls that may block and joins them before it returns. A
// call still blocked seconds after the unplug, or a run that does not end,
// is a hang: it is printed with the driver's last output and the process
// aborts (the fuzzer keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostile {

// Once per process: registry, USB stack (unpaced), driver installed, the
// driver library held loaded (coverage counters of an unloaded library
// cannot be read). Empty on success, else why not.
std::string Boot();
void Shutdown();

struct RunResult {
  bool plugged = false;  // the stack took the descriptors
  size_t ports = 0;      // ports the attach activated
  size_t opened = 0;     // of them opened at the start
  size_t steps = 0;      // script steps run
  std::vector<std::string> problems;  // empty: clean
};

RunResult Run(const uint8_t* data, size_t size);

// The problems and the tail of the driver's output, for a report.
std::string Describe(const RunResult& result);

}  // namespace hostile
