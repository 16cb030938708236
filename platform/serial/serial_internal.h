// Between the port base class and the stream layer of the framework; not
// for ports. Every function takes the framework context a port was built
// with (its port record) and accepts null.
#pragma once

#include <serpdd.h>

namespace serial_mdd {

// The port record is complete (ring allocated, port object known): the
// event handler may run.
bool IsReady(PVOID mdd);
// One pass of the event handler for the taken flags, in the calling thread.
void HandleInterrupt(PVOID mdd, SerialPddBase* pdd, INTERRUPT_TYPE flags);
void RaiseEvents(PVOID mdd, ULONG eventMask, ULONG modemStatus);
bool IsPortOpen(PVOID mdd);
// The line settings' fRtsControl after SetDCB or SetDefaultConfiguration;
// selecting RTS_CONTROL_HANDSHAKE on an open port starts the receive
// handshake (and may call SetRTS). Not with the hardware lock held.
void SetRtsControl(PVOID mdd, DWORD rtsControl);
// Arms the power-resume check of the next stream call.
void PowerResumed(PVOID mdd);

}  // namespace serial_mdd
