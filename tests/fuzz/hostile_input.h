// The hostile device's input language: how a run of bytes becomes a device
// (its descriptors) and a script (what the device answers, what the program
// does on its ports, when the device goes).
//
// Bytes are read from the front; past the end every read gives 0, so any
// run of bytes is an input and a short one is a plain device that attaches.
// The structure is derived, not taken: lengths, counts and addresses are
// computed, so that most inputs reach the driver's attach and the ports;
// a few header forms and descriptor patches let the bytes themselves in.
//
// Layout:
//   form     u8   (form & 0x0F) == 0x0F: raw descriptors, else built ones
//                 with bit 0: SET_INTERFACE stalls, bit 1: CLEAR_FEATURE
//                 stalls (both from the plug-in on)
//                 (form >> 4) & 3 == 3: foreign ids follow (u16 vendor,
//                 u16 product), else the modem's
//                 bit 6: unknown control requests stall (strict)
//                 bit 7: the line requests stall
//   built:  count u8 interfaces, each:
//             shape u8: bits 0-1 class (3: u8 class, subclass, protocol
//                       follow; else vendor-specific FF FF FF), bit 2: an
//                       options u8 follows (bit 0: u8 alternate, bit 1: u8
//                       number, bit 2: u8 length and class bytes), bits 4-7
//                       the endpoint count
//             endpoint u8 each: bits 0-1 type (0, 1 bulk; 2 interrupt; 3
//                       isochronous), bit 7 IN, bits 2-5 packet size
//                       (kPacketSizes; the last: u16 follows), bit 6: u8
//                       address and u8 interval follow (else the next free
//                       number of its direction, interval 5)
//           patches u8: 0xF0 and above: (value & 7) + 1 patches, each u8
//                   target (bit 7: device descriptor, else configuration),
//                   u16 offset (modulo the size), u8 value
//   raw:    u8 device length (0: the built device descriptor), its bytes,
//           u16 configuration length (at most kMaxRawConfig), its bytes
//   steps until the input ends, at most kMaxSteps: u8 op (modulo kOpCount)
//   and its arguments (see Op).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/descriptors.h"

