// The function table's transfer contracts against a scripted device.
#include <ceddk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "platform/ceddk/ceddk_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "sim/scripted_device.h"
#include "tests/platform/usbhost/stack_test_util.h"

using usbtest::Completion;

namespace {

// Tests the USB host stack's client function table against a scripted simulated device. Each test
// plugs in a fresh ProbeDevice, opens bulk IN, bulk OUT and interrupt IN pipes, and issues
// transfers through the table's entries. It then checks status, byte counts, completion-routine
// calls and the stack's refusal counter. ProbeDevice wraps the scripted device to record the
// maxLength asked on each pull and to park one pull mid-flight, so close races can be staged;
// CommonBuffer supplies HAL common buffers whose physical addresses go to the issue entries.
// TearDown closes the pipes and expects no transfer or pipe left open, so every test must close
// each transfer it issues.
constexpr DWORD kIn = USB_IN_TRANSFER | USB_NO_WAIT;
// OUT carries no direction bit. Both constants include USB_NO_WAIT, so an issue returns before the
// transfer ends, unlike the blocking issue with flags 0 in OutBackpressureAndBlockingIssue.
constexpr DWORD kOut = USB_NO_WAIT;

// A scripted device that also notes the maxLength of every PullIn: what the
// stack tells the device about the packet it may send.
class ProbeDevice : public sim::ScriptedDevice {
 public:
  using ScriptedDevice::ScriptedDevice;
  // Records maxLength under the lock first, so TakeAsked sees every pull, including a held one. If
  // HoldNextPull armed this endpoint, the arm is cleared (one hold per arming), waiters in
  // WaitPullHeld are woken, and this thread parks until ReleasePull clears m_held. Only then does
  // the base class look at queued data.
  usbhost::InStatus PullIn(uint8_t endpoint, size_t maxLength,
                           std::vector<uint8_t>& packet) override {
    {
      std::unique_lock<std::mutex> g(m_askedMu);
      m_asked[endpoint].push_back(maxLength);
      if (m_holdNext == endpoint) {
        m_holdNext = 0;
        m_held = true;
        m_holdCv.notify_all();
        // The wait releases m_askedMu, so WaitPullHeld, ReleasePull and TakeAsked on other threads
        // can run while this pull is parked.
        m_holdCv.wait(g, [&] { return !m_held; });
      }
    }
    // The base pull runs after the lock is dropped, so m_askedMu is never held across the scripted
    // device's own work.
    return ScriptedDevice::PullIn(endpoint, maxLength, packet);
  }
  // The next pull of the endpoint stops on its way in, before it looks at
  // the queued data, until ReleasePull.
  void HoldNextPull(uint8_t endpoint) {
    std::lock_guard<std::mutex> g(m_askedMu);
    // Endpoint 0 means nothing is armed, so endpoint 0 can never be held; arming again before a
    // pull replaces the earlier endpoint.
    m_holdNext = endpoint;
  }
  // Returns false if no pull reached the hold within five seconds; the predicate also catches a
  // hold that began before this call.
  bool WaitPullHeld() {
    std::unique_lock<std::mutex> g(m_askedMu);
    return m_holdCv.wait_for(g, std::chrono::seconds(5), [&] { return m_held; });
  }
  // Lets the parked pull go on; with nothing parked it only leaves m_held false.
  void ReleasePull() {
    std::lock_guard<std::mutex> g(m_askedMu);
    m_held = false;
    m_holdCv.notify_all();
  }
  // Swaps the list out, so a later call returns only pulls made since this one; an endpoint never
  // pulled yields an empty vector.
  std::vector<size_t> TakeAsked(uint8_t endpoint) {
    std::lock_guard<std::mutex> g(m_askedMu);
    std::vector<size_t> v;
    v.swap(m_asked[endpoint]);
    return v;
  }

 private:
  // Guards m_asked, m_holdNext and m_held; m_holdCv waits on it both for the parked pull and for
  // WaitPullHeld.
  std::mutex m_askedMu;
  // Per endpoint, the maxLength of each pull in order.
  std::map<uint8_t, std::vector<size_t>> m_asked;
  std::condition_variable m_holdCv;
  uint8_t m_holdNext = 0;
  bool m_held = false;
};

// A common buffer for the length of a test, released with the arguments it
// was allocated with.
class CommonBuffer {
 public:
  // Allocation may fail and leave m_virt null; tests assert Ok before using At or Phys.
  explicit CommonBuffer(ULONG length) : m_length(length) {
    m_virt = static_cast<uint8_t*>(HalAllocateCommonBuffer(&m_adapter, length, &m_phys, FALSE));
  }
  ~CommonBuffer() { Free(); }
  CommonBuffer(const CommonBuffer&) = delete;
  CommonBuffer& operator=(const CommonBuffer&) = delete;
  void Free() {
    // Frees with the same adapter, length, physical and virtual addresses it was allocated with.
    // Clearing m_virt makes a second Free, or the destructor after an explicit Free, do nothing.
    if (m_virt) HalFreeCommonBuffer(&m_adapter, m_length, m_phys, m_virt, FALSE);
    m_virt = nullptr;
  }
  // No bounds check: offset must stay within m_length.
  uint8_t* At(size_t offset) const { return m_virt + offset; }
  // Only the low 32 bits are used, because the issue entries take a ULONG address; Phys(200) is
  // the low part plus 200, the address of At(200).
  ULONG Phys(size_t offset = 0) const { return m_phys.u.LowPart + (ULONG)offset; }
  ULONG Length() const { return m_length; }
  bool Ok() const { return m_virt != nullptr; }

 private:
  // The same adapter object is handed to both allocate and free.
  DMA_ADAPTER_OBJECT m_adapter{sizeof(DMA_ADAPTER_OBJECT), 0, Internal, 0};
  ULONG m_length;
  PHYSICAL_ADDRESS m_phys{};
  uint8_t* m_virt = nullptr;
};

// True when each of the n bytes equals v; n of zero gives true.
bool AllBytes(const uint8_t* p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; i++) {
    if (p[i] != v) return false;
  }
  return true;
}

// Every test gets a freshly initialized stack, a newly plugged probe device and three open pipes.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paired with Shutdown in TearDown, so no stack state carries over between tests.
    usbhost::Initialize();
    // Tests search the debug output for refusal messages, so it starts empty.
    kernel_host::ClearDebugOutput();
    dev = std::make_shared<ProbeDevice>(usbtest::TestSpec());
    usbhost::PlugOptions o;
    // With attachDriver off, no driver is attached on plug; the tests drive the device handle
    // themselves.
    o.attachDriver = false;
    id = dev->PlugIn(o);
    // An id of zero means the plug failed.
    ASSERT_NE(id, 0u);
    f = usbhost::FunctionTable();
    h = usbhost::DeviceHandle(id);
    ASSERT_NE(h, nullptr);
    // The arguments read as endpoint address, transfer type and maximum packet size: 0x81 bulk IN
    // and 0x02 bulk OUT with 64-byte packets, 0x83 interrupt IN with 16.
    bulkIn = Open(usbtest::Endpoint(0x81, 2, 64));
    bulkOut = Open(usbtest::Endpoint(0x02, 2, 64));
    intIn = Open(usbtest::Endpoint(0x83, 3, 16, 8));
    ASSERT_TRUE(bulkIn && bulkOut && intIn);
    // Reset after the pipes are open, so only each test's own calls show in the counters it
    // checks.
    usbhost::ResetCounters();
  }

  void TearDown() override {
    for (USB_PIPE p : {bulkIn, bulkOut, intIn}) {
      // UnplugOrder closes the pipes itself and sets closedPipes, since closing a closed pipe is
      // refused.
      if (p && !closedPipes) f->lpClosePipe(p);
    }
    // Withdrawn, failed and pending transfers all count, so each test must close every handle it
    // got.
    EXPECT_EQ(usbhost::OpenTransferCount(), 0u) << "a test left a transfer open";
    EXPECT_EQ(usbhost::OpenPipeCount(), 0u);
    usbhost::Shutdown();
  }

  // Takes the descriptor by value and passes its address, so a temporary from usbtest::Endpoint
  // works.
  USB_PIPE Open(USB_ENDPOINT_DESCRIPTOR d) { return f->lpOpenPipe(h, &d); }

  struct Status {
    // Both fields start at 0xBDBDBDBD, so a status call that writes nothing shows up in the
    // assertions.
    DWORD bytes = 0xBDBDBDBD;
    DWORD error = 0xBDBDBDBD;
  };
  // Marks the test failed if the status entry returns FALSE, but still returns whatever was
  // written.
  Status StatusOf(USB_TRANSFER t) {
    Status s;
    EXPECT_TRUE(f->lpGetTransferStatus(t, &s.bytes, &s.error));
    return s;
  }

  // A control request on the default pipe, waited for; returns its error.
  DWORD Request(std::function<USB_TRANSFER(Completion*)> issue, DWORD* bytes = nullptr) {
    Completion c;
    USB_TRANSFER t = issue(&c);
    if (!t) return 0xFFFFFFFF;
    EXPECT_TRUE(c.Wait());
    Status s = StatusOf(t);
    f->lpCloseTransfer(t);
    if (bytes) *bytes = s.bytes;
    return s.error;
  }

  // Clears the endpoint stall feature for endpoint ep over the default pipe. USB_SEND_TO_ENDPOINT
  // gives the recipient, and StrictnessRefusals shows a clear without a recipient is refused.
  DWORD ClearHalt(uint8_t ep) {
    return Request([&](Completion* c) {
      return f->lpClearFeature(h, Completion::Routine, c, USB_SEND_TO_ENDPOINT | USB_NO_WAIT,
                               USB_FEATURE_ENDPOINT_STALL, ep);
    });
  }

  // Besides being plugged in, it gives tests the device's queues, records and fault knobs.
  std::shared_ptr<ProbeDevice> dev;
  usbhost::DeviceId id = 0;
  LPCUSB_FUNCS f = nullptr;
  USB_HANDLE h = nullptr;
  USB_PIPE bulkIn = nullptr, bulkOut = nullptr, intIn = nullptr;
  // Set by a test that has closed the three pipes itself, so TearDown does not close them again.
  bool closedPipes = false;
};

