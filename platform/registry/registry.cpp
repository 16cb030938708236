// Registry stand-in: an in-memory tree of keys behind the platform's
// registry calls. See registry_host.h for the behaviour callers rely on.
#include "platform/registry/registry_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace {

// Longest key name component accepted. SplitPath applies it to each part of a subkey path, and the
// hive reader applies it to each loaded key name; value names have no such limit.
constexpr size_t kMaxKeyNameChars = 255;

// A named value of a key. The empty name is the default value, which the dump writes as @. The
// type is kept as given and is not checked against the data.
struct Value {
  std::u16string name;
  DWORD type;
  std::vector<BYTE> data;
};

// One node of the tree. Children are held by shared_ptr so that a handle shares ownership with the
// parent's list; after deletion the emptied, flagged record lives on until its last handle is
// closed.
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
  // ASCII A..Z map to a..z by adding 32; for example u'R' (0x52) becomes 0x72.
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  // Latin-1 capitals U+00C0..U+00DE also sit 32 below their small forms, so U+00C9 becomes U+00E9;
  // U+00D7, the multiplication sign, has no small form and is left alone.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  return c;
}

// Every key and value lookup compares names this way. Folding maps one unit to one unit, so names
// of different lengths never match.
bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// Owns the three roots and the table of numbered handles. Its members take no lock: each caller
// holds the public mutex for as long as it uses a Key pointer it got.
class Registry {
 public:
  Registry() {
    // The array index is the handle value minus 0x80000000, the platform's predefined values for
    // these roots, which Resolve and IsRoot rely on.
    roots_[0] = MakeRoot(u"HKEY_CLASSES_ROOT");
    roots_[1] = MakeRoot(u"HKEY_CURRENT_USER");
    roots_[2] = MakeRoot(u"HKEY_LOCAL_MACHINE");
  }

  std::mutex mutex;

  // Resolves a handle under the lock. Null with *err set when it is bad.
  Key* Resolve(HKEY h, LONG* err) {
    // Roots are recognised by value; any other value must be a live entry of handles_, so a closed
    // or invented handle gives ERROR_INVALID_HANDLE.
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
    // A handle opened before its key or an ancestor was deleted still finds the record, but every
    // call through it fails with ERROR_BADKEY until it is closed.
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
    // Steps of 4 from 0x6B000000 land exactly on 0x80000000 after 0x7FFFFFFC is handed out; the
    // counter then jumps to 0x80000004, so no numbered handle equals a root.
    if (nextHandle_ >= 0x80000000u && nextHandle_ <= 0x80000002u) nextHandle_ = 0x80000004u;
    handles_.emplace(v, key);
    return reinterpret_cast<HKEY>(v);
  }

  // Erasing drops the handle's share of the key, which may free a deleted key's record. Closing
  // the same value a second time finds nothing and reports failure.
  bool CloseHandle(HKEY h) { return handles_.erase(reinterpret_cast<uintptr_t>(h)) == 1; }

  size_t HandleCount() const { return handles_.size(); }

  // Finds the owning shared_ptr of a raw key in its parent's child list, or among the roots when
  // it has no parent. A deleted key has no parent and is not a root, so it yields null.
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

  // The handle table is cleared first, so numbered handles become unknown (ERROR_INVALID_HANDLE)
  // rather than ERROR_BADKEY. The roots stay valid but lose all values and subkeys.
  void Reset() {
    handles_.clear();
    for (auto& r : roots_) {
      for (auto& c : r->children) MarkDeleted(c.get());
      r->children.clear();
      r->values.clear();
    }
  }

  // Flags the whole subtree. Clearing parent makes Shared refuse the key, and clearing the lists
  // frees each descendant that no handle still holds.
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

// The instance is built on first use; initialisation of a function-local static is thread-safe, so
// concurrent first calls share one instance.
Registry& Reg() {
  static Registry* r = new Registry;  // never destroyed: used from exit paths
  return *r;
}

// Splits a subkey path into its components. FALSE for a malformed path.
bool SplitPath(const char16_t* path, std::vector<std::u16string_view>* parts) {
  // One trailing backslash is dropped. An empty result, from "" or "\\", is a valid path that
  // names the starting key itself. The views point into path, and parts is appended to without
  // being cleared.
  std::u16string_view rest(path);
  if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
  if (rest.empty()) return true;
  while (true) {
    size_t cut = rest.find(u'\\');
    std::u16string_view part = rest.substr(0, cut);
    // A leading or doubled backslash makes an empty component, so "\\A" and "A\\\\B" fail.
    // "Comm\\RasBook\\" gives Comm and RasBook. A component of 256 or more units also fails.
    if (part.empty() || part.size() > kMaxKeyNameChars) return false;
    parts->push_back(part);
    if (cut == std::u16string_view::npos) return true;
    rest.remove_prefix(cut + 1);
  }
}

// The search is linear and returns the first match. Creation and hive loading keep sibling names
// distinct, so there is at most one.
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
  // An empty list returns key itself, which is how an empty subkey opens the starting key.
  for (auto part : parts) {
    key = FindChild(key, part);
    if (key == nullptr) return nullptr;
  }
  return key;
}

