// The dial-up connection against the remote access service stand-in, which
// dials the simulated modem through the driver: the service's call record
// shows every call and record the connection made.
#include <gtest/gtest.h>

#include <ras.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dialer/DialupConnection.h"
#include "platform/registry/registry_host.h"
#include "sim/modem/modem_device.h"
#include "tests/dialer/system_fixture.h"

namespace {

using ras_host::Op;
using Bytes = std::vector<uint8_t>;
using Text = std::basic_string<WCHAR>;

constexpr DWORD kPoisonWord = 0xDEADBEEF;

DialParams Params() {
  DialParams p;
  p.deviceName = u"kavormodem_com2";
  p.entryName = u"Tarnex";
  p.comPort = u"COM2:";
  p.phoneNumber = u"#777";
  p.userName = u"user@wireless";
  p.password = u"s3cret";
  p.dnsPrimary = u"10.0.0.1";
  p.dnsSecondary = u"192.168.1.254";
  p.ipAddress = u"";
  p.spare = u"spare";
  return p;
}

const char* Name(Op op) {
  switch (op) {
    case Op::kGetEntry: return "get";
    case Op::kSetEntry: return "set";
    case Op::kStoreParams: return "store";
    case Op::kGetParams: return "getparams";
    case Op::kDial: return "dial";
    case Op::kStatus: return "status";
    case Op::kHangUp: return "hangup";
  }
  return "?";
}

// The calls as words, with the result of each status query: "status=0".
std::string Ops(const std::vector<ras_host::Call>& calls) {
  std::string out;
  for (const ras_host::Call& c : calls) {
    if (!out.empty()) out += ' ';
    out += Name(c.op);
    if (c.op == Op::kStatus) out += "=" + std::to_string(c.result);
  }
  return out;
}

std::vector<ras_host::Call> CallsOf(Op op) {
  std::vector<ras_host::Call> out;
  for (const ras_host::Call& c : ras_host::Calls()) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

// Record bytes written by offset, little-endian, as the service reads them.
void PutU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
void PutText(Bytes& b, size_t at, size_t capacity, const Text& text) {
  for (size_t i = 0; i < capacity; ++i) {
    const char16_t unit = i < text.size() && i + 1 < capacity ? text[i] : 0;
    b.at(at + 2 * i) = static_cast<uint8_t>(unit & 0xFF);
    b.at(at + 2 * i + 1) = static_cast<uint8_t>(unit >> 8);
  }
}
void PutAddress(Bytes& b, size_t at, std::initializer_list<uint8_t> four) {
  size_t i = 0;
  for (uint8_t v : four) b.at(at + i++) = v;
}

// A cleared record with only its size set.
Bytes Cleared(size_t size) {
  Bytes b(size, 0);
  PutU32(b, 0, static_cast<uint32_t>(size));
  return b;
}

// The dial-parameters record both the store and the dial must get.
Bytes DialRecord(const DialParams& p) {
  Bytes b = Cleared(1464);
  PutText(b, 4, 21, p.entryName);
  PutText(b, 46, 129, p.phoneNumber);
  PutText(b, 402, 257, p.userName);
  PutText(b, 916, 257, p.password);
  return b;
}

// The default entry as the service hands it out.
Bytes DefaultEntry() {
  RASENTRY entry;
  std::memset(&entry, 0, sizeof(entry));
  entry.dwSize = sizeof(entry);
  DWORD size = sizeof(entry);
  EXPECT_EQ(RasGetEntryProperties(nullptr, u"", &entry, &size, nullptr, nullptr), 0u);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&entry);
  return Bytes(raw, raw + sizeof(entry));
}

// First text units of a record field, for messages.
Text FieldAt(const Bytes& b, size_t at, size_t capacity) {
  Text out;
  for (size_t i = 0; i < capacity && at + 2 * i + 1 < b.size(); ++i) {
    const char16_t unit = static_cast<char16_t>(b[at + 2 * i] | (b[at + 2 * i + 1] << 8));
    if (unit == 0) break;
    out.push_back(unit);
  }
  return out;
}

// Where the last call of op stands in calls; calls.size() when there is none.
size_t LastIndexOf(const std::vector<ras_host::Call>& calls, Op op) {
  size_t at = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == op) at = i;
  }
  return at;
}

