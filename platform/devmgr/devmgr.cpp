// Device manager stand-in: activates stream drivers from registry keys,
// serves their named devices and stops them again.
//
// Locking: one mutex (g_lock) guards every table and every device's counts;
// it is never held while a stream entry, the registry or the library loader
// runs. A call into the driver is bracketed by Enter/Leave, which count it on
// its device (and open handle), so that a stop or a close can wait until the
// driver has been left.

#include "platform/devmgr/devmgr_host.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/kernel_host.h"

namespace devmgr {
namespace {

struct Entries {
  PFN_STREAM_INIT init = nullptr;
  PFN_STREAM_DEINIT deinit = nullptr;
  PFN_STREAM_OPEN open = nullptr;
  PFN_STREAM_CLOSE close = nullptr;
  PFN_STREAM_PRECLOSE preClose = nullptr;
  PFN_STREAM_PREDEINIT preDeinit = nullptr;
  PFN_STREAM_READ read = nullptr;
  PFN_STREAM_WRITE write = nullptr;
  PFN_STREAM_SEEK seek = nullptr;
  PFN_STREAM_IOCONTROL ioControl = nullptr;
  PFN_STREAM_POWERUP powerUp = nullptr;
  PFN_STREAM_POWERDOWN powerDown = nullptr;
};

struct Device {
  HANDLE handle = nullptr;
  std::u16string name;
  std::u16string key;
  std::u16string activeKey;
  DWORD activeNumber = 0;
  HMODULE module = nullptr;  // null once freed
  Entries entries;
  DWORD_PTR context = 0;     // what _Init gave
  bool started = false;      // _Init succeeded: reachable unless removed
  bool removed = false;      // deactivated: no new calls, not reachable
  bool stopPending = false;  // deferred: the stop has not run yet
  bool stopped = false;      // _Deinit has run
  unsigned calls = 0;        // calls inside the driver right now
  unsigned openHandles = 0;  // handles opened and not yet closed
};

class OpenFile : public kernel_host::HostObject {
 public:
  OpenFile(std::shared_ptr<Device> device, DWORD_PTR context)
      : device(std::move(device)), context(context) {}
  void OnClose() override;

  const std::shared_ptr<Device> device;
  const DWORD_PTR context;
  bool closing = false;  // guarded by g_lock
  unsigned calls = 0;    // guarded by g_lock
};

std::mutex g_lock;
std::condition_variable g_callLeft;
std::vector<std::shared_ptr<Device>> g_devices;  // activation order
uintptr_t g_nextHandle = 0;
bool g_deferStops = false;

// The calls this thread is inside right now: a thread that deactivates or
// closes from inside a stream entry must not wait for itself.
struct InsideCall {
  const Device* device;
  const OpenFile* file;
};
thread_local std::vector<InsideCall> t_inside;

unsigned OwnCalls(const Device* d) {
  return static_cast<unsigned>(std::count_if(t_inside.begin(), t_inside.end(),
                                             [d](const InsideCall& c) { return c.device == d; }));
}
unsigned OwnCalls(const OpenFile* f) {
  return static_cast<unsigned>(std::count_if(t_inside.begin(), t_inside.end(),
                                             [f](const InsideCall& c) { return c.file == f; }));
}

// Under g_lock.
void Enter(Device& d, OpenFile* f) {
  ++d.calls;
  if (f) ++f->calls;
  t_inside.push_back({&d, f});
}

// Under g_lock. Gives the library to free (outside the lock) when this was
// the last call of a device that was stopped while it ran.
HMODULE Leave(Device& d, OpenFile* f) {
  --d.calls;
  if (f) --f->calls;
  for (auto it = t_inside.end(); it != t_inside.begin();) {
    --it;
    if (it->device == &d && it->file == f) {
      t_inside.erase(it);
      break;
    }
  }
  g_callLeft.notify_all();
  HMODULE module = nullptr;
  if (d.stopped && d.calls == 0) std::swap(module, d.module);
  return module;
}

void FreeKeepingError(HMODULE module) {
  if (!module) return;
  DWORD err = GetLastError();
  FreeLibrary(module);
  SetLastError(err);
}

bool SameName(const std::u16string& a, const char16_t* b) {
  auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; };
  size_t i = 0;
  for (; i < a.size(); ++i) {
    if (b[i] == 0 || lower(a[i]) != lower(b[i])) return false;
  }
  return b[i] == 0;
}

std::u16string Decimal(DWORD v) {
  std::u16string s;
  do {
    s.insert(s.begin(), char16_t(u'0' + v % 10));
    v /= 10;
  } while (v);
  return s;
}

// Under g_lock. Every device still in the table, also one that is starting or
// waiting for its stop, holds its name.
bool NameTaken(const std::u16string& name) {
  for (auto& d : g_devices)
    if (SameName(d->name, name.c_str())) return true;
  return false;
}

// Under g_lock.
std::shared_ptr<Device> FindReachable(LPCWSTR name) {
  for (auto& d : g_devices)
    if (d->started && !d->removed && SameName(d->name, name)) return d;
  return nullptr;
}

void Unlist(const std::shared_ptr<Device>& d) {
  g_devices.erase(std::remove(g_devices.begin(), g_devices.end(), d), g_devices.end());
}

LONG ReadString(HKEY key, const char16_t* value, std::u16string* out) {
  DWORD type = 0, size = 0;
  LONG rc = RegQueryValueExW(key, value, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ) return ERROR_INVALID_DATA;
  std::u16string buf(size / sizeof(WCHAR) + 1, u'\0');
  rc = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &size);
  if (rc != ERROR_SUCCESS) return rc;
  buf.resize(size / sizeof(WCHAR));
  while (!buf.empty() && buf.back() == u'\0') buf.pop_back();
  *out = buf;
  return ERROR_SUCCESS;
}

