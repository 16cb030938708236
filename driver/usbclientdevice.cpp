#include "driver/usbclientdevice.h"

#include <devload.h>
#include <strsafe.h>

#include <new>

#include "driver/trace.h"
#include "driver/usbtransfer.h"

// The driver id the stack hands over: 259 characters and the terminator at
// most.
#define DRIVER_ID_MAX 260
// A port key: the client drivers' key, the driver id and one digit.
#define PORT_KEY_MAX 70
#define PORT_KEY_FORMAT TEXT("%s%s%u")
#define CLIENT_DRIVERS_KEY TEXT("Drivers\\USB\\ClientDrivers\\")

BOOL UsbClientEndpoint::Init() { return TRUE; }

UsbClientInterface::~UsbClientInterface() {
  while (m_endpointList != nullptr) {
    UsbClientEndpoint* next = m_endpointList->m_next;
    ::operator delete(m_endpointList);
    m_endpointList = next;
  }
}

BOOL UsbClientInterface::Init() {
  if (m_record.lpEndpoints == nullptr || m_record.Descriptor.bNumEndpoints == 0) {
    return FALSE;
  }
  for (UINT i = 0; i < m_record.Descriptor.bNumEndpoints; ++i) {
    UsbClientEndpoint* endpoint =
        new (std::nothrow) UsbClientEndpoint(m_endpointList, m_record.lpEndpoints[i]);
    if (endpoint == nullptr) {
      break;
    }
    if (!endpoint->Init()) {
      ::operator delete(endpoint);
      break;
    }
    m_endpointList = endpoint;
  }
  // The interface stands even when its endpoint list stopped early.
  return TRUE;
}

UsbClientDevice::UsbClientDevice(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs,
                                 LPCUSB_INTERFACE lpInterface, LPCWSTR szUniqueDriverId)
    : m_usbFuncs(lpUsbFuncs),
      m_givenInterface(lpInterface),
      m_driverId(nullptr),
      m_usbDevice(hDevice),
      m_portCount(0),
      m_selectedCount(0),
      m_interfaceList(nullptr),
      m_event(nullptr),
      m_transfer(nullptr),
      m_refCount(1),
      m_fGone(FALSE) {
  InitializeCriticalSection(&m_lock);
  for (HANDLE& handle : m_portHandles) {
    handle = nullptr;
  }
  m_event = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  if (szUniqueDriverId != nullptr) {
    size_t length = 0;
    // An id without a terminator within the bound is not copied at all:
    // Attach then refuses the device rather than work with a cut id.
    if (SUCCEEDED(StringCchLengthW(szUniqueDriverId, DRIVER_ID_MAX, &length))) {
      m_driverId = new (std::nothrow) WCHAR[length + 1];
      if (m_driverId != nullptr) {
        StringCchCopyW(m_driverId, length + 1, szUniqueDriverId);
      }
    }
  }
}

UsbClientDevice::~UsbClientDevice() {
  EnterCriticalSection(&m_lock);
  CloseDeviceTransfer();
  while (m_interfaceList != nullptr) {
    UsbClientInterface* next = m_interfaceList->m_next;
    delete m_interfaceList;
    m_interfaceList = next;
  }
  delete[] m_driverId;
  m_driverId = nullptr;
  if (m_event != nullptr) {
    CloseHandle(m_event);
    m_event = nullptr;
  }
  LeaveCriticalSection(&m_lock);
  DeleteCriticalSection(&m_lock);
}

void UsbClientDevice::AddRef() {
  EnterCriticalSection(&m_lock);
  ++m_refCount;
  LeaveCriticalSection(&m_lock);
}

void UsbClientDevice::Release() {
  EnterCriticalSection(&m_lock);
  LONG remaining = --m_refCount;
  LeaveCriticalSection(&m_lock);
  if (remaining == 0) {
    Destroy();
  }
}

void UsbClientDevice::Destroy() {
  // The base destructor completes every device object (subclasses add plain
  // data only); the memory came from the plain allocator.
  this->UsbClientDevice::~UsbClientDevice();
  ::operator delete(static_cast<void*>(this));
}

