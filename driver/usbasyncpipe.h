// A pipe with a fixed ring of N transfers, so that up to N asynchronous
// transfers are outstanding on one endpoint and come back in issue order.
//
// Ring shape: Init puts each new transfer in front of the head, so ring
// order runs from the last transfer created to the first, whose m_next is
// null; advancing past it wraps to m_firstTransfer. The issue cursor names
// the slot for the next transfer, the completion cursor the oldest one not
// yet retired (the current transfer). The open slots are always those from
// the completion cursor (inclusive) to the issue cursor (exclusive); with
// both cursors on one slot the ring is empty when it is free, full when it
// is open. Nothing is allocated after Init.
//
// Threads: the serial framework's calls (open, close, read, write, purge),
// the pipe's own worker thread, and the stack's completion routine (which
// reaches the transfers only). The ring lock (recursive) guards the cursors,
// the head and every open, close and issue made through the ring. Order:
// ring lock, then the pipe lock (inside each transfer operation); in
// ResetPipe also ring lock, then the device lock. WaitForCurrent holds the
// ring lock only to read the cursor, so a worker blocked in it never blocks
// the framework, whose close of the transfer ends the wait.
#pragma once

#include "driver/usbpipe.h"

class UsbAsyncPipe : public UsbClientPipe {
 public:
  // Opens the pipe (base) and stores N; builds no transfer yet.
  UsbAsyncPipe(USB_ENDPOINT record, UsbClientDevice* device, DWORD dwRingSize);

  // Virtual operations, in this order.
  ~UsbAsyncPipe() override;
  // Builds the ring once; FALSE without a pipe, on a second call, for N = 0
  // or when a transfer cannot be made (what was built stays for the
  // destructor, the cursors stay null).
  BOOL Init() override;
  // Without force only a halted pipe is reset. Closes every transfer
  // (cursors back on the head), resets the pipe and clears the endpoint's
  // halt.
  virtual BOOL ResetPipe(BOOL fForce);
  virtual BOOL CloseAllTransfers();
  virtual BOOL CanIssue();
  // Closes the outstanding transfers in ring order; the cursors end on the
  // same slot, which need not be the head.
  virtual BOOL AbortAll();
  // Closes the current transfer, whatever its state, and moves on; does
  // nothing on an empty ring.
  virtual BOOL RetireCurrent();
  virtual BOOL IsCurrentComplete();
  // On a free current slot behind the issue cursor these three move the
  // completion cursor on by one and give 0: the caller reads the next slot
  // with its next call.
  virtual BOOL GetCurrentStatus(LPDWORD lpdwBytesTransferred, LPDWORD lpdwError);
  virtual BOOL GetCurrentIsochResults(DWORD cFrames, LPDWORD lpdwBytesTransferred,
                                      LPDWORD lpdwErrors);
  virtual DWORD GetCurrentTag();
  virtual BOOL WaitForCurrent(DWORD dwTimeout, DWORD dwCount, const HANDLE* lpHandles);
  virtual HANDLE GetCurrentEvent();
  // Bulk or interrupt endpoints.
  virtual BOOL IssueTransfer(DWORD dwFlags, DWORD dwSize, LPVOID lpvBuffer,
                             ULONG uPhysicalAddress, DWORD dwTag);
  // Control endpoints.
  virtual BOOL IssueControl(DWORD dwFlags, LPCVOID lpvSetup, DWORD dwSize, LPVOID lpvBuffer,
                            ULONG uPhysicalAddress, DWORD dwTag);
  // Isochronous endpoints.
  virtual BOOL IssueIsoch(DWORD dwFlags, DWORD dwStartingFrame, DWORD dwFrames,
                          const DWORD* lpdwLengths, LPVOID lpvBuffer, ULONG uPhysicalAddress,
                          DWORD dwTag);

  // Fields, in this order (after the base pipe's).
  CRITICAL_SECTION m_ringLock;     // recursive
  UsbTransfer* m_firstTransfer;    // head; owns the ring's transfers
  UsbTransfer* m_issueCursor;      // not owning
  UsbTransfer* m_completionCursor; // the current transfer; not owning
  DWORD m_ringSize;

 private:
  UsbTransfer* Next(UsbTransfer* cursor);
  // Whether the current slot is free and behind the issue cursor; then the
  // completion cursor has been moved on.
  BOOL SkipFreeCurrent();
};