// Completion routines run on a stack thread, after the issue returned, and
// an IN transfer stays pending until the device offers data.
TEST_F(StackTest, CompletionRunsLaterOnStackThread) {
  Completion c;
  uint8_t buf[64];
  // Untouched bytes stay 0xBD, so a write past the 3 received bytes shows at buf[3].
  memset(buf, 0xBD, sizeof buf);
  USB_TRANSFER t = f->lpIssueBulkTransfer(bulkIn, Completion::Routine, &c,
                                          kIn | USB_SHORT_TRANSFER_OK, sizeof buf, buf, 0);
  ASSERT_NE(t, nullptr);
  // After Flush, with no IN data yet, the transfer must still be pending and its routine not yet
  // called.
  ASSERT_TRUE(usbhost::Flush(id));
  EXPECT_EQ(c.Calls(), 0);
  EXPECT_FALSE(f->lpIsTransferComplete(t));
  Status pending = StatusOf(t);
  // A pending transfer's status call succeeds and reports USB_NOT_COMPLETE_ERROR as the error.
  EXPECT_EQ(pending.error, USB_NOT_COMPLETE_ERROR);

  dev->QueueIn(0x81, {1, 2, 3});
  ASSERT_TRUE(c.Wait());
  // c.thread is where the routine ran; it must differ from the issuing thread.
  EXPECT_NE(c.thread, std::this_thread::get_id());
  EXPECT_TRUE(f->lpIsTransferComplete(t));
  Status s = StatusOf(t);
  EXPECT_EQ(s.error, USB_NO_ERROR);
  EXPECT_EQ(s.bytes, 3u);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(buf[3], 0xBD) << "bytes beyond the transfer were written";
  EXPECT_TRUE(f->lpCloseTransfer(t));

  Completion o;
  uint8_t out[100];
  for (int i = 0; i < 100; i++) out[i] = (uint8_t)i;
  // 100 bytes on an endpoint with a 64-byte packet size go out as 64 + 36, two packets.
  t = f->lpIssueBulkTransfer(bulkOut, Completion::Routine, &o, kOut, sizeof out, out, 0);
  ASSERT_TRUE(o.Wait());
  EXPECT_NE(o.thread, std::this_thread::get_id());
  s = StatusOf(t);
  EXPECT_EQ(s.error, USB_NO_ERROR);
  EXPECT_EQ(s.bytes, 100u);
  EXPECT_EQ(dev->OutData(0x02), std::vector<uint8_t>(out, out + 100));
  EXPECT_EQ(dev->OutPackets(0x02).size(), 2u) << "100 bytes go as a 64 and a 36 byte packet";
  f->lpCloseTransfer(t);
}

// How packets end a bulk IN transfer: short packet, zero-length packet,
// full buffer; short without USB_SHORT_TRANSFER_OK is an underrun; a packet
// larger than the room left is babble.
TEST_F(StackTest, InTransferFraming) {
  struct Case {
    const char* name;
    DWORD size;
    std::vector<std::vector<uint8_t>> packets;
    DWORD flags;
    bool completes;
    DWORD error;
    DWORD bytes;
  };
  const std::vector<uint8_t> full(64, 0x55);
  // Size 64 with a 3-byte packet ends short: an underrun without the flag, success with it. Size
  // 100 takes 64 then 36 and fills up. Size 128 after one full packet still has 64 bytes of room,
  // so it waits for more data or a zero-length packet. Size 10 given 64 is babble and keeps the 10
  // that fit.
  const Case cases[] = {
      {"short packet, no flag", 64, {{1, 2, 3}}, kIn, true, USB_DATA_UNDERRUN_ERROR, 3},
      {"short packet, flag", 64, {{1, 2, 3}}, kIn | USB_SHORT_TRANSFER_OK, true, USB_NO_ERROR, 3},
      {"exactly full", 64, {full}, kIn, true, USB_NO_ERROR, 64},
      {"full then short", 100, {full, std::vector<uint8_t>(36, 1)}, kIn, true, USB_NO_ERROR, 100},
      {"full packet waits for more", 128, {full}, kIn | USB_SHORT_TRANSFER_OK, false, 0, 0},
      {"full then zero-length", 128, {full, {}}, kIn | USB_SHORT_TRANSFER_OK, true, USB_NO_ERROR, 64},
      {"babble", 10, {full}, kIn | USB_SHORT_TRANSFER_OK, true, USB_DATA_OVERRUN_ERROR, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> buf(k.size);
    Completion c;
    USB_TRANSFER t =
        f->lpIssueBulkTransfer(bulkIn, Completion::Routine, &c, k.flags, k.size, buf.data(), 0);
    ASSERT_NE(t, nullptr);
    // Packets are queued after the issue; Flush lets the stack take them before completion is
    // checked.
    for (const auto& p : k.packets) dev->QueueInPacket(0x81, p);
    ASSERT_TRUE(usbhost::Flush(id));
    EXPECT_EQ(f->lpIsTransferComplete(t), k.completes ? TRUE : FALSE);
    if (k.completes) {
      Status s = StatusOf(t);
      EXPECT_EQ(s.error, k.error);
      EXPECT_EQ(s.bytes, k.bytes);
      EXPECT_EQ(c.Calls(), 1);
    }
    // Closed whether complete or not; the case that waits for more is withdrawn here.
    EXPECT_TRUE(f->lpCloseTransfer(t));
    // Every queued packet was taken, the zero-length one included.
    EXPECT_EQ(dev->QueuedInPackets(0x81), 0u);
  }
}

// Closing a transfer in flight withdraws it: no routine, no data taken from
// the device, and the endpoint's next transfer gets the data.
TEST_F(StackTest, CloseInFlightWithdrawsTransfer) {
  Completion c;
  uint8_t buf[16];
  USB_TRANSFER t = f->lpIssueInterruptTransfer(intIn, Completion::Routine, &c,
                                               kIn | USB_SHORT_TRANSFER_OK, 16, buf, 0);
  ASSERT_NE(t, nullptr);
  // Exactly one transfer is pending before the close.
  EXPECT_EQ(usbhost::PendingTransferCount(), 1u);
  // A close before any data arrives removes the transfer from the pending set at once.
  EXPECT_TRUE(f->lpCloseTransfer(t));
  EXPECT_EQ(usbhost::PendingTransferCount(), 0u);
  dev->QueueIn(0x83, {7});
  ASSERT_TRUE(usbhost::Flush(id));
  EXPECT_EQ(c.Calls(), 0);
  // The byte queued after the close stays with the device.
  EXPECT_EQ(dev->QueuedInPackets(0x83), 1u);
  // The scripted device keeps one record per transfer; this one is marked closed.
  auto recs = dev->TransfersOn(0x83);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].closed);

  Completion c2;
  // The next transfer on the endpoint gets the 1-byte packet the withdrawn one never took.
  t = f->lpIssueInterruptTransfer(intIn, Completion::Routine, &c2, kIn | USB_SHORT_TRANSFER_OK,
                                  16, buf, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(c2.Wait());
  EXPECT_EQ(StatusOf(t).bytes, 1u);
  f->lpCloseTransfer(t);
}

