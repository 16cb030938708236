// The scripted device as a model, called directly (the stack's side is
// covered in tests/platform/usbhost).
#include <gtest/gtest.h>

#include "platform/kernel/kernel_host.h"
#include "sim/scripted_device.h"

namespace {

sim::DeviceSpec OneInterface() {
  sim::DeviceSpec s;
  s.vendorId = 0x1D6B;
  s.productId = 0xFFEC;
  sim::InterfaceSpec i;
  i.endpoints = {{0x81, 2, 64, 0, {}}, {0x02, 2, 512, 0, {}}};
  i.extra = {3, 0x24, 0x00};
  s.interfaces = {i};
  return s;
}

// The descriptor bytes a declaration gives, byte for byte.
TEST(ScriptedDeviceTest, DescriptorBytes) {
  const sim::DeviceSpec s = OneInterface();
  EXPECT_EQ(sim::BuildDeviceDescriptor(s),
            (std::vector<uint8_t>{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x6B, 0x1D, 0xEC, 0xFF, 0x00,
                                  0x01, 0, 0, 0, 1}));
  EXPECT_EQ(sim::BuildConfigurationDescriptor(s),
            (std::vector<uint8_t>{9, 2, 35, 0, 1, 1, 0, 0x80, 50,            // configuration
                                  9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0,        // interface 0
                                  3, 0x24, 0x00,                             // its class bytes
                                  7, 5, 0x81, 2, 64, 0, 0,                   // bulk IN
                                  7, 5, 0x02, 2, 0x00, 0x02, 0}));           // bulk OUT, 512
}

// A burst is cut into packets of the endpoint's size and always ends short
// (a zero-length packet when it ends on a packet boundary).
TEST(ScriptedDeviceTest, QueuedBurstsEndShort) {
  struct Case {
    size_t bytes;
    std::vector<size_t> packets;
  };
  for (const Case& k : {Case{0, {0}}, Case{10, {10}}, Case{64, {64, 0}}, Case{130, {64, 64, 2}}}) {
    SCOPED_TRACE(k.bytes);
    sim::ScriptedDevice d(OneInterface());
    d.QueueIn(0x81, std::vector<uint8_t>(k.bytes, 7));
    std::vector<size_t> got;
    std::vector<uint8_t> p;
    while (d.PullIn(0x81, 64, p) == usbhost::InStatus::Packet) {
      got.push_back(p.size());
      p.clear();
    }
    EXPECT_EQ(got, k.packets);
  }
  sim::ScriptedDevice d(OneInterface());
  d.QueueInPacket(0x81, {1});
  d.QueueInStall(0x81);
  std::vector<uint8_t> p;
  EXPECT_EQ(d.PullIn(0x81, 64, p), usbhost::InStatus::Packet);
  EXPECT_EQ(d.PullIn(0x81, 64, p), usbhost::InStatus::Stall);
  EXPECT_EQ(d.PullIn(0x81, 64, p), usbhost::InStatus::Nothing);
}

// Scripted control answers match on the given fields and are used up unless
// sticky; anything else is reported as unexpected.
TEST(ScriptedDeviceTest, ControlAnswersAndUnexpectedRequests) {
  sim::ScriptedDevice d(OneInterface());
  d.AnswerControl({0xA1, 0x21, -1, 1, usbhost::ControlStatus::Ack, {1, 2, 3}, false});
  d.AnswerControl({-1, 0x22, -1, -1, usbhost::ControlStatus::Stall, {}, true});
  std::vector<uint8_t> in;
  const usbhost::SetupPacket get{0xA1, 0x21, 0, 1, 7};
  EXPECT_EQ(d.OnControlRequest(get, {}, in), usbhost::ControlStatus::Ack);
  EXPECT_EQ(in, (std::vector<uint8_t>{1, 2, 3}));
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(d.OnControlRequest({0x21, 0x22, 1, 0, 0}, {}, in), usbhost::ControlStatus::Stall);
  }
  EXPECT_EQ(d.UnexpectedControlCount(), 0u);

  kernel_host::ClearDebugOutput();
  in.clear();
  EXPECT_EQ(d.OnControlRequest(get, {}, in), usbhost::ControlStatus::Stall) << "used up";
  const uint8_t coding[7] = {0, 0xC2, 1, 0, 0, 0, 8};
  EXPECT_EQ(d.OnControlRequest({0x21, 0x20, 0, 2, 7}, coding, in), usbhost::ControlStatus::Ack);
  EXPECT_EQ(d.UnexpectedControlCount(), 2u);
  EXPECT_NE(kernel_host::DebugOutputUtf8().find("scripted: unexpected control request 21 20"),
            std::string::npos);
  d.SetStrictControl(true);
  EXPECT_EQ(d.OnControlRequest({0x21, 0x20, 0, 2, 7}, coding, in), usbhost::ControlStatus::Stall);

