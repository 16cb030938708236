// A scripted device in the modem's shape behind the real stack, with the
// driver attached and COM2: open. What the program sees when the device
// itself stalls, halts, babbles, sends short or empty packets or bad
// line-state notifications, or goes in the middle of a transfer, how often
// the driver tries again meanwhile, and that data flows again once the
// device behaves. The device loops every byte it takes on bulk OUT back on
// bulk IN.
#include <gtest/gtest.h>

#include <commapi.h>
#include <usbdi.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/devmgr/devmgr_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/registry/registry_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "sim/modem/modem_device.h"
#include "sim/scripted_device.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kIn = sim::kModemBulkIn[0];
constexpr uint8_t kOut = sim::kModemBulkOut[0];
constexpr uint8_t kStatus = sim::kModemInterruptEndpoint;
constexpr size_t kPacket = 64;  // bulk wMaxPacketSize

constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kToEndpoint = 0x02;  // bmRequestType: standard, host to device, endpoint

constexpr DWORD kAllLines = EV_CTS | EV_DSR | EV_RLSD | EV_RING;

// The modem's configuration, declared: three serial interfaces (the first
// with the interrupt endpoint) and the storage interface with two
// alternate settings.
sim::DeviceSpec ModemShape() {
  sim::DeviceSpec s;
  s.vendorId = sim::ModemVendorId();
  s.productId = sim::kModemProductId;
  s.attributes = 0xA0;
  s.maxPower = 250;
  for (uint8_t port = 0; port < 3; ++port) {
    sim::InterfaceSpec i;
    i.number = port;
    i.endpoints = {{sim::kModemBulkIn[port], 2, kPacket, 0, {}},
                   {sim::kModemBulkOut[port], 2, kPacket, 0, {}}};
    if (port == 0) i.endpoints.push_back({kStatus, 3, 16, 5, {}});
    s.interfaces.push_back(i);
  }
  for (uint8_t alt = 0; alt < 2; ++alt) {
    sim::InterfaceSpec i;
    i.number = sim::kModemStorageInterface;
    i.alternate = alt;
    i.interfaceClass = 0x08;
    i.subClass = 0x06;
    i.protocol = 0x50;
    i.endpoints = {{0x85, 2, kPacket, 0, {}}, {0x04, 2, kPacket, 0, {}}};
    s.interfaces.push_back(i);
  }
  return s;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A SERIAL_STATE notification (10 bytes), or a malformed one.
std::vector<uint8_t> SerialState(uint16_t state, uint8_t code = 0x20) {
  return {0xA1, code, 0, 0, 0, 0, 2, 0, (uint8_t)(state & 0xFF), (uint8_t)(state >> 8)};
}

// CLEAR_FEATURE ENDPOINT_HALT requests for the endpoint. The port's open
// makes one for each bulk endpoint (its forced pipe reset).
size_t HaltClearsOf(const sim::ScriptedDevice& d, uint8_t endpoint) {
  size_t n = 0;
  for (const usbhost::TransferRecord& r : d.ControlRequests()) {
    if (r.bRequest() == kClearFeature && r.bmRequestType() == kToEndpoint &&
        r.wIndex() == endpoint) {
      ++n;
    }
  }
  return n;
}

template <typename F>
F Entry(HMODULE module, const char16_t* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddressW(module, name)));
}

// Polls `done` for at most 5 s.
bool WaitUntil(const std::function<bool()>& done) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Halt clears of a script's endpoint: at least one where it halted (exactly
// one for a single halt that the device heals itself), none where it did not.
void ExpectHaltClears(bool halts, bool healsItself, size_t clears) {
  if (halts) {
    EXPECT_GE(clears, 1u);
    if (healsItself) {
      EXPECT_LE(clears, 2u) << "one halt, one clear";
    }
  } else {
    EXPECT_EQ(clears, 0u) << "a clear for an endpoint that never halted";
  }
}

class ScriptedPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_host::ResetRegistry();
    ASSERT_TRUE(usbhost::Initialize());
    usbhost::ResetCounters();
    kernel_host::ClearDebugOutput();
    // Our reference goes back before the plug-in: the stack's load at
    // attach is then the only one, and the unplug unloads the driver.
    HMODULE driver = LoadLibraryW(u"hallicor.dll");
    ASSERT_NE(driver, nullptr) << kernel_host::LastLoadLibraryError();
    auto install = Entry<LPUSB_INSTALL_DRIVER>(driver, u"USBInstallDriver");
    const BOOL installed = install != nullptr && install(u"hallicor.dll");
    FreeLibrary(driver);
    ASSERT_TRUE(installed);

    m_dev = sim::ScriptedDevice::Create(ModemShape());
    // The line requests are the only ones the port may send; anything else
    // is stalled and counted.
    m_dev->SetStrictControl(true);
    for (int request : {0x20, 0x22, 0x23}) {
      m_dev->AnswerControl({0x21, request, -1, -1, usbhost::ControlStatus::Ack, {}, true});
    }
    m_dev->EchoOut(kOut, kIn);
    ASSERT_NE(m_dev->PlugIn(), 0u) << kernel_host::DebugOutputUtf8();
    ASSERT_EQ(devmgr::ActiveDevices().size(), 3u) << kernel_host::DebugOutputUtf8();
    m_com2 = CreateFileW(u"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    ASSERT_NE(m_com2, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(WaitUntil([&] { return On(kIn).size() >= 4; })) << "reception not armed";
  }

  void TearDown() override {
    if (m_com2 != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(m_com2));
    }
    if (m_dev != nullptr && m_dev->Id() != 0 && !m_dev->SawUnplug()) {
      EXPECT_TRUE(m_dev->Unplug());
    }
    EXPECT_EQ(usbhost::OpenTransferCount(), 0u);
    EXPECT_EQ(usbhost::OpenPipeCount(), 0u);
    EXPECT_TRUE(devmgr::ActiveDevices().empty());
    EXPECT_EQ(usbhost::RefusalCount(), 0u) << kernel_host::DebugOutputUtf8();
    if (m_dev != nullptr) {
      EXPECT_EQ(m_dev->UnexpectedControlCount(), 0u);
    }
    usbhost::Shutdown();
    m_dev.reset();
    registry_host::ResetRegistry();
  }

  // The driver's transfers on one endpoint, from record `from` on.
  std::vector<usbhost::TransferRecord> On(uint8_t endpoint, size_t from = 0) const {
    std::vector<usbhost::TransferRecord> all = m_dev->TransfersOn(endpoint);
    return from < all.size() ? std::vector<usbhost::TransferRecord>(all.begin() + from, all.end())
                             : std::vector<usbhost::TransferRecord>();
  }
  static size_t Failed(const std::vector<usbhost::TransferRecord>& records, DWORD error = 0) {
    size_t n = 0;
    for (const usbhost::TransferRecord& r : records) {
      if (!r.completed || r.error == USB_NO_ERROR || r.error == USB_CANCELED_ERROR) continue;
      if (error == 0 || r.error == error) ++n;
    }
    return n;
  }
  size_t HaltClears(uint8_t endpoint) const { return HaltClearsOf(*m_dev, endpoint); }

  // One read of exactly `count` bytes (at most 5 s); the buffer is poisoned
  // so that bytes the read did not write cannot pass.
  std::string ReadCount(size_t count) {
    COMMTIMEOUTS t = {0, 0, 5000, 0, 0};
    EXPECT_TRUE(SetCommTimeouts(m_com2, &t));
    std::string got(count, '\xBD');
    DWORD n = 0xBD;
    EXPECT_TRUE(ReadFile(m_com2, got.data(), (DWORD)count, &n, nullptr)) << GetLastError();
    got.resize(n <= count ? n : 0);
    return got;
  }
  // What arrives within `ms`; the time-out is not an error.
  std::string ReadFor(DWORD ms) {
    COMMTIMEOUTS t = {0, 0, ms, 0, 0};
    EXPECT_TRUE(SetCommTimeouts(m_com2, &t));
    char buf[256];
    DWORD n = 0xBD;
    SetLastError(0xDEADBEEF);
    EXPECT_TRUE(ReadFile(m_com2, buf, sizeof buf, &n, nullptr)) << GetLastError();
    return std::string(buf, n <= sizeof buf ? n : 0);
  }
  // The loopback answers "AT\r" with exactly "AT\r", nothing before or after.
  void ExpectDataFlows() {
    DWORD written = 0xBD;
    ASSERT_TRUE(WriteFile(m_com2, "AT\r", 3, &written, nullptr)) << GetLastError();
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(ReadCount(3), "AT\r");
    EXPECT_EQ(ReadFor(50), "") << "stray bytes after the answer";
  }
  // Waits for one of `mask` on COM2 (at most 5 s).
  DWORD WaitEvent(DWORD mask) {
    EXPECT_TRUE(SetCommMask(m_com2, mask));
    DWORD events = 0;
    std::atomic<bool> done{false};
    // A waiter that never wakes would hang the test: end it by a mask change.
    std::thread guard([&] {
      const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
      while (!done && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!done) SetCommMask(m_com2, mask);
    });
    EXPECT_TRUE(WaitCommEvent(m_com2, &events, nullptr));
    done = true;
    guard.join();
    return events;
  }
  DWORD ModemStatus() {
    DWORD status = 0xDEADBEEF;
    EXPECT_TRUE(GetCommModemStatus(m_com2, &status)) << GetLastError();
    return status;
  }
  bool WaitModemStatus(DWORD want) {
    return WaitUntil([&] { return ModemStatus() == want; });
  }

  std::shared_ptr<sim::ScriptedDevice> m_dev;
  HANDLE m_com2 = INVALID_HANDLE_VALUE;
};

