#include "driver/serialpipes.h"
#include "driver/trace.h"
#include "driver/usbclientdevice.h"
#include "driver/usbtransfer.h"

#define SERIAL_STATE_NOTIFICATION 0x20
#define SERIAL_STATE_LENGTH 10

ULONG SerialStateToModemStatus(WORD wState) {
  ULONG status = MS_CTS_ON;  // the modem has no CTS line: on once it has spoken
  if (wState & 0x0001) status |= MS_RLSD_ON;
  if (wState & 0x0002) status |= MS_DSR_ON;
  if (wState & 0x0008) status |= MS_RING_ON;
  return status;
}

SerialDataStatus::SerialDataStatus(USB_ENDPOINT record, UsbClientDevice* device,
                                   SERIAL_NOTIFY_CALLBACK notify, LPVOID notifyContext)
    : UsbSyncPipe(record, device),
      MiniThread(0, TRUE),
      m_notify(notify),
      m_notifyContext(notifyContext),
      m_enableEvent(nullptr),
      m_lastStatus(0),
      m_currentStatus(0),
      m_stopEvent(nullptr),
      m_takenEvent(nullptr) {
  InitializeCriticalSection(&m_statusLock);
  m_takenEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_enableEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void SerialDataStatus::Stop() {
  if (RaiseStop(m_fTerminated)) return;
  if (m_enableEvent != nullptr) SetEvent(m_enableEvent);
  if (m_stopEvent != nullptr) SetEvent(m_stopEvent);
  if (m_syncTransfer != nullptr) m_syncTransfer->Close();
  Resume();  // a thread that never ran starts, sees the flag and returns
  if (!WaitForExit(1000)) ForceEnd();
}

SerialDataStatus::~SerialDataStatus() {
  Stop();
  if (m_enableEvent != nullptr) CloseHandle(m_enableEvent);
  if (m_stopEvent != nullptr) CloseHandle(m_stopEvent);
  if (m_takenEvent != nullptr) CloseHandle(m_takenEvent);
  DeleteCriticalSection(&m_statusLock);
}

BOOL SerialDataStatus::Init() {
  return m_enableEvent != nullptr && m_stopEvent != nullptr && m_takenEvent != nullptr &&
         UsbSyncPipe::Init();
}

BOOL SerialDataStatus::InitModem(BOOL fEnable) {
  if (fEnable) {
    ResetPipe(TRUE);
    SetEvent(m_enableEvent);
    Resume();
  } else if (m_syncTransfer != nullptr) {
    m_syncTransfer->Close();
  }
  return TRUE;
}

ULONG SerialDataStatus::TakeStatus(ULONG* pChangeMask) {
  EnterCriticalSection(&m_statusLock);
  const ULONG diff = m_currentStatus ^ m_lastStatus;
  m_lastStatus = m_currentStatus;
  const ULONG status = m_currentStatus;
  LeaveCriticalSection(&m_statusLock);
  if (m_takenEvent != nullptr) SetEvent(m_takenEvent);
  ULONG mask = 0;
  if (diff & MS_CTS_ON) mask |= EV_CTS;
  if (diff & MS_RLSD_ON) mask |= EV_RLSD;
  if (diff & MS_DSR_ON) mask |= EV_DSR;
  if (diff & MS_RING_ON) mask |= EV_RING;
  if (pChangeMask != nullptr) *pChangeMask = mask;
  return status;
}

DWORD SerialDataStatus::ThreadRun() {
  DWORD retryMs = 0;  // pause before the next read; 0 while reads succeed
  while (!StopRaised(m_fTerminated)) {
    if (m_syncTransfer == nullptr) return 0;
    WaitForSingleObject(m_enableEvent, INFINITE);
    UCHAR notification[SERIAL_STATE_LENGTH] = {};
    Transfer(0, sizeof(notification), notification, 0, INFINITE);
    if (!StopRaised(m_fTerminated)) {
      DWORD bytes = 0;
      DWORD error = 0;
      // A read that ended well with another notification code is the
      // device speaking, not failing: it neither pauses nor resets the
      // pause.
      const BOOL read = m_syncTransfer->IsDoneOk() && m_syncTransfer->GetStatus(&bytes, &error) &&
                        bytes == SERIAL_STATE_LENGTH;
      if (read && notification[1] == SERIAL_STATE_NOTIFICATION) {
        retryMs = 0;
        const WORD state = (WORD)(notification[8] | (notification[9] << 8));
        EnterCriticalSection(&m_statusLock);
        m_currentStatus = SerialStateToModemStatus(state);
        ResetEvent(m_takenEvent);  // only a take from here on counts
        LeaveCriticalSection(&m_statusLock);
        if (m_notify != nullptr) m_notify(m_notifyContext);
        // Another thread may be running the framework's event handler, so
        // the change may not be taken yet. Give it a moment before the next
        // read, so that a short pulse (a ring) is not folded away by the
        // state after it.
        EnterCriticalSection(&m_statusLock);
        const BOOL untaken = m_currentStatus != m_lastStatus;
        LeaveCriticalSection(&m_statusLock);
        if (untaken && !StopRaised(m_fTerminated)) {
          HANDLE waits[2] = {m_takenEvent, m_stopEvent};
          WaitForMultipleObjects(2, waits, FALSE, 50);
        }
      }
      if (IsHalted()) ResetPipe(FALSE, m_stopEvent);
      if (!read) {
        // An endpoint that keeps failing (stalls, errors, a refused issue,
        // a device gone) would otherwise be read, and its halt cleared,
        // as fast as the stack answers, each time under the device lock.
        // The stop event ends the pause, so stopping the port stays quick.
        retryMs = retryMs == 0 ? SERIAL_RETRY_FIRST_MS : retryMs * 2;
        if (retryMs > SERIAL_RETRY_LAST_MS) retryMs = SERIAL_RETRY_LAST_MS;
        WaitForSingleObject(m_stopEvent, retryMs);
      }
    }
    if (m_syncTransfer->IsOpen()) m_syncTransfer->Close();
  }
  return 0;
}
