#include "sim/modem/modem_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {
namespace {

using usbhost::ControlStatus;
using usbhost::DeviceHost;
using usbhost::InStatus;
using usbhost::OutStatus;
using usbhost::SetupPacket;
using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Everything the call port's bulk IN endpoint has now, packet by packet.
std::string DrainCallPort(ModemDevice& modem) {
  Bytes p;
  std::string all;
  while (modem.PullIn(0x81, 64, p) == InStatus::Packet && !p.empty()) {
    all += S(p);
    p.clear();
  }
  return all;
}

// The stack's side as the model sees it: records what the model asks for.
class FakeHost : public DeviceHost {
 public:
  void InAvailable(uint8_t ep) override {
    std::lock_guard<std::mutex> g(lock);
    inAvailable.insert(ep);
    wake.notify_all();
  }
  void OutReady(uint8_t ep) override {
    std::lock_guard<std::mutex> g(lock);
    outReady.insert(ep);
  }
  void Halt(uint8_t ep) override { (void)ep; }
  uint32_t DeviceId() const override { return 1; }

  bool TakeInAvailable(uint8_t ep) {
    std::lock_guard<std::mutex> g(lock);
    return inAvailable.erase(ep) != 0;
  }
  bool WaitInAvailable(uint8_t ep) {
    std::unique_lock<std::mutex> g(lock);
    return wake.wait_for(g, std::chrono::seconds(5), [&] { return inAvailable.count(ep) != 0; });
  }

  std::mutex lock;
  std::condition_variable wake;
  std::multiset<uint8_t> inAvailable;
  std::set<uint8_t> outReady;
};

class ModemDeviceTest : public ::testing::Test {
 protected:
  static ModemOptions ManualClock(const ManualModemClock* clock) {
    ModemOptions o;
    o.clock = clock;
    return o;
  }
  void SetUp() override { modem.OnPlugged(&host); }
  void TearDown() override {
    modem.OnUnplugged();
    EXPECT_EQ(modem.Complaints().size(), expectedComplaints);
  }

  void Write(int port, const std::string& bytes) {
    const size_t mps = 64;
    for (size_t at = 0; at < bytes.size(); at += mps) {
      const Bytes packet = B(bytes.substr(at, mps));
      ASSERT_EQ(modem.TakeOut(kModemBulkOut[port], packet), OutStatus::Accepted);
    }
  }
  // One IN transfer of 'size' bytes as the stack runs it: packets until a
  // short one, the transfer is full, or the model has nothing.
  std::string Read(uint8_t ep, size_t size = 4096, std::vector<size_t>* packets = nullptr) {
    std::string out;
    for (;;) {
      Bytes packet;
      const size_t room = size - out.size();
      const InStatus st = modem.PullIn(ep, std::min<size_t>(room, 64), packet);
      if (st != InStatus::Packet) break;
      if (packets) packets->push_back(packet.size());
      out += S(packet);
      if (packet.size() < 64 || out.size() == size) break;
    }
    return out;
  }
  Bytes Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, const Bytes& out,
                uint16_t length, ControlStatus expect = ControlStatus::Ack) {
    Bytes in;
    const SetupPacket setup{type, request, value, index, length};
    EXPECT_EQ(modem.OnControlRequest(setup, out, in), expect);
    return in;
  }
  // The SERIAL_STATE notifications waiting on the interrupt endpoint.
  std::vector<Bytes> Notifications() {
    std::vector<Bytes> out;
    Bytes packet;
    while (modem.PullIn(kModemInterruptEndpoint, 16, packet) == InStatus::Packet) {
      out.push_back(packet);
      packet.clear();
    }
    return out;
  }
  static Bytes SerialState(uint16_t state) {
    return {0xA1, 0x20, 0, 0, 0, 0, 2, 0, static_cast<uint8_t>(state), static_cast<uint8_t>(state >> 8)};
  }
  void Dial() {
    Write(0, "ATE0\r");
    Read(0x81);
    Write(0, "ATD#777\r");
    ASSERT_EQ(Read(0x81), "\r\nCONNECT 3600000\r\n");
  }

  ManualModemClock clock;
  FakeHost host;
  ModemDevice modem{ManualClock(&clock)};
  size_t expectedComplaints = 0;
};

