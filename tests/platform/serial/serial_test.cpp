// The serial framework over a recording fake port, through its COM_ entries.
#include <gtest/gtest.h>

#include <serpdd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/registry/registry_host.h"
#include "platform/serial/serial_host.h"
#include "tests/platform/serial/fake_port.h"

namespace {

using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;

const char16_t* kActive = u"Drivers\\Active\\42";
const char16_t* kDevice = u"Drivers\\Test\\Serial3";
constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kFailed = static_cast<DWORD>(-1);

void SetString(HKEY root, const char16_t* key, const char16_t* name, const std::u16string& v) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, 0, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                 static_cast<DWORD>((v.size() + 1) * 2));
  RegCloseKey(k);
}

void SetDword(HKEY root, const char16_t* key, const char16_t* name, DWORD v) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, 0, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
  RegCloseKey(k);
}

// A running thread whose result the test collects; join() in the test.
template <typename T>
struct Background {
  std::atomic<bool> done{false};
  T result{};
  DWORD error = 0;
  std::thread thread;
  template <typename F>
  explicit Background(F f) {
    thread = std::thread([this, f] {
      SetLastError(0xDEADBEEF);
      result = f();
      error = GetLastError();
      done = true;
      Hub().cv.notify_all();
    });
  }
  void join() { thread.join(); }
  ~Background() {
    if (thread.joinable()) thread.join();
  }
};

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_host::ResetRegistry();
    Hub().Reset();
    serial_host::ClearConnectionNotices();
    SetString(HKEY_LOCAL_MACHINE, kActive, u"Key", kDevice);
    SetDword(HKEY_LOCAL_MACHINE, kDevice, u"DeviceArrayIndex", 3);
    SetDword(HKEY_LOCAL_MACHINE, kDevice, u"Priority256", 100);
  }
  void TearDown() override {
    if (dev_) {
      EXPECT_TRUE(COM_Deinit(dev_));
    }
    EXPECT_EQ(Hub().port, nullptr);
    EXPECT_EQ(Hub().created, Hub().deleted);
  }

  void Start() {
    dev_ = COM_Init(kActive, nullptr);
    ASSERT_NE(dev_, 0u);
    ASSERT_NE(Hub().port, nullptr);
    port_ = Hub().port;
  }
  DWORD_PTR OpenRW() {
    DWORD_PTR h = COM_Open(dev_, RW, 0);
    EXPECT_NE(h, 0u);
    return h;
  }
  void Stop() {
    ASSERT_TRUE(COM_Deinit(dev_));
    dev_ = 0;
  }
  BOOL Ioctl(DWORD_PTR h, DWORD code, const void* in, DWORD inLen, void* out = nullptr,
             DWORD outLen = 0) {
    DWORD actual = 0;
    return COM_IOControl(h, code, static_cast<PBYTE>(const_cast<void*>(in)), inLen,
                         static_cast<PBYTE>(out), outLen, &actual);
  }
  void SetTimeouts(DWORD_PTR h, COMMTIMEOUTS t) {
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof(t)));
  }
  void SetMask(DWORD_PTR h, DWORD mask) {
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask)));
  }
  DCB GetDcb(DWORD_PTR h) {
    DCB dcb;
    std::memset(&dcb, 0xBD, sizeof(dcb));
    EXPECT_TRUE(Ioctl(h, IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof(dcb)));
    return dcb;
  }
  // Received bytes the port hands out at its next receive call.
  void QueueRx(const std::string& bytes) {
    std::lock_guard<std::mutex> l(Hub().m);
    Hub().rx.insert(Hub().rx.end(), bytes.begin(), bytes.end());
  }
  void SetOnReceive(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(Hub().m);
    Hub().onReceive = std::move(hook);
  }
  std::string ReadNow(DWORD_PTR h, DWORD max) {
    SetTimeouts(h, {MAXDWORD, 0, 0, 0, 0});
    std::string buf(max, '\0');
    DWORD n = COM_Read(h, buf.data(), max);
    EXPECT_NE(n, kFailed);
    buf.resize(n == kFailed ? 0 : n);
    return buf;
  }
  std::string Sent() {
    std::lock_guard<std::mutex> l(Hub().m);
    return Hub().sent;
  }
  // Until `n` calls of the port are blocked in the framework.
  bool WaitBlocked(size_t n) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
    while (serial_host::WaitingCalls(dev_) < n) {
      if (Clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  bool WaitSent(size_t n) {
    return Hub().WaitUntil([&] { return Hub().sent.size() >= n; });
  }

  DWORD_PTR dev_ = 0;
  FakePort* port_ = nullptr;
};

// Start, first open, sharing, last close and stop call the port in exactly
// the platform's order; InitModem(FALSE) is never called.
TEST_F(SerialTest, StartOpenCloseAndStopSequences) {
  Start();
  EXPECT_EQ(Hub().path, kActive);
  EXPECT_EQ(Hub().index, 3u);
  ASSERT_NE(Hub().hw, nullptr);
  auto* hw = static_cast<SERIAL_HW_OBJECT*>(Hub().hw);
  EXPECT_EQ(hw->dwDeviceArrayIndex, 3u);
  EXPECT_EQ(hw->dwRxRingSize, 2048u);
  EXPECT_EQ(Hub().mdd, port_->GetFrameworkContext());
  EXPECT_EQ(Hub().Texts(), (Texts{"PostInit", "InitialEnableInterrupt(1)", "InitModem(1)"}));

  size_t mark = Hub().Count();
  DWORD_PTR h = OpenRW();
  EXPECT_EQ(Hub().TextsFrom(mark),
            (Texts{"Open", "SetDefaultConfiguration", "SetOutputMode(0,1)", "SetBaudRate(9600,0)",
                   "SetByteSize(8)", "SetParity(0)", "SetStopBits(0)", "InitLine(1)",
                   "InitReceive(1)", "InitXmit(1)", "PurgeComm(8)", "CancelReceive"}));
  DCB dcb = GetDcb(h);
  EXPECT_EQ(dcb.DCBlength, 28u);
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);

  // A second reader/writer is refused; a status-only open is not, and
  // neither open nor its close touches the port.
  mark = Hub().Count();
  SetLastError(0xDEADBEEF);
  EXPECT_EQ(COM_Open(dev_, GENERIC_READ, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  DWORD_PTR status = COM_Open(dev_, 0, 0);
  ASSERT_NE(status, 0u);
  EXPECT_TRUE(COM_PreClose(status));
  EXPECT_TRUE(COM_Close(status));
  EXPECT_EQ(Hub().TextsFrom(mark), Texts{});

  EXPECT_TRUE(COM_PreClose(h));
  EXPECT_TRUE(COM_Close(h));
  EXPECT_EQ(Hub().TextsFrom(mark), (Texts{"Close", "InitXmit(0)", "InitReceive(0)", "InitLine(0)"}));

  // After the last close the port may be opened again, with the full sequence.
  mark = Hub().Count();
  h = OpenRW();
  EXPECT_EQ(Hub().TextsFrom(mark).front(), "Open");
  EXPECT_TRUE(COM_Close(h));

  mark = Hub().Count();
  Stop();
  EXPECT_EQ(Hub().TextsFrom(mark), Texts{"~FakePort"});
}

// A stop with a handle still open runs the last-close sequence before the
// port object is deleted.
TEST_F(SerialTest, DeinitClosesHandlesLeftOpen) {
  Start();
  OpenRW();
  ASSERT_NE(COM_Open(dev_, 0, 0), 0u);
  size_t mark = Hub().Count();
  Stop();
  EXPECT_EQ(Hub().TextsFrom(mark),
            (Texts{"Close", "InitXmit(0)", "InitReceive(0)", "InitLine(0)", "~FakePort"}));
}

// A port key without a valid "DeviceArrayIndex", an active key without
// "Key", or a port object that cannot be made: the start fails.
TEST_F(SerialTest, StartFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool creates;
  };
  const Case cases[] = {
      {"no index", [] { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kDevice);
                        SetDword(HKEY_LOCAL_MACHINE, kDevice, u"Priority256", 1); }, false},
      {"index not a DWORD", [] { SetString(HKEY_LOCAL_MACHINE, kDevice, u"DeviceArrayIndex", u"3"); }, false},
      {"no Key", [] { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kActive);
                      SetDword(HKEY_LOCAL_MACHINE, kActive, u"Other", 1); }, false},
      {"no active key", [] { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kActive); }, false},
      {"port not made", [] { Hub().failCreate = true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    EXPECT_EQ(COM_Init(kActive, nullptr), 0u);
    EXPECT_EQ(Hub().index != 0xFFFFFFFFu, c.creates);
    EXPECT_EQ(Hub().created, 0);
  }
}

