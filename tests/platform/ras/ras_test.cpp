// The remote access service against the registry stand-in alone: the phone
// book, names and record sizes, stored dial parameters and their password,
// handles, and the host knobs. No modem is plugged in here, so a dial that
// gets as far as its port finds none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ras.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/kernel_host.h"
#include "platform/ras/ras_host.h"
#include "platform/registry/registry_host.h"
#include "tests/platform/ras/ras_test_util.h"

namespace {

using namespace rastest;
using ras_host::Op;

// Fill byte for records handed to the service. A byte that still holds it after a call was not
// written, so comparing whole records shows exactly which bytes the service touched.
constexpr BYTE kPoison = 0xBD;

// Gives a record of type T with every byte set to kPoison except dwSize, which holds the real
// size. That lets the service's size check pass, so the call gets as far as writing into the
// record. T must have a dwSize field and be a plain struct that memset may fill.
template <typename T>
T Poisoned() {
  T r;
  std::memset(&r, kPoison, sizeof(r));
  r.dwSize = sizeof(T);
  return r;
}

// Copies the raw bytes of a record, padding included. EXPECT_EQ then compares records byte for
// byte and prints a mismatch as a byte list, without needing operator== on the Win32 structs.
template <typename T>
std::vector<uint8_t> BytesOf(const T& r) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(p, p + sizeof(T));
}

// Text dump of HKCU\Comm, where the phone book lives. Tests take it before and after calls to
// prove that refused calls stored nothing.
std::string EntryDump() { return registry_host::DumpRegistry(HKEY_CURRENT_USER, u"Comm"); }

// Each test starts from an empty registry, a reset service and no debug output, so tests depend
// neither on each other nor on their order.
class RasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_host::ResetRegistry();
    ras_host::Reset();
    kernel_host::ClearDebugOutput();
  }
  // Reset runs before the count check, so that check fails only if Reset leaves a connection
  // alive. The open-key check comes before the registry reset, so it still sees a RegCloseKey that
  // the test or the service never made.
  void TearDown() override {
    ras_host::Reset();
    EXPECT_EQ(ras_host::ConnectionCount(), 0u);
    EXPECT_EQ(registry_host::OpenKeyCount(), 0u) << "a key handle was left open";
    registry_host::ResetRegistry();
  }

  // A handle of a dial that failed after its port step (no port here).
  static HRASCONN FailedDialHandle(DWORD code) {
    // Arms the next dial to fail with code. The two checks below show that such a dial returns the
    // code and still hands out a handle, which later status and hang-up calls can use. Every
    // caller adds the Work entry first.
    ras_host::FailNextDial(code, true);
    RASDIALPARAMS p = Params(u"Work");
    HRASCONN h = nullptr;
    EXPECT_EQ(RasDial(nullptr, nullptr, &p, 0, nullptr, &h), code);
    EXPECT_NE(h, nullptr);
    return h;
  }
  // Most tests begin from one entry named Work, set through the service after the modem
  // configuration is written.
  void AddWorkEntry() {
    WriteModemConfig();
    ASSERT_EQ(SetEntry(u"Work", ModemEntry()), 0u);
  }
};

