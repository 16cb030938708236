// Link-time fakes of the device manager's ActivateDeviceEx and
// DeactivateDevice for the driver's unit tests: every call recorded, keys
// that fail to activate, and hooks that play the part of a port started in
// the activate call or stopped (now or later) in the deactivate call.
#pragma once

#include <windows.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fake_devmgr {

struct Activation {
  std::u16string key;
  LPVOID clientInfo;
  HANDLE handle;  // null when it failed
};

void Reset();
std::vector<Activation> Activations();
std::vector<HANDLE> Deactivations();
// Keys whose activation gives null.
void FailKeys(const std::set<std::u16string>& keys);
// Called inside a successful activation with the client information, and
// inside a deactivation with the handle.
void OnActivate(std::function<void(LPVOID clientInfo)> hook);
void OnDeactivate(std::function<void(HANDLE handle)> hook);

}  // namespace fake_devmgr
