// Dials of the remote access service through the whole system: the COM
// port file calls, the device manager, hallicor, the USB host stand-in and
// the simulated modem, booted as every program boots the device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ras.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "platform/devmgr/devmgr_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/ras/ras_host.h"
#include "platform/registry/registry_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "tools/boot/system_checks.h"
#include "tests/platform/ras/ras_test_util.h"
#include "tools/boot/boot.h"

namespace {

using namespace rastest;
using Clock = std::chrono::steady_clock;

constexpr char kInit[] = "AT&FE0V1&C1&D2\r";

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class RasDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "ras_dial_XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    m_stateDir = dir;
    ras_host::Reset();
    boot::BootOptions options;
    options.stateDir = m_stateDir;
    boot::Failure failure;
    m_checks.Begin();
    ASSERT_TRUE(m_device.Start(options, failure)) << failure.line;
    m_checks.Watch(Modem());
    ASSERT_EQ(boot::ActivePortNames().size(), 3u) << kernel_host::DebugOutputUtf8();
    ASSERT_EQ(SetEntry(u"Work", ModemEntry(kModem, u"*99#")), 0u);
    Modem().ClearClassRequests();
    Modem().ClearTraffic();
  }

  void TearDown() override {
    PowerOff();
    std::error_code ignored;
    std::filesystem::remove_all(m_stateDir, ignored);
  }

  // The service lets go of the port before the modem goes; then the
  // unplug, the check of what the run left, the shutdown and the driver's
  // unload. Once only.
  void PowerOff() {
    if (m_off) return;
    m_off = true;
    ras_host::Reset();
    EXPECT_EQ(ras_host::ConnectionCount(), 0u);
    m_device.Unplug();
    EXPECT_TRUE(devmgr::ActiveDevices().empty());
    EXPECT_THAT(m_checks.Leaks(), ::testing::IsEmpty()) << m_checks.DebugTail();
    m_device.Shutdown();
    EXPECT_EQ(m_checks.UnloadLeak(), "");
  }

  sim::ModemDevice& Modem() { return m_device.Modem(); }

  static DWORD Dial(HRASCONN& h, const std::u16string& phone = u"#777") {
    RASDIALPARAMS p = Params(u"Work", phone, u"user", u"secret");
    h = nullptr;
    return RasDial(nullptr, nullptr, &p, 0, nullptr, &h);
  }

  // Hangs up and waits (at most 3 s) for the handle to be let go.
  static void HangUp(HRASCONN h) {
    ASSERT_EQ(RasHangUp(h), 0u);
    const Status s = WaitStatus(h, Gone, 3000);
    EXPECT_TRUE(Gone(s)) << "status " << s.result << " state " << s.state;
  }

  // The service closed its port: a program can open it again.
  static void ExpectPortFree(const char16_t* name = u"COM2:") {
    HANDLE port = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    EXPECT_NE(port, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
  }

  // The control-line values COM2's interface was sent.
  std::vector<uint16_t> ControlLines() {
    std::vector<uint16_t> out;
    for (const sim::CdcRequest& r : Modem().ClassRequests()) {
      if (r.bRequest == 0x22 && r.wIndex == 0) out.push_back(r.wValue);
    }
    return out;
  }

  boot::SimulatedDevice m_device;
  std::string m_stateDir;
  boot::SystemChecks m_checks;
  bool m_off = false;
};

