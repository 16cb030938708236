/*
 * Unit tests of the registry behind the W registry calls, run against its in-process tree rather
 * than a real system registry. Every test starts from ResetRegistry in SetUp and must close each
 * handle it opens, because TearDown checks that OpenKeyCount is zero. The helpers Create, Set and
 * Get wrap single calls with their expectations, while Bytes and Le build the exact UTF-16LE and
 * little-endian byte images that are stored and compared. Value bytes, the size protocol, error
 * codes, path matching, enumeration order, orphaned handles, concurrency, the dump text and reset
 * are each checked by their own test.
 */
#include "platform/registry/registry_host.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using registry_host::OpenKeyCount;
using registry_host::SubkeyNames;
using registry_host::ValueNames;

// Fill byte for output buffers: any byte still equal to it after a call was not written, and the
// tests count these to catch overruns and writes on failure.
constexpr BYTE kPoison = 0xBD;

// With the terminator, u"COM" becomes 8 bytes (3 units and a zero unit, two bytes each), the 8
// that the tests expect for Prefix.
std::vector<BYTE> Bytes(std::u16string_view s, bool withTerminator) {
  std::vector<BYTE> out;
  for (char16_t c : s) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  if (withTerminator) out.insert(out.end(), {0, 0});
  return out;
}

// Least significant byte first: Le(6, 4) is 06 00 00 00 and Le(0x12345678, 8) is 78 56 34 12 00 00
// 00 00, which is the hex(b) line in the dump test.
std::vector<BYTE> Le(uint64_t v, size_t n) {
  std::vector<BYTE> out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_host::ResetRegistry(); }
  void TearDown() override { EXPECT_EQ(OpenKeyCount(), 0u) << "a key handle was left open"; }

  // Uses EXPECT so the test goes on after a failure; on failure it returns whatever the call left
  // in h.
  static HKEY Create(HKEY root, const char16_t* path, DWORD* disposition = nullptr) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, 0, nullptr, &h, disposition),
              ERROR_SUCCESS);
    return h;
  }
  // An ASSERT inside a void helper ends only this helper, so the calling test keeps running after
  // a failed set.
  static void Set(HKEY h, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
    ASSERT_EQ(RegSetValueExW(h, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  // The buffer is cut to the size the call returns, so the result compares equal only to the
  // value's exact bytes; values over 1024 bytes do not fit.
  static std::vector<BYTE> Get(HKEY h, const char16_t* name, DWORD* type = nullptr) {
    std::vector<BYTE> buf(1024);
    DWORD cb = static_cast<DWORD>(buf.size());
    EXPECT_EQ(RegQueryValueExW(h, name, nullptr, type, buf.data(), &cb), ERROR_SUCCESS);
    buf.resize(cb);
    return buf;
  }
};

// Values keep the exact type and byte count given, and the size protocol of
// a query (null data, exact buffer, one byte short) holds for each of them.
TEST_F(RegistryTest, ValuesKeepTypeAndExactBytes) {
  std::vector<BYTE> location = Bytes(u"WirelessWork$G$G$G$0$ $86$0$", false);
  // Each '$' is a low byte with a zero high byte, so replacing it makes a zero unit; the padding
  // to 512 bytes then adds a long run of zeros to the REG_MULTI_SZ.
  std::replace(location.begin(), location.end(), BYTE('$'), BYTE(0));
  location.resize(512, 0);
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {u"Prefix", REG_SZ, Bytes(u"COM", true)},
      {u"Unterminated", REG_SZ, Bytes(u"AB", false)},
      {u"Index", REG_DWORD, Le(6, 4)},
      {u"Empty", REG_BINARY, {}},
      {u"Blob", REG_BINARY, {0x00, 0xFF, 0x7F}},
      {u"0", REG_MULTI_SZ, location},
      {u"ClientInfo", REG_QWORD, Le(0x0000123456789ABCull, 8)},
      {nullptr, REG_SZ, Bytes(u"default", true)},
  };
  HKEY h = Create(HKEY_LOCAL_MACHINE, u"Values");
  for (const auto& c : cases) Set(h, c.name, c.type, c.data);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name))
                        : std::string("(default)"));
    const DWORD size = static_cast<DWORD>(c.data.size());
    DWORD type = 0xDEADBEEF, cb = 0xDEADBEEF;
    // With null data the call only reports type and size; both start at a sentinel to prove they
    // are written.
    ASSERT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(cb, size);

    // Eight poison bytes past an exact-size buffer must all survive the query.
    std::vector<BYTE> buf(size + 8, kPoison);
    cb = size;
    type = 0xDEADBEEF;
    ASSERT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, buf.data(), &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(cb, size);
    EXPECT_EQ(std::vector<BYTE>(buf.begin(), buf.begin() + size), c.data);
    EXPECT_EQ(std::count(buf.begin() + size, buf.end(), kPoison), std::ptrdiff_t{8}) << "overrun";

    // Skipped for empty values, where size - 1 would wrap around. One byte short must give
    // ERROR_MORE_DATA, report the size needed and leave the whole buffer unwritten.
    if (size > 0) {
      std::fill(buf.begin(), buf.end(), kPoison);
      cb = size - 1;
      EXPECT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, buf.data(), &cb), ERROR_MORE_DATA);
      EXPECT_EQ(cb, size) << "the size needed";
      EXPECT_EQ(std::count(buf.begin(), buf.end(), kPoison), std::ptrdiff_t(buf.size()));
    }
  }
  // A larger buffer reports the value's own size.
  std::vector<BYTE> big(64, kPoison);
  DWORD cb = 64;
  ASSERT_EQ(RegQueryValueExW(h, u"Prefix", nullptr, nullptr, big.data(), &cb), ERROR_SUCCESS);
  // Prefix is u"COM" plus a terminator, 8 bytes; the 64 offered are not echoed back.
  EXPECT_EQ(cb, 8u);
  // Setting again replaces type and size.
  Set(h, u"Prefix", REG_DWORD, Le(1, 4));
  DWORD type = 0;
  EXPECT_EQ(Get(h, u"Prefix", &type), Le(1, 4));
  EXPECT_EQ(type, REG_DWORD);
  RegCloseKey(h);
}

