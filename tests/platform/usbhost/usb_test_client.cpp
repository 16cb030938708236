// A tiny USB client driver for the stack's match-and-load tests. It reports
// what USBDeviceAttach got through the registry (the one registry instance
// the test shares with it), so the test never holds the library loaded
// itself. HKEY_LOCAL_MACHINE "UsbTestClient": "Accept" (DWORD, default 1) is
// read; "Offers" (one byte per offer: the interface number, 0xFF for the
// whole device), "Device", "Funcs" (QWORD), "DriverId", "Settings",
// "Reserved" and, at the close notification, "Closed" (the code) and
// "GoneAtClose" (GetDeviceInfo gave null) are written.
#include <usbdi.h>
#include <windows.h>


namespace {

LPCUSB_FUNCS g_funcs;

HKEY Key() {
  HKEY k = nullptr;
  DWORD disp = 0;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"UsbTestClient", 0, nullptr, 0, 0, nullptr, &k, &disp);
  return k;
}

void SetDword(HKEY k, const char16_t* name, DWORD v) {
  RegSetValueExW(k, name, 0, REG_DWORD, (const BYTE*)&v, sizeof v);
}

void SetQword(HKEY k, const char16_t* name, uint64_t v) {
  RegSetValueExW(k, name, 0, REG_QWORD, (const BYTE*)&v, sizeof v);
}

BOOL Notify(LPVOID ctx, DWORD code, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  HKEY k = Key();
  SetDword(k, u"Closed", code);
  SetDword(k, u"GoneAtClose", g_funcs->lpGetDeviceInfo((USB_HANDLE)ctx) == nullptr);
  RegCloseKey(k);
  return TRUE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL USBDeviceAttach(
    USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs, LPCUSB_INTERFACE lpInterface,
    LPCWSTR szUniqueDriverId, LPBOOL fAcceptControl, LPCUSB_DRIVER_SETTINGS lpDriverSettings,
    DWORD dwUnused) {
  HKEY k = Key();
  BYTE offers[64];
  DWORD size = sizeof offers, type = 0;
  if (RegQueryValueExW(k, u"Offers", nullptr, &type, offers, &size) != ERROR_SUCCESS) size = 0;
  if (size < sizeof offers) {
    offers[size++] = lpInterface ? lpInterface->Descriptor.bInterfaceNumber : 0xFF;
  }
  RegSetValueExW(k, u"Offers", 0, REG_BINARY, offers, size);
  SetQword(k, u"Device", (uint64_t)(uintptr_t)hDevice);
  SetQword(k, u"Funcs", (uint64_t)(uintptr_t)lpUsbFuncs);
  if (szUniqueDriverId) {
    DWORD n = 0;
    while (szUniqueDriverId[n]) n++;
    RegSetValueExW(k, u"DriverId", 0, REG_SZ, (const BYTE*)szUniqueDriverId,
                   (n + 1) * sizeof(WCHAR));
  }
  if (lpDriverSettings) {
    RegSetValueExW(k, u"Settings", 0, REG_BINARY, (const BYTE*)lpDriverSettings,
                   sizeof(USB_DRIVER_SETTINGS));
  }
  SetDword(k, u"Reserved", dwUnused);
  DWORD accept = 1;
  size = sizeof accept;
  RegQueryValueExW(k, u"Accept", nullptr, &type, (BYTE*)&accept, &size);
  RegCloseKey(k);
  if (accept) {
    g_funcs = lpUsbFuncs;
    if (!lpUsbFuncs->lpRegisterNotificationRoutine(hDevice, Notify, hDevice)) accept = 0;
  }
  *fAcceptControl = accept ? TRUE : FALSE;
  return TRUE;
}
