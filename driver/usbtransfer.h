// One transfer slot of a pipe, and the thin forwarders to the issue entries
// of the USB function table.
//
// A UsbTransfer issues without waiting and learns of the end through
// m_event, a manual-reset event that the stack's completion routine sets.
// Life of a slot:
//   idle      no transfer open, m_event set (after construction and Close)
//   issued    open, not complete, m_event reset
//   complete  open, m_event set, status readable
//   refused   the last issue failed: nothing open, m_event stays reset
// The next issue closes an open transfer first.
//
// Locks: every operation that touches m_transfer holds the owning pipe's
// lock (recursive; one for all transfers of a pipe). The stack's entries are
// called with it held. The completion routine takes no lock, and neither do
// WaitForComplete and GetEvent: a thread waits outside every lock, so a Close
// from another thread releases it by setting the event. The ring pipe holds
// its ring lock around these calls: ring lock, then pipe lock.
//
// Ownership: the pipe that creates a transfer deletes it, while the pipe's
// lock still exists. Issuing, waiting and closing allocate nothing.
#pragma once

#include <usbdi.h>
#include <windows.h>

class UsbClientPipe;

// Optional completion callback; its result is ignored.
typedef DWORD (*USB_TRANSFER_CALLBACK)(LPVOID lpContext);

// Each calls one issue entry of the table at *lppUsbFuncs with the arguments
// unchanged and returns the transfer handle (null on failure).
USB_TRANSFER UsbIssueVendorTransfer(LPCUSB_FUNCS* lppUsbFuncs, USB_HANDLE hDevice,
                                    LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                    LPVOID lpvNotifyParameter, DWORD dwFlags,
                                    LPCUSB_DEVICE_REQUEST lpControlHeader, LPVOID lpvBuffer,
                                    ULONG uBufferPhysicalAddress);
USB_TRANSFER UsbIssueControlTransfer(LPCUSB_FUNCS* lppUsbFuncs, USB_PIPE hPipe,
                                     LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                     LPVOID lpvNotifyParameter, DWORD dwFlags,
                                     LPCVOID lpvControlHeader, DWORD dwBufferSize,
                                     LPVOID lpvBuffer, ULONG uBufferPhysicalAddress);
USB_TRANSFER UsbIssueBulkTransfer(LPCUSB_FUNCS* lppUsbFuncs, USB_PIPE hPipe,
                                  LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                  LPVOID lpvNotifyParameter, DWORD dwFlags, DWORD dwBufferSize,
                                  LPVOID lpvBuffer, ULONG uBufferPhysicalAddress);
USB_TRANSFER UsbIssueInterruptTransfer(LPCUSB_FUNCS* lppUsbFuncs, USB_PIPE hPipe,
                                       LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                       LPVOID lpvNotifyParameter, DWORD dwFlags,
                                       DWORD dwBufferSize, LPVOID lpvBuffer,
                                       ULONG uBufferPhysicalAddress);
USB_TRANSFER UsbIssueIsochTransfer(LPCUSB_FUNCS* lppUsbFuncs, USB_PIPE hPipe,
                                   LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                   LPVOID lpvNotifyParameter, DWORD dwFlags,
                                   DWORD dwStartingFrame, DWORD dwFrames,
                                   const DWORD* lpdwLengths, LPVOID lpvBuffer,
                                   ULONG uBufferPhysicalAddress);

// Completion routine of every pipe transfer; the context is the UsbTransfer.
DWORD PipeTransferNotify(LPVOID lpvNotifyParameter);

class UsbTransfer {
 public:
  // next: the following transfer of the owning pipe's ring, or null.
  UsbTransfer(UsbClientPipe* pipe, UsbTransfer* next);

  // Virtual operations, in this order.
  // Closes an open transfer (without setting the event) and the event.
  virtual ~UsbTransfer();
  virtual BOOL IsValid();
  // Stack thread, no lock: sets the event, then runs the callback under
  // the fault guard.
  virtual void Complete();
  // Waits for m_event alone (no count or no array) or for any of m_event
  // and the first 63 handles; TRUE only when m_event ended the wait.
  virtual BOOL WaitForComplete(DWORD dwTimeout, DWORD dwCount, const HANDLE* lpHandles);
  virtual HANDLE GetEvent();
  // The issue family: the direction bit 0x80 follows the endpoint, whatever
  // the caller passed, and the no-wait flag is added.
  virtual BOOL IssueControl(DWORD dwFlags, LPCVOID lpvSetup, DWORD dwSize, LPVOID lpvBuffer,
                            ULONG uPhysicalAddress, DWORD dwTag,
                            USB_TRANSFER_CALLBACK lpCallback, LPVOID lpCallbackContext);
  virtual BOOL IssueBulk(DWORD dwFlags, DWORD dwSize, LPVOID lpvBuffer, ULONG uPhysicalAddress,
                         DWORD dwTag, USB_TRANSFER_CALLBACK lpCallback,
                         LPVOID lpCallbackContext);
  virtual BOOL IssueInterrupt(DWORD dwFlags, DWORD dwSize, LPVOID lpvBuffer,
                              ULONG uPhysicalAddress, DWORD dwTag,
                              USB_TRANSFER_CALLBACK lpCallback, LPVOID lpCallbackContext);
  virtual BOOL IssueIsoch(DWORD dwFlags, DWORD dwStartingFrame, DWORD dwFrames,
                          const DWORD* lpdwLengths, LPVOID lpvBuffer, ULONG uPhysicalAddress,
                          DWORD dwTag, USB_TRANSFER_CALLBACK lpCallback,
                          LPVOID lpCallbackContext);

  // TRUE when no transfer is open: a caller that waits only while this is
  // FALSE does not wait after a refused issue.
  BOOL IsComplete();
  // Whether a transfer is open (issued and not yet closed).
  BOOL IsOpen();
  BOOL GetStatus(LPDWORD lpdwBytesTransferred, LPDWORD lpdwError);
  BOOL GetIsochResults(DWORD cFrames, LPDWORD lpdwBytesTransferred, LPDWORD lpdwErrors);
  // Open, complete, status read and error 0; the byte count is not looked at.
  BOOL IsDoneOk();
  // Ends and forgets the open transfer, sets the event; FALSE when none is
  // open (the event is then left alone).
  BOOL Close();

  // Fields, in this order.
  LPCUSB_FUNCS m_usbFuncs;      // the owning pipe's device's table; not owned
  HANDLE m_event;               // owned
  USB_TRANSFER m_transfer;      // open transfer, or null
  UsbClientPipe* m_pipe;        // owner; its lock guards this object
  UsbTransfer* m_next;          // ring order; not owned
  DWORD m_tag;                  // given with the last issue; 0 while nothing is open
  USB_TRANSFER_CALLBACK m_callback;
  LPVOID m_callbackContext;

 private:
  DWORD MakeFlags(DWORD dwFlags);
  BOOL BeginIssue(DWORD dwTag, USB_TRANSFER_CALLBACK lpCallback, LPVOID lpCallbackContext);
  BOOL EndIssue(USB_TRANSFER hTransfer);
};
