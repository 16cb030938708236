/*
 * Registers the driver with the USB stack through entries looked up in "USBD.DLL", writes a value
 * table into three per-port client keys, and takes it back on uninstall or after a failed install.
 * UsbdLoader loads the library and resolves its six entries in its constructor and frees it in its
 * destructor, so each export builds one on its stack and checks m_failed before any call.
 * USBInstallDriver registers the settings record first, then for each port id registers the id and
 * writes a private copy of s_portValues with its two per-port rows filled, then "Dll", and on the
 * last port "Tsp". A failure rolls back only the ids this call added, while uninstall withdraws
 * the settings and all three ids without looking at results.
 */
#include "driver/usbinstall.h"

#include <strsafe.h>

#ifndef HALLICOR_VENDOR_ID
#error "HALLICOR_VENDOR_ID must be set by the build"
#endif

#define USBD_LIBRARY TEXT("USBD.DLL")
#define NAME_MAX_CCH 260
#define PORT_ID_FORMAT TEXT("%s%d")

// Record handed to both RegisterClientSettings and UnRegisterClientSettings; only the vendor and
// product ids are given, and every other field is USB_NO_INFO.
static const USB_DRIVER_SETTINGS s_driverSettings = {
    sizeof(USB_DRIVER_SETTINGS),
    HALLICOR_VENDOR_ID,
    USBSER_PRODUCT_ID,
    USB_NO_INFO,  // release
    USB_NO_INFO,  // device class, subclass, protocol
    USB_NO_INFO,
    USB_NO_INFO,
    USB_NO_INFO,  // interface class, subclass, protocol
    USB_NO_INFO,
    USB_NO_INFO,
};

static const WCHAR s_prefix[] = TEXT("COM");
static const WCHAR s_iClass[] = TEXT("CC5195AC-BA49-48a0-BE17-DF6D1B0173DD");
static const WCHAR s_deviceName[] = TEXT("USBFNS1:");
static const WCHAR s_friendlyName[] = TEXT("KAVOR USBSER");
static const WCHAR s_manufacturer[] = TEXT("kavor usb serial");
static const WCHAR s_product[] = TEXT("QV5082");
static const WCHAR s_tsp[] = TEXT("Unimodem.dll");
static const DWORD s_rxBufferSize = 0x4000;
static const DWORD s_interfaceSubClass = 0xFF;
static const DWORD s_interfaceProtocol = 0xFF;
static const DWORD s_deviceType = 0;
static const DWORD s_vendorId = HALLICOR_VENDOR_ID;
static const DWORD s_productId = USBSER_PRODUCT_ID;
static const DWORD s_bcdDevice = 0x200;

// The byte sizes count the terminating null, because each size becomes the cbData of a REG_SZ
// value: "COM" is 4 characters of 2 bytes, hence 8. Changing a string breaks the build until its
// expected size is updated.
static_assert(sizeof(s_iClass) == 74 && sizeof(s_deviceName) == 18 &&
              sizeof(s_friendlyName) == 26 && sizeof(s_manufacturer) == 34 &&
              sizeof(s_product) == 14 && sizeof(s_tsp) == 26 && sizeof(s_prefix) == 8);

// Rows 3 and 15 are per port: the install points its copy of the table at
// the port's own values.
#define ROW_DEVICE_ARRAY_INDEX 2
#define ROW_INDEX 14
#define PORT_VALUE_COUNT 15

