// "USBD.DLL": the client registration entries of the USB host stack, as a
// built-in module of the kernel's loader.
//
// The stack's own list of registrations decides the matching; the keys
// under "Drivers\USB\LoadClients" only mirror it for registry dumps.
#include <windows.h>

#include <cstring>
#include <mutex>

#include "platform/kernel/kernel_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "platform/usbhost/usbhost_internal.h"

namespace usbhost {
namespace {

// Lookup checks g_missing by a name's position in this list, while SetUsbdEntryMissing indexes by
// (int)UsbdEntry, so this order and the enum order must agree.
constexpr int kEntries = 6;
const char16_t* const kEntryNames[kEntries] = {
    u"OpenClientRegistryKey",  u"RegisterClientDriverID",   u"UnRegisterClientDriverID",
    u"RegisterClientSettings", u"UnRegisterClientSettings", u"GetUSBDVersion"};
// ClientKey appends the driver id straight after the trailing backslash.
const char16_t kClientRoot[] = u"Drivers\\USB\\ClientDrivers\\";
const char16_t kLoadRoot[] = u"Drivers\\USB\\LoadClients";

std::mutex g_usbdMu;  // knobs and the list; never held while calling the registry
// Indexed like kEntryNames; ResetUsbd clears all three arrays.
bool g_missing[kEntries];
bool g_fails[kEntries];
uint32_t g_calls[kEntries];
// The list that matching reads through SnapshotRegistrations; the registry keys only mirror it.
std::vector<ClientRegistration> g_regs;

// Counts the call; true when the entry is set to fail.
bool Enter(UsbdEntry e) {
  std::lock_guard<std::mutex> g(g_usbdMu);
  // The call is counted even when the entry is set to fail.
  g_calls[(int)e]++;
  return g_fails[(int)e];
}

// Counts UTF-16 units up to the terminator; the caller must pass a non-null string.
size_t Length(const char16_t* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

std::u16string ClientKey(LPCWSTR id) { return std::u16string(kClientRoot) + id; }

// One group of the mirror key: given fields in decimal joined by '_', any
// as '*', trailing '*' dropped, "Default" when none is given.
std::u16string Group(DWORD a, DWORD b, DWORD c) {
  // For example (10, USB_NO_INFO, USB_NO_INFO) gives "10", and (USB_NO_INFO, 5, USB_NO_INFO) gives
  // "*_5".
  const DWORD f[3] = {a, b, c};
  int last = -1;
  for (int i = 0; i < 3; i++) {
    if (f[i] != USB_NO_INFO) last = i;
  }
  if (last < 0) return u"Default";
  std::u16string s;
  for (int i = 0; i <= last; i++) {
    if (i) s += u'_';
    s += f[i] == USB_NO_INFO ? u"*" : internal::Decimal(f[i]);
  }
  return s;
}

std::u16string MirrorGroups(const USB_DRIVER_SETTINGS& s) {
  // Three group levels under LoadClients: vendor, product and release; then device class, subclass
  // and protocol; then the same for the interface. Example: LoadClients\10\Default\8_6_80.
  return std::u16string(kLoadRoot) + u"\\" +
         Group(s.dwVendorId, s.dwProductId, s.dwReleaseNumber) + u"\\" +
         Group(s.dwDeviceClass, s.dwDeviceSubClass, s.dwDeviceProtocol) + u"\\" +
         Group(s.dwInterfaceClass, s.dwInterfaceSubClass, s.dwInterfaceProtocol);
}

bool SameSettings(const USB_DRIVER_SETTINGS& a, const USB_DRIVER_SETTINGS& b) {
  // A byte-for-byte comparison, so dwCount and every field must be equal.
  return memcmp(&a, &b, sizeof a) == 0;
}

bool SameId(const std::u16string& a, LPCWSTR b) {
  // Driver ids compare as registry key names do: case-insensitively.
  size_t n = Length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    char16_t x = a[i], y = b[i];
    // Only ASCII letters are folded to upper case.
    if (x >= u'a' && x <= u'z') x = (char16_t)(x - 32);
    if (y >= u'a' && y <= u'z') y = (char16_t)(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Deletes the mirror key and the group keys above it that became empty.
void DeleteMirror(const USB_DRIVER_SETTINGS& s, const std::u16string& id) {
  std::u16string path = MirrorGroups(s);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, (path + u"\\" + id).c_str());
  // Walks up at most the three group levels, stopping at the first one that still has subkeys or
  // cannot be opened, so kLoadRoot itself is never deleted.
  for (int level = 0; level < 3; level++) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, &k) != ERROR_SUCCESS) return;
    WCHAR name[256];
    DWORD cch = 256;
    LONG r = RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(k);
    // Any result other than "no more items", including an error, keeps the key.
    if (r != ERROR_NO_MORE_ITEMS) return;
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    path.resize(path.rfind(u'\\'));
  }
}

// ---- the six entries ------------------------------------------------------------
HKEY UsbdOpenClientRegistryKey(LPCWSTR id) {
  // A null id is refused only after Enter has counted the call.
  if (Enter(UsbdEntry::OpenClientRegistryKey) || !id) return nullptr;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ClientKey(id).c_str(), 0, 0, &k) != ERROR_SUCCESS) return nullptr;
  return k;
}

BOOL UsbdRegisterClientDriverID(LPCWSTR id) {
  // Null and empty ids are both refused.
  if (Enter(UsbdEntry::RegisterClientDriverID) || !id || !*id) return FALSE;
  HKEY k = nullptr;
  DWORD disp = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, ClientKey(id).c_str(), 0, nullptr, 0, 0, nullptr, &k,
                      &disp) != ERROR_SUCCESS) {
    return FALSE;
  }
  RegCloseKey(k);
  return TRUE;
}

