/*
 * Keeps a ring of transfers on one endpoint, built once by Init. The Issue methods start a
 * transfer on the slot under the issue cursor and then advance that cursor. The current-transfer
 * methods query, wait on and close the slot under the completion cursor. Every cursor move goes
 * through Next, which follows m_next and wraps from the null end back to the head. Each public
 * method takes m_ringLock; because it is recursive, the issue methods can call CanIssue and
 * ResetPipe can call CloseAllTransfers while holding it. Until Init succeeds both cursors are
 * null, so every issue and query gives FALSE, 0 or a null event.
 */
#include "driver/usbasyncpipe.h"

#include <new>

#include "driver/usbclientdevice.h"
#include "driver/usbtransfer.h"

UsbAsyncPipe::UsbAsyncPipe(USB_ENDPOINT record, UsbClientDevice* device, DWORD dwRingSize)
    : UsbClientPipe(record, device),
      m_firstTransfer(nullptr),
      m_issueCursor(nullptr),
      m_completionCursor(nullptr),
      m_ringSize(dwRingSize) {
  InitializeCriticalSection(&m_ringLock);
}

UsbAsyncPipe::~UsbAsyncPipe() {
  // Each transfer closes its open transfer under the pipe lock, so this runs
  // before the base destructor closes the pipe and deletes that lock.
  EnterCriticalSection(&m_ringLock);
  // The chain is linear, since the first-created transfer's m_next is null, so this loop stops;
  // only Next treats the chain as a ring.
  while (m_firstTransfer != nullptr) {
    UsbTransfer* next = m_firstTransfer->m_next;
    delete m_firstTransfer;
    m_firstTransfer = next;
  }
  m_issueCursor = nullptr;
  m_completionCursor = nullptr;
  LeaveCriticalSection(&m_ringLock);
  DeleteCriticalSection(&m_ringLock);
}

// Example: if Init creates A, then B, then C, the links run C, B, A with A's m_next null, so
// Next(A) and Next(nullptr) both give the head C.
UsbTransfer* UsbAsyncPipe::Next(UsbTransfer* cursor) {
  UsbTransfer* next = cursor != nullptr ? cursor->m_next : nullptr;
  return next != nullptr ? next : m_firstTransfer;
}

BOOL UsbAsyncPipe::Init() {
  EnterCriticalSection(&m_ringLock);
  // A null pipe or an already built ring stops the loop before any allocation.
  BOOL result = m_usbPipe != nullptr && m_firstTransfer == nullptr;
  for (DWORD i = 0; result && i < m_ringSize; ++i) {
    UsbTransfer* transfer = new (std::nothrow) UsbTransfer(this, m_firstTransfer);
    if (transfer == nullptr) {
      result = FALSE;
    } else if (!transfer->IsValid()) {
      // Only this unlinked transfer is deleted here; those built before it stay on the list for
      // the destructor.
      delete transfer;
      result = FALSE;
    } else {
      m_firstTransfer = transfer;
    }
  }
  if (result) {
    if (m_firstTransfer != nullptr) {
      m_issueCursor = m_firstTransfer;
      m_completionCursor = m_firstTransfer;
    } else {
      // A ring size of 0 runs no iteration and leaves the head null.
      result = FALSE;
    }
  }
  LeaveCriticalSection(&m_ringLock);
  return result;
}

BOOL UsbAsyncPipe::CloseAllTransfers() {
  EnterCriticalSection(&m_ringLock);
  for (UsbTransfer* transfer = m_firstTransfer; transfer != nullptr; transfer = transfer->m_next) {
    transfer->Close();
  }
  // With both cursors on the freshly closed head, the ring reads as empty.
  m_issueCursor = m_firstTransfer;
  m_completionCursor = m_firstTransfer;
  LeaveCriticalSection(&m_ringLock);
  return TRUE;
}