// A transfer closed while the device is being asked for its packet: the
// close returns once the device has answered, and the packet the device
// let go of goes to the endpoint's next transfer.
TEST_F(StackTest, PacketOfAWithdrawnTransferGoesToTheNext) {
  Completion c;
  uint8_t buf[16] = {};
  // Armed before the issue, so the stack's first pull on 0x83 parks inside ProbeDevice::PullIn.
  dev->HoldNextPull(0x83);
  USB_TRANSFER t = f->lpIssueInterruptTransfer(intIn, Completion::Routine, &c,
                                               kIn | USB_SHORT_TRANSFER_OK, 16, buf, 0);
  ASSERT_NE(t, nullptr);
  // The pull is parked before looking at queued data, so the packet queued next is found once it
  // is released.
  ASSERT_TRUE(dev->WaitPullHeld());
  dev->QueueIn(0x83, {7});
  std::atomic<bool> closeReturned{false};
  BOOL closed = FALSE;
  // The close runs on its own thread because it is expected to block until the parked pull
  // returns.
  std::thread closer([&] {
    closed = f->lpCloseTransfer(t);
    closeReturned = true;
  });
  // The close has withdrawn the transfer and waits for the device.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls for up to five seconds until the close has taken the transfer out of the pending set.
  while (usbhost::PendingTransferCount() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(usbhost::PendingTransferCount(), 0u);
  // The close must still be waiting for the device here, since the pull is parked.
  EXPECT_FALSE(closeReturned);
  // The released pull takes the packet, and only then can the close return.
  dev->ReleasePull();
  closer.join();
  EXPECT_TRUE(closed);
  ASSERT_TRUE(usbhost::Flush(id));
  // The withdrawn transfer's routine never runs, even though its pull took a packet.
  EXPECT_EQ(c.Calls(), 0);

  Completion c2;
  // The packet taken by the withdrawn pull goes to this transfer: 1 byte, value 7.
  t = f->lpIssueInterruptTransfer(intIn, Completion::Routine, &c2, kIn | USB_SHORT_TRANSFER_OK,
                                  16, buf, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(c2.Wait());
  Status s = StatusOf(t);
  EXPECT_EQ(s.bytes, 1u);
  EXPECT_EQ(buf[0], 7);
  f->lpCloseTransfer(t);
}

// A close made while the routine runs on the stack thread returns only
// after the routine returned; a routine may close its own transfer.
TEST_F(StackTest, CloseWaitsForRunningRoutine) {
  // Shared by the routine, the closer thread and the test, always under mu.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, closeStarted = false, closeReturned = false;
    bool closeReturnedWhileRunning = false;
  } st;
  // Signals entry, waits up to five seconds for the close to start, then up to 50 ms for it to
  // return. If the close waits for the routine, closeReturned is still false when recorded.
  auto routine = [](LPVOID p) -> DWORD {
    auto* s = static_cast<State*>(p);
    std::unique_lock<std::mutex> g(s->mu);
    s->entered = true;
    s->cv.notify_all();
    s->cv.wait_for(g, std::chrono::seconds(5), [&] { return s->closeStarted; });
    // Give a close that does not wait the chance to return under our feet.
    s->cv.wait_for(g, std::chrono::milliseconds(50), [&] { return s->closeReturned; });
    s->closeReturnedWhileRunning = s->closeReturned;
    return 0;
  };
  uint8_t buf[8];
  // An 8-byte OUT transfer completes without device data, so the routine runs on the stack thread
  // soon after the issue.
  USB_TRANSFER t = f->lpIssueBulkTransfer(bulkOut, routine, &st, kOut, sizeof buf, buf, 0);
  ASSERT_NE(t, nullptr);
  {
    std::unique_lock<std::mutex> g(st.mu);
    // The close must start only once the routine is running.
    ASSERT_TRUE(st.cv.wait_for(g, std::chrono::seconds(5), [&] { return st.entered; }));
  }
  BOOL closed = FALSE;
  // closeStarted is set before the close is called, so the routine moves on to its 50 ms window.
  std::thread closer([&] {
    {
      std::lock_guard<std::mutex> g(st.mu);
      st.closeStarted = true;
      st.cv.notify_all();
    }
    closed = f->lpCloseTransfer(t);
    std::lock_guard<std::mutex> g(st.mu);
    st.closeReturned = true;
    st.cv.notify_all();
  });
  // The close can return only after the routine's window has elapsed and it has returned.
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(st.closeReturnedWhileRunning);

  // Context for a routine that closes its own transfer; t is atomic because the routine may run
  // before the issue has returned the handle.
  struct Self {
    LPCUSB_FUNCS f;
    std::atomic<USB_TRANSFER> t{nullptr};
    // Stays -1 if the routine never stored a result.
    std::atomic<int> result{-1};
    Completion done;
  } self;
  self.f = f;
  // Spins until the handle is stored, closes its own transfer from inside the routine, then
  // signals done through Completion::Routine.
  auto selfClose = [](LPVOID p) -> DWORD {
    auto* s = static_cast<Self*>(p);
    while (!s->t.load()) std::this_thread::yield();  // the issue has not returned yet
    s->result = s->f->lpCloseTransfer(s->t.load());
    return Completion::Routine(&s->done);
  };
  self.t = f->lpIssueBulkTransfer(bulkOut, selfClose, &self, kOut, sizeof buf, buf, 0);
  ASSERT_NE(self.t.load(), nullptr);
  ASSERT_TRUE(self.done.Wait());
  // The self-close returned TRUE instead of deadlocking on its own running routine.
  EXPECT_EQ(self.result.load(), TRUE);
}

// Unplug order: gone, transfers in flight end with device-gone (routines
// run first), then the close notification; afterwards entries fail quietly
// and handles still close.
TEST_F(StackTest, UnplugOrder) {
  // Collects events from the routines and the notification under mu, and carries the table, handle
  // and pipe the notification issues on.
  struct Log {
    std::mutex mu;
    std::vector<std::string> events;
    LPCUSB_FUNCS f;
    USB_HANDLE h;
    USB_PIPE pipe;
    std::vector<USB_TRANSFER> transfers;
    void Add(const std::string& e) {
      std::lock_guard<std::mutex> g(mu);
      events.push_back(e);
    }
  } log;
  log.f = f;
  log.h = h;
  log.pipe = bulkOut;
  struct Ctx {
    Log* log;
    USB_TRANSFER* t;
  };
  // Reads its transfer's status from inside the routine and logs the error code. Reading *c->t
  // works because t1 and t2 are stored before the unplug that runs these routines.
  auto done = [](LPVOID p) -> DWORD {
    auto* c = static_cast<Ctx*>(p);
    DWORD bytes = 0, err = 0;
    c->log->f->lpGetTransferStatus(*c->t, &bytes, &err);
    c->log->Add("done " + std::to_string(err));
    return 0;
  };
  // Tries a late issue on bulk OUT during the notification; the event gets " issue accepted" only
  // if a handle came back, so the expected "close 1" also shows that issue was refused.
  auto notify = [](LPVOID p, DWORD code, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) -> BOOL {
    auto* l = static_cast<Log*>(p);
    uint8_t b = 0;
    USB_TRANSFER late = l->f->lpIssueBulkTransfer(l->pipe, nullptr, nullptr, kOut, 1, &b, 0);
    l->Add("close " + std::to_string(code) + (late ? " issue accepted" : ""));
    return TRUE;
  };
  ASSERT_TRUE(f->lpRegisterNotificationRoutine(h, notify, &log));
  USB_TRANSFER t1 = nullptr, t2 = nullptr;
  Ctx c1{&log, &t1}, c2{&log, &t2};
  uint8_t b1[64], b2[16];
  // No data is queued, so both IN transfers stay pending until the unplug.
  t1 = f->lpIssueBulkTransfer(bulkIn, done, &c1, kIn, 64, b1, 0);
  t2 = f->lpIssueInterruptTransfer(intIn, done, &c2, kIn, 16, b2, 0);
  ASSERT_TRUE(t1 && t2);
  ASSERT_TRUE(usbhost::Flush(id));

  // When Unplug returns, the log holds both routines' device-gone errors, then the notification
  // with code 1.
  ASSERT_TRUE(usbhost::Unplug(id));
  const std::string gone = "done " + std::to_string(USB_DEVICE_GONE_ERROR);
  EXPECT_EQ(log.events, (std::vector<std::string>{gone, gone, "close 1"}));
  EXPECT_TRUE(dev->SawUnplug());

  // The status of a transfer ended by the unplug stays readable.
  EXPECT_EQ(StatusOf(t1).error, USB_DEVICE_GONE_ERROR);
  uint8_t b = 0;
  // After unplug, issue, open, info and reset all fail on handles that are still open.
  EXPECT_EQ(f->lpIssueBulkTransfer(bulkOut, nullptr, nullptr, kOut, 1, &b, 0), nullptr);
  USB_ENDPOINT_DESCRIPTOR d = usbtest::Endpoint(0x81, 2, 64);
  EXPECT_EQ(f->lpOpenPipe(h, &d), nullptr);
  EXPECT_EQ(f->lpGetDeviceInfo(h), nullptr);
  EXPECT_FALSE(f->lpResetPipe(bulkIn));
  EXPECT_EQ(usbhost::DeviceHandle(id), nullptr);
  // These failures are not counted as refusals; the debug output is printed if they were.
  EXPECT_EQ(usbhost::RefusalCount(), 0u) << kernel_host::DebugOutputUtf8();
  // Transfer and pipe handles still close successfully after the unplug.
  EXPECT_TRUE(f->lpCloseTransfer(t1));
  EXPECT_TRUE(f->lpCloseTransfer(t2));
  for (USB_PIPE p : {bulkIn, bulkOut, intIn}) EXPECT_TRUE(f->lpClosePipe(p));
  closedPipes = true;
  // A second unplug of the same id fails.
  EXPECT_FALSE(usbhost::Unplug(id));
}

// A stalled endpoint stays halted until the pipe is reset AND the halt
// feature is cleared; every transfer on it meanwhile fails with a stall.
TEST_F(StackTest, HaltedPipeNeedsResetAndClearFeature) {
  struct Steps {
    bool reset, clear;
  };
  // All four combinations of reset and clear; only both together recover the pipe.
  for (Steps s : {Steps{false, false}, Steps{true, false}, Steps{false, true}, Steps{true, true}}) {
    SCOPED_TRACE(std::string("reset ") + (s.reset ? "yes" : "no") + ", clear " +
                 (s.clear ? "yes" : "no"));
    uint8_t buf[64];
    Completion c;
    // The next pull on 0x81 answers with a stall.
    dev->QueueInStall(0x81);
    USB_TRANSFER t = f->lpIssueBulkTransfer(bulkIn, Completion::Routine, &c, kIn, 64, buf, 0);
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(StatusOf(t).error, USB_STALL_ERROR);
    f->lpCloseTransfer(t);
    BOOL halted = FALSE;
    // The entry returns success and writes the halted state through the pointer.
    ASSERT_TRUE(f->lpIsPipeHalted(bulkIn, &halted));
    EXPECT_TRUE(halted);

    if (s.reset) {
      EXPECT_TRUE(f->lpResetPipe(bulkIn));
    }
    if (s.clear) {
      EXPECT_EQ(ClearHalt(0x81), USB_NO_ERROR);
    }
    const bool recovered = s.reset && s.clear;
    // Preset to the opposite of the expected value, so an entry that writes nothing fails the
    // check.
    halted = !recovered;
    ASSERT_TRUE(f->lpIsPipeHalted(bulkIn, &halted));
    EXPECT_EQ(halted, recovered ? FALSE : TRUE);

    // A recovered pipe receives this byte; a halted one fails with a stall and leaves it queued.
    dev->QueueIn(0x81, {9});
    Completion c2;
    t = f->lpIssueBulkTransfer(bulkIn, Completion::Routine, &c2, kIn | USB_SHORT_TRANSFER_OK, 64,
                               buf, 0);
    ASSERT_TRUE(c2.Wait());
    EXPECT_EQ(StatusOf(t).error, recovered ? USB_NO_ERROR : USB_STALL_ERROR);
    f->lpCloseTransfer(t);
    // Recovers the pipe and drains the leftover byte, so the next combination and the final check
    // start with an empty queue.
    if (!recovered) {
      f->lpResetPipe(bulkIn);
      ClearHalt(0x81);
      uint8_t drain[64];
      Completion c3;
      t = f->lpIssueBulkTransfer(bulkIn, Completion::Routine, &c3, kIn | USB_SHORT_TRANSFER_OK,
                                 64, drain, 0);
      ASSERT_TRUE(c3.Wait());
      f->lpCloseTransfer(t);
    }
    EXPECT_EQ(dev->QueuedInPackets(0x81), 0u);
  }
}

// Every faulty call is refused, reported and counted once.
TEST_F(StackTest, StrictnessRefusals) {
  // Endpoint 0 opened as its own pipe for the lpIssueControlTransfer cases.
  USB_ENDPOINT_DESCRIPTOR ctl = usbtest::Endpoint(0, 0, 64);
  USB_PIPE ep0 = Open(ctl);
  ASSERT_NE(ep0, nullptr);
  uint8_t buf[64] = {};
  // Both setups ask for 4 bytes; 0xC0 has the device-to-host bit set, and 0x40 does not.
  const USB_DEVICE_REQUEST getIn{0xC0, 0x01, 0, 0, 4};
  const USB_DEVICE_REQUEST setOut{0x40, 0x02, 0, 0, 4};
  struct Case {
    const char* name;
    std::function<bool()> call;  // true: the call failed
  };
  const Case cases[] = {
      {"IN endpoint without 0x80",
       [&] { return !f->lpIssueBulkTransfer(bulkIn, nullptr, nullptr, kOut, 8, buf, 0); }},
      {"OUT endpoint with 0x80",
       [&] { return !f->lpIssueBulkTransfer(bulkOut, nullptr, nullptr, kIn, 8, buf, 0); }},
      {"bulk entry on interrupt endpoint",
       [&] { return !f->lpIssueBulkTransfer(intIn, nullptr, nullptr, kIn, 8, buf, 0); }},
      {"interrupt entry on bulk endpoint",
       [&] { return !f->lpIssueInterruptTransfer(bulkIn, nullptr, nullptr, kIn, 8, buf, 0); }},
      {"isochronous entry on bulk endpoint",
       [&] {
         DWORD len[1] = {8};
         return !f->lpIssueIsochTransfer(bulkIn, nullptr, nullptr, kIn, 0, 1, len, buf, 0);
       }},
      {"control entry on bulk endpoint",
       [&] { return !f->lpIssueControlTransfer(bulkOut, nullptr, nullptr, kOut, &setOut, 4, buf, 0); }},
      {"null buffer with a size",
       [&] { return !f->lpIssueBulkTransfer(bulkOut, nullptr, nullptr, kOut, 8, nullptr, 0); }},
      {"vendor transfer without setup",
       [&] { return !f->lpIssueVendorTransfer(h, nullptr, nullptr, kOut, nullptr, buf, 0); }},
      {"vendor IN request without 0x80",
       [&] { return !f->lpIssueVendorTransfer(h, nullptr, nullptr, kOut, &getIn, buf, 0); }},
      {"vendor data stage without buffer",
       [&] { return !f->lpIssueVendorTransfer(h, nullptr, nullptr, kOut, &setOut, nullptr, 0); }},
      {"control size other than wLength",
       [&] { return !f->lpIssueControlTransfer(ep0, nullptr, nullptr, kOut, &setOut, 8, buf, 0); }},
      {"bogus transfer handle", [&] { return !f->lpCloseTransfer((USB_TRANSFER)(uintptr_t)0x1234); }},
      {"transfer closed twice",
       [&] {
         // A zero-length OUT with a null buffer is accepted, which gives a handle to close twice.
         USB_TRANSFER t = f->lpIssueBulkTransfer(bulkOut, nullptr, nullptr, kOut, 0, nullptr, 0);
         return t && f->lpCloseTransfer(t) && !f->lpCloseTransfer(t);
       }},
      {"status of a closed transfer",
       [&] {
         USB_TRANSFER t = f->lpIssueBulkTransfer(bulkOut, nullptr, nullptr, kOut, 0, nullptr, 0);
         DWORD b, e;
         return t && f->lpCloseTransfer(t) && !f->lpGetTransferStatus(t, &b, &e);
       }},
      {"pipe closed twice",
       [&] {
         USB_ENDPOINT_DESCRIPTOR d = usbtest::Endpoint(0x02, 2, 64);
         USB_PIPE p = Open(d);
         return p && f->lpClosePipe(p) && !f->lpClosePipe(p);
       }},
      {"issue on a closed pipe",
       [&] {
         USB_ENDPOINT_DESCRIPTOR d = usbtest::Endpoint(0x02, 2, 64);
         USB_PIPE p = Open(d);
         return p && f->lpClosePipe(p) &&
                !f->lpIssueBulkTransfer(p, nullptr, nullptr, kOut, 1, buf, 0);
       }},
      {"bogus pipe handle", [&] { return !f->lpResetPipe((USB_PIPE)(uintptr_t)0x5678); }},
      {"bogus device handle", [&] { return !f->lpGetDeviceInfo((USB_HANDLE)(uintptr_t)0x9abc); }},
      {"endpoint not in the active setting",
       [&] {
         USB_ENDPOINT_DESCRIPTOR d = usbtest::Endpoint(0x84, 1, 32, 1);
         return !f->lpOpenPipe(h, &d);
       }},
      {"endpoint of another type",
       [&] {
         USB_ENDPOINT_DESCRIPTOR d = usbtest::Endpoint(0x81, 3, 64);
         return !f->lpOpenPipe(h, &d);
       }},
      {"buffer of a transfer in flight",
       [&] {
         // The second buffer, 16 bytes at offset 8, lies inside the first transfer's 64 bytes, so
         // it is refused while the first is in flight.
         USB_TRANSFER t = f->lpIssueBulkTransfer(bulkIn, nullptr, nullptr, kIn, 64, buf, 0);
         USB_TRANSFER again = f->lpIssueBulkTransfer(bulkIn, nullptr, nullptr, kIn, 16, buf + 8, 0);
         bool refused = t && !again;
         if (t) f->lpCloseTransfer(t);
         if (again) f->lpCloseTransfer(again);
         return refused;
       }},
      {"clear feature without recipient",
       [&] { return !f->lpClearFeature(h, nullptr, nullptr, USB_NO_WAIT, 0, 0x81); }},
  };
  // Each case must fail, raise the refusal count by exactly one and write a "usbhost: refused"
  // debug line.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    kernel_host::ClearDebugOutput();
    const uint64_t before = usbhost::RefusalCount();
    EXPECT_TRUE(k.call());
    EXPECT_EQ(usbhost::RefusalCount(), before + 1);
    EXPECT_NE(kernel_host::DebugOutputUtf8().find("usbhost: refused"), std::string::npos);
  }
  // A blocking transfer from a completion routine could never complete.
  struct Ctx {
    LPCUSB_FUNCS f = nullptr;
    USB_PIPE pipe = nullptr;
    // Starts non-null, so the check below shows the nested issue really returned null.
    USB_TRANSFER inner = (USB_TRANSFER)(uintptr_t)1;
    Completion done;
  } ctx;
  ctx.f = f;
  ctx.pipe = bulkOut;
  // Issues a blocking OUT (flags 0) from inside a completion routine, then signals done.
  auto routine = [](LPVOID p) -> DWORD {
    auto* c = static_cast<Ctx*>(p);
    uint8_t b = 0;
    c->inner = c->f->lpIssueBulkTransfer(c->pipe, nullptr, nullptr, 0, 1, &b, 0);
    return Completion::Routine(&c->done);
  };
  const uint64_t before = usbhost::RefusalCount();
  // The outer non-blocking transfer completes and runs the routine.
  USB_TRANSFER t = f->lpIssueBulkTransfer(bulkOut, routine, &ctx, kOut, 1, buf, 0);
  ASSERT_TRUE(ctx.done.Wait());
  EXPECT_EQ(ctx.inner, nullptr);
  // Only the nested blocking issue counts as a refusal.
  EXPECT_EQ(usbhost::RefusalCount(), before + 1);
  f->lpCloseTransfer(t);
  // ep0 is not among the pipes TearDown closes.
  f->lpClosePipe(ep0);
}

