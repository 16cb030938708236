#include <cstring>
#include <new>

#include "driver/serialpipes.h"
#include "driver/trace.h"
#include "driver/usbclientdevice.h"
#include "driver/usbtransfer.h"

namespace {
// One static adapter record, used for the allocation and for the release.
DMA_ADAPTER_OBJECT g_rxAdapter = {sizeof(DMA_ADAPTER_OBJECT), 0, Internal, 0};

bool Reached(DWORD deadline) { return static_cast<LONG>(GetTickCount() - deadline) >= 0; }
}  // namespace

SerialDataIn::SerialDataIn(USB_ENDPOINT record, UsbClientDevice* device,
                           SERIAL_NOTIFY_CALLBACK notify, LPVOID notifyContext)
    : UsbAsyncPipe(record, device, SERIAL_RX_PART_COUNT),
      MiniThread(0, TRUE),
      m_notify(notify),
      m_notifyContext(notifyContext),
      m_enableEvent(nullptr),
      m_buffer(nullptr),
      m_taken{},
      m_received{},
      m_partCount(SERIAL_RX_PART_COUNT),
      m_partSize(0),
      m_bufferSize(0),
      m_current(0),
      m_stopEvent(nullptr),
      m_progressEvent(nullptr),
      m_progress(0),
      m_idle{},
      m_retryPending(FALSE),
      m_resetNeeded(FALSE),
      m_retryAt(0),
      m_retryDelay(SERIAL_RETRY_FIRST_MS) {
  m_bufferPhys.QuadPart = 0;
  m_enableEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_progressEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

void SerialDataIn::Stop() {
  if (RaiseStop(m_fTerminated)) return;
  InitReceive(FALSE);
  if (m_enableEvent != nullptr) SetEvent(m_enableEvent);
  if (m_stopEvent != nullptr) SetEvent(m_stopEvent);
  if (m_progressEvent != nullptr) SetEvent(m_progressEvent);
  if (!WaitForExit(1000)) ForceEnd();
}

SerialDataIn::~SerialDataIn() {
  Stop();
  // The thread is gone: nothing reads the parts any more.
  if (m_buffer != nullptr) {
    HalFreeCommonBuffer(&g_rxAdapter, m_bufferSize, m_bufferPhys, m_buffer, FALSE);
    m_buffer = nullptr;
  }
  if (m_enableEvent != nullptr) CloseHandle(m_enableEvent);
  if (m_stopEvent != nullptr) CloseHandle(m_stopEvent);
  if (m_progressEvent != nullptr) CloseHandle(m_progressEvent);
}

BOOL SerialDataIn::Init() {
  TRACE_ENTER(TEXT("SerialDataIn::Init"));
  BOOL ok = FALSE;
  const DWORD packet = m_descriptor.wMaxPacketSize;
  if (m_enableEvent != nullptr && m_stopEvent != nullptr && m_progressEvent != nullptr &&
      UsbAsyncPipe::Init() && packet != 0) {
    SYSTEM_INFO info = {};
    GetSystemInfo(&info);
    const DWORD page = info.dwPageSize != 0 ? info.dwPageSize : 4096;
    m_partCount = SERIAL_RX_PART_COUNT;
    m_bufferSize = page * ((SERIAL_RX_PART_COUNT * packet) / page + 1);
    m_partSize = packet * ((m_bufferSize / SERIAL_RX_PART_COUNT) / packet);
    m_buffer = static_cast<PUCHAR>(
        HalAllocateCommonBuffer(&g_rxAdapter, m_bufferSize, &m_bufferPhys, FALSE));
    if (m_buffer != nullptr) {
      Resume();
      ok = TRUE;
    }
  }
  TRACE_LEAVE(TEXT("SerialDataIn::Init"));
  return ok;
}

// Ring lock held.
BOOL SerialDataIn::IssuePart(DWORD part) {
  const BOOL issued = IssueTransfer(USB_NO_WAIT | USB_SHORT_TRANSFER_OK, m_partSize,
                                    m_buffer + part * m_partSize,
                                    m_bufferPhys.u.LowPart + part * m_partSize,
                                    SERIAL_RX_TAG_BASE + part);
  m_idle[part] = !issued;
  if (!issued) ScheduleRetry(FALSE);
  return issued;
}

// Ring lock held.
void SerialDataIn::ScheduleRetry(BOOL fReset) {
  m_resetNeeded = m_resetNeeded || fReset;
  if (m_retryPending) return;  // the parts that fail meanwhile go with it
  m_retryPending = TRUE;
  m_retryAt = GetTickCount() + m_retryDelay;
  m_retryDelay = m_retryDelay * 2 > SERIAL_RETRY_LAST_MS ? SERIAL_RETRY_LAST_MS : m_retryDelay * 2;
  SetEvent(m_progressEvent);  // the thread takes up the pause
}

// Ring lock held.
void SerialDataIn::ClearRetries() {
  for (BOOL& idle : m_idle) idle = FALSE;
  m_retryPending = FALSE;
  m_resetNeeded = FALSE;
  m_retryDelay = SERIAL_RETRY_FIRST_MS;
}

// Ring lock held: the current part is done with; give it back to the
// device, or, after an error, after the pause. A transfer that our own pipe
// reset ended goes back at once.
void SerialDataIn::RecyclePart(DWORD usbError) {
  RetireCurrent();
  m_received[m_current] = m_taken[m_current] = 0;
  if (usbError == USB_NO_ERROR || usbError == USB_CANCELED_ERROR) {
    IssuePart(m_current);
  } else {
    m_idle[m_current] = TRUE;
    ScheduleRetry(usbError != USB_DEVICE_GONE_ERROR);
  }
  m_current = (m_current + 1) % SERIAL_RX_PART_COUNT;
  NoteProgress();
}

void SerialDataIn::Recover() {
  EnterCriticalSection(&m_ringLock);
  const BOOL reset = m_resetNeeded;
  m_resetNeeded = FALSE;
  m_retryPending = FALSE;
  LeaveCriticalSection(&m_ringLock);
  // Not UsbAsyncPipe::ResetPipe: that would close the parts that still hold
  // bytes the framework has not taken. The stack's reset ends the transfers
  // still queued; they come back as cancelled and are issued again.
  // A clear-feature can take up to 2 s: not while the port stops, whose
  // wait for this thread is shorter; a stop that comes during one ends it.
  if (reset && !StopRaised(m_fTerminated) && IsHalted()) {
    if (m_device->m_usbFuncs->lpResetPipe(m_usbPipe)) {
      m_device->ClearFeatureSync(USB_FEATURE_ENDPOINT_STALL, m_descriptor.bEndpointAddress,
                                 USB_DEVICE_REQUEST_TIMEOUT, m_stopEvent);
    }
  }
  EnterCriticalSection(&m_ringLock);
  if (m_buffer != nullptr) {
    for (DWORD i = 0; i < m_partCount; ++i) {
      if (m_idle[i]) IssuePart(i);
    }
  }
  NoteProgress();
  LeaveCriticalSection(&m_ringLock);
}

// Ring lock held.
void SerialDataIn::NoteProgress() {
  ++m_progress;
  SetEvent(m_progressEvent);
}

void SerialDataIn::Kick() {
  EnterCriticalSection(&m_ringLock);
  NoteProgress();
  LeaveCriticalSection(&m_ringLock);
}

BOOL SerialDataIn::InitReceive(BOOL fEnable) {
  EnterCriticalSection(&m_ringLock);
  m_current = 0;
  ClearRetries();
  if (fEnable) {
    CloseAllTransfers();
    ResetPipe(TRUE);
    if (m_buffer != nullptr) {
      for (DWORD i = 0; i < m_partCount; ++i) {
        m_received[i] = m_taken[i] = 0;
        IssuePart(i);
      }
    }
    if (m_enableEvent != nullptr) SetEvent(m_enableEvent);
    // A thread that saw nothing outstanding while reception was off waits
    // for this, not for the enable event.
    NoteProgress();
  } else {
    AbortAll();
    if (m_enableEvent != nullptr) ResetEvent(m_enableEvent);
  }
  LeaveCriticalSection(&m_ringLock);
  return TRUE;
}

BOOL SerialDataIn::ReceiveInterruptHandler(PUCHAR pDestination, ULONG* pLength) {
  if (pDestination == nullptr || pLength == nullptr || *pLength == 0) return FALSE;
  EnterCriticalSection(&m_ringLock);
  BOOL result = FALSE;
  const ULONG room = *pLength;
  *pLength = 0;
  if (m_buffer != nullptr && IsCurrentComplete()) {
    DWORD failure = USB_NO_ERROR;
    if (m_received[m_current] == 0) {
      m_current = GetCurrentTag() & 0xFFFF;
      if (m_current >= SERIAL_RX_PART_COUNT) m_current = 0;
      DWORD bytes = 0;
      DWORD error = 0;
      if (!GetCurrentStatus(&bytes, &error) || error != 0) {
        failure = error != 0 ? error : USB_NOT_COMPLETE_ERROR;
      } else {
        m_retryDelay = SERIAL_RETRY_FIRST_MS;
        m_taken[m_current] = 0;
        m_received[m_current] = bytes < m_partSize ? bytes : m_partSize;
        const DWORD n = m_received[m_current] < room ? m_received[m_current] : room;
        memcpy(pDestination, m_buffer + m_current * m_partSize, n);
        m_taken[m_current] = n;
        *pLength = n;
        result = TRUE;
        NoteProgress();
      }
    } else if (m_taken[m_current] < m_received[m_current]) {
      DWORD n = m_received[m_current] - m_taken[m_current];
      if (n > room) n = room;
      memcpy(pDestination, m_buffer + m_current * m_partSize + m_taken[m_current], n);
      *pLength = n;
      m_taken[m_current] += n;
      result = TRUE;
      NoteProgress();
    }
    if (failure != USB_NO_ERROR || m_taken[m_current] >= m_received[m_current]) {
      RecyclePart(failure);
    }
  }
  LeaveCriticalSection(&m_ringLock);
  return result;
}

BOOL SerialDataIn::CancelReceive() {
  TRACE_ENTER(TEXT("SerialDataIn::CancelReceive"));
  EnterCriticalSection(&m_ringLock);
  m_received[m_current] = m_taken[m_current] = 0;
  for (DWORD i = 0; i < SERIAL_RX_PART_COUNT && m_buffer != nullptr && IsCurrentComplete(); ++i) {
    RecyclePart(USB_NO_ERROR);
  }
  LeaveCriticalSection(&m_ringLock);
  TRACE_LEAVE(TEXT("SerialDataIn::CancelReceive"));
  return FALSE;
}

DWORD SerialDataIn::ThreadRun() {
  while (!StopRaised(m_fTerminated)) {
    WaitForSingleObject(m_enableEvent, INFINITE);
    if (StopRaised(m_fTerminated)) break;
    EnterCriticalSection(&m_ringLock);
    const BOOL retry = m_retryPending;
    const DWORD retryAt = m_retryAt;
    const BOOL outstanding = m_completionCursor != nullptr && m_completionCursor->IsOpen();
    LeaveCriticalSection(&m_ringLock);
    if (retry && Reached(retryAt)) {
      Recover();
      continue;
    }
    const DWORD timeout = retry ? retryAt - GetTickCount() : INFINITE;
    // The wait names the slot that was current when it began. Another thread
    // running the framework's handler may retire that slot and issue it
    // again meanwhile, which resets its event and makes it the newest
    // transfer: the thread would then sleep past the completion it is for.
    // A recycle sets the progress event, so the thread looks again.
    HANDLE wake[2] = {m_stopEvent, m_progressEvent};
    if (!outstanding) {
      // Every part waits for its retry: nothing to wait on but the pause.
      WaitForMultipleObjects(2, wake, FALSE, timeout);
      continue;
    }
    if (!WaitForCurrent(timeout, 2, wake)) continue;
    if (StopRaised(m_fTerminated)) break;
    EnterCriticalSection(&m_ringLock);
    const DWORD before = m_progress;
    LeaveCriticalSection(&m_ringLock);
    if (m_notify != nullptr) m_notify(m_notifyContext);
    // When the call moved nothing (input held by the handshake, or another
    // thread runs the framework's event handler just now), rest until a
    // read moves bytes or the input is let go instead of notifying in a
    // loop. The time-out only bounds a missed wake-up.
    EnterCriticalSection(&m_ringLock);
    const bool stuck = m_progress == before && IsCurrentComplete();
    LeaveCriticalSection(&m_ringLock);
    if (stuck && !StopRaised(m_fTerminated)) {
      HANDLE waits[2] = {m_progressEvent, m_stopEvent};
      WaitForMultipleObjects(2, waits, FALSE, 20);
    }
  }
  return 0;
}