namespace hostile {

constexpr size_t kMaxSteps = 48;
constexpr size_t kMaxRawConfig = 4096;
constexpr size_t kMaxConfigBytes = 0xFFFF;  // wTotalLength

// Packet-size choices of an endpoint byte (bits 2-5); the last reads a u16.
// Sizes whose low 11 bits are 0 make the stack refuse the device (so do
// patches and raw descriptors that give one).
constexpr uint16_t kPacketSizes[16] = {64,  512, 16,   8,      32,     2,    1,  63,
                                       65, 1023, 1024, 0x7FF, 0x1840, 0xFFFF, 10, 0};
constexpr uint8_t kRawPacketSize = 15;

// USB errors a failed transfer ends with.
constexpr uint32_t kUsbErrors[8] = {0x01, 0x04, 0x05, 0x08, 0x09, 0x104, 0x105, 0x03};

// Script operations. Endpoint selectors (sel) pick among the device's IN or
// OUT endpoints by index modulo their count; port selectors among the open
// ports (bit 7 of a read's or write's port byte: on a thread of its own,
// so that an unplug or close meets it blocked).
enum class Op : uint8_t {
  kQueueIn,        // sel, u8 length, bytes: a burst in packets
  kQueueInPacket,  // sel, u8 length (255: the packet size + u8 % 16 + 1), bytes
  kQueueInStall,   // sel
  kSerialState,    // u8 variant, u16 state: a SERIAL_STATE notification on the
                   // status endpoint; variant bits 0-1: 0, 1 well formed, 2 cut
                   // to bits 2-5 bytes, 3 u8 code and u8 wLength follow; bit 6
                   // another interface's; bit 7 sel follows (an IN endpoint)
  kHalt,           // sel (IN or OUT by bit 7 of sel)
  kStallNext,      // sel (bit 7 as kHalt), u8 count
  kFailNext,       // sel (bit 7 as kHalt), u8 error index, u8 count
  kOutBusy,        // sel, u8: bit 7 busy, bits 0-3 packets still taken
  kOutStall,       // sel, u8 mode: 0 next packet, 1 from now on, 2 no more
  kRepeat,         // sel, u8 mode: 0 stall, 1 packet (u8 length, bytes), else stop
  kControlKnobs,   // u8: bit 0 clear-feature stalls, bit 1 set-interface stalls
  kFailRequest,    // u8 request, u8 error index, u8 count
  kHold,           // sel (bit 7 as kHalt; 0xFF the default pipe, delayed only),
                   // u8 mode (0 delay, 1 never, 2 refuse, 3 release), u8 ms
  kRead,           // port, u8 length, u8 time-out ms
  kWrite,          // port, u8 length, u8 time-out ms
  kSetState,       // port, u8 baud index, u8 byte size, u8 parity, u8 stop
                   // bits, u8 flags (bit 0 CTS flow, 1 DSR flow, 2-3 DTR
                   // control, 4-5 RTS control, 6 XON/XOFF out, 7 in)
  kEscape,         // port, u8 function (modulo 12: 0, 7, 10 and 11 are no function)
  kWaitEvent,      // port, u16 mask: always on a thread of its own
  kSetMask,        // port, u16 mask
  kPurge,          // port, u8 flags
  kQuery,          // port: modem status, errors, state, time-outs, mask
  kSettle,         // u8: the device's worker drains; bit 0 a yield, bit 1 1 ms of sleep
  kUnplug,         // the device goes here; later steps meet it gone
  kReopen,         // port: closed and opened again
  kTransmitChar,   // port, u8 char
  kCount
};
constexpr uint8_t kOpCount = static_cast<uint8_t>(Op::kCount);

struct Patch {
  bool device = false;  // else the configuration
  uint16_t offset = 0;
  uint8_t value = 0;
};

// What the header and the descriptors decode to.
struct DeviceInput {
  bool raw = false;
  bool strictControl = false;
  bool stallLineRequests = false;
  bool stallSetInterface = false;
  bool stallClearFeature = false;
  sim::DeviceSpec spec;              // built form (raw: ids only)
  std::vector<uint8_t> rawDevice;    // raw form; empty: built
  std::vector<uint8_t> rawConfig;
  std::vector<Patch> patches;
};

// Reads from the front; past the end every read gives 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint8_t U8() { return m_at < m_size ? m_data[m_at++] : 0; }
  uint16_t U16() {
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  std::vector<uint8_t> Bytes(size_t n);
  bool AtEnd() const { return m_at >= m_size; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

// Decodes the header and descriptors; the reader is left at the steps.
DeviceInput ReadDevice(Reader& in);

// The descriptor bytes the device answers with.
std::vector<uint8_t> DeviceBytes(const DeviceInput& d);
std::vector<uint8_t> ConfigBytes(const DeviceInput& d);

// The header of a built device, as the writer puts it.
struct Header {
  bool strict = false;
  bool stallLineRequests = false;
  bool stallSetInterface = false;
  bool stallClearFeature = false;
  int vendor = -1;  // -1: the modem's ids
  int product = -1;
};

// The writing side of the language, for the seed corpus: each call appends
// what the reader takes back as that thing.
class Writer {
 public:
  struct Endpoint {
    uint8_t type = 2;  // 1 isochronous, 2 bulk, 3 interrupt
    bool in = true;
    uint16_t maxPacket = 64;
    int address = -1;  // -1: the next free number; else with the interval
    uint8_t interval = 5;
  };
  struct Interface {
    int interfaceClass = -1;  // -1: vendor-specific FF FF FF; else with subclass, protocol
    uint8_t subClass = 0;
    uint8_t protocol = 0;
    int alternate = -1;  // -1: 0
    int number = -1;     // -1: the next number
    std::vector<uint8_t> extra;
    std::vector<Endpoint> endpoints;
  };

  void Built(const std::vector<Interface>& interfaces, const std::vector<Patch>& patches = {},
             const Header& header = {});
  void Raw(const std::vector<uint8_t>& device, const std::vector<uint8_t>& config);

  // Steps: op and its arguments as the list above gives them.
  void Step(Op op, std::initializer_list<uint8_t> args = {});
  void Step(Op op, std::initializer_list<uint8_t> args, const std::vector<uint8_t>& bytes);
  void U8(uint8_t v) { m_bytes.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }

  const std::vector<uint8_t>& Bytes() const { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
};

// The interface shapes of the seeds and of the tests.
Writer::Interface SerialInterface(uint16_t maxPacket = 64, bool withStatus = false);

}  // namespace hostile