// Requests on the default pipe reach the model asynchronously and are
// recorded; stalls, set-interface and the request fault knob.
TEST_F(StackTest, DefaultPipeRequests) {
  // Seven payload bytes for a class request; the test only compares them back.
  const uint8_t coding[7] = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};
  // A class OUT request to an interface: wIndex 2, wLength 7.
  const USB_DEVICE_REQUEST setCoding{0x21, 0x20, 0, 2, 7};
  // The OUT data sits in a common buffer, so the physical address passed is one the stack accepts
  // and records.
  CommonBuffer common(64);
  ASSERT_TRUE(common.Ok());
  memcpy(common.At(0), coding, sizeof coding);
  DWORD bytes = 0;
  EXPECT_EQ(Request([&](Completion* c) {
              return f->lpIssueVendorTransfer(h, Completion::Routine, c, kOut, &setCoding,
                                              common.At(0), common.Phys());
            }, &bytes),
            USB_NO_ERROR);
  EXPECT_EQ(bytes, 7u);
  // The device's call log and its request log both hold this one request, with the same data.
  auto calls = dev->ControlCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].outData, std::vector<uint8_t>(coding, coding + 7));
  auto reqs = dev->ControlRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].bmRequestType(), 0x21);
  EXPECT_EQ(reqs[0].bRequest(), 0x20);
  EXPECT_EQ(reqs[0].wIndex(), 2);
  EXPECT_EQ(reqs[0].outData, calls[0].outData);
  EXPECT_EQ(reqs[0].flags, kOut);
  // The recorded physical address is the common buffer's start, as given.
  EXPECT_EQ(reqs[0].physicalAddress, common.Phys());

  // Scripts an acknowledged 7-byte answer for requests of type 0xA1, request 0x21.
  dev->AnswerControl(
      {0xA1, 0x21, -1, -1, usbhost::ControlStatus::Ack, {1, 2, 3, 4, 5, 6, 7}, false});
  const USB_DEVICE_REQUEST getCoding{0xA1, 0x21, 0, 2, 7};
  uint8_t got[7] = {};
  EXPECT_EQ(Request([&](Completion* c) {
              return f->lpIssueVendorTransfer(h, Completion::Routine, c, kIn, &getCoding, got, 0);
            }),
            USB_NO_ERROR);
  // The last scripted byte landed in got[6].
  EXPECT_EQ(got[6], 7);

  // An unscripted vendor request ends in a stall.
  const USB_DEVICE_REQUEST unknown{0xC0, 0x99, 0, 0, 4};
  EXPECT_EQ(Request([&](Completion* c) {
              return f->lpIssueVendorTransfer(h, Completion::Routine, c, kIn, &unknown, got, 0);
            }),
            USB_STALL_ERROR);
  EXPECT_EQ(dev->UnexpectedControlCount(), 2u) << "SET_LINE_CODING was not scripted either";

  // Sends SET_INTERFACE through lpSetInterface and returns its error via Request.
  auto setIf = [&](uint8_t iface, uint8_t alt) {
    return Request([&](Completion* c) {
      return f->lpSetInterface(h, Completion::Routine, c, USB_NO_WAIT, iface, alt);
    });
  };
  // Alternate 5 does not exist: the request stalls and no set-interface call is recorded.
  EXPECT_EQ(setIf(1, 5), USB_STALL_ERROR) << "no such alternate setting";
  EXPECT_TRUE(dev->SetInterfaceCalls().empty());
  // Fails the next request 0x0B once: the first try reports the injected error, and the retry
  // succeeds.
  dev->FailRequest(0x0B, USB_DEVICE_NOT_RESPONDING_ERROR);
  EXPECT_EQ(setIf(1, 1), USB_DEVICE_NOT_RESPONDING_ERROR);
  EXPECT_EQ(setIf(1, 1), USB_NO_ERROR);
  // Only the successful set-interface is recorded.
  EXPECT_EQ(dev->SetInterfaceCalls(), (std::vector<std::pair<uint8_t, uint8_t>>{{1, 1}}));

  // Alternate 1 is active now: its isochronous endpoint opens; an empty
  // frame is not an error.
  USB_PIPE iso = Open(usbtest::Endpoint(0x84, 1, 32, 1));
  ASSERT_NE(iso, nullptr);
  // Two packets for three frames: the third frame finds none and ends with 0 bytes, without error.
  dev->QueueInPacket(0x84, {1, 2, 3});
  dev->QueueInPacket(0x84, std::vector<uint8_t>(32, 4));
  // Each frame has 32 bytes of room and frames lie back to back, so frame 1's data starts at
  // frames[32].
  const DWORD lengths[3] = {32, 32, 32};
  uint8_t frames[96];
  Completion ic;
  USB_TRANSFER t = f->lpIssueIsochTransfer(iso, Completion::Routine, &ic, kIn, 0, 3, lengths,
                                           frames, 0);
  ASSERT_TRUE(ic.Wait());
  // fe is preset to 1, so the OR proves all three entries were written as USB_NO_ERROR.
  DWORD fb[3] = {}, fe[3] = {1, 1, 1};
  ASSERT_TRUE(f->lpGetIsochResults(t, 3, fb, fe));
  EXPECT_EQ(fb[0], 3u);
  EXPECT_EQ(fb[1], 32u);
  EXPECT_EQ(fb[2], 0u);
  EXPECT_EQ(fe[0] | fe[1] | fe[2], USB_NO_ERROR);
  EXPECT_EQ(frames[32], 4);
  f->lpCloseTransfer(t);
  f->lpClosePipe(iso);

  // The last default-pipe request is the successful SET_INTERFACE: request 0x0B, alternate 1 in
  // wValue, interface 1 in wIndex.
  auto all = dev->ControlRequests();
  ASSERT_GE(all.size(), 2u);
  const auto& last = all.back();
  EXPECT_EQ(last.bRequest(), 0x0B);
  EXPECT_EQ(last.wValue(), 1);
  EXPECT_EQ(last.wIndex(), 1);
}

