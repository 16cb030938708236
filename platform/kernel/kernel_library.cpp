// Library loading (built-in modules first, then lib<name>.so in the module
// folder) and the table of module trace levels.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel/kernel_host.h"
#include "platform/kernel/kernel_internal.h"

namespace {

// One record per module handle: a built-in has builtinKey and lookup set, a shared library has dl
// set. refs counts LoadLibraryW results not yet matched by FreeLibrary, and the record leaves the
// table when it reaches zero.
struct Module {
  std::u16string builtinKey;  // set for a built-in module
  kernel_host::BuiltinLookup lookup = nullptr;
  void* dl = nullptr;  // set for a shared library
  unsigned refs = 0;
};

// The single lock guards every field. builtins and levels are keyed by lowercased name, and loaded
// is keyed by the handle value returned to callers.
struct Modules {
  std::mutex lock;
  std::map<std::u16string, kernel_host::BuiltinLookup> builtins;
  std::unordered_map<uintptr_t, std::shared_ptr<Module>> loaded;
  std::map<std::u16string, DWORD*> levels;
  std::string lastError;
};

// Allocated once and never deleted, so the table stays usable while static destructors run.
Modules& M() {
  static Modules* modules = new Modules;
  return *modules;
}

// Only ASCII A–Z are folded; every other character compares as it is.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

std::u16string LowerAll(std::u16string s) {
  for (auto& c : s) c = Lower(c);
  return s;
}

// "\\Windows\\USBD.DLL" -> "USBD": no folder, no ".dll" in any case.
std::u16string BaseName(const char16_t* name) {
  std::u16string s(name);
  size_t slash = s.find_last_of(u"\\/");
  if (slash != std::u16string::npos) s.erase(0, slash + 1);
  // Requiring more than four characters keeps a bare ".dll" whole. "a/b/Foo.Dll" becomes "Foo",
  // while ".dll" stays ".dll".
  if (s.size() > 4 && LowerAll(s.substr(s.size() - 4)) == u".dll") s.erase(s.size() - 4);
  return s;
}

std::shared_ptr<Module> FindLocked(HMODULE h) {
  auto it = M().loaded.find(reinterpret_cast<uintptr_t>(h));
  return it == M().loaded.end() ? nullptr : it->second;
}

// Caller holds the lock. The value comes from the shared counter, so a module handle never equals
// an event or thread handle.
HMODULE InsertLocked(std::shared_ptr<Module> module) {
  uintptr_t value = kernel_internal::NextHandleValue();
  M().loaded.emplace(value, std::move(module));
  return reinterpret_cast<HMODULE>(value);
}

// Reuses an open module and takes one more reference. A shared library matches by its dlopen
// handle and a built-in by its key. Returns null when there is no match.
HMODULE FindLoadedLocked(const std::u16string& builtinKey, void* dl) {
  for (auto& [value, module] : M().loaded) {
    if ((dl && module->dl == dl) || (!dl && module->dl == nullptr && module->builtinKey == builtinKey)) {
      ++module->refs;
      return reinterpret_cast<HMODULE>(value);
    }
  }
  return nullptr;
}

// Trace levels that live inside a library about to be unmapped would be
// written after it is gone: withdraw them first.
void DropLevelsOf(void* dl) {
  link_map* map = nullptr;
  // When the library's path cannot be found, its trace levels stay registered.
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return;
  std::lock_guard<std::mutex> lock(M().lock);
  for (auto it = M().levels.begin(); it != M().levels.end();) {
    Dl_info info{};
    // dladdr maps the registered level's address back to the file that contains it, and an entry
    // is dropped when that file is this library.
    if (dladdr(it->second, &info) && info.dli_fname && std::strcmp(info.dli_fname, map->l_name) == 0) {
      it = M().levels.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::u16string base = BaseName(lpLibFileName);
  const std::u16string key = LowerAll(base);
  {
    // Built-ins win over shared libraries: a registered name never reaches dlopen.
    std::lock_guard<std::mutex> lock(M().lock);
    auto builtin = M().builtins.find(key);
    if (builtin != M().builtins.end()) {
      if (HMODULE h = FindLoadedLocked(key, nullptr)) return h;
      auto module = std::make_shared<Module>();
      module->builtinKey = key;
      module->lookup = builtin->second;
      module->refs = 1;
      return InsertLocked(std::move(module));
    }
  }
  if (base.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The library's constructors may call back into the kernel (even into
  // LoadLibraryW): dlopen runs without the module lock.
  const std::string dir = kernel_host::ModuleDirectory();
  // The name is tried as given, then lowercased: "USBD" tries libUSBD.so first and then
  // libusbd.so.
  std::vector<std::string> candidates{dir + "/lib" + kernel_host::ToUtf8(base) + ".so"};
  if (key != base) candidates.push_back(dir + "/lib" + kernel_host::ToUtf8(key) + ".so");
  void* dl = nullptr;
  std::string error;
  for (const auto& path : candidates) {
    dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl) break;
    const char* why = dlerror();
    // Only the first candidate's failure text is kept for LastLoadLibraryError.
    if (error.empty() && why) error = why;
  }
  if (!dl) {
    std::lock_guard<std::mutex> lock(M().lock);
    M().lastError = error;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(M().lock);
    // A load with the same name may have finished while the lock was released; dlopen gives it the
    // same handle, so the two share one record.
    if (HMODULE h = FindLoadedLocked(u"", dl)) {
      // Already ours: give back the count dlopen just took.
      dlclose(dl);
      return h;
    }
    auto module = std::make_shared<Module>();
    module->dl = dl;
    module->refs = 1;
    return InsertLocked(std::move(module));
  }
}

namespace {
// Module values share the handle counter, so "freed" cannot be told from
// "never issued" here without keeping every old value.
std::string ModuleText(HMODULE h) {
  char text[48];
  std::snprintf(text, sizeof text, "module %#llx not loaded",
                (unsigned long long)reinterpret_cast<uintptr_t>(h));
  return text;
}
}  // namespace

// The record is copied out under the lock, so the call after it uses its own reference even if
// FreeLibrary erases the entry meanwhile.
FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName) {
  std::shared_ptr<Module> module;
  {
    std::lock_guard<std::mutex> lock(M().lock);
    module = FindLocked(hModule);
  }
  if (!module) {
    kernel_internal::Misuse("GetProcAddressW", ModuleText(hModule));
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!lpProcName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  FARPROC proc = nullptr;
  // A built-in receives the UTF-16 name; a shared library is searched with the name converted to
  // UTF-8.
  if (module->lookup) {
    proc = module->lookup(lpProcName);
  } else {
    std::string name = kernel_host::ToUtf8(lpProcName);
    proc = reinterpret_cast<FARPROC>(dlsym(module->dl, name.c_str()));
  }
  if (!proc) SetLastError(ERROR_PROC_NOT_FOUND);
  return proc;
}

BOOL FreeLibrary(HMODULE hLibModule) {
  void* dl = nullptr;
  {
    std::lock_guard<std::mutex> lock(M().lock);
    auto it = M().loaded.find(reinterpret_cast<uintptr_t>(hLibModule));
    if (it == M().loaded.end()) {
      kernel_internal::Misuse("FreeLibrary", ModuleText(hLibModule));
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Only the last reference erases the entry. Unmapping waits until the lock is released.
    if (--it->second->refs > 0) return TRUE;
    dl = it->second->dl;
    M().loaded.erase(it);
  }
  if (dl) {
    // Levels inside the library are withdrawn before dlclose, so SetDebugLevel cannot reach an
    // unmapped address.
    DropLevelsOf(dl);
    dlclose(dl);
  }
  return TRUE;
}

BOOL RegisterDebugLevel(LPCWSTR lpszModuleName, DWORD* lpdwLevel) {
  // A null or empty name is refused.
  if (!lpszModuleName || !*lpszModuleName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(M().lock);
  const std::u16string key = LowerAll(lpszModuleName);
  // A null pointer withdraws the name, and a second registration replaces the first. The name is
  // lowercased but, unlike module names, keeps any folder or ".dll".
  if (lpdwLevel) {
    M().levels[key] = lpdwLevel;
  } else {
    M().levels.erase(key);
  }
  return TRUE;
}

namespace kernel_host {

void RegisterBuiltinModule(const char16_t* name, BuiltinLookup lookup) {
  if (!name || !lookup) return;
  std::lock_guard<std::mutex> lock(M().lock);
  // "\\Windows\\USBD.DLL" registers as "usbd" and replaces any earlier lookup. Modules already
  // loaded keep the lookup they were given.
  M().builtins[LowerAll(BaseName(name))] = lookup;
}

void UnregisterBuiltinModule(const char16_t* name) {
  if (!name) return;
  std::lock_guard<std::mutex> lock(M().lock);
  M().builtins.erase(LowerAll(BaseName(name)));
}

std::string ModuleDirectory() {
  const char* env = std::getenv("CEDEV_MODULE_PATH");
  // An empty variable counts as unset.
  if (env && *env) return env;
  return CEDEV_MODULE_DIR;
}

std::string LastLoadLibraryError() {
  std::lock_guard<std::mutex> lock(M().lock);
  return M().lastError;
}

BOOL SetDebugLevel(const char16_t* moduleName, DWORD level) {
  if (!moduleName) return FALSE;
  std::lock_guard<std::mutex> lock(M().lock);
  // The name is matched case-insensitively, as RegisterDebugLevel stored it.
  auto it = M().levels.find(LowerAll(moduleName));
  if (it == M().levels.end()) return FALSE;
  // The module reads its level without a lock; a relaxed store keeps the
  // write whole.
  __atomic_store_n(it->second, level, __ATOMIC_RELAXED);
  return TRUE;
}

}  // namespace kernel_host