// Receive room: free space up to the ring's end, or one byte short of the
// unread data; a full ring reads into a 16-byte scratch whose bytes are
// lost and reported as CE_RXOVER.
TEST_F(SerialTest, ReceiveRoomRuleAndOverrun) {
  Start();
  DWORD_PTR h = OpenRW();
  std::string a(2000, 'a'), b(48, 'b'), c(1499, 'c');

  QueueRx(a);
  port_->NotifyPDDInterrupt(INTR_RX);
  EXPECT_EQ(ReadNow(h, 1500), a.substr(0, 1500));  // reader at 1500, writer at 2000
  QueueRx(b);
  port_->NotifyPDDInterrupt(INTR_RX);  // up to the end: 48
  QueueRx(c + "lost!");
  port_->NotifyPDDInterrupt(INTR_RX);  // wrapped: 1500 - 0 - 1
  port_->NotifyPDDInterrupt(INTR_RX);  // full: scratch
  {
    std::lock_guard<std::mutex> l(Hub().m);
    EXPECT_EQ(Hub().rxRooms, (std::vector<ULONG>{2047, 48, 1499, 16}));
  }
  EXPECT_EQ(serial_host::LostReceiveBytes(dev_), 5u);

  SERIAL_DEV_STATUS st;
  std::memset(&st, 0xBD, sizeof(st));
  ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof(st)));
  EXPECT_EQ(st.Errors, CE_RXOVER);
  EXPECT_EQ(st.ComStat.cbInQue, 2047u);
  EXPECT_EQ(st.ComStat.cbOutQue, 0u);
  ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof(st)));
  EXPECT_EQ(st.Errors, 0u) << "ClearCommError clears the errors it reports";

  EXPECT_EQ(ReadNow(h, 4000), a.substr(1500) + b + c);
}