bool ReadDword(HKEY key, const char16_t* value, DWORD* out) {
  DWORD type = 0, v = 0, size = sizeof(v);
  LONG rc = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(v)) return false;
  *out = v;
  return true;
}

LONG SetString(HKEY key, const char16_t* value, const std::u16string& s) {
  return RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                        static_cast<DWORD>((s.size() + 1) * sizeof(WCHAR)));
}

LONG WriteActiveKey(const Device& d, LPVOID clientInfo) {
  // A key left over under this number (a registry emptied behind our back,
  // say) must not lend its values to the new device.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, d.activeKey.c_str());
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, d.activeKey.c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition);
  if (rc != ERROR_SUCCESS) return rc;
  rc = SetString(key, u"Key", d.key);
  if (rc == ERROR_SUCCESS) rc = SetString(key, u"Name", d.name);
  if (rc == ERROR_SUCCESS) {
    // The port takes "ClientInfo" only when type and size match the pointer
    // width, so the width decides both.
    if constexpr (sizeof(void*) == 8) {
      uint64_t v = reinterpret_cast<uintptr_t>(clientInfo);
      rc = RegSetValueExW(key, u"ClientInfo", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&v),
                          sizeof(v));
    } else {
      DWORD v = static_cast<DWORD>(reinterpret_cast<uintptr_t>(clientInfo));
      rc = RegSetValueExW(key, u"ClientInfo", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                          sizeof(v));
    }
  }
  RegCloseKey(key);
  return rc;
}

template <typename T>
T Lookup(HMODULE module, const std::u16string& prefix, const char16_t* suffix) {
  std::u16string name = prefix + suffix;
  // Through void(*)(), the generic function pointer type, as FARPROC is not.
  return reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddressW(module, name.c_str())));
}

