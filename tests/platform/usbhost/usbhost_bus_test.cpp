// The stack's bus: frames and their packet limits, poll intervals, the speed
// choice; bounded records; gone devices freed with their last reference.
// Figures come from the stack's own frame counter and packet log, never
// from the wall clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/usbhost/usbhost_host.h"
#include "sim/scripted_device.h"
#include "tests/platform/usbhost/stack_test_util.h"

using usbtest::Completion;
using usbhost::BusSpeed;

namespace {

constexpr DWORD kIn = USB_IN_TRANSFER | USB_NO_WAIT;
constexpr DWORD kOut = USB_NO_WAIT;

// Bulk IN 0x81 and OUT 0x02 of the given packet size, interrupt IN 0x83
// (16 bytes) polled at 'interval'.
sim::DeviceSpec BusSpec(uint16_t bulkPacket, uint8_t interval = 8) {
  sim::DeviceSpec s;
  sim::InterfaceSpec i0;
  i0.endpoints = {{0x81, 2, bulkPacket, 0, {}}, {0x02, 2, bulkPacket, 0, {}}, {0x83, 3, 16, interval, {}}};
  s.interfaces = {i0};
  return s;
}

const char* Name(BusSpeed s) {
  switch (s) {
    case BusSpeed::Auto: return "auto";
    case BusSpeed::Full: return "full";
    case BusSpeed::High: return "high";
    case BusSpeed::Unpaced: return "unpaced";
  }
  return "?";
}

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    usbhost::Initialize();
    f = usbhost::FunctionTable();
  }
  void TearDown() override {
    for (USB_PIPE p : pipes) f->lpClosePipe(p);
    EXPECT_EQ(usbhost::OpenTransferCount(), 0u) << "a test left a transfer open";
    usbhost::Shutdown();
    EXPECT_EQ(usbhost::DeviceObjectCount(), 0u);
  }

  usbhost::DeviceId Plug(const sim::DeviceSpec& spec, BusSpeed speed, size_t busLog = 0) {
    dev = std::make_shared<sim::ScriptedDevice>(spec);
    usbhost::PlugOptions o;
    o.attachDriver = false;
    o.speed = speed;
    o.busLog = busLog;
    id = dev->PlugIn(o);
    h = usbhost::DeviceHandle(id);
    return id;
  }
  USB_PIPE Open(uint8_t address, uint8_t type, uint16_t maxPacket, uint8_t interval = 0) {
    USB_ENDPOINT_DESCRIPTOR d = usbtest::Endpoint(address, type, maxPacket, interval);
    USB_PIPE p = f->lpOpenPipe(h, &d);
    if (p) pipes.push_back(p);
    return p;
  }
  // Issues and waits for one transfer; returns its error.
  DWORD Run(USB_PIPE p, DWORD flags, std::vector<uint8_t>& buf, DWORD* bytes = nullptr) {
    Completion c;
    USB_TRANSFER t = f->lpIssueBulkTransfer(p, Completion::Routine, &c, flags, (DWORD)buf.size(),
                                            buf.data(), 0);
    if (!t) return 0xFFFFFFFF;
    EXPECT_TRUE(c.Wait());
    DWORD n = 0, error = 0xBDBDBDBD;
    EXPECT_TRUE(f->lpGetTransferStatus(t, &n, &error));
    f->lpCloseTransfer(t);
    if (bytes) *bytes = n;
    return error;
  }

  LPCUSB_FUNCS f = nullptr;
  std::shared_ptr<sim::ScriptedDevice> dev;
  usbhost::DeviceId id = 0;
  USB_HANDLE h = nullptr;
  std::vector<USB_PIPE> pipes;
};

