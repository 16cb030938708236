// The device manager's calls and the stream-interface entry points that it
// loads from a driver library ("<Prefix>_Init" and the rest).
//
// Host adaptation: device and open contexts are pointer-sized (DWORD_PTR)
// so that a driver can hand out object addresses on the 64-bit host.
#pragma once

#include "windows.h"

// Activates the device described by the registry key (under
// HKEY_LOCAL_MACHINE): reads "Dll", "Prefix" and "Index", creates an active
// key under "Drivers\Active" holding "Key", "Name" and "ClientInfo"
// (lpvParam's address), loads the library and calls <Prefix>_Init with the
// active key path and lpvParam. Null on failure, with nothing left behind.
//
// Host stand-in: the name is "Prefix" (three characters) followed by "Index"
// in decimal and ':' ("COM2:"); without "Index" the first free of 1..9, then
// 0. The active key is "Drivers\Active\NN", the lowest number not in use.
// "<Prefix>_Init", "_Deinit", "_Open" and "_Close" must exist; the other
// entries may be missing. Extra values (lpRegEnts) are not supported: pass
// null or 0. Last errors: ERROR_INVALID_PARAMETER (no key path), the
// registry's code for a key that cannot be opened, ERROR_BADKEY (no "Dll",
// no or a bad "Prefix"), ERROR_ALREADY_EXISTS (the name is in use),
// LoadLibraryW's code, ERROR_PROC_NOT_FOUND (a required entry missing), and
// for an _Init giving 0 what it left, else ERROR_GEN_FAILURE.
HANDLE ActivateDeviceEx(LPCWSTR lpszDevKey, LPCVOID lpRegEnts, DWORD cRegEnts, LPVOID lpvParam);
// _PreDeinit, then (once every call in the driver has returned) _Deinit, the
// active key deleted, the library freed; what happens to open handles is in
// platform/devmgr/devmgr_host.h. FALSE with ERROR_INVALID_HANDLE for an
// unknown or already deactivated handle.
BOOL DeactivateDevice(HANDLE hDevice);

#define DEVLOAD_ACTIVE_KEY TEXT("Drivers\\Active")

// Stream entries of a driver library, looked up as "<Prefix>_Init" and so on.
typedef DWORD_PTR (*PFN_STREAM_INIT)(LPCWSTR pContext, LPCVOID lpvBusContext);
typedef BOOL (*PFN_STREAM_DEINIT)(DWORD_PTR hDeviceContext);
typedef BOOL (*PFN_STREAM_PREDEINIT)(DWORD_PTR hDeviceContext);
typedef DWORD_PTR (*PFN_STREAM_OPEN)(DWORD_PTR hDeviceContext, DWORD AccessCode, DWORD ShareMode);
typedef BOOL (*PFN_STREAM_CLOSE)(DWORD_PTR hOpenContext);
typedef BOOL (*PFN_STREAM_PRECLOSE)(DWORD_PTR hOpenContext);
typedef DWORD (*PFN_STREAM_READ)(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count);
typedef DWORD (*PFN_STREAM_WRITE)(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count);
typedef DWORD (*PFN_STREAM_SEEK)(DWORD_PTR hOpenContext, LONG Amount, DWORD Type);
typedef BOOL (*PFN_STREAM_IOCONTROL)(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn,
                                     DWORD dwLenIn, PBYTE pBufOut, DWORD dwLenOut,
                                     PDWORD pdwActualOut);
typedef void (*PFN_STREAM_POWERUP)(DWORD_PTR hDeviceContext);
typedef void (*PFN_STREAM_POWERDOWN)(DWORD_PTR hDeviceContext);