// The event handler runs in the thread that raises the flags, a pass at a
// time (receive, transmit, modem, line), until no flag is pending; a second
// thread raising flags meanwhile only adds them for the running loop.
TEST_F(SerialTest, EventHandlerRunsInRaisingThread) {
  Start();
  OpenRW();
  auto threadOf = [](const std::string& text, size_t from) {
    std::lock_guard<std::mutex> l(Hub().m);
    for (size_t i = from; i < Hub().calls.size(); ++i)
      if (Hub().calls[i].text == text) return Hub().calls[i].thread;
    return std::thread::id();
  };

  size_t mark = Hub().Count();
  std::thread::id raiser;
  std::thread t([&] {
    raiser = std::this_thread::get_id();
    port_->NotifyPDDInterrupt(INTR_LINE | INTR_MODEM | INTR_TX | INTR_RX);
  });
  t.join();
  EXPECT_EQ(Hub().TextsFrom(mark), (Texts{"ReceiveInterruptHandler", "Xmit(null)",
                                          "ModemInterruptHandler", "LineInterruptHandler"}));
  for (const char* name : {"ReceiveInterruptHandler", "Xmit(null)", "LineInterruptHandler"})
    EXPECT_EQ(threadOf(name, mark), raiser) << name;

  // A flag raised inside a handler is handled by the same loop before the
  // raising call returns.
  mark = Hub().Count();
  int raised = 0;
  SetOnReceive([&] {
    if (raised++ == 0) port_->NotifyPDDInterrupt(INTR_LINE);
  });
  port_->NotifyPDDInterrupt(INTR_RX);
  EXPECT_EQ(Hub().TextsFrom(mark), (Texts{"ReceiveInterruptHandler", "LineInterruptHandler"}));

  // While one thread is inside the handler another only adds its flag.
  mark = Hub().Count();
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);
  std::atomic<bool> inside{false};
  SetOnReceive([&] {
    inside = true;
    std::lock_guard<std::mutex> wait(gate);
  });
  std::thread::id first;
  std::thread a([&] {
    first = std::this_thread::get_id();
    port_->NotifyPDDInterrupt(INTR_RX);
  });
  while (!inside) std::this_thread::yield();
  std::thread b([&] { port_->NotifyPDDInterrupt(INTR_MODEM); });
  b.join();  // returns although the handler is busy in a
  EXPECT_EQ(threadOf("ModemInterruptHandler", mark), std::thread::id());
  closed.unlock();
  a.join();
  SetOnReceive(nullptr);
  EXPECT_EQ(Hub().TextsFrom(mark), (Texts{"ReceiveInterruptHandler", "ModemInterruptHandler"}));
  EXPECT_EQ(threadOf("ModemInterruptHandler", mark), first);
}