// A null value name and an empty one both select the default value.
std::u16string_view ValueName(LPCWSTR name) {
  return name == nullptr ? std::u16string_view() : std::u16string_view(name);
}

// ---- dump ----------------------------------------------------------------------

void AppendUtf8(std::string* out, std::u16string_view s) {
  // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
  // 0x200 = 0x1F600, written F0 9F 98 80. A surrogate without its partner becomes U+FFFD.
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

// Escaping runs on the UTF-8 bytes. Multi-byte sequences use only bytes of 0x80 and above, so only
// real backslashes and quotes are escaped: a\b is written "a\\b".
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
  // The data must be an even size of at least one unit, and the check below refuses a missing
  // final NUL or any earlier NUL. For example, 41 00 00 00 gives "A", while 41 00 fails and the
  // value is dumped as hex(1).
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

// Bytes are written as lowercase pairs separated by commas, on one line; {0x0A, 0xFF} after "hex:"
// gives hex:0a,ff, and an empty value gives just the prefix.
void AppendHex(std::string* out, const char* prefix, const std::vector<BYTE>& data) {
  static const char kDigits[] = "0123456789abcdef";
  out->append(prefix);
  for (size_t i = 0; i < data.size(); ++i) {
    if (i != 0) out->push_back(',');
    out->push_back(kDigits[data[i] >> 4]);
    out->push_back(kDigits[data[i] & 0xF]);
  }
}

// Writes one line in .reg export style. A value that does not fit its type's plain form falls back
// to hex(type).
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
        // The bytes are little-endian. The top byte is widened first because shifting a promoted
        // int by 24 could overflow it, so 01 00 00 80 gives dword:80000001.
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
      // Any other type keeps its number in hex; type 7 is written hex(7):.
      snprintf(buf, sizeof buf, "hex(%x):", v.type);
      AppendHex(out, buf, v.data);
      break;
  }
  out->push_back('\n');
}

// Subkeys follow depth-first in creation order. Their paths extend with the stored, unfolded
// names.
void DumpKey(std::string* out, const Key* key, const std::u16string& path) {
  out->push_back('[');
  AppendUtf8(out, path);
  out->append("]\n");
  for (const auto& v : key->values) AppendValue(out, v);
  out->push_back('\n');
  for (const auto& c : key->children) DumpKey(out, c.get(), path + u"\\" + c->name);
}

// A root's name is already its full name, so walking up the parents gives paths such as
// HKEY_CURRENT_USER\Comm\RasBook.
std::u16string FullPath(const Key* key) {
  std::u16string path = key->name;
  for (const Key* p = key->parent; p != nullptr; p = p->parent) path = p->name + u"\\" + path;
  return path;
}

// The key named by (root, subkey) for the host controls; null when absent.
Key* HostLookup(HKEY root, const char16_t* subkey) {
  // The caller holds the mutex. A null subkey names the resolved key itself. A bad handle, a
  // malformed path or a missing component gives null, and any open handle is accepted, not only a
  // root.
  LONG err;
  Key* key = Reg().Resolve(root, &err);
  if (key == nullptr || subkey == nullptr) return key;
  std::vector<std::u16string_view> parts;
  if (!SplitPath(subkey, &parts)) return nullptr;
  return Walk(key, parts);
}

// ---- hive files ------------------------------------------------------------------
//
// Layout, all integers little-endian:
//   "CEHIVE01"  u32 body size  body  u32 CRC-32 of the body
//   body:  u32 root name length, root name (UTF-16LE), then the root's tree
//   tree:  u32 value count, each value: u32 name length, name, u32 type,
//          u32 data size, data; u32 key count, each key: u32 name length,
//          name, its tree
// Names are counted in UTF-16 units. The file ends right after the CRC.

constexpr char kHiveMagic[8] = {'C', 'E', 'H', 'I', 'V', 'E', '0', '1'};
// The bytes before the body: eight magic bytes and the 32-bit body size.
constexpr size_t kHiveHeader = sizeof(kHiveMagic) + 4;
// Deeper than any real tree; keeps the recursive reader off a stack overflow.
constexpr int kMaxHiveDepth = 512;

