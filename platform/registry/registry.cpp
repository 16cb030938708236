// Registry stand-in: an in-memory tree of keys behind the platform's
// registry calls. See registry_host.h for the behaviour callers rely on.
#include "platform/registry/registry_host.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace {

constexpr size_t kMaxKeyNameChars = 255;

struct Value {
  std::u16string name;
  DWORD type;
  std::vector<BYTE> data;
};

struct Key {
  std::u16string name;   // as created; for a root, its full name
  Key* parent = nullptr;  // null for roots and for deleted keys
  bool deleted = false;
  // shared: a handle keeps a deleted key's record alive until it is closed.
  std::vector<std::shared_ptr<Key>> children;  // creation order
  std::vector<Value> values;                   // order of first set
};

// Only ASCII and Latin-1 letters fold; that covers every name this system
// writes and keeps the comparison cheap and locale-free.
char16_t Fold(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  return c;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

class Registry {
 public:
  Registry() {
    roots_[0] = MakeRoot(u"HKEY_CLASSES_ROOT");
    roots_[1] = MakeRoot(u"HKEY_CURRENT_USER");
    roots_[2] = MakeRoot(u"HKEY_LOCAL_MACHINE");
  }

  std::mutex mutex;

  // Resolves a handle under the lock. Null with *err set when it is bad.
  Key* Resolve(HKEY h, LONG* err) {
    auto v = reinterpret_cast<uintptr_t>(h);
    Key* key = nullptr;
    if (v >= 0x80000000u && v <= 0x80000002u) {
      key = roots_[v - 0x80000000u].get();
    } else {
      auto it = handles_.find(v);
      if (it != handles_.end()) key = it->second.get();
    }
    if (key == nullptr) {
      *err = ERROR_INVALID_HANDLE;
      return nullptr;
    }
    if (key->deleted) {
      *err = ERROR_BADKEY;
      return nullptr;
    }
    return key;
  }

  static bool IsRoot(HKEY h) {
    auto v = reinterpret_cast<uintptr_t>(h);
    return v >= 0x80000000u && v <= 0x80000002u;
  }

  HKEY NewHandle(const std::shared_ptr<Key>& key) {
    // A distinctive range, away from the roots and from small integers, and
    // never reused, so that a stale handle is caught as unknown.
    uintptr_t v = nextHandle_;
    nextHandle_ += 4;
    if (nextHandle_ >= 0x80000000u && nextHandle_ <= 0x80000002u) nextHandle_ = 0x80000004u;
    handles_.emplace(v, key);
    return reinterpret_cast<HKEY>(v);
  }

  bool CloseHandle(HKEY h) { return handles_.erase(reinterpret_cast<uintptr_t>(h)) == 1; }

  size_t HandleCount() const { return handles_.size(); }

  std::shared_ptr<Key> Shared(Key* key) {
    if (key->parent == nullptr) {
      for (auto& r : roots_) {
        if (r.get() == key) return r;
      }
      return nullptr;
    }
    for (auto& c : key->parent->children) {
      if (c.get() == key) return c;
    }
    return nullptr;
  }

  void Reset() {
    handles_.clear();
    for (auto& r : roots_) {
      for (auto& c : r->children) MarkDeleted(c.get());
      r->children.clear();
      r->values.clear();
    }
  }

  static void MarkDeleted(Key* key) {
    key->deleted = true;
    key->parent = nullptr;
    for (auto& c : key->children) MarkDeleted(c.get());
    key->children.clear();
    key->values.clear();
  }

 private:
  static std::shared_ptr<Key> MakeRoot(const char16_t* name) {
    auto k = std::make_shared<Key>();
    k->name = name;
    return k;
  }

  std::shared_ptr<Key> roots_[3];
  std::map<uintptr_t, std::shared_ptr<Key>> handles_;
  uintptr_t nextHandle_ = 0x6B000000u;
};

Registry& Reg() {
  static Registry* r = new Registry;  // never destroyed: used from exit paths
  return *r;
}

// Splits a subkey path into its components. FALSE for a malformed path.
bool SplitPath(const char16_t* path, std::vector<std::u16string_view>* parts) {
  std::u16string_view rest(path);
  if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
  if (rest.empty()) return true;
  while (true) {
    size_t cut = rest.find(u'\\');
    std::u16string_view part = rest.substr(0, cut);
    if (part.empty() || part.size() > kMaxKeyNameChars) return false;
    parts->push_back(part);
    if (cut == std::u16string_view::npos) return true;
    rest.remove_prefix(cut + 1);
  }
}

Key* FindChild(Key* key, std::u16string_view name) {
  for (auto& c : key->children) {
    if (SameName(c->name, name)) return c.get();
  }
  return nullptr;
}

Value* FindValue(Key* key, std::u16string_view name) {
  for (auto& v : key->values) {
    if (SameName(v.name, name)) return &v;
  }
  return nullptr;
}

// Walks the path from key; null when a component is missing.
Key* Walk(Key* key, const std::vector<std::u16string_view>& parts) {
  for (auto part : parts) {
    key = FindChild(key, part);
    if (key == nullptr) return nullptr;
  }
  return key;
}

std::u16string_view ValueName(LPCWSTR name) {
  return name == nullptr ? std::u16string_view() : std::u16string_view(name);
}

// ---- dump ----------------------------------------------------------------------

void AppendUtf8(std::string* out, std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

void AppendQuoted(std::string* out, std::u16string_view s) {
  out->push_back('"');
  std::string utf8;
  AppendUtf8(&utf8, s);
  for (char c : utf8) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

// The characters of a REG_SZ that is exactly text plus one terminator.
bool CanonicalString(const std::vector<BYTE>& data, std::u16string* text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  size_t n = data.size() / 2 - 1;
  text->resize(n);
  for (size_t i = 0; i <= n; ++i) {
    char16_t c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if ((c == 0) != (i == n)) return false;
    if (i < n) (*text)[i] = c;
  }
  return true;
}

void AppendHex(std::string* out, const char* prefix, const std::vector<BYTE>& data) {
  static const char kDigits[] = "0123456789abcdef";
  out->append(prefix);
  for (size_t i = 0; i < data.size(); ++i) {
    if (i != 0) out->push_back(',');
    out->push_back(kDigits[data[i] >> 4]);
    out->push_back(kDigits[data[i] & 0xF]);
  }
}

void AppendValue(std::string* out, const Value& v) {
  if (v.name.empty()) {
    out->push_back('@');
  } else {
    AppendQuoted(out, v.name);
  }
  out->push_back('=');
  std::u16string text;
  char buf[32];
  switch (v.type) {
    case REG_SZ:
      if (CanonicalString(v.data, &text)) {
        AppendQuoted(out, text);
      } else {
        AppendHex(out, "hex(1):", v.data);
      }
      break;
    case REG_DWORD:
      if (v.data.size() == 4) {
        uint32_t d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                     (static_cast<uint32_t>(v.data[3]) << 24);
        snprintf(buf, sizeof buf, "dword:%08x", d);
        out->append(buf);
      } else {
        AppendHex(out, "hex(4):", v.data);
      }
      break;
    case REG_BINARY:
      AppendHex(out, "hex:", v.data);
      break;
    default:
      snprintf(buf, sizeof buf, "hex(%x):", v.type);
      AppendHex(out, buf, v.data);
      break;
  }
  out->push_back('\n');
}

void DumpKey(std::string* out, const Key* key, const std::u16string& path) {
  out->push_back('[');
  AppendUtf8(out, path);
  out->append("]\n");
  for (const auto& v : key->values) AppendValue(out, v);
  out->push_back('\n');
  for (const auto& c : key->children) DumpKey(out, c.get(), path + u"\\" + c->name);
}

std::u16string FullPath(const Key* key) {
  std::u16string path = key->name;
  for (const Key* p = key->parent; p != nullptr; p = p->parent) path = p->name + u"\\" + path;
  return path;
}

// The key named by (root, subkey) for the host controls; null when absent.
Key* HostLookup(HKEY root, const char16_t* subkey) {
  LONG err;
  Key* key = Reg().Resolve(root, &err);
  if (key == nullptr || subkey == nullptr) return key;
  std::vector<std::u16string_view> parts;
  if (!SplitPath(subkey, &parts)) return nullptr;
  return Walk(key, parts);
}

}  // namespace

// ---- registry calls --------------------------------------------------------------

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/, LPWSTR /*lpClass*/,
                     DWORD /*dwOptions*/, REGSAM /*samDesired*/,
                     LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  LONG err;
  Key* key = reg.Resolve(hKey, &err);
  if (key == nullptr) return err;
  std::vector<std::u16string_view> parts;
  if (lpSubKey == nullptr || !SplitPath(lpSubKey, &parts)) return ERROR_INVALID_PARAMETER;
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  for (auto part : parts) {
    Key* child = FindChild(key, part);
    if (child == nullptr) {
      auto fresh = std::make_shared<Key>();
      fresh->name = std::u16string(part);
      fresh->parent = key;
      key->children.push_back(fresh);
      child = fresh.get();
      disposition = REG_CREATED_NEW_KEY;
    }
    key = child;
  }
  *phkResult = reg.NewHandle(reg.Shared(key));
  if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
  return ERROR_SUCCESS;
}

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM /*samDesired*/,
                   PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  LONG err;
  Key* key = reg.Resolve(hKey, &err);
  if (key == nullptr) return err;
  std::vector<std::u16string_view> parts;
  if (lpSubKey != nullptr && !SplitPath(lpSubKey, &parts)) return ERROR_INVALID_PARAMETER;
  if (parts.empty() && Registry::IsRoot(hKey)) {
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  key = Walk(key, parts);
  if (key == nullptr) return ERROR_FILE_NOT_FOUND;
  *phkResult = reg.NewHandle(reg.Shared(key));
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
  if (Registry::IsRoot(hKey)) return ERROR_SUCCESS;
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return reg.CloseHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType,
                    const BYTE* lpData, DWORD cbData) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  LONG err;
  Key* key = reg.Resolve(hKey, &err);
  if (key == nullptr) return err;
  if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
  std::vector<BYTE> data;
  if (cbData != 0) data.assign(lpData, lpData + cbData);
  Value* v = FindValue(key, ValueName(lpValueName));
  if (v == nullptr) {
    key->values.push_back(Value{std::u16string(ValueName(lpValueName)), dwType, std::move(data)});
  } else {
    v->type = dwType;
    v->data = std::move(data);
  }
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  LONG err;
  Key* key = reg.Resolve(hKey, &err);
  if (key == nullptr) return err;
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  const Value* v = FindValue(key, ValueName(lpValueName));
  if (v == nullptr) return ERROR_FILE_NOT_FOUND;
  if (lpType != nullptr) *lpType = v->type;
  DWORD size = static_cast<DWORD>(v->data.size());
  LONG result = ERROR_SUCCESS;
  if (lpData != nullptr) {
    if (*lpcbData < size) {
      result = ERROR_MORE_DATA;
    } else if (size != 0) {
      memcpy(lpData, v->data.data(), size);
    }
  }
  if (lpcbData != nullptr) *lpcbData = size;
  return result;
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  LONG err;
  Key* key = reg.Resolve(hKey, &err);
  if (key == nullptr) return err;
  std::u16string_view name = ValueName(lpValueName);
  for (auto it = key->values.begin(); it != key->values.end(); ++it) {
    if (SameName(it->name, name)) {
      key->values.erase(it);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  Registry& reg = Reg();
  // Holds the record while it is unlinked and marked; it dies after the
  // unlock unless a handle still holds it.
  std::shared_ptr<Key> doomed;
  std::lock_guard<std::mutex> lock(reg.mutex);
  LONG err;
  Key* key = reg.Resolve(hKey, &err);
  if (key == nullptr) return err;
  std::vector<std::u16string_view> parts;
  // An empty path would name hKey itself (or a root): refused, the caller
  // deletes a key by naming it under its parent.
  if (lpSubKey == nullptr || !SplitPath(lpSubKey, &parts) || parts.empty()) {
    return ERROR_INVALID_PARAMETER;
  }
  Key* target = Walk(key, parts);
  if (target == nullptr) return ERROR_FILE_NOT_FOUND;
  auto& siblings = target->parent->children;
  for (auto it = siblings.begin(); it != siblings.end(); ++it) {
    if (it->get() == target) {
      doomed = *it;
      siblings.erase(it);
      break;
    }
  }
  Registry::MarkDeleted(target);
  return ERROR_SUCCESS;
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                   LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                   PFILETIME lpftLastWriteTime) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  LONG err;
  Key* key = reg.Resolve(hKey, &err);
  if (key == nullptr) return err;
  if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr ||
      (lpClass != nullptr && lpcchClass == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (dwIndex >= key->children.size()) return ERROR_NO_MORE_ITEMS;
  const std::u16string& name = key->children[dwIndex]->name;
  if (*lpcchName < name.size() + 1) return ERROR_MORE_DATA;
  memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  *lpcchName = static_cast<DWORD>(name.size());
  // Keys have no class and no write time here.
  if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
  if (lpcchClass != nullptr) *lpcchClass = 0;
  if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                   LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  LONG err;
  Key* key = reg.Resolve(hKey, &err);
  if (key == nullptr) return err;
  if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
      (lpData != nullptr && lpcbData == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (dwIndex >= key->values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& v = key->values[dwIndex];
  if (*lpcchValueName < v.name.size() + 1) return ERROR_MORE_DATA;
  memcpy(lpValueName, v.name.c_str(), (v.name.size() + 1) * sizeof(WCHAR));
  *lpcchValueName = static_cast<DWORD>(v.name.size());
  if (lpType != nullptr) *lpType = v.type;
  DWORD size = static_cast<DWORD>(v.data.size());
  LONG result = ERROR_SUCCESS;
  if (lpData != nullptr) {
    if (*lpcbData < size) {
      result = ERROR_MORE_DATA;
    } else if (size != 0) {
      memcpy(lpData, v.data.data(), size);
    }
  }
  if (lpcbData != nullptr) *lpcbData = size;
  return result;
}

// ---- host controls -----------------------------------------------------------------

namespace registry_host {

std::string DumpRegistry(HKEY root, const char16_t* subkey) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  Key* key = HostLookup(root, subkey);
  std::string out;
  if (key != nullptr) DumpKey(&out, key, FullPath(key));
  return out;
}

void ResetRegistry() {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.Reset();
}

std::vector<std::u16string> ValueNames(HKEY root, const char16_t* subkey) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  std::vector<std::u16string> names;
  if (Key* key = HostLookup(root, subkey)) {
    for (const auto& v : key->values) names.push_back(v.name);
  }
  return names;
}

std::vector<std::u16string> SubkeyNames(HKEY root, const char16_t* subkey) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  std::vector<std::u16string> names;
  if (Key* key = HostLookup(root, subkey)) {
    for (const auto& c : key->children) names.push_back(c->name);
  }
  return names;
}

size_t OpenKeyCount() {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return reg.HandleCount();
}

}  // namespace registry_host
