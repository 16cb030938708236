/*
 * Wraps one USB transfer slot on a UsbClientPipe. Each Issue call runs BeginIssue, which enters
 * the pipe's lock, closes any earlier transfer, resets the event and stores the tag and callback.
 * It then hands the request to the stack through the function table, and EndIssue records the
 * handle and leaves the lock. The stack's completion reaches PipeTransferNotify, which calls
 * Complete to set the manual-reset event and run the callback. The status queries and Close take
 * the same pipe lock as Issue, so the handle is not swapped or closed under a reader; m_next is
 * stored but not used here.
 */
#include "driver/usbtransfer.h"

#include "driver/usbclientdevice.h"
#include "driver/usbpipe.h"

// Each wrapper dereferences the pointer to the stack's function table and forwards its arguments
// unchanged; the vendor form targets the device handle, the others a pipe handle.
USB_TRANSFER UsbIssueVendorTransfer(LPCUSB_FUNCS* lppUsbFuncs, USB_HANDLE hDevice,
                                    LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                    LPVOID lpvNotifyParameter, DWORD dwFlags,
                                    LPCUSB_DEVICE_REQUEST lpControlHeader, LPVOID lpvBuffer,
                                    ULONG uBufferPhysicalAddress) {
  return (*lppUsbFuncs)->lpIssueVendorTransfer(hDevice, lpStartAddress, lpvNotifyParameter,
                                               dwFlags, lpControlHeader, lpvBuffer,
                                               uBufferPhysicalAddress);
}

USB_TRANSFER UsbIssueControlTransfer(LPCUSB_FUNCS* lppUsbFuncs, USB_PIPE hPipe,
                                     LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                     LPVOID lpvNotifyParameter, DWORD dwFlags,
                                     LPCVOID lpvControlHeader, DWORD dwBufferSize,
                                     LPVOID lpvBuffer, ULONG uBufferPhysicalAddress) {
  return (*lppUsbFuncs)->lpIssueControlTransfer(hPipe, lpStartAddress, lpvNotifyParameter,
                                                dwFlags, lpvControlHeader, dwBufferSize,
                                                lpvBuffer, uBufferPhysicalAddress);
}

USB_TRANSFER UsbIssueBulkTransfer(LPCUSB_FUNCS* lppUsbFuncs, USB_PIPE hPipe,
                                  LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                  LPVOID lpvNotifyParameter, DWORD dwFlags, DWORD dwBufferSize,
                                  LPVOID lpvBuffer, ULONG uBufferPhysicalAddress) {
  return (*lppUsbFuncs)->lpIssueBulkTransfer(hPipe, lpStartAddress, lpvNotifyParameter, dwFlags,
                                             dwBufferSize, lpvBuffer, uBufferPhysicalAddress);
}

USB_TRANSFER UsbIssueInterruptTransfer(LPCUSB_FUNCS* lppUsbFuncs, USB_PIPE hPipe,
                                       LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                       LPVOID lpvNotifyParameter, DWORD dwFlags,
                                       DWORD dwBufferSize, LPVOID lpvBuffer,
                                       ULONG uBufferPhysicalAddress) {
  return (*lppUsbFuncs)->lpIssueInterruptTransfer(hPipe, lpStartAddress, lpvNotifyParameter,
                                                  dwFlags, dwBufferSize, lpvBuffer,
                                                  uBufferPhysicalAddress);
}

USB_TRANSFER UsbIssueIsochTransfer(LPCUSB_FUNCS* lppUsbFuncs, USB_PIPE hPipe,
                                   LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                   LPVOID lpvNotifyParameter, DWORD dwFlags,
                                   DWORD dwStartingFrame, DWORD dwFrames,
                                   const DWORD* lpdwLengths, LPVOID lpvBuffer,
                                   ULONG uBufferPhysicalAddress) {
  return (*lppUsbFuncs)->lpIssueIsochTransfer(hPipe, lpStartAddress, lpvNotifyParameter, dwFlags,
                                              dwStartingFrame, dwFrames, lpdwLengths, lpvBuffer,
                                              uBufferPhysicalAddress);
}