// The handle of the last successful dial in the record.
HRASCONN DialedHandle() {
  const std::vector<ras_host::Call> dials = CallsOf(Op::kDial);
  return dials.empty() ? nullptr : dials.back().handle;
}

// The hang-up wait as the service saw it: a hang-up, then for every status
// query that did not call the handle invalid one more hang-up, ended by a
// query giving 6. Returns the number of queries before that one, -1 when
// the calls do not follow that pattern.
int HangUpWaitPasses(const std::vector<ras_host::Call>& calls, size_t from, HRASCONN handle) {
  if (from >= calls.size() || calls[from].op != Op::kHangUp || calls[from].handle != handle) {
    return -1;
  }
  int passes = 0;
  for (size_t i = from + 1; i < calls.size(); i += 2) {
    if (calls[i].op != Op::kStatus || calls[i].handle != handle) return -1;
    // One record, cleared once before the loop.
    if (passes == 0 && calls[i].record != Cleared(304)) return -1;
    if (calls[i].result == ERROR_INVALID_HANDLE) return i + 1 == calls.size() ? passes : -1;
    if (i + 1 >= calls.size() || calls[i + 1].op != Op::kHangUp ||
        calls[i + 1].handle != handle) {
      return -1;
    }
    ++passes;
  }
  return -1;
}

class DialupConnectionTest : public DialerSystemTest {
 protected:
  // Waits (at most 5 s) until the service has forgotten every handle.
  static bool WaitForNoConnection() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ras_host::ConnectionCount() != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

// Through the real driver and modem: the dial comes up and reads as
// connected; the hang-up ends the call, frees the dialling port and then
// sends "ATH\r" on "COM4:"; the object can dial again.
TEST_F(DialupConnectionTest, DialsAndHangsUpThroughTheModem) {
  CDialupConnection connection;
  ASSERT_TRUE(connection.Dial(Params())) << Ops(ras_host::Calls());
  EXPECT_TRUE(m_device.Modem().InCall());
  EXPECT_EQ(m_device.Modem().LastDialed(), "#777");
  EXPECT_EQ(ras_host::ConnectionCount(), 1u);
  const HRASCONN handle = DialedHandle();
  ASSERT_NE(handle, nullptr);

  DWORD state = kPoisonWord;
  DWORD error = kPoisonWord;
  EXPECT_EQ(Text(connection.GetStatus(state, error)), u"RASCS_Connected");
  EXPECT_EQ(state, static_cast<DWORD>(RASCS_Connected));
  EXPECT_EQ(error, 0u);

  ras_host::ClearCalls();
  m_device.Modem().ClearTraffic();
  EXPECT_TRUE(connection.HangUp());
  EXPECT_FALSE(m_device.Modem().InCall());
  EXPECT_EQ(ras_host::ConnectionCount(), 0u);
  EXPECT_TRUE(PortIsFree(u"COM2:")) << "HangUp returned before the teardown ended";
  EXPECT_EQ(m_device.Modem().ReceivedOn(kCom4Interface), "ATH\r");

  const std::vector<ras_host::Call> calls = ras_host::Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].op, Op::kStatus);
  EXPECT_EQ(calls[0].result, 0u);
  EXPECT_GE(HangUpWaitPasses(calls, 1, handle), 0) << Ops(calls);

  state = kPoisonWord;
  EXPECT_EQ(Text(connection.GetStatus(state, error)), u"RASCS_Disconnected");
  EXPECT_EQ(state, kPoisonWord);

  EXPECT_TRUE(connection.Dial(Params())) << "not idle after the hang-up";

  // The password went to the service's records only: not to the debug
  // output, not into the registry as text or as UTF-16 bytes.
  const std::string password = "s3cret";
  const std::string passwordBytes = "73,00,33,00,63,00,72,00,65,00,74,00";
  EXPECT_EQ(kernel_host::DebugOutputUtf8().find(password), std::string::npos);
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const std::string dump = registry_host::DumpRegistry(root);
    EXPECT_EQ(dump.find(password), std::string::npos);
    EXPECT_EQ(dump.find(passwordBytes), std::string::npos);
  }
}