// Looks up the stream entries; false when one the device manager cannot do
// without is missing. _Init and _Deinit start and stop the device; _Open and
// _Close make it a named device. The rest may be absent: a call on a missing
// one fails with ERROR_NOT_SUPPORTED.
bool LookupEntries(HMODULE m, const std::u16string& p, Entries* e) {
  e->init = Lookup<PFN_STREAM_INIT>(m, p, u"_Init");
  e->deinit = Lookup<PFN_STREAM_DEINIT>(m, p, u"_Deinit");
  e->open = Lookup<PFN_STREAM_OPEN>(m, p, u"_Open");
  e->close = Lookup<PFN_STREAM_CLOSE>(m, p, u"_Close");
  e->preClose = Lookup<PFN_STREAM_PRECLOSE>(m, p, u"_PreClose");
  e->preDeinit = Lookup<PFN_STREAM_PREDEINIT>(m, p, u"_PreDeinit");
  e->read = Lookup<PFN_STREAM_READ>(m, p, u"_Read");
  e->write = Lookup<PFN_STREAM_WRITE>(m, p, u"_Write");
  e->seek = Lookup<PFN_STREAM_SEEK>(m, p, u"_Seek");
  e->ioControl = Lookup<PFN_STREAM_IOCONTROL>(m, p, u"_IOControl");
  e->powerUp = Lookup<PFN_STREAM_POWERUP>(m, p, u"_PowerUp");
  e->powerDown = Lookup<PFN_STREAM_POWERDOWN>(m, p, u"_PowerDown");
  return e->init && e->deinit && e->open && e->close;
}

// The stop of a removed device; the caller has claimed it (stopPending is
// false). Runs on the deactivating thread, or for a deferred stop on the
// thread that closes the last handle or runs the pending stops.
void Stop(const std::shared_ptr<Device>& d) {
  Device& dev = *d;
  if (dev.entries.preDeinit) dev.entries.preDeinit(dev.context);
  {
    std::unique_lock<std::mutex> lock(g_lock);
    g_callLeft.wait(lock, [&] { return dev.calls == OwnCalls(&dev); });
  }
  dev.entries.deinit(dev.context);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, dev.activeKey.c_str());
  HMODULE module = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    dev.stopped = true;
    // With calls of this very thread still inside the library, the last of
    // them frees it on its way out (Leave).
    if (dev.calls == 0) std::swap(module, dev.module);
    Unlist(d);
  }
  FreeKeepingError(module);
}

// Claims a deferred stop that may run now (under g_lock).
bool ClaimDeferred(Device& d) {
  if (!d.stopPending) return false;
  d.stopPending = false;
  return true;
}

// Brackets a stream entry call on an open handle; fails (with the last error
// set) when the call must not reach the driver.
class FileCall {
 public:
  explicit FileCall(HANDLE h) {
    file_ = std::dynamic_pointer_cast<OpenFile>(kernel_host::LookupHostHandle(h));
    if (!file_) {
      SetLastError(ERROR_INVALID_HANDLE);
      return;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    if (file_->closing) {
      SetLastError(ERROR_INVALID_HANDLE);
    } else if (file_->device->removed) {
      SetLastError(ERROR_DEVICE_REMOVED);
    } else {
      Enter(*file_->device, file_.get());
      entered_ = true;
    }
  }
  ~FileCall() {
    if (!entered_) return;
    HMODULE module;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      module = Leave(*file_->device, file_.get());
    }
    FreeKeepingError(module);
  }
  FileCall(const FileCall&) = delete;
  FileCall& operator=(const FileCall&) = delete;

  bool ok() const { return entered_; }
  const Entries& entries() const { return file_->device->entries; }
  DWORD_PTR context() const { return file_->context; }

 private:
  std::shared_ptr<OpenFile> file_;
  bool entered_ = false;
};

void OpenFile::OnClose() {
  Device& d = *device;
  bool callDriver;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (closing) return;
    closing = true;
    callDriver = !d.removed;
    if (callDriver) Enter(d, nullptr);
  }
  if (callDriver) {
    // _PreClose wakes calls blocked on this handle; _Close may only run once
    // they have left the driver.
    if (d.entries.preClose) d.entries.preClose(context);
    {
      std::unique_lock<std::mutex> lock(g_lock);
      g_callLeft.wait(lock, [&] { return calls == OwnCalls(this); });
    }
    d.entries.close(context);
  }
  HMODULE module = nullptr;
  bool stopNow = false;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (callDriver) module = Leave(d, nullptr);
    --d.openHandles;
    if (d.openHandles == 0) stopNow = ClaimDeferred(d);
  }
  FreeKeepingError(module);
  if (stopNow) Stop(device);
}