BOOL UsbClientDevice::Attach() {
  BOOL registered = FALSE;
  EnterCriticalSection(&m_lock);

  BOOL result = m_driverId != nullptr && m_event != nullptr;
  if (result) {
    // Refuse an id whose port keys would not fit rather than activate a cut
    // key: the longest key has the largest port index.
    WCHAR key[PORT_KEY_MAX];
    result = SUCCEEDED(StringCchPrintfW(key, PORT_KEY_MAX, PORT_KEY_FORMAT, CLIENT_DRIVERS_KEY,
                                        m_driverId, (UINT)(USB_CLIENT_MAX_PORTS - 1)));
  }
  if (result) {
    result = SelectInterfaces();
  }
  if (result) {
    registered = m_usbFuncs->lpRegisterNotificationRoutine(m_usbDevice, NotifyThunk, this);
    result = registered;
  }
  if (result) {
    for (DWORD i = 0; i < m_selectedCount && i < USB_CLIENT_MAX_PORTS; ++i) {
      WCHAR key[PORT_KEY_MAX];
      if (FAILED(StringCchPrintfW(key, PORT_KEY_MAX, PORT_KEY_FORMAT, CLIENT_DRIVERS_KEY,
                                  m_driverId, (UINT)i))) {
        continue;
      }
      // The device manager starts the port inside this call, under the
      // device lock; the port finds this object through "ClientInfo".
      HANDLE port = ActivateDeviceEx(key, nullptr, 0, this);
      if (port == nullptr) {
        continue;
      }
      for (HANDLE& slot : m_portHandles) {
        if (slot == nullptr) {
          slot = port;
          ++m_portCount;
          break;
        }
      }
    }
  }
  // The routine stays registered exactly while an attached device object
  // exists.
  if (registered && m_portCount == 0) {
    m_usbFuncs->lpUnRegisterNotificationRoutine(m_usbDevice, NotifyThunk, this);
  }

  LeaveCriticalSection(&m_lock);
  return m_portCount != 0;
}

UsbClientInterface* UsbClientDevice::CreateInterface(USB_INTERFACE record,
                                                     UsbClientInterface* next) {
  return new (std::nothrow) UsbClientInterface(record, next);
}

BOOL UsbClientDevice::PrepareInterface(LPCUSB_INTERFACE lpInterface) {
  if (lpInterface->Descriptor.bAlternateSetting != 0) {
    // A refused or timed-out set-interface does not stop the preparation.
    SetInterfaceSync(lpInterface->Descriptor.bInterfaceNumber,
                     lpInterface->Descriptor.bAlternateSetting, USB_DEVICE_REQUEST_TIMEOUT);
  }
  UsbClientInterface* object = CreateInterface(*lpInterface, m_interfaceList);
  if (object == nullptr) {
    return FALSE;
  }
  if (!object->Init()) {
    delete object;
    return FALSE;
  }
  m_interfaceList = object;
  return TRUE;
}