// The entry and the dial parameters go to the service byte for byte: the
// default entry with the options word, protocols, device and number set and
// only the four-part addresses written; the same dial-parameters record to
// the store and to the dial.
TEST_F(DialupConnectionTest, WritesTheEntryAndDialRecords) {
  const struct {
    const char16_t* dnsPrimary;
    const char16_t* dnsSecondary;
    const char16_t* ipAddress;
    bool writesPrimary, writesSecondary, writesIp;
    std::initializer_list<uint8_t> primary, secondary, ip;
  } cases[] = {
      {u"10.0.0.1", u"192.168.1.254", u"300.1.2.3", true, true, true,
       {10, 0, 0, 1}, {192, 168, 1, 254}, {44, 1, 2, 3}},
      {u"", u"", u"", false, false, false, {}, {}, {}},
      {u"10.0.0", u"1.2.3.4.5", u"7.8.9.10", false, false, true, {}, {}, {7, 8, 9, 10}},
      {u"-1.0.0.0", u"", u"10.0.0", true, false, false, {255, 0, 0, 0}, {}, {}},
  };
  const Bytes defaults = DefaultEntry();
  ASSERT_EQ(defaults.size(), 3472u);
  CDialupConnection connection;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "addresses " << testing::PrintToString(Text(c.dnsPrimary))
                                    << " " << testing::PrintToString(Text(c.dnsSecondary)) << " "
                                    << testing::PrintToString(Text(c.ipAddress)));
    DialParams params = Params();
    params.dnsPrimary = c.dnsPrimary;
    params.dnsSecondary = c.dnsSecondary;
    params.ipAddress = c.ipAddress;
    ras_host::ClearCalls();
    ASSERT_TRUE(connection.Dial(params));

    const std::vector<ras_host::Call> calls = ras_host::Calls();
    ASSERT_EQ(Ops(calls), "get set store dial");

    const ras_host::Call& get = calls[0];
    EXPECT_TRUE(get.phonebookNull);
    EXPECT_EQ(get.entry, u"");
    EXPECT_EQ(get.record, Cleared(3472));
    EXPECT_EQ(get.size, 3472u);
    EXPECT_TRUE(get.deviceInfoNull);
    EXPECT_EQ(get.deviceInfoSize, 0u);

    Bytes entry = defaults;
    PutU32(entry, 4, 0x00400208);
    PutText(entry, 38, 129, params.phoneNumber);
    if (c.writesIp) PutAddress(entry, 300, c.ip);
    if (c.writesPrimary) PutAddress(entry, 304, c.primary);
    if (c.writesSecondary) PutAddress(entry, 308, c.secondary);
    PutU32(entry, 324, 4);
    PutU32(entry, 328, 1);
    PutText(entry, 1892, 17, u"modem");
    PutText(entry, 1926, 129, params.deviceName);
    const ras_host::Call& set = calls[1];
    EXPECT_TRUE(set.phonebookNull);
    EXPECT_EQ(set.entry, u"Tarnex");
    EXPECT_EQ(set.size, 3472u);
    EXPECT_TRUE(set.deviceInfoNull);
    EXPECT_EQ(set.deviceInfoSize, 0u);
    ASSERT_EQ(set.record.size(), entry.size());
    for (size_t i = 0; i < entry.size(); ++i) {
      if (set.record[i] != entry[i]) {
        ADD_FAILURE() << "entry record byte " << i << " is " << int(set.record[i])
                      << ", expected " << int(entry[i]);
        break;
      }
    }
    EXPECT_EQ(set.result, 0u);

    const Bytes dialRecord = DialRecord(params);
    const ras_host::Call& store = calls[2];
    EXPECT_TRUE(store.phonebookNull);
    EXPECT_EQ(store.record, dialRecord);
    EXPECT_EQ(store.flag, FALSE) << "the password must be stored with the entry";

    const ras_host::Call& dial = calls[3];
    EXPECT_TRUE(dial.extensionsNull);
    EXPECT_TRUE(dial.phonebookNull);
    EXPECT_EQ(dial.record, dialRecord);
    EXPECT_EQ(dial.notifierType, 0u);
    EXPECT_TRUE(dial.notifierNull);
    EXPECT_EQ(dial.result, 0u);
    EXPECT_NE(dial.handle, nullptr);

    ASSERT_TRUE(connection.HangUp());
  }
}

