// A stream driver library for the COM port file tests: the serial framework
// over the recording fake port. The device manager loads it by name; the
// test reaches the fake only through these plain entries (the fake's
// classes stay inside this library).
#include "platform/serial/serial_host.h"
#include "tests/platform/serial/fake_port.h"

#define COMFAKE_EXPORT extern "C" __attribute__((visibility("default")))

COMFAKE_EXPORT FakeHub* ComFakeHub() { return &Hub(); }

// Calls of the port blocked in the framework right now.
COMFAKE_EXPORT size_t ComFakeWaitingCalls() {
  return serial_host::WaitingCalls(reinterpret_cast<DWORD_PTR>(Hub().mdd));
}

// The port raises interrupt flags / reports line events, as a pipe would.
COMFAKE_EXPORT void ComFakeNotify(DWORD flags) {
  if (FakePort* port = Hub().port) port->NotifyPDDInterrupt(flags);
}

COMFAKE_EXPORT void ComFakeEvent(DWORD mask, DWORD modemStatus) {
  if (FakePort* port = Hub().port) port->EventCallback(mask, modemStatus);
}