// A write runs the transmit step in the writer's thread and returns only
// after a transmit notification has led to the call with nothing left.
TEST_F(SerialTest, WriteWaitsForTransmitNotifications) {
  Start();
  DWORD_PTR h = OpenRW();
  {
    std::lock_guard<std::mutex> l(Hub().m);
    Hub().takeLimit = 3;
  }
  size_t mark = Hub().Count();
  std::thread::id writer;
  Background<DWORD> w([&] {
    writer = std::this_thread::get_id();
    return COM_Write(h, "hello", 5);
  });
  ASSERT_TRUE(WaitSent(3));
  {
    std::lock_guard<std::mutex> l(Hub().m);
    EXPECT_EQ(Hub().calls[mark].thread, writer);
  }
  port_->NotifyPDDInterrupt(INTR_TX);  // the first 3 are out: offer the other 2
  ASSERT_TRUE(WaitSent(5));
  ASSERT_TRUE(WaitBlocked(1));
  EXPECT_FALSE(w.done);
  port_->NotifyPDDInterrupt(INTR_TX);  // the last transfer is done: nothing left
  w.join();
  EXPECT_EQ(w.result, 5u);
  EXPECT_EQ(Sent(), "hello");
  EXPECT_EQ(Hub().TextsFrom(mark), (Texts{"Xmit(5)", "Xmit(2)", "Xmit(null)"}));
}

// SETXOFF makes the transmit steps offer no byte; SETXON offers them again
// at once.
TEST_F(SerialTest, XoffHoldsOutputUntilXon) {
  Start();
  DWORD_PTR h = OpenRW();
  ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_XOFF, nullptr, 0));
  size_t mark = Hub().Count();
  Background<DWORD> w([&] { return COM_Write(h, "abc", 3); });
  ASSERT_TRUE(Hub().WaitUntil([&] { return Hub().calls.size() > mark; }));
  port_->NotifyPDDInterrupt(INTR_TX);
  EXPECT_EQ(Sent(), "");
  ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_XON, nullptr, 0));
  EXPECT_EQ(Sent(), "abc");
  port_->NotifyPDDInterrupt(INTR_TX);
  w.join();
  EXPECT_EQ(w.result, 3u);
  EXPECT_EQ(Hub().TextsFrom(mark), (Texts{"Xmit(0)", "Xmit(0)", "Xmit(3)", "Xmit(null)"}));
}

