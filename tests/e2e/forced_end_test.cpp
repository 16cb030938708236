// A port stopped while one of its pipe threads clears a halt that the modem
// never acknowledges: the stop, what it leaves of the device, and the
// device after it. Through the device manager, the driver, the stack and
// the simulated modem.
#include <devload.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

#include "tests/e2e/com_fixture.h"

namespace {

using namespace e2e;

constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetLineCoding = 0x20;
constexpr int kCom2 = 0;  // the modem's port index behind COM2:

// Runs `call` on a thread of its own. A call that does not come back holds
// locks that the teardown needs too: the case cannot go on, so it says what
// hung and stops the process.
void Bounded(const std::string& what, std::chrono::seconds bound, std::function<void()> call) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([call = std::move(call), done] {
    call();
    done->set_value();
  }).detach();
  if (returned.wait_for(bound) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not return within " << bound.count() << " s\n"
                << kernel_host::DebugOutputUtf8();
  std::fflush(stdout);
  std::fflush(stderr);
  std::abort();
}

HANDLE ActiveHandleOf(const std::u16string& name) {
  for (const devmgr::ActiveDevice& d : devmgr::ActiveDevices()) {
    if (d.name == name) return d.handle;
  }
  return nullptr;
}

// Which pipe thread the case gets into a held halt clear, and how.
struct StuckThread {
  const char* name;
  void (*stall)(usbhost::DeviceId id, sim::ModemDevice& modem, HANDLE com2);
};
void PrintTo(const StuckThread& c, std::ostream* os) { *os << c.name; }

void StallOn(usbhost::DeviceId id, uint8_t endpoint) {
  usbhost::FaultRule stall;
  stall.endpoint = endpoint;
  stall.action = usbhost::FaultAction::Stall;
  stall.count = 0;
  usbhost::AddFault(id, stall);
}

// Polls the stack for at most `bound` until a transfer is held.
bool HeldWithin(usbhost::DeviceId id, std::chrono::milliseconds bound) {
  const Clock::time_point until = Clock::now() + bound;
  while (usbhost::HeldCount(id) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return usbhost::HeldCount(id) != 0;
}

// Receive: each answer comes in on a part issued before the stall; the
// parts given back after it stall, and once they are the oldest the
// receive thread clears the halt.
void StallReception(usbhost::DeviceId id, sim::ModemDevice&, HANDLE com2) {
  StallOn(id, sim::kModemBulkIn[kCom2]);
  for (int round = 0; round < 10 && usbhost::HeldCount(id) == 0; ++round) {
    DWORD written = 0;
    WriteFile(com2, "AT\r", 3, &written, nullptr);
    HeldWithin(id, std::chrono::milliseconds(500));
  }
}

// Status: a ring reaches the read in flight; the read after it stalls and
// the status thread clears the halt.
void StallStatus(usbhost::DeviceId id, sim::ModemDevice& modem, HANDLE) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    const std::vector<usbhost::TransferRecord> records = usbhost::Transfers(id);
    bool inFlight = false;
    for (const usbhost::TransferRecord& r : records) {
      if (r.endpoint == sim::kModemInterruptEndpoint && !r.completed && !r.closed) inFlight = true;
    }
    if (inFlight || Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  StallOn(id, sim::kModemInterruptEndpoint);
  modem.Ring();
  HeldWithin(id, std::chrono::seconds(5));
}

class ForcedEndTest : public ComPortTest, public ::testing::WithParamInterface<StuckThread> {};

// COM2 is stopped while one of its pipe threads waits in a CLEAR_FEATURE
// that the modem holds for good (its endpoint stalled under it), with the
// device lock held for the wait. The stop comes back within its wait for
// the thread, without ending it by force (which would leave the device lock
// owned for good), and leaves the device usable: the sibling port's line
// requests still go out, the unplug comes back, and a new modem's COM2
// answers.
TEST_P(ForcedEndTest, StopDuringAHeldHaltClearLeavesTheDeviceUsable) {
  HANDLE com2 = Open(u"COM2:");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  usbhost::FaultRule hold;
  hold.endpoint = 0x00;
  hold.request = kClearFeature;
  hold.action = usbhost::FaultAction::Never;
  hold.count = 0;
  usbhost::AddFault(m_id, hold);
  GetParam().stall(m_id, *m_modem, com2);
  ASSERT_EQ(usbhost::HeldCount(m_id), 1u) << kernel_host::DebugOutputUtf8();

  // The port closes and is stopped while the clear is held. The clear's
  // own time-out (2 s) is longer than the stop's wait for the thread (1 s),
  // so only the stop itself can end the clear in time.
  const HANDLE port = ActiveHandleOf(u"COM2:");
  ASSERT_NE(port, nullptr);
  Close(com2);
  BOOL stopped = FALSE;
  Bounded("DeactivateDevice(COM2:)", std::chrono::seconds(10),
          [&] { stopped = DeactivateDevice(port); });
  EXPECT_TRUE(stopped);
  const std::string afterStop = kernel_host::DebugOutputUtf8();
  EXPECT_EQ(afterStop.find("kernel: TerminateThread"), std::string::npos) << afterStop;
  EXPECT_EQ(usbhost::HeldCount(m_id), 0u) << "the held clear was withdrawn";
  usbhost::ClearFaults(m_id);

  // The device lock is free: COM4's line coding reaches the modem.
  HANDLE com4 = Open(u"COM4:");
  ASSERT_NE(com4, INVALID_HANDLE_VALUE);
  const size_t codingsBefore = Requests(kSetLineCoding).size();
  BOOL set = FALSE;
  Bounded("SetCommState(COM4:)", std::chrono::seconds(10), [&] {
    DCB dcb = {};
    dcb.DCBlength = sizeof(dcb);
    if (GetCommState(com4, &dcb)) {
      dcb.BaudRate = 19200;
      set = SetCommState(com4, &dcb);
    }
  });
  EXPECT_TRUE(set);
  EXPECT_GT(Requests(kSetLineCoding).size(), codingsBefore);
  EXPECT_EQ(Command(com4, "AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");
  Close(com4);

  // The unplug's close-device notification takes the device lock too.
  BOOL unplugged = FALSE;
  Bounded("Unplug", std::chrono::seconds(10), [&] { unplugged = usbhost::Unplug(m_id); });
  EXPECT_TRUE(unplugged);
  m_id = 0;
  EXPECT_TRUE(devmgr::ActiveDevices().empty());

  ASSERT_NO_FATAL_FAILURE(PlugInModem());
  ASSERT_EQ(devmgr::ActiveDevices().size(), 3u) << kernel_host::DebugOutputUtf8();
  com2 = Open(u"COM2:");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Command(com2, "AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");
  Close(com2);
}

INSTANTIATE_TEST_SUITE_P(Threads, ForcedEndTest,
                         ::testing::Values(StuckThread{"Receive", StallReception},
                                           StuckThread{"Status", StallStatus}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