// Given to the stack with the UsbTransfer itself as the notify parameter, so the completion
// reaches the slot that issued it; it always returns 0.
DWORD PipeTransferNotify(LPVOID lpvNotifyParameter) {
  static_cast<UsbTransfer*>(lpvNotifyParameter)->Complete();
  return 0;
}

UsbTransfer::UsbTransfer(UsbClientPipe* pipe, UsbTransfer* next)
    : m_usbFuncs(nullptr),
      m_event(nullptr),
      m_transfer(nullptr),
      m_pipe(pipe),
      m_next(next),
      m_tag(0),
      m_callback(nullptr),
      m_callbackContext(nullptr) {
  // m_usbFuncs comes from the pipe's device; with no pipe or device it stays null and every
  // BeginIssue is refused.
  if (pipe != nullptr && pipe->m_device != nullptr) {
    m_usbFuncs = pipe->m_device->m_usbFuncs;
  }
  // Manual-reset and created signalled, so WaitForComplete on a slot that was never issued returns
  // at once; if creation fails, IsValid reports FALSE.
  m_event = CreateEvent(nullptr, TRUE, TRUE, nullptr);
}

// An open transfer is closed under the pipe lock, like Close, but the event is not set here.
UsbTransfer::~UsbTransfer() {
  if (m_pipe != nullptr) {
    EnterCriticalSection(&m_pipe->m_lock);
    if (m_transfer != nullptr) {
      m_usbFuncs->lpCloseTransfer(m_transfer);
      m_transfer = nullptr;
      m_callback = nullptr;
      m_callbackContext = nullptr;
    }
    LeaveCriticalSection(&m_pipe->m_lock);
  }
  if (m_event != nullptr) {
    CloseHandle(m_event);
  }
}

// Checks only the event and the pipe; m_usbFuncs may still be null, which BeginIssue checks
// separately.
BOOL UsbTransfer::IsValid() { return m_event != nullptr && m_pipe != nullptr; }

// The event is set before the callback runs, so a waiter is released even when no callback is
// installed or the callback faults.
void UsbTransfer::Complete() {
  SetEvent(m_event);
  if (m_callback != nullptr) {
    // A faulting callback must not take the stack's thread down with it.
    DWORD ignored = 0;
    CallWithFaultGuard(m_callback, m_callbackContext, &ignored);
  }
}

// With no extra handles it waits on the slot's event alone. The result is TRUE only when that
// event, not another handle or the timeout, ends the wait.
BOOL UsbTransfer::WaitForComplete(DWORD dwTimeout, DWORD dwCount, const HANDLE* lpHandles) {
  if (dwCount == 0 || lpHandles == nullptr) {
    return WaitForSingleObject(m_event, dwTimeout) == WAIT_OBJECT_0;
  }
  // Own event first: when several are set the first wins, so a completed
  // transfer always reports TRUE.
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  // At most 63 extra handles fit beside the slot's own event. For example, dwCount 100 gives count
  // 63 and a 64-handle wait, and the remaining handles are ignored.
  DWORD count = dwCount < MAXIMUM_WAIT_OBJECTS - 1 ? dwCount : MAXIMUM_WAIT_OBJECTS - 1;
  handles[0] = m_event;
  for (DWORD i = 0; i < count; ++i) {
    handles[i + 1] = lpHandles[i];
  }
  return WaitForMultipleObjects(count + 1, handles, FALSE, dwTimeout) == WAIT_OBJECT_0;
}

HANDLE UsbTransfer::GetEvent() { return m_event; }

// The direction comes from bit 7 of the endpoint address and overrides whatever the caller passed:
// 0x81 sets USB_IN_TRANSFER, 0x02 clears it. USB_NO_WAIT is always added, so the stack returns at
// once and the completion comes through PipeTransferNotify.
DWORD UsbTransfer::MakeFlags(DWORD dwFlags) {
  if (m_pipe->m_descriptor.bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) {
    dwFlags |= USB_IN_TRANSFER;
  } else {
    dwFlags &= ~USB_IN_TRANSFER;
  }
  return dwFlags | USB_NO_WAIT;
}