// Bulk packets per frame and the frames per transfer are the bus's limits:
// never more packets in a frame than fit, every frame filled while the
// transfer lasts, so a transfer takes at least as many frames as its
// packets need. A 512-byte packet on a full-speed bus takes 8 of its slots.
struct FrameCase {
  BusSpeed speed;
  uint16_t packet;
  uint32_t perFrame;
};
class BusFrameTest : public BusTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(BusFrameTest, BulkTransferSpreadsOverFramesAtTheLimit) {
  const FrameCase& c = GetParam();
  ASSERT_NE(Plug(BusSpec(c.packet), c.speed, 4096), 0u);
  USB_PIPE out = Open(0x02, 2, c.packet);
  ASSERT_NE(out, nullptr);
  std::vector<uint8_t> data(64 * 1024);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 31 + 7);
  DWORD bytes = 0;
  ASSERT_EQ(Run(out, kOut, data, &bytes), (DWORD)USB_NO_ERROR);
  EXPECT_EQ(bytes, data.size());
  EXPECT_EQ(dev->OutData(0x02), data);

  std::map<uint64_t, uint32_t> perFrame;
  size_t packets = 0;
  for (const usbhost::BusPacket& p : usbhost::BusPackets(id)) {
    if (p.type != USB_ENDPOINT_TYPE_BULK) continue;
    EXPECT_EQ(p.endpoint, 0x02);
    perFrame[p.frame]++;
    packets++;
  }
  const size_t want = data.size() / c.packet;
  EXPECT_EQ(packets, want);
  uint32_t most = 0;
  for (auto& [frame, n] : perFrame) {
    EXPECT_LE(n, c.perFrame) << "frame " << frame;
    most = std::max(most, n);
  }
  EXPECT_EQ(most, c.perFrame) << "no frame was filled";
  EXPECT_GE(perFrame.size(), (want + c.perFrame - 1) / c.perFrame);
  usbhost::BusStats st = usbhost::GetBusStats(id);
  EXPECT_EQ(st.speed, c.speed);
  EXPECT_EQ(st.mostBulkInFrame, c.perFrame);
  EXPECT_EQ(st.packets[USB_ENDPOINT_TYPE_BULK], want);
  EXPECT_GE(st.frame, perFrame.rbegin()->first) << "the frame counter lags the packets";
}

INSTANTIATE_TEST_SUITE_P(Speeds, BusFrameTest,
                         ::testing::Values(FrameCase{BusSpeed::Full, 64, 19},
                                           FrameCase{BusSpeed::High, 512, 13},
                                           FrameCase{BusSpeed::Full, 512, 2}),
                         [](const auto& info) {
                           return std::string(Name(info.param.speed)) +
                                  std::to_string(info.param.packet);
                         });

// In a frame that carries both, control transfers go before bulk packets,
// and bulk gets only the slots they left.
TEST_F(BusTest, ControlTransfersGoFirstInAFrame) {
  ASSERT_NE(Plug(BusSpec(64), BusSpeed::Full, 8192), 0u);
  USB_PIPE out = Open(0x02, 2, 64);
  ASSERT_NE(out, nullptr);
  std::vector<uint8_t> data(256 * 1024, 0x5A);
  Completion bulk;
  USB_TRANSFER t = f->lpIssueBulkTransfer(out, Completion::Routine, &bulk, kOut,
                                          (DWORD)data.size(), data.data(), 0);
  ASSERT_NE(t, nullptr);
  sim::ScriptedDevice::ControlAnswer answer;
  answer.bRequest = 0x22;
  answer.sticky = true;
  dev->AnswerControl(answer);
  for (int i = 0; i < 5; i++) {
    Completion c;
    USB_DEVICE_REQUEST req{0x21, 0x22, (USHORT)i, 0, 0};
    USB_TRANSFER ct = f->lpIssueVendorTransfer(h, Completion::Routine, &c, kOut, &req, nullptr, 0);
    ASSERT_NE(ct, nullptr);
    ASSERT_TRUE(c.Wait());
    f->lpCloseTransfer(ct);
  }
  ASSERT_TRUE(bulk.Wait());
  f->lpCloseTransfer(t);

  struct FrameSeen {
    uint32_t control = 0;
    uint32_t bulk = 0;
    bool controlAfterBulk = false;
  };
  std::map<uint64_t, FrameSeen> frames;
  for (const usbhost::BusPacket& p : usbhost::BusPackets(id)) {
    FrameSeen& s = frames[p.frame];
    if (p.type == USB_ENDPOINT_TYPE_CONTROL) {
      s.control++;
      if (s.bulk) s.controlAfterBulk = true;
    } else if (p.type == USB_ENDPOINT_TYPE_BULK) {
      s.bulk++;
    }
  }
  size_t shared = 0;
  for (auto& [frame, s] : frames) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    EXPECT_FALSE(s.controlAfterBulk);
    EXPECT_LE(s.control + s.bulk, 19u);
    shared += s.control && s.bulk;
  }
  EXPECT_GT(shared, 0u) << "no frame carried control and bulk together";
}