// ---- descriptors ----
struct ParsedInterface {
  uint8_t number, alt, cls, sub, proto;
  std::vector<std::pair<uint8_t, uint8_t>> endpoints;  // address, attributes
  std::vector<uint16_t> sizes;
};

// The interface descriptors of a configuration, in order, with their
// endpoints.
std::vector<ParsedInterface> Interfaces(const Bytes& c) {
  std::vector<ParsedInterface> got;
  for (size_t at = 9; at + 1 < c.size() && c[at] != 0; at += c[at]) {
    if (c[at + 1] == 4) got.push_back({c[at + 2], c[at + 3], c[at + 5], c[at + 6], c[at + 7], {}, {}});
    if (c[at + 1] == 5 && !got.empty()) {
      got.back().endpoints.push_back({c[at + 2], c[at + 3]});
      got.back().sizes.push_back(static_cast<uint16_t>(c[at + 4] | (c[at + 5] << 8)));
    }
  }
  return got;
}

// Guards the configuration the driver's interface test and the generic
// driver hand-off depend on, for both packet sizes.
TEST(ModemDescriptors, MatchTheRealModem) {
  for (uint16_t mps : {64, 512}) {
    SCOPED_TRACE(mps);
    ModemOptions options;
    options.maxPacketSize = mps;
    ModemDevice modem(options);
    const Bytes d = modem.DeviceDescriptor();
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[8] | (d[9] << 8), HALLICOR_VENDOR_ID);
    EXPECT_EQ(d[10] | (d[11] << 8), 0xFFEC);
    EXPECT_EQ(d[17], 1);  // one configuration

    const Bytes c = modem.ConfigurationDescriptor(0);
    ASSERT_GE(c.size(), 9u);
    EXPECT_EQ(c[2] | (c[3] << 8), static_cast<int>(c.size()));
    EXPECT_EQ(c[4], 4);  // interfaces
    // bNumEndpoints of each interface descriptor matches what follows it.
    for (size_t at = 9; at < c.size(); at += c[at]) {
      ASSERT_NE(c[at], 0);
      if (c[at + 1] != 4) continue;
      size_t eps = 0;
      for (size_t e = at + c[at]; e < c.size() && c[e + 1] == 5; e += c[e]) ++eps;
      EXPECT_EQ(eps, c[at + 4]) << "interface " << int(c[at + 2]);
    }

    struct Want {
      uint8_t number, alt, cls;
      std::vector<std::pair<uint8_t, uint8_t>> endpoints;
    };
    const std::vector<Want> want = {
        {0, 0, 0xFF, {{0x81, 2}, {0x01, 2}, {0x82, 3}}},
        {1, 0, 0xFF, {{0x83, 2}, {0x02, 2}}},
        {2, 0, 0xFF, {{0x84, 2}, {0x03, 2}}},
        {3, 0, 0x08, {{0x85, 2}, {0x04, 2}}},
        {3, 1, 0x08, {{0x85, 2}, {0x04, 2}}},
    };
    const std::vector<ParsedInterface> got = Interfaces(c);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].number, want[i].number);
      EXPECT_EQ(got[i].alt, want[i].alt);
      EXPECT_EQ(got[i].cls, want[i].cls);
      if (want[i].cls == 0xFF) {
        EXPECT_EQ(got[i].sub, 0xFF);
        EXPECT_EQ(got[i].proto, 0xFF);
      }
      EXPECT_EQ(got[i].endpoints, want[i].endpoints);
      for (size_t e = 0; e < got[i].sizes.size(); ++e) {
        if (got[i].endpoints[e].second == 2) {
          EXPECT_EQ(got[i].sizes[e], mps);
        }
      }
    }
  }
}

// ---- serial interfaces numbered apart from their port index ----

class NumberedInterfacesTest : public ::testing::Test {
 protected:
  static ModemOptions Numbered(const ManualModemClock* clock) {
    ModemOptions o;
    o.clock = clock;
    o.serialInterfaces = {3, 5, 7};
    o.storageInterface = 0;
    return o;
  }
  void SetUp() override { modem.OnPlugged(&host); }
  void TearDown() override { modem.OnUnplugged(); }