// The reflected CRC-32 used by zlib: polynomial 0xEDB88320, with all-ones start and final XOR. The
// table is built once, on the first call.
uint32_t Crc32(const char* data, size_t size) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc = table[(crc ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The count is in UTF-16 units, so "Comm" is 04 00 00 00 followed by 8 bytes, each unit low byte
// first.
void PutName(std::string* out, const std::u16string& name) {
  PutU32(out, static_cast<uint32_t>(name.size()));
  for (char16_t c : name) {
    out->push_back(static_cast<char>(c & 0xFF));
    out->push_back(static_cast<char>(c >> 8));
  }
}

// This order must match HiveReader::Tree exactly: values, then subkeys each followed by its own
// tree. In-memory order is kept, and loading restores it.
void PutTree(std::string* out, const Key* key) {
  PutU32(out, static_cast<uint32_t>(key->values.size()));
  for (const Value& v : key->values) {
    PutName(out, v.name);
    PutU32(out, v.type);
    PutU32(out, static_cast<uint32_t>(v.data.size()));
    out->append(reinterpret_cast<const char*>(v.data.data()), v.data.size());
  }
  PutU32(out, static_cast<uint32_t>(key->children.size()));
  for (const auto& c : key->children) {
    PutName(out, c->name);
    PutTree(out, c.get());
  }
}

// Reads a hive body; every count is checked against the bytes left before
// anything is allocated, so a hostile file cannot make it allocate much.
class HiveReader {
 public:
  // Holds only a view, so the string behind body must outlive the reader.
  explicit HiveReader(std::string_view body) : rest_(body) {}

  const char* error() const { return error_; }
  bool AtEnd() const { return rest_.empty(); }

  bool U32(uint32_t* v) {
    if (rest_.size() < 4) return Fail("it ends inside a record");
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      *v |= static_cast<uint32_t>(static_cast<uint8_t>(rest_[i])) << (8 * i);
    }
    rest_.remove_prefix(4);
    return true;
  }

  bool Name(std::u16string* name) {
    uint32_t n;
    if (!U32(&n)) return false;
    // The length is checked against the bytes left before the resize, so a length of 0xFFFFFFFF
    // with 10 bytes left fails instead of allocating.
    if (n > rest_.size() / 2) return Fail("a name runs past the end");
    name->resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      (*name)[i] = static_cast<char16_t>(static_cast<uint8_t>(rest_[2 * i]) |
                                         (static_cast<uint8_t>(rest_[2 * i + 1]) << 8));
    }
    rest_.remove_prefix(2 * static_cast<size_t>(n));
    return true;
  }

  bool Tree(Key* key, int depth) {
    if (depth > kMaxHiveDepth) return Fail("its keys nest too deep");
    uint32_t count;
    if (!U32(&count)) return false;
    constexpr size_t kMinValue = 12;  // name length, type, size
    // Each value takes at least 12 bytes even when empty. With 100 bytes left, at most 8 values
    // are possible, so a count of 9 is refused before reserve.
    if (count > rest_.size() / kMinValue) return Fail("a value count runs past the end");
    key->values.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      Value v;
      uint32_t size;
      if (!Name(&v.name) || !U32(&v.type) || !U32(&size)) return false;
      if (size > rest_.size()) return Fail("a value's data runs past the end");
      // A second value whose name differs only in case would be unreachable, because FindValue
      // returns the first, so such a file is refused.
      if (FindValue(key, v.name) != nullptr) return Fail("a key holds two values of one name");
      v.data.assign(rest_.begin(), rest_.begin() + size);
      rest_.remove_prefix(size);
      key->values.push_back(std::move(v));
    }
    if (!U32(&count)) return false;
    constexpr size_t kMinKey = 12;  // name length, two counts
    // The smallest subkey is 12 bytes: its name length plus the two zero counts of an empty tree.
    if (count > rest_.size() / kMinKey) return Fail("a key count runs past the end");
    key->children.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      auto child = std::make_shared<Key>();
      if (!Name(&child->name)) return false;
      // Key names follow the same rules as path components, so every loaded key can be named by a
      // path.
      if (child->name.empty() || child->name.size() > kMaxKeyNameChars ||
          child->name.find(u'\\') != std::u16string::npos) {
        return Fail("a key name is empty, too long or holds a backslash");
      }
      if (FindChild(key, child->name) != nullptr) return Fail("a key has two subkeys of one name");
      // For top-level children the parent is the caller's detached Key, which LoadHive later
      // replaces with the live root.
      child->parent = key;
      if (!Tree(child.get(), depth + 1)) return false;
      // A child joins the list only after its whole subtree is read. On failure, the partial tree
      // is discarded along with its owner.
      key->children.push_back(std::move(child));
    }
    return true;
  }

 private:
  bool Fail(const char* why) {
    error_ = why;
    return false;
  }

  std::string_view rest_;
  const char* error_ = "";
};

