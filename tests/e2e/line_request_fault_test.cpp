// Line requests that the modem refuses or that meet an unplug, through the
// COM file calls, the serial framework, the driver, the stack and the
// simulated modem.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>

#include "tests/e2e/com_fixture.h"

namespace {

using namespace e2e;

constexpr uint8_t kSetLineCoding = 0x20;
const DWORD kRemoved = ERROR_DEVICE_REMOVED;

// Where the line thread is, for the report of a hang.
enum Step : int { kBetween, kSetCommState, kSetDtr, kClearDtr };
const char* StepName(int step) {
  switch (step) {
    case kSetCommState: return "SetCommState";
    case kSetDtr: return "EscapeCommFunction(SETDTR)";
    case kClearDtr: return "EscapeCommFunction(CLRDTR)";
    default: return "no call";
  }
}

// Polls `done` for at most `bound`.
bool WaitFor(const std::atomic<bool>& done, std::chrono::milliseconds bound) {
  const Clock::time_point until = Clock::now() + bound;
  while (!done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return done;
}

// A thread that does not come back holds locks that teardown needs too: the
// test cannot go on, so it says what hung and stops the process.
[[noreturn]] void Hung(const std::string& what) {
  ADD_FAILURE() << what;
  std::fflush(stdout);
  std::fflush(stderr);
  std::abort();
}

// The 7-byte coding as the modem receives it.
std::vector<uint8_t> Coding(DWORD rate, uint8_t stopBits, uint8_t parity, uint8_t dataBits) {
  return {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
          static_cast<uint8_t>(rate >> 16), static_cast<uint8_t>(rate >> 24), stopBits, parity,
          dataBits};
}

class LineRequestFaultTest : public ComPortTest {
 protected:
  std::vector<std::vector<uint8_t>> CodingsSentTo(uint16_t wIndex) const {
    std::vector<std::vector<uint8_t>> out;
    for (const sim::CdcRequest& r : Requests(kSetLineCoding))
      if (r.wIndex == wIndex) out.push_back(r.data);
    return out;
  }
};

// An unplug while a program changes line settings and DTR: the unplug
// comes back, the calls fail with ERROR_DEVICE_REMOVED from then on, the
// handles close and no transfer is left open. Rounds unplug at random
// moments so that the unplug meets the request in every phase.
TEST_F(LineRequestFaultTest, UnplugDuringLineRequestsNeverHangs) {
  std::mt19937 random(20240611);  // fixed: a failing round repeats
  std::uniform_int_distribution<int> delayUs(0, 1500);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (m_id == 0) {
      // The driver stays installed; a new modem comes in.
      ASSERT_NO_FATAL_FAILURE(PlugInModem());
      ASSERT_EQ(devmgr::ActiveDevices().size(), 3u) << kernel_host::DebugOutputUtf8();
    }
    HANDLE com2 = Open(u"COM2:");
    HANDLE com4 = Open(u"COM4:");
    ASSERT_NE(com2, INVALID_HANDLE_VALUE);
    ASSERT_NE(com4, INVALID_HANDLE_VALUE);
    const HANDLE target = round % 2 == 0 ? com2 : com4;
    DCB dcb{};
    ASSERT_TRUE(GetCommState(target, &dcb));

    std::atomic<int> step{kBetween};
    std::atomic<int> rounds{0};
    std::atomic<bool> unplugging{false};
    std::atomic<bool> unplugDone{false};
    std::atomic<bool> loopDone{false};
    // The program goes on calling through the unplug, as one that does not
    // check its results would; every failure it meets is recorded.
    std::vector<std::pair<int, DWORD>> failures;  // step, error
    bool failedBeforeUnplug = false;
    std::thread loop([&] {
      for (int i = 0;; ++i) {
        const bool last = unplugDone;  // one more pass once the unplug returned
        dcb.BaudRate = i % 2 == 0 ? CBR_115200 : CBR_9600;
        const int dtrStep = i % 2 == 0 ? kSetDtr : kClearDtr;
        for (int s : {static_cast<int>(kSetCommState), dtrStep}) {
          step = s;
          const BOOL ok = s == kSetCommState
                              ? SetCommState(target, &dcb)
                              : EscapeCommFunction(target, s == kSetDtr ? SETDTR : CLRDTR);
          if (!ok) {
            failures.emplace_back(s, GetLastError());
            if (!unplugging) failedBeforeUnplug = true;
          }
        }
        step = kBetween;
        ++rounds;
        if (last) break;
      }
      loopDone = true;
    });
    const Clock::time_point started = Clock::now();
    while (rounds == 0 && Clock::now() - started < std::chrono::seconds(5))
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));

    unplugging = true;
    BOOL unplugged = FALSE;
    const usbhost::DeviceId id = m_id;
    std::thread unplug([&] {
      unplugged = usbhost::Unplug(id);
      unplugDone = true;
    });
    if (!WaitFor(unplugDone, std::chrono::seconds(5))) {
      Hung("round " + std::to_string(round) + ": Unplug did not return within 5 s; the line " +
           "thread is in " + StepName(step));
    }
    unplug.join();
    m_id = 0;
    EXPECT_TRUE(unplugged);
    if (!WaitFor(loopDone, std::chrono::seconds(5))) {
      Hung("round " + std::to_string(round) + ": " + StepName(step) +
           " did not return within 5 s of the unplug");
    }
    loop.join();
    EXPECT_FALSE(failedBeforeUnplug);
    ASSERT_FALSE(failures.empty()) << "the pass after the unplug must fail";
    for (const auto& [failedStep, error] : failures) {
      EXPECT_EQ(error, kRemoved) << StepName(failedStep);
    }