// Shared template that is never written to; rows 3 and 15 have null data and would make
// SetClientRegValues stop with ERROR_INVALID_ACCESS, so they are filled only in a per-port copy.
static const RegValueDescr s_portValues[PORT_VALUE_COUNT] = {
    {TEXT("Prefix"), s_prefix, sizeof(s_prefix), REG_SZ},
    {TEXT("RxBufferSize"), &s_rxBufferSize, sizeof(DWORD), REG_DWORD},
    {TEXT("DeviceArrayIndex"), nullptr, sizeof(DWORD), REG_DWORD},
    {TEXT("IClass"), s_iClass, sizeof(s_iClass), REG_SZ},
    {TEXT("InterfaceSubClass"), &s_interfaceSubClass, sizeof(DWORD), REG_DWORD},
    {TEXT("InterfaceProtocol"), &s_interfaceProtocol, sizeof(DWORD), REG_DWORD},
    {TEXT("DeviceName"), s_deviceName, sizeof(s_deviceName), REG_SZ},
    {TEXT("FriendlyName"), s_friendlyName, sizeof(s_friendlyName), REG_SZ},
    {TEXT("DeviceType"), &s_deviceType, sizeof(DWORD), REG_DWORD},
    {TEXT("idVendor"), &s_vendorId, sizeof(DWORD), REG_DWORD},
    {TEXT("Manufacturer"), s_manufacturer, sizeof(s_manufacturer), REG_SZ},
    {TEXT("idProduct"), &s_productId, sizeof(DWORD), REG_DWORD},
    {TEXT("Product"), s_product, sizeof(s_product), REG_SZ},
    {TEXT("bcdDevice"), &s_bcdDevice, sizeof(DWORD), REG_DWORD},
    {TEXT("Index"), nullptr, sizeof(DWORD), REG_DWORD},
};

// Entries are looked up as untyped procedures and used with their own type.
template <typename Entry>
static Entry EntryPoint(HMODULE hModule, LPCWSTR szName) {
  return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddress(hModule, szName)));
}

UsbdLoader::UsbdLoader()
    : m_openClientRegistryKey(nullptr),
      m_registerClientDriverID(nullptr),
      m_unRegisterClientDriverID(nullptr),
      m_registerClientSettings(nullptr),
      m_unRegisterClientSettings(nullptr),
      m_getUSBDVersion(nullptr),
      m_failed(TRUE),
      m_module(nullptr) {
  // A failed load leaves m_module null; LoadEntryPoints then finds no entries and sets m_failed,
  // so callers only need to test m_failed.
  m_module = LoadLibrary(USBD_LIBRARY);
  LoadEntryPoints(m_module);
}

UsbdLoader::~UsbdLoader() {
  if (m_module != nullptr) {
    FreeLibrary(m_module);
    m_module = nullptr;
  }
}

BOOL UsbdLoader::LoadEntryPoints(HMODULE hModule) {
  if (hModule != nullptr) {
    m_openClientRegistryKey =
        EntryPoint<LPOPEN_CLIENT_REGISTRY_KEY>(hModule, TEXT("OpenClientRegistryKey"));
    m_registerClientDriverID =
        EntryPoint<LPREGISTER_CLIENT_DRIVER_ID>(hModule, TEXT("RegisterClientDriverID"));
    m_unRegisterClientDriverID =
        EntryPoint<LPUN_REGISTER_CLIENT_DRIVER_ID>(hModule, TEXT("UnRegisterClientDriverID"));
    m_registerClientSettings =
        EntryPoint<LPREGISTER_CLIENT_SETTINGS>(hModule, TEXT("RegisterClientSettings"));
    m_unRegisterClientSettings =
        EntryPoint<LPUN_REGISTER_CLIENT_SETTINGS>(hModule, TEXT("UnRegisterClientSettings"));
    m_getUSBDVersion = EntryPoint<LPGET_USBD_VERSION>(hModule, TEXT("GetUSBDVersion"));
  }
  // Computed from the pointers rather than from hModule, so a library that loads but lacks even
  // one entry also counts as failed.
  m_failed = m_openClientRegistryKey == nullptr || m_registerClientDriverID == nullptr ||
             m_unRegisterClientDriverID == nullptr || m_registerClientSettings == nullptr ||
             m_unRegisterClientSettings == nullptr || m_getUSBDVersion == nullptr;
  return !m_failed;
}

BOOL UsbdLoader::RegisterClientDriverID(LPCWSTR szUniqueDriverId) {
  return m_registerClientDriverID != nullptr ? m_registerClientDriverID(szUniqueDriverId)
                                             : FALSE;
}

BOOL UsbdLoader::UnRegisterClientDriverID(LPCWSTR szUniqueDriverId) {
  return m_unRegisterClientDriverID != nullptr ? m_unRegisterClientDriverID(szUniqueDriverId)
                                               : FALSE;
}

