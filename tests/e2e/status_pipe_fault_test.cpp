// The status pipe on an interrupt endpoint that keeps failing: the driver's
// status thread must not hammer the stack and the device with reads and
// halt clears, and it must pick the line state up again once the endpoint
// recovers.
#include <mutex>

#include "tests/e2e/com_fixture.h"

namespace {

using namespace e2e;

constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kToEndpoint = 0x02;  // bmRequestType: standard, host to device, endpoint

// Counts reads of the status endpoint that the stack refused at issue: they
// never become transfer records.
class RefusedIssues : public usbhost::TransferObserver {
 public:
  void OnTransferEvent(const usbhost::TransferEvent& e) override {
    if (e.event == 'E' && e.endpoint == sim::kModemInterruptEndpoint) {
      std::lock_guard<std::mutex> lock(m_lock);
      ++m_count;
    }
  }
  size_t Take() {
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = m_count;
    m_count = 0;
    return n;
  }

 private:
  std::mutex m_lock;
  size_t m_count = 0;
};

struct StatusFault {
  const char* name;
  usbhost::FaultAction action;
};
void PrintTo(const StatusFault& c, std::ostream* os) { *os << c.name; }

class StatusPipeFaultTest : public ComPortTest, public ::testing::WithParamInterface<StatusFault> {
 protected:
  void TearDown() override {
    usbhost::SetTransferObserver(nullptr);
    ComPortTest::TearDown();
  }

  std::vector<usbhost::TransferRecord> StatusReads() const {
    std::vector<usbhost::TransferRecord> reads;
    for (const usbhost::TransferRecord& r : usbhost::Transfers(m_id)) {
      if (r.type == USB_ENDPOINT_TYPE_INTERRUPT && r.endpoint == sim::kModemInterruptEndpoint) {
        reads.push_back(r);
      }
    }
    return reads;
  }
  size_t HaltClears() const {
    size_t n = 0;
    for (const usbhost::TransferRecord& r : usbhost::ControlRequests(m_id)) {
      if (r.bRequest() == kClearFeature && r.bmRequestType() == kToEndpoint &&
          r.wIndex() == sim::kModemInterruptEndpoint) {
        ++n;
      }
    }
    return n;
  }
  // Polls the modem status of h until it satisfies `done` (at most 5 s).
  template <typename Pred>
  static DWORD WaitStatus(HANDLE h, Pred done) {
    DWORD status = 0xDEADBEEF;
    const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
    do {
      EXPECT_TRUE(GetCommModemStatus(h, &status));
      if (done(status)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (Clock::now() < until);
    return status;
  }

  RefusedIssues m_refused;
};

// An interrupt endpoint whose every read fails, stalls or is refused: the
// status thread backs off instead of re-reading at once (a handful of reads
// and halt clears a second, not thousands), clears a halt no more often
// than it reads, and a line change held back meanwhile reaches the program
// soon after the endpoint works again.
TEST_P(StatusPipeFaultTest, FailingEndpointIsReadSparinglyAndRecovers) {
  const StatusFault& c = GetParam();
  HANDLE com2 = Open(u"COM2:");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitStatus(com2, [](DWORD s) { return s != 0; }), static_cast<DWORD>(MS_CTS_ON))
      << "the plug-in state";
  // The rule applies from the next issue on: let the read after the
  // plug-in state be in flight first, so that it carries the ring.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<usbhost::TransferRecord> reads = StatusReads();
    if (!reads.empty() && !reads.back().completed && !reads.back().closed) break;
    ASSERT_LT(Clock::now(), until) << "no status read in flight";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  usbhost::SetTransferObserver(&m_refused);
  usbhost::FaultRule rule;
  rule.endpoint = sim::kModemInterruptEndpoint;
  rule.action = c.action;
  rule.count = 0;
  const uint32_t ruleId = usbhost::AddFault(m_id, rule);
  // Ring on reaches the read in flight; ring off stays queued in the modem
  // while every later read fails.
  m_modem->Ring();
  EXPECT_EQ(WaitStatus(com2, [](DWORD s) { return (s & MS_RING_ON) != 0; }),
            static_cast<DWORD>(MS_CTS_ON | MS_RING_ON));
  ASSERT_TRUE(SetCommMask(com2, 0));  // drops the ring-on event
  ASSERT_TRUE(SetCommMask(com2, EV_RING));

  usbhost::ClearRecords(m_id);
  m_refused.Take();
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Clears first: a read at the very end then counts without its clear,
  // never a clear without its read.
  const size_t clears = HaltClears();
  const std::vector<usbhost::TransferRecord> reads = StatusReads();
  const size_t refused = m_refused.Take();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t issued = reads.size() + refused;
  size_t failed = refused;
  for (const usbhost::TransferRecord& r : reads) {
    EXPECT_FALSE(r.completed && r.error == USB_NO_ERROR) << "a read got through the rule";
    if (r.completed && r.error != USB_NO_ERROR) ++failed;
  }
  std::printf("[ %s ] %zu reads (%zu refused), %zu halt clears in %.3f s\n", c.name, issued,
              refused, clears, seconds);
  // A few reads prove the rule was hit and the thread goes on trying.
  EXPECT_GE(failed, 3u);
  EXPECT_LT(issued, 60u);
  if (c.action == usbhost::FaultAction::Stall) {
    EXPECT_GE(clears, 1u) << "a halted endpoint is still cleared";
    // One more for the read before the count began, cleared after it.
    EXPECT_LE(clears, issued + 1);
  } else {
    EXPECT_EQ(clears, 0u) << "nothing halted, nothing to clear";
  }

  usbhost::RemoveFault(m_id, ruleId);
  const Clock::time_point removed = Clock::now();
  EXPECT_EQ(WaitEvent(com2, EV_RING), static_cast<DWORD>(EV_RING));
  EXPECT_EQ(WaitStatus(com2, [](DWORD s) { return (s & MS_RING_ON) == 0; }),
            static_cast<DWORD>(MS_CTS_ON));
  // Above the longest back-off between two reads, with room for the
  // event's way up to the program.
  const auto recovered = Clock::now() - removed;
  std::printf("[ %s ] the held-back change reached the program %lld ms after the rule went\n",
              c.name,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(recovered).count());
  EXPECT_LT(recovered, std::chrono::milliseconds(1500));
  EXPECT_THAT(m_modem->SerialStates(), ::testing::ElementsAre(0, sim::kLineRing, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StatusPipeFaultTest,
    ::testing::Values(StatusFault{"Fail", usbhost::FaultAction::Fail},
                      StatusFault{"Stall", usbhost::FaultAction::Stall},
                      StatusFault{"Refuse", usbhost::FaultAction::Refuse}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