std::shared_ptr<Device> FindByHandle(HANDLE h) {
  for (auto& d : g_devices)
    if (d->handle == h && d->started) return d;
  return nullptr;
}

void PowerAll(bool up) {
  std::vector<std::shared_ptr<Device>> targets;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto& d : g_devices) {
      if (!d->started || d->removed) continue;
      if (!(up ? d->entries.powerUp : d->entries.powerDown)) continue;
      Enter(*d, nullptr);
      targets.push_back(d);
    }
  }
  for (auto& d : targets) {
    if (up)
      d->entries.powerUp(d->context);
    else
      d->entries.powerDown(d->context);
    HMODULE module;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      module = Leave(*d, nullptr);
    }
    FreeKeepingError(module);
  }
}

}  // namespace

HANDLE OpenDevice(LPCWSTR name, DWORD access, DWORD share) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<Device> d;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    d = FindReachable(name);
    if (!d) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    Enter(*d, nullptr);
  }
  SetLastError(ERROR_SUCCESS);
  DWORD_PTR context = d->entries.open(d->context, access, share);
  DWORD err = GetLastError();
  std::shared_ptr<OpenFile> file;
  bool removed;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    removed = d->removed;
    if (context != 0 && !removed) {
      file = std::make_shared<OpenFile>(d, context);
      ++d->openHandles;
    }
  }
  if (context != 0 && removed) {
    // Deactivated while _Open ran: the stop is waiting for this call, so the
    // driver is still there to take the open back.
    if (d->entries.preClose) d->entries.preClose(context);
    d->entries.close(context);
    err = ERROR_DEVICE_REMOVED;
  }
  HMODULE module;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    module = Leave(*d, nullptr);
  }
  FreeKeepingError(module);
  if (!file) {
    SetLastError(context == 0 && err == ERROR_SUCCESS ? ERROR_GEN_FAILURE : err);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = kernel_host::CreateHostHandle(file);
  if (!h) {
    file->OnClose();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

BOOL CloseDevice(HANDLE h) {
  if (!IsDeviceHandle(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(h);
}

DWORD ReadDevice(HANDLE h, LPVOID buffer, DWORD count) {
  FileCall call(h);
  if (!call.ok()) return static_cast<DWORD>(-1);
  if (!call.entries().read) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return static_cast<DWORD>(-1);
  }
  return call.entries().read(call.context(), buffer, count);
}

DWORD WriteDevice(HANDLE h, LPCVOID buffer, DWORD count) {
  FileCall call(h);
  if (!call.ok()) return static_cast<DWORD>(-1);
  if (!call.entries().write) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return static_cast<DWORD>(-1);
  }
  return call.entries().write(call.context(), buffer, count);
}

DWORD SeekDevice(HANDLE h, LONG amount, DWORD type) {
  FileCall call(h);
  if (!call.ok()) return static_cast<DWORD>(-1);
  if (!call.entries().seek) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return static_cast<DWORD>(-1);
  }
  return call.entries().seek(call.context(), amount, type);
}

BOOL IoControlDevice(HANDLE h, DWORD code, PBYTE in, DWORD inLen, PBYTE out, DWORD outLen,
                     PDWORD actualOut) {
  FileCall call(h);
  if (!call.ok()) return FALSE;
  if (!call.entries().ioControl) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return call.entries().ioControl(call.context(), code, in, inLen, out, outLen, actualOut);
}

BOOL IsDeviceHandle(HANDLE h) {
  return std::dynamic_pointer_cast<OpenFile>(kernel_host::LookupHostHandle(h)) ? TRUE : FALSE;
}

std::vector<ActiveDevice> ActiveDevices() {
  std::lock_guard<std::mutex> lock(g_lock);
  std::vector<ActiveDevice> out;
  for (auto& d : g_devices)
    if (d->started && !d->removed) out.push_back({d->handle, d->name, d->key, d->activeKey});
  return out;
}

void PowerDownAll() { PowerAll(false); }
void PowerUpAll() { PowerAll(true); }

void SetDeferredStop(BOOL on) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_deferStops = on != FALSE;
}

