#include "tests/fuzz/hostile_seeds.h"

#include "tests/fuzz/hostile_input.h"

namespace hostile {

namespace {

using Endpoint = Writer::Endpoint;
using Interface = Writer::Interface;

constexpr uint8_t kBackground = 0x80;  // of a read's or write's port selector

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

// The modem: three serial interfaces (the first with the status endpoint)
// and a storage interface with two alternate settings, its own addresses.
std::vector<Interface> ModemInterfaces() {
  Interface port0;
  port0.endpoints = {{2, true, 64, 0x81, 0}, {2, false, 64, 0x01, 0}, {3, true, 16, 0x82, 5}};
  Interface port1;
  port1.endpoints = {{2, true, 64, 0x83, 0}, {2, false, 64, 0x02, 0}};
  Interface port2;
  port2.endpoints = {{2, true, 64, 0x84, 0}, {2, false, 64, 0x03, 0}};
  std::vector<Interface> all = {port0, port1, port2};
  for (int alt = 0; alt < 2; ++alt) {
    Interface storage;
    storage.interfaceClass = 0x08;
    storage.subClass = 0x06;
    storage.protocol = 0x50;
    storage.number = 3;
    storage.alternate = alt;
    storage.endpoints = {{2, true, 64, 0x85, 0}, {2, false, 64, 0x04, 0}};
    all.push_back(storage);
  }
  return all;
}

// A program's session on port `port`: line settings, DTR, a command, its
// answer, the modem's status.
void Session(Writer& w, uint8_t port) {
  w.Step(Op::kSetState, {port, 1, 0, 0, 0, 0x04 | 0x10});  // 115200 8N1, DTR and RTS on
  w.Step(Op::kEscape, {port, 5});                          // SETDTR
  w.Step(Op::kWrite, {port, 3, 5});
  w.Step(Op::kQueueIn, {0, 6}, Text("\r\nOK\r\n"));
  w.Step(Op::kRead, {port, 6, 10});
  w.Step(Op::kQuery, {port});
}

Seed ModemShape() {
  Writer w;
  w.Built(ModemInterfaces());
  Session(w, 0);
  w.Step(Op::kSerialState, {0, 0x03, 0x00});    // carrier and DSR
  w.Step(Op::kWaitEvent, {1, 0x38, 0x01});      // CTS, DSR, RLSD, RING
  w.Step(Op::kWrite, {2 | kBackground, 64, 8});
  w.Step(Op::kEscape, {0, 6});                  // CLRDTR
  w.Step(Op::kSetMask, {1, 0x00, 0x00});
  w.Step(Op::kRead, {1 | kBackground, 16, 15});
  w.Step(Op::kSettle, {1});
  return {"modem_shape", w.Bytes(), true, 3};
}

// Twelve vendor-specific serial interfaces: more than the ports the driver
// installs; each later one is prepared and gets no port.
Seed TwelveVendorInterfaces() {
  Writer w;
  std::vector<Interface> all(12, SerialInterface());
  all[0] = SerialInterface(64, true);
  w.Built(all);
  for (uint8_t port = 0; port < 3; ++port) {
    w.Step(Op::kWrite, {port, 10, 3});
    // Port 0's IN endpoint comes before the status endpoint.
    w.Step(Op::kQueueIn, {static_cast<uint8_t>(port == 0 ? 0 : port + 1), 4}, Text("OK\r\n"));
    w.Step(Op::kRead, {port, 4, 5});
  }
  w.Step(Op::kQueueIn, {12, 3}, Text("x\r\n"));  // an interface without a port
  w.Step(Op::kReopen, {1});
  w.Step(Op::kRead, {1, 8, 2});
  return {"twelve_vendor_interfaces", w.Bytes(), true, 3};
}

// Packet sizes a device may claim: 8 with a status endpoint of 10, 1023,
// 1, 65 and 512; bursts, babble past the packet size, short packets.
Seed OddPacketSizes() {
  Writer w;
  Interface small = SerialInterface(8, true);
  small.endpoints[2].maxPacket = 10;
  Interface large = SerialInterface(1023);
  Interface one = SerialInterface(1);
  Interface odd = SerialInterface(65);
  odd.endpoints[1].maxPacket = 512;
  w.Built({small, large, one, odd});
  w.Step(Op::kQueueIn, {0, 20}, Text("0123456789abcdefghij"));
  w.Step(Op::kRead, {0, 20, 10});
  w.Step(Op::kQueueInPacket, {0, 255, 3});  // the packet size and 4 more
  w.Step(Op::kWrite, {0, 17, 4});
  w.Step(Op::kQueueIn, {2, 200}, std::vector<uint8_t>(200, 'L'));
  w.Step(Op::kRead, {1 | kBackground, 200, 10});
  w.Step(Op::kQueueInPacket, {3, 1}, {'z'});
  w.Step(Op::kRead, {2, 4, 5});
  w.Step(Op::kWrite, {2, 1, 3});
  w.Step(Op::kSettle, {2});
  return {"odd_packet_sizes", w.Bytes(), true, 3};
}

// Line-state notifications: good ones, then short, of another kind, with a
// length that lies, longer than the read, empty, on the wrong interface;
// a halt on the status endpoint; waiters for the lines.
Seed SerialStateScript() {
  Writer w;
  w.Built({SerialInterface(64, true)});
  w.Step(Op::kWaitEvent, {0, 0xB8, 0x01});    // CTS, DSR, RLSD, ERR, RING
  w.Step(Op::kSerialState, {0, 0x03, 0x00});  // carrier, DSR
  w.Step(Op::kSettle, {1});
  w.Step(Op::kSerialState, {0, 0x0B, 0x00});  // and ring
  w.Step(Op::kSerialState, {2 | (8 << 2), 0x08, 0x00});   // cut to 8 bytes
  w.Step(Op::kSerialState, {3, 0x08, 0x00, 0x2A, 2});     // another notification
  w.Step(Op::kSerialState, {3, 0x08, 0x00, 0x20, 200});   // a length that lies
  w.Step(Op::kSerialState, {2 | (12 << 2), 0x08, 0x00});  // longer than the read
  w.Step(Op::kSerialState, {2, 0x08, 0x00});              // empty
  w.Step(Op::kSerialState, {0x40, 0x7F, 0x00});           // another interface's, every error
  w.Step(Op::kWaitEvent, {0, 0xFF, 0x01});
  w.Step(Op::kHalt, {1});                                 // the status endpoint
  w.Step(Op::kSerialState, {0, 0x01, 0x00});
  w.Step(Op::kQuery, {0});
  w.Step(Op::kSetMask, {0, 0x00, 0x00});
  return {"serial_state", w.Bytes(), true, 1};
}

// Descriptors cut and lying: an interface that claims two endpoints and
// carries one; the stack refuses the device.
Seed RawMalformed() {
  Writer w;
  const std::vector<uint8_t> config = {9, 2, 25, 0, 1, 1, 0, 0x80, 50,
                                       9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0,
                                       7, 5, 0x81, 2, 64, 0, 0};
  w.Raw({}, config);
  w.Step(Op::kUnplug);
  return {"raw_malformed", w.Bytes(), false, 0};
}

// 255 interfaces: serial ones with and without a status endpoint between
// others of another class, more than the driver's table holds.
Seed ManyInterfaces() {
  Writer w;
  std::vector<Interface> all;
  for (int i = 0; i < 255; ++i) {
    if (i % 3 == 2) {
      Interface other;
      other.interfaceClass = 0x0A;
      other.endpoints = {{2, true, 64, -1, 0}};
      all.push_back(other);
    } else {
      all.push_back(SerialInterface(64, i % 3 == 1));
    }
  }
  w.Built(all);
  w.Step(Op::kWrite, {2, 5, 2});
  w.Step(Op::kSerialState, {0x80, 0x03, 0x00, 1});  // on the second IN endpoint
  w.Step(Op::kRead, {0, 4, 2});
  return {"many_interfaces", w.Bytes(), true, 3};
}

// The device goes while a read waits on a transfer halfway, a write waits
// on an endpoint that NAKs after two packets and a waiter waits for lines;
// the calls after it meet a removed device.
Seed UnplugMidTransfer() {
  Writer w;
  w.Built({SerialInterface(64, true)});
  w.Step(Op::kQueueInPacket, {0, 64}, std::vector<uint8_t>(64, 'a'));
  w.Step(Op::kRead, {0 | kBackground, 200, 15});
  w.Step(Op::kOutBusy, {0, 0x80 | 2});
  w.Step(Op::kWrite, {0 | kBackground, 200, 15});
  w.Step(Op::kWaitEvent, {0, 0x38, 0x01});
  w.Step(Op::kSettle, {2});
  w.Step(Op::kUnplug);
  w.Step(Op::kWrite, {0, 3, 1});
  w.Step(Op::kRead, {0, 3, 1});
  w.Step(Op::kQuery, {0});
  w.Step(Op::kReopen, {0});
  return {"unplug_mid_transfer", w.Bytes(), true, 1};
}

// A device stuck in faults: IN stalls and errors, halts whose clear
// stalls, an OUT endpoint that stalls for good, requests that fail, a
// transfer held until the device goes.
Seed DeviceFaults() {
  Writer w;
  Header strict;
  strict.strict = true;
  w.Built({SerialInterface(64, true), SerialInterface(512)}, {}, strict);
  w.Step(Op::kQueueIn, {0, 3}, Text("AT\r"));
  w.Step(Op::kQueueInStall, {0});
  w.Step(Op::kFailNext, {0, 2, 2});  // not responding, twice
  w.Step(Op::kQueueIn, {0, 4}, Text("OK\r\n"));
  w.Step(Op::kRead, {0, 7, 15});
  w.Step(Op::kControlKnobs, {1});    // clear-feature stalls
  w.Step(Op::kHalt, {0});
  w.Step(Op::kRepeat, {2, 0});       // the second port's IN stalls for good
  w.Step(Op::kOutStall, {0, 1});
  w.Step(Op::kWrite, {0, 70, 5});
  w.Step(Op::kFailRequest, {0, 1, 2});  // SET_LINE_CODING stalls
  w.Step(Op::kSetState, {0, 2, 5, 5, 3, 0xFF});
  w.Step(Op::kHold, {0x81, 1, 0});   // the second port's OUT never completes
  w.Step(Op::kWrite, {1 | kBackground, 10, 10});
  w.Step(Op::kPurge, {1, 0x0F});
  w.Step(Op::kTransmitChar, {1, 'x'});
  w.Step(Op::kControlKnobs, {0});
  w.Step(Op::kOutStall, {0, 2});
  w.Step(Op::kRepeat, {2, 2});
  w.Step(Op::kSettle, {3});
  return {"device_faults", w.Bytes(), true, 2};
}

// The status endpoint at the bulk IN endpoint's address: the stack refuses
// its pipe, the port goes on without line states.
Seed EndpointTypeClash() {
  Writer w;
  Interface clash = SerialInterface(64);
  clash.endpoints.push_back({3, true, 16, 0x81, 5});
  w.Built({clash});
  w.Step(Op::kSerialState, {0, 0x03, 0x00});
  w.Step(Op::kWrite, {0, 3, 2});
  w.Step(Op::kQueueIn, {0, 2}, Text("OK"));
  w.Step(Op::kRead, {0, 2, 5});
  w.Step(Op::kQuery, {0});
  return {"endpoint_type_clash", w.Bytes(), true, 1};
}

// Serial interfaces behind alternate settings whose SET_INTERFACE the
// device stalls, beside a storage interface of two settings: the driver
// keeps the settings it could not select, and only the port of interface
// 0's setting 0, active still, opens its pipes.
Seed AlternateSettings() {
  Writer w;
  Interface alt0 = SerialInterface(64);
  alt0.number = 0;
  Interface alt1 = SerialInterface(64, true);
  alt1.number = 0;
  alt1.alternate = 1;
  Interface lone = SerialInterface(32);
  lone.number = 1;
  lone.alternate = 2;
  Header stalls;
  stalls.stallSetInterface = true;
  w.Built({alt0, alt1, lone, ModemInterfaces()[3], ModemInterfaces()[4]}, {}, stalls);
  w.Step(Op::kWrite, {0, 4, 2});
  w.Step(Op::kQueueIn, {0, 2}, Text("ok"));
  w.Step(Op::kRead, {0, 2, 5});
  w.Step(Op::kQuery, {0});
  return {"alternate_settings", w.Bytes(), true, 1};
}

}  // namespace

std::vector<Seed> Seeds() {
  return {ModemShape(),    TwelveVendorInterfaces(), OddPacketSizes(), SerialStateScript(),
          RawMalformed(),  ManyInterfaces(),         UnplugMidTransfer(), DeviceFaults(),
          EndpointTypeClash(),   AlternateSettings()};
}

}  // namespace hostile
