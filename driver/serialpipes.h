// The three pipes of one COM port: receive (bulk IN), transmit (bulk OUT)
// and status (interrupt IN). Each runs a worker thread that tells the port,
// through its notify callback, when a transfer has ended; the port then
// raises the framework's matching interrupt flag in that same thread.
//
// Threads and locks, for all three: the worker thread waits outside every
// lock; the framework's calls and the worker's callback run the ring (or
// status) lock only for their own course. Order: framework transmit lock,
// then ring lock, then pipe lock. Never call the notify callback, or
// anything that reaches NotifyPDDInterrupt, with a ring lock held.
//
// Stop order in every destructor: set m_fTerminated, end what is in flight,
// wake the thread (m_stopEvent ends any wait the worker is in, including a
// wait on a slot whose issue the stack refused and whose event no one will
// set), WaitForExit(1000), ForceEnd when needed, then free the buffers and
// events, then the pipe base deletes the transfers and closes the pipe.
#pragma once

#include <ceddk.h>
#include <serpdd.h>
#include <usbdi.h>
#include <windows.h>

#include "driver/usbasyncpipe.h"
#include "driver/usbpipe.h"

typedef DWORD (*SERIAL_NOTIFY_CALLBACK)(LPVOID lpContext);

#define SERIAL_RX_PART_COUNT 4
#define SERIAL_RX_TAG_BASE 0xFEDD0000u

// ---------------------------------------------------------------------------
// Receive: four bulk-IN transfers outstanding, each into its own part of one
// common buffer. A part goes back to the device only when the framework has
// taken every byte of it, so no received byte is dropped here but by a purge
// or a stop.
// ---------------------------------------------------------------------------
class SerialDataIn : public UsbAsyncPipe, public MiniThread {
 public:
  SerialDataIn(USB_ENDPOINT record, UsbClientDevice* device, SERIAL_NOTIFY_CALLBACK notify,
               LPVOID notifyContext);
  ~SerialDataIn() override;
  // Ring, buffer, thread. FALSE without m_enableEvent: without it the thread
  // would spin on the free slots' set events while reception is off.
  BOOL Init() override;

  // Opening and closing threads; ring lock. Always TRUE.
  BOOL InitReceive(BOOL fEnable);
  // The framework's event handler; ring lock (the copy into the ring too).
  BOOL ReceiveInterruptHandler(PUCHAR pDestination, ULONG* pLength);
  // Purging thread; ring lock. Always FALSE.
  BOOL CancelReceive();
  // Stops reception and the thread (the first steps of the destructor);
  // idempotent. The port stops every pipe's thread before it deletes any
  // pipe, since one pipe's thread may run the framework's event handler,
  // which calls into the other pipes.
  void Stop();

  DWORD ThreadRun() override;

  SERIAL_NOTIFY_CALLBACK m_notify;
  LPVOID m_notifyContext;
  HANDLE m_enableEvent;  // manual reset; set while reception is enabled
  PUCHAR m_buffer;
  PHYSICAL_ADDRESS m_bufferPhys;
  DWORD m_taken[SERIAL_RX_PART_COUNT];
  DWORD m_received[SERIAL_RX_PART_COUNT];
  DWORD m_partCount;
  DWORD m_partSize;
  DWORD m_bufferSize;
  DWORD m_current;
  // Host additions: ends the worker's waits at stop; and an auto-reset event
  // with a counter (ring lock), moved whenever bytes go to the framework or a
  // part is recycled. The worker rests on the event when its notification
  // moved nothing (the framework's ring is full: its reader raises the
  // receive flag itself when it makes room), so it does not spin.
  HANDLE m_stopEvent;
  HANDLE m_progressEvent;
  DWORD m_progress;

 private:
  void IssuePart(DWORD part);
  void RecyclePart();
  void NoteProgress();
};

// ---------------------------------------------------------------------------
// Transmit: one bulk-OUT transfer at a time, straight from the writer's
// buffer.
// ---------------------------------------------------------------------------
// What XmitData tells the port beside the count.
#define SERIAL_XMIT_OK 0
#define SERIAL_XMIT_STILL_SENDING 1  // the transfer taken before is in flight
#define SERIAL_XMIT_REFUSED 2        // the stack refused the transfer; nothing was taken
#define SERIAL_XMIT_DEVICE_GONE 3    // the transfer taken before ended by the unplug

class SerialDataOut : public UsbAsyncPipe, public MiniThread {
 public:
  SerialDataOut(USB_ENDPOINT record, UsbClientDevice* device, SERIAL_NOTIFY_CALLBACK notify,
                LPVOID notifyContext);
  ~SerialDataOut() override;
  BOOL Init() override;

  BOOL InitXmit(BOOL fEnable);
  // Under the framework's transmit lock; ring lock. In, *pLength the bytes
  // offered; out, the bytes taken (all of them, or none).
  DWORD XmitData(PUCHAR pSource, ULONG* pLength);
  void SendChar(UCHAR ch);
  BOOL CancelXmit();
  void Stop();  // as SerialDataIn::Stop

  DWORD ThreadRun() override;

  SERIAL_NOTIFY_CALLBACK m_notify;
  LPVOID m_notifyContext;
  HANDLE m_enableEvent;
  BOOL m_fZeroLengthNeeded;
  HANDLE m_stopEvent;  // host addition, as above
};

// ---------------------------------------------------------------------------
// Status: SERIAL_STATE notifications on the interrupt-IN endpoint, turned
// into the modem status word.
// ---------------------------------------------------------------------------
class SerialDataStatus : public UsbSyncPipe, public MiniThread {
 public:
  SerialDataStatus(USB_ENDPOINT record, UsbClientDevice* device, SERIAL_NOTIFY_CALLBACK notify,
                   LPVOID notifyContext);
  ~SerialDataStatus() override;
  BOOL Init() override;

  BOOL InitModem(BOOL fEnable);
  // Any thread; status lock. The word, and in *pChangeMask the EV_ bits of
  // the lines that changed since the last call.
  ULONG TakeStatus(ULONG* pChangeMask);
  void Stop();  // as SerialDataIn::Stop

  DWORD ThreadRun() override;

  CRITICAL_SECTION m_statusLock;
  SERIAL_NOTIFY_CALLBACK m_notify;
  LPVOID m_notifyContext;
  HANDLE m_enableEvent;
  ULONG m_lastStatus;
  ULONG m_currentStatus;
  // Host addition: after a read the stack refused (device gone) the thread
  // rests on it for a moment instead of spinning until the port is stopped.
  HANDLE m_stopEvent;
  // Host addition: set by TakeStatus (auto reset). After a notification
  // that changed the word, the thread waits for it (at most 50 ms) before
  // the next read, so that a change is taken before the next state can
  // hide it when the event handler runs on another thread.
  HANDLE m_takenEvent;
};

// The modem status word of a SERIAL_STATE line-state bitmap.
ULONG SerialStateToModemStatus(WORD wState);