BOOL UsbClientDevice::SelectInterfaces() {
  if (m_givenInterface != nullptr) {
    if (!IsSupportedInterface(m_givenInterface) || !HasSupportedInterface()) {
      return FALSE;
    }
    TRACE_INFO(TEXT("(InterfaceOnly): Found Supported Interface (bInterfaceNumber=%d,bAlternateSetting=%d"),
               m_givenInterface->Descriptor.bInterfaceNumber,
               m_givenInterface->Descriptor.bAlternateSetting);
    if (!PrepareInterface(m_givenInterface)) {
      return FALSE;
    }
    m_selectedCount = 1;
    return TRUE;
  }

  LPCUSB_DEVICE info = m_usbFuncs->lpGetDeviceInfo(m_usbDevice);
  if (info == nullptr || info->lpActiveConfig == nullptr) {
    return FALSE;
  }
  DWORD count = info->lpActiveConfig->dwNumInterfaces;
  LPCUSB_INTERFACE records = info->lpActiveConfig->lpInterfaces;

  LPCUSB_INTERFACE* supported = nullptr;
  LPCUSB_INTERFACE* others = nullptr;
  if ((ULONGLONG)count * sizeof(LPCUSB_INTERFACE) <= 0xFFFFFFFFull) {
    supported = new (std::nothrow) LPCUSB_INTERFACE[count];
    others = new (std::nothrow) LPCUSB_INTERFACE[count];
  }

  DWORD supportedCount = 0;
  DWORD otherCount = 0;
  if (records != nullptr && supported != nullptr && others != nullptr) {
    for (DWORD i = 0; i < count; ++i) {
      LPCUSB_INTERFACE record = &records[i];
      if (IsSupportedInterface(record)) {
        TRACE_INFO(TEXT("Found Supported Interface (bInterfaceNumber=%d,bAlternateSetting=%d"),
                   record->Descriptor.bInterfaceNumber, record->Descriptor.bAlternateSetting);
        supported[supportedCount++] = record;
        ++m_selectedCount;
      } else {
        others[otherCount++] = record;
      }
    }
  }

  BOOL result = HasSupportedInterface() && supported != nullptr && supportedCount != 0;
  for (DWORD i = 0; result && i < supportedCount; ++i) {
    result = PrepareInterface(supported[i]);
  }
  if (result) {
    // The interfaces the driver does not serve go to the stack's generic
    // driver once each: their alternate settings are not separate devices.
    for (DWORD i = 0; i < otherCount; ++i) {
      if (others[i]->Descriptor.bAlternateSetting != 0) {
        continue;
      }
      if (!m_usbFuncs->lpLoadGenericInterfaceDriver(m_usbDevice, others[i])) {
        TRACE_ERROR(TEXT("Error: LoadGenericInterfaceDriver failed ."));
      }
    }
  }

  delete[] supported;
  delete[] others;
  return result;
}

BOOL UsbClientDevice::DeactivatePorts() {
  HANDLE ports[USB_CLIENT_MAX_PORTS];
  DWORD count = 0;
  EnterCriticalSection(&m_lock);
  for (HANDLE& slot : m_portHandles) {
    if (slot != nullptr) {
      ports[count++] = slot;
      slot = nullptr;
      --m_portCount;
    }
  }
  LeaveCriticalSection(&m_lock);
  // Not under the device lock: the device manager waits here for the calls
  // still inside each port, and a line setter among them may be waiting
  // for the device lock. The gone mark keeps their requests off the bus.
  for (DWORD i = 0; i < count; ++i) {
    DeactivateDevice(ports[i]);
  }
  return TRUE;
}

BOOL UsbClientDevice::OnNotify(DWORD dwCode, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  if (dwCode == USB_CLOSE_DEVICE) {
    // Taking the lock lets a request in flight finish; every later one
    // fails at once.
    EnterCriticalSection(&m_lock);
    m_fGone = TRUE;
    LeaveCriticalSection(&m_lock);
    DeactivatePorts();
    // The notification's reference; ports stopped late keep the object
    // alive until they are deleted. Do not touch the object after this.
    Release();
  }
  return TRUE;
}

BOOL UsbClientDevice::OnDeviceTransferDone() { return SetEvent(m_event); }

BOOL UsbClientDevice::NotifyThunk(LPVOID lpvNotifyParameter, DWORD dwCode, DWORD_PTR dwInfo1,
                                  DWORD_PTR dwInfo2, DWORD_PTR dwInfo3, DWORD_PTR dwInfo4) {
  UsbClientDevice* device = static_cast<UsbClientDevice*>(lpvNotifyParameter);
  return device->OnNotify(dwCode, dwInfo1, dwInfo2, dwInfo3, dwInfo4);
}

DWORD DeviceTransferNotify(LPVOID lpvNotifyParameter) {
  static_cast<UsbClientDevice*>(lpvNotifyParameter)->OnDeviceTransferDone();
  return 0;
}

// Called with the device lock held, before the issue. Closes a transfer an
// earlier class request left open; FALSE once the device is gone.
BOOL UsbClientDevice::BeginRequest() {
  CloseDeviceTransfer();
  if (m_fGone) {
    SetLastError(ERROR_DEVICE_REMOVED);
    return FALSE;
  }
  ResetEvent(m_event);
  return TRUE;
}

