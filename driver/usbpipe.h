// A pipe to one endpoint of an interface, and the synchronous pipe built on
// it.
//
// UsbClientPipe keeps a copy of the endpoint descriptor, opens the stack's
// pipe at construction and closes it at destruction, and owns the pipe lock
// that every transfer on the pipe takes (see usbtransfer.h). The creator
// calls Init after construction and deletes a pipe whose Init fails.
// Destruction runs from the most derived class down: a derived pipe stops
// its thread and deletes its transfers before this class closes the pipe and
// deletes the lock.
//
// UsbSyncPipe owns one transfer and uses it synchronously: issue, wait with a
// time-out, then report whether it ended without error. It takes no lock of
// its own and expects its transfers from one thread; other threads may only
// reset the pipe before that thread runs, or close its transfer, which
// releases the waiting thread. A transfer that times out stays open and
// running until the next issue, a Close or the destructor: the caller keeps
// the buffer valid until then.
#pragma once

#include <usbdi.h>
#include <windows.h>

class UsbClientDevice;
class UsbTransfer;

class UsbClientPipe {
 public:
  // record: the stack's endpoint record, by value. Opens the pipe; a pipe
  // that cannot be opened leaves m_usbPipe null.
  UsbClientPipe(USB_ENDPOINT record, UsbClientDevice* device);

  // Virtual operations, in this order.
  virtual ~UsbClientPipe();
  virtual BOOL Init();

  // A failed query counts as halted.
  BOOL IsHalted();

  // Fields, in this order.
  USB_ENDPOINT_DESCRIPTOR m_descriptor;
  UsbClientDevice* m_device;  // not owned; must outlive the pipe
  CRITICAL_SECTION m_lock;    // the pipe lock, recursive; entered only by transfer operations
  USB_PIPE m_usbPipe;         // null when opening failed
};

class UsbSyncPipe : public UsbClientPipe {
 public:
  UsbSyncPipe(USB_ENDPOINT record, UsbClientDevice* device);

  // Virtual operations, in this order.
  ~UsbSyncPipe() override;
  BOOL Init() override;
  // Without force only a halted pipe is reset. Closes the transfer, resets
  // the pipe and clears the endpoint's halt (device lock, up to 2000 ms;
  // hAbort as for UsbClientDevice::ClearFeatureSync).
  virtual BOOL ResetPipe(BOOL fForce, HANDLE hAbort = nullptr);
  // Bulk or interrupt endpoints only.
  virtual BOOL Transfer(DWORD dwFlags, DWORD dwSize, LPVOID lpvBuffer, ULONG uPhysicalAddress,
                        DWORD dwTimeout);
  // Control endpoints only.
  virtual BOOL ControlTransfer(DWORD dwFlags, LPCVOID lpvSetup, DWORD dwSize, LPVOID lpvBuffer,
                               ULONG uPhysicalAddress, DWORD dwTimeout);
  // Isochronous endpoints only.
  virtual BOOL IsochTransfer(DWORD dwFlags, DWORD dwStartingFrame, DWORD dwFrames,
                             const DWORD* lpdwLengths, LPVOID lpvBuffer, ULONG uPhysicalAddress,
                             DWORD dwTimeout);
  virtual BOOL IsIdle();
  virtual BOOL GetStatus(LPDWORD lpdwBytesTransferred, LPDWORD lpdwError);

  UsbTransfer* m_syncTransfer;  // owned; null until Init

 private:
  BOOL Finish(DWORD dwTimeout);
};
