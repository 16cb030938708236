// Host-side controls of the remote access service stand-in, for tests and
// tools. Nothing in driver/ or dialer/ includes this header.
//
// How the stand-in behaves where callers may rely on it (ras.h has the
// calls):
// - Entries live in the registry under HKEY_CURRENT_USER\Comm\RasBook\<name>:
//   value "Entry" (REG_BINARY, the 3472-byte record) and, once dial
//   parameters were stored, "UserName" (REG_SZ). Names compare
//   case-insensitively, as registry keys do. The default entry "" is built
//   in (device type "modem", PPP framing, IP, everything else zero) and is
//   never written; a set of "" is refused.
// - Names: null, longer than 20 characters, holding a backslash, or (for a
//   set) empty give ERROR_INVALID_PARAMETER.
// - Records: null pointers where a record or size must be give
//   ERROR_INVALID_PARAMETER; a dwSize that is not the record's size gives
//   ERROR_INVALID_SIZE; a get into a buffer smaller than 3472 (or a null
//   record) gives ERROR_BUFFER_TOO_SMALL with 3472 in the size argument.
//   No device information is kept: a get reports its size as 0.
// - Passwords of stored dial parameters stay in this process's memory only
//   (never the registry, a file or the debug output); a new process starts
//   without them. RasGetEntryDialParams gives the user name back and
//   reports a stored password only by its flag.
// - RasDial is synchronous only: dial extensions, a notifier or a handle
//   variable that is not null on entry give ERROR_INVALID_PARAMETER. The
//   entry's device name is looked up under HKEY_LOCAL_MACHINE\ExtModems
//   ("Port", "Init", "DialPrefix"); the call runs through the COM port file
//   calls. No link protocol runs: after CONNECT the authentication and
//   projection states pass at once.
// - A dial that fails after its port opened returns its handle, in state
//   RASCS_Disconnected with the error; it must be hung up. One that fails
//   before returns none.
// - RasHangUp returns at once; the teardown (DTR dropped, port closed)
//   runs in a thread of the service. Until it ends, status gives 0 with
//   RASCS_Disconnected; afterwards ERROR_INVALID_HANDLE. Hanging up a handle
//   whose teardown runs already gives 0 and does nothing more.
// - Every call is thread-safe; no lock is held across COM port calls.
#pragma once

#include <ras.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ras_host {

enum class Op { kGetEntry, kSetEntry, kStoreParams, kGetParams, kDial, kStatus, kHangUp };

// One call as the service got it, appended when the call returns.
struct Call {
  Op op;
  bool phonebookNull = true;     // lpszPhonebook was null
  std::u16string entry;          // get/set entry: lpszEntry text; dial params / dial: szEntryName of the record
  std::vector<uint8_t> record;   // the record's bytes as passed in (entry, dial-params or status record); empty if null
  DWORD size = 0;                // get entry: *lpdwEntryInfoSize on entry; set entry: dwEntryInfoSize
  bool deviceInfoNull = true;    // get/set entry: lpbDeviceInfo was null
  DWORD deviceInfoSize = 0;      // set entry: dwDeviceInfoSize; get entry: *lpdwDeviceInfoSize or 0 when null
  BOOL flag = FALSE;             // store params: fRemovePassword
  DWORD notifierType = 0;        // dial
  bool notifierNull = true;      // dial
  bool extensionsNull = true;    // dial
  HRASCONN handle = nullptr;     // hang-up, status: the handle given; dial: the handle returned (null if none)
  DWORD result = 0;              // what the call returned
};
std::vector<Call> Calls();
void ClearCalls();

// The next call of op returns code at once and does nothing else (status:
// record untouched). Each call queues one such answer.
void FailNext(Op op, DWORD code);
// The next dial fails with code once its entry and modem are found.
// withHandle false: before the port is opened, no handle comes back.
// withHandle true: after the port step, a handle comes back (state
// RASCS_Disconnected, error code) and must be hung up; the port is held
// until then when it could be opened, and the knob gives its handle even
// when it could not.
void FailNextDial(DWORD code, bool withHandle);
// The next n status queries return code without writing the record.
void AnswerStatus(DWORD code, unsigned n);
// The next n status queries of a handle the service knows succeed with this
// state and error code in the record, whatever the connection does (a
// state the service itself never reports, say).
void ReportStatus(DWORD state, DWORD error, unsigned n);
// The next teardown (after a hang-up) does not finish until n status
// queries have seen it.
void HoldTeardown(unsigned statusQueries);
// Wait for the result code after the dial command; default 60000.
void SetDialTimeout(DWORD ms);

// Ends every connection (as a hang-up, waiting for the teardowns; a dial in
// progress gives up with ERROR_PORT_DISCONNECTED), forgets stored
// passwords, clears the call record and every knob, restores the default
// time-out. For fixtures and the boot's Shutdown (before the modem is
// unplugged). No thread of the service runs after it returns.
void Reset();

// Handles the service still knows (up, dropped, tearing down).
size_t ConnectionCount();

}  // namespace ras_host