// Called with the device lock held, right after the issue stored its handle.
// A completion alone is not success: the transfer's status must read
// without a USB error.
BOOL UsbClientDevice::WaitDeviceTransfer(DWORD dwTimeout, HANDLE hAbort) {
  if (m_transfer == nullptr) {
    // During an unplug the stack refuses the issue before the close-device
    // notification comes; a stack that no longer knows the device says so.
    if (m_usbFuncs->lpGetDeviceInfo(m_usbDevice) == nullptr) {
      SetLastError(ERROR_DEVICE_REMOVED);
    }
    return FALSE;
  }
  // The completion first: one that comes with the abort still counts.
  const HANDLE waits[2] = {m_event, hAbort};
  if (WaitForMultipleObjects(hAbort != nullptr ? 2 : 1, waits, FALSE, dwTimeout) !=
      WAIT_OBJECT_0) {
    return FALSE;
  }
  DWORD bytes = 0;
  DWORD error = USB_NOT_COMPLETE_ERROR;
  if (!m_usbFuncs->lpGetTransferStatus(m_transfer, &bytes, &error)) {
    return FALSE;
  }
  if (error == USB_DEVICE_GONE_ERROR) {
    SetLastError(ERROR_DEVICE_REMOVED);
  }
  return error == USB_NO_ERROR;
}

BOOL UsbClientDevice::ClassRequestSync(DWORD dwFlags, LPCUSB_DEVICE_REQUEST lpSetup,
                                       LPVOID lpBuffer, ULONG uPhysicalAddress,
                                       DWORD dwTimeout) {
  if (lpSetup == nullptr) {
    return FALSE;
  }
  EnterCriticalSection(&m_lock);
  BOOL result = BeginRequest();
  if (result) {
    m_transfer = UsbIssueVendorTransfer(&m_usbFuncs, m_usbDevice, DeviceTransferNotify, this,
                                        dwFlags | USB_NO_WAIT, lpSetup, lpBuffer,
                                        uPhysicalAddress);
    // A transfer that times out stays open until the caller's
    // CloseDeviceTransfer (or the next request) ends it.
    result = WaitDeviceTransfer(dwTimeout);
  }
  LeaveCriticalSection(&m_lock);
  return result;
}

BOOL UsbClientDevice::SetInterfaceSync(UCHAR bInterfaceNumber, UCHAR bAlternateSetting,
                                       DWORD dwTimeout) {
  EnterCriticalSection(&m_lock);
  BOOL result = BeginRequest();
  if (result) {
    m_transfer = m_usbFuncs->lpSetInterface(m_usbDevice, DeviceTransferNotify, this,
                                            USB_NO_WAIT, bInterfaceNumber, bAlternateSetting);
    result = WaitDeviceTransfer(dwTimeout);
    if (m_transfer != nullptr) {
      CloseDeviceTransfer();
    }
  }
  LeaveCriticalSection(&m_lock);
  return result;
}

BOOL UsbClientDevice::ClearFeatureSync(WORD wFeature, UCHAR bIndex, DWORD dwTimeout,
                                       HANDLE hAbort) {
  DWORD flags = (wFeature == USB_FEATURE_ENDPOINT_STALL ? USB_SEND_TO_ENDPOINT
                                                         : USB_SEND_TO_DEVICE) |
                USB_NO_WAIT;
  EnterCriticalSection(&m_lock);
  BOOL result = BeginRequest();
  if (result) {
    m_transfer = m_usbFuncs->lpClearFeature(m_usbDevice, DeviceTransferNotify, this, flags,
                                            wFeature, bIndex);
    result = WaitDeviceTransfer(dwTimeout, hAbort);
    if (m_transfer != nullptr) {
      CloseDeviceTransfer();
    }
  }
  LeaveCriticalSection(&m_lock);
  return result;
}

BOOL UsbClientDevice::CloseDeviceTransfer() {
  EnterCriticalSection(&m_lock);
  if (m_transfer != nullptr) {
    m_usbFuncs->lpCloseTransfer(m_transfer);
    SetEvent(m_event);
    m_transfer = nullptr;
  }
  LeaveCriticalSection(&m_lock);
  return TRUE;
}