// Generic fault injection: delay until released (holding the queue behind
// it), delay by time, never, refuse, fail, and skip/count.
TEST_F(StackTest, FaultInjection) {
  uint8_t a[4] = {1, 1, 1, 1}, b[4] = {2, 2, 2, 2};
  Completion ca, cb;
  // Holds the next transfer on 0x02 until Release.
  dev->DelayNext(0x02);
  USB_TRANSFER ta = f->lpIssueBulkTransfer(bulkOut, Completion::Routine, &ca, kOut, 4, a, 0);
  USB_TRANSFER tb = f->lpIssueBulkTransfer(bulkOut, Completion::Routine, &cb, kOut, 4, b, 0);
  ASSERT_TRUE(ta && tb);
  ASSERT_TRUE(usbhost::Flush(id));
  EXPECT_EQ(usbhost::HeldCount(id), 1u);
  // Transfers on one endpoint run in order, so tb waits behind the held ta and no data reaches the
  // device.
  EXPECT_EQ(ca.Calls() + cb.Calls(), 0) << "the held transfer must hold the one behind it";
  EXPECT_TRUE(dev->OutData(0x02).empty());
  // Release returns how many held transfers it let go: one here.
  EXPECT_EQ(dev->Release(0x02), 1u);
  ASSERT_TRUE(cb.Wait());
  // Data arrives in issue order, a's bytes before b's.
  EXPECT_EQ(dev->OutData(0x02), (std::vector<uint8_t>{1, 1, 1, 1, 2, 2, 2, 2}));
  f->lpCloseTransfer(ta);
  f->lpCloseTransfer(tb);

  // The second argument delays the next transfer by 30 ms instead of holding it until released.
  dev->DelayNext(0x02, 30);
  Completion ct;
  const auto start = std::chrono::steady_clock::now();
  ta = f->lpIssueBulkTransfer(bulkOut, Completion::Routine, &ct, kOut, 4, a, 0);
  ASSERT_TRUE(ct.Wait());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  f->lpCloseTransfer(ta);

  // With NeverComplete, the transfer does not finish even with data queued, and Release finds
  // nothing held to let go.
  dev->NeverComplete(0x81);
  dev->QueueIn(0x81, {5});
  uint8_t in[64];
  Completion cn;
  ta = f->lpIssueBulkTransfer(bulkIn, Completion::Routine, &cn, kIn | USB_SHORT_TRANSFER_OK, 64,
                              in, 0);
  ASSERT_TRUE(usbhost::Flush(id));
  EXPECT_EQ(dev->Release(0x81), 0u);
  ASSERT_TRUE(usbhost::Flush(id));
  EXPECT_EQ(cn.Calls(), 0);
  EXPECT_TRUE(f->lpCloseTransfer(ta));
  // The queued byte was never taken.
  EXPECT_EQ(dev->QueuedInPackets(0x81), 1u);

  const uint64_t refusals = usbhost::RefusalCount();
  // An injected refusal fails the issue without counting as a client fault.
  dev->RefuseNext(0x02);
  EXPECT_EQ(f->lpIssueBulkTransfer(bulkOut, nullptr, nullptr, kOut, 4, a, 0), nullptr);
  EXPECT_EQ(usbhost::RefusalCount(), refusals) << "an injected refusal is not a client fault";

  // Rule: let one pass, then fail two with a CRC error; a failure does not halt.
  usbhost::FaultRule rule;
  rule.endpoint = 0x02;
  rule.action = usbhost::FaultAction::Fail;
  rule.error = USB_CRC_ERROR;
  rule.skip = 1;
  // skip 1, count 2: transfer 1 passes, transfers 2 and 3 fail with a CRC error, transfer 4
  // passes.
  rule.count = 2;
  usbhost::AddFault(id, rule);
  std::vector<DWORD> errors;
  for (int i = 0; i < 4; i++) {
    Completion c;
    USB_TRANSFER t = f->lpIssueBulkTransfer(bulkOut, Completion::Routine, &c, kOut, 4, a, 0);
    ASSERT_TRUE(c.Wait());
    errors.push_back(StatusOf(t).error);
    f->lpCloseTransfer(t);
  }
  EXPECT_EQ(errors, (std::vector<DWORD>{USB_NO_ERROR, USB_CRC_ERROR, USB_CRC_ERROR, USB_NO_ERROR}));
  // Preset TRUE, so a FALSE result proves the entry wrote it.
  BOOL halted = TRUE;
  EXPECT_TRUE(f->lpIsPipeHalted(bulkOut, &halted));
  EXPECT_FALSE(halted);

  // A stall, unlike an injected failure, leaves the pipe halted.
  dev->StallNext(0x02);
  Completion cs;
  ta = f->lpIssueBulkTransfer(bulkOut, Completion::Routine, &cs, kOut, 4, a, 0);
  ASSERT_TRUE(cs.Wait());
  EXPECT_EQ(StatusOf(ta).error, USB_STALL_ERROR);
  EXPECT_TRUE(f->lpIsPipeHalted(bulkOut, &halted));
  EXPECT_TRUE(halted);
  f->lpCloseTransfer(ta);
}