    for (HANDLE h : {com2, com4}) {
      SCOPED_TRACE(h == com2 ? "COM2" : "COM4");
      DCB after = dcb;
      DWORD n = 0;
      const struct {
        const char* name;
        std::function<BOOL()> call;
      } calls[] = {{"SetCommState", [&] { return SetCommState(h, &after); }},
                   {"GetCommState", [&] { return GetCommState(h, &after); }},
                   {"EscapeCommFunction", [&] { return EscapeCommFunction(h, SETDTR); }},
                   {"WriteFile", [&] { return WriteFile(h, "AT\r", 3, &n, nullptr); }}};
      for (const auto& c : calls) {
        SetLastError(0xDEADBEEF);
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(GetLastError(), kRemoved) << c.name;
      }
      Close(h);
    }
    EXPECT_EQ(usbhost::OpenTransferCount(), 0u);
    EXPECT_TRUE(devmgr::ActiveDevices().empty());
    if (HasFailure()) break;
  }
}

// SET_LINE_CODING that the modem does not take: the setter fails, the
// line settings keep the old field, and the next setting that goes through
// sends what the modem took before plus the new field alone, never the
// refused one.
struct RefusalCase {
  const char* name;
  usbhost::FaultAction action;
  DWORD delayMs;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class LineCodingRefusedTest : public LineRequestFaultTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LineCodingRefusedTest, SetterFailsAndTheCodingStaysWithTheModem) {
  const RefusalCase& c = GetParam();
  HANDLE com2 = Open(u"COM2:");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  DCB dcb{};
  ASSERT_TRUE(GetCommState(com2, &dcb));
  dcb.BaudRate = CBR_19200;
  ASSERT_TRUE(SetCommState(com2, &dcb));
  ASSERT_EQ(m_modem->LineCoding(0), Coding(CBR_19200, ONESTOPBIT, NOPARITY, 8));
  m_modem->ClearClassRequests();

  usbhost::FaultRule rule;
  rule.endpoint = 0x00;
  rule.request = kSetLineCoding;
  rule.action = c.action;
  rule.delayMs = c.delayMs;
  usbhost::AddFault(m_id, rule);
  DCB odd = dcb;
  odd.Parity = ODDPARITY;
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(SetCommState(com2, &odd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));

  DCB now{};
  ASSERT_TRUE(GetCommState(com2, &now));
  EXPECT_EQ(now.BaudRate, static_cast<DWORD>(CBR_19200));
  EXPECT_EQ(now.Parity, NOPARITY) << "the refused parity must not show";
  EXPECT_EQ(now.StopBits, ONESTOPBIT);
  EXPECT_EQ(now.ByteSize, 8);
  EXPECT_EQ(m_modem->LineCoding(0), Coding(CBR_19200, ONESTOPBIT, NOPARITY, 8));

  now.StopBits = TWOSTOPBITS;
  ASSERT_TRUE(SetCommState(com2, &now));
  const std::vector<std::vector<uint8_t>> sent = CodingsSentTo(0);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(Hex(sent.back()), Hex(Coding(CBR_19200, TWOSTOPBITS, NOPARITY, 8)));
  EXPECT_EQ(Hex(m_modem->LineCoding(0)), Hex(sent.back()));
  ASSERT_TRUE(GetCommState(com2, &now));
  EXPECT_EQ(now.Parity, NOPARITY);
  EXPECT_EQ(now.StopBits, TWOSTOPBITS);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, LineCodingRefusedTest,
    ::testing::Values(RefusalCase{"Stalled", usbhost::FaultAction::Stall, 0},
                      RefusalCase{"Failed", usbhost::FaultAction::Fail, 0},
                      RefusalCase{"TimedOut", usbhost::FaultAction::Delay, 2500}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A platform that stops the ports late: a line setting in flight when the
// device goes fails with ERROR_DEVICE_REMOVED, also for the field after the
// one that was in flight, while the port is still there; the port is
// stopped later and its handle closes.
TEST_F(LineRequestFaultTest, SettingInFlightAtALateStopFailsAsRemoved) {
  HANDLE com2 = Open(u"COM2:");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  DCB dcb{};
  ASSERT_TRUE(GetCommState(com2, &dcb));
  m_modem->ClearClassRequests();
  usbhost::FaultRule never;
  never.endpoint = 0x00;
  never.request = kSetLineCoding;
  never.action = usbhost::FaultAction::Never;
  usbhost::AddFault(m_id, never);

  DCB next = dcb;
  next.BaudRate = CBR_57600;  // held by the rule
  next.Parity = EVENPARITY;   // meets the gone device
  std::atomic<bool> done{false};
  BOOL ok = TRUE;
  DWORD error = 0;
  std::thread setter([&] {
    SetLastError(0xDEADBEEF);
    ok = SetCommState(com2, &next);
    error = GetLastError();
    done = true;
  });
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  while (usbhost::HeldCount(m_id) == 0 && Clock::now() < until) std::this_thread::yield();
  // No ASSERT while the setter runs: the unplug is what lets it go.
  EXPECT_EQ(usbhost::HeldCount(m_id), 1u);

  devmgr::SetDeferredStop(TRUE);
  EXPECT_TRUE(usbhost::Unplug(m_id));
  m_id = 0;
  devmgr::SetDeferredStop(FALSE);
  if (!WaitFor(done, std::chrono::seconds(5))) Hung("SetCommState did not return after the unplug");
  setter.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, kRemoved);
  EXPECT_TRUE(Requests(kSetLineCoding).empty()) << "nothing reached the modem";

  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(SetCommState(com2, &next));
  EXPECT_EQ(GetLastError(), kRemoved);
  EXPECT_EQ(devmgr::RunDeferredStops(), 3u);
  Close(com2);
  EXPECT_EQ(usbhost::OpenTransferCount(), 0u);
}

}  // namespace