// While a dial is held, Dial refuses without calling the service: the entry
// is not rewritten and the connection stays.
TEST_F(DialupConnectionTest, SecondDialMakesNoServiceCall) {
  CDialupConnection connection;
  ASSERT_TRUE(connection.Dial(Params()));
  ras_host::ClearCalls();
  DialParams other = Params();
  other.phoneNumber = u"#888";
  EXPECT_FALSE(connection.Dial(other));
  EXPECT_EQ(Ops(ras_host::Calls()), "");
  EXPECT_EQ(ras_host::ConnectionCount(), 1u);
  EXPECT_EQ(m_device.Modem().LastDialed(), "#777");
}

// Texts longer than their fields: the set call gets the whole entry name,
// the dial records its first 20 characters and 256 of user name and
// password. The dial still goes out against the entry held under the cut
// name.
TEST_F(DialupConnectionTest, LongTextsAreCutInTheDialRecords) {
  const Text name25 = u"ABCDEFGHIJKLMNOPQRSTUVWXY";
  const Text name20 = name25.substr(0, 20);
  CDialupConnection connection;
  DialParams shortName = Params();
  shortName.entryName = name20;
  ASSERT_TRUE(connection.Dial(shortName));
  ASSERT_TRUE(connection.HangUp());

  DialParams params = Params();
  params.entryName = name25;
  params.userName = Text(300, u'u');
  params.userName[255] = u'U';
  params.password = Text(299, u'p') + u"P";
  ras_host::ClearCalls();
  EXPECT_TRUE(connection.Dial(params));

  const std::vector<ras_host::Call> sets = CallsOf(Op::kSetEntry);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].entry, name25);
  const std::vector<ras_host::Call> dials = CallsOf(Op::kDial);
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].entry, name20);
  const Bytes& record = dials[0].record;
  ASSERT_EQ(record.size(), 1464u);
  EXPECT_EQ(FieldAt(record, 4, 21), name20);
  EXPECT_EQ(FieldAt(record, 402, 257), Text(255, u'u') + u"U");
  EXPECT_EQ(FieldAt(record, 916, 257), Text(256, u'p'));
  EXPECT_EQ(record, DialRecord(params));
  // The stand-in refuses names over 20 characters, so nothing is stored.
  EXPECT_TRUE(CallsOf(Op::kStoreParams).empty()) << Ops(ras_host::Calls());

  // With a name that fits, the store gets the same cut texts.
  ASSERT_TRUE(connection.HangUp());
  params.entryName = name20;
  ras_host::ClearCalls();
  EXPECT_TRUE(connection.Dial(params));
  const std::vector<ras_host::Call> stores = CallsOf(Op::kStoreParams);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].record, DialRecord(params));
  EXPECT_EQ(FieldAt(stores[0].record, 916, 257), Text(256, u'p'));
}