std::string Utf8(std::u16string_view s) {
  std::string out;
  AppendUtf8(&out, s);
  return out;
}

std::string ErrnoText(int e) { return std::strerror(e); }

// mkdir -p with mode 0700 for every folder it makes.
bool MakeFolders(const std::string& dir, std::string* error) {
  // Runs mkdir on each prefix ending before a slash, then on the whole path. Starting at 1 skips
  // the empty prefix of an absolute path, so "/a/b" tries "/a" and then "/a/b"; the umask may
  // narrow the 0700 mode.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string prefix = dir.substr(0, at);
    // EEXIST is accepted even when the existing entry is a file, which is why the stat below
    // checks for a folder.
    if (mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    *error = "cannot create the folder " + prefix + ": " + ErrnoText(errno);
    return false;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir + " is not a folder";
    return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may store fewer bytes than asked, so the loop continues. An interrupted write is
    // retried; an error or a zero return gives false.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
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
  // Unlike open, a null subkey is refused. An empty or "\\" subkey creates nothing and returns a
  // new numbered handle to hKey's own key.
  if (lpSubKey == nullptr || !SplitPath(lpSubKey, &parts)) return ERROR_INVALID_PARAMETER;
  // Becomes REG_CREATED_NEW_KEY if any component is made, as when creating Comm\RasBook where only
  // Comm exists.
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  for (auto part : parts) {
    Key* child = FindChild(key, part);
    if (child == nullptr) {
      auto fresh = std::make_shared<Key>();
      // The creator's spelling is kept. Later lookups fold case, so COMM finds this same key.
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
  // An empty path on a root returns the root handle itself, which is not counted and needs no
  // close. On a numbered handle it opens a second handle to the same key.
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
  // Root handles are not in the table, so closing one succeeds and changes nothing.
  if (Registry::IsRoot(hKey)) return ERROR_SUCCESS;
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // There is no Resolve here, so a handle to a deleted key can still be closed, freeing the record
  // if it held the last share.
  return reg.CloseHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType,
                    const BYTE* lpData, DWORD cbData) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  LONG err;
  Key* key = reg.Resolve(hKey, &err);
  if (key == nullptr) return err;
  // A null pointer with size 0 stores an empty value.
  if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
  std::vector<BYTE> data;
  if (cbData != 0) data.assign(lpData, lpData + cbData);
  // An existing value keeps its position and first spelling; only its type and data change. New
  // values are appended, so enumeration follows the order of first set.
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
    // A buffer that is too small is left unwritten. The call gives ERROR_MORE_DATA but still
    // reports the needed size: 10 for a 10-byte value when 8 was offered.
    if (*lpcbData < size) {
      result = ERROR_MORE_DATA;
    } else if (size != 0) {
      // Bytes go out exactly as stored; no terminator is added.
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
      // Later values shift down one place, so an enumeration index taken before this call may skip
      // one.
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
  // Declared after doomed, so the lock is destroyed first; that declaration order is what releases
  // the mutex before the record can be freed.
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
  // Because parts is not empty, the target lies strictly below hKey's key and so has a parent.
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
  // The whole subtree is removed, not only a leaf. Handles open on the target or any descendant
  // now get ERROR_BADKEY.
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
  // On input the count includes the terminator; on success it receives the length without it.
  // "Comm" needs 5: offering 4 gives ERROR_MORE_DATA and leaves both the count and the buffer
  // unchanged.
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
  // A name that does not fit ends the call before the type or data is written. A data buffer that
  // is too small still gets the name and type, plus ERROR_MORE_DATA with the needed size.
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

// Empty when the key cannot be found. Otherwise the text starts at the key's full path, whichever
// handle it was reached through.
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

// Counts numbered handles only. A handle to a deleted key counts until it is closed.
size_t OpenKeyCount() {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return reg.HandleCount();
}

bool SaveHive(HKEY root, const std::string& path, std::string& error) {
  // Only whole roots are saved, because the file records the root name that LoadHive must match.
  if (!Registry::IsRoot(root)) {
    error = "cannot save " + path + ": the key is not a root";
    return false;
  }
  std::string body;
  {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    LONG err;
    Key* key = reg.Resolve(root, &err);
    PutName(&body, key->name);
    PutTree(&body, key);
  }
  if (body.size() > 0xFFFFFFFFu) {
    error = "cannot save " + path + ": the hive is over 4 GiB";
    return false;
  }
  std::string file(kHiveMagic, sizeof(kHiveMagic));
  PutU32(&file, static_cast<uint32_t>(body.size()));
  file += body;
  PutU32(&file, Crc32(body.data(), body.size()));

  size_t slash = path.rfind('/');
  // The folder is the text before the last slash: "a/b/hive" gives "a/b", "/hive" gives "/", and a
  // bare name gives ".".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string why;
  if (!MakeFolders(dir, &why)) {
    error = "cannot save " + path + ": " + why;
    return false;
  }
  // The temporary file sits in the target's folder, so the rename below replaces the old file
  // within one file system, in one step.
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());  // mode 0600
  if (fd < 0) {
    error = "cannot save " + path + ": cannot create a file in " + dir + ": " + ErrnoText(errno);
    return false;
  }
  bool ok = WriteAll(fd, file) && fsync(fd) == 0;
  // errno is captured before close, which may overwrite it.
  int e = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  // Only a complete, synced file takes the old one's name.
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    // After any failure the temporary file is removed, and any old hive is left as it was.
    unlink(temp.c_str());
    error = "cannot save " + path + ": " + ErrnoText(e);
    return false;
  }
  // Best effort: if the folder cannot be opened or synced, the save still succeeds.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    fsync(dfd);  // the rename itself survives a crash
    close(dfd);
  }
  return true;
}

bool LoadHive(HKEY root, const std::string& path, std::string& error) {
  if (!Registry::IsRoot(root)) {
    error = "cannot load " + path + ": the key is not a root";
    return false;
  }
  std::string file;
  {
    // The whole file is read without the registry lock, before any check runs.
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      error = "cannot read the hive " + path + ": " + ErrnoText(errno);
      return false;
    }
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "cannot read the hive " + path + ": " + ErrnoText(errno);
        close(fd);
        return false;
      }
      if (n == 0) break;
      file.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  auto refuse = [&](const std::string& why) {
    error = "the hive " + path + " is damaged: " + why;
    return false;
  };
  if (file.size() < sizeof(kHiveMagic) ||
      std::memcmp(file.data(), kHiveMagic, sizeof(kHiveMagic)) != 0) {
    return refuse("it does not begin like a hive");
  }
  uint32_t size = 0;
  HiveReader header(std::string_view(file).substr(sizeof(kHiveMagic)));
  if (!header.U32(&size)) return refuse("it is truncated");
  // The length must be exact: a 100-byte body needs a 116-byte file (12-byte header, body, 4-byte
  // CRC).
  if (file.size() < kHiveHeader + size + 4) return refuse("it is truncated");
  if (file.size() > kHiveHeader + size + 4) return refuse("bytes follow its end");
  std::string_view body = std::string_view(file).substr(kHiveHeader, size);
  uint32_t crc = 0;
  HiveReader tail(std::string_view(file).substr(kHiveHeader + size));
  // The length checks above leave exactly four bytes here, so this read cannot fail.
  tail.U32(&crc);
  if (crc != Crc32(body.data(), body.size())) return refuse("its checksum does not match");

  // The file is parsed into a detached Key first, so a damaged file leaves the live tree
  // untouched.
  HiveReader reader(body);
  std::u16string rootName;
  Key loaded;
  if (!reader.Name(&rootName)) return refuse(reader.error());
  if (!reader.Tree(&loaded, 0)) return refuse(reader.error());
  if (!reader.AtEnd()) return refuse("bytes follow its tree");

  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  LONG err;
  Key* key = reg.Resolve(root, &err);
  // Root names compare exactly here, not with case folding.
  if (rootName != key->name) {
    error = "the hive " + path + " holds " + Utf8(rootName) + ", not " + Utf8(key->name);
    return false;
  }
  // Old subkeys are marked deleted, not just dropped, so handles still open into them report
  // ERROR_BADKEY. The root's values are replaced as a whole.
  for (auto& c : key->children) Registry::MarkDeleted(c.get());
  key->children = std::move(loaded.children);
  // The moved children still point at the detached Key, so each is re-parented to the live root.
  for (auto& c : key->children) c->parent = key;
  key->values = std::move(loaded.values);
  return true;
}

}  // namespace registry_host
