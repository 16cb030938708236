/*
 * Accepts the modem for this driver. USBDeviceAttach builds a UsbSerClientDevice and calls Attach,
 * and during Attach IsSupportedInterface records each accepted vendor-specific interface in the
 * port table. HasSupportedInterface then reports whether any interface was recorded. The export
 * declines control by default and takes it only when Attach succeeds.
 */
#include "driver/usbserdevice.h"

#include <new>

#include "driver/trace.h"

// The stack calls the export through this type.
static const LPUSB_DEVICE_ATTACH s_checkAttachType = USBDeviceAttach;

UsbSerClientDevice::UsbSerClientDevice(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs,
                                       LPCUSB_INTERFACE lpInterface, LPCWSTR szUniqueDriverId)
    : UsbClientDevice(hDevice, lpUsbFuncs, lpInterface, szUniqueDriverId), m_tableCount(0) {
  // Every entry starts null, the marker for a port with no interface, so a port index past the
  // accepted count reads null from the table.
  for (LPCUSB_INTERFACE& entry : m_interfaceTable) {
    entry = nullptr;
  }
}

BOOL UsbSerClientDevice::IsSupportedInterface(LPCUSB_INTERFACE lpInterface) {
  if (lpInterface == nullptr) {
    return FALSE;
  }
  const USB_INTERFACE_DESCRIPTOR& descriptor = lpInterface->Descriptor;
  if (descriptor.bNumEndpoints != 2 && descriptor.bNumEndpoints != 3) {
    return FALSE;
  }
  if (descriptor.bInterfaceClass != 0xFF || descriptor.bInterfaceSubClass != 0xFF ||
      descriptor.bInterfaceProtocol != 0xFF) {
    return FALSE;
  }
  BOOL bulkIn = FALSE;
  BOOL bulkOut = FALSE;
  if (lpInterface->lpEndpoints != nullptr) {
    // Only bulk endpoints count, and bit 7 of the address gives the direction: 0x81 is IN, 0x02 is
    // OUT. A non-bulk endpoint, such as the third one of a 3-endpoint interface, is skipped.
    for (UINT i = 0; i < descriptor.bNumEndpoints; ++i) {
      const USB_ENDPOINT_DESCRIPTOR& endpoint = lpInterface->lpEndpoints[i].Descriptor;
      if ((endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_BULK) {
        continue;
      }
      if (endpoint.bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) {
        bulkIn = TRUE;
      } else {
        bulkOut = TRUE;
      }
    }
  }
  if (!bulkIn || !bulkOut) {
    return FALSE;
  }
  // Accepted beyond the table's end too: such an interface is prepared but
  // gets no port.
  if (m_tableCount < USBSER_MAX_COM_PORTS) {
    m_interfaceTable[m_tableCount++] = lpInterface;
  }
  return TRUE;
}

// TRUE once at least one interface was recorded; interfaces accepted after the table filled do not
// raise the count.
BOOL UsbSerClientDevice::HasSupportedInterface() { return m_tableCount != 0; }

BOOL USBDeviceAttach(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs, LPCUSB_INTERFACE lpInterface,
                     LPCWSTR szUniqueDriverId, LPBOOL fAcceptControl,
                     LPCUSB_DRIVER_SETTINGS lpDriverSettings, DWORD dwUnused) {
  (void)lpDriverSettings;
  (void)dwUnused;
  (void)s_checkAttachType;

  TRACE_ALWAYS(TEXT("===========================\r\n"));
  TRACE_ALWAYS(TEXT("kavor usbserial driver version:1.1\r\n"));
  TRACE_ALWAYS(TEXT("build date: May 27 2008\r\n"));
  TRACE_ALWAYS(TEXT("zerolengthneeded:%d \r\n"), USBSER_ZERO_LENGTH_NEEDED);
  TRACE_ALWAYS(TEXT("max com port:%d \r\n"), USBSER_MAX_COM_PORTS);
  TRACE_ALWAYS(TEXT("===========================\r\n"));
  TRACE_ENTER(TEXT("USBDeviceAttach"));

  // Cleared first, so every path below that fails leaves the device declined.
  if (fAcceptControl != nullptr) {
    *fAcceptControl = FALSE;
  }
  UsbSerClientDevice* device = new (std::nothrow)
      UsbSerClientDevice(hDevice, lpUsbFuncs, lpInterface, szUniqueDriverId);
  if (device != nullptr) {
    if (device->Attach()) {
      // From here the device object belongs to its close-device
      // notification; nothing here keeps it.
      if (fAcceptControl != nullptr) {
        *fAcceptControl = TRUE;
      }
    } else {
      // When Attach fails the object is released, and *fAcceptControl stays FALSE.
      device->Release();
    }
  }

  TRACE_LEAVE(TEXT("USBDeviceAttach"));
  return TRUE;
}