// Interrupt endpoints are polled in frames that are multiples of their
// period: bInterval frames at full speed, 2^(bInterval-1) microframes at
// high speed; one packet per poll.
struct PollCase {
  BusSpeed speed;
  uint16_t bulkPacket;
  uint8_t interval;
  uint64_t period;
};
class BusPollTest : public BusTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(BusPollTest, InterruptPollsFollowBInterval) {
  const PollCase& c = GetParam();
  ASSERT_NE(Plug(BusSpec(c.bulkPacket, c.interval), c.speed, 256), 0u);
  USB_PIPE in = Open(0x83, 3, 16, c.interval);
  ASSERT_NE(in, nullptr);
  constexpr int kPolls = 5;
  for (int i = 0; i < kPolls; i++) dev->QueueInPacket(0x83, std::vector<uint8_t>(16, (uint8_t)i));
  Completion c5;
  std::vector<std::vector<uint8_t>> bufs(kPolls, std::vector<uint8_t>(16));
  std::vector<USB_TRANSFER> ts;
  for (auto& b : bufs) {
    ts.push_back(f->lpIssueInterruptTransfer(in, Completion::Routine, &c5, kIn, 16, b.data(), 0));
    ASSERT_NE(ts.back(), nullptr);
  }
  ASSERT_TRUE(c5.Wait(kPolls));
  for (USB_TRANSFER t : ts) f->lpCloseTransfer(t);
  for (int i = 0; i < kPolls; i++) EXPECT_EQ(bufs[i], std::vector<uint8_t>(16, (uint8_t)i));