// A failed get, set or store ends the entry writing there without a word,
// and the dial is made all the same.
TEST_F(DialupConnectionTest, FailedEntryStepsStillDial) {
  const struct {
    Op op;
    DWORD code;
    const char* ops;
  } cases[] = {
      {Op::kGetEntry, ERROR_BUFFER_TOO_SMALL, "get dial"},
      {Op::kSetEntry, ERROR_INVALID_SIZE, "get set dial"},
      {Op::kStoreParams, ERROR_CANNOT_FIND_PHONEBOOK_ENTRY, "get set store dial"},
  };
  CDialupConnection connection;
  // The entry the later dials find.
  ASSERT_TRUE(connection.Dial(Params()));
  ASSERT_TRUE(connection.HangUp());
  for (const auto& c : cases) {
    SCOPED_TRACE(Name(c.op));
    ras_host::ClearCalls();
    ras_host::FailNext(c.op, c.code);
    EXPECT_TRUE(connection.Dial(Params()));
    const std::vector<ras_host::Call> calls = ras_host::Calls();
    ASSERT_EQ(Ops(calls), c.ops);
    EXPECT_EQ(calls[calls.size() - 2].result, c.code);
    EXPECT_EQ(calls.back().result, 0u);
    ASSERT_TRUE(connection.HangUp());
  }
}

// A dial that fails after the port step returns a handle: it is hung up and
// waited for, query after query, until the service calls it invalid; the
// port is free and the object can dial again.
TEST_F(DialupConnectionTest, FailedDialWithHandleIsHungUpAndWaitedFor) {
  CDialupConnection connection;
  ras_host::FailNextDial(ERROR_FROM_DEVICE, true);
  ras_host::HoldTeardown(3);
  EXPECT_FALSE(connection.Dial(Params()));

  const std::vector<ras_host::Call> calls = ras_host::Calls();
  const size_t dialAt = LastIndexOf(calls, Op::kDial);
  ASSERT_LT(dialAt, calls.size()) << Ops(calls);
  EXPECT_EQ(calls[dialAt].result, static_cast<DWORD>(ERROR_FROM_DEVICE));
  ASSERT_NE(calls[dialAt].handle, nullptr);
  EXPECT_GE(HangUpWaitPasses(calls, dialAt + 1, calls[dialAt].handle), 3) << Ops(calls);
  EXPECT_EQ(ras_host::ConnectionCount(), 0u);
  EXPECT_TRUE(PortIsFree(u"COM2:"));

  // The handle variable was cleared: the service refuses a dial into a
  // variable that is not null.
  EXPECT_TRUE(connection.Dial(Params())) << Ops(ras_host::Calls());
}

// The hang-up wait ends only when the service calls the handle invalid:
// every other answer, however many, is followed by one more hang-up.
TEST_F(DialupConnectionTest, HangUpWaitEndsOnlyOnInvalidHandle) {
  for (unsigned held : {1u, 5u}) {
    SCOPED_TRACE(held);
    CDialupConnection connection;
    ASSERT_TRUE(connection.Dial(Params()));
    const HRASCONN handle = DialedHandle();
    ras_host::ClearCalls();
    ras_host::HoldTeardown(held);
    EXPECT_TRUE(connection.HangUp());
    const std::vector<ras_host::Call> calls = ras_host::Calls();
    EXPECT_GE(HangUpWaitPasses(calls, 1, handle), static_cast<int>(held)) << Ops(calls);
    EXPECT_EQ(ras_host::ConnectionCount(), 0u);
    EXPECT_TRUE(PortIsFree(u"COM2:"));
  }
}