BOOL UsbdUnRegisterClientDriverID(LPCWSTR id) {
  if (Enter(UsbdEntry::UnRegisterClientDriverID) || !id || !*id) return FALSE;
  return RegDeleteKeyW(HKEY_LOCAL_MACHINE, ClientKey(id).c_str()) == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL UsbdRegisterClientSettings(LPCWSTR lib, LPCWSTR id, LPCWSTR reserved,
                                LPCUSB_DRIVER_SETTINGS settings) {
  (void)reserved;
  if (Enter(UsbdEntry::RegisterClientSettings)) return FALSE;
  // dwCount must equal the size of the settings struct, or the call fails before anything is
  // written.
  if (!lib || !*lib || !id || !*id || !settings || settings->dwCount != sizeof(USB_DRIVER_SETTINGS)) {
    return FALSE;
  }
  const std::u16string path = MirrorGroups(*settings) + u"\\" + id;
  HKEY k = nullptr;
  DWORD disp = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &k, &disp) !=
      ERROR_SUCCESS) {
    return FALSE;
  }
  // The size includes the terminator: a five-character library name takes 12 bytes.
  const DWORD libBytes = (DWORD)((Length(lib) + 1) * sizeof(WCHAR));
  RegSetValueExW(k, u"DLL", 0, REG_SZ, (const BYTE*)lib, libBytes);
  RegSetValueExW(k, u"Settings", 0, REG_BINARY, (const BYTE*)settings, sizeof(USB_DRIVER_SETTINGS));
  RegCloseKey(k);
  // The lock is taken only after the registry calls, since g_usbdMu is never held across them.
  std::lock_guard<std::mutex> g(g_usbdMu);
  for (ClientRegistration& r : g_regs) {
    if (SameId(r.driverId, id) && SameSettings(r.settings, *settings)) {
      r.library = lib;  // registering again replaces, so installs repeat cleanly
      return TRUE;
    }
  }
  // A registration that matches no existing id and settings pair is added as a new entry.
  g_regs.push_back({lib, id, *settings});
  return TRUE;
}

BOOL UsbdUnRegisterClientSettings(LPCWSTR id, LPCWSTR reserved, LPCUSB_DRIVER_SETTINGS settings) {
  (void)reserved;
  if (Enter(UsbdEntry::UnRegisterClientSettings) || !id) return FALSE;
  std::vector<ClientRegistration> removed;
  {
    std::lock_guard<std::mutex> g(g_usbdMu);
    for (auto it = g_regs.begin(); it != g_regs.end();) {
      // Null settings remove every registration for the id, whatever its settings.
      if (SameId(it->driverId, id) && (!settings || SameSettings(it->settings, *settings))) {
        removed.push_back(*it);
        it = g_regs.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The mirror keys are deleted after g_usbdMu has been released.
  for (const ClientRegistration& r : removed) DeleteMirror(r.settings, r.driverId);
  // FALSE when nothing matched, even though no call failed.
  return removed.empty() ? FALSE : TRUE;
}

void UsbdGetUSBDVersion(LPDWORD major, LPDWORD minor) {
  Enter(UsbdEntry::GetUSBDVersion);
  if (major) *major = 1;
  if (minor) *minor = 2;
}

template <typename F>
FARPROC Proc(F f) {
  // The function pointer is cast through a plain void function pointer type on its way to FARPROC.
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(f));
}

// Names must match exactly, case included. An entry set as missing gives null, just as an unknown
// name does.
FARPROC Lookup(const char16_t* name) {
  if (!name) return nullptr;
  static const FARPROC kProcs[kEntries] = {
      Proc(&UsbdOpenClientRegistryKey),
      Proc(&UsbdRegisterClientDriverID),
      Proc(&UsbdUnRegisterClientDriverID),
      Proc(&UsbdRegisterClientSettings),
      Proc(&UsbdUnRegisterClientSettings),
      Proc(&UsbdGetUSBDVersion)};
  for (int i = 0; i < kEntries; i++) {
    if (std::u16string_view(name) == kEntryNames[i]) {
      std::lock_guard<std::mutex> g(g_usbdMu);
      return g_missing[i] ? nullptr : kProcs[i];
    }
  }
  return nullptr;
}

}  // namespace

namespace internal {

// The loader resolves USBD.DLL's exports through Lookup.
void RegisterUsbdModule() { kernel_host::RegisterBuiltinModule(u"USBD.DLL", Lookup); }

void UnregisterUsbdModule() { kernel_host::UnregisterBuiltinModule(u"USBD.DLL"); }

void ResetUsbd() {
  std::lock_guard<std::mutex> g(g_usbdMu);
  for (int i = 0; i < kEntries; i++) {
    g_missing[i] = false;
    g_fails[i] = false;
    g_calls[i] = 0;
  }
  // Clears the list but not the mirror keys in the registry.
  g_regs.clear();
}

std::vector<ClientRegistration> SnapshotRegistrations() {
  std::lock_guard<std::mutex> g(g_usbdMu);
  return g_regs;
}

}  // namespace internal

void SetUsbdEntryMissing(UsbdEntry entry, bool missing) {
  std::lock_guard<std::mutex> g(g_usbdMu);
  g_missing[(int)entry] = missing;
}

void SetUsbdEntryFails(UsbdEntry entry, bool fails) {
  std::lock_guard<std::mutex> g(g_usbdMu);
  g_fails[(int)entry] = fails;
}

uint32_t UsbdCallCount(UsbdEntry entry) {
  std::lock_guard<std::mutex> g(g_usbdMu);
  return g_calls[(int)entry];
}

// Returns a copy taken under g_usbdMu.
std::vector<ClientRegistration> ClientRegistrations() { return internal::SnapshotRegistrations(); }

}  // namespace usbhost