// A dial connects through the driver: 0 and a handle, connected with no
// error; the port is 115200 8N1 with DTR and RTS up, the modem saw exactly
// the init string and the dial command; while up the port is the
// service's; the hang-up drops DTR (the modem ends the call) and frees it.
TEST_F(RasDialTest, DialConnectsAndHangsUp) {
  HRASCONN h = nullptr;
  ASSERT_EQ(Dial(h), 0u);
  ASSERT_NE(h, nullptr);
  Status s = QueryStatus(h);
  EXPECT_EQ(s.result, 0u);
  EXPECT_EQ(s.state, static_cast<DWORD>(RASCS_Connected));
  EXPECT_EQ(s.error, 0u);

  EXPECT_THAT(ControlLines(), ::testing::Contains(0x0003)) << "DTR and RTS";
  EXPECT_EQ(Modem().LineCoding(0), (std::vector<uint8_t>{0x00, 0xC2, 0x01, 0x00, 0, 0, 8}));
  EXPECT_EQ(Modem().ReceivedOn(0), std::string(kInit) + "ATDT#777\r");
  EXPECT_TRUE(Modem().InCall());

  HANDLE port = CreateFileW(u"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  EXPECT_EQ(port, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  HRASCONN second = nullptr;
  EXPECT_EQ(Dial(second), static_cast<DWORD>(ERROR_PORT_NOT_AVAILABLE));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(ras_host::ConnectionCount(), 1u);

  Modem().ClearClassRequests();
  HangUp(h);
  EXPECT_FALSE(Modem().InCall());
  EXPECT_FALSE(Modem().Dtr(0));
  EXPECT_THAT(ControlLines(), ::testing::ElementsAre(0x0002)) << "DTR dropped, RTS kept";
  EXPECT_EQ(RasHangUp(h), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ExpectPortFree();
}

// Dial parameters without a number dial the entry's own number.
TEST_F(RasDialTest, EmptyNumberDialsTheEntrysNumber) {
  HRASCONN h = nullptr;
  ASSERT_EQ(Dial(h, u""), 0u);
  EXPECT_EQ(Modem().ReceivedOn(0), std::string(kInit) + "ATDT*99#\r");
  EXPECT_EQ(Modem().LastDialed(), "*99#");
  HangUp(h);
}

struct ResultCase {
  const char* name;
  sim::DialOutcome outcome;
  DWORD code;
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class RasDialResultTest : public RasDialTest, public ::testing::WithParamInterface<ResultCase> {};

// Every result code but CONNECT fails the dial with its error and a handle
// (the port was opened) that reports the error until a hang-up ends it and
// frees the port; silence runs into the dial time-out.
TEST_P(RasDialResultTest, FailsWithItsCodeAndAHandle) {
  Modem().SetDialOutcome(GetParam().outcome);
  ras_host::SetDialTimeout(300);
  HRASCONN h = nullptr;
  EXPECT_EQ(Dial(h), GetParam().code);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Modem().ReceivedOn(0), std::string(kInit) + "ATDT#777\r");
  Status s = QueryStatus(h);
  EXPECT_EQ(s.result, 0u);
  EXPECT_EQ(s.state, static_cast<DWORD>(RASCS_Disconnected));
  EXPECT_EQ(s.error, GetParam().code);
  HangUp(h);
  EXPECT_EQ(ras_host::ConnectionCount(), 0u);
  EXPECT_FALSE(Modem().InCall());
  ExpectPortFree();
}

INSTANTIATE_TEST_SUITE_P(
    Results, RasDialResultTest,
    ::testing::Values(ResultCase{"Busy", sim::DialOutcome::kBusy, ERROR_LINE_BUSY},
                      ResultCase{"NoCarrier", sim::DialOutcome::kNoCarrier, ERROR_NO_CARRIER},
                      ResultCase{"NoAnswer", sim::DialOutcome::kNoAnswer, ERROR_NO_ANSWER},
                      ResultCase{"NoDialtone", sim::DialOutcome::kNoDialtone, ERROR_NO_DIALTONE},
                      ResultCase{"Silence", sim::DialOutcome::kSilent, ERROR_NO_ANSWER}),
    [](const auto& info) { return std::string(info.param.name); });

// An init string the modem refuses stops the dial at the device step: 651
// with a handle, and no dial command goes out.
TEST_F(RasDialTest, RefusedInitString) {
  WriteModemConfig(u"COM2:", u"AT&FE0V1Y9");
  HRASCONN h = nullptr;
  EXPECT_EQ(Dial(h), static_cast<DWORD>(ERROR_FROM_DEVICE));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Modem().ReceivedOn(0), "AT&FE0V1Y9\r");
  EXPECT_EQ(QueryStatus(h).error, static_cast<DWORD>(ERROR_FROM_DEVICE));
  HangUp(h);
  ExpectPortFree();
}

enum class Loss { kHangUpOnCom4, kFarEnd, kUnplug };
struct LossCase {
  const char* name;
  Loss loss;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class RasCarrierLossTest : public RasDialTest, public ::testing::WithParamInterface<LossCase> {};

// A connection that ends under the service (the modem told to hang up on
// another port, the far end hanging up, the modem unplugged) goes to
// disconnected with 619; the handle stays valid until hung up.
TEST_P(RasCarrierLossTest, DropsWith619UntilHungUp) {
  HRASCONN h = nullptr;
  ASSERT_EQ(Dial(h), 0u);
  switch (GetParam().loss) {
    case Loss::kHangUpOnCom4: {
      HANDLE com4 = CreateFileW(u"COM4:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                0, nullptr);
      ASSERT_NE(com4, INVALID_HANDLE_VALUE);
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(com4, "ATH\r", 4, &written, nullptr));
      EXPECT_EQ(written, 4u);
      CloseHandle(com4);
      break;
    }
    case Loss::kFarEnd:
      Modem().RemoteHangUp();
      break;
    case Loss::kUnplug:
      ASSERT_TRUE(m_device.Unplug());
      break;
  }
  Status s = WaitStatus(h, [](const Status& st) { return st.state == RASCS_Disconnected; }, 3000);
  EXPECT_EQ(s.result, 0u);
  EXPECT_EQ(s.state, static_cast<DWORD>(RASCS_Disconnected));
  EXPECT_EQ(s.error, static_cast<DWORD>(ERROR_PORT_DISCONNECTED));
  // An unplugged modem keeps its own idea of the call.
  if (GetParam().loss != Loss::kUnplug) {
    EXPECT_FALSE(Modem().InCall());
  }
  s = QueryStatus(h);
  EXPECT_EQ(s.result, 0u) << "the dropped handle stays until hung up";
  EXPECT_EQ(s.error, static_cast<DWORD>(ERROR_PORT_DISCONNECTED));
  HangUp(h);
  if (GetParam().loss != Loss::kUnplug) ExpectPortFree();
}

INSTANTIATE_TEST_SUITE_P(Losses, RasCarrierLossTest,
                         ::testing::Values(LossCase{"HangUpOnCom4", Loss::kHangUpOnCom4},
                                           LossCase{"FarEnd", Loss::kFarEnd},
                                           LossCase{"Unplug", Loss::kUnplug}),
                         [](const auto& info) { return std::string(info.param.name); });

// A hang-up returns before its teardown is over: while the teardown runs
// the handle reports disconnected, then it is invalid.
TEST_F(RasDialTest, HangUpGoesDisconnectedThenInvalid) {
  HRASCONN h = nullptr;
  ASSERT_EQ(Dial(h), 0u);
  // The teardown cannot end before two queries saw it, so the hang-up
  // returning at all shows it did not wait for it.
  ras_host::HoldTeardown(2);
  ASSERT_EQ(RasHangUp(h), 0u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Status s = QueryStatus(h);
    EXPECT_EQ(s.result, 0u);
    EXPECT_EQ(s.state, static_cast<DWORD>(RASCS_Disconnected));
    EXPECT_EQ(s.error, 0u);
  }
  EXPECT_TRUE(Gone(WaitStatus(h, Gone, 3000)));
  EXPECT_FALSE(Modem().InCall());
  ExpectPortFree();
}

// The teardown ends within 3 s even when the modem answers no control
// request: the DTR request gives up and the port is closed regardless.
TEST_F(RasDialTest, TeardownBoundedWhenTheModemIsMute) {
  HRASCONN h = nullptr;
  ASSERT_EQ(Dial(h), 0u);
  usbhost::FaultRule mute;
  mute.endpoint = 0x00;
  mute.request = 0x22;
  mute.action = usbhost::FaultAction::Never;
  mute.count = 0;
  usbhost::AddFault(m_device.Id(), mute);
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(RasHangUp(h), 0u);
  EXPECT_TRUE(Gone(WaitStatus(h, Gone, 4000)));
  EXPECT_LT(MsSince(start), 3000);
  usbhost::ClearFaults(m_device.Id());
}

// The password is never written anywhere: after storing it and dialling
// with it, neither the registry dump nor the debug output nor any file the
// run saved (the user's hive) nor the bytes sent to the modem hold its text
// in UTF-16 or UTF-8, while the saved hive does hold the user name.
TEST_F(RasDialTest, PasswordStaysInServiceMemory) {
  const std::u16string password = u"Tr0ub4dor&3-pw";
  const std::u16string user = u"dialup-user-42";
  RASDIALPARAMS p = Params(u"Work", u"#777", user, password);
  ASSERT_EQ(RasSetEntryDialParams(nullptr, &p, FALSE), 0u);
  HRASCONN h = nullptr;
  ASSERT_EQ(RasDial(nullptr, nullptr, &p, 0, nullptr, &h), 0u);
  HangUp(h);
  const std::string dump = registry_host::DumpRegistry(HKEY_LOCAL_MACHINE) +
                           registry_host::DumpRegistry(HKEY_CURRENT_USER);
  const std::string raw = AllRegistryBytes();
  std::string sent;
  for (int port = 0; port < 3; ++port) sent += Modem().ReceivedOn(port);

  PowerOff();
  std::string files;
  size_t fileCount = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(m_stateDir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    files.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ++fileCount;
  }
  ASSERT_GT(fileCount, 0u) << "the run saved no hive";
  EXPECT_TRUE(Holds(files, kernel_host::ToUtf8(user)) || Holds(files, Utf16Bytes(user)))
      << "the saved hive should hold the user name";
  EXPECT_TRUE(Holds(dump, kernel_host::ToUtf8(user)));

  const std::string utf8 = kernel_host::ToUtf8(password);
  const std::string utf16 = Utf16Bytes(password);
  const std::string debug = kernel_host::DebugOutputUtf8();
  const struct {
    const char* what;
    const std::string* text;
  } places[] = {{"registry dump", &dump}, {"registry bytes", &raw}, {"saved files", &files},
                {"debug output", &debug}, {"bytes to the modem", &sent}};
  for (const auto& place : places) {
    SCOPED_TRACE(place.what);
    EXPECT_FALSE(Holds(*place.text, utf8));
    EXPECT_FALSE(Holds(*place.text, utf16));
  }
  EXPECT_EQ(kernel_host::DebugOutput().find(password), std::u16string::npos);
}

}  // namespace
