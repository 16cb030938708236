// The device manager stand-in's named devices, as the file interfaces
// (platform/commfile) reach them, and its host-side controls.
//
// An open handle names one device by its "Name" ("COM2:"). Handles are kernel
// handles (kernel_host::CreateHostHandle), so the kernel's CloseHandle closes
// them exactly as CloseDevice does.
//
// Threads: every call may come from any thread. No lock of the device manager
// is held while a stream entry runs, so a _Read blocked in the driver never
// holds up a _Write or an _IOControl on the same or another handle, nor a
// DeactivateDevice.
//
// Removal (DeactivateDevice): from the moment it is called, the device can no
// longer be opened by name and every call on a handle still open fails with
// ERROR_DEVICE_REMOVED and reaches no driver code. The device manager then
// calls _PreDeinit (the driver wakes its blocked callers there), waits until
// every call still inside the driver has returned, calls _Deinit, deletes the
// active key and frees the library. Closing such a handle (CloseHandle or
// CloseDevice) still succeeds and never calls _PreClose/_Close: the driver's
// _Deinit owns whatever those handles held. DeactivateDevice may be called
// from inside a stream entry of the same device (the calling thread's own
// calls are not waited for; the library is then freed when the last of them
// returns).
#pragma once

#include <devload.h>

#include <cstddef>
#include <string>
#include <vector>

namespace devmgr {

// Opens the active device whose name matches (case-insensitive, "COM2:").
// The driver's _Open decides about access and sharing. INVALID_HANDLE_VALUE
// on failure with the last error set: ERROR_FILE_NOT_FOUND for no such
// device, else what _Open left (ERROR_SHARING_VIOLATION for a port already
// open) or ERROR_GEN_FAILURE.
HANDLE OpenDevice(LPCWSTR name, DWORD access, DWORD share);
// _PreClose, then (once calls of other threads on the handle have left the
// driver) _Close; TRUE also for a handle whose device is gone.
BOOL CloseDevice(HANDLE h);
// The stream entries, forwarded; (DWORD)-1 or FALSE with ERROR_INVALID_HANDLE
// for an unknown or closed handle, ERROR_DEVICE_REMOVED once the device is
// gone, ERROR_NOT_SUPPORTED when the library lacks the entry.
DWORD ReadDevice(HANDLE h, LPVOID buffer, DWORD count);
DWORD WriteDevice(HANDLE h, LPCVOID buffer, DWORD count);
DWORD SeekDevice(HANDLE h, LONG amount, DWORD type);
BOOL IoControlDevice(HANDLE h, DWORD code, PBYTE in, DWORD inLen, PBYTE out, DWORD outLen,
                     PDWORD actualOut);
// Whether h is a handle of OpenDevice (open, or dead after a removal).
BOOL IsDeviceHandle(HANDLE h);

struct ActiveDevice {
  HANDLE handle;
  std::u16string name;       // "COM2:"
  std::u16string key;        // the device key it was activated from
  std::u16string activeKey;  // "Drivers\Active\NN"
};
// Devices started and not deactivated, in activation order.
std::vector<ActiveDevice> ActiveDevices();

// Power notifications to every active device (_PowerDown / _PowerUp).
void PowerDownAll();
void PowerUpAll();

// Test knob: a platform that stops a device late. While on, DeactivateDevice
// only marks the device gone (as above) and returns TRUE; the stop itself
// (_PreDeinit, the wait, _Deinit, the active key deleted, the library freed)
// runs later, on the thread that closes the device's last open handle or in
// RunDeferredStops, whichever comes first. Until then the device keeps its
// name reserved, so a second activation of the same name fails. The setting
// is taken when DeactivateDevice is called.
void SetDeferredStop(BOOL on);
// Runs every pending stop on the calling thread; gives how many ran.
size_t RunDeferredStops();

}  // namespace devmgr
