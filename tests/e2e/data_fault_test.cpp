// Data through the COM ports when the bulk pipes misbehave: stalls,
// refusals, purges with a transfer in flight, characters sent during a
// write, and unplugs in the middle of a write. Through the real driver,
// stack and modem.
#include <random>

#include "tests/e2e/com_fixture.h"

namespace {

using namespace e2e;

constexpr int kCom4 = 1;  // the modem's port index behind COM4:

// Bulk issues on one endpoint since `from` (a transfer record index).
size_t IssuesOn(usbhost::DeviceId id, uint8_t endpoint, size_t from = 0) {
  const std::vector<usbhost::TransferRecord> records = usbhost::Transfers(id);
  size_t n = 0;
  for (size_t i = from; i < records.size(); ++i) {
    if (records[i].endpoint == endpoint && records[i].type == USB_ENDPOINT_TYPE_BULK) ++n;
  }
  return n;
}

size_t ClearFeaturesFor(usbhost::DeviceId id, uint8_t endpoint) {
  size_t n = 0;
  for (const usbhost::TransferRecord& r : usbhost::ControlRequests(id)) {
    if (r.bRequest() == 0x01 && r.wIndex() == endpoint) ++n;
  }
  return n;
}

class DataFaultTest : public ComPortTest {
 protected:
  uint32_t Fault(uint8_t endpoint, usbhost::FaultAction action, uint32_t count,
                 DWORD delayMs = 0) {
    usbhost::FaultRule rule;
    rule.endpoint = endpoint;
    rule.action = action;
    rule.count = count;
    rule.delayMs = delayMs;
    return usbhost::AddFault(m_id, rule);
  }
};

// A stall on bulk IN: reception goes on once the halt is cleared, and an
// endpoint that keeps stalling is tried sparingly (no spin) and recovers
// when it stops. Refused issues (the stack short of resources) likewise.
TEST_F(DataFaultTest, ReceptionSurvivesStallsAndRefusals) {
  const uint8_t in = sim::kModemBulkIn[kCom4];
  struct Case {
    const char* name;
    usbhost::FaultAction action;
    uint32_t count;  // 0: until removed
  } cases[] = {
      {"one stall", usbhost::FaultAction::Stall, 1},
      {"stalls for good", usbhost::FaultAction::Stall, 0},
      {"four refusals", usbhost::FaultAction::Refuse, 4},
      {"refusals for good", usbhost::FaultAction::Refuse, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = usbhost::Transfers(m_id).size();
    const size_t clearsBefore = ClearFeaturesFor(m_id, in);
    // The rule takes the parts the open issues.
    const uint32_t rule = Fault(in, c.action, c.count);
    HANDLE com4 = Open(u"COM4:");
    ASSERT_NE(com4, INVALID_HANDLE_VALUE);
    if (c.count == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Each part is retried at most every few hundred ms, not thousands
      // of times a second.
      EXPECT_LT(IssuesOn(m_id, in, before), 60u);
      if (c.action == usbhost::FaultAction::Stall) {
        EXPECT_GE(ClearFeaturesFor(m_id, in), clearsBefore + 1);
        EXPECT_LT(ClearFeaturesFor(m_id, in), clearsBefore + 30);
      }
    }
    usbhost::RemoveFault(m_id, rule);
    EXPECT_EQ(Command(com4, "ATE0\r", "OK\r\n"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(Command(com4, "ATE1\r", "OK\r\n"), "\r\nOK\r\n");
    Close(com4);
  }
}

// A stall on bulk OUT: the write's bytes go out once the halt is cleared,
// and a write counts only the bytes that reached the modem: one that keeps
// stalling ends at its time-out with none.
TEST_F(DataFaultTest, StalledWriteCountsWhatReachedTheModem) {
  const uint8_t out = sim::kModemBulkOut[kCom4];
  HANDLE com4 = Open(u"COM4:");
  ASSERT_NE(com4, INVALID_HANDLE_VALUE);
  Fault(out, usbhost::FaultAction::Stall, 1);
  m_modem->ClearTraffic();
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(com4, "AT\r", 3, &written, nullptr)) << GetLastError();
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(ReadUntil(com4, "OK\r\n"), "AT\r\r\nOK\r\n");
  EXPECT_EQ(m_modem->ReceivedOn(kCom4), "AT\r");
  EXPECT_GE(ClearFeaturesFor(m_id, out), 1u);

  const uint32_t rule = Fault(out, usbhost::FaultAction::Stall, 0);
  COMMTIMEOUTS t = {0, 0, 0, 0, 300};
  ASSERT_TRUE(SetCommTimeouts(com4, &t));
  m_modem->ClearTraffic();
  written = 0xBD;
  WriteFile(com4, "ATI\r", 4, &written, nullptr);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(m_modem->ReceivedOn(kCom4), "");
  usbhost::RemoveFault(m_id, rule);
  EXPECT_EQ(Command(com4, "AT\r", "OK\r\n").find("OK\r\n") != std::string::npos, true);
}

// A refused bulk-OUT issue is tried again: the write goes out, soon.
TEST_F(DataFaultTest, RefusedWriteIsTriedAgain) {
  HANDLE com4 = Open(u"COM4:");
  ASSERT_NE(com4, INVALID_HANDLE_VALUE);
  Fault(sim::kModemBulkOut[kCom4], usbhost::FaultAction::Refuse, 3);
  const Clock::time_point start = Clock::now();
  Send(com4, "ATE0\r");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(ReadUntil(com4, "OK\r\n"), "ATE0\r\r\nOK\r\n");
}

// A purge with the write's transfer in flight: an abort ends the write with
// nothing counted and nothing sent; a clear alone withdraws the transfer and
// the write sends its bytes again, once.
TEST_F(DataFaultTest, PurgeNeverCountsAWithdrawnTransfer) {
  const uint8_t out = sim::kModemBulkOut[kCom4];
  HANDLE com4 = Open(u"COM4:");
  ASSERT_NE(com4, INVALID_HANDLE_VALUE);
  for (DWORD action : {DWORD{PURGE_TXABORT | PURGE_TXCLEAR}, DWORD{PURGE_TXCLEAR}}) {
    SCOPED_TRACE(action);
    Fault(out, usbhost::FaultAction::Never, 1);
    m_modem->ClearTraffic();
    BOOL ok = FALSE;
    DWORD written = 0xBD;
    DWORD error = 0;
    std::thread writer([&] {
      ok = WriteFile(com4, "ATI\r", 4, &written, nullptr);
      error = GetLastError();
    });
    const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
    while (usbhost::HeldCount(m_id) < 1 && Clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(usbhost::HeldCount(m_id), 1u);
    EXPECT_TRUE(PurgeComm(com4, action));
    writer.join();
    if (action & PURGE_TXABORT) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
      EXPECT_EQ(written, 0u);
      EXPECT_EQ(m_modem->ReceivedOn(kCom4), "");
    } else {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(written, 4u);
      EXPECT_EQ(m_modem->ReceivedOn(kCom4), "ATI\r");
    }
    EXPECT_EQ(usbhost::HeldCount(m_id), 0u);
  }
}

// A character sent while a write's transfer is on the bus waits for it and
// goes out after it, every time.
TEST_F(DataFaultTest, CharacterDuringAWriteGoesOutAfterIt) {
  const uint8_t out = sim::kModemBulkOut[kCom4];
  HANDLE com4 = Open(u"COM4:");
  ASSERT_NE(com4, INVALID_HANDLE_VALUE);
  m_modem->ClearTraffic();
  constexpr int kRounds = 20;
  std::string expected;
  for (int i = 0; i < kRounds; ++i) {
    Fault(out, usbhost::FaultAction::Delay, 1, 30);
    std::thread writer([&] { Send(com4, "ab"); });
    const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
    while (usbhost::HeldCount(m_id) < 1 && Clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(TransmitCommChar(com4, '!')) << "round " << i << ": " << GetLastError();
    writer.join();
    expected += "ab!";
  }
  EXPECT_EQ(m_modem->ReceivedOn(kCom4), expected);

  // One that cannot go (the write's transfer never ends) fails.
  Fault(out, usbhost::FaultAction::Never, 1);
  COMMTIMEOUTS t = {0, 0, 0, 0, 6000};
  ASSERT_TRUE(SetCommTimeouts(com4, &t));
  std::thread writer([&] {
    DWORD n = 0;
    WriteFile(com4, "cd", 2, &n, nullptr);
  });
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  while (usbhost::HeldCount(m_id) < 1 && Clock::now() < until) std::this_thread::yield();
  SetLastError(0);
  EXPECT_FALSE(TransmitCommChar(com4, '?'));
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_TRUE(PurgeComm(com4, PURGE_TXABORT));
  writer.join();
}

// Unplugged in the middle of writes: a write reports exactly the bytes that
// reached the modem, and every call after the unplug fails with
// ERROR_DEVICE_REMOVED.
TEST_F(DataFaultTest, WriteCutByTheUnplugReportsWhatWentOut) {
  std::mt19937 rng(5);
  const std::string block(16 * 1024, 'A');
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(PlugInModem());
    }
    HANDLE com4 = Open(u"COM4:");
    ASSERT_NE(com4, INVALID_HANDLE_VALUE);
    m_modem->ClearTraffic();
    std::atomic<DWORD> told{0};
    std::atomic<bool> failed{false};
    std::thread writer([&] {
      for (int i = 0; i < 3; ++i) {
        DWORD n = 0;
        const BOOL ok = WriteFile(com4, block.data(), static_cast<DWORD>(block.size()), &n,
                                  nullptr);
        told += n;
        if (!ok) {
          failed = true;
          EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
          return;
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    std::shared_ptr<sim::ModemDevice> modem = m_modem;
    ASSERT_TRUE(usbhost::Unplug(m_id));
    m_id = 0;
    writer.join();
    EXPECT_EQ(told.load(), modem->ReceivedOn(kCom4).size()) << "written as the program was told";
    DWORD n = 0;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(com4, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    DCB dcb;
    SetLastError(0);
    EXPECT_FALSE(GetCommState(com4, &dcb) && SetCommState(com4, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    Close(com4);
    EXPECT_EQ(usbhost::OpenTransferCount(), 0u);
  }
}

}  // namespace