// Enters the pipe lock (left by EndIssue) and makes the slot ready. Tag and
// callback are in place before the stack can complete the transfer.
BOOL UsbTransfer::BeginIssue(DWORD dwTag, USB_TRANSFER_CALLBACK lpCallback,
                             LPVOID lpCallbackContext) {
  // Refused without taking the lock, so EndIssue must not follow a FALSE from here.
  if (m_pipe == nullptr || m_usbFuncs == nullptr) {
    return FALSE;
  }
  EnterCriticalSection(&m_pipe->m_lock);
  // A slot holds one transfer, so issuing again closes the previous handle first. Close re-enters
  // the lock, which a critical section allows, sets the event and clears the old callback before
  // the new one is stored.
  if (m_transfer != nullptr) {
    Close();
  }
  ResetEvent(m_event);
  m_tag = dwTag;
  m_callback = lpCallback;
  m_callbackContext = lpCallbackContext;
  return TRUE;
}

// Called after the stack call even when that call returned null, so the lock taken by BeginIssue
// is always left.
BOOL UsbTransfer::EndIssue(USB_TRANSFER hTransfer) {
  m_transfer = hTransfer;
  if (hTransfer == nullptr) {
    // Refused: nothing open, and the event stays reset until the next issue.
    m_tag = 0;
    m_callback = nullptr;
    m_callbackContext = nullptr;
  }
  LeaveCriticalSection(&m_pipe->m_lock);
  return hTransfer != nullptr;
}

// Each Issue method has the same shape: BeginIssue, the stack call with PipeTransferNotify and
// this as its parameter, then EndIssue with the returned handle. TRUE means the stack accepted the
// request, not that it has completed.
BOOL UsbTransfer::IssueControl(DWORD dwFlags, LPCVOID lpvSetup, DWORD dwSize, LPVOID lpvBuffer,
                               ULONG uPhysicalAddress, DWORD dwTag,
                               USB_TRANSFER_CALLBACK lpCallback, LPVOID lpCallbackContext) {
  if (!BeginIssue(dwTag, lpCallback, lpCallbackContext)) {
    return FALSE;
  }
  return EndIssue(UsbIssueControlTransfer(&m_usbFuncs, m_pipe->m_usbPipe, PipeTransferNotify,
                                          this, MakeFlags(dwFlags), lpvSetup, dwSize, lpvBuffer,
                                          uPhysicalAddress));
}

BOOL UsbTransfer::IssueBulk(DWORD dwFlags, DWORD dwSize, LPVOID lpvBuffer,
                            ULONG uPhysicalAddress, DWORD dwTag,
                            USB_TRANSFER_CALLBACK lpCallback, LPVOID lpCallbackContext) {
  if (!BeginIssue(dwTag, lpCallback, lpCallbackContext)) {
    return FALSE;
  }
  return EndIssue(UsbIssueBulkTransfer(&m_usbFuncs, m_pipe->m_usbPipe, PipeTransferNotify, this,
                                       MakeFlags(dwFlags), dwSize, lpvBuffer, uPhysicalAddress));
}

BOOL UsbTransfer::IssueInterrupt(DWORD dwFlags, DWORD dwSize, LPVOID lpvBuffer,
                                 ULONG uPhysicalAddress, DWORD dwTag,
                                 USB_TRANSFER_CALLBACK lpCallback, LPVOID lpCallbackContext) {
  if (!BeginIssue(dwTag, lpCallback, lpCallbackContext)) {
    return FALSE;
  }
  return EndIssue(UsbIssueInterruptTransfer(&m_usbFuncs, m_pipe->m_usbPipe, PipeTransferNotify,
                                            this, MakeFlags(dwFlags), dwSize, lpvBuffer,
                                            uPhysicalAddress));
}