  ControlStatus Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                        const Bytes& out, uint16_t length, Bytes* in = nullptr) {
    Bytes got;
    const ControlStatus st = modem.OnControlRequest({type, request, value, index, length}, out, got);
    if (in) *in = got;
    return st;
  }
  std::string Read(uint8_t ep) {
    std::string all;
    Bytes p;
    while (modem.PullIn(ep, 64, p) == InStatus::Packet && !p.empty()) {
      all += S(p);
      p.clear();
    }
    return all;
  }

  ManualModemClock clock;
  FakeHost host;
  ModemDevice modem{Numbered(&clock)};
};

// Guards the descriptor of such a device: the interfaces carry the numbers
// given, in ascending order, so the storage interface comes first; each
// keeps its endpoints (the status endpoint stays with port 0).
TEST_F(NumberedInterfacesTest, DescriptorListsTheGivenNumbersInOrder) {
  const Bytes c = modem.ConfigurationDescriptor(0);
  ASSERT_GE(c.size(), 9u);
  EXPECT_EQ(c[2] | (c[3] << 8), static_cast<int>(c.size()));
  EXPECT_EQ(c[4], 4);
  const std::vector<ParsedInterface> got = Interfaces(c);
  const std::vector<std::pair<uint8_t, uint8_t>> storage = {{0x85, 2}, {0x04, 2}};
  ASSERT_EQ(got.size(), 5u);
  const struct {
    uint8_t number, alt, cls;
    std::vector<std::pair<uint8_t, uint8_t>> endpoints;
  } want[] = {
      {0, 0, 0x08, storage},
      {0, 1, 0x08, storage},
      {3, 0, 0xFF, {{0x81, 2}, {0x01, 2}, {0x82, 3}}},
      {5, 0, 0xFF, {{0x83, 2}, {0x02, 2}}},
      {7, 0, 0xFF, {{0x84, 2}, {0x03, 2}}},
  };
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].number, want[i].number);
    EXPECT_EQ(got[i].alt, want[i].alt);
    EXPECT_EQ(got[i].cls, want[i].cls);
    EXPECT_EQ(got[i].endpoints, want[i].endpoints);
  }
}

// Guards the class requests of such a device: wIndex is read as an
// interface number, so a request for interface 5 reaches port 1, while one
// that names a port index that is no serial interface here (or the storage
// interface) is stalled, reported and changes nothing.
TEST_F(NumberedInterfacesTest, ClassRequestsAreRoutedByInterfaceNumber) {
  const Bytes coding = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x02, 0x07};
  EXPECT_EQ(Control(0x21, 0x22, 3, 5, {}, 0), ControlStatus::Ack);
  EXPECT_EQ(Control(0x21, 0x20, 0, 7, coding, 7), ControlStatus::Ack);
  EXPECT_TRUE(modem.Dtr(1));
  EXPECT_TRUE(modem.Rts(1));
  EXPECT_EQ(modem.LineCoding(2), coding);
  Bytes in;
  EXPECT_EQ(Control(0xA1, 0x21, 0, 7, {}, 7, &in), ControlStatus::Ack);
  EXPECT_EQ(in, coding);
  EXPECT_TRUE(modem.Complaints().empty());

  for (uint16_t wIndex : {0, 1, 2, 4}) {
    SCOPED_TRACE(wIndex);
    const size_t complaints = modem.Complaints().size();
    EXPECT_EQ(Control(0x21, 0x22, 3, wIndex, {}, 0), ControlStatus::Stall);
    EXPECT_EQ(Control(0x21, 0x20, 0, wIndex, {0x80, 0x25, 0, 0, 0, 0, 8}, 7), ControlStatus::Stall);
    EXPECT_EQ(modem.Complaints().size(), complaints + 2);
  }
  for (int port = 0; port < AtModem::kPorts; ++port) {
    SCOPED_TRACE(port);
    EXPECT_EQ(modem.Dtr(port), port == 1);
    EXPECT_EQ(modem.Rts(port), port == 1);
  }
  EXPECT_EQ(modem.LineCoding(0), (Bytes{0x80, 0x25, 0, 0, 0, 0, 8}));
  EXPECT_EQ(modem.LineCoding(1), (Bytes{0x80, 0x25, 0, 0, 0, 0, 8}));

  // The storage requests belong to interface 0 now, not to interface 3.
  EXPECT_EQ(Control(0xA1, 0xFE, 0, 0, {}, 1, &in), ControlStatus::Ack);
  EXPECT_EQ(in, Bytes{0});
  const size_t complaints = modem.Complaints().size();
  EXPECT_EQ(Control(0xA1, 0xFE, 0, 3, {}, 1), ControlStatus::Stall);
  EXPECT_EQ(modem.Complaints().size(), complaints + 1);
}

