// The COM port file calls over the device manager's named devices: open and
// close are the device manager's, every other call one stream read, write
// or serial I/O control of the framework.
#include <windows.h>

#include "platform/devmgr/devmgr_host.h"

namespace {

// Synchronous only: a call that would need completion records refuses.
bool Synchronous(LPOVERLAPPED lpOverlapped) {
  // Any completion record is refused with ERROR_INVALID_PARAMETER, so only blocking calls reach
  // the device manager. Callers that go on to BadParameter just set the same error again.
  if (lpOverlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// The device manager takes non-const byte pointers, so the input buffer loses its const here. The
// returned byte count is dropped because none of these wrappers report one.
BOOL Control(HANDLE h, DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen) {
  DWORD actual = 0;
  return devmgr::IoControlDevice(h, code, static_cast<PBYTE>(const_cast<void*>(in)), inLen,
                                 static_cast<PBYTE>(out), outLen, &actual);
}

// For controls whose only argument is one DWORD: it goes in as a 4-byte input buffer, with no
// output buffer.
BOOL ControlIn(HANDLE h, DWORD code, DWORD value) {
  return Control(h, code, &value, sizeof(value), nullptr, 0);
}

BOOL BadParameter() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  // A null name is refused here, before the device manager sees it. Access and share mode pass
  // through, and the remaining CreateFileW arguments are ignored.
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return devmgr::OpenDevice(lpFileName, dwDesiredAccess, dwShareMode);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  // The count is zeroed before the read, so a failed read reports 0 bytes. ReadDevice signals
  // failure by returning (DWORD)-1, and the last error is left as the device set it.
  if (!Synchronous(lpOverlapped) || !lpNumberOfBytesRead) return BadParameter();
  *lpNumberOfBytesRead = 0;
  DWORD n = devmgr::ReadDevice(hFile, lpBuffer, nNumberOfBytesToRead);
  if (n == static_cast<DWORD>(-1)) return FALSE;
  *lpNumberOfBytesRead = n;
  return TRUE;
}

// The framework reports a write that failed after some bytes went out by
// their count with the last error set; a clean write leaves it untouched.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (!Synchronous(lpOverlapped) || !lpNumberOfBytesWritten) return BadParameter();
  *lpNumberOfBytesWritten = 0;
  // The last error is cleared first, so an error set during the write can be seen afterwards. For
  // example, if 10 of 16 bytes go out and the error is then set, the count reads 10 and the result
  // is FALSE.
  SetLastError(ERROR_SUCCESS);
  DWORD n = devmgr::WriteDevice(hFile, lpBuffer, nNumberOfBytesToWrite);
  if (n == static_cast<DWORD>(-1)) return FALSE;
  *lpNumberOfBytesWritten = n;
  return GetLastError() == ERROR_SUCCESS;
}

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB) {
  if (!lpDCB) return BadParameter();
  // The whole DCB is the output buffer. The caller's DCBlength field is not checked.
  return Control(hFile, IOCTL_SERIAL_GET_DCB, nullptr, 0, lpDCB, sizeof(DCB));
}

BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) {
  if (!lpDCB) return BadParameter();
  return Control(hFile, IOCTL_SERIAL_SET_DCB, lpDCB, sizeof(DCB), nullptr, 0);
}

BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
  if (!lpCommTimeouts) return BadParameter();
  return Control(hFile, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, lpCommTimeouts,
                 sizeof(COMMTIMEOUTS));
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
  if (!lpCommTimeouts) return BadParameter();
  return Control(hFile, IOCTL_SERIAL_SET_TIMEOUTS, lpCommTimeouts, sizeof(COMMTIMEOUTS),
                 nullptr, 0);
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) {
  return ControlIn(hFile, IOCTL_SERIAL_PURGE, dwFlags);
}

BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
  return ControlIn(hFile, IOCTL_SERIAL_SET_WAIT_MASK, dwEvtMask);
}

BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
  if (!lpEvtMask) return BadParameter();
  return Control(hFile, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD));
}

BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped) {
  if (!Synchronous(lpOverlapped) || !lpEvtMask) return BadParameter();
  return Control(hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD));
}

BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat) {
  if (!lpModemStat) return BadParameter();
  return Control(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, lpModemStat, sizeof(DWORD));
}

// Each escape code maps to its own serial control that carries no data. An unknown code is refused
// before any device call is made.
BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
  DWORD code;
  switch (dwFunc) {
    case SETXOFF: code = IOCTL_SERIAL_SET_XOFF; break;
    case SETXON: code = IOCTL_SERIAL_SET_XON; break;
    case SETRTS: code = IOCTL_SERIAL_SET_RTS; break;
    case CLRRTS: code = IOCTL_SERIAL_CLR_RTS; break;
    case SETDTR: code = IOCTL_SERIAL_SET_DTR; break;
    case CLRDTR: code = IOCTL_SERIAL_CLR_DTR; break;
    case SETBREAK: code = IOCTL_SERIAL_SET_BREAK_ON; break;
    case CLRBREAK: code = IOCTL_SERIAL_SET_BREAK_OFF; break;
    default: return BadParameter();
  }
  return Control(hFile, code, nullptr, 0, nullptr, 0);
}

BOOL TransmitCommChar(HANDLE hFile, char cChar) {
  // The character is sent as a one-byte input buffer.
  return Control(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, &cChar, 1, nullptr, 0);
}

// Both output pointers are optional. The status is read into a local first, so on failure neither
// pointer is written.
BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
  SERIAL_DEV_STATUS status;
  if (!Control(hFile, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof(status)))
    return FALSE;
  if (lpErrors) *lpErrors = status.Errors;
  if (lpStat) *lpStat = status.ComStat;
  return TRUE;
}

BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
  // The input queue size goes first and the output queue size second, in the order the framework's
  // structure declares them.
  SERIAL_QUEUE_SIZES sizes = {dwInQueue, dwOutQueue};
  return Control(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, sizeof(sizes), nullptr, 0);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                     DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                     LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  // Synchronous has already set the last error, so this returns FALSE directly.
  if (!Synchronous(lpOverlapped)) return FALSE;
  DWORD actual = 0;
  BOOL ok = devmgr::IoControlDevice(hDevice, dwIoControlCode, static_cast<PBYTE>(lpInBuffer),
                                    nInBufferSize, static_cast<PBYTE>(lpOutBuffer),
                                    nOutBufferSize, &actual);
  // The byte count is written even when the control fails. In that case it holds whatever the
  // device manager left in actual, which starts at 0.
  if (lpBytesReturned) *lpBytesReturned = actual;
  return ok;
}