BOOL UsbTransfer::IssueIsoch(DWORD dwFlags, DWORD dwStartingFrame, DWORD dwFrames,
                             const DWORD* lpdwLengths, LPVOID lpvBuffer, ULONG uPhysicalAddress,
                             DWORD dwTag, USB_TRANSFER_CALLBACK lpCallback,
                             LPVOID lpCallbackContext) {
  if (!BeginIssue(dwTag, lpCallback, lpCallbackContext)) {
    return FALSE;
  }
  return EndIssue(UsbIssueIsochTransfer(&m_usbFuncs, m_pipe->m_usbPipe, PipeTransferNotify, this,
                                        MakeFlags(dwFlags), dwStartingFrame, dwFrames,
                                        lpdwLengths, lpvBuffer, uPhysicalAddress));
}

// With no open transfer the slot counts as complete, so a poll after Close or after a refused
// issue ends at once.
BOOL UsbTransfer::IsComplete() {
  if (m_pipe == nullptr) {
    return TRUE;
  }
  EnterCriticalSection(&m_pipe->m_lock);
  BOOL result = m_transfer == nullptr ? TRUE : m_usbFuncs->lpIsTransferComplete(m_transfer);
  LeaveCriticalSection(&m_pipe->m_lock);
  return result;
}

BOOL UsbTransfer::IsOpen() {
  if (m_pipe == nullptr) {
    return FALSE;
  }
  EnterCriticalSection(&m_pipe->m_lock);
  BOOL result = m_transfer != nullptr;
  LeaveCriticalSection(&m_pipe->m_lock);
  return result;
}

// Returns FALSE when no transfer is open; otherwise it returns the stack's answer and writes the
// byte count and USB error to the caller's variables.
BOOL UsbTransfer::GetStatus(LPDWORD lpdwBytesTransferred, LPDWORD lpdwError) {
  if (m_pipe == nullptr) {
    return FALSE;
  }
  EnterCriticalSection(&m_pipe->m_lock);
  BOOL result = m_transfer == nullptr
                    ? FALSE
                    : m_usbFuncs->lpGetTransferStatus(m_transfer, lpdwBytesTransferred, lpdwError);
  LeaveCriticalSection(&m_pipe->m_lock);
  return result;
}

BOOL UsbTransfer::GetIsochResults(DWORD cFrames, LPDWORD lpdwBytesTransferred,
                                  LPDWORD lpdwErrors) {
  if (m_pipe == nullptr) {
    return FALSE;
  }
  EnterCriticalSection(&m_pipe->m_lock);
  BOOL result = m_transfer == nullptr ? FALSE
                                      : m_usbFuncs->lpGetIsochResults(m_transfer, cFrames,
                                                                      lpdwBytesTransferred,
                                                                      lpdwErrors);
  LeaveCriticalSection(&m_pipe->m_lock);
  return result;
}

// TRUE only for an open transfer that has finished with USB_NO_ERROR; a running or closed transfer
// gives FALSE.
BOOL UsbTransfer::IsDoneOk() {
  if (m_pipe == nullptr) {
    return FALSE;
  }
  EnterCriticalSection(&m_pipe->m_lock);
  BOOL result = FALSE;
  // IsComplete and GetStatus re-enter the pipe lock, which a critical section allows, so both
  // calls see the same handle.
  if (m_transfer != nullptr && IsComplete()) {
    DWORD bytes = 0;
    DWORD error = 0;
    result = GetStatus(&bytes, &error) && error == USB_NO_ERROR;
  }
  LeaveCriticalSection(&m_pipe->m_lock);
  return result;
}

// Returns the stack's close result, or FALSE when nothing is open.
BOOL UsbTransfer::Close() {
  if (m_pipe == nullptr) {
    return FALSE;
  }
  EnterCriticalSection(&m_pipe->m_lock);
  BOOL result = FALSE;
  if (m_transfer != nullptr) {
    result = m_usbFuncs->lpCloseTransfer(m_transfer);
    // Clearing the tag, handle and callback leaves the slot as a refused issue does, ready for the
    // next BeginIssue.
    m_tag = 0;
    // Releases a thread waiting in WaitForComplete.
    SetEvent(m_event);
    m_transfer = nullptr;
    m_callback = nullptr;
    m_callbackContext = nullptr;
  }
  LeaveCriticalSection(&m_pipe->m_lock);
  return result;
}