// The default entry "" comes back complete (every byte written, no poison
// left): a modem entry with PPP framing and IP, nothing else set; reading
// it writes nothing to the registry.
TEST_F(RasTest, DefaultEntryIsBuiltIn) {
  // Poisoned, so any byte the get left unwritten would differ from the expected record, which is
  // all zero apart from three fields.
  RASENTRY e = Poisoned<RASENTRY>();
  DWORD size = sizeof(e);
  // Starts nonzero, so the check for 0 below proves the get writes the device info size even
  // though no device buffer was given.
  DWORD deviceInfoSize = 0xDEADBEEF;
  ASSERT_EQ(RasGetEntryProperties(nullptr, u"", &e, &size, nullptr, &deviceInfoSize), 0u);
  EXPECT_EQ(size, 3472u);
  EXPECT_EQ(deviceInfoSize, 0u);
  // Built by zeroing and then setting only protocols, framing and device type. The default entry
  // is therefore a modem with IP and PPP, and every other byte, padding included, is zero.
  RASENTRY expected;
  std::memset(&expected, 0, sizeof(expected));
  expected.dwSize = 3472;
  expected.dwfNetProtocols = RASNP_Ip;
  expected.dwFramingProtocol = RASFP_Ppp;
  Fill(expected.szDeviceType, RAS_MaxDeviceType + 1, u"modem");
  EXPECT_EQ(BytesOf(e), BytesOf(expected));
  // An empty dump means reading the built-in entry created no key and no value under Comm.
  EXPECT_EQ(EntryDump(), "");

  // It cannot be overwritten.
  RASENTRY other = ModemEntry(u"other", u"123");
  // The empty name refuses a set. The get that follows shows the built-in record came through
  // unchanged.
  EXPECT_EQ(RasSetEntryProperties(nullptr, u"", &other, sizeof(other), nullptr, 0),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  size = sizeof(e);
  ASSERT_EQ(RasGetEntryProperties(nullptr, u"", &e, &size, nullptr, nullptr), 0u);
  EXPECT_EQ(BytesOf(e), BytesOf(expected));
}

// An entry is kept as one binary value under Comm\RasBook\<name>, found
// again under any case of its name, and a second set replaces it whole.
TEST_F(RasTest, EntryRoundTripThroughTheRegistry) {
  RASENTRY first = ModemEntry(kModem, u"#777");
  // A DNS address makes this record differ from a plain modem entry, so the raw comparison below
  // shows the whole record was stored, not just defaults.
  first.ipaddrDns = {10, 0, 0, 1};
  ASSERT_EQ(SetEntry(u"Work", first), 0u);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Comm\\RasBook\\Work", 0, 0, &key), ERROR_SUCCESS);
  // The buffer is larger than any record here. cb comes back as the stored length, and the resize
  // trims to it before the comparison.
  std::vector<BYTE> stored(4000);
  DWORD type = 0;
  DWORD cb = static_cast<DWORD>(stored.size());
  ASSERT_EQ(RegQueryValueExW(key, u"Entry", nullptr, &type, stored.data(), &cb), ERROR_SUCCESS);
  RegCloseKey(key);
  stored.resize(cb);
  EXPECT_EQ(type, REG_BINARY);
  // The Entry value is REG_BINARY and holds exactly the bytes that were passed in, with no header
  // and no conversion.
  EXPECT_EQ(stored, BytesOf(first));

  RASENTRY back = Poisoned<RASENTRY>();
  DWORD size = sizeof(back);
  // The entry was set as "Work" and is asked for as "WORK": lookup ignores case.
  ASSERT_EQ(RasGetEntryProperties(nullptr, u"WORK", &back, &size, nullptr, nullptr), 0u);
  EXPECT_EQ(BytesOf(back), BytesOf(first));

  RASENTRY second = ModemEntry(kModem, u"*99#");
  // A set under a lower-case spelling replaces the whole record. The subkey list below still holds
  // one key, spelled as it was first created.
  ASSERT_EQ(SetEntry(u"work", second), 0u);
  back = Poisoned<RASENTRY>();
  // size still holds the value the previous get wrote back.
  ASSERT_EQ(RasGetEntryProperties(nullptr, u"Work", &back, &size, nullptr, nullptr), 0u);
  EXPECT_EQ(BytesOf(back), BytesOf(second));
  EXPECT_THAT(registry_host::SubkeyNames(HKEY_CURRENT_USER, u"Comm\\RasBook"),
              ::testing::ElementsAre(u"Work"));
}

// Names: up to 20 characters; longer, null, a backslash, or empty for a
// set are refused before anything is written.
TEST_F(RasTest, EntryNames) {
  // Twenty and twenty-one characters sit on either side of the length limit.
  const std::u16string twenty(20, u'n');
  const std::u16string twentyOne(21, u'n');
  struct Case {
    const char16_t* label;
    const char16_t* name;
    DWORD set;
    // The outcome of a get after the set. The empty name gets 0 because "" is the built-in default
    // entry, not because its set stored anything.
    DWORD get;  // after the set
  } cases[] = {
      {u"twenty", twenty.c_str(), 0, 0},
      {u"twenty-one", twentyOne.c_str(), ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {u"empty", u"", ERROR_INVALID_PARAMETER, 0},
      {u"null", nullptr, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {u"backslash", u"a\\b", ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {u"spaces", u"My ISP (home)", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kernel_host::ToUtf8(c.label));
    RASENTRY e = ModemEntry();
    EXPECT_EQ(RasSetEntryProperties(nullptr, c.name, &e, sizeof(e), nullptr, 0), c.set);
    RASENTRY back = Poisoned<RASENTRY>();
    DWORD size = sizeof(back);
    EXPECT_EQ(RasGetEntryProperties(nullptr, c.name, &back, &size, nullptr, nullptr), c.get);
  }
  // Only the two accepted names made keys. Every refused set wrote nothing.
  EXPECT_THAT(registry_host::SubkeyNames(HKEY_CURRENT_USER, u"Comm\\RasBook"),
              ::testing::ElementsAre(twenty, u"My ISP (home)"));
  RASENTRY back = Poisoned<RASENTRY>();
  DWORD size = sizeof(back);
  EXPECT_EQ(RasGetEntryProperties(nullptr, u"Elsewhere", &back, &size, nullptr, nullptr),
            static_cast<DWORD>(ERROR_CANNOT_FIND_PHONEBOOK_ENTRY));
}

// Record sizes and null pointers of every call, each refused with its code,
// the size argument set where one goes back, the output untouched, and
// nothing stored.
TEST_F(RasTest, RecordsAndPointersAreChecked) {
  // The book is captured after Work is added, and the call record is cleared, so only the cases
  // below are measured against it.
  AddWorkEntry();
  const std::string bookBefore = EntryDump();
  ras_host::ClearCalls();
  struct Case {
    const char* label;
    // Each case returns the service's result and may copy its size argument into sizeOut. Cases
    // without a size argument leave it at 0, and their expected value is 0.
    std::function<DWORD(DWORD& sizeOut)> call;
    DWORD expected;
    DWORD sizeOut;  // the size argument after the call, where it has one
  };
  const Case cases[] = {
      {"get: null size", [](DWORD&) {
         RASENTRY e = Poisoned<RASENTRY>();
         return RasGetEntryProperties(nullptr, u"Work", &e, nullptr, nullptr, nullptr);
       }, ERROR_INVALID_PARAMETER, 0},
      {"get: null record asks the size", [](DWORD& s) {
         // A null record with a size of 0 asks for the size: the call refuses with
         // ERROR_BUFFER_TOO_SMALL and writes back 3472.
         s = 0;
         return RasGetEntryProperties(nullptr, u"Work", nullptr, &s, nullptr, nullptr);
       }, ERROR_BUFFER_TOO_SMALL, 3472},
      {"get: buffer one byte short", [](DWORD& s) {
         RASENTRY e = Poisoned<RASENTRY>();
         const RASENTRY before = e;
         // One byte short: refused, the needed size written back, and the record still poisoned
         // byte for byte.
         s = sizeof(e) - 1;
         DWORD r = RasGetEntryProperties(nullptr, u"Work", &e, &s, nullptr, nullptr);
         EXPECT_EQ(BytesOf(e), BytesOf(before));
         return r;
       }, ERROR_BUFFER_TOO_SMALL, 3472},
      {"get: record size wrong", [](DWORD& s) {
         RASENTRY e = Poisoned<RASENTRY>();
         // The buffer is large enough, but dwSize says 3468, so the call refuses with
         // ERROR_INVALID_SIZE. The needed size is still written back.
         e.dwSize = 3468;
         s = sizeof(e);
         return RasGetEntryProperties(nullptr, u"Work", &e, &s, nullptr, nullptr);
       }, ERROR_INVALID_SIZE, 3472},
      {"get: device buffer without its size", [](DWORD& s) {
         RASENTRY e = Poisoned<RASENTRY>();
         BYTE info[16];
         s = sizeof(e);
         // A device info buffer without a pointer for its size is refused.
         return RasGetEntryProperties(nullptr, u"Work", &e, &s, info, nullptr);
       }, ERROR_INVALID_PARAMETER, 3472},
      {"set: null record", [](DWORD&) {
         return RasSetEntryProperties(nullptr, u"Other", nullptr, 3472, nullptr, 0);
       }, ERROR_INVALID_PARAMETER, 0},
      {"set: size argument wrong", [](DWORD&) {
         RASENTRY e = ModemEntry();
         // The size argument is one byte short of the record. The record's own dwSize is checked
         // separately in the next case.
         return RasSetEntryProperties(nullptr, u"Other", &e, 3471, nullptr, 0);
       }, ERROR_INVALID_SIZE, 0},
      {"set: record size wrong", [](DWORD&) {
         RASENTRY e = ModemEntry();
         e.dwSize = 100;
         return RasSetEntryProperties(nullptr, u"Other", &e, sizeof(e), nullptr, 0);
       }, ERROR_INVALID_SIZE, 0},
      {"set: device name not terminated", [](DWORD&) {
         RASENTRY e = ModemEntry();
         // The device name array is filled to its last element, with no terminator anywhere.
         for (WCHAR& c : e.szDeviceName) c = u'x';
         return RasSetEntryProperties(nullptr, u"Other", &e, sizeof(e), nullptr, 0);
       }, ERROR_INVALID_PARAMETER, 0},
      {"set: device size without a buffer", [](DWORD&) {
         RASENTRY e = ModemEntry();
         // A nonzero device info size with a null buffer is refused.
         return RasSetEntryProperties(nullptr, u"Other", &e, sizeof(e), nullptr, 8);
       }, ERROR_INVALID_PARAMETER, 0},
      {"store: null record", [](DWORD&) {
         return RasSetEntryDialParams(nullptr, nullptr, FALSE);
       }, ERROR_INVALID_PARAMETER, 0},
      {"store: record size wrong", [](DWORD&) {
         RASDIALPARAMS p = Params(u"Work", u"", u"u", u"p");
         p.dwSize = 1460;
         return RasSetEntryDialParams(nullptr, &p, FALSE);
       }, ERROR_INVALID_SIZE, 0},
      {"store: unknown entry", [](DWORD&) {
         RASDIALPARAMS p = Params(u"Other", u"", u"u", u"p");
         return RasSetEntryDialParams(nullptr, &p, FALSE);
       }, ERROR_CANNOT_FIND_PHONEBOOK_ENTRY, 0},
      {"store: the default entry", [](DWORD&) {
         // The built-in default entry cannot hold dial parameters. It answers as if it were not
         // found.
         RASDIALPARAMS p = Params(u"", u"", u"u", u"p");
         return RasSetEntryDialParams(nullptr, &p, FALSE);
       }, ERROR_CANNOT_FIND_PHONEBOOK_ENTRY, 0},
      {"store: entry name not terminated", [](DWORD&) {
         RASDIALPARAMS p = Params(u"Work", u"", u"u", u"p");
         // The entry name array is filled with no terminator.
         for (WCHAR& c : p.szEntryName) c = u'W';
         return RasSetEntryDialParams(nullptr, &p, FALSE);
       }, ERROR_INVALID_PARAMETER, 0},
      {"get params: null flag", [](DWORD&) {
         RASDIALPARAMS p = Params(u"Work");
         return RasGetEntryDialParams(nullptr, &p, nullptr);
       }, ERROR_INVALID_PARAMETER, 0},
      {"get params: null record", [](DWORD&) {
         // Starts at 7 so a written flag would show. The call is refused before that for the null
         // record.
         BOOL f = 7;
         return RasGetEntryDialParams(nullptr, nullptr, &f);
       }, ERROR_INVALID_PARAMETER, 0},
      {"get params: record size wrong", [](DWORD&) {
         RASDIALPARAMS p = Params(u"Work");
         p.dwSize = 0;
         BOOL f = 7;
         return RasGetEntryDialParams(nullptr, &p, &f);
       }, ERROR_INVALID_SIZE, 0},
      {"get params: unknown entry", [](DWORD&) {
         RASDIALPARAMS p = Params(u"Other");
         BOOL f = 7;
         return RasGetEntryDialParams(nullptr, &p, &f);
       }, ERROR_CANNOT_FIND_PHONEBOOK_ENTRY, 0},
      {"dial: null record", [](DWORD&) {
         HRASCONN h = nullptr;
         DWORD r = RasDial(nullptr, nullptr, nullptr, 0, nullptr, &h);
         EXPECT_EQ(h, nullptr);
         return r;
       }, ERROR_INVALID_PARAMETER, 0},
      {"dial: null handle place", [](DWORD&) {
         RASDIALPARAMS p = Params(u"Work");
         return RasDial(nullptr, nullptr, &p, 0, nullptr, nullptr);
       }, ERROR_INVALID_PARAMETER, 0},
      {"dial: record size wrong", [](DWORD&) {
         RASDIALPARAMS p = Params(u"Work");
         p.dwSize = 1464 + 4;
         HRASCONN h = nullptr;
         DWORD r = RasDial(nullptr, nullptr, &p, 0, nullptr, &h);
         EXPECT_EQ(h, nullptr);
         return r;
       }, ERROR_INVALID_SIZE, 0},
      {"dial: handle place not empty", [](DWORD&) {
         RASDIALPARAMS p = Params(u"Work");
         // The handle place must start null. Otherwise the dial is refused and the place keeps its
         // value.
         HRASCONN h = reinterpret_cast<HRASCONN>(0x1234);
         DWORD r = RasDial(nullptr, nullptr, &p, 0, nullptr, &h);
         EXPECT_EQ(h, reinterpret_cast<HRASCONN>(0x1234));
         return r;
       }, ERROR_INVALID_PARAMETER, 0},
      {"dial: a notifier", [](DWORD&) {
         RASDIALPARAMS p = Params(u"Work");
         HRASCONN h = nullptr;
         int notifier = 0;
         // A notifier type of 1 with a pointer is refused. The dials that succeed in this file all
         // pass type 0 and a null notifier.
         return RasDial(nullptr, nullptr, &p, 1, &notifier, &h);
       }, ERROR_INVALID_PARAMETER, 0},
      {"dial: extensions", [](DWORD&) {
         RASDIALPARAMS p = Params(u"Work");
         HRASCONN h = nullptr;
         // An extensions record is refused even when everything else is valid.
         DWORD extensions[8] = {32};
         return RasDial(reinterpret_cast<LPRASDIALEXTENSIONS>(extensions), nullptr, &p, 0,
                        nullptr, &h);
       }, ERROR_INVALID_PARAMETER, 0},
      {"status: null record", [](DWORD&) {
         // Status needs a real handle, so each of the two status cases makes a failed dial. They
         // are the only cases that create connections, as the count after the loop checks.
         return RasGetConnectStatus(FailedDialHandle(ERROR_NO_CARRIER), nullptr);
       }, ERROR_INVALID_PARAMETER, 0},
      {"status: record size wrong", [](DWORD&) {
         RASCONNSTATUS s = Poisoned<RASCONNSTATUS>();
         // The wrong dwSize leaves every poisoned byte of the status record unwritten.
         s.dwSize = 300;
         const RASCONNSTATUS before = s;
         DWORD r = RasGetConnectStatus(FailedDialHandle(ERROR_NO_CARRIER), &s);
         EXPECT_EQ(BytesOf(s), BytesOf(before));
         return r;
       }, ERROR_INVALID_SIZE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DWORD sizeOut = 0;
    EXPECT_EQ(c.call(sizeOut), c.expected);
    EXPECT_EQ(sizeOut, c.sizeOut);
  }
  // After all the refused calls, the phone book dump must still match the snapshot.
  EXPECT_EQ(EntryDump(), bookBefore) << "a refused call changed the phone book";
  // Only the two status cases made handles (their dials, by the knob).
  EXPECT_EQ(ras_host::ConnectionCount(), 2u);
}

// Stored dial parameters: the user name beside the entry, the password only
// as a flag; the get never gives its text back, the remove flag forgets it,
// and the entry name finds them in any case.
TEST_F(RasTest, StoredDialParams) {
  AddWorkEntry();
  RASDIALPARAMS p = Params(u"Work", u"#777", u"alice", u"open sesame");
  ASSERT_EQ(RasSetEntryDialParams(nullptr, &p, FALSE), 0u);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Comm\\RasBook\\Work", 0, 0, &key), ERROR_SUCCESS);
  // After the store, the key holds only Entry and UserName. The password is no registry value,
  // only a flag the get reports.
  EXPECT_THAT(registry_host::ValueNames(key), ::testing::ElementsAre(u"Entry", u"UserName"));
  RegCloseKey(key);

  // Each step may store first (when user is set), then reads back under the spelling in asked, and
  // checks the user name and the password flag.
  struct Step {
    const char* label;
    const char16_t* user;
    const char16_t* password;
    BOOL remove;
    const char16_t* asked;
    const char16_t* userBack;
    BOOL stored;
  } steps[] = {
      {"stored", nullptr, nullptr, FALSE, u"WORK", u"alice", TRUE},
      {"removed", u"alice", u"ignored", TRUE, u"Work", u"alice", FALSE},
      {"new user, empty password kept", u"bob", u"", FALSE, u"work", u"bob", TRUE},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    if (s.user) {
      RASDIALPARAMS q = Params(u"Work", u"", s.user, s.password);
      ASSERT_EQ(RasSetEntryDialParams(nullptr, &q, s.remove), 0u);
    }
    // Poisoned with only the entry name filled. The checks below show the get writes the user
    // name, empties the phone number and zeroes every password element.
    RASDIALPARAMS back = Poisoned<RASDIALPARAMS>();
    Fill(back.szEntryName, RAS_MaxEntryName + 1, s.asked);
    // Starts at 7, so both TRUE and FALSE show that the get wrote the flag.
    BOOL flag = 7;
    ASSERT_EQ(RasGetEntryDialParams(nullptr, &back, &flag), 0u);
    EXPECT_EQ(flag, s.stored);
    EXPECT_EQ(Text(back.szUserName), s.userBack);
    EXPECT_EQ(Text(back.szPhoneNumber), u"");
    EXPECT_EQ(std::vector<WCHAR>(std::begin(back.szPassword), std::end(back.szPassword)),
              std::vector<WCHAR>(PWLEN + 1, 0))
        << "the password field is cleared, never filled";
  }
}

// The password is a secret: after storing it, getting it and dialling with
// it, no byte of the registry (names, values, the dump) and no debug output
// holds its text, in UTF-16 or UTF-8; the user name stored the same way is
// there, so the search does see the stored values.
TEST_F(RasTest, PasswordNeverLeavesServiceMemory) {
  AddWorkEntry();
  // Non-ASCII, so the password's UTF-8 and UTF-16 forms differ and both must be searched.
  const std::u16string password = u"Pa55-wörd_7x";
  const std::u16string user = u"user-4711";
  RASDIALPARAMS p = Params(u"Work", u"#777", user, password);
  ASSERT_EQ(RasSetEntryDialParams(nullptr, &p, FALSE), 0u);
  RASDIALPARAMS back = Params(u"Work");
  BOOL flag = FALSE;
  ASSERT_EQ(RasGetEntryDialParams(nullptr, &back, &flag), 0u);
  ASSERT_TRUE(flag);
  HRASCONN h = nullptr;
  // The dial fails only at the port, with no modem present, after it was handed the password.
  EXPECT_EQ(RasDial(nullptr, nullptr, &p, 0, nullptr, &h),
            static_cast<DWORD>(ERROR_DEVICE_DOES_NOT_EXIST));

  const std::string utf8 = kernel_host::ToUtf8(password);
  const std::string utf16 = Utf16Bytes(password);
  // Raw bytes of every key and value and the text dumps of both hives are searched. Finding the
  // user name there proves the search reaches stored values at all.
  const std::string raw = AllRegistryBytes();
  const std::string dump = registry_host::DumpRegistry(HKEY_CURRENT_USER) +
                           registry_host::DumpRegistry(HKEY_LOCAL_MACHINE);
  EXPECT_TRUE(Holds(raw, Utf16Bytes(user)));
  EXPECT_TRUE(Holds(dump, kernel_host::ToUtf8(user)));
  for (const std::string* where : {&raw, &dump}) {
    EXPECT_FALSE(Holds(*where, utf8));
    EXPECT_FALSE(Holds(*where, utf16));
  }
  // Debug output is searched both as UTF-16 text and in its UTF-8 form.
  EXPECT_EQ(kernel_host::DebugOutput().find(password), std::u16string::npos);
  EXPECT_FALSE(Holds(kernel_host::DebugOutputUtf8(), utf8));
}

// Dials that fail before a port is theirs give no handle: unknown entry, a
// device with no modem configuration or of another type, and a port that
// does not exist (no modem here).
TEST_F(RasTest, DialRefusedBeforeThePort) {
  AddWorkEntry();
  RASENTRY notModem = ModemEntry();
  // A device type other than modem.
  Fill(notModem.szDeviceType, RAS_MaxDeviceType + 1, u"isdn");
  ASSERT_EQ(SetEntry(u"Isdn", notModem), 0u);
  // A device name for which no modem configuration exists.
  ASSERT_EQ(SetEntry(u"Nowhere", ModemEntry(u"no such modem")), 0u);
  struct Case {
    const char16_t* entry;
    DWORD expected;
  } cases[] = {
      {u"Unknown", ERROR_CANNOT_FIND_PHONEBOOK_ENTRY},
      {u"Nowhere", ERROR_DEVICE_DOES_NOT_EXIST},
      {u"Isdn", ERROR_DEVICE_DOES_NOT_EXIST},
      {u"", ERROR_DEVICE_DOES_NOT_EXIST},  // the default entry names no device
      {u"Work", ERROR_DEVICE_DOES_NOT_EXIST},  // COM2: is not there
  };
  // For each refused dial the handle stays null and no connection exists.
  for (const Case& c : cases) {
    SCOPED_TRACE(kernel_host::ToUtf8(c.entry));
    RASDIALPARAMS p = Params(c.entry);
    HRASCONN h = nullptr;
    EXPECT_EQ(RasDial(nullptr, nullptr, &p, 0, nullptr, &h), c.expected);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(ras_host::ConnectionCount(), 0u);
  }
}

// Handles: unknown ones are refused with 6 by hang-up and status; a failed
// dial's handle reports its error until hung up, then is refused too, and a
// hang-up while its teardown runs is taken without a second teardown.
TEST_F(RasTest, HandleLifetime) {
  AddWorkEntry();
  // Both null and a made-up value are unknown handles. Hang-up and status refuse them, and the
  // status record stays poisoned.
  for (HRASCONN bogus : {static_cast<HRASCONN>(nullptr), reinterpret_cast<HRASCONN>(0x5A5A5A5A)}) {
    EXPECT_EQ(RasHangUp(bogus), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    RASCONNSTATUS s = Poisoned<RASCONNSTATUS>();
    const RASCONNSTATUS before = s;
    EXPECT_EQ(RasGetConnectStatus(bogus, &s), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(BytesOf(s), BytesOf(before));
  }

  HRASCONN first = FailedDialHandle(ERROR_LINE_BUSY);
  HRASCONN second = FailedDialHandle(ERROR_NO_DIALTONE);
  EXPECT_NE(first, second);
  RASCONNSTATUS s = Poisoned<RASCONNSTATUS>();
  // A failed dial's handle reports Disconnected with the dial's error code.
  ASSERT_EQ(RasGetConnectStatus(first, &s), 0u);
  EXPECT_EQ(s.rasconnstate, RASCS_Disconnected);
  EXPECT_EQ(s.dwError, static_cast<DWORD>(ERROR_LINE_BUSY));
  EXPECT_EQ(std::vector<uint8_t>(s.reserved12, s.reserved12 + sizeof(s.reserved12)),
            std::vector<uint8_t>(sizeof(s.reserved12), kPoison))
      << "only state and error are the service's to write";

  // Holds the next teardown so the following calls land while it runs. During that time a second
  // hang-up returns 0, and status still answers Disconnected.
  ras_host::HoldTeardown(2);
  ASSERT_EQ(RasHangUp(first), 0u);
  EXPECT_EQ(RasHangUp(first), 0u) << "a hang-up during the teardown";
  for (int i = 0; i < 2; ++i) {
    Status st = QueryStatus(first);
    EXPECT_EQ(st.result, 0u);
    EXPECT_EQ(st.state, static_cast<DWORD>(RASCS_Disconnected));
  }
  // Waits up to 3000 for the handle to be gone. After that, hang-up refuses it like any unknown
  // handle.
  EXPECT_TRUE(Gone(WaitStatus(first, Gone, 3000)));
  EXPECT_EQ(RasHangUp(first), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The other connection is not touched.
  Status other = QueryStatus(second);
  EXPECT_EQ(other.result, 0u);
  EXPECT_EQ(other.error, static_cast<DWORD>(ERROR_NO_DIALTONE));
  EXPECT_EQ(ras_host::ConnectionCount(), 1u);
  ASSERT_EQ(RasHangUp(second), 0u);
  EXPECT_TRUE(Gone(WaitStatus(second, Gone, 3000)));
  EXPECT_EQ(ras_host::ConnectionCount(), 0u);
}

// FailNext answers the next call of its kind with the code and does nothing
// else; the call after it is served as usual.
TEST_F(RasTest, FailNextAnswersOnceAndDoesNothingElse) {
  AddWorkEntry();
  RASDIALPARAMS stored = Params(u"Work", u"", u"carol", u"pw");
  // Stored first, so the store-params case can show that a failed store left the user name and the
  // flag as they were.
  ASSERT_EQ(RasSetEntryDialParams(nullptr, &stored, FALSE), 0u);
  const DWORD code = 1234;
  struct Case {
    Op op;
    const char* label;
    std::function<DWORD(bool knob)> call;  // knob: the failed call
    std::function<void()> untouched;  // checked after the failed call
  };
  // Made before the book snapshot, so the status and hang-up cases have a live connection and the
  // snapshot already includes everything the dial did.
  HRASCONN live = FailedDialHandle(ERROR_NO_CARRIER);
  const std::string book = EntryDump();
  const Case cases[] = {
      {Op::kGetEntry, "get entry", [](bool knob) {
         RASENTRY e = Poisoned<RASENTRY>();
         const RASENTRY before = e;
         DWORD size = sizeof(e);
         DWORD r = RasGetEntryProperties(nullptr, u"Work", &e, &size, nullptr, nullptr);
         if (knob) {
           EXPECT_EQ(BytesOf(e), BytesOf(before));
         }
         return r;
       }, [] {}},
      {Op::kSetEntry, "set entry", [](bool) { return SetEntry(u"Home", ModemEntry()); },
       [&] { EXPECT_EQ(EntryDump(), book); }},
      {Op::kStoreParams, "store params", [](bool) {
         RASDIALPARAMS p = Params(u"Work", u"", u"mallory", u"x");
         return RasSetEntryDialParams(nullptr, &p, TRUE);
       }, [] {
         RASDIALPARAMS p = Params(u"Work");
         BOOL flag = FALSE;
         ASSERT_EQ(RasGetEntryDialParams(nullptr, &p, &flag), 0u);
         EXPECT_EQ(Text(p.szUserName), u"carol");
         EXPECT_TRUE(flag);
       }},
      {Op::kGetParams, "get params", [](bool knob) {
         RASDIALPARAMS p = Poisoned<RASDIALPARAMS>();
         Fill(p.szEntryName, RAS_MaxEntryName + 1, u"Work");
         const RASDIALPARAMS before = p;
         BOOL flag = 7;
         DWORD r = RasGetEntryDialParams(nullptr, &p, &flag);
         if (knob) {
           EXPECT_EQ(BytesOf(p), BytesOf(before));
           EXPECT_EQ(flag, 7);
         }
         return r;
       }, [] {}},
      {Op::kDial, "dial", [](bool) {
         RASDIALPARAMS p = Params(u"Work");
         HRASCONN h = nullptr;
         DWORD r = RasDial(nullptr, nullptr, &p, 0, nullptr, &h);
         EXPECT_EQ(h, nullptr);
         return r;
       }, [] { EXPECT_EQ(ras_host::ConnectionCount(), 1u) << "only the earlier failed dial"; }},
      {Op::kStatus, "status", [&](bool knob) {
         RASCONNSTATUS s = Poisoned<RASCONNSTATUS>();
         const RASCONNSTATUS before = s;
         DWORD r = RasGetConnectStatus(live, &s);
         if (knob) {
           EXPECT_EQ(BytesOf(s), BytesOf(before));
         }
         return r;
       }, [] {}},
      {Op::kHangUp, "hang-up", [&](bool) { return RasHangUp(live); }, [&] {
         Status st = QueryStatus(live);
         EXPECT_EQ(st.result, 0u);
         EXPECT_EQ(st.error, static_cast<DWORD>(ERROR_NO_CARRIER)) << "still the failed dial";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case arms the knob, expects the code from the armed call, checks that nothing changed,
    // then expects a normally served answer, one that is not the code.
    ras_host::FailNext(c.op, code);
    EXPECT_EQ(c.call(true), code);
    c.untouched();
    EXPECT_NE(c.call(false), code) << "the knob answers one call only";
  }
}

// AnswerStatus gives its code to the next N queries without writing the
// record, then the service answers again.
TEST_F(RasTest, AnswerStatusForNQueries) {
  AddWorkEntry();
  HRASCONN h = FailedDialHandle(ERROR_NO_ANSWER);
  // The next two status queries get ERROR_FROM_DEVICE with the record unwritten. The third is
  // served normally: 0 and the dial's own error.
  ras_host::AnswerStatus(ERROR_FROM_DEVICE, 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    RASCONNSTATUS s = Poisoned<RASCONNSTATUS>();
    const RASCONNSTATUS before = s;
    EXPECT_EQ(RasGetConnectStatus(h, &s), static_cast<DWORD>(ERROR_FROM_DEVICE));
    EXPECT_EQ(BytesOf(s), BytesOf(before));
  }
  Status st = QueryStatus(h);
  EXPECT_EQ(st.result, 0u);
  EXPECT_EQ(st.error, static_cast<DWORD>(ERROR_NO_ANSWER));
}

// The call record keeps each call's arguments as the service got them,
// records before the service wrote into them, and the result.
TEST_F(RasTest, CallRecordKeepsArguments) {
  AddWorkEntry();
  // Cleared after AddWorkEntry, so its set is not counted and the record holds exactly the six
  // calls below.
  ras_host::ClearCalls();
  RASENTRY e = Poisoned<RASENTRY>();
  // Bytes taken before the get writes into e. The record must hold these, the input as passed, not
  // the output.
  const std::vector<uint8_t> entryIn = BytesOf(e);
  DWORD size = sizeof(e);
  ASSERT_EQ(RasGetEntryProperties(nullptr, u"Work", &e, &size, nullptr, nullptr), 0u);
  const std::u16string longName = u"A name longer than twenty";
  EXPECT_EQ(RasSetEntryProperties(nullptr, longName.c_str(), &e, sizeof(e), nullptr, 0),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  RASDIALPARAMS p = Params(u"Work", u"555", u"dave", u"pw");
  ASSERT_EQ(RasSetEntryDialParams(nullptr, &p, TRUE), 0u);
  HRASCONN h = FailedDialHandle(ERROR_LINE_BUSY);
  RASCONNSTATUS s = Poisoned<RASCONNSTATUS>();
  const std::vector<uint8_t> statusIn = BytesOf(s);
  ASSERT_EQ(RasGetConnectStatus(h, &s), 0u);
  ASSERT_EQ(RasHangUp(h), 0u);

  const std::vector<ras_host::Call> calls = ras_host::Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].op, Op::kGetEntry);
  EXPECT_TRUE(calls[0].phonebookNull);
  EXPECT_EQ(calls[0].entry, u"Work");
  EXPECT_EQ(calls[0].record, entryIn);
  EXPECT_EQ(calls[0].size, 3472u);
  EXPECT_TRUE(calls[0].deviceInfoNull);
  EXPECT_EQ(calls[0].result, 0u);

  EXPECT_EQ(calls[1].op, Op::kSetEntry);
  EXPECT_EQ(calls[1].entry, longName) << "the whole text, as passed";
  // By now e holds the get's output, and the refused set with an over-long name is recorded with
  // that record and the whole name.
  EXPECT_EQ(calls[1].record, BytesOf(e));
  EXPECT_EQ(calls[1].size, 3472u);
  EXPECT_EQ(calls[1].result, static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  EXPECT_EQ(calls[2].op, Op::kStoreParams);
  EXPECT_EQ(calls[2].entry, u"Work");
  EXPECT_EQ(calls[2].record, BytesOf(p));
  EXPECT_EQ(calls[2].flag, TRUE);

  EXPECT_EQ(calls[3].op, Op::kDial);
  EXPECT_EQ(calls[3].entry, u"Work");
  // The dial made inside FailedDialHandle is recorded with the handle it returned.
  EXPECT_EQ(calls[3].handle, h);
  EXPECT_EQ(calls[3].notifierType, 0u);
  EXPECT_TRUE(calls[3].notifierNull);
  EXPECT_TRUE(calls[3].extensionsNull);
  EXPECT_EQ(calls[3].result, static_cast<DWORD>(ERROR_LINE_BUSY));

  EXPECT_EQ(calls[4].op, Op::kStatus);
  EXPECT_EQ(calls[4].handle, h);
  EXPECT_EQ(calls[4].record, statusIn);
  EXPECT_EQ(calls[5].op, Op::kHangUp);
  EXPECT_EQ(calls[5].handle, h);
  EXPECT_EQ(calls[5].result, 0u);
}

// Reset ends every connection, also one whose teardown is held, clears the
// knobs, the call record and the stored passwords.
TEST_F(RasTest, ResetEndsEverything) {
  AddWorkEntry();
  RASDIALPARAMS p = Params(u"Work", u"", u"erin", u"pw");
  ASSERT_EQ(RasSetEntryDialParams(nullptr, &p, FALSE), 0u);
  HRASCONN held = FailedDialHandle(ERROR_NO_CARRIER);
  FailedDialHandle(ERROR_LINE_BUSY);
  // The hang-up's teardown is held long, so Reset must end a connection whose teardown is still
  // running.
  ras_host::HoldTeardown(1000);
  ASSERT_EQ(RasHangUp(held), 0u);
  // Three knobs armed with 99. The dial at the end returning ERROR_DEVICE_DOES_NOT_EXIST shows the
  // dial knob was cleared.
  ras_host::FailNext(Op::kGetParams, 99);
  ras_host::AnswerStatus(99, 5);
  ras_host::FailNextDial(99, false);
  // Two connections: the held one and the busy one, whose handle is dropped.
  EXPECT_EQ(ras_host::ConnectionCount(), 2u);

  ras_host::Reset();
  EXPECT_EQ(ras_host::ConnectionCount(), 0u);
  EXPECT_TRUE(ras_host::Calls().empty());
  EXPECT_TRUE(Gone(QueryStatus(held)));
  RASDIALPARAMS back = Params(u"Work");
  BOOL flag = TRUE;
  // After Reset the stored password is gone, so the flag is FALSE. The user name, kept in the
  // registry, survives.
  ASSERT_EQ(RasGetEntryDialParams(nullptr, &back, &flag), 0u);
  EXPECT_FALSE(flag) << "the password went with the reset";
  EXPECT_EQ(Text(back.szUserName), u"erin") << "the user name is the registry's";
  HRASCONN h = nullptr;
  EXPECT_EQ(RasDial(nullptr, nullptr, &p, 0, nullptr, &h),
            static_cast<DWORD>(ERROR_DEVICE_DOES_NOT_EXIST));
}

}  // namespace