BOOL UsbdLoader::RegisterClientSettings(LPCWSTR szDriverLibFile, LPCWSTR szUniqueDriverId,
                                        LPCUSB_DRIVER_SETTINGS lpDriverSettings) {
  return m_registerClientSettings != nullptr
             ? m_registerClientSettings(szDriverLibFile, szUniqueDriverId, nullptr,
                                        lpDriverSettings)
             : FALSE;
}

BOOL UsbdLoader::UnRegisterClientSettings(LPCWSTR szUniqueDriverId, LPCWSTR szReserved,
                                          LPCUSB_DRIVER_SETTINGS lpDriverSettings) {
  return m_unRegisterClientSettings != nullptr
             ? m_unRegisterClientSettings(szUniqueDriverId, szReserved, lpDriverSettings)
             : FALSE;
}

BOOL UsbdLoader::SetClientRegValues(LPCWSTR szUniqueDriverId, DWORD dwCount,
                                    const RegValueDescr* lpTable, BOOL fWrite) {
  if (szUniqueDriverId == nullptr || dwCount == 0 || lpTable == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HKEY key = m_openClientRegistryKey != nullptr ? m_openClientRegistryKey(szUniqueDriverId)
                                                : nullptr;
  // Without fWrite the key is only opened and closed again, and TRUE comes back whether or not it
  // existed.
  if (!fWrite) {
    if (key != nullptr) {
      RegCloseKey(key);
    }
    return TRUE;
  }
  if (key == nullptr) {
    // The registration's own result is ignored; the second open alone decides whether writing goes
    // on.
    RegisterClientDriverID(szUniqueDriverId);
    key = m_openClientRegistryKey != nullptr ? m_openClientRegistryKey(szUniqueDriverId)
                                             : nullptr;
    if (key == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  LONG result = ERROR_SUCCESS;
  for (DWORD i = 0; i < dwCount; ++i) {
    const RegValueDescr& value = lpTable[i];
    // Rows are checked one at a time as they are written, so values before a bad row are already
    // in the key when FALSE comes back.
    if (value.lpValueName == nullptr || value.lpData == nullptr) {
      result = ERROR_INVALID_ACCESS;
      break;
    }
    result = RegSetValueEx(key, value.lpValueName, 0, value.dwType,
                           static_cast<const BYTE*>(value.lpData), value.cbData);
    if (result != ERROR_SUCCESS) {
      break;
    }
  }
  RegCloseKey(key);
  SetLastError((DWORD)result);
  return result == ERROR_SUCCESS;
}

// Whether the id's client key is there already, so that a failed install
// knows what it must not take away.
static BOOL ClientKeyExists(UsbdLoader& loader, LPCWSTR szUniqueDriverId) {
  HKEY key = loader.m_openClientRegistryKey(szUniqueDriverId);
  if (key == nullptr) {
    return FALSE;
  }
  RegCloseKey(key);
  return TRUE;
}

BOOL USBInstallDriver(LPCWSTR szDriverLibFile) {
  UsbdLoader loader;
  // The loader lives for the whole call, and its destructor frees the library on every return
  // path.
  if (szDriverLibFile == nullptr || loader.m_failed) {
    return FALSE;
  }
  size_t length = 0;
  // Fails for a name with no terminator within 260 characters, so at most 259 characters get
  // through and the copy written to "Dll" is never cut.
  if (FAILED(StringCchLengthW(szDriverLibFile, NAME_MAX_CCH, &length))) {
    return FALSE;
  }
  // The size counts the terminator: a 10-character path gives (10 + 1) * 2 = 22 bytes.
  const RegValueDescr dll = {TEXT("Dll"), szDriverLibFile, (DWORD)((length + 1) * sizeof(WCHAR)),
                             REG_SZ};
  const RegValueDescr tsp = {TEXT("Tsp"), s_tsp, sizeof(s_tsp), REG_SZ};

  // Without the settings no device would ever reach the keys: write none.
  if (!loader.RegisterClientSettings(szDriverLibFile, USBSER_DRIVER_ID, &s_driverSettings)) {
    return FALSE;
  }
  WCHAR portIds[USBSER_PORT_KEYS][NAME_MAX_CCH];
  BOOL existed[USBSER_PORT_KEYS] = {};
  BOOL made[USBSER_PORT_KEYS] = {};  // registered by this call
  DWORD reached = 0;                 // ports looked at, a failing one included
  BOOL ok = TRUE;
  while (ok && reached < USBSER_PORT_KEYS) {
    const DWORD port = reached++;
    LPWSTR portId = portIds[port];
    StringCchPrintfW(portId, NAME_MAX_CCH, PORT_ID_FORMAT, USBSER_DRIVER_ID, (INT)port);
    // Probed before registering, because the rollback must tell an id this call added from one an
    // earlier install left behind.
    existed[port] = ClientKeyExists(loader, portId);
    if (!loader.RegisterClientDriverID(portId)) {
      ok = FALSE;
      break;
    }
    // Set only after a successful registration, so a port whose registration failed is never
    // unregistered, while one whose value writes failed is.
    made[port] = !existed[port];
    // The port finds its interface at "DeviceArrayIndex"; "Index" names
    // it COM2, COM4, COM6.
    const DWORD deviceArrayIndex = port;
    const DWORD index = 2 + 2 * port;
    // Each port writes a fresh copy, so the shared table's null rows stay null; the two filled
    // rows point at locals of this iteration, which outlive the writes below.
    RegValueDescr values[PORT_VALUE_COUNT];
    for (DWORD i = 0; i < PORT_VALUE_COUNT; ++i) {
      values[i] = s_portValues[i];
    }
    values[ROW_DEVICE_ARRAY_INDEX].lpData = &deviceArrayIndex;
    values[ROW_INDEX].lpData = &index;
    // Short-circuits at the first failing write and leaves ok FALSE to end the loop; "Tsp" goes
    // only to the last port, index 2.
    ok = loader.SetClientRegValues(portId, PORT_VALUE_COUNT, values, TRUE) &&
         loader.SetClientRegValues(portId, 1, &dll, TRUE) &&
         (port != USBSER_PORT_KEYS - 1 || loader.SetClientRegValues(portId, 1, &tsp, TRUE));
  }
  if (ok) {
    return TRUE;
  }

  // A port the device manager starts from a half-written key (no "Dll", no
  // "DeviceArrayIndex") fails later and far from here: take back what this
  // call made, newest first, and keep the cause for the caller. Keys that
  // were there before belong to an earlier install, and so, when any of
  // them was there, does the settings registration.
  const DWORD error = GetLastError();
  BOOL fresh = TRUE;
  // Ports after the failing one were never probed, so they are probed now. For a failure at port
  // 1, reached is 2: only port 2 is probed here, while ports 0 and 1 use the values recorded
  // above.
  for (DWORD port = USBSER_PORT_KEYS; port-- > 0;) {
    if (port >= reached) {
      StringCchPrintfW(portIds[port], NAME_MAX_CCH, PORT_ID_FORMAT, USBSER_DRIVER_ID, (INT)port);
      existed[port] = ClientKeyExists(loader, portIds[port]);
    }
    if (existed[port]) {
      fresh = FALSE;
    }
    if (made[port]) {
      // The loop counts down from port 2, so ids are withdrawn newest first, and only those this
      // call registered.
      loader.UnRegisterClientDriverID(portIds[port]);
    }
  }
  if (fresh) {
    // Withdrawn only when no port key of an earlier install was found, since that install shares
    // the settings registration.
    loader.UnRegisterClientSettings(USBSER_DRIVER_ID, nullptr, &s_driverSettings);
  }
  // Restores the failing step's code, which the unregister calls above may have overwritten.
  SetLastError(error);
  return FALSE;
}

BOOL USBUnInstallDriver(void) {
  UsbdLoader loader;
  if (loader.m_failed) {
    return FALSE;
  }
  // Results are ignored, so every id is attempted even when the settings or an earlier id were
  // never registered.
  loader.UnRegisterClientSettings(USBSER_DRIVER_ID, nullptr, &s_driverSettings);
  for (DWORD port = 0; port < USBSER_PORT_KEYS; ++port) {
    WCHAR portId[NAME_MAX_CCH];
    StringCchPrintfW(portId, NAME_MAX_CCH, PORT_ID_FORMAT, USBSER_DRIVER_ID, (INT)port);
    loader.UnRegisterClientDriverID(portId);
  }
  return TRUE;
}