BOOL UsbAsyncPipe::ResetPipe(BOOL fForce) {
  // The halted query is made outside the ring lock.
  if (!fForce && !IsHalted()) {
    return TRUE;
  }
  EnterCriticalSection(&m_ringLock);
  CloseAllTransfers();
  BOOL result = FALSE;
  // If the pipe reset fails, the transfers are still closed and the cursors still reset, and FALSE
  // comes back.
  if (m_device->m_usbFuncs->lpResetPipe(m_usbPipe)) {
    // Device lock inside the ring lock: nothing that holds the device lock
    // may come for a ring lock.
    result = m_device->ClearFeatureSync(USB_FEATURE_ENDPOINT_STALL,
                                        m_descriptor.bEndpointAddress,
                                        USB_DEVICE_REQUEST_TIMEOUT);
  }
  LeaveCriticalSection(&m_ringLock);
  return result;
}

BOOL UsbAsyncPipe::CanIssue() {
  EnterCriticalSection(&m_ringLock);
  // An open slot under the issue cursor means the ring is full. With N of 2, two issues wrap the
  // cursor back onto the oldest slot, which is still open.
  BOOL result = m_issueCursor != nullptr && !m_issueCursor->IsOpen();
  LeaveCriticalSection(&m_ringLock);
  return result;
}

BOOL UsbAsyncPipe::AbortAll() {
  EnterCriticalSection(&m_ringLock);
  // Stops at the first free slot, so there are at most N closes. On a full ring the loop goes all
  // the way round to the slot it started from, which is now closed.
  while (m_completionCursor != nullptr && m_completionCursor->IsOpen()) {
    m_completionCursor->Close();
    m_completionCursor = Next(m_completionCursor);
  }
  LeaveCriticalSection(&m_ringLock);
  return TRUE;
}

BOOL UsbAsyncPipe::RetireCurrent() {
  EnterCriticalSection(&m_ringLock);
  // A free current slot is left alone, even one behind the issue cursor.
  if (m_completionCursor != nullptr && m_completionCursor->IsOpen()) {
    m_completionCursor->Close();
    m_completionCursor = Next(m_completionCursor);
  }
  LeaveCriticalSection(&m_ringLock);
  return TRUE;
}

BOOL UsbAsyncPipe::IsCurrentComplete() {
  EnterCriticalSection(&m_ringLock);
  BOOL result = FALSE;
  if (m_completionCursor != nullptr && m_completionCursor->IsOpen()) {
    // An empty ring reads as not complete.
    result = m_completionCursor->IsComplete();
  }
  LeaveCriticalSection(&m_ringLock);
  return result;
}

// Called with the ring lock held.
BOOL UsbAsyncPipe::SkipFreeCurrent() {
  // Moves one slot per call and never skips the slot under the issue cursor, so the completion
  // cursor cannot pass the issue cursor.
  if (m_completionCursor != nullptr && !m_completionCursor->IsOpen() &&
      m_completionCursor != m_issueCursor) {
    m_completionCursor = Next(m_completionCursor);
    return TRUE;
  }
  return FALSE;
}

BOOL UsbAsyncPipe::GetCurrentStatus(LPDWORD lpdwBytesTransferred, LPDWORD lpdwError) {
  EnterCriticalSection(&m_ringLock);
  BOOL result = FALSE;
  // When a skip happened, the open test is short-circuited and this call gives FALSE without
  // reading the new slot.
  if (!SkipFreeCurrent() && m_completionCursor != nullptr && m_completionCursor->IsOpen()) {
    result = m_completionCursor->GetStatus(lpdwBytesTransferred, lpdwError);
  }
  LeaveCriticalSection(&m_ringLock);
  return result;
}

BOOL UsbAsyncPipe::GetCurrentIsochResults(DWORD cFrames, LPDWORD lpdwBytesTransferred,
                                          LPDWORD lpdwErrors) {
  EnterCriticalSection(&m_ringLock);
  BOOL result = FALSE;
  if (!SkipFreeCurrent() && m_completionCursor != nullptr && m_completionCursor->IsOpen()) {
    result = m_completionCursor->GetIsochResults(cFrames, lpdwBytesTransferred, lpdwErrors);
  }
  LeaveCriticalSection(&m_ringLock);
  return result;
}

DWORD UsbAsyncPipe::GetCurrentTag() {
  EnterCriticalSection(&m_ringLock);
  DWORD tag = 0;
  if (!SkipFreeCurrent() && m_completionCursor != nullptr && m_completionCursor->IsOpen()) {
    tag = m_completionCursor->m_tag;
  }
  LeaveCriticalSection(&m_ringLock);
  return tag;
}

