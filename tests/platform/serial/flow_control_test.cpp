// Receive flow control of the serial framework over the recording fake
// port: RTS handshake keeps a slow reader's ring from overflowing; without
// it a full ring loses what the port hands over, and says so.
#include <gtest/gtest.h>

#include <serpdd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

#include "platform/registry/registry_host.h"
#include "platform/serial/serial_host.h"
#include "tests/platform/serial/fake_port.h"

namespace {

using Texts = std::vector<std::string>;

const char16_t* kActive = u"Drivers\\Active\\7";
const char16_t* kDevice = u"Drivers\\Test\\Flow";
constexpr DWORD kRingUsable = 2047;   // one byte stays free
constexpr DWORD kLowerAbove = 1536;   // three quarters
constexpr DWORD kRaiseBelow = 1024;   // half

void SetValue(const char16_t* key, const char16_t* name, DWORD type, const void* data,
              DWORD size) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, 0, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(k);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + i / 91) % 90);
  return s;
}

class FlowControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_host::ResetRegistry();
    Hub().Reset();
    const std::u16string key = kDevice;
    SetValue(kActive, u"Key", REG_SZ, key.c_str(), static_cast<DWORD>((key.size() + 1) * 2));
    const DWORD index = 0;
    SetValue(kDevice, u"DeviceArrayIndex", REG_DWORD, &index, sizeof(index));
    dev_ = COM_Init(kActive, nullptr);
    ASSERT_NE(dev_, 0u);
    port_ = Hub().port;
    ASSERT_NE(port_, nullptr);
    Open();
  }
  void TearDown() override {
    if (dev_) {
      EXPECT_TRUE(COM_Deinit(dev_));
    }
    EXPECT_EQ(Hub().port, nullptr);
  }

  void Open() {
    h_ = COM_Open(dev_, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(h_, 0u);
    COMMTIMEOUTS t = {MAXDWORD, 0, 0, 0, 0};  // reads return what is there
    ASSERT_TRUE(Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof(t)));
  }
  void Close() {
    ASSERT_TRUE(COM_Close(h_));
    h_ = 0;
  }
  BOOL Ioctl(DWORD code, const void* in, DWORD inLen, void* out = nullptr, DWORD outLen = 0) {
    DWORD actual = 0;
    return COM_IOControl(h_, code, static_cast<PBYTE>(const_cast<void*>(in)), inLen,
                         static_cast<PBYTE>(out), outLen, &actual);
  }
  void SetRtsControl(DWORD mode) {
    DCB dcb;
    ASSERT_TRUE(Ioctl(IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof(dcb)));
    dcb.fRtsControl = mode;
    ASSERT_TRUE(Ioctl(IOCTL_SERIAL_SET_DCB, &dcb, sizeof(dcb)));
  }
  // Bytes in the ring; the error word it takes is kept in errors_.
  DWORD InQueue() {
    SERIAL_DEV_STATUS st;
    std::memset(&st, 0xBD, sizeof(st));
    EXPECT_TRUE(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof(st)));
    errors_ |= st.Errors;
    return st.ComStat.cbInQue;
  }
  void QueueRx(const std::string& bytes) {
    std::lock_guard<std::mutex> l(Hub().m);
    Hub().rx.insert(Hub().rx.end(), bytes.begin(), bytes.end());
  }
  size_t PortHolds() {
    std::lock_guard<std::mutex> l(Hub().m);
    return Hub().rx.size();
  }
  bool Rts() {
    std::lock_guard<std::mutex> l(Hub().m);
    return Hub().rts;
  }
  std::string Read(DWORD max) {
    std::string buf(max, '\0');
    const DWORD n = COM_Read(h_, buf.data(), max);
    EXPECT_NE(n, static_cast<DWORD>(-1));
    buf.resize(n == static_cast<DWORD>(-1) ? 0 : n);
    return buf;
  }
  void Receive() { port_->NotifyPDDInterrupt(INTR_RX); }
  // Enough receive passes to fill the ring, across its wrap, from what the
  // port holds.
  void Fill() {
    for (int i = 0; i < 3; ++i) Receive();
  }
  // The SetRTS calls recorded from `from` on, with the threads that made them.
  std::vector<FakeCall> RtsCalls(size_t from = 0) {
    std::lock_guard<std::mutex> l(Hub().m);
    std::vector<FakeCall> out;
    for (size_t i = from; i < Hub().calls.size(); ++i) {
      if (Hub().calls[i].text.rfind("SetRTS", 0) == 0) out.push_back(Hub().calls[i]);
    }
    return out;
  }
  Texts RtsTexts(size_t from = 0) {
    Texts out;
    for (const FakeCall& c : RtsCalls(from)) out.push_back(c.text);
    return out;
  }

  DWORD_PTR dev_ = 0;
  DWORD_PTR h_ = 0;
  FakePort* port_ = nullptr;
  DWORD errors_ = 0;
};

