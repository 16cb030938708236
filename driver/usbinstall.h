// Install and uninstall: the registration with the USB stack and the three
// port keys.
//
// Both exports are called by the stack's installer on its own thread. They
// hold no lock and share no state: the loader, the id buffer and the "Dll"
// and "Tsp" descriptors live on the caller's stack; the built-in value
// table and settings record are only read. Every call loads "USBD.DLL"
// afresh and frees it before returning. Nothing is traced.
#pragma once

#include <usbdi.h>
#include <windows.h>

#include "driver/driverexport.h"

// The unique driver id; the port ids append the port index 0, 1, 2.
#define USBSER_DRIVER_ID TEXT("KAVOR_USBSER")
#define USBSER_PRODUCT_ID 0xFFEC
#define USBSER_PORT_KEYS 3

// One registry value to write.
struct RegValueDescr {
  LPCWSTR lpValueName;
  LPCVOID lpData;
  DWORD cbData;   // bytes; a string's terminator included
  DWORD dwType;   // REG_SZ or REG_DWORD
};

// The client-registration entries of "USBD.DLL", looked up by name.
class UsbdLoader {
 public:
  UsbdLoader();
  // Frees the library when it was loaded.
  virtual ~UsbdLoader();

  // TRUE when all six entries were found; a library that cannot be loaded
  // counts as six missing entries.
  BOOL LoadEntryPoints(HMODULE hModule);

  // Each gives the entry's result, or FALSE when the entry is missing.
  BOOL RegisterClientDriverID(LPCWSTR szUniqueDriverId);
  BOOL UnRegisterClientDriverID(LPCWSTR szUniqueDriverId);
  BOOL RegisterClientSettings(LPCWSTR szDriverLibFile, LPCWSTR szUniqueDriverId,
                              LPCUSB_DRIVER_SETTINGS lpDriverSettings);
  BOOL UnRegisterClientSettings(LPCWSTR szUniqueDriverId, LPCWSTR szReserved,
                                LPCUSB_DRIVER_SETTINGS lpDriverSettings);

  // Writes count values into the id's client key (registering the id when
  // the key does not exist yet), in table order, stopping at the first
  // failure. Sets the last error: 0 on success, 87 for a missing id, count
  // or table or a key that cannot be opened, 12 for a value without name or
  // data, else the registry's code. With fWrite FALSE nothing is written and
  // the last error is left alone.
  BOOL SetClientRegValues(LPCWSTR szUniqueDriverId, DWORD dwCount, const RegValueDescr* lpTable,
                          BOOL fWrite);

  // Fields, in this order.
  LPOPEN_CLIENT_REGISTRY_KEY m_openClientRegistryKey;
  LPREGISTER_CLIENT_DRIVER_ID m_registerClientDriverID;
  LPUN_REGISTER_CLIENT_DRIVER_ID m_unRegisterClientDriverID;
  LPREGISTER_CLIENT_SETTINGS m_registerClientSettings;
  LPUN_REGISTER_CLIENT_SETTINGS m_unRegisterClientSettings;
  LPGET_USBD_VERSION m_getUSBDVersion;
  BOOL m_failed;      // some entry is missing
  HMODULE m_module;   // null when "USBD.DLL" could not be loaded
};

// TRUE when the settings, the three port ids and every value of their keys
// were registered and written. FALSE when a name is missing, an entry of
// "USBD.DLL" is missing, or a registration or a value write fails; then
// what this call registered is withdrawn again (the port ids it added, with
// their keys, and the settings unless an earlier install's key is there),
// while keys that existed before are left in place, and the last error is
// the one the failing step left. A name of 260 characters or more is refused: nothing
// is registered rather than a cut name.
DRIVER_EXPORT BOOL USBInstallDriver(LPCWSTR szDriverLibFile);
// TRUE when all six entries were found.
DRIVER_EXPORT BOOL USBUnInstallDriver(void);