// A dial that fails before the port step returns no handle: nothing is hung
// up and no status is asked.
TEST_F(DialupConnectionTest, FailedDialWithoutHandleMakesNoHangUp) {
  CDialupConnection connection;
  ras_host::FailNextDial(ERROR_NO_DIALTONE, false);
  EXPECT_FALSE(connection.Dial(Params()));
  const std::vector<ras_host::Call> calls = ras_host::Calls();
  EXPECT_EQ(Ops(calls), "get set store dial");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().handle, nullptr);
  EXPECT_EQ(calls.back().result, static_cast<DWORD>(ERROR_NO_DIALTONE));
  EXPECT_EQ(ras_host::ConnectionCount(), 0u);

  EXPECT_TRUE(connection.Dial(Params()));
}

// GetStatus without a connection names the disconnected state, clears the
// error, leaves the caller's state alone and calls nothing.
TEST_F(DialupConnectionTest, StatusWithoutConnection) {
  CDialupConnection connection;
  ras_host::ClearCalls();
  DWORD state = kPoisonWord;
  DWORD error = kPoisonWord;
  EXPECT_EQ(Text(connection.GetStatus(state, error)), u"RASCS_Disconnected");
  EXPECT_EQ(state, kPoisonWord);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(Ops(ras_host::Calls()), "");
}

// Once the service has let the handle go, GetStatus reads 0x2001 with
// error 0, and HangUp hangs up, sees the handle invalid at once, sends the
// modem command and returns true.
TEST_F(DialupConnectionTest, StatusAfterTheHandleWent) {
  CDialupConnection connection;
  ASSERT_TRUE(connection.Dial(Params()));
  const HRASCONN handle = DialedHandle();
  ASSERT_NE(handle, nullptr);
  // Another program ends the connection behind the object's back.
  EXPECT_EQ(RasHangUp(handle), 0u);
  ASSERT_TRUE(WaitForNoConnection());

  ras_host::ClearCalls();
  m_device.Modem().ClearTraffic();
  DWORD state = kPoisonWord;
  DWORD error = kPoisonWord;
  EXPECT_EQ(Text(connection.GetStatus(state, error)), u"RASCS_Disconnected");
  EXPECT_EQ(state, 0x2001u);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(Ops(ras_host::Calls()), "status=6");

  ras_host::ClearCalls();
  EXPECT_TRUE(connection.HangUp());
  EXPECT_EQ(Ops(ras_host::Calls()), "status=6 hangup status=6");
  EXPECT_EQ(m_device.Modem().ReceivedOn(kCom4Interface), "ATH\r");
  EXPECT_TRUE(connection.Dial(Params()));
}

// A status query that fails without filling the record reads as state 0
// with the query's result as the error, never as error 0; HangUp then
// refuses and the object stays dialled, until a query works again.
TEST_F(DialupConnectionTest, FailingStatusQueryIsNotReportedAsSuccess) {
  const DWORD codes[] = {ERROR_FROM_DEVICE, ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_SIZE};
  CDialupConnection connection;
  ASSERT_TRUE(connection.Dial(Params()));
  for (DWORD code : codes) {
    SCOPED_TRACE(code);
    ras_host::AnswerStatus(code, 1);
    DWORD state = kPoisonWord;
    DWORD error = kPoisonWord;
    EXPECT_EQ(Text(connection.GetStatus(state, error)), u"RASCS_OpenPort");
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(error, code);
  }

  ras_host::ClearCalls();
  m_device.Modem().ClearTraffic();
  ras_host::AnswerStatus(ERROR_FROM_DEVICE, 1);
  EXPECT_FALSE(connection.HangUp());
  EXPECT_EQ(Ops(ras_host::Calls()), "status=651");
  EXPECT_EQ(m_device.Modem().ReceivedOn(kCom4Interface), "");
  EXPECT_EQ(ras_host::ConnectionCount(), 1u);
  EXPECT_TRUE(m_device.Modem().InCall());
  EXPECT_FALSE(connection.Dial(Params())) << "the object should still be dialled";

  EXPECT_TRUE(connection.HangUp());
  EXPECT_EQ(ras_host::ConnectionCount(), 0u);
}

