// Helpers shared by the service's unit tests and its whole-system dial
// tests: records filled the way a dialer fills them, the modem
// configuration, bounded waits on a handle, and a search of every byte the
// registry holds.
#pragma once

#include <gtest/gtest.h>
#include <ras.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ras/ras_host.h"

namespace rastest {

// The same text serves as the modem's subkey name under ExtModems, as its FriendlyName value and
// as the default device name of ModemEntry, so the entry written by a test and the configuration
// written here match by default.
constexpr char16_t kModem[] = u"kavormodem_com2";

// Zeroes the whole field, then copies at most capacity - 1 units, so the field always ends in a
// zero unit; with capacity 5 and u"abcdef" it holds "abcd" and a terminator. The copy treats
// char16_t and WCHAR as the same two-byte unit, as the u"" literals passed to the W calls here
// also do.
inline void Fill(WCHAR* field, size_t capacity, const std::u16string& text) {
  std::memset(field, 0, capacity * sizeof(WCHAR));
  std::memcpy(field, text.data(), std::min(text.size(), capacity - 1) * sizeof(WCHAR));
}

// Reads up to the first zero unit, so a field written by Fill comes back as the possibly shortened
// text.
inline std::u16string Text(const WCHAR* field) { return std::u16string(field); }

// The modem configuration as the device profile writes it.
inline void WriteModemConfig(const char16_t* port = u"COM2:",
                             const char16_t* init = u"AT&FE0V1&C1&D2") {
  HKEY key = nullptr;
  const std::u16string path = std::u16string(u"ExtModems\\") + kModem;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // Sizes count the terminator: u"COM2:" has 5 units, so it is stored as (5 + 1) * 2 = 12 bytes.
  auto sz = [&](const char16_t* name, const std::u16string& v) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                             static_cast<DWORD>((v.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  };
  sz(u"Port", port);
  sz(u"FriendlyName", kModem);
  // Stored as a 4-byte REG_DWORD, not as text like the other values.
  DWORD type = 1;
  ASSERT_EQ(RegSetValueExW(key, u"DeviceType", 0, REG_DWORD, reinterpret_cast<BYTE*>(&type), 4),
            ERROR_SUCCESS);
  sz(u"Init", init);
  sz(u"DialPrefix", u"ATDT");
  RegCloseKey(key);
}

// The default entry with the dialer's fields filled in.
inline RASENTRY ModemEntry(const std::u16string& device = kModem,
                           const std::u16string& phone = u"#777") {
  RASENTRY e;
  std::memset(&e, 0, sizeof(e));
  // The size has to be set before the query, because the call reads dwSize to learn which record
  // layout the caller passes.
  e.dwSize = sizeof(e);
  DWORD size = sizeof(e);
  // A null phonebook and an empty entry name ask for the default entry; the fields set below then
  // overwrite its options and device fields.
  EXPECT_EQ(RasGetEntryProperties(nullptr, u"", &e, &size, nullptr, nullptr), 0u);
  e.dwfOptions = 0x00400208;
  Fill(e.szDeviceType, RAS_MaxDeviceType + 1, u"modem");
  Fill(e.szDeviceName, RAS_MaxDeviceName + 1, device);
  Fill(e.szLocalPhoneNumber, RAS_MaxPhoneNumber + 1, phone);
  return e;
}

// The record is taken by value, so the caller's copy is never touched; the result is the RAS error
// code, 0 on success.
inline DWORD SetEntry(const std::u16string& name, RASENTRY e) {
  return RasSetEntryProperties(nullptr, name.c_str(), &e, sizeof(e), nullptr, 0);
}

inline RASDIALPARAMS Params(const std::u16string& entry, const std::u16string& phone = u"#777",
                            const std::u16string& user = u"", const std::u16string& password = u"") {
  // Zeroing first leaves the callback fields and every other field not set below at zero; with the
  // default empty user and password those fields stay all zero.
  RASDIALPARAMS p;
  std::memset(&p, 0, sizeof(p));
  p.dwSize = sizeof(p);
  Fill(p.szEntryName, RAS_MaxEntryName + 1, entry);
  Fill(p.szPhoneNumber, RAS_MaxPhoneNumber + 1, phone);
  Fill(p.szUserName, UNLEN + 1, user);
  Fill(p.szPassword, PWLEN + 1, password);
  return p;
}

// The result of RasGetConnectStatus together with the state and error it reported.
struct Status {
  DWORD result = 0;
  DWORD state = 0;
  DWORD error = 0;
};
inline Status QueryStatus(HRASCONN h) {
  // The record starts zeroed, so state and error read as 0 unless the call writes them; check
  // result before trusting them.
  RASCONNSTATUS s;
  std::memset(&s, 0, sizeof(s));
  s.dwSize = sizeof(s);
  Status out;
  out.result = RasGetConnectStatus(h, &s);
  out.state = s.rasconnstate;
  out.error = s.dwError;
  return out;
}

// Polls the status until pred holds or ms pass; the last status seen.
template <typename Pred>
Status WaitStatus(HRASCONN h, Pred pred, int ms) {
  // One query is always made, even for ms 0. The predicate is tested before the deadline, so a
  // match on the last poll is still returned. Polls come about 1 ms apart, so a 50 ms wait makes
  // at most about 50 of them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  Status s = QueryStatus(h);
  while (!pred(s) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s = QueryStatus(h);
  }
  return s;
}

// True once the status call no longer knows the handle; it is meant for use as WaitStatus(h, Gone,
// ms).
inline bool Gone(const Status& s) { return s.result == ERROR_INVALID_HANDLE; }

// Low byte first, the order the registry stores UTF-16 text in, so u"AB" becomes "A\0B\0" and can
// be searched for in AllRegistryBytes.
inline std::string Utf16Bytes(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Every key name, value name and value byte under a root, as one string.
inline void CollectRegistry(HKEY key, std::string& out) {
  // Values come before subkeys, and each subkey's name is appended before its contents, so the
  // walk is depth-first. The name and data sizes are reset on every pass because each call
  // overwrites them with the lengths it returned. The walk stops at the first index that does not
  // succeed.
  for (DWORD i = 0;; ++i) {
    WCHAR name[512];
    DWORD nameLen = 512;
    DWORD type = 0;
    std::vector<BYTE> data(64 * 1024);
    DWORD dataLen = static_cast<DWORD>(data.size());
    if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, data.data(), &dataLen) !=
        ERROR_SUCCESS) {
      break;
    }
    out += Utf16Bytes(std::u16string(name, nameLen));
    out.append(reinterpret_cast<const char*>(data.data()), dataLen);
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[512];
    DWORD nameLen = 512;
    if (RegEnumKeyExW(key, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    HKEY sub = nullptr;
    // A subkey that cannot be opened is skipped, and neither its name nor its contents are added.
    if (RegOpenKeyExW(key, name, 0, 0, &sub) != ERROR_SUCCESS) continue;
    out += Utf16Bytes(std::u16string(name, nameLen));
    CollectRegistry(sub, out);
    RegCloseKey(sub);
  }
}

inline std::string AllRegistryBytes() {
  std::string out;
  // The three roots are joined with no separator between them.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT}) {
    CollectRegistry(root, out);
  }
  return out;
}

// A plain byte search. A needle built with Utf16Bytes matches text stored as UTF-16 anywhere in
// the collected bytes.
inline bool Holds(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace rastest