  auto calls = d.ControlCalls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4].setup.wIndex, 2);
  EXPECT_EQ(calls[4].outData, std::vector<uint8_t>(coding, coding + 7));
}

// OUT packets are kept in order; a busy endpoint NAKs and a scripted stall
// is answered once.
TEST(ScriptedDeviceTest, OutPackets) {
  sim::ScriptedDevice d(OneInterface());
  const uint8_t a[2] = {1, 2}, b[1] = {3};
  EXPECT_EQ(d.TakeOut(0x02, a), usbhost::OutStatus::Accepted);
  d.SetOutBusy(0x02, true);
  EXPECT_EQ(d.TakeOut(0x02, b), usbhost::OutStatus::Busy);
  d.SetOutBusy(0x02, false);
  d.StallNextOut(0x02);
  EXPECT_EQ(d.TakeOut(0x02, b), usbhost::OutStatus::Stall);
  EXPECT_EQ(d.TakeOut(0x02, b), usbhost::OutStatus::Accepted);
  EXPECT_EQ(d.OutData(0x02), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(d.OutPackets(0x02).size(), 2u);
}

// A standing answer is given to every pull ahead of the queue, which waits
// behind it and goes on once the repeat stops.
TEST(ScriptedDeviceTest, StandingInAnswers) {
  sim::ScriptedDevice d(OneInterface());
  d.QueueIn(0x81, {1});
  std::vector<uint8_t> p;
  d.RepeatInStall(0x81);
  EXPECT_EQ(d.PullIn(0x81, 64, p), usbhost::InStatus::Stall);
  EXPECT_EQ(d.PullIn(0x81, 64, p), usbhost::InStatus::Stall);
  const std::vector<uint8_t> babble(100, 9);
  d.RepeatInPacket(0x81, babble);
  for (int i = 0; i < 2; i++) {
    p.clear();
    ASSERT_EQ(d.PullIn(0x81, 64, p), usbhost::InStatus::Packet);
    EXPECT_EQ(p, babble) << "handed over whole, longer than the packet size";
  }
  EXPECT_EQ(d.QueuedInPackets(0x81), 1u);
  d.StopRepeat(0x81);
  p.clear();
  ASSERT_EQ(d.PullIn(0x81, 64, p), usbhost::InStatus::Packet);
  EXPECT_EQ(p, std::vector<uint8_t>{1});
  EXPECT_EQ(d.PullIn(0x81, 64, p), usbhost::InStatus::Nothing);
}

// A stalled OUT endpoint takes nothing until cleared; a busy one can take a
// few packets first; the loopback queues what was taken with IN framing.
TEST(ScriptedDeviceTest, OutStallsBusyAndLoopback) {
  sim::ScriptedDevice d(OneInterface());
  d.EchoOut(0x02, 0x81);
  const std::vector<uint8_t> full(64, 5), big(130, 6), small = {7, 8};
  d.SetOutStalled(0x02, true);
  EXPECT_EQ(d.TakeOut(0x02, small), usbhost::OutStatus::Stall);
  EXPECT_EQ(d.TakeOut(0x02, small), usbhost::OutStatus::Stall);
  EXPECT_EQ(d.QueuedInPackets(0x81), 0u) << "a stalled packet is not echoed";
  d.SetOutStalled(0x02, false);

  d.SetOutBusy(0x02, true, 2);
  EXPECT_EQ(d.TakeOut(0x02, full), usbhost::OutStatus::Accepted);
  EXPECT_EQ(d.TakeOut(0x02, big), usbhost::OutStatus::Accepted);
  EXPECT_EQ(d.TakeOut(0x02, small), usbhost::OutStatus::Busy);
  EXPECT_EQ(d.TakeOut(0x02, small), usbhost::OutStatus::Busy);
  d.SetOutBusy(0x02, false);
  EXPECT_EQ(d.TakeOut(0x02, small), usbhost::OutStatus::Accepted);
  ASSERT_EQ(d.OutPackets(0x02).size(), 3u);

  // 64 -> 64 + zero-length; 130 -> 64, 64, 2; 2 -> 2.
  std::vector<size_t> sizes;
  std::vector<uint8_t> echoed, p;
  while (d.PullIn(0x81, 64, p) == usbhost::InStatus::Packet) {
    sizes.push_back(p.size());
    echoed.insert(echoed.end(), p.begin(), p.end());
    p.clear();
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 0, 64, 64, 2, 2}));
  EXPECT_EQ(echoed, d.OutData(0x02));
}

}  // namespace
