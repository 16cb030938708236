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
// Stop order in every destructor: raise m_fTerminated, end what is in flight,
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

// A transfer that ends with an error (a stall, the device gone) or an issue
// the stack refuses is tried again after a pause that doubles from the
// first to the last value below; a transfer that ends well resets it. So a
// device that keeps failing costs little, and one that recovers is served
// again within the last value.
#define SERIAL_RETRY_FIRST_MS 10
#define SERIAL_RETRY_LAST_MS 500
#define SERIAL_RX_TAG_BASE 0xFEDD0000u

// The stop flag is the thread base's plain BOOL, written by the stopping
// thread while the pipe's own thread reads it: both sides go through the
// interlocked calls. RaiseStop gives the value it had before.
inline BOOL StopRaised(volatile BOOL& flag) {
  return InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(&flag), 0, 0);
}
inline BOOL RaiseStop(volatile BOOL& flag) {
  return InterlockedExchange(reinterpret_cast<LONG volatile*>(&flag), TRUE);
}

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
  // Any thread: offer the parts that wait to the framework again (input
  // held by flow control was let go).
  void Kick();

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
  // moved nothing (input held by the RTS handshake: raising RTS again kicks
  // it), so it does not spin.
  HANDLE m_stopEvent;
  HANDLE m_progressEvent;
  DWORD m_progress;
  // Host additions (ring lock): a part whose transfer ended with an error,
  // or whose issue the stack refused, is idle and goes back to the device
  // after a pause (the endpoint's halt cleared first), so that a stalling
  // or busy device neither stops reception for good nor costs a spin.
  BOOL m_idle[SERIAL_RX_PART_COUNT];
  BOOL m_retryPending;
  BOOL m_resetNeeded;
  DWORD m_retryAt;
  DWORD m_retryDelay;

 private:
  BOOL IssuePart(DWORD part);
  void RecyclePart(DWORD usbError);
  void NoteProgress();
  void ScheduleRetry(BOOL fReset);
  void ClearRetries();
  // The receive thread, no lock held: clears a halt and issues the idle
  // parts again.
  void Recover();
};

// ---------------------------------------------------------------------------
// Transmit: one bulk-OUT transfer at a time, straight from the writer's
// buffer.
// ---------------------------------------------------------------------------
// The bytes the framework hands over are taken only once a transfer has
// moved them: the step that finds the transfer ended takes what it moved,
// so a write never counts a byte that did not go out, and the transfer
// reads the writer's buffer only while the write still offers it.
class SerialDataOut : public UsbAsyncPipe, public MiniThread {
 public:
  SerialDataOut(USB_ENDPOINT record, UsbClientDevice* device, SERIAL_NOTIFY_CALLBACK notify,
                LPVOID notifyContext);
  ~SerialDataOut() override;
  BOOL Init() override;

  BOOL InitXmit(BOOL fEnable);
  // Under the framework's transmit lock; ring lock. In, *pLength the bytes
  // offered; out, the bytes taken: those the ended transfer moved, else 0.
  // fHold: output flow control is off, start nothing new. TRUE when the
  // framework must be stepped again at once (bytes were taken and nothing
  // else will raise the next step).
  BOOL XmitData(PUCHAR pSource, ULONG* pLength, BOOL fHold);
  // Waits for a write's transfer to end (at most the four seconds of four
  // attempts) and sends the byte; FALSE with the last error set when it
  // could not.
  BOOL SendChar(UCHAR ch);
  BOOL CancelXmit();
  void Stop();  // as SerialDataIn::Stop
  // The transmit thread raises the next step (from a thread outside the
  // framework's event handler, where raising it in place would run the step
  // inside the one that asked).
  void RequestStep();

  DWORD ThreadRun() override;

  SERIAL_NOTIFY_CALLBACK m_notify;
  LPVOID m_notifyContext;
  HANDLE m_enableEvent;
  BOOL m_fZeroLengthNeeded;
  // Host additions. Ring lock guards the fields after the events.
  HANDLE m_stopEvent;
  HANDLE m_wakeEvent;      // auto reset: a retry or a step was scheduled
  HANDLE m_slotFreeEvent;  // auto reset: the transfer slot was freed
  DWORD m_issuedSize;      // bytes of the transfer in flight
  BOOL m_haveReport;       // an ended transfer moved m_report bytes, not yet taken
  DWORD m_report;
  BOOL m_retryPending;     // nothing is issued before m_retryAt
  BOOL m_resetNeeded;      // the halt is cleared before the retry
  DWORD m_retryAt;
  DWORD m_retryDelay;
  BOOL m_stepRequested;
  // Transfers issued by writes, and the one whose end the thread last
  // notified: while the framework has not yet taken that end, a pass that
  // runs on another thread, the thread waits rather than notify again.
  DWORD m_issueCount;
  DWORD m_notifiedIssue;

 private:
  // Reads the status of an ended transfer into the report and retires it.
  void TakeCompletion();
  void ScheduleRetry(BOOL fReset);
  void ClearState();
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
  // Host addition: after a failed read (an error, a stall, a refused issue,
  // a read of the wrong length) the thread pauses on it before the next
  // read, 10 ms doubling to 500 ms and back to none after a good
  // notification, so that a broken endpoint is not read in a tight loop;
  // the stop ends the pause at once.
  HANDLE m_stopEvent;
  // Host addition: set by TakeStatus (auto reset). After a notification
  // that changed the word, the thread waits for it (at most 50 ms) before
  // the next read, so that a change is taken before the next state can
  // hide it when the event handler runs on another thread.
  HANDLE m_takenEvent;
};

// The modem status word of a SERIAL_STATE line-state bitmap.
ULONG SerialStateToModemStatus(WORD wState);