// The scripted device wears the modem's configuration byte for byte, so
// the driver meets the same interfaces it meets on the modem.
TEST_F(ScriptedPortTest, WearsTheModemConfiguration) {
  sim::ModemDevice modem;
  EXPECT_EQ(sim::BuildConfigurationDescriptor(m_dev->Spec()), modem.ConfigurationDescriptor(0));
  ExpectDataFlows();
}

// ---- bulk IN ----------------------------------------------------------------------

struct InScript {
  const char* name;
  // Queues the device's answers; partSize is the size of the driver's IN
  // transfers.
  void (*script)(sim::ScriptedDevice& d, size_t partSize);
  // What the program then reads, all of it and in order.
  std::string expected;
  // Null: the script ends by itself. Else the fault stands (nothing arrives)
  // until this runs.
  void (*heal)(sim::ScriptedDevice& d);
  bool halts;         // the endpoint halts: the driver must clear it
  DWORD failedError;  // the error the script's failed transfers end with; 0: none fails
  size_t maxFailed;   // at most this many of them (0: no bound but the rate)
};
void PrintTo(const InScript& c, std::ostream* os) { *os << c.name; }

class InScriptTest : public ScriptedPortTest, public ::testing::WithParamInterface<InScript> {};

// What the port makes of the device's own answers on bulk IN: the bytes of
// every transfer that ended well reach the program in order, a failed one
// gives none and costs no following byte, a halt is cleared, a device stuck
// in a fault is tried again sparingly (a few transfers and halt clears a
// second, not thousands), and data flows once it behaves.
TEST_P(InScriptTest, ProgramReadsWhatTheDeviceDelivered) {
  const InScript& c = GetParam();
  const size_t clearsBefore = HaltClears(kIn);
  const size_t partSize = On(kIn).front().size;
  ASSERT_EQ(partSize % kPacket, 0u);
  c.script(*m_dev, partSize);
  if (c.heal != nullptr) {
    EXPECT_EQ(ReadFor(300), "") << "through a standing fault";
    const size_t from = On(kIn).size();
    const size_t clearsFrom = HaltClears(kIn);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t clears = HaltClears(kIn) - clearsFrom;
    const size_t issued = On(kIn, from).size();
    std::printf("[ %s ] %zu IN transfers, %zu halt clears in 1 s\n", c.name, issued, clears);
    EXPECT_LT(issued, 60u);
    if (c.halts) {
      EXPECT_GE(clears, 1u);
      EXPECT_LE(clears, issued + 1);
    }
    c.heal(*m_dev);
  }
  EXPECT_EQ(ReadCount(c.expected.size()), c.expected);
  EXPECT_EQ(ReadFor(50), "") << "more than the device delivered";

  // The script meets the transfers the open issued too: all of them count.
  const std::vector<usbhost::TransferRecord> records = On(kIn);
  const size_t clears = HaltClears(kIn) - clearsBefore;
  if (c.failedError != 0) {
    EXPECT_GE(Failed(records, c.failedError), 1u);
    EXPECT_EQ(Failed(records), Failed(records, c.failedError));
    if (c.maxFailed != 0) {
      EXPECT_LE(Failed(records), c.maxFailed);
    }
  } else {
    EXPECT_EQ(Failed(records), 0u);
  }
  ExpectHaltClears(c.halts, c.heal == nullptr, clears);
  ExpectDataFlows();
}

