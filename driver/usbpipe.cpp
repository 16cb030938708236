/*
 * Wraps one stack pipe and runs blocking transfers on it. UsbClientPipe opens the pipe through the
 * device's function table when built and closes it when destroyed. UsbSyncPipe adds one transfer,
 * created by Init, which each of Transfer, ControlTransfer and IsochTransfer issues when the
 * endpoint type matches; Finish then waits on it and judges the result. ResetPipe closes that
 * transfer, resets the stack pipe and then has the device clear the endpoint's stall.
 */
#include "driver/usbpipe.h"

#include <new>

#include "driver/usbclientdevice.h"
#include "driver/usbtransfer.h"

// m_descriptor is declared and initialised first, so the pipe is opened with the address of this
// object's own copy.
UsbClientPipe::UsbClientPipe(USB_ENDPOINT record, UsbClientDevice* device)
    : m_descriptor(record.Descriptor), m_device(device), m_usbPipe(nullptr) {
  InitializeCriticalSection(&m_lock);
  if (device != nullptr) {
    m_usbPipe = device->m_usbFuncs->lpOpenPipe(device->m_usbDevice, &m_descriptor);
  }
}

UsbClientPipe::~UsbClientPipe() {
  if (m_usbPipe != nullptr) {
    // m_usbPipe is non-null only when a device was given, so m_device is set here.
    m_device->m_usbFuncs->lpClosePipe(m_usbPipe);
    m_usbPipe = nullptr;
  }
  DeleteCriticalSection(&m_lock);
}

BOOL UsbClientPipe::Init() { return m_usbPipe != nullptr; }

BOOL UsbClientPipe::IsHalted() {
  BOOL halted = FALSE;
  if (m_device->m_usbFuncs->lpIsPipeHalted(m_usbPipe, &halted)) {
    return halted;
  }
  // Because a failed query reads as halted, ResetPipe without force goes on to reset instead of
  // skipping.
  return TRUE;
}

UsbSyncPipe::UsbSyncPipe(USB_ENDPOINT record, UsbClientDevice* device)
    : UsbClientPipe(record, device), m_syncTransfer(nullptr) {}

UsbSyncPipe::~UsbSyncPipe() {
  // Closes a transfer still open; needs the pipe lock, which the base
  // destructor deletes afterwards.
  delete m_syncTransfer;
  m_syncTransfer = nullptr;
}

BOOL UsbSyncPipe::Init() {
  if (m_usbPipe == nullptr) {
    return FALSE;
  }
  // A repeated Init keeps the existing transfer instead of making a second one.
  if (m_syncTransfer == nullptr) {
    m_syncTransfer = new (std::nothrow) UsbTransfer(this, nullptr);
  }
  return m_device != nullptr && m_syncTransfer != nullptr;
}

BOOL UsbSyncPipe::ResetPipe(BOOL fForce, HANDLE hAbort) {
  if (!fForce && !IsHalted()) {
    return TRUE;
  }
  if (m_syncTransfer != nullptr) {
    // Closes a transfer left open, such as one that timed out, before the stack pipe is reset.
    m_syncTransfer->Close();
  }
  if (!m_device->m_usbFuncs->lpResetPipe(m_usbPipe)) {
    return FALSE;
  }
  // Only a successful stack reset reaches the stall clear, and its result, an abort through hAbort
  // included, is the method's result.
  return m_device->ClearFeatureSync(USB_FEATURE_ENDPOINT_STALL, m_descriptor.bEndpointAddress,
                                    USB_DEVICE_REQUEST_TIMEOUT, hAbort);
}

// The issue's own result is not needed: a refused issue leaves nothing open,
// so IsComplete is TRUE, nothing is waited for and IsDoneOk is FALSE.
BOOL UsbSyncPipe::Finish(DWORD dwTimeout) {
  if (!m_syncTransfer->IsComplete()) {
    m_syncTransfer->WaitForComplete(dwTimeout, 0, nullptr);
  }
  return m_syncTransfer->IsDoneOk();
}

BOOL UsbSyncPipe::Transfer(DWORD dwFlags, DWORD dwSize, LPVOID lpvBuffer,
                           ULONG uPhysicalAddress, DWORD dwTimeout) {
  if (m_syncTransfer == nullptr) {
    return FALSE;
  }
  // Control and isochronous endpoints fall to default and fail without issuing anything.
  switch (m_descriptor.bmAttributes & USB_ENDPOINT_TYPE_MASK) {
    case USB_ENDPOINT_TYPE_BULK:
      m_syncTransfer->IssueBulk(dwFlags, dwSize, lpvBuffer, uPhysicalAddress, 0, nullptr,
                                nullptr);
      break;
    case USB_ENDPOINT_TYPE_INTERRUPT:
      m_syncTransfer->IssueInterrupt(dwFlags, dwSize, lpvBuffer, uPhysicalAddress, 0, nullptr,
                                     nullptr);
      break;
    default:
      return FALSE;
  }
  return Finish(dwTimeout);
}

BOOL UsbSyncPipe::ControlTransfer(DWORD dwFlags, LPCVOID lpvSetup, DWORD dwSize,
                                  LPVOID lpvBuffer, ULONG uPhysicalAddress, DWORD dwTimeout) {
  if (m_syncTransfer == nullptr ||
      (m_descriptor.bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_CONTROL) {
    return FALSE;
  }
  m_syncTransfer->IssueControl(dwFlags, lpvSetup, dwSize, lpvBuffer, uPhysicalAddress, 0,
                               nullptr, nullptr);
  return Finish(dwTimeout);
}

BOOL UsbSyncPipe::IsochTransfer(DWORD dwFlags, DWORD dwStartingFrame, DWORD dwFrames,
                                const DWORD* lpdwLengths, LPVOID lpvBuffer,
                                ULONG uPhysicalAddress, DWORD dwTimeout) {
  if (m_syncTransfer == nullptr || (m_descriptor.bmAttributes & USB_ENDPOINT_TYPE_MASK) !=
                                       USB_ENDPOINT_TYPE_ISOCHRONOUS) {
    return FALSE;
  }
  m_syncTransfer->IssueIsoch(dwFlags, dwStartingFrame, dwFrames, lpdwLengths, lpvBuffer,
                             uPhysicalAddress, 0, nullptr, nullptr);
  return Finish(dwTimeout);
}

// FALSE both before a successful Init and while a transfer is still open.
BOOL UsbSyncPipe::IsIdle() {
  return m_syncTransfer != nullptr && !m_syncTransfer->IsOpen();
}

BOOL UsbSyncPipe::GetStatus(LPDWORD lpdwBytesTransferred, LPDWORD lpdwError) {
  if (m_syncTransfer == nullptr) {
    return FALSE;
  }
  return m_syncTransfer->GetStatus(lpdwBytesTransferred, lpdwError);
}