// Guards the call port's DTR by its interface number: with S0=1 the modem
// picks up only once SET_CONTROL_LINE_STATE for interface 3 raised DTR; the
// same request naming port index 0 does not. The SERIAL_STATE notification
// names interface 3 too.
TEST_F(NumberedInterfacesTest, CallPortDtrIsRaisedThroughItsInterface) {
  ASSERT_EQ(modem.TakeOut(0x01, B("ATE0S0=1\r")), OutStatus::Accepted);
  EXPECT_EQ(Read(0x81), "ATE0S0=1\r\r\nOK\r\n");
  Bytes state;
  ASSERT_EQ(modem.PullIn(kModemInterruptEndpoint, 16, state), InStatus::Packet);
  EXPECT_EQ(state, (Bytes{0xA1, 0x20, 0, 0, 3, 0, 2, 0, 0, 0}));

  EXPECT_EQ(Control(0x21, 0x22, 1, 0, {}, 0), ControlStatus::Stall);
  modem.Ring();
  EXPECT_FALSE(modem.InCall());
  EXPECT_EQ(Read(0x81), "\r\nRING\r\n");
  EXPECT_EQ(Control(0x21, 0x22, 1, 3, {}, 0), ControlStatus::Ack);
  modem.Ring();
  EXPECT_TRUE(modem.InCall());
  EXPECT_EQ(Read(0x81), "\r\nRING\r\n\r\nCONNECT 3600000\r\n");
  EXPECT_EQ(modem.Complaints().size(), 1u);
}

// ---- the AT engines behind the bulk pipes ----

// Guards the routing: each interface talks to its own engine and answers on
// its own IN endpoint, after telling the host.
TEST_F(ModemDeviceTest, EachInterfaceAnswersOnItsOwnPipe) {
  Write(1, "ATE0\r");
  EXPECT_TRUE(host.TakeInAvailable(0x83));
  EXPECT_FALSE(host.TakeInAvailable(0x81));
  EXPECT_EQ(Read(0x83), "ATE0\r\r\nOK\r\n");
  EXPECT_EQ(Read(0x83), "");
  Write(2, "AT\r");
  EXPECT_EQ(Read(0x84), "AT\r\r\nOK\r\n");  // interface 1's E0 is its own
  EXPECT_EQ(Read(0x81), "");
}