class HandshakeChunkTest : public FlowControlTest, public ::testing::WithParamInterface<size_t> {};

// RTS goes down in the receive pass that takes the ring past three quarters,
// before any pass can meet a full ring, and up in the read that takes it
// below half; a port that keeps its bytes meanwhile loses none.
TEST_P(HandshakeChunkTest, LowersBeforeFullAndRaisesBelowHalf) {
  const size_t chunk = GetParam();
  size_t mark = Hub().Count();
  SetRtsControl(RTS_CONTROL_HANDSHAKE);
  EXPECT_EQ(RtsTexts(mark), Texts{"SetRTS(1)"}) << "selected with an empty ring";

  const std::string data = Pattern(3000);
  mark = Hub().Count();
  size_t queued = 0;
  DWORD atLowering = 0;
  while (queued < data.size()) {
    const size_t n = std::min(chunk, data.size() - queued);
    QueueRx(data.substr(queued, n));
    queued += n;
    Receive();
    const DWORD count = InQueue();
    ASSERT_LE(count, kRingUsable);
    if (atLowering == 0 && count > kLowerAbove) atLowering = count;
    SCOPED_TRACE("ring " + std::to_string(count));
    if (atLowering == 0) {
      ASSERT_TRUE(RtsTexts(mark).empty());
    } else {
      // Lowered once, in this pass; the ring stays where it was.
      ASSERT_EQ(RtsTexts(mark), Texts{"SetRTS(0)"});
      ASSERT_EQ(count, atLowering);
    }
  }
  ASSERT_GT(atLowering, kLowerAbove);
  EXPECT_EQ(PortHolds(), data.size() - atLowering);
  Receive();  // the port is still asked and keeps its bytes
  EXPECT_EQ(InQueue(), atLowering);

  // The reader takes the ring down: RTS comes up only below half.
  std::string got;
  mark = Hub().Count();
  while (InQueue() >= kRaiseBelow) {
    ASSERT_TRUE(RtsTexts(mark).empty()) << "ring " << InQueue();
    got += Read(100);
  }
  EXPECT_EQ(RtsTexts(mark), Texts{"SetRTS(1)"});

  // The rest comes through, with the mark crossed again as it may.
  for (int rounds = 0; got.size() < data.size() && rounds < 1000; ++rounds) {
    Receive();
    got += Read(300);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(serial_host::LostReceiveBytes(dev_), 0u);
  InQueue();
  EXPECT_EQ(errors_ & CE_RXOVER, 0u);
  // Only changes reach the port: the calls alternate.
  const Texts calls = RtsTexts();
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_NE(calls[i], calls[i - 1]) << i;
}

INSTANTIATE_TEST_SUITE_P(Chunks, HandshakeChunkTest, ::testing::Values(1, 64, 700, 2047),
                         [](const auto& info) { return "bytes" + std::to_string(info.param); });

// The call comes from the thread that crossed the mark: the event handler's
// for lowering, the reader's and the purger's for raising.
TEST_F(FlowControlTest, RtsCallsComeFromTheThreadThatCrossedTheMark) {
  SetRtsControl(RTS_CONTROL_HANDSHAKE);
  auto onThread = [](const std::function<void()>& f) {
    std::thread::id id;
    std::thread t([&] {
      id = std::this_thread::get_id();
      f();
    });
    t.join();
    return id;
  };
  const struct {
    const char* name;
    std::function<void()> act;
    const char* call;
  } steps[] = {
      {"receive", [&] { QueueRx(Pattern(1800)); Receive(); }, "SetRTS(0)"},
      {"read", [&] { Read(1000); }, "SetRTS(1)"},
      {"receive again", [&] { QueueRx(Pattern(1000)); Fill(); }, "SetRTS(0)"},
      {"purge", [&] {
         const DWORD action = PURGE_RXCLEAR;
         ASSERT_TRUE(Ioctl(IOCTL_SERIAL_PURGE, &action, sizeof(action)));
       }, "SetRTS(1)"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t mark = Hub().Count();
    const std::thread::id by = onThread(step.act);
    const std::vector<FakeCall> calls = RtsCalls(mark);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, step.call);
    EXPECT_EQ(calls[0].thread, by);
  }
  EXPECT_EQ(InQueue(), 0u);
}

// A lowering decided while a raise is still on its way to the port waits
// for it, so the port (and the wire behind it) ends with RTS down, as the
// ring asks.
TEST_F(FlowControlTest, RtsCallsReachThePortInTheOrderDecided) {
  SetRtsControl(RTS_CONTROL_HANDSHAKE);
  QueueRx(Pattern(1800));
  Receive();
  ASSERT_FALSE(Rts());

  std::mutex gate;
  std::condition_variable opened;
  bool entered = false;
  bool open = false;
  {
    std::lock_guard<std::mutex> l(Hub().m);
    Hub().onRts = [&](BOOL up) {
      if (!up) return;
      std::unique_lock<std::mutex> g(gate);
      entered = true;
      opened.notify_all();
      opened.wait(g, [&] { return open; });
    };
  }
  const size_t mark = Hub().Count();
  std::thread reader([&] { Read(1000); });  // below half: raises, held in flight
  {
    std::unique_lock<std::mutex> g(gate);
    ASSERT_TRUE(opened.wait_for(g, std::chrono::seconds(5), [&] { return entered; }));
  }
  QueueRx(Pattern(1200));
  std::atomic<bool> received{false};
  std::thread receiver([&] {
    Fill();  // the raised line lets the bytes in, past three quarters
    received = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!received && serial_host::WaitingCalls(dev_) < 1 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(received) << "the lowering went past the raise in flight";
  {
    std::lock_guard<std::mutex> g(gate);
    open = true;
  }
  opened.notify_all();
  reader.join();
  receiver.join();
  EXPECT_EQ(RtsTexts(mark), (Texts{"SetRTS(1)", "SetRTS(0)"}));
  EXPECT_FALSE(Rts());
  EXPECT_GT(InQueue(), kLowerAbove);
  {
    std::lock_guard<std::mutex> l(Hub().m);
    Hub().onRts = nullptr;
  }
}

// A receive pass that found the ring full offers the scratch; a read that
// makes room meanwhile raises RTS only after that pass, or the port, seeing
// RTS up during its call, would hand over bytes the scratch loses.
TEST_F(FlowControlTest, RaiseWaitsForAPassOfferingTheScratch) {
  SetRtsControl(RTS_CONTROL_HANDSHAKE);
  const std::string data = Pattern(2600);
  QueueRx(data);
  Receive();
  ASSERT_EQ(InQueue(), kRingUsable);
  ASSERT_FALSE(Rts());

  std::mutex gate;
  std::condition_variable opened;
  bool entered = false;
  bool open = false;
  {
    std::lock_guard<std::mutex> l(Hub().m);
    Hub().onReceive = [&] {
      std::unique_lock<std::mutex> g(gate);
      if (entered) return;
      entered = true;
      opened.notify_all();
      opened.wait(g, [&] { return open; });
    };
  }
  std::thread pass([&] { Receive(); });  // the full ring: the scratch
  {
    std::unique_lock<std::mutex> g(gate);
    ASSERT_TRUE(opened.wait_for(g, std::chrono::seconds(5), [&] { return entered; }));
  }
  std::string got;
  std::atomic<bool> readDone{false};
  std::thread reader([&] {
    got = Read(1500);  // below half: wants RTS up
    readDone = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!readDone && serial_host::WaitingCalls(dev_) < 1 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(readDone) << "RTS came up during the pass";
  {
    std::lock_guard<std::mutex> g(gate);
    open = true;
  }
  opened.notify_all();
  pass.join();
  reader.join();
  {
    std::lock_guard<std::mutex> l(Hub().m);
    Hub().onReceive = nullptr;
  }
  EXPECT_EQ(serial_host::LostReceiveBytes(dev_), 0u);
  EXPECT_TRUE(Rts());
  for (int rounds = 0; got.size() < data.size() && rounds < 100; ++rounds) {
    Fill();
    got += Read(1000);
  }
  EXPECT_EQ(got, data);
  InQueue();
  EXPECT_EQ(errors_ & CE_RXOVER, 0u);
}

struct SlowReaderCase {
  const char* name;
  DWORD rtsControl;
};

void PrintTo(const SlowReaderCase& c, std::ostream* os) { *os << c.name; }

class SlowReaderTest : public FlowControlTest,
                       public ::testing::WithParamInterface<SlowReaderCase> {};

// A reader slower than the port: with handshake every byte arrives; with
// any other RTS setting the framework never touches RTS, the full ring
// loses the scratch's bytes, and the loss shows as CE_RXOVER.
TEST_P(SlowReaderTest, LosesOnlyWithoutHandshake) {
  const bool handshake = GetParam().rtsControl == RTS_CONTROL_HANDSHAKE;
  SetRtsControl(GetParam().rtsControl);
  const std::string data = Pattern(6000);
  QueueRx(data);
  std::string got;
  for (int rounds = 0; (PortHolds() > 0 || InQueue() > 0) && rounds < 1000; ++rounds) {
    for (int i = 0; i < 4; ++i) Receive();  // the port's pipe keeps notifying
    got += Read(250);
  }
  InQueue();
  const unsigned long long lost = serial_host::LostReceiveBytes(dev_);
  EXPECT_EQ(got.size() + lost, data.size());
  if (handshake) {
    EXPECT_EQ(got, data);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(errors_ & CE_RXOVER, 0u);
    EXPECT_GE(RtsTexts().size(), 3u) << "up, down, up at least";
  } else {
    EXPECT_TRUE(RtsTexts().empty());
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(errors_ & CE_RXOVER, static_cast<DWORD>(CE_RXOVER));
    {
      std::lock_guard<std::mutex> l(Hub().m);
      EXPECT_NE(std::find(Hub().rxRooms.begin(), Hub().rxRooms.end(), 16u), Hub().rxRooms.end())
          << "a full ring offers the 16-byte scratch";
    }
    // What arrived is the data in order, with runs missing.
    size_t at = 0;
    for (char c : got) {
      while (at < data.size() && data[at] != c) ++at;
      ASSERT_LT(at, data.size()) << "out of order";
      ++at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    RtsControl, SlowReaderTest,
    ::testing::Values(SlowReaderCase{"Handshake", RTS_CONTROL_HANDSHAKE},
                      SlowReaderCase{"Disable", RTS_CONTROL_DISABLE},
                      SlowReaderCase{"Enable", RTS_CONTROL_ENABLE},
                      SlowReaderCase{"Toggle", RTS_CONTROL_TOGGLE}),
    [](const auto& info) { return std::string(info.param.name); });

// Selecting the handshake tells the port once where the ring stands;
// selecting it again, or leaving it, does not call the port.
TEST_F(FlowControlTest, SelectingHandshakeTellsThePortWhereTheRingStands) {
  QueueRx(Pattern(1500));
  Receive();
  size_t mark = Hub().Count();
  SetRtsControl(RTS_CONTROL_HANDSHAKE);
  EXPECT_EQ(RtsTexts(mark), Texts{"SetRTS(0)"}) << "above half";
  SetRtsControl(RTS_CONTROL_HANDSHAKE);
  EXPECT_EQ(RtsTexts(mark), Texts{"SetRTS(0)"});
  Read(600);
  EXPECT_EQ(RtsTexts(mark), (Texts{"SetRTS(0)", "SetRTS(1)"}));

  // Left while down: RTS stays as it was, and reads no longer raise it.
  QueueRx(Pattern(1500));
  Fill();
  mark = Hub().Count();
  EXPECT_FALSE(Rts());
  SetRtsControl(RTS_CONTROL_ENABLE);
  Read(2047);
  EXPECT_TRUE(RtsTexts(mark).empty());
}

// A purge empties the ring and raises RTS; the last close ends the
// handshake without touching RTS, and the next open starts it afresh from
// the settings kept in the copy.
TEST_F(FlowControlTest, PurgeAndLastCloseResetTheHandshake) {
  SetRtsControl(RTS_CONTROL_HANDSHAKE);
  QueueRx(Pattern(1700));
  Receive();
  ASSERT_FALSE(Rts());
  size_t mark = Hub().Count();
  const DWORD action = PURGE_RXCLEAR;
  ASSERT_TRUE(Ioctl(IOCTL_SERIAL_PURGE, &action, sizeof(action)));
  EXPECT_EQ(RtsTexts(mark), Texts{"SetRTS(1)"});
  EXPECT_EQ(InQueue(), 0u);

  // Closed, the ring fills without moving RTS.
  mark = Hub().Count();
  Close();
  QueueRx(Pattern(1700));
  Fill();
  EXPECT_TRUE(RtsTexts(mark).empty()) << "the close ends the handshake";
  EXPECT_TRUE(Rts());

  mark = Hub().Count();
  Open();
  const Texts opened = Hub().TextsFrom(mark);
  const auto setRts = std::find(opened.begin(), opened.end(), "SetRTS(1)");
  ASSERT_NE(setRts, opened.end()) << "the kept handshake starts again";
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "SetRTS(1)"), 1);
  EXPECT_LT(setRts - opened.begin(),
            std::find(opened.begin(), opened.end(), "InitReceive(1)") - opened.begin());
  QueueRx(Pattern(2000));
  Fill();
  EXPECT_GT(InQueue(), kLowerAbove);
  EXPECT_FALSE(Rts()) << "the fresh handshake lowers again";

  // Without handshake in the copy an open calls no SetRTS.
  SetRtsControl(RTS_CONTROL_DISABLE);
  Close();
  mark = Hub().Count();
  Open();
  EXPECT_TRUE(RtsTexts(mark).empty());
}

}  // namespace