// A state the table does not know is named by its unsigned decimal text,
// with the record's error code beside it.
TEST_F(DialupConnectionTest, StateOutsideTheTableIsNamedByItsNumber) {
  const struct {
    DWORD state;
    DWORD error;
    const char16_t* name;
  } cases[] = {
      {19, 0, u"19"},
      {0x1004, 651, u"4100"},
      {0xFFFFFFFF, 0xFFFFFFFF, u"4294967295"},
  };
  CDialupConnection connection;
  ASSERT_TRUE(connection.Dial(Params()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ras_host::ReportStatus(c.state, c.error, 1);
    DWORD state = kPoisonWord;
    DWORD error = kPoisonWord;
    EXPECT_EQ(Text(connection.GetStatus(state, error)), c.name);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_TRUE(connection.HangUp());
}

// A link the far end drops stays "dialled" in the object: GetStatus tells
// what the service says, Dial keeps refusing, and HangUp brings it back.
TEST_F(DialupConnectionTest, DroppedLinkStaysDialledUntilHangUp) {
  CDialupConnection connection;
  ASSERT_TRUE(connection.Dial(Params()));
  m_device.Modem().RemoteHangUp();

  DWORD state = 0;
  DWORD error = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (connection.GetStatus(state, error), state != 0x2001u) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "state stays " << state;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Text(connection.GetStatus(state, error)), u"RASCS_Disconnected");
  EXPECT_NE(error, 0u) << "the service reports why the link ended";

  ras_host::ClearCalls();
  EXPECT_FALSE(connection.Dial(Params()));
  EXPECT_EQ(Ops(ras_host::Calls()), "");
  EXPECT_TRUE(connection.HangUp());
  EXPECT_EQ(ras_host::ConnectionCount(), 0u);
  EXPECT_TRUE(connection.Dial(Params()));
}

// Destroying the object neither hangs up nor sends the modem command.
TEST_F(DialupConnectionTest, DestructionLeavesTheConnectionUp) {
  {
    CDialupConnection connection;
    ASSERT_TRUE(connection.Dial(Params()));
    ras_host::ClearCalls();
    m_device.Modem().ClearTraffic();
  }
  EXPECT_EQ(Ops(ras_host::Calls()), "");
  EXPECT_EQ(ras_host::ConnectionCount(), 1u);
  EXPECT_TRUE(m_device.Modem().InCall());
  EXPECT_EQ(m_device.Modem().ReceivedOn(kCom4Interface), "");
}

// The modem answers BUSY: the dial fails, any handle that came back is hung
// up, and the service is left with no connection and the port free.
class BusyLineTest : public DialupConnectionTest {
 protected:
  boot::BootOptions Options() override {
    boot::BootOptions options;
    options.dialResult = sim::DialOutcome::kBusy;
    return options;
  }
};

TEST_F(BusyLineTest, DialFailsAndLeavesNoHandle) {
  CDialupConnection connection;
  EXPECT_FALSE(connection.Dial(Params()));
  const std::vector<ras_host::Call> dials = CallsOf(Op::kDial);
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].result, static_cast<DWORD>(ERROR_LINE_BUSY));
  if (dials[0].handle != nullptr) {
    const std::vector<ras_host::Call> calls = ras_host::Calls();
    EXPECT_GE(HangUpWaitPasses(calls, LastIndexOf(calls, Op::kDial) + 1, dials[0].handle), 0)
        << Ops(calls);
  } else {
    EXPECT_TRUE(CallsOf(Op::kHangUp).empty());
  }
  EXPECT_EQ(ras_host::ConnectionCount(), 0u);
  EXPECT_FALSE(m_device.Modem().InCall());
  EXPECT_TRUE(PortIsFree(u"COM2:"));

  DWORD state = kPoisonWord;
  DWORD error = kPoisonWord;
  EXPECT_EQ(Text(connection.GetStatus(state, error)), u"RASCS_Disconnected");
  EXPECT_EQ(state, kPoisonWord);
}

}  // namespace