// Guards USB framing of IN data: full packets, a short last one, and a
// zero-length packet where a burst ends on a packet boundary.
TEST_F(ModemDeviceTest, InDataFollowsPacketFraming) {
  Dial();
  struct Case {
    size_t bytes;
    size_t transfer;
    std::vector<size_t> packets;
  } cases[] = {
      {100, 4096, {64, 36}},
      {128, 4096, {64, 64, 0}},  // ends on a boundary: zero-length packet
      {10, 4096, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string data;
    for (size_t i = 0; i < c.bytes; ++i) data += static_cast<char>('a' + i % 26);
    Write(0, data);
    std::vector<size_t> packets;
    EXPECT_EQ(Read(0x81, c.transfer, &packets), data);
    EXPECT_EQ(packets, c.packets);
    EXPECT_EQ(Read(0x81), "") << "nothing may be left over";
  }
}

// Guards the +++ escape through the model's timer thread on the real clock:
// it completes with no further input from the host.
TEST(ModemDeviceTimer, EscapeCompletesWithoutFurtherInput) {
  FakeHost host;
  ModemDevice modem;  // steady clock, timer thread
  modem.OnPlugged(&host);
  auto out = [&](const std::string& s) { modem.TakeOut(0x01, B(s)); };
  auto in = [&] { return DrainCallPort(modem); };
  // Guard time 0: the timer thread alone must finish the escape, and the
  // test needs no sleep.
  out("ATE0S12=0\r");
  EXPECT_EQ(in(), "ATE0S12=0\r\r\nOK\r\n");
  out("ATD#777\r");
  EXPECT_EQ(in(), "\r\nCONNECT 3600000\r\n");
  out("+++");
  std::string got;
  for (;;) {
    host.TakeInAvailable(0x81);
    got += in();
    if (got.size() >= 9) break;
    ASSERT_TRUE(host.WaitInAvailable(0x81)) << got;
  }
  EXPECT_EQ(got, "+++\r\nOK\r\n");
  EXPECT_TRUE(modem.InCall());
  EXPECT_FALSE(modem.InDataMode());
  modem.OnUnplugged();
}

// Guards the unanswered dial through the timer thread on the real clock: it
// gives up with NO CARRIER with no further input from the host (S7=0, so
// the test needs no wait).
TEST(ModemDeviceTimer, UnansweredDialGivesUpWithoutFurtherInput) {
  FakeHost host;
  ModemDevice modem;
  modem.SetDialOutcome(DialOutcome::kSilent);
  modem.OnPlugged(&host);
  auto in = [&] { return DrainCallPort(modem); };
  modem.TakeOut(0x01, B("ATE0S7=0\r"));
  EXPECT_EQ(in(), "ATE0S7=0\r\r\nOK\r\n");
  host.TakeInAvailable(0x81);
  modem.TakeOut(0x01, B("ATD#777\r"));
  ASSERT_TRUE(host.WaitInAvailable(0x81)) << "the dial never ended";
  EXPECT_EQ(in(), "\r\nNO CARRIER\r\n");
  EXPECT_FALSE(modem.InCall());
  modem.OnUnplugged();
  EXPECT_TRUE(modem.Complaints().empty());
}

// Guards the status endpoint: the state at plug-in, then every change of
// carrier, DSR and ring as an exact SERIAL_STATE notification.
TEST_F(ModemDeviceTest, SerialStateFollowsTheCall) {
  EXPECT_EQ(Notifications(), std::vector<Bytes>{SerialState(0)});
  EXPECT_EQ(Notifications(), std::vector<Bytes>{});
  Dial();
  EXPECT_TRUE(host.TakeInAvailable(kModemInterruptEndpoint));
  EXPECT_EQ(Notifications(), std::vector<Bytes>{SerialState(0x0003)});
  Write(1, "ATH\r");
  EXPECT_EQ(Notifications(), std::vector<Bytes>{SerialState(0)});
  EXPECT_EQ(Read(0x81), "\r\nNO CARRIER\r\n");
  modem.Ring();
  EXPECT_EQ(Notifications(), (std::vector<Bytes>{SerialState(0x0008), SerialState(0)}));
  EXPECT_EQ(modem.SerialStates(), (std::vector<uint16_t>{0, 3, 0, 8, 0}));
}

// Guards the request record and what the modem does with each request.
TEST_F(ModemDeviceTest, RecordsClassRequests) {
  const Bytes coding = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};
  Control(0x21, 0x20, 0, 1, coding, 7);
  Control(0x21, 0x22, 3, 0, {}, 0);
  Control(0x21, 0x23, 0xFFFF, 2, {}, 0);
  Control(0x21, 0x23, 0, 2, {}, 0);
  const std::vector<CdcRequest> r = modem.ClassRequests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].bRequest, 0x20);
  EXPECT_EQ(r[0].wIndex, 1);
  EXPECT_EQ(r[0].data, coding);
  EXPECT_EQ(r[1].bRequest, 0x22);
  EXPECT_EQ(r[1].wValue, 3);
  EXPECT_EQ(r[1].wIndex, 0);
  EXPECT_TRUE(r[1].data.empty());
  EXPECT_EQ(r[2].bRequest, 0x23);
  EXPECT_EQ(r[2].wValue, 0xFFFF);
  EXPECT_EQ(r[2].wIndex, 2);
  EXPECT_EQ(r[3].wValue, 0);

  // Line coding is kept per interface and read back.
  EXPECT_EQ(Control(0xA1, 0x21, 0, 1, {}, 7), coding);
  EXPECT_EQ(Control(0xA1, 0x21, 0, 0, {}, 7), (Bytes{0x80, 0x25, 0, 0, 0, 0, 8}));
  EXPECT_TRUE(modem.Dtr(0));
  EXPECT_FALSE(modem.Dtr(1));
  modem.ClearClassRequests();
  EXPECT_TRUE(modem.ClassRequests().empty());
}