// An OUT endpoint that answers busy holds the transfer back until it can
// take data again; without USB_NO_WAIT the issue returns after the end.
TEST_F(StackTest, OutBackpressureAndBlockingIssue) {
  // While busy, the endpoint takes no data, so the transfer is still pending after Flush.
  dev->SetOutBusy(0x02, true);
  uint8_t data[100] = {};
  Completion c;
  USB_TRANSFER t = f->lpIssueBulkTransfer(bulkOut, Completion::Routine, &c, kOut, 100, data, 0);
  ASSERT_TRUE(usbhost::Flush(id));
  EXPECT_FALSE(f->lpIsTransferComplete(t));
  dev->SetOutBusy(0x02, false);
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(StatusOf(t).bytes, 100u);
  f->lpCloseTransfer(t);

  Completion b;
  // Flags 0 means no USB_NO_WAIT: the issue blocks until the transfer has ended and its routine
  // has run.
  t = f->lpIssueBulkTransfer(bulkOut, Completion::Routine, &b, 0, 10, data, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(f->lpIsTransferComplete(t));
  EXPECT_EQ(b.Calls(), 1) << "the routine ran before the blocking issue returned";
  f->lpCloseTransfer(t);
}

// Closing a pipe or resetting it ends what is queued on it as cancelled.
TEST_F(StackTest, ResetPipeCancelsQueuedTransfers) {
  uint8_t buf[64];
  Completion c;
  // No data is queued, so the transfer is still pending when the reset cancels it.
  USB_TRANSFER t = f->lpIssueBulkTransfer(bulkIn, Completion::Routine, &c, kIn, 64, buf, 0);
  EXPECT_TRUE(f->lpResetPipe(bulkIn));
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(StatusOf(t).error, USB_CANCELED_ERROR);
  f->lpCloseTransfer(t);
}

// Where a physical address is given the data moves by it, both ways: into
// and out of the common buffer it names, at the offset it names, never
// through a virtual pointer that says otherwise.
TEST_F(StackTest, PhysicalAddressDecidesWhereDataGoes) {
  CommonBuffer common(4096);
  ASSERT_TRUE(common.Ok());
  constexpr size_t kOffset = 200;  // not the buffer's start: the offset must carry over
  constexpr DWORD kLen = 16;
  std::vector<uint8_t> payload(kLen);
  // The payload runs 0x40 through 0x4F.
  for (size_t i = 0; i < kLen; i++) payload[i] = (uint8_t)(0x40 + i);
  const USB_DEVICE_REQUEST vendorIn{0xC0, 0x01, 0, 0, (USHORT)kLen};
  const USB_DEVICE_REQUEST vendorOut{0x40, 0x02, 0, 0, (USHORT)kLen};
  using Issue = std::function<USB_TRANSFER(void* buffer, ULONG phys, Completion* c)>;
  struct Case {
    const char* name;
    bool in;
    uint8_t endpoint;  // of the record
    Issue issue;
    std::function<void()> deviceSends;                 // IN
    std::function<std::vector<uint8_t>()> deviceTook;  // OUT: the bytes of this transfer
  };
  // Record endpoints 0x80 and 0x00 are the default pipe's IN and OUT directions.
  const Case cases[] = {
      {"bulk IN", true, 0x81,
       [&](void* b, ULONG p, Completion* c) {
         // Room of 64 with short packets allowed: the 16-byte payload is a short packet that ends
         // the transfer at 16 bytes.
         return f->lpIssueBulkTransfer(bulkIn, Completion::Routine, c, kIn | USB_SHORT_TRANSFER_OK,
                                       64, b, p);
       },
       [&] { dev->QueueIn(0x81, payload); }, nullptr},
      {"interrupt IN", true, 0x83,
       [&](void* b, ULONG p, Completion* c) {
         return f->lpIssueInterruptTransfer(intIn, Completion::Routine, c, kIn, kLen, b, p);
       },
       [&] { dev->QueueInPacket(0x83, payload); }, nullptr},
      {"vendor IN", true, 0x80,
       [&](void* b, ULONG p, Completion* c) {
         return f->lpIssueVendorTransfer(h, Completion::Routine, c, kIn, &vendorIn, b, p);
       },
       [&] {
         dev->AnswerControl({0xC0, 0x01, -1, -1, usbhost::ControlStatus::Ack, payload, false});
       },
       nullptr},
      {"bulk OUT", false, 0x02,
       [&](void* b, ULONG p, Completion* c) {
         return f->lpIssueBulkTransfer(bulkOut, Completion::Routine, c, kOut, kLen, b, p);
       },
       nullptr,
       [&] {
         std::vector<uint8_t> all = dev->OutData(0x02);
         // The last kLen bytes sent on 0x02, since earlier cases and passes also sent there.
         return all.size() < kLen ? all : std::vector<uint8_t>(all.end() - kLen, all.end());
       }},
      {"vendor OUT", false, 0x00,
       [&](void* b, ULONG p, Completion* c) {
         return f->lpIssueVendorTransfer(h, Completion::Routine, c, kOut, &vendorOut, b, p);
       },
       nullptr,
       [&] {
         auto calls = dev->ControlCalls();
         return calls.empty() ? std::vector<uint8_t>() : calls.back().outData;
       }},
  };
  for (const Case& k : cases) {
    // Each case runs once with the virtual pointer aimed at a decoy and once agreeing with the
    // physical address.
    for (bool elsewhere : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (elsewhere ? ", virtual pointer elsewhere" : ", agreeing"));
      kernel_host::ClearDebugOutput();
      const uint64_t refusals = usbhost::RefusalCount();
      std::vector<uint8_t> decoy(64, 0xBD);
      // Marks the data area and 16 bytes beyond it, 80 bytes in all, so any write past kLen shows.
      memset(common.At(kOffset), 0xCD, 64 + 16);
      if (!k.in) {
        memcpy(common.At(kOffset), payload.data(), kLen);
        memset(decoy.data(), 0xEE, decoy.size());  // other bytes: taking them would show
      }
      void* virt = elsewhere ? decoy.data() : common.At(kOffset);
      // IN data is scripted before the issue, so the transfer can complete without further steps.
      if (k.in) k.deviceSends();
      Completion c;
      USB_TRANSFER t = k.issue(virt, common.Phys(kOffset), &c);
      ASSERT_NE(t, nullptr) << kernel_host::DebugOutputUtf8();
      ASSERT_TRUE(c.Wait());
      Status st = StatusOf(t);
      EXPECT_EQ(st.error, USB_NO_ERROR);
      EXPECT_EQ(st.bytes, kLen);
      EXPECT_TRUE(f->lpCloseTransfer(t));
      if (k.in) {
        // IN data lands at the physical address's offset, whichever pointer was passed.
        EXPECT_EQ(std::vector<uint8_t>(common.At(kOffset), common.At(kOffset) + kLen), payload);
        EXPECT_TRUE(AllBytes(common.At(kOffset + kLen), 64 + 16 - kLen, 0xCD))
            << "bytes written past the transfer's data";
        if (elsewhere) {
          EXPECT_TRUE(AllBytes(decoy.data(), decoy.size(), 0xBD)) << "the decoy got data";
        }
      } else {
        EXPECT_EQ(k.deviceTook(), payload);
      }
      // The last transfer record names the expected endpoint and the physical address with its
      // 200-byte offset.
      const auto recs = dev->Transfers();
      ASSERT_FALSE(recs.empty());
      EXPECT_EQ(recs.back().endpoint, k.endpoint);
      EXPECT_EQ(recs.back().physicalAddress, common.Phys(kOffset));
      // A disagreeing virtual pointer is not a refusal; it only adds a note to the debug output,
      // which must appear exactly when the pointers disagree.
      EXPECT_EQ(usbhost::RefusalCount(), refusals) << kernel_host::DebugOutputUtf8();
      const bool noted = kernel_host::DebugOutputUtf8().find("the data goes by the physical address") !=
                         std::string::npos;
      EXPECT_EQ(noted, elsewhere) << kernel_host::DebugOutputUtf8();
    }
  }
}

