#include "tests/driver/fake_usbd.h"

#include <map>
#include <mutex>

#include "platform/kernel/kernel_host.h"

namespace fake_usbd {
namespace {

std::mutex g_mutex;
Knobs g_knobs;
std::vector<std::string> g_log;
USB_DRIVER_SETTINGS g_settings{};
// An id that was never registered has no entry here, so failWrite has no effect on it.
std::map<std::u16string, int> g_opensSinceRegister;  // ids registered since Install()

// A null argument is logged as "null", as in
// "RegisterClientSettings(hallicor.dll,KAVOR_USBSER,null)".
std::string Text(LPCWSTR s) { return s == nullptr ? "null" : kernel_host::ToUtf8(s); }

void Append(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log.push_back(line);
}

// For example, the id "PORTX" gives the path Drivers\USB\ClientDrivers\PORTX.
std::u16string KeyPath(LPCWSTR id) { return std::u16string(u"Drivers\\USB\\ClientDrivers\\") + id; }

// A handle of a key deleted meanwhile: every call on it gives ERROR_BADKEY.
HKEY DeadKey() {
  const char16_t path[] = u"FakeUsbd\\Dead";
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return nullptr;
  }
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"FakeUsbd");
  return key;
}

HKEY OpenClientRegistryKey(LPCWSTR id) {
  Append("OpenClientRegistryKey(" + Text(id) + ")");
  auto opens = g_opensSinceRegister.find(id);
  if (opens != g_opensSinceRegister.end()) {
    // The count is 1-based. With failWrite {id, 2}, the first open gives the real key and the
    // second gives the dead handle.
    const int nth = ++opens->second;
    auto fail = g_knobs.failWrite.find(id);
    if (fail != g_knobs.failWrite.end() && fail->second == nth) return DeadKey();
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(id).c_str(), 0, KEY_ALL_ACCESS, &key) !=
      ERROR_SUCCESS) {
    return nullptr;
  }
  // The open has already succeeded here, so the caller gets a valid-looking handle to a key that
  // no longer exists.
  if (g_knobs.staleKey) {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, KeyPath(id).c_str());
  }
  return key;
}

BOOL RegisterClientDriverID(LPCWSTR id) {
  Append("RegisterClientDriverID(" + Text(id) + ")");
  if (g_knobs.failRegister.count(id)) return FALSE;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath(id).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return FALSE;
  }
  RegCloseKey(key);
  // Registering again resets the count to 0, even if the id was already present.
  g_opensSinceRegister[id] = 0;
  return TRUE;
}

BOOL UnRegisterClientDriverID(LPCWSTR id) {
  Append("UnRegisterClientDriverID(" + Text(id) + ")");
  if (g_knobs.failUnregister) return FALSE;
  return RegDeleteKeyW(HKEY_LOCAL_MACHINE, KeyPath(id).c_str()) == ERROR_SUCCESS;
}

BOOL RegisterClientSettings(LPCWSTR lib, LPCWSTR id, LPCWSTR reserved,
                            LPCUSB_DRIVER_SETTINGS settings) {
  Append("RegisterClientSettings(" + Text(lib) + "," + Text(id) + "," + Text(reserved) + ")");
  if (settings != nullptr) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_settings = *settings;
  }
  // The record is stored before this result, so LastSettings still shows it when failSettings is
  // set.
  return g_knobs.failSettings ? FALSE : TRUE;
}

BOOL UnRegisterClientSettings(LPCWSTR id, LPCWSTR reserved, LPCUSB_DRIVER_SETTINGS settings) {
  Append("UnRegisterClientSettings(" + Text(id) + "," + Text(reserved) + ")");
  if (settings != nullptr) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_settings = *settings;
  }
  return g_knobs.failUnregister ? FALSE : TRUE;
}

void GetUSBDVersion(LPDWORD major, LPDWORD minor) {
  Append("GetUSBDVersion()");
  *major = 1;
  *minor = 0;
}

template <typename F>
FARPROC Proc(F f) {
  // The entry is cast through a plain function-pointer type to FARPROC. Callers must cast it back
  // to the entry's own signature.
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(f));
}

FARPROC Lookup(const char16_t* name) {
  std::string entry = kernel_host::ToUtf8(name);
  // A name in the missing knob gives null, as a library without that export would.
  if (g_knobs.missing.count(entry)) return nullptr;
  if (entry == "OpenClientRegistryKey") return Proc(&OpenClientRegistryKey);
  if (entry == "RegisterClientDriverID") return Proc(&RegisterClientDriverID);
  if (entry == "UnRegisterClientDriverID") return Proc(&UnRegisterClientDriverID);
  if (entry == "RegisterClientSettings") return Proc(&RegisterClientSettings);
  if (entry == "UnRegisterClientSettings") return Proc(&UnRegisterClientSettings);
  if (entry == "GetUSBDVersion") return Proc(&GetUSBDVersion);
  return nullptr;
}

}  // namespace

void Install() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Resetting here lets a test call Install mid-test to clear the knobs and log. Registry
    // contents are left as they are.
    g_knobs = Knobs{};
    g_log.clear();
    g_settings = USB_DRIVER_SETTINGS{};
    g_opensSinceRegister.clear();
  }
  kernel_host::RegisterBuiltinModule(u"USBD.DLL", &Lookup);
}

void Uninstall() { kernel_host::UnregisterBuiltinModule(u"USBD.DLL"); }

Knobs& knobs() { return g_knobs; }

std::vector<std::string> Log() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_log;
}

USB_DRIVER_SETTINGS LastSettings() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_settings;
}

}  // namespace fake_usbd