// Requests the modem cannot take stall and are reported; the record still
// shows what arrived.
TEST_F(ModemDeviceTest, StallsBadClassRequests) {
  Control(0x21, 0x20, 0, 0, {1, 2, 3, 4, 5, 6}, 6, ControlStatus::Stall);
  Control(0x21, 0x22, 1, 5, {}, 0, ControlStatus::Stall);
  Control(0x21, 0x55, 0, 0, {}, 0, ControlStatus::Stall);  // not a request it knows
  EXPECT_EQ(modem.ClassRequests().size(), 2u);
  EXPECT_EQ(modem.LineCoding(0), (Bytes{0x80, 0x25, 0, 0, 0, 0, 8}));
  EXPECT_EQ(modem.Complaints().size(), 3u);
  expectedComplaints = 3;
  // Mass storage requests on interface 3 are answered.
  EXPECT_EQ(Control(0xA1, 0xFE, 0, 3, {}, 1), Bytes{0});
}

// Guards the check of SET_LINE_CODING: a coding outside the CDC ranges or of
// the wrong length is stalled and reported and the kept coding stays; the
// edges of each range are taken.
TEST_F(ModemDeviceTest, StallsLineCodingsOutsideTheCdcRanges) {
  const struct {
    const char* name;
    Bytes coding;
    bool taken;
  } cases[] = {
      {"TwoStopBitsSpaceParityFiveBits", {0x00, 0xC2, 0x01, 0x00, 2, 4, 5}, true},
      {"OneAndAHalfMarkSixteenBits", {0x80, 0x25, 0x00, 0x00, 1, 3, 16}, true},
      {"StopBits3", {0x00, 0x4B, 0x00, 0x00, 3, 0, 8}, false},
      {"StopBits255", {0x00, 0x4B, 0x00, 0x00, 0xFF, 0, 8}, false},
      {"Parity5", {0x00, 0x4B, 0x00, 0x00, 0, 5, 8}, false},
      {"DataBits0", {0x00, 0x4B, 0x00, 0x00, 0, 0, 0}, false},
      {"DataBits4", {0x00, 0x4B, 0x00, 0x00, 0, 0, 4}, false},
      {"DataBits9", {0x00, 0x4B, 0x00, 0x00, 0, 0, 9}, false},
      {"DataBits15", {0x00, 0x4B, 0x00, 0x00, 0, 0, 15}, false},
      {"DataBits17", {0x00, 0x4B, 0x00, 0x00, 0, 0, 17}, false},
      {"EightBytes", {0x00, 0x4B, 0x00, 0x00, 0, 0, 8, 0}, false},
      {"SevenDataBitsOddParity", {0x60, 0x09, 0x00, 0x00, 0, 1, 7}, true},
  };
  Bytes kept = modem.LineCoding(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t complaints = modem.Complaints().size();
    Control(0x21, 0x20, 0, 1, c.coding, static_cast<uint16_t>(c.coding.size()),
            c.taken ? ControlStatus::Ack : ControlStatus::Stall);
    if (c.taken) kept = c.coding;
    EXPECT_EQ(modem.LineCoding(1), kept);
    EXPECT_EQ(Control(0xA1, 0x21, 0, 1, {}, 7), kept);
    EXPECT_EQ(modem.Complaints().size(), complaints + (c.taken ? 0 : 1));
    EXPECT_EQ(modem.LineCoding(0), (Bytes{0x80, 0x25, 0, 0, 0, 0, 8})) << "port 0 is not touched";
  }
  expectedComplaints = modem.Complaints().size();
}