// A physical address that is not inside one live common buffer for the
// transfer's whole length is refused at issue, on every issue entry, and
// nothing reaches the device.
TEST_F(StackTest, PhysicalAddressOutsideCommonBufferRefused) {
  constexpr ULONG kBufferLength = 256;
  constexpr DWORD kLen = 16;
  CommonBuffer common(kBufferLength);
  // Allocated and freed at once, so its old physical address belongs to no live buffer.
  CommonBuffer released(kBufferLength);
  ASSERT_TRUE(common.Ok() && released.Ok());
  const ULONG releasedPhys = released.Phys();
  released.Free();

  // Selects alternate 1, so the isochronous endpoint 0x84 can be opened.
  ASSERT_EQ(Request([&](Completion* c) {
              return f->lpSetInterface(h, Completion::Routine, c, USB_NO_WAIT, 1, 1);
            }),
            USB_NO_ERROR);
  USB_PIPE iso = Open(usbtest::Endpoint(0x84, 1, 32, 1));
  USB_PIPE ep0 = Open(usbtest::Endpoint(0, 0, 64));
  ASSERT_TRUE(iso && ep0);

  struct Where {
    const char* name;
    ULONG phys;
  };
  // Address 0x1000 lies in no common buffer, per its case name. Phys(256 - 8) leaves only 8 of the
  // 16 bytes inside. Phys(256) starts at the asked length, still inside the last page. The
  // released address names no live buffer.
  const Where wheres[] = {
      {"no common buffer there", 0x1000},
      {"runs past the buffer's end", common.Phys(kBufferLength - kLen / 2)},
      {"past the asked length, inside its last page", common.Phys(kBufferLength)},
      {"a released buffer", releasedPhys},
  };
  const USB_DEVICE_REQUEST vendorOut{0x40, 0x02, 0, 0, (USHORT)kLen};
  const USB_DEVICE_REQUEST controlIn{0xC0, 0x03, 0, 0, (USHORT)kLen};
  const DWORD frames[1] = {kLen};
  uint8_t buf[kLen] = {};
  using Issue = std::function<USB_TRANSFER(ULONG phys)>;
  // Six issue entries, all with the same 16-byte length; only the physical address varies.
  const std::pair<const char*, Issue> entries[] = {
      {"bulk IN", [&](ULONG p) { return f->lpIssueBulkTransfer(bulkIn, nullptr, nullptr, kIn, kLen, buf, p); }},
      {"bulk OUT", [&](ULONG p) { return f->lpIssueBulkTransfer(bulkOut, nullptr, nullptr, kOut, kLen, buf, p); }},
      {"interrupt IN",
       [&](ULONG p) { return f->lpIssueInterruptTransfer(intIn, nullptr, nullptr, kIn, kLen, buf, p); }},
      {"vendor OUT",
       [&](ULONG p) { return f->lpIssueVendorTransfer(h, nullptr, nullptr, kOut, &vendorOut, buf, p); }},
      {"control IN",
       [&](ULONG p) {
         return f->lpIssueControlTransfer(ep0, nullptr, nullptr, kIn, &controlIn, kLen, buf, p);
       }},
      {"isochronous IN",
       [&](ULONG p) { return f->lpIssueIsochTransfer(iso, nullptr, nullptr, kIn, 0, 1, frames, buf, p); }},
  };
  for (const Where& w : wheres) {
    for (const auto& [entry, issue] : entries) {
      SCOPED_TRACE(std::string(entry) + ", " + w.name);
      kernel_host::ClearDebugOutput();
      const uint64_t refusals = usbhost::RefusalCount();
      const size_t records = dev->Transfers().size();
      const size_t controlCalls = dev->ControlCalls().size();
      // Each issue is refused: null handle, one refusal, a debug line naming the physical address,
      // no transfer record, nothing left open, and no control call even after Flush.
      EXPECT_EQ(issue(w.phys), nullptr);
      EXPECT_EQ(usbhost::RefusalCount(), refusals + 1);
      const std::string out = kernel_host::DebugOutputUtf8();
      EXPECT_NE(out.find("usbhost: refused"), std::string::npos) << out;
      EXPECT_NE(out.find("physical address"), std::string::npos) << out;
      EXPECT_EQ(dev->Transfers().size(), records) << "a refused issue reached the bus";
      EXPECT_EQ(usbhost::OpenTransferCount(), 0u);
      ASSERT_TRUE(usbhost::Flush(id));
      EXPECT_EQ(dev->ControlCalls().size(), controlCalls);
    }
  }
  // Nothing reached bulk OUT across all cases.
  EXPECT_TRUE(dev->OutData(0x02).empty());
  f->lpClosePipe(iso);
  f->lpClosePipe(ep0);
}