const std::string k64a(kPacket, 'a');
const std::string k130b(130, 'b');
const std::string k64c(kPacket, 'c');

INSTANTIATE_TEST_SUITE_P(
    Scripts, InScriptTest,
    ::testing::Values(
        InScript{"StallOnce",
                 [](sim::ScriptedDevice& d, size_t) {
                   d.QueueIn(kIn, Bytes("AT\r"));
                   d.QueueInStall(kIn);
                   d.QueueIn(kIn, Bytes("OK\r\n"));
                 },
                 "AT\rOK\r\n", nullptr, true, USB_STALL_ERROR, 4},
        InScript{"StallForGood",
                 [](sim::ScriptedDevice& d, size_t) {
                   d.RepeatInStall(kIn);
                   d.QueueIn(kIn, Bytes("OK\r\n"));
                 },
                 "OK\r\n", [](sim::ScriptedDevice& d) { d.StopRepeat(kIn); }, true, USB_STALL_ERROR,
                 0},
        // Short packets, zero-length packets between bursts, a burst that
        // ends on a packet boundary and its zero-length end: every byte, no
        // more, no retry.
        InScript{"ShortAndZeroLengthPackets",
                 [](sim::ScriptedDevice& d, size_t) {
                   d.QueueInPacket(kIn, Bytes("AT"));
                   d.QueueInPacket(kIn, {});
                   d.QueueInPacket(kIn, {});
                   d.QueueInPacket(kIn, Bytes("\r"));
                   d.QueueIn(kIn, Bytes(k64a));
                   d.QueueInPacket(kIn, {});
                   d.QueueIn(kIn, Bytes(k130b));
                   d.QueueInPacket(kIn, Bytes("OK\r\n"));
                 },
                 "AT\r" + k64a + k130b + "OK\r\n", nullptr, false, 0, 0},
        // A full packet leaves the transfer open: its bytes wait for the
        // packet that ends it, then both arrive.
        InScript{"FullPacketWithoutItsEnd",
                 [](sim::ScriptedDevice& d, size_t) { d.QueueInPacket(kIn, Bytes(k64c)); },
                 k64c + "\r\n",
                 [](sim::ScriptedDevice& d) { d.QueueInPacket(kIn, Bytes("\r\n")); }, false, 0,
                 0},
        // A packet larger than the room the transfer has left: that
        // transfer is a data overrun and gives nothing, the next one
        // carries on.
        InScript{"BabblePastTheRoomLeft",
                 [](sim::ScriptedDevice& d, size_t partSize) {
                   d.QueueIn(kIn, Bytes("AT\r"));
                   for (size_t i = 0; i + 1 < partSize / kPacket; ++i) {
                     d.QueueInPacket(kIn, std::vector<uint8_t>(kPacket, 'x'));
                   }
                   d.QueueInPacket(kIn, std::vector<uint8_t>(kPacket + 36, 'y'));
                   d.QueueIn(kIn, Bytes("OK\r\n"));
                 },
                 "AT\rOK\r\n", nullptr, false, USB_DATA_OVERRUN_ERROR, 1},
        InScript{"BabbleForGood",
                 [](sim::ScriptedDevice& d, size_t) {
                   d.RepeatInPacket(kIn, std::vector<uint8_t>(kPacket + 36, 'y'));
                   d.QueueIn(kIn, Bytes("OK\r\n"));
                 },
                 "OK\r\n", [](sim::ScriptedDevice& d) { d.StopRepeat(kIn); }, false,
                 USB_DATA_OVERRUN_ERROR, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- bulk OUT ---------------------------------------------------------------------

struct OutScript {
  const char* name;
  void (*script)(sim::ScriptedDevice& d);
  void (*heal)(sim::ScriptedDevice& d);  // null: the write gets through by itself
  bool halts;
};
void PrintTo(const OutScript& c, std::ostream* os) { *os << c.name; }

class OutScriptTest : public ScriptedPortTest, public ::testing::WithParamInterface<OutScript> {};

// What a write makes of the device's answers on bulk OUT: a stall once is
// cleared and the bytes go out once; a device that keeps stalling ends the
// write at its time-out with nothing counted, tried sparingly meanwhile; a
// device that NAKs only holds the write, with no retry and no clear.
TEST_P(OutScriptTest, WriteCountsWhatReachedTheDevice) {
  const OutScript& c = GetParam();
  const size_t base = On(kOut).size();
  const size_t clearsBefore = HaltClears(kOut);  // the open's reset
  c.script(*m_dev);
  if (c.heal != nullptr) {
    COMMTIMEOUTS t = {0, 0, 0, 0, 1000};
    ASSERT_TRUE(SetCommTimeouts(m_com2, &t));
    DWORD written = 0xBD;
    EXPECT_TRUE(WriteFile(m_com2, "ATI\r", 4, &written, nullptr)) << "a time-out is no error";
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(m_dev->OutData(kOut).empty());
    const std::vector<usbhost::TransferRecord> records = On(kOut, base);
    const size_t clears = HaltClears(kOut) - clearsBefore;
    std::printf("[ %s ] %zu OUT transfers, %zu halt clears in the 1 s write\n", c.name,
                records.size(), clears);
    EXPECT_GE(Failed(records), 2u) << "tried again";
    EXPECT_LT(records.size(), 60u);
    EXPECT_GE(clears, 1u);
    EXPECT_LE(clears, records.size() + 1);
    c.heal(*m_dev);
    COMMTIMEOUTS none = {};
    ASSERT_TRUE(SetCommTimeouts(m_com2, &none));
    EXPECT_EQ(ReadFor(50), "") << "a stalled packet came back";
  } else {
    // NAKed or stalled at once: the write waits, whatever the device does
    // meanwhile.
    BOOL ok = FALSE;
    DWORD written = 0xBD;
    std::thread writer([&] { ok = WriteFile(m_com2, "ATI\r", 4, &written, nullptr); });
    EXPECT_TRUE(WaitUntil([&] { return !On(kOut, base).empty(); }));
    m_dev->SetOutBusy(kOut, false);
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(ReadCount(4), "ATI\r");
    const std::vector<usbhost::TransferRecord> records = On(kOut, base);
    if (c.halts) {
      EXPECT_EQ(Failed(records, USB_STALL_ERROR), 1u);
      EXPECT_EQ(HaltClears(kOut) - clearsBefore, 1u);
    } else {
      EXPECT_EQ(records.size(), 1u) << "a NAK is no error: nothing to try again";
      EXPECT_EQ(HaltClears(kOut) - clearsBefore, 0u);
    }
  }
  EXPECT_EQ(Failed(On(kIn)), 0u);
  ExpectDataFlows();
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, OutScriptTest,
    ::testing::Values(
        OutScript{"StallOnce", [](sim::ScriptedDevice& d) { d.StallNextOut(kOut); }, nullptr,
                  true},
        OutScript{"StallForGood", [](sim::ScriptedDevice& d) { d.SetOutStalled(kOut, true); },
                  [](sim::ScriptedDevice& d) { d.SetOutStalled(kOut, false); }, true},
        OutScript{"NakUntilReady", [](sim::ScriptedDevice& d) { d.SetOutBusy(kOut, true); },
                  nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the status endpoint ------------------------------------------------------------

struct StatusScript {
  const char* name;
  void (*script)(sim::ScriptedDevice& d);
  void (*heal)(sim::ScriptedDevice& d);  // null: the script ends by itself
  bool halts;
};
void PrintTo(const StatusScript& c, std::ostream* os) { *os << c.name; }

class StatusScriptTest : public ScriptedPortTest,
                         public ::testing::WithParamInterface<StatusScript> {
 protected:
  std::vector<usbhost::TransferRecord> Reads(size_t from = 0) const { return On(kStatus, from); }
};

// Every bad notification carries the ring bit where it has one: taken as a
// line state it would show as EV_RING, or (cut short, its state read as 0)
// as an EV_RLSD that the last, carrier-only notification does not explain.
const uint16_t kRing = 0x0008;

// What the port makes of bad answers on the interrupt endpoint: a
// notification that is short, too long, empty or of another kind changes
// no line, a halt is cleared, an endpoint stuck in a fault is read
// sparingly, and the next good notification reaches the program as the one
// change it is.
TEST_P(StatusScriptTest, OnlyGoodNotificationsMoveTheLines) {
  const StatusScript& c = GetParam();
  m_dev->QueueInPacket(kStatus, SerialState(0x0003));  // carrier and DSR on
  ASSERT_TRUE(WaitModemStatus(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON));
  ASSERT_TRUE(SetCommMask(m_com2, kAllLines));
  const size_t clearsBefore = HaltClears(kStatus);

  c.script(*m_dev);
  if (c.heal != nullptr) {
    const size_t from = Reads().size();
    const size_t clearsFrom = HaltClears(kStatus);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t clears = HaltClears(kStatus) - clearsFrom;
    const std::vector<usbhost::TransferRecord> reads = Reads(from);
    std::printf("[ %s ] %zu status reads, %zu halt clears in 1 s\n", c.name, reads.size(),
                clears);
    EXPECT_GE(reads.size(), 2u) << "tried again";
    EXPECT_LT(reads.size(), 60u);
    if (c.halts) {
      EXPECT_GE(clears, 1u);
      EXPECT_LE(clears, reads.size() + 1);
    }
    EXPECT_EQ(ModemStatus(), static_cast<DWORD>(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON));
    c.heal(*m_dev);
  } else {
    EXPECT_TRUE(WaitUntil([&] { return m_dev->QueuedInPackets(kStatus) == 0; }));
  }
  m_dev->QueueInPacket(kStatus, SerialState(0x0001));  // DSR off, carrier still on
  EXPECT_TRUE(WaitModemStatus(MS_CTS_ON | MS_RLSD_ON)) << "the good notification after the script";
  EXPECT_EQ(WaitEvent(kAllLines), static_cast<DWORD>(EV_DSR)) << "a bad notification moved a line";
  const size_t clears = HaltClears(kStatus) - clearsBefore;
  ExpectHaltClears(c.halts, c.heal == nullptr, clears);
  ExpectDataFlows();
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, StatusScriptTest,
    ::testing::Values(
        StatusScript{"Short",
                     [](sim::ScriptedDevice& d) {
                       std::vector<uint8_t> n = SerialState(kRing);
                       n.resize(8);
                       d.QueueInPacket(kStatus, n);
                     },
                     nullptr, false},
        StatusScript{"OtherNotificationCode",
                     [](sim::ScriptedDevice& d) {
                       d.QueueInPacket(kStatus, SerialState(kRing, 0x2A));
                     },
                     nullptr, false},
        StatusScript{"LongerThanTheRead",
                     [](sim::ScriptedDevice& d) {
                       std::vector<uint8_t> n = SerialState(kRing);
                       n.insert(n.end(), {0, 0});
                       d.QueueInPacket(kStatus, n);
                     },
                     nullptr, false},
        StatusScript{"ZeroLength", [](sim::ScriptedDevice& d) { d.QueueInPacket(kStatus, {}); },
                     nullptr, false},
        StatusScript{"HaltedOnce", [](sim::ScriptedDevice& d) { d.Halt(kStatus); }, nullptr,
                     true},
        // The halt cannot be cleared: every read and clear fails until the
        // device takes the clear again.
        StatusScript{"HaltedForGood",
                     [](sim::ScriptedDevice& d) {
                       d.SetClearFeatureResult(false);
                       d.Halt(kStatus);
                     },
                     [](sim::ScriptedDevice& d) { d.SetClearFeatureResult(true); }, true},
        StatusScript{"ShortForGood",
                     [](sim::ScriptedDevice& d) {
                       std::vector<uint8_t> n = SerialState(kRing);
                       n.resize(8);
                       d.RepeatInPacket(kStatus, n);
                     },
                     [](sim::ScriptedDevice& d) { d.StopRepeat(kStatus); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- unplug in the middle -------------------------------------------------------------

struct UnplugScript {
  const char* name;
  // Sets the device up so that the call below is caught halfway.
  void (*script)(sim::ScriptedDevice& d);
  // The moment the call is caught (the transfer halfway), as the device sees it.
  bool (*caught)(const sim::ScriptedDevice& d);
  bool write;      // the call caught is a write (else a read)
  DWORD halfway;   // bytes the caught transfer had moved (0: no transfer in flight to look at)
};
void PrintTo(const UnplugScript& c, std::ostream* os) { *os << c.name; }

class UnplugScriptTest : public ScriptedPortTest,
                         public ::testing::WithParamInterface<UnplugScript> {};

// Unplugged with a transfer halfway: the call that waits on it ends at once
// with ERROR_DEVICE_REMOVED, a write counting exactly what reached the
// device and a read giving none of an unfinished transfer, and every later
// call on the handle fails the same way.
TEST_P(UnplugScriptTest, CallCaughtHalfwayEndsWithTheDevice) {
  const UnplugScript& c = GetParam();
  c.script(*m_dev);
  const std::string block(200, 'w');
  BOOL ok = TRUE;
  DWORD count = 0xBD;
  DWORD error = 0;
  Clock::duration took{};
  std::thread caller([&] {
    const Clock::time_point start = Clock::now();
    if (c.write) {
      ok = WriteFile(m_com2, block.data(), (DWORD)block.size(), &count, nullptr);
    } else {
      COMMTIMEOUTS t = {0, 0, 5000, 0, 0};
      SetCommTimeouts(m_com2, &t);
      char buf[256];
      ok = ReadFile(m_com2, buf, sizeof buf, &count, nullptr);
    }
    error = GetLastError();
    took = Clock::now() - start;
  });
  EXPECT_TRUE(WaitUntil([&] { return c.caught(*m_dev); }));
  // Past the point where the call waits on the transfer; nothing observable
  // tells that moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(m_dev->Unplug());
  caller.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  EXPECT_LT(took, std::chrono::seconds(3)) << "the call outlived the device";
  if (c.write) {
    EXPECT_EQ(count, c.halfway) << "written as the device took it";
  }
  if (c.halfway != 0) {
    size_t cut = 0;
    for (const usbhost::TransferRecord& r : On(c.write ? kOut : kIn)) {
      if (r.completed && r.error == USB_DEVICE_GONE_ERROR && r.bytes == c.halfway) ++cut;
    }
    EXPECT_EQ(cut, 1u) << "the transfer caught halfway";
  }

  DWORD n = 0xBD;
  SetLastError(0);
  EXPECT_FALSE(WriteFile(m_com2, "AT\r", 3, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  char buf[4];
  SetLastError(0);
  EXPECT_FALSE(ReadFile(m_com2, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  DWORD status = 0xBD;
  SetLastError(0);
  EXPECT_FALSE(GetCommModemStatus(m_com2, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, UnplugScriptTest,
    ::testing::Values(
        // A full packet in and no end: the transfer waits for more.
        UnplugScript{"ReadOfAnUnfinishedTransfer",
                     [](sim::ScriptedDevice& d) { d.QueueInPacket(kIn, Bytes(k64a)); },
                     [](const sim::ScriptedDevice& d) { return d.QueuedInPackets(kIn) == 0; },
                     false, kPacket},
        // The device takes two packets of the write, then NAKs.
        UnplugScript{"WriteHalfTaken",
                     [](sim::ScriptedDevice& d) { d.SetOutBusy(kOut, true, 2); },
                     [](const sim::ScriptedDevice& d) {
                       return d.OutData(kOut).size() == 2 * kPacket;
                     },
                     true, 2 * kPacket},
        // The endpoint stalls for good: the call waits through the driver's
        // retries and halt clears (one clear past the open's).
        UnplugScript{"ReadThroughStalls", [](sim::ScriptedDevice& d) { d.RepeatInStall(kIn); },
                     [](const sim::ScriptedDevice& d) { return HaltClearsOf(d, kIn) >= 2; },
                     false, 0},
        UnplugScript{"WriteThroughStalls",
                     [](sim::ScriptedDevice& d) { d.SetOutStalled(kOut, true); },
                     [](const sim::ScriptedDevice& d) { return HaltClearsOf(d, kOut) >= 2; },
                     true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