BOOL UsbAsyncPipe::WaitForCurrent(DWORD dwTimeout, DWORD dwCount, const HANDLE* lpHandles) {
  EnterCriticalSection(&m_ringLock);
  // The pointer stays valid after the lock is released because transfers are deleted only in the
  // destructor.
  UsbTransfer* current = m_completionCursor;
  LeaveCriticalSection(&m_ringLock);
  if (current == nullptr) {
    return FALSE;
  }
  // A free slot's event is set (unless its last issue was refused), so the
  // wait then ends at once.
  return current->WaitForComplete(dwTimeout, dwCount, lpHandles);
}

HANDLE UsbAsyncPipe::GetCurrentEvent() {
  EnterCriticalSection(&m_ringLock);
  HANDLE event = m_completionCursor != nullptr ? m_completionCursor->GetEvent() : nullptr;
  LeaveCriticalSection(&m_ringLock);
  return event;
}

BOOL UsbAsyncPipe::IssueTransfer(DWORD dwFlags, DWORD dwSize, LPVOID lpvBuffer,
                                 ULONG uPhysicalAddress, DWORD dwTag) {
  EnterCriticalSection(&m_ringLock);
  BOOL result = FALSE;
  if (CanIssue()) {
    UsbTransfer* slot = m_issueCursor;
    // Control and isochronous endpoints reach the default branch and leave result FALSE, so the
    // cursor does not move.
    switch (m_descriptor.bmAttributes & USB_ENDPOINT_TYPE_MASK) {
      case USB_ENDPOINT_TYPE_BULK:
        result = slot->IssueBulk(dwFlags, dwSize, lpvBuffer, uPhysicalAddress, dwTag, nullptr,
                                 nullptr);
        break;
      case USB_ENDPOINT_TYPE_INTERRUPT:
        result = slot->IssueInterrupt(dwFlags, dwSize, lpvBuffer, uPhysicalAddress, dwTag,
                                      nullptr, nullptr);
        break;
      default:
        break;
    }
    // A refused issue leaves the slot free and the cursor on it.
    if (result && slot->IsOpen()) {
      m_issueCursor = Next(slot);
    } else {
      // An issue that returned TRUE without opening the slot is also reported as FALSE.
      result = FALSE;
    }
  }
  LeaveCriticalSection(&m_ringLock);
  return result;
}

BOOL UsbAsyncPipe::IssueControl(DWORD dwFlags, LPCVOID lpvSetup, DWORD dwSize, LPVOID lpvBuffer,
                                ULONG uPhysicalAddress, DWORD dwTag) {
  EnterCriticalSection(&m_ringLock);
  BOOL result = FALSE;
  if (CanIssue() &&
      (m_descriptor.bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_CONTROL) {
    UsbTransfer* slot = m_issueCursor;
    result = slot->IssueControl(dwFlags, lpvSetup, dwSize, lpvBuffer, uPhysicalAddress, dwTag,
                                nullptr, nullptr) &&
             slot->IsOpen();
    if (result) {
      m_issueCursor = Next(slot);
    }
  }
  LeaveCriticalSection(&m_ringLock);
  return result;
}

BOOL UsbAsyncPipe::IssueIsoch(DWORD dwFlags, DWORD dwStartingFrame, DWORD dwFrames,
                              const DWORD* lpdwLengths, LPVOID lpvBuffer,
                              ULONG uPhysicalAddress, DWORD dwTag) {
  EnterCriticalSection(&m_ringLock);
  BOOL result = FALSE;
  if (CanIssue() &&
      (m_descriptor.bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
    UsbTransfer* slot = m_issueCursor;
    result = slot->IssueIsoch(dwFlags, dwStartingFrame, dwFrames, lpdwLengths, lpvBuffer,
                              uPhysicalAddress, dwTag, nullptr, nullptr) &&
             slot->IsOpen();
    // As in IssueControl, the cursor advances only when the issue returned TRUE and left the slot
    // open.
    if (result) {
      m_issueCursor = Next(slot);
    }
  }
  LeaveCriticalSection(&m_ringLock);
  return result;
}