// A common buffer released while its IN transfer is in flight gets no data:
// the stack reports the fault instead of writing into released memory.
TEST_F(StackTest, InDataForReleasedCommonBufferIsDropped) {
  CommonBuffer common(64);
  ASSERT_TRUE(common.Ok());
  Completion c;
  USB_TRANSFER t = f->lpIssueBulkTransfer(bulkIn, Completion::Routine, &c,
                                          kIn | USB_SHORT_TRANSFER_OK, 64, common.At(0),
                                          common.Phys());
  ASSERT_NE(t, nullptr);
  // The transfer is pending, with no data yet, before its buffer is released.
  ASSERT_TRUE(usbhost::Flush(id));
  // Releases the buffer under the pending transfer, so the data arriving next has no live buffer
  // to go to.
  common.Free();
  kernel_host::ClearDebugOutput();
  const uint64_t refusals = usbhost::RefusalCount();
  dev->QueueIn(0x81, {1, 2, 3});
  ASSERT_TRUE(c.Wait());
  // The dropped data counts as one refusal and is reported as refused IN data, yet the routine
  // still runs.
  EXPECT_EQ(usbhost::RefusalCount(), refusals + 1);
  EXPECT_NE(kernel_host::DebugOutputUtf8().find("usbhost: refused IN data"), std::string::npos)
      << kernel_host::DebugOutputUtf8();
  EXPECT_TRUE(f->lpCloseTransfer(t));
}

// A device is asked for up to its packet size whatever room the transfer
// has left, and sends what it has; a packet larger than the room left is
// babble: a data overrun that keeps the bytes that fitted.
TEST_F(StackTest, DeviceSendsItsPacketSizeAndBabbleOverruns) {
  // n bytes counting up from first, wrapping at 256.
  auto seq = [](size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(first + i);
    return v;
  };
  struct Case {
    const char* name;
    uint8_t endpoint;  // 0x81: 64-byte packets, 0x83: 16
    DWORD size;
    std::vector<std::vector<uint8_t>> packets;
    DWORD error;
    DWORD bytes;
  };
  // 10 bytes of room given 30 keeps 10 and overruns. After a 64-byte packet, 100 bytes of room
  // leave 36, so a second 64 overruns at 100, while 64 then 36 ends exactly. Room 0 keeps nothing.
  // A 65-byte packet overruns after 64. On 0x83, 10 bytes fit 10 but overrun 8.
  const Case cases[] = {
      {"short packet over a small transfer", 0x81, 10, {seq(30, 1)}, USB_DATA_OVERRUN_ERROR, 10},
      {"second packet over the room left", 0x81, 100, {seq(64, 1), seq(64, 65)},
       USB_DATA_OVERRUN_ERROR, 100},
      {"packets that end on the room", 0x81, 100, {seq(64, 1), seq(36, 65)}, USB_NO_ERROR, 100},
      {"zero-length transfer given data", 0x81, 0, {seq(3, 1)}, USB_DATA_OVERRUN_ERROR, 0},
      {"packet over wMaxPacketSize", 0x81, 128, {seq(65, 1)}, USB_DATA_OVERRUN_ERROR, 64},
      {"interrupt packet that fits", 0x83, 10, {seq(10, 1)}, USB_NO_ERROR, 10},
      {"interrupt packet over the room", 0x83, 8, {seq(10, 1)}, USB_DATA_OVERRUN_ERROR, 8},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The packet size each pull should ask for.
    const size_t mp = k.endpoint == 0x81 ? 64 : 16;
    std::vector<uint8_t> sent;
    for (const auto& p : k.packets) {
      sent.insert(sent.end(), p.begin(), p.end());
      dev->QueueInPacket(k.endpoint, p);
    }
    // 16 guard bytes past the transfer's size, filled with 0xBD.
    std::vector<uint8_t> buf(k.size + 16, 0xBD);
    Completion c;
    USB_TRANSFER t =
        k.endpoint == 0x81
            ? f->lpIssueBulkTransfer(bulkIn, Completion::Routine, &c, kIn | USB_SHORT_TRANSFER_OK,
                                     k.size, buf.data(), 0)
            : f->lpIssueInterruptTransfer(intIn, Completion::Routine, &c,
                                          kIn | USB_SHORT_TRANSFER_OK, k.size, buf.data(), 0);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(c.Wait());
    Status st = StatusOf(t);
    EXPECT_EQ(st.error, k.error);
    EXPECT_EQ(st.bytes, k.bytes);
    // The kept bytes are the first st.bytes of everything sent, across packet boundaries.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + st.bytes),
              std::vector<uint8_t>(sent.begin(), sent.begin() + std::min<size_t>(st.bytes, sent.size())));
    EXPECT_TRUE(AllBytes(buf.data() + st.bytes, buf.size() - st.bytes, 0xBD))
        << "bytes written past what the transfer kept";
    // One pull per queued packet, each asking mp whatever room was left.
    EXPECT_EQ(dev->TakeAsked(k.endpoint), std::vector<size_t>(k.packets.size(), mp))
        << "the device must be asked for its packet size, not the room left";
    EXPECT_EQ(dev->QueuedInPackets(k.endpoint), 0u);
    EXPECT_TRUE(f->lpCloseTransfer(t));
  }

  // Isochronous frames: asked for the packet size too; a packet over the
  // frame's length overruns that frame only.
  ASSERT_EQ(Request([&](Completion* c) {
              return f->lpSetInterface(h, Completion::Routine, c, USB_NO_WAIT, 1, 1);
            }),
            USB_NO_ERROR);
  USB_PIPE iso = Open(usbtest::Endpoint(0x84, 1, 32, 1));
  ASSERT_NE(iso, nullptr);
  // Frame 0 has 8 bytes of room and gets 20, so it overruns and keeps 8; frame 1 gets exactly 32.
  dev->QueueInPacket(0x84, seq(20, 1));
  dev->QueueInPacket(0x84, seq(32, 1));
  const DWORD lengths[2] = {8, 32};
  uint8_t frames[40];
  Completion ic;
  USB_TRANSFER t =
      f->lpIssueIsochTransfer(iso, Completion::Routine, &ic, kIn, 0, 2, lengths, frames, 0);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(ic.Wait());
  DWORD fb[2] = {0xBD, 0xBD}, fe[2] = {0xBD, 0xBD};
  ASSERT_TRUE(f->lpGetIsochResults(t, 2, fb, fe));
  EXPECT_EQ(fb[0], 8u);
  EXPECT_EQ(fe[0], USB_DATA_OVERRUN_ERROR);
  EXPECT_EQ(fb[1], 32u);
  EXPECT_EQ(fe[1], USB_NO_ERROR);
  // One frame's overrun makes the whole transfer report an overrun, while the other frame keeps
  // USB_NO_ERROR.
  EXPECT_EQ(StatusOf(t).error, USB_DATA_OVERRUN_ERROR);
  // Both frames asked for 32, the endpoint's packet size, even the 8-byte frame.
  EXPECT_EQ(dev->TakeAsked(0x84), (std::vector<size_t>{32, 32}));
  f->lpCloseTransfer(t);
  f->lpClosePipe(iso);
}

}  // namespace
