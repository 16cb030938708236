// The device manager stand-in's named devices, as the file interfaces
// (platform/commfile) reach them, and its host-side controls.
//
// An open handle names one device by its "Name" ("COM2:"). After the device
// is deactivated, every call on a handle still open fails with
// ERROR_DEVICE_REMOVED and reaches no driver code; Close still releases it.
#pragma once

#include <devload.h>

#include <string>
#include <vector>

namespace devmgr {

// Opens the active device whose name matches (case-insensitive, "COM2:").
// The driver's _Open decides about access and sharing. INVALID_HANDLE_VALUE
// on failure with the last error set: ERROR_FILE_NOT_FOUND for no such
// device, else what _Open left (ERROR_SHARING_VIOLATION for a port already
// open) or ERROR_GEN_FAILURE.
HANDLE OpenDevice(LPCWSTR name, DWORD access, DWORD share);
// _PreClose and _Close; TRUE also for a handle whose device is gone.
BOOL CloseDevice(HANDLE h);
// The stream entries, forwarded; (DWORD)-1 or FALSE with ERROR_INVALID_HANDLE
// for an unknown handle, ERROR_DEVICE_REMOVED once the device is gone.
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
std::vector<ActiveDevice> ActiveDevices();

// Power notifications to every active device (_PowerDown / _PowerUp).
void PowerDownAll();
void PowerUpAll();

}  // namespace devmgr
