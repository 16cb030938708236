#include "driver/serialpipes.h"
#include "driver/trace.h"
#include "driver/usbclientdevice.h"
#include "driver/usbtransfer.h"

namespace {
// Four attempts of up to a second each, as the character always had.
const DWORD kSendCharWaitMs = 4000;
const DWORD kSendCharDoneMs = 1000;

// Whether `deadline` (a tick count) has come, wrap-safe.
bool Reached(DWORD deadline) { return static_cast<LONG>(GetTickCount() - deadline) >= 0; }
}  // namespace

SerialDataOut::SerialDataOut(USB_ENDPOINT record, UsbClientDevice* device,
                             SERIAL_NOTIFY_CALLBACK notify, LPVOID notifyContext)
    : UsbAsyncPipe(record, device, 1),
      MiniThread(0, TRUE),
      m_notify(notify),
      m_notifyContext(notifyContext),
      m_enableEvent(nullptr),
      m_fZeroLengthNeeded(FALSE),
      m_stopEvent(nullptr),
      m_wakeEvent(nullptr),
      m_slotFreeEvent(nullptr),
      m_issuedSize(0),
      m_haveReport(FALSE),
      m_report(0),
      m_retryPending(FALSE),
      m_resetNeeded(FALSE),
      m_retryAt(0),
      m_retryDelay(SERIAL_RETRY_FIRST_MS),
      m_stepRequested(FALSE),
      m_issueCount(0),
      m_notifiedIssue(0) {
  m_enableEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_slotFreeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

void SerialDataOut::Stop() {
  if (RaiseStop(m_fTerminated)) return;
  AbortAll();
  if (m_enableEvent != nullptr) SetEvent(m_enableEvent);
  if (m_stopEvent != nullptr) SetEvent(m_stopEvent);
  if (!WaitForExit(1000)) ForceEnd();
}

SerialDataOut::~SerialDataOut() {
  Stop();
  HANDLE events[] = {m_enableEvent, m_stopEvent, m_wakeEvent, m_slotFreeEvent};
  for (HANDLE h : events) {
    if (h != nullptr) CloseHandle(h);
  }
}

BOOL SerialDataOut::Init() {
  if (!UsbAsyncPipe::Init() || m_enableEvent == nullptr || m_stopEvent == nullptr ||
      m_wakeEvent == nullptr || m_slotFreeEvent == nullptr ||
      m_descriptor.wMaxPacketSize == 0) {
    return FALSE;
  }
  Resume();
  return TRUE;
}

// Ring lock held.
void SerialDataOut::ClearState() {
  m_fZeroLengthNeeded = FALSE;
  m_haveReport = FALSE;
  m_report = 0;
  m_retryPending = FALSE;
  m_resetNeeded = FALSE;
  m_retryDelay = SERIAL_RETRY_FIRST_MS;
  m_stepRequested = FALSE;
}

BOOL SerialDataOut::InitXmit(BOOL fEnable) {
  EnterCriticalSection(&m_ringLock);
  ClearState();
  if (fEnable) {
    ResetPipe(TRUE);
    SetEvent(m_enableEvent);
  } else {
    ResetEvent(m_enableEvent);
    AbortAll();
  }
  SetEvent(m_slotFreeEvent);
  LeaveCriticalSection(&m_ringLock);
  return TRUE;
}

// Ring lock held.
void SerialDataOut::ScheduleRetry(BOOL fReset) {
  m_retryPending = TRUE;
  m_resetNeeded = m_resetNeeded || fReset;
  m_retryAt = GetTickCount() + m_retryDelay;
  m_retryDelay = m_retryDelay * 2 > SERIAL_RETRY_LAST_MS ? SERIAL_RETRY_LAST_MS : m_retryDelay * 2;
  SetEvent(m_enableEvent);
  SetEvent(m_wakeEvent);
}

// Ring lock held; the current transfer has ended.
void SerialDataOut::TakeCompletion() {
  DWORD bytes = 0;
  DWORD error = USB_NOT_COMPLETE_ERROR;
  if (!GetCurrentStatus(&bytes, &error)) {
    bytes = 0;
    error = USB_NOT_COMPLETE_ERROR;
  }
  RetireCurrent();
  SetEvent(m_slotFreeEvent);
  m_haveReport = TRUE;
  m_report = bytes < m_issuedSize ? bytes : m_issuedSize;
  if (error == USB_NO_ERROR) {
    m_retryDelay = SERIAL_RETRY_FIRST_MS;
  } else {
    // A halted endpoint takes every later transfer down too: clear it
    // before the rest goes. The device gone needs no clearing.
    ScheduleRetry(error != USB_DEVICE_GONE_ERROR);
  }
}

BOOL SerialDataOut::XmitData(PUCHAR pSource, ULONG* pLength, BOOL fHold) {
  ULONG none = 0;
  if (pLength == nullptr) pLength = &none;
  const ULONG offered = pSource != nullptr ? *pLength : 0;
  *pLength = 0;
  BOOL more = FALSE;
  EnterCriticalSection(&m_ringLock);
  if (pSource == nullptr) {
    // Nothing left: the write is complete (every byte was taken from ended
    // transfers) or it ended early. A transfer still open belongs to a
    // write that is over, so it is withdrawn before the buffer goes back;
    // what it moved is not counted.
    if (!CanIssue()) {
      AbortAll();
      SetEvent(m_slotFreeEvent);
    }
    m_haveReport = FALSE;
    m_report = 0;
    if (m_fZeroLengthNeeded) {
      TRACE_ERROR(TEXT("m_fZeroLengthNeeded = 0\r\n"));
      m_fZeroLengthNeeded = FALSE;
    }
    if (!m_retryPending) ResetEvent(m_enableEvent);
  } else if (!CanIssue() && !IsCurrentComplete()) {
    // In flight: its end notifies, and the framework offers the bytes again.
    SetEvent(m_enableEvent);
  } else {
    if (!CanIssue()) TakeCompletion();
    if (m_haveReport) {
      // Held by SETXOFF (nothing offered) the bytes wait for the next step.
      if (offered >= m_report) {
        *pLength = m_report;
        m_haveReport = FALSE;
        m_report = 0;
        // The next step issues the rest or completes the write; a retry
        // raises it itself after its pause.
        more = !m_retryPending;
      } else if (!m_retryPending) {
        ResetEvent(m_enableEvent);
      }
    } else if (offered != 0 && !fHold &&
               (!m_retryPending || (!m_resetNeeded && Reached(m_retryAt)))) {
      if (IssueTransfer(USB_NO_WAIT | USB_SHORT_TRANSFER_OK, offered, pSource, 0, 0)) {
        m_issuedSize = offered;
        m_fZeroLengthNeeded = (offered & (m_descriptor.wMaxPacketSize - 1u)) == 0;
        m_retryPending = FALSE;
        ++m_issueCount;
        SetEvent(m_enableEvent);
        SetEvent(m_wakeEvent);
      } else {
        // The stack is short of resources or the device is gone: try again
        // later; a removal ends the write meanwhile.
        ScheduleRetry(FALSE);
      }
    } else if (!m_retryPending) {
      // Held (flow control, SETXOFF) or nothing to send: the thread sleeps
      // until a step starts a transfer; a held line raises the step itself.
      ResetEvent(m_enableEvent);
    }
  }
  LeaveCriticalSection(&m_ringLock);
  return more;
}

BOOL SerialDataOut::SendChar(UCHAR ch) {
  const DWORD deadline = GetTickCount() + kSendCharWaitMs;
  for (;;) {
    EnterCriticalSection(&m_ringLock);
    if (CanIssue()) {
      UCHAR byte = ch;
      DWORD error = ERROR_DEVICE_REMOVED;
      if (IssueTransfer(USB_NO_WAIT | USB_SHORT_TRANSFER_OK, 1, &byte, 0, 0)) {
        DWORD bytes = 0;
        DWORD usbError = USB_NOT_COMPLETE_ERROR;
        if (WaitForCurrent(kSendCharDoneMs, 0, nullptr) &&
            GetCurrentStatus(&bytes, &usbError) && usbError == USB_NO_ERROR && bytes == 1) {
          error = 0;
        } else {
          error = usbError == USB_DEVICE_GONE_ERROR ? ERROR_DEVICE_REMOVED : ERROR_GEN_FAILURE;
        }
        RetireCurrent();  // also withdraws a character still in progress
        SetEvent(m_slotFreeEvent);
      }
      LeaveCriticalSection(&m_ringLock);
      if (error != 0) SetLastError(error);
      return error == 0;
    }
    LeaveCriticalSection(&m_ringLock);
    if (Reached(deadline) || StopRaised(m_fTerminated)) {
      SetLastError(ERROR_TIMEOUT);
      return FALSE;
    }
    // A write's transfer is in flight or not yet taken by the framework.
    HANDLE waits[2] = {m_slotFreeEvent, m_stopEvent};
    WaitForMultipleObjects(2, waits, FALSE, 20);
  }
}

BOOL SerialDataOut::CancelXmit() {
  EnterCriticalSection(&m_ringLock);
  // What an ended transfer moved did go out and is still counted; the bytes
  // of one in flight are not. The write goes on with the rest.
  if (!CanIssue() && IsCurrentComplete()) TakeCompletion();
  if (!CanIssue()) {
    AbortAll();
    SetEvent(m_slotFreeEvent);
  }
  LeaveCriticalSection(&m_ringLock);
  return TRUE;
}

void SerialDataOut::RequestStep() {
  EnterCriticalSection(&m_ringLock);
  m_stepRequested = TRUE;
  SetEvent(m_enableEvent);
  SetEvent(m_wakeEvent);
  LeaveCriticalSection(&m_ringLock);
}

DWORD SerialDataOut::ThreadRun() {
  while (!StopRaised(m_fTerminated)) {
    WaitForSingleObject(m_enableEvent, INFINITE);
    if (StopRaised(m_fTerminated)) break;
    EnterCriticalSection(&m_ringLock);
    const BOOL stepRequested = m_stepRequested;
    m_stepRequested = FALSE;
    const BOOL retry = m_retryPending;
    const BOOL reset = m_resetNeeded;
    const DWORD retryAt = m_retryAt;
    LeaveCriticalSection(&m_ringLock);
    if (!stepRequested && retry) {
      if (!Reached(retryAt)) {
        HANDLE waits[2] = {m_stopEvent, m_wakeEvent};
        WaitForMultipleObjects(2, waits, FALSE, retryAt - GetTickCount());
        continue;
      }
      // The pause is over: clear the halt, then let the framework offer the
      // bytes again.
      if (reset && !StopRaised(m_fTerminated)) ResetPipe(FALSE);
      EnterCriticalSection(&m_ringLock);
      m_retryPending = FALSE;
      m_resetNeeded = FALSE;
      LeaveCriticalSection(&m_ringLock);
    } else if (!stepRequested) {
      HANDLE waits[2] = {m_stopEvent, m_wakeEvent};
      if (!WaitForCurrent(INFINITE, 2, waits)) continue;
      EnterCriticalSection(&m_ringLock);
      // A pass elsewhere may have taken that end and issued the next
      // transfer meanwhile: only an ended one is marked as told.
      const BOOL ended = !CanIssue() && IsCurrentComplete();
      const BOOL told = ended && m_notifiedIssue == m_issueCount;
      if (ended) m_notifiedIssue = m_issueCount;
      LeaveCriticalSection(&m_ringLock);
      if (told) {
        // The next issue, a step or a retry sets the wake event.
        WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        continue;
      }
    }
    if (StopRaised(m_fTerminated)) break;
    if (m_notify != nullptr) m_notify(m_notifyContext);
  }
  return 0;
}