  std::vector<uint64_t> polls;
  for (const usbhost::BusPacket& p : usbhost::BusPackets(id)) {
    if (p.type == USB_ENDPOINT_TYPE_INTERRUPT) polls.push_back(p.frame);
  }
  ASSERT_EQ(polls.size(), (size_t)kPolls);
  for (size_t i = 0; i < polls.size(); i++) {
    EXPECT_EQ(polls[i] % c.period, 0u) << "poll " << i << " in frame " << polls[i];
    if (i > 0) {
      EXPECT_GE(polls[i] - polls[i - 1], c.period) << "polls " << i - 1 << " and " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Intervals, BusPollTest,
                         ::testing::Values(PollCase{BusSpeed::Full, 64, 8, 8},
                                           PollCase{BusSpeed::Full, 64, 3, 3},
                                           PollCase{BusSpeed::High, 512, 4, 8},
                                           PollCase{BusSpeed::High, 512, 1, 1}),
                         [](const auto& info) {
                           return std::string(Name(info.param.speed)) + "_bInterval" +
                                  std::to_string(info.param.interval);
                         });

// Which speed a device gets: the plug-in's choice, else the process-wide
// default, else (Auto) high speed for 512-byte bulk packets. Unpaced moves
// packets without frames. Shutdown puts the default back to Auto.
TEST_F(BusTest, SpeedComesFromOptionsDefaultOrPacketSize) {
  struct Case {
    BusSpeed option, byDefault;
    uint16_t packet;
    BusSpeed want;
  } cases[] = {
      {BusSpeed::Auto, BusSpeed::Auto, 64, BusSpeed::Full},
      {BusSpeed::Auto, BusSpeed::Auto, 512, BusSpeed::High},
      {BusSpeed::Auto, BusSpeed::Unpaced, 512, BusSpeed::Unpaced},
      {BusSpeed::Auto, BusSpeed::High, 64, BusSpeed::High},
      {BusSpeed::Full, BusSpeed::Unpaced, 512, BusSpeed::Full},
      {BusSpeed::Unpaced, BusSpeed::Auto, 64, BusSpeed::Unpaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("option ") + Name(c.option) + ", default " + Name(c.byDefault) +
                 ", packet " + std::to_string(c.packet));
    usbhost::SetDefaultBusSpeed(c.byDefault);
    ASSERT_NE(Plug(BusSpec(c.packet), c.option, 64), 0u);
    USB_PIPE out = Open(0x02, 2, c.packet);
    ASSERT_NE(out, nullptr);
    std::vector<uint8_t> data(c.packet * 4u, 1);
    EXPECT_EQ(Run(out, kOut, data), (DWORD)USB_NO_ERROR);
    usbhost::BusStats st = usbhost::GetBusStats(id);
    EXPECT_EQ(st.speed, c.want);
    EXPECT_EQ(st.packets[USB_ENDPOINT_TYPE_BULK], 4u);
    if (c.want == BusSpeed::Unpaced) {
      EXPECT_EQ(st.framesCarried, 0u);
      for (const usbhost::BusPacket& p : usbhost::BusPackets(id)) EXPECT_EQ(p.frame, 0u);
    } else {
      EXPECT_GT(st.framesCarried, 0u);
    }
    f->lpClosePipe(out);
    pipes.clear();
    ASSERT_TRUE(dev->Unplug());
  }
  usbhost::Shutdown();
  EXPECT_EQ(usbhost::DefaultBusSpeed(), BusSpeed::Auto);
}

// Flush on a paced bus waits for the transfers that can make progress (a
// write that takes several frames is done when it returns), not for one
// that waits for data.
TEST_F(BusTest, FlushWaitsForWorkThatCanMoveNotForData) {
  ASSERT_NE(Plug(BusSpec(64), BusSpeed::Full), 0u);
  USB_PIPE out = Open(0x02, 2, 64);
  USB_PIPE in = Open(0x81, 2, 64);
  ASSERT_TRUE(out && in);
  std::vector<uint8_t> data(4096, 3), room(64);
  Completion w, r;
  USB_TRANSFER tw = f->lpIssueBulkTransfer(out, Completion::Routine, &w, kOut, (DWORD)data.size(),
                                           data.data(), 0);
  USB_TRANSFER tr = f->lpIssueBulkTransfer(in, Completion::Routine, &r, kIn | USB_SHORT_TRANSFER_OK,
                                           (DWORD)room.size(), room.data(), 0);
  ASSERT_TRUE(tw && tr);
  ASSERT_TRUE(usbhost::Flush(id));
  EXPECT_EQ(w.Calls(), 1) << "Flush returned before the write's frames were carried";
  EXPECT_EQ(dev->OutData(0x02).size(), data.size());
  EXPECT_EQ(r.Calls(), 0);
  EXPECT_FALSE(f->lpIsTransferComplete(tr));
  dev->QueueIn(0x81, {1, 2, 3});
  ASSERT_TRUE(r.Wait());
  f->lpCloseTransfer(tw);
  f->lpCloseTransfer(tr);
}

// Records keep the first bytes of each transfer's data, and a device's
// records together no more than the total: the oldest lose theirs first,
// the records themselves stay.
TEST_F(BusTest, RecordsKeepFirstBytesWithinTheirTotal) {
  constexpr size_t kPerTransfer = 16, kTotal = 100;
  usbhost::SetRecordLimits(kPerTransfer, kTotal);
  ASSERT_NE(Plug(BusSpec(64), BusSpeed::Unpaced), 0u);
  USB_PIPE out = Open(0x02, 2, 64);
  USB_PIPE in = Open(0x81, 2, 64);
  ASSERT_TRUE(out && in);
  usbhost::ClearRecords(id);
  constexpr int kRounds = 12;
  for (int i = 0; i < kRounds; i++) {
    std::vector<uint8_t> data(40);
    for (size_t b = 0; b < data.size(); b++) data[b] = (uint8_t)(i * 40 + b);
    ASSERT_EQ(Run(out, kOut, data), (DWORD)USB_NO_ERROR);
    dev->QueueIn(0x81, data);
    std::vector<uint8_t> room(64, 0xBD);
    DWORD got = 0;
    ASSERT_EQ(Run(in, kIn | USB_SHORT_TRANSFER_OK, room, &got), (DWORD)USB_NO_ERROR);
    EXPECT_EQ(got, 40u);
  }
  std::vector<usbhost::TransferRecord> recs = usbhost::Transfers(id);
  ASSERT_EQ(recs.size(), (size_t)kRounds * 2) << "records went with their data";
  size_t kept = 0;
  bool emptySeen = false, dataSeen = false;
  for (size_t k = 0; k < recs.size(); k++) {
    const usbhost::TransferRecord& r = recs[k];
    SCOPED_TRACE("record " + std::to_string(k));
    const int round = (int)(k / 2);
    const std::vector<uint8_t>& d = r.endpoint == 0x02 ? r.outData : r.inData;
    EXPECT_EQ(r.endpoint == 0x02 ? r.size : r.bytes, 40u) << "what moved is still told";
    EXPECT_TRUE(r.endpoint == 0x02 ? r.inData.empty() : r.outData.empty());
    if (d.empty()) {
      emptySeen = true;
      EXPECT_FALSE(dataSeen) << "a newer record lost its data before an older one";
      continue;
    }
    dataSeen = true;
    ASSERT_EQ(d.size(), kPerTransfer);
    for (size_t b = 0; b < d.size(); b++) EXPECT_EQ(d[b], (uint8_t)(round * 40 + b));
    kept += d.size();
  }
  EXPECT_TRUE(emptySeen) << "the total never bound";
  EXPECT_FALSE(recs.back().inData.empty()) << "the newest record kept nothing";
  EXPECT_LE(kept, kTotal);
  EXPECT_EQ(usbhost::RecordDataBytes(id), kept);
}

// A gone device is freed once nothing refers to it: at once when no handle
// is open, else with the last pipe or transfer handle closed. Its records
// stay readable by id while it is among the latest 8 gone devices.
TEST_F(BusTest, UnpluggedDeviceGoesWithItsLastReference) {
  for (int round = 0; round < 20; round++) {
    ASSERT_NE(Plug(BusSpec(64), BusSpeed::Unpaced), 0u);
    EXPECT_EQ(usbhost::DeviceObjectCount(), 1u);
    ASSERT_TRUE(dev->Unplug());
    ASSERT_EQ(usbhost::DeviceObjectCount(), 0u) << "round " << round;
  }

  // A pipe left open keeps the device until it is closed.
  ASSERT_NE(Plug(BusSpec(64), BusSpeed::Unpaced), 0u);
  const usbhost::DeviceId first = id;
  USB_PIPE in = Open(0x81, 2, 64);
  ASSERT_NE(in, nullptr);
  std::vector<uint8_t> room(64);
  Completion c;
  USB_TRANSFER t = f->lpIssueBulkTransfer(in, Completion::Routine, &c, kIn | USB_SHORT_TRANSFER_OK,
                                          (DWORD)room.size(), room.data(), 0);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(dev->Unplug());
  ASSERT_TRUE(c.Wait());
  DWORD bytes = 0, error = 0;
  EXPECT_TRUE(f->lpGetTransferStatus(t, &bytes, &error));
  EXPECT_EQ(error, (DWORD)USB_DEVICE_GONE_ERROR);
  EXPECT_EQ(usbhost::DeviceObjectCount(), 1u);
  EXPECT_FALSE(usbhost::Transfers(first).empty()) << "a gone device's records";
  EXPECT_TRUE(f->lpClosePipe(in));
  pipes.clear();
  EXPECT_EQ(usbhost::DeviceObjectCount(), 1u) << "the transfer handle still refers to it";
  EXPECT_TRUE(f->lpCloseTransfer(t));
  EXPECT_EQ(usbhost::DeviceObjectCount(), 0u);
  EXPECT_FALSE(usbhost::Transfers(first).empty()) << "records outlive the device object";

  // Eight more gone devices push the first one's records out.
  for (int round = 0; round < 8; round++) {
    ASSERT_NE(Plug(BusSpec(64), BusSpeed::Unpaced), 0u);
    ASSERT_TRUE(dev->Unplug());
  }
  EXPECT_FALSE(usbhost::Transfers(id).empty());
  EXPECT_TRUE(usbhost::Transfers(first).empty());
  EXPECT_EQ(usbhost::DeviceAddress(first), 0);
}

// A model whose destructor calls the stack (as one whose own thread calls
// the host under its lock would block there): the stack never lets go of a
// model while it holds its lock, neither at the unplug, at Shutdown nor
// after a plug-in that failed.
class CallingModel : public sim::ScriptedDevice {
 public:
  using ScriptedDevice::ScriptedDevice;
  ~CallingModel() override {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread([done] {
      usbhost::OpenPipeCount();
      done->set_value();
    }).detach();
    s_blocked = f.wait_for(std::chrono::seconds(2)) != std::future_status::ready;
    s_destroyed = true;
  }
  static inline std::atomic<bool> s_blocked{false};
  static inline std::atomic<bool> s_destroyed{false};
};

TEST_F(BusTest, ModelIsReleasedOutsideTheStackLock) {
  enum class End { Unplug, Shutdown, FailedPlugIn };
  for (End end : {End::Unplug, End::Shutdown, End::FailedPlugIn}) {
    SCOPED_TRACE(end == End::Unplug ? "unplug" : end == End::Shutdown ? "shutdown" : "failed plug-in");
    CallingModel::s_blocked = false;
    CallingModel::s_destroyed = false;
    usbhost::Initialize();
    auto model = std::make_shared<CallingModel>(BusSpec(64));
    if (end == End::FailedPlugIn) model->SetConfigurationDescriptor({9, 2, 0xFF, 0, 1, 1, 0, 0x80, 50});
    usbhost::PlugOptions o;
    o.attachDriver = false;
    usbhost::DeviceId d = usbhost::PlugIn(std::move(model), o);
    EXPECT_EQ(d != 0, end != End::FailedPlugIn);
    if (end == End::Unplug) {
      EXPECT_TRUE(usbhost::Unplug(d));
    } else if (end == End::Shutdown) {
      usbhost::Shutdown();
    }
    EXPECT_TRUE(CallingModel::s_destroyed) << "the stack kept the model";
    EXPECT_FALSE(CallingModel::s_blocked) << "the model was released under the stack's lock";
  }
}

}  // namespace