// A write that runs out of time returns the bytes the port took; before it
// returns, the (NULL, 0) step tells the port that the buffer is no longer
// offered.
TEST_F(SerialTest, WriteTimeoutEndsWithAStep) {
  Start();
  DWORD_PTR h = OpenRW();
  SetTimeouts(h, {0, 0, 0, 0, 100});
  {
    std::lock_guard<std::mutex> l(Hub().m);
    Hub().takeLimit = 3;
  }
  size_t mark = Hub().Count();
  const Clock::time_point start = Clock::now();
  Background<DWORD> w([&] { return COM_Write(h, "hello", 5); });
  ASSERT_TRUE(WaitSent(3));
  {
    std::lock_guard<std::mutex> l(Hub().m);
    Hub().takeLimit = 0;  // output held by the port
  }
  port_->NotifyPDDInterrupt(INTR_TX);
  w.join();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(95));
  EXPECT_EQ(w.result, 3u);
  EXPECT_EQ(Hub().TextsFrom(mark), (Texts{"Xmit(5)", "Xmit(2)", "Xmit(null)"}));
  // A later notification finds no write: the old buffer is not offered.
  port_->NotifyPDDInterrupt(INTR_TX);
  EXPECT_EQ(Hub().TextsFrom(mark).back(), "Xmit(null)");

  mark = Hub().Count();
  EXPECT_EQ(COM_Write(h, "xy", 2), 0u);
  EXPECT_EQ(Hub().TextsFrom(mark), (Texts{"Xmit(2)", "Xmit(null)"}));
}

