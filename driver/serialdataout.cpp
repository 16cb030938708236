#include "driver/serialpipes.h"
#include "driver/trace.h"
#include "driver/usbclientdevice.h"
#include "driver/usbtransfer.h"

SerialDataOut::SerialDataOut(USB_ENDPOINT record, UsbClientDevice* device,
                             SERIAL_NOTIFY_CALLBACK notify, LPVOID notifyContext)
    : UsbAsyncPipe(record, device, 1),
      MiniThread(0, TRUE),
      m_notify(notify),
      m_notifyContext(notifyContext),
      m_enableEvent(nullptr),
      m_fZeroLengthNeeded(FALSE),
      m_stopEvent(nullptr) {
  m_enableEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void SerialDataOut::Stop() {
  if (m_fTerminated) return;
  m_fTerminated = TRUE;
  AbortAll();
  if (m_enableEvent != nullptr) SetEvent(m_enableEvent);
  if (m_stopEvent != nullptr) SetEvent(m_stopEvent);
  if (!WaitForExit(1000)) ForceEnd();
}

SerialDataOut::~SerialDataOut() {
  Stop();
  if (m_enableEvent != nullptr) CloseHandle(m_enableEvent);
  if (m_stopEvent != nullptr) CloseHandle(m_stopEvent);
}

BOOL SerialDataOut::Init() {
  if (!UsbAsyncPipe::Init() || m_enableEvent == nullptr || m_stopEvent == nullptr ||
      m_descriptor.wMaxPacketSize == 0) {
    return FALSE;
  }
  Resume();
  return TRUE;
}

BOOL SerialDataOut::InitXmit(BOOL fEnable) {
  EnterCriticalSection(&m_ringLock);
  m_fZeroLengthNeeded = FALSE;
  if (fEnable) {
    ResetPipe(TRUE);
    SetEvent(m_enableEvent);
  } else {
    ResetEvent(m_enableEvent);
    AbortAll();
  }
  LeaveCriticalSection(&m_ringLock);
  return TRUE;
}

DWORD SerialDataOut::XmitData(PUCHAR pSource, ULONG* pLength) {
  ULONG none = 0;
  if (pLength == nullptr) pLength = &none;
  EnterCriticalSection(&m_ringLock);
  DWORD result = SERIAL_XMIT_OK;
  if (!CanIssue() && !IsCurrentComplete()) {
    // Still sending what an earlier step took (a transmit event of an older
    // transfer may arrive late): take nothing; the end of the transfer in
    // flight notifies again.
    *pLength = 0;
    SetEvent(m_enableEvent);
    result = SERIAL_XMIT_STILL_SENDING;
  } else {
    // A transfer the unplug ended did not go out: the write must fail, not
    // count its bytes as sent. Other errors count as sent.
    if (!CanIssue() && m_completionCursor != nullptr) {
      DWORD bytes = 0;
      DWORD error = 0;
      if (m_completionCursor->GetStatus(&bytes, &error) && error == USB_DEVICE_GONE_ERROR) {
        result = SERIAL_XMIT_DEVICE_GONE;
      }
    }
    RetireCurrent();
    if (result == SERIAL_XMIT_DEVICE_GONE) {
      *pLength = 0;
      ResetEvent(m_enableEvent);
    } else if (*pLength != 0 && pSource != nullptr) {
      // Every pending byte is taken at once: the stack cuts the transfer
      // into packets, straight from the writer's buffer.
      if (IssueTransfer(USB_NO_WAIT | USB_SHORT_TRANSFER_OK, *pLength, pSource, 0, 0)) {
        m_fZeroLengthNeeded = (*pLength & (m_descriptor.wMaxPacketSize - 1u)) == 0;
        SetEvent(m_enableEvent);
      } else {
        // Nothing went out and no transmit event will come for it.
        *pLength = 0;
        ResetEvent(m_enableEvent);
        result = SERIAL_XMIT_REFUSED;
      }
    } else {
      *pLength = 0;
      if (m_fZeroLengthNeeded) {
        TRACE_ERROR(TEXT("m_fZeroLengthNeeded = 0\r\n"));
        m_fZeroLengthNeeded = FALSE;
      }
      ResetEvent(m_enableEvent);
    }
  }
  LeaveCriticalSection(&m_ringLock);
  return result;
}

void SerialDataOut::SendChar(UCHAR ch) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    EnterCriticalSection(&m_ringLock);
    if (CanIssue()) {
      UCHAR byte = ch;
      if (IssueTransfer(USB_NO_WAIT | USB_SHORT_TRANSFER_OK, 1, &byte, 0, 0)) {
        WaitForCurrent(1000, 0, nullptr);
        RetireCurrent();  // also cancels a character still in progress
      }
      LeaveCriticalSection(&m_ringLock);
      return;
    }
    LeaveCriticalSection(&m_ringLock);
    WaitForCurrent(1000, 0, nullptr);
  }
}

BOOL SerialDataOut::CancelXmit() {
  if (!CanIssue()) AbortAll();
  return TRUE;
}

DWORD SerialDataOut::ThreadRun() {
  while (!m_fTerminated) {
    WaitForSingleObject(m_enableEvent, INFINITE);
    if (m_fTerminated) break;
    WaitForCurrent(INFINITE, 1, &m_stopEvent);
    if (m_fTerminated) break;
    if (m_notify != nullptr) m_notify(m_notifyContext);
  }
  return 0;
}
