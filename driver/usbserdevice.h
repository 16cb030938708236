// The modem's device object and the attach export.
//
// UsbSerClientDevice accepts the modem's vendor-specific data interfaces
// and records them, in order of acceptance, in a 10-entry table whose index
// is the port index: port i (the port key whose "DeviceArrayIndex" is i) is
// activated for the i-th accepted interface, finds it at entry i when it
// opens its pipes, and sends i as the interface index of its class
// requests. The table is written only inside Attach, under the device lock,
// and only read afterwards (ports read it without a lock). A null entry
// means the port has no interface.
#pragma once

#include <usbdi.h>

#include "driver/driverexport.h"
#include "driver/usbclientdevice.h"

// Printed by the attach banner: the port limit, and whether the transmit
// pipe ends a transfer with a zero-length packet (it does not).
#define USBSER_MAX_COM_PORTS USB_CLIENT_MAX_PORTS
#define USBSER_ZERO_LENGTH_NEEDED 0

class UsbSerClientDevice : public UsbClientDevice {
 public:
  UsbSerClientDevice(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs, LPCUSB_INTERFACE lpInterface,
                     LPCWSTR szUniqueDriverId);

  // Vendor-specific class, subclass and protocol (0xFF), 2 or 3 endpoints,
  // at least one bulk IN and one bulk OUT; other endpoints are allowed. An
  // accepted record takes the next table entry while one is free.
  BOOL IsSupportedInterface(LPCUSB_INTERFACE lpInterface) override;
  BOOL HasSupportedInterface() override;

  // Fields added, in this order: plain data only, so the base destructor
  // completes the object.
  LPCUSB_INTERFACE m_interfaceTable[USBSER_MAX_COM_PORTS];  // the stack's records
  DWORD m_tableCount;
};

// Always TRUE; *fAcceptControl tells whether the driver took the device.
DRIVER_EXPORT BOOL USBDeviceAttach(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs,
                                   LPCUSB_INTERFACE lpInterface, LPCWSTR szUniqueDriverId,
                                   LPBOOL fAcceptControl,
                                   LPCUSB_DRIVER_SETTINGS lpDriverSettings, DWORD dwUnused);