// A write cut short by the device's removal is offered once more (what the
// port's last transfer moved counts), then ended; it returns the bytes that
// went out with ERROR_DEVICE_REMOVED, and fails when none did.
TEST_F(SerialTest, RemovalCountsWhatWentOut) {
  for (ULONG lastTake : {2u, 0u}) {
    SCOPED_TRACE(lastTake);
    SetUp();
    Start();
    DWORD_PTR h = OpenRW();
    {
      std::lock_guard<std::mutex> l(Hub().m);
      Hub().takeLimit = lastTake == 0 ? 0 : 3;
    }
    size_t mark = Hub().Count();
    Background<DWORD> w([&] { return COM_Write(h, "hello", 5); });
    ASSERT_TRUE(Hub().WaitUntil([&] { return Hub().calls.size() > mark; }));
    ASSERT_TRUE(WaitBlocked(1));
    {
      std::lock_guard<std::mutex> l(Hub().m);
      Hub().takeLimit = lastTake;
    }
    EXPECT_TRUE(COM_PreDeinit(dev_));
    w.join();
    const DWORD taken = lastTake == 0 ? 0 : 5;
    if (taken == 0) {
      EXPECT_EQ(w.result, kFailed);
      EXPECT_EQ(Hub().TextsFrom(mark), (Texts{"Xmit(5)", "Xmit(5)", "Xmit(null)"}));
    } else {
      EXPECT_EQ(w.result, taken);
      EXPECT_EQ(Hub().TextsFrom(mark), (Texts{"Xmit(5)", "Xmit(2)", "Xmit(null)"}));
    }
    EXPECT_EQ(w.error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    Stop();
  }
}

// TransmitCommChar fails with the error the port left when it could not
// send the character.
TEST_F(SerialTest, ImmediateCharFailsWithThePortsError) {
  Start();
  DWORD_PTR h = OpenRW();
  UCHAR c = 'x';
  EXPECT_TRUE(Ioctl(h, IOCTL_SERIAL_IMMEDIATE_CHAR, &c, 1));
  {
    std::lock_guard<std::mutex> l(Hub().m);
    Hub().charError = ERROR_TIMEOUT;
  }
  SetLastError(0);
  EXPECT_FALSE(Ioctl(h, IOCTL_SERIAL_IMMEDIATE_CHAR, &c, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_EQ(Hub().Texts().back(), "XmitComChar(120)");
}

struct ReadCase {
  const char* name;
  COMMTIMEOUTS t;
  DWORD ready;  // bytes in the ring before the read
  DWORD asked;
  DWORD expected;
  int minMs;  // the read must not end earlier
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadTimeoutTest : public SerialTest, public ::testing::WithParamInterface<ReadCase> {};

// The platform's read time-out rules.
TEST_P(ReadTimeoutTest, EndsAsTheTimeoutsSay) {
  const ReadCase& c = GetParam();
  Start();
  DWORD_PTR h = OpenRW();
  QueueRx(std::string(c.ready, 'r'));
  port_->NotifyPDDInterrupt(INTR_RX);
  SetTimeouts(h, c.t);
  char buf[64];
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(COM_Read(h, buf, c.asked), c.expected);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(c.minMs));
  if (c.minMs == 0) {
    EXPECT_LT(took, std::chrono::milliseconds(1000));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadTimeoutTest,
    ::testing::Values(
        ReadCase{"interval_max_returns_what_is_there", {MAXDWORD, 0, 0, 0, 0}, 3, 10, 3, 0},
        ReadCase{"interval_max_with_nothing", {MAXDWORD, 0, 0, 0, 0}, 0, 10, 0, 0},
        ReadCase{"all_there_needs_no_timeout", {0, 0, 0, 0, 0}, 10, 10, 10, 0},
        ReadCase{"total_constant", {0, 0, 100, 0, 0}, 3, 10, 3, 95},
        ReadCase{"total_multiplier", {0, 10, 0, 0, 0}, 0, 10, 0, 95},
        ReadCase{"interval_after_last_byte", {60, 0, 0, 0, 0}, 3, 10, 3, 55},
        ReadCase{"interval_bounded_by_total", {5000, 0, 80, 0, 0}, 3, 10, 3, 75},
        ReadCase{"first_byte_wait_with_bytes", {MAXDWORD, MAXDWORD, 5000, 0, 0}, 3, 10, 3, 0},
        ReadCase{"first_byte_wait_runs_out", {MAXDWORD, MAXDWORD, 100, 0, 0}, 0, 10, 0, 95}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// A waiting read takes bytes as they arrive: the first-byte rule returns
// with them at once, a read without time-outs once it has all it asked for.
TEST_F(SerialTest, WaitingReadTakesArrivingBytes) {
  Start();
  DWORD_PTR h = OpenRW();
  struct Case {
    COMMTIMEOUTS t;
    DWORD asked;
    std::vector<std::string> chunks;
    std::string expected;
  };
  const Case cases[] = {
      {{MAXDWORD, MAXDWORD, 10000, 0, 0}, 10, {"ab"}, "ab"},
      {{0, 0, 0, 0, 0}, 4, {"ab", "cd"}, "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    SetTimeouts(h, c.t);
    Background<std::string> r([&] {
      char buf[16];
      DWORD n = COM_Read(h, buf, c.asked);
      return n == kFailed ? std::string("failed") : std::string(buf, n);
    });
    for (const std::string& chunk : c.chunks) {
      ASSERT_TRUE(WaitBlocked(1));
      EXPECT_FALSE(r.done);
      QueueRx(chunk);
      port_->NotifyPDDInterrupt(INTR_RX);
    }
    r.join();
    EXPECT_EQ(r.result, c.expected);
  }
}

// Purge: RXCLEAR drops the ring and the port's bytes, TXCLEAR cancels the
// port's transmission, the aborts end a waiting read and write.
TEST_F(SerialTest, PurgeClearsAndAborts) {
  Start();
  DWORD_PTR h = OpenRW();
  QueueRx("stale");
  port_->NotifyPDDInterrupt(INTR_RX);
  size_t mark = Hub().Count();
  DWORD action = PURGE_RXCLEAR | PURGE_TXCLEAR;
  ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_PURGE, &action, sizeof(action)));
  EXPECT_EQ(Hub().TextsFrom(mark), (Texts{"PurgeComm(12)", "CancelReceive", "CancelXmit"}));
  EXPECT_EQ(ReadNow(h, 10), "");

  SetTimeouts(h, {0, 0, 0, 0, 0});
  Background<DWORD> r([&] {
    char buf[8];
    return COM_Read(h, buf, 8);
  });
  {
    std::lock_guard<std::mutex> l(Hub().m);
    Hub().takeLimit = 0;  // nothing goes out
  }
  mark = Hub().Count();
  Background<DWORD> w([&] { return COM_Write(h, "data", 4); });
  ASSERT_TRUE(WaitBlocked(2));
  action = PURGE_RXABORT | PURGE_TXABORT;
  ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_PURGE, &action, sizeof(action)));
  r.join();
  w.join();
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(w.result, kFailed);
  EXPECT_EQ(w.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(Hub().TextsFrom(mark), (Texts{"Xmit(4)", "Xmit(null)"}));

  action = 0x10;
  EXPECT_FALSE(Ioctl(h, IOCTL_SERIAL_PURGE, &action, sizeof(action)));
}

// SetDCB calls the setters only for the fields that differ, under the
// hardware lock and only while open; a failed field keeps its old value.
TEST_F(SerialTest, SetDcbAppliesChangedFieldsAndRollsBackFailures) {
  Start();
  DCB dcb;
  std::memset(&dcb, 0, sizeof(dcb));
  dcb.BaudRate = 115200;
  EXPECT_FALSE(port_->SetDCB(&dcb)) << "not open";

  DWORD_PTR h = OpenRW();
  {
    std::lock_guard<std::mutex> l(Hub().m);
    Hub().failing = {"SetParity"};
  }
  port_->SetOutputMode(TRUE, FALSE);
  dcb = GetDcb(h);
  dcb.BaudRate = 115200;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.fOutxCtsFlow = 1;
  dcb.EvtChar = '\n';
  size_t mark = Hub().Count();
  SetLastError(0);
  EXPECT_FALSE(Ioctl(h, IOCTL_SERIAL_SET_DCB, &dcb, sizeof(dcb)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(Hub().TextsFrom(mark), (Texts{"SetBaudRate(115200,1)", "SetParity(2)", "SetStopBits(2)"}));

  DCB now = GetDcb(h);
  EXPECT_EQ(now.BaudRate, 115200u);
  EXPECT_EQ(now.Parity, NOPARITY);
  EXPECT_EQ(now.StopBits, TWOSTOPBITS);
  EXPECT_EQ(now.ByteSize, 8);
  DWORD flags;
  std::memcpy(&flags, reinterpret_cast<BYTE*>(&now) + 8, sizeof(flags));
  EXPECT_EQ(flags, DCB_FLAG_OUTX_CTS_FLOW) << "CTS output flow control is bit 2 of the word at 8";

  // The same record again: no field differs, no setter runs.
  mark = Hub().Count();
  {
    std::lock_guard<std::mutex> l(Hub().m);
    Hub().failing.clear();
  }
  EXPECT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_DCB, &now, sizeof(now)));
  EXPECT_EQ(Hub().TextsFrom(mark), Texts{});

  // The new event character marks received bytes with EV_RXFLAG.
  SetMask(h, EV_RXFLAG);
  QueueRx("line\n");
  port_->NotifyPDDInterrupt(INTR_RX);
  DWORD ev = 0;
  EXPECT_TRUE(Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &ev, sizeof(ev)));
  EXPECT_EQ(ev, EV_RXFLAG);
}

// Comm events: a waiter wakes on the bits of its mask only, events that came
// first are kept, a new mask ends the wait with 0, mask 0 cannot be waited on.
TEST_F(SerialTest, CommEventsWakeWaitersOnTheirMask) {
  Start();
  DWORD_PTR h = OpenRW();
  auto waitEvent = [&] {
    DWORD ev = 0xBDBDBDBD;
    BOOL ok = Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &ev, sizeof(ev));
    return ok ? ev : 0xFFFFFFFFu;
  };
  SetMask(h, EV_RLSD | EV_RXCHAR);
  {
    Background<DWORD> w(waitEvent);
    ASSERT_TRUE(WaitBlocked(1));
    port_->EventCallback(EV_CTS, MS_RLSD_ON);
    EXPECT_FALSE(w.done);
    port_->EventCallback(EV_RLSD | EV_RING, MS_RLSD_ON);
    w.join();
    EXPECT_EQ(w.result, EV_RLSD);
  }
  QueueRx("x");
  port_->NotifyPDDInterrupt(INTR_RX);
  EXPECT_EQ(waitEvent(), EV_RXCHAR);
  {
    Background<DWORD> w(waitEvent);
    ASSERT_TRUE(WaitBlocked(1));
    SetMask(h, EV_CTS);
    w.join();
    EXPECT_EQ(w.result, 0u);
  }
  SetMask(h, 0);
  SetLastError(0);
  EXPECT_EQ(waitEvent(), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(serial_host::ConnectionNotices().empty()) << "no notification while open";
}

// Unopened, carrier raises the platform's connection notification (code 9).
TEST_F(SerialTest, CarrierOnUnopenedPortRaisesConnectionNotification) {
  Start();
  port_->EventCallback(EV_RLSD, 0);
  port_->EventCallback(EV_CTS | EV_DSR, MS_RLSD_ON | MS_CTS_ON);
  EXPECT_TRUE(serial_host::ConnectionNotices().empty());
  port_->EventCallback(EV_RLSD | EV_DSR, MS_RLSD_ON | MS_DSR_ON);
  auto notices = serial_host::ConnectionNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, 9u);
  EXPECT_EQ(notices[0].activeKeyPath, kActive);
}

// Power: off saves and on restores the port's registers; the first call
// after power-on reads the modem lines and, while open, raises EV_POWER.
TEST_F(SerialTest, PowerCyclesAndResumeEvent) {
  Start();
  DWORD_PTR h = OpenRW();
  SetMask(h, EV_POWER);
  size_t mark = Hub().Count();
  COM_PowerDown(dev_);
  COM_PowerUp(dev_);
  EXPECT_EQ(Hub().TextsFrom(mark), (Texts{"SaveRegisters", "RestoreRegisters"}));
  DWORD ev = 0;
  EXPECT_TRUE(Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &ev, sizeof(ev)));
  EXPECT_EQ(ev, EV_POWER);
  EXPECT_EQ(Hub().TextsFrom(mark),
            (Texts{"SaveRegisters", "RestoreRegisters", "GetModemStatus", "EventCallback(8192,0)"}));
  mark = Hub().Count();
  DWORD mask = 0;
  EXPECT_TRUE(Ioctl(h, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, sizeof(mask)));
  EXPECT_EQ(Hub().TextsFrom(mark), Texts{}) << "only the first call after power-on";
}

// Closing the handle or the device going away releases a blocked read,
// write and event wait at once with an error.
TEST_F(SerialTest, BlockedCallsReleasedByCloseOrRemoval) {
  for (bool removal : {false, true}) {
    SCOPED_TRACE(removal ? "device gone" : "handle closed");
    SetUp();
    Start();
    DWORD_PTR h = OpenRW();
    SetMask(h, EV_RING);
    Background<DWORD> r([&] {
      char buf[8];
      return COM_Read(h, buf, 8);
    });
    {
      std::lock_guard<std::mutex> l(Hub().m);
      Hub().takeLimit = 0;  // nothing goes out
    }
    size_t mark = Hub().Count();
    Background<DWORD> w([&] { return COM_Write(h, "data", 4); });
    Background<DWORD> e([&] {
      DWORD ev;
      return Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &ev, sizeof(ev)) ? ev : kFailed;
    });
    ASSERT_TRUE(WaitBlocked(3));
    EXPECT_TRUE(removal ? COM_PreDeinit(dev_) : COM_PreClose(h));
    r.join();
    w.join();
    e.join();
    const DWORD expected = removal ? ERROR_DEVICE_REMOVED : ERROR_INVALID_HANDLE;
    for (auto* b : {&r, &w, &e}) {
      EXPECT_EQ(b->result, kFailed);
      EXPECT_EQ(b->error, expected);
    }
    // Removal offers the bytes once more before the write ends.
    EXPECT_EQ(Hub().TextsFrom(mark), removal ? (Texts{"Xmit(4)", "Xmit(4)", "Xmit(null)"})
                                             : (Texts{"Xmit(4)", "Xmit(null)"}));
    char c;
    SetLastError(0);
    EXPECT_EQ(COM_Read(h, &c, 1), kFailed);
    EXPECT_EQ(GetLastError(), expected);
    if (!removal) {
      EXPECT_TRUE(COM_Close(h));
    }
    Stop();
  }
}

}  // namespace