size_t RunDeferredStops() {
  std::vector<std::shared_ptr<Device>> due;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto& d : g_devices)
      if (ClaimDeferred(*d)) due.push_back(d);
  }
  for (auto& d : due) Stop(d);
  return due.size();
}

namespace {

HANDLE Activate(LPCWSTR lpszDevKey, LPCVOID lpRegEnts, DWORD cRegEnts, LPVOID lpvParam) {
  if (!lpszDevKey || (lpRegEnts && cRegEnts)) {
    // Extra active-key values are not needed by anything here.
    SetLastError(lpszDevKey ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HKEY devKey = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, lpszDevKey, 0, KEY_READ, &devKey);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  std::u16string dll, prefix;
  DWORD index = 0;
  bool haveDll = ReadString(devKey, u"Dll", &dll) == ERROR_SUCCESS && !dll.empty();
  bool havePrefix = ReadString(devKey, u"Prefix", &prefix) == ERROR_SUCCESS;
  bool haveIndex = ReadDword(devKey, u"Index", &index);
  RegCloseKey(devKey);
  if (!haveDll || !havePrefix || prefix.size() != 3) {
    SetLastError(ERROR_BADKEY);
    return nullptr;
  }

  auto d = std::make_shared<Device>();
  d->key = lpszDevKey;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (haveIndex) {
      d->name = prefix + Decimal(index) + u":";
    } else {
      // No "Index": the first free of 1..9, then 0.
      for (DWORD i : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 0u}) {
        std::u16string candidate = prefix + Decimal(i) + u":";
        if (!NameTaken(candidate)) {
          d->name = candidate;
          break;
        }
      }
    }
    if (d->name.empty() || NameTaken(d->name)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return nullptr;
    }
    DWORD n = 1;
    while (std::any_of(g_devices.begin(), g_devices.end(),
                       [n](const std::shared_ptr<Device>& o) { return o->activeNumber == n; }))
      ++n;
    d->activeNumber = n;
    d->activeKey = std::u16string(DEVLOAD_ACTIVE_KEY) + u"\\" + (n < 10 ? u"0" : u"") + Decimal(n);
    d->handle = reinterpret_cast<HANDLE>(uintptr_t{0x00DE0000} + 4 * ++g_nextHandle);
    g_devices.push_back(d);  // reserves name and number; not reachable yet
  }

  DWORD err = ERROR_SUCCESS;
  rc = WriteActiveKey(*d, lpvParam);
  if (rc != ERROR_SUCCESS) {
    err = static_cast<DWORD>(rc);
  } else if (!(d->module = LoadLibraryW(dll.c_str()))) {
    err = GetLastError();
  } else if (!LookupEntries(d->module, prefix, &d->entries)) {
    err = ERROR_PROC_NOT_FOUND;
  } else {
    SetLastError(ERROR_SUCCESS);
    d->context = d->entries.init(d->activeKey.c_str(), lpvParam);
    if (d->context == 0) {
      err = GetLastError();
      if (err == ERROR_SUCCESS) err = ERROR_GEN_FAILURE;
    }
  }
  if (err != ERROR_SUCCESS) {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, d->activeKey.c_str());
    if (d->module) FreeLibrary(d->module);
    {
      std::lock_guard<std::mutex> lock(g_lock);
      Unlist(d);
    }
    SetLastError(err);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(g_lock);
    d->started = true;
  }
  return d->handle;
}

BOOL Deactivate(HANDLE hDevice) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    d = FindByHandle(hDevice);
    if (!d || d->removed) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    d->removed = true;
    if (g_deferStops) {
      d->stopPending = true;
      return TRUE;
    }
  }
  Stop(d);
  return TRUE;
}

}  // namespace
}  // namespace devmgr

HANDLE ActivateDeviceEx(LPCWSTR lpszDevKey, LPCVOID lpRegEnts, DWORD cRegEnts, LPVOID lpvParam) {
  return devmgr::Activate(lpszDevKey, lpRegEnts, cRegEnts, lpvParam);
}

BOOL DeactivateDevice(HANDLE hDevice) { return devmgr::Deactivate(hDevice); }