// Guards &D2 through the USB request that carries DTR.
TEST_F(ModemDeviceTest, DtrDropFromControlLineStateHangsUp) {
  Control(0x21, 0x22, 1, 0, {}, 0);
  Dial();
  Notifications();
  Control(0x21, 0x22, 2, 0, {}, 0);  // RTS stays, DTR drops
  EXPECT_FALSE(modem.InCall());
  EXPECT_EQ(Read(0x81), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(Notifications(), std::vector<Bytes>{SerialState(0)});
}

// Guards the OUT backpressure: a host that does not read gets NAKs, and
// OutReady once it has read enough.
TEST_F(ModemDeviceTest, LoopbackBackpressure) {
  Dial();
  const Bytes packet(64, 0x5A);
  size_t accepted = 0;
  while (modem.TakeOut(0x01, packet) == OutStatus::Accepted) {
    ++accepted;
    ASSERT_LT(accepted, 100000u);
  }
  EXPECT_GE(accepted * 64, 256u * 1024);
  EXPECT_EQ(modem.TakeOut(0x01, packet), OutStatus::Busy);
  while (host.outReady.empty()) ASSERT_EQ(Read(0x81, 64), std::string(64, 'Z'));
  EXPECT_EQ(host.outReady, std::set<uint8_t>{0x01});
  EXPECT_EQ(modem.TakeOut(0x01, packet), OutStatus::Accepted);
}

// Guards hardware flow control: under &K3 a port's IN data, answers
// included, waits while the host's RTS for its interface is off and goes
// when RTS comes on or &K0 ends the hold, the host told each time; other
// ports are not held.
TEST_F(ModemDeviceTest, HardwareFlowControlHoldsInWhileRtsIsOff) {
  Write(0, "ATE0&K3\r");
  EXPECT_EQ(Read(0x81), "") << "RTS was never raised";
  Write(1, "AT\r");
  EXPECT_EQ(Read(0x83), "AT\r\r\nOK\r\n") << "&K3 is port 0's own";
  host.TakeInAvailable(0x81);
  Write(0, "AT&K0\r");
  EXPECT_TRUE(host.TakeInAvailable(0x81));
  EXPECT_EQ(Read(0x81), "ATE0&K3\r\r\nOK\r\n\r\nOK\r\n");

  Write(0, "AT&K3\r");
  Control(0x21, 0x22, 3, 1, {}, 0);  // another interface's RTS has no say
  EXPECT_EQ(Read(0x81), "");
  host.TakeInAvailable(0x81);
  Control(0x21, 0x22, 2, 0, {}, 0);
  EXPECT_TRUE(modem.Rts(0));
  EXPECT_TRUE(host.TakeInAvailable(0x81));
  EXPECT_EQ(Read(0x81), "\r\nOK\r\n");
  Control(0x21, 0x22, 3, 0, {}, 0);
  EXPECT_FALSE(host.TakeInAvailable(0x81)) << "nothing was waiting";
  Write(0, "AT\r");
  EXPECT_EQ(Read(0x81), "\r\nOK\r\n");
}

// Guards the bound of a held port in a data call: the loopback takes OUT
// data up to the IN queue's 256 KiB and then answers NAK, and once RTS is on
// every byte taken comes back in order.
TEST_F(ModemDeviceTest, HeldLoopbackIsBoundedAndLosesNothing) {
  Control(0x21, 0x22, 3, 0, {}, 0);
  Write(0, "ATE0&K3\r");
  Read(0x81);
  Write(0, "ATD#777\r");
  ASSERT_EQ(Read(0x81), "\r\nCONNECT 3600000\r\n");
  Control(0x21, 0x22, 1, 0, {}, 0);  // RTS off, DTR stays: the call goes on
  ASSERT_TRUE(modem.InCall());

  std::string taken;
  for (size_t i = 0;; ++i) {
    std::string chunk(64, '\0');
    for (size_t j = 0; j < 64; ++j) chunk[j] = static_cast<char>('a' + (i * 3 + j) % 26);
    if (modem.TakeOut(0x01, B(chunk)) != OutStatus::Accepted) break;
    taken += chunk;
    ASSERT_LT(taken.size(), 1024u * 1024) << "no bound while held";
  }
  EXPECT_GE(taken.size(), 256u * 1024);
  EXPECT_LE(taken.size(), 256u * 1024 + 64);
  EXPECT_EQ(Read(0x81), "");
  EXPECT_TRUE(host.outReady.empty());

  host.TakeInAvailable(0x81);
  Control(0x21, 0x22, 3, 0, {}, 0);
  EXPECT_TRUE(host.TakeInAvailable(0x81));
  std::string back;
  while (back.size() < taken.size()) {
    const std::string part = Read(0x81, 4096);
    ASSERT_FALSE(part.empty()) << back.size();
    back += part;
  }
  EXPECT_TRUE(back == taken) << "the loopback changed the bytes";
  EXPECT_EQ(host.outReady, std::set<uint8_t>{0x01});
}

// Guards the traffic record: each port's own bytes in both directions, in
// order, what the modem offered whether the host read it or not.
TEST_F(ModemDeviceTest, TrafficRecordKeepsEachPortApart) {
  Write(1, "AT\r");
  Write(0, "ATE0\r");
  Write(1, "ATI\r");
  EXPECT_EQ(modem.ReceivedOn(0), "ATE0\r");
  EXPECT_EQ(modem.ReceivedOn(1), "AT\rATI\r");
  EXPECT_EQ(modem.SentOn(0), "ATE0\r\r\nOK\r\n");
  const std::string sent1 = modem.SentOn(1);
  EXPECT_EQ(sent1.rfind("AT\r\r\nOK\r\nATI\r\r\n", 0), 0u) << sent1;
  EXPECT_NE(sent1.find("Simulated USB wireless modem"), std::string::npos) << sent1;
  EXPECT_EQ(Read(0x83, 65536), sent1);  // the record is what the host gets
  for (int port : {2, -1, 3}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(modem.ReceivedOn(port), "");
    EXPECT_EQ(modem.SentOn(port), "");
  }
  modem.ClearTraffic();
  EXPECT_EQ(modem.ReceivedOn(1), "");
  EXPECT_EQ(modem.SentOn(0), "");
  Write(1, "AT\r");
  EXPECT_EQ(modem.ReceivedOn(1), "AT\r");
}

// Guards the record's bound in a data call (the first 64 KiB each way are
// kept, the rest dropped) and that bytes answered NAK were never taken.
TEST_F(ModemDeviceTest, TrafficRecordIsBoundedAndSkipsRefusedBytes) {
  Dial();
  modem.ClearTraffic();
  std::string data;
  for (size_t i = 0; i < 3 * ModemDevice::kTrafficLimit; ++i) {
    data += static_cast<char>('a' + (i * 7 + i / 64) % 26);  // no "+++" escape
  }
  Write(0, data);
  const std::string kept = data.substr(0, ModemDevice::kTrafficLimit);
  EXPECT_EQ(modem.ReceivedOn(0), kept);
  EXPECT_EQ(modem.SentOn(0), kept);  // the loopback offered it all back

  const Bytes packet(64, 0x5A);
  size_t accepted = 0;
  while (modem.TakeOut(0x01, packet) == OutStatus::Accepted) {
    ++accepted;
    ASSERT_LT(accepted, 100000u);
  }
  modem.ClearTraffic();
  EXPECT_EQ(modem.TakeOut(0x01, packet), OutStatus::Busy);
  EXPECT_EQ(modem.ReceivedOn(0), "");
  while (host.outReady.empty()) Read(0x81, 4096);
  EXPECT_EQ(modem.TakeOut(0x01, packet), OutStatus::Accepted);
  EXPECT_EQ(modem.ReceivedOn(0), std::string(64, 'Z'));
}

class RecordingPeer : public ModemDataPeer {
 public:
  void OnModemData(const uint8_t* data, size_t size) override {
    got.append(reinterpret_cast<const char*>(data), size);
  }
  std::string got;
};

// Guards the peer hook that replaces the loopback.
TEST_F(ModemDeviceTest, PeerReplacesLoopback) {
  RecordingPeer peer;
  modem.SetDataPeer(&peer);
  Dial();
  Write(0, "to the far end");
  EXPECT_EQ(peer.got, "to the far end");
  EXPECT_EQ(Read(0x81), "");
  const std::string back = "to the host";
  modem.PeerSend(reinterpret_cast<const uint8_t*>(back.data()), back.size());
  EXPECT_TRUE(host.TakeInAvailable(0x81));
  EXPECT_EQ(Read(0x81), back);
  modem.SetDataPeer(nullptr);
  Write(0, "loop");
  EXPECT_EQ(Read(0x81), "loop");
}

}  // namespace
}  // namespace sim