// An absent value is ERROR_FILE_NOT_FOUND and leaves the outputs alone.
TEST_F(RegistryTest, AbsentValueIsNotFound) {
  HKEY h = Create(HKEY_CURRENT_USER, u"ControlPanel\\Dial\\Locations");
  // On not-found the type sentinel and the poison byte must stay unchanged.
  DWORD type = 0xDEADBEEF, cb = 4;
  BYTE buf[4] = {kPoison, kPoison, kPoison, kPoison};
  EXPECT_EQ(RegQueryValueExW(h, u"0", nullptr, &type, buf, &cb), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(type, 0xDEADBEEF);
  EXPECT_EQ(buf[0], kPoison);
  EXPECT_EQ(RegDeleteValueW(h, u"0"), ERROR_FILE_NOT_FOUND);
  // A two-byte empty REG_MULTI_SZ shows that a value of any size can be deleted once present.
  Set(h, u"0", REG_MULTI_SZ, {0, 0});
  EXPECT_EQ(RegDeleteValueW(h, u"0"), ERROR_SUCCESS);
  // With every output null the answer is still not-found, not an argument error.
  EXPECT_EQ(RegQueryValueExW(h, u"0", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  RegCloseKey(h);
}

// Every call refuses a null, closed, unknown or out-of-range key with
// ERROR_INVALID_HANDLE instead of touching memory.
TEST_F(RegistryTest, BadKeyHandlesGiveInvalidHandle) {
  HKEY closed = Create(HKEY_LOCAL_MACHINE, u"Gone");
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  const HKEY bad[] = {nullptr, closed, reinterpret_cast<HKEY>(uintptr_t{0x1234}),
                      reinterpret_cast<HKEY>(uintptr_t{0x80000003u})};
  WCHAR name[16];
  BYTE data[16];
  const std::pair<const char*, std::function<LONG(HKEY)>> calls[] = {
      {"CreateKey",
       [](HKEY k) {
         // The output starts non-null, so the lambda returns -1 unless the failed call also clears
         // *phkResult; the result code and the cleared output are checked together.
         HKEY out = reinterpret_cast<HKEY>(uintptr_t{1});
         LONG r = RegCreateKeyExW(k, u"X", 0, nullptr, 0, 0, nullptr, &out, nullptr);
         return out == nullptr ? r : -1;
       }},
      {"OpenKey",
       [](HKEY k) {
         HKEY out = reinterpret_cast<HKEY>(uintptr_t{1});
         LONG r = RegOpenKeyExW(k, u"X", 0, 0, &out);
         return out == nullptr ? r : -1;
       }},
      {"CloseKey", [](HKEY k) { return RegCloseKey(k); }},
      {"SetValue", [&](HKEY k) { return RegSetValueExW(k, u"V", 0, REG_BINARY, data, 1); }},
      {"QueryValue",
       [&](HKEY k) {
         DWORD cb = sizeof data;
         return RegQueryValueExW(k, u"V", nullptr, nullptr, data, &cb);
       }},
      {"DeleteValue", [](HKEY k) { return RegDeleteValueW(k, u"V"); }},
      {"DeleteKey", [](HKEY k) { return RegDeleteKeyW(k, u"X"); }},
      {"EnumKey",
       [&](HKEY k) {
         DWORD cch = 16;
         return RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
       }},
      {"EnumValue",
       [&](HKEY k) {
         DWORD cch = 16;
         return RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
       }},
  };
  // Each of the 4 bad handles goes through each of the 9 calls, 36 checks in all; closing the
  // closed handle is the double-close case.
  for (HKEY k : bad) {
    for (const auto& [what, call] : calls) {
      SCOPED_TRACE(std::string(what) + " on " + std::to_string(reinterpret_cast<uintptr_t>(k)));
      EXPECT_EQ(call(k), ERROR_INVALID_HANDLE);
    }
  }
}

// Missing outputs, reserved pointers and malformed paths are
// ERROR_INVALID_PARAMETER; a failed open or create nulls *phkResult.
TEST_F(RegistryTest, BadArgumentsGiveInvalidParameter) {
  HKEY h = Create(HKEY_LOCAL_MACHINE, u"Args");
  Set(h, u"V", REG_DWORD, Le(1, 4));
  HKEY sub = Create(h, u"Sub");
  RegCloseKey(sub);
  WCHAR name[16];
  DWORD cch = 16, cb = 4, reserved = 0;
  BYTE data[4];
  // One character longer than a key name component may be, so creating it must be refused.
  const std::u16string longName(256, u'k');
  const std::pair<const char*, std::function<LONG()>> calls[] = {
      {"create, no result",
       [&] { return RegCreateKeyExW(h, u"X", 0, nullptr, 0, 0, nullptr, nullptr, nullptr); }},
      {"create, null subkey",
       [&] {
         // The output starts as a valid handle, so a refused call that leaves it unchanged fails
         // the check.
         HKEY out = h;
         LONG r = RegCreateKeyExW(h, nullptr, 0, nullptr, 0, 0, nullptr, &out, nullptr);
         return out == nullptr ? r : -1;
       }},
      {"create, empty component",
       [&] {
         HKEY out = h;
         // In source the path is A, two backslashes, B, which puts an empty component between
         // them.
         LONG r = RegCreateKeyExW(h, u"A\\\\B", 0, nullptr, 0, 0, nullptr, &out, nullptr);
         return out == nullptr ? r : -1;
       }},
      {"create, leading backslash",
       [&] {
         HKEY out = h;
         LONG r = RegCreateKeyExW(h, u"\\A", 0, nullptr, 0, 0, nullptr, &out, nullptr);
         return out == nullptr ? r : -1;
       }},
      {"create, name of 256",
       [&] {
         HKEY out = h;
         LONG r = RegCreateKeyExW(h, longName.c_str(), 0, nullptr, 0, 0, nullptr, &out, nullptr);
         return out == nullptr ? r : -1;
       }},
      {"open, no result", [&] { return RegOpenKeyExW(h, u"Sub", 0, 0, nullptr); }},
      {"set, data missing", [&] { return RegSetValueExW(h, u"V", 0, REG_BINARY, nullptr, 4); }},
      {"query, data without size",
       [&] { return RegQueryValueExW(h, u"V", nullptr, nullptr, data, nullptr); }},
      {"query, reserved", [&] { return RegQueryValueExW(h, u"V", &reserved, nullptr, data, &cb); }},
      {"delete key, null", [&] { return RegDeleteKeyW(h, nullptr); }},
      {"delete key, empty", [&] { return RegDeleteKeyW(h, u""); }},
      {"delete root", [&] { return RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""); }},
      {"enum key, no name",
       [&] { return RegEnumKeyExW(h, 0, nullptr, &cch, nullptr, nullptr, nullptr, nullptr); }},
      {"enum key, no count",
       [&] { return RegEnumKeyExW(h, 0, name, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"enum value, no name",
       [&] { return RegEnumValueW(h, 0, nullptr, &cch, nullptr, nullptr, nullptr, nullptr); }},
      {"enum value, no count",
       [&] { return RegEnumValueW(h, 0, name, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"enum value, data without size",
       [&] { return RegEnumValueW(h, 0, name, &cch, nullptr, nullptr, data, nullptr); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    // Reset before every call, since an enumeration could rewrite the count it was given.
    cch = 16;
    EXPECT_EQ(call(), ERROR_INVALID_PARAMETER);
  }
  // Nothing was created or changed by the refused calls.
  EXPECT_EQ(SubkeyNames(h), std::vector<std::u16string>{u"Sub"});
  EXPECT_EQ(Get(h, u"V"), Le(1, 4));
  RegCloseKey(h);
}

// Create makes every missing level and tells new from existing; paths match
// case-insensitively while names keep the case they were created with.
TEST_F(RegistryTest, CreateOpenAndCaseInsensitivePaths) {
  DWORD disposition = 0;
  HKEY a = Create(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\ClientDrivers\\KAVOR_USBSER0", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  Set(a, u"Prefix", REG_SZ, Bytes(u"COM", true));

  // A different case and a trailing backslash still reach the key made above, so the disposition
  // reports it as existing.
  HKEY b = Create(HKEY_LOCAL_MACHINE, u"drivers\\usb\\CLIENTDRIVERS\\kavor_usbser0\\", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(Get(b, u"PREFIX"), Bytes(u"COM", true)) << "the same key through either spelling";
  HKEY c = Create(b, u"Sub", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);

  // Listings show the spelling used at creation, whatever case the lookup used.
  EXPECT_EQ(SubkeyNames(HKEY_LOCAL_MACHINE), std::vector<std::u16string>{u"Drivers"});
  EXPECT_EQ(SubkeyNames(HKEY_LOCAL_MACHINE, u"DRIVERS\\usb\\clientdrivers"),
            std::vector<std::u16string>{u"KAVOR_USBSER0"});

  HKEY d = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Usb", 0, 0, &d), ERROR_SUCCESS);
  HKEY same = nullptr;
  // A null subkey opens a new handle to the same key, which must be closed separately.
  EXPECT_EQ(RegOpenKeyExW(d, nullptr, 0, 0, &same), ERROR_SUCCESS);
  EXPECT_NE(same, d) << "a second handle of the same key";
  HKEY root = nullptr;
  // An empty subkey on a root returns the root itself; closing that root later still succeeds.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, 0, &root), ERROR_SUCCESS);
  EXPECT_EQ(root, HKEY_LOCAL_MACHINE);

  // Roots are separate trees.
  HKEY missing = d;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Drivers", 0, 0, &missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(RegOpenKeyExW(d, u"ClientDrivers\\KAVOR_USBSER1", 0, 0, &missing),
            ERROR_FILE_NOT_FOUND);

  for (HKEY k : {a, b, c, d, same}) EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(a), ERROR_INVALID_HANDLE) << "closed twice";
}

// Values enumerate in the order they were first set: setting again keeps the
// place (and the first spelling), a deleted value set again goes last.
TEST_F(RegistryTest, ValueEnumerationOrderAndBuffers) {
  // PREFIX replaces Prefix in place and keeps the first spelling, while RxBufferSize, deleted
  // through a lowercase name and set again, moves to the end.
  HKEY h = Create(HKEY_LOCAL_MACHINE, u"Order");
  Set(h, u"Prefix", REG_SZ, Bytes(u"COM", true));
  Set(h, u"RxBufferSize", REG_DWORD, Le(0x4000, 4));
  Set(h, u"DeviceArrayIndex", REG_DWORD, Le(0, 4));
  Set(h, u"Index", REG_DWORD, Le(2, 4));
  Set(h, u"PREFIX", REG_SZ, Bytes(u"USB", true));
  ASSERT_EQ(RegDeleteValueW(h, u"rxbuffersize"), ERROR_SUCCESS);
  Set(h, u"RxBufferSize", REG_DWORD, Le(0x8000, 4));

  const std::vector<std::u16string> expected = {u"Prefix", u"DeviceArrayIndex", u"Index",
                                                u"RxBufferSize"};
  EXPECT_EQ(ValueNames(h), expected);
  for (DWORD i = 0;; ++i) {
    WCHAR name[32];
    DWORD cch = 32, type = 0, cb = 0;
    LONG r = RegEnumValueW(h, i, name, &cch, nullptr, &type, nullptr, &cb);
    if (i == expected.size()) {
      EXPECT_EQ(r, ERROR_NO_MORE_ITEMS);
      break;
    }
    ASSERT_EQ(r, ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), expected[i]);
    // Prefix now holds u"USB" plus a terminator, 8 bytes; the three DWORDs hold 4 each.
    EXPECT_EQ(cb, i == 0 ? 8u : 4u);
  }
  EXPECT_EQ(Get(h, u"Prefix"), Bytes(u"USB", true));

  // Name buffer: its count includes the terminator.
  WCHAR name[8];
  // Six units fit "Prefix" but not its terminator, so the call refuses and writes nothing; with 7
  // it succeeds and reports 6, the length without the terminator.
  DWORD cch = 6, type = 0;
  std::fill(std::begin(name), std::end(name), char16_t(0xBDBD));
  EXPECT_EQ(RegEnumValueW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(name[0], char16_t(0xBDBD));
  cch = 7;
  EXPECT_EQ(RegEnumValueW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(cch, 6u);
  EXPECT_EQ(std::u16string(name), u"Prefix");
  // Data buffer too small: the size needed and the type come back.
  BYTE data[4];
  // A 4-byte buffer for the 8-byte Prefix gives ERROR_MORE_DATA while still reporting the size
  // needed and the type.
  DWORD cb = sizeof data;
  cch = 8;
  EXPECT_EQ(RegEnumValueW(h, 0, name, &cch, nullptr, &type, data, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 8u);
  EXPECT_EQ(type, REG_SZ);
  RegCloseKey(h);
}

// Subkeys enumerate in creation order, whatever their names, to the end.
TEST_F(RegistryTest, KeyEnumerationOrderAndBuffers) {
  HKEY h = Create(HKEY_LOCAL_MACHINE, u"Parent");
  const std::u16string names[] = {u"Zeta", u"alpha", u"Mid"};
  for (const auto& n : names) RegCloseKey(Create(h, n.c_str()));
  for (DWORD i = 0; i < 3; ++i) {
    WCHAR name[8];
    // A count equal to the name length leaves no room for the terminator; one more unit succeeds.
    DWORD cch = static_cast<DWORD>(names[i].size());
    EXPECT_EQ(RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    cch = static_cast<DWORD>(names[i].size() + 1);
    ASSERT_EQ(RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(cch, names[i].size());
    EXPECT_EQ(std::u16string(name), names[i]);
  }
  WCHAR name[8];
  DWORD cch = 8;
  // Index 3 is one past the three subkeys.
  EXPECT_EQ(RegEnumKeyExW(h, 3, name, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(h);
}

// Deleting a key takes its subtree; handles of the deleted keys give
// ERROR_BADKEY (close still works), and a key created again is a new one.
TEST_F(RegistryTest, DeleteKeyTakesSubtreeAndOrphansHandles) {
  HKEY active = Create(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\01");
  // Sub\Deeper is created through the handle of 01, so both handles below lie inside the subtree
  // that gets deleted.
  HKEY sub = Create(active, u"Sub\\Deeper");
  Set(active, u"Name", REG_SZ, Bytes(u"COM2:", true));
  Set(sub, u"V", REG_DWORD, Le(1, 4));
  HKEY sibling = Create(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\02");

  // The delete uses another case, and it takes 01 with Sub and Deeper; a second delete then finds
  // nothing.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"DRIVERS\\active\\01"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\01"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SubkeyNames(HKEY_LOCAL_MACHINE, u"Drivers\\Active"),
            std::vector<std::u16string>{u"02"});
  HKEY probe = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\01\\Sub", 0, 0, &probe),
            ERROR_FILE_NOT_FOUND);

  BYTE data[8];
  WCHAR name[8];
  const std::pair<const char*, std::function<LONG(HKEY)>> calls[] = {
      {"set", [&](HKEY k) { return RegSetValueExW(k, u"V", 0, REG_BINARY, data, 1); }},
      {"query",
       [&](HKEY k) {
         DWORD cb = 8;
         return RegQueryValueExW(k, u"V", nullptr, nullptr, data, &cb);
       }},
      {"delete value", [](HKEY k) { return RegDeleteValueW(k, u"V"); }},
      {"create below",
       [](HKEY k) {
         // Left uninitialized because the call must fail on the handle before it uses the output.
         HKEY out;
         return RegCreateKeyExW(k, u"New", 0, nullptr, 0, 0, nullptr, &out, nullptr);
       }},
      {"open below",
       [](HKEY k) {
         HKEY out;
         return RegOpenKeyExW(k, nullptr, 0, 0, &out);
       }},
      {"enum value",
       [&](HKEY k) {
         DWORD cch = 8;
         return RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
       }},
  };
  // Recreated before the checks: old handles must not reach the new key.
  DWORD disposition = 0;
  // Created again before the checks, so a stale handle that found its key by path would reach this
  // new key; the final check would catch that.
  HKEY again = Create(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\01", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_TRUE(ValueNames(again).empty());
  EXPECT_TRUE(SubkeyNames(again).empty());
  for (HKEY k : {active, sub}) {
    for (const auto& [what, call] : calls) {
      SCOPED_TRACE(what);
      EXPECT_EQ(call(k), ERROR_BADKEY);
    }
    // Closing an orphaned handle still succeeds and frees its slot, which TearDown needs.
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  }
  EXPECT_TRUE(ValueNames(again).empty()) << "a stale handle wrote into the new key";
  RegCloseKey(again);
  RegCloseKey(sibling);
}

// Concurrent writers, a churning create/delete and an enumerating reader
// lose no update and corrupt nothing.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  // Each thread writes keys K0 to K9 under T<t>, using j % 10 as the key; with 200 rounds each key
  // gets 20 values, VA to VT, from j / 10. Every name is built from single characters, which holds
  // because t and j % 10 stay below 10.
  constexpr int kThreads = 8, kRounds = 200, kKeys = 10;
  HKEY shared = Create(HKEY_LOCAL_MACHINE, u"Stress");
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int j = 0; j < kRounds; ++j) {
        std::u16string path = u"T" + std::u16string(1, char16_t(u'0' + t)) + u"\\K" +
                              std::u16string(1, char16_t(u'0' + j % kKeys));
        HKEY k = nullptr;
        if (RegCreateKeyExW(shared, path.c_str(), 0, nullptr, 0, 0, nullptr, &k, nullptr) !=
            ERROR_SUCCESS) {
          ++unexpected;
          continue;
        }
        std::u16string name = u"V" + std::u16string(1, char16_t(u'A' + j / kKeys));
        DWORD v = static_cast<DWORD>(j);
        if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != 0) {
          ++unexpected;
        }
        RegCloseKey(k);
        // Every round overwrites the thread's own value on the shared key, so the end must show
        // exactly 8 such names, one per thread.
        std::u16string mine = u"T" + std::u16string(1, char16_t(u'0' + t));
        if (RegSetValueExW(shared, mine.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) !=
            ERROR_SUCCESS) {
          ++unexpected;
        }
      }
    });
  }
  // Each pass deletes the Churn subtree under its own open handle, so a set through that handle
  // must give ERROR_BADKEY; any other answer counts as unexpected.
  std::thread churn([&] {
    while (!stop) {
      HKEY k = nullptr;
      if (RegCreateKeyExW(shared, u"Churn\\X", 0, nullptr, 0, 0, nullptr, &k, nullptr) != 0) {
        ++unexpected;
        continue;
      }
      RegDeleteKeyW(shared, u"Churn");
      BYTE b = 1;
      if (RegSetValueExW(k, u"V", 0, REG_BINARY, &b, 1) != ERROR_BADKEY) ++unexpected;
      RegCloseKey(k);
    }
  });
  // The shared key only gains values during the run, so each index the reader sees must be a
  // 4-byte REG_DWORD.
  std::thread reader([&] {
    while (!stop) {
      WCHAR name[16];
      for (DWORD i = 0;; ++i) {
        DWORD cch = 16, cb = 4, type = 0;
        BYTE data[4];
        LONG r = RegEnumValueW(shared, i, name, &cch, nullptr, &type, data, &cb);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || type != REG_DWORD || cb != 4) ++unexpected;
      }
    }
  });
  for (auto& w : writers) w.join();
  // Stop is raised only after the writers finish, so churn and the reader run during all of the
  // writing.
  stop = true;
  churn.join();
  reader.join();

  EXPECT_EQ(unexpected.load(), 0);
  std::vector<std::u16string> tops = ValueNames(shared);
  EXPECT_EQ(std::set<std::u16string>(tops.begin(), tops.end()).size(), size_t(kThreads));
  EXPECT_EQ(tops.size(), size_t(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    for (int m = 0; m < kKeys; ++m) {
      std::u16string path = u"Stress\\T" + std::u16string(1, char16_t(u'0' + t)) + u"\\K" +
                            std::u16string(1, char16_t(u'0' + m));
      std::vector<std::u16string> names = ValueNames(HKEY_LOCAL_MACHINE, path.c_str());
      // 200 rounds over 10 keys give 20 values per key, and they must appear in creation order
      // from VA onward.
      ASSERT_EQ(names.size(), size_t(kRounds / kKeys)) << t << "/" << m;
      for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], u"V" + std::u16string(1, char16_t(u'A' + i)));
      }
    }
  }
  RegCloseKey(shared);
}

// The .reg-style dump: keys depth-first in creation order, every type in
// its notation, escapes, and exact sizes visible.
TEST_F(RegistryTest, DumpFormat) {
  HKEY k0 = Create(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\ClientDrivers\\KAVOR_USBSER0");
  HKEY k1 = Create(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\ClientDrivers\\KAVOR_USBSER1");
  HKEY sub = Create(k0, u"Sub");
  Set(k0, u"Prefix", REG_SZ, Bytes(u"COM", true));
  Set(k0, u"Index", REG_DWORD, Le(2, 4));
  Set(k0, u"ClientInfo", REG_QWORD, Le(0x12345678, 8));
  Set(k0, u"Blob", REG_BINARY, {0x01, 0x02, 0xAB});
  Set(k0, u"Multi", REG_MULTI_SZ, Bytes(std::u16string_view(u"A\0B\0", 4), true));
  Set(k0, u"Short", REG_SZ, Bytes(u"AB", false));
  Set(k0, u"Word", REG_DWORD, {0x01, 0x00});
  Set(k0, u"Path\"q\\", REG_SZ, Bytes(u"C:\\x \"y\"", true));
  Set(k0, u"K\u00e4se", REG_SZ, Bytes(u"\u00e4", true));
  Set(k0, nullptr, REG_SZ, Bytes(u"d", true));
  Set(k0, u"Empty", REG_BINARY, {});
  Set(k0, u"Odd", 0x20, {0x7F});
  Set(k1, u"Tsp", REG_SZ, Bytes(u"Unimodem.dll", true));

  // Key paths use the stored spelling. Each key ends with a blank line, and a key with no values
  // still gets its header. Keys go depth-first, so Sub comes before USBSER1 though it was created
  // later. Strings with a terminator are quoted, with quotes and backslashes escaped and names in
  // UTF-8. An REG_SZ lacking its terminator, or a DWORD that is not 4 bytes, falls back to
  // hex(type) with its exact bytes. Type 0x20 prints as hex(20), and @ marks the default value.
  const std::string golden =
      "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\ClientDrivers]\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\ClientDrivers\\KAVOR_USBSER0]\n"
      "\"Prefix\"=\"COM\"\n"
      "\"Index\"=dword:00000002\n"
      "\"ClientInfo\"=hex(b):78,56,34,12,00,00,00,00\n"
      "\"Blob\"=hex:01,02,ab\n"
      "\"Multi\"=hex(7):41,00,00,00,42,00,00,00,00,00\n"
      "\"Short\"=hex(1):41,00,42,00\n"
      "\"Word\"=hex(4):01,00\n"
      "\"Path\\\"q\\\\\"=\"C:\\\\x \\\"y\\\"\"\n"
      "\"K\xc3\xa4se\"=\"\xc3\xa4\"\n"
      "@=\"d\"\n"
      "\"Empty\"=hex:\n"
      "\"Odd\"=hex(20):7f\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\ClientDrivers\\KAVOR_USBSER0\\Sub]\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\ClientDrivers\\KAVOR_USBSER1]\n"
      "\"Tsp\"=\"Unimodem.dll\"\n"
      "\n";
  EXPECT_EQ(registry_host::DumpRegistry(HKEY_LOCAL_MACHINE, u"drivers\\usb\\clientdrivers"),
            golden);
  EXPECT_EQ(registry_host::DumpRegistry(sub),
            "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\ClientDrivers\\KAVOR_USBSER0\\Sub]\n\n");
  // A missing key dumps as an empty string, while an empty root still prints its header.
  EXPECT_EQ(registry_host::DumpRegistry(HKEY_LOCAL_MACHINE, u"Drivers\\Nope"), "");
  EXPECT_EQ(registry_host::DumpRegistry(HKEY_CURRENT_USER), "[HKEY_CURRENT_USER]\n\n");
  for (HKEY k : {k0, k1, sub}) RegCloseKey(k);
}

// The fixture reset empties every root and drops the handles left open.
TEST_F(RegistryTest, ResetEmptiesEverything) {
  // Left open on purpose: the reset must drop it, so TearDown sees no open handles and the later
  // close of h reports an invalid handle.
  HKEY h = Create(HKEY_CURRENT_USER, u"ControlPanel\\Dial\\Locations");
  Set(HKEY_LOCAL_MACHINE, u"Top", REG_DWORD, Le(1, 4));
  registry_host::ResetRegistry();
  EXPECT_EQ(OpenKeyCount(), 0u);
  EXPECT_TRUE(SubkeyNames(HKEY_CURRENT_USER).empty());
  EXPECT_TRUE(ValueNames(HKEY_LOCAL_MACHINE).empty());
  EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
}

}  // namespace
