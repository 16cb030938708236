// Host-side view of the serial framework stand-in, for tests and tools.
//
// The framework is linked statically into each library that serves COM_
// entries, so this state belongs to that library: a test program that links
// ceserial itself sees its own ports here.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace serial_host {

// The platform's connection notification, raised when an unopened port
// reports carrier (EV_RLSD with MS_RLSD_ON).
constexpr DWORD kNotificationRs232Detected = 9;

struct ConnectionNotice {
  DWORD code;                    // kNotificationRs232Detected
  std::u16string activeKeyPath;  // the port's active key
};
std::vector<ConnectionNotice> ConnectionNotices();
void ClearConnectionNotices();

// Bytes the receive path threw away because the ring was full, since the
// port started (each such loss also sets CE_RXOVER).
unsigned long long LostReceiveBytes(DWORD_PTR hDeviceContext);

// Calls of the port blocked right now in a read, a write or a comm-event
// wait, or waiting to pass an RTS change of the handshake to the port
// (behind another thread's change, or a receive pass offering the scratch),
// so that a test can act once a call really waits.
size_t WaitingCalls(DWORD_PTR hDeviceContext);

}  // namespace serial_host
