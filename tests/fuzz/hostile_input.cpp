/*
 * Decodes the hostile device's input bytes into a DeviceInput, turns that into descriptor bytes,
 * and provides the Writer that encodes seeds into the same bytes. ReadDevice reads the header
 * form. It then reads either raw descriptor blocks or built interfaces with derived numbers and
 * endpoint addresses, then optional patches, leaving the Reader at the script steps. DeviceBytes
 * and ConfigBytes build or take the descriptors and then apply the patches aimed at each.
 * Writer::Built and Raw mirror ReadDevice field by field, so a written seed reads back as the
 * interfaces it was written from.
 */
#include "tests/fuzz/hostile_input.h"

#include "sim/modem/modem_device.h"

namespace hostile {

namespace {

// Class, subclass and protocol given to every interface whose shape bits 0-1 are not 3.
constexpr uint8_t kVendorSpecific = 0xFF;

// Maps bits 0-1 of an endpoint code to an endpoint type: 2 gives 3, 3 gives 1, and 0 and 1 both
// give 2.
uint8_t TypeOf(uint8_t code) {
  switch (code & 3) {
    case 2: return 3;   // interrupt
    case 3: return 1;   // isochronous
    default: return 2;  // bulk, the common case
  }
}

// Inverse of TypeOf: each type gives a code that TypeOf maps back to it, and bulk or any unknown
// type gives 0.
uint8_t CodeOf(uint8_t type) {
  switch (type) {
    case 3: return 2;
    case 1: return 3;
    default: return 0;
  }
}

// Bytes one interface adds to the configuration.
size_t InterfaceBytes(const sim::InterfaceSpec& i) {
  // 9 bytes of interface descriptor plus its extra class bytes, then 7 per endpoint plus that
  // endpoint's extra bytes.
  size_t n = 9 + i.extra.size();
  for (const sim::EndpointSpec& e : i.endpoints) n += 7 + e.extra.size();
  return n;
}

}  // namespace

// Past the end U8 gives 0, so a count larger than the rest of the input still yields n bytes,
// padded with zeros.
std::vector<uint8_t> Reader::Bytes(size_t n) {
  std::vector<uint8_t> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) v.push_back(U8());
  return v;
}

DeviceInput ReadDevice(Reader& in) {
  DeviceInput d;
  const uint8_t form = in.U8();
  // A low nibble of all ones means raw; the stall bits 0 and 1 are then part of that nibble and do
  // not count.
  d.raw = (form & 0x0F) == 0x0F;
  d.strictControl = (form & 0x40) != 0;
  d.stallLineRequests = (form & 0x80) != 0;
  d.stallSetInterface = !d.raw && (form & 0x01) != 0;
  d.stallClearFeature = !d.raw && (form & 0x02) != 0;
  d.spec.vendorId = sim::ModemVendorId();
  d.spec.productId = sim::kModemProductId;
  // Bits 4 and 5 both set: the ids are read from the input, low byte first, in place of the
  // modem's.
  if (((form >> 4) & 3) == 3) {
    d.spec.vendorId = in.U16();
    d.spec.productId = in.U16();
  }
  if (d.raw) {
    // A device length of 0 leaves rawDevice empty, and DeviceBytes then builds the device
    // descriptor from spec.
    const size_t deviceLength = in.U8();
    d.rawDevice = in.Bytes(deviceLength);
    size_t configLength = in.U16();
    // A length of 0xFFFF, for example, reads only 4096 bytes, and the bytes after them are taken
    // as steps.
    if (configLength > kMaxRawConfig) configLength = kMaxRawConfig;
    d.rawConfig = in.Bytes(configLength);
    return d;
  }

  const size_t count = in.U8();
  // Starts at 9 for the configuration descriptor itself.
  size_t configBytes = 9;
  // nextNumber follows the last interface number, explicit or derived; nextIn and nextOut hand out
  // endpoint numbers 1 to 15 in each direction.
  uint8_t nextNumber = 0;
  uint8_t nextIn = 1;
  uint8_t nextOut = 1;
  for (size_t k = 0; k < count; ++k) {
    sim::InterfaceSpec i;
    const uint8_t shape = in.U8();
    if ((shape & 3) == 3) {
      i.interfaceClass = in.U8();
      i.subClass = in.U8();
      i.protocol = in.U8();
    } else {
      i.interfaceClass = i.subClass = i.protocol = kVendorSpecific;
    }
    i.number = nextNumber;
    if (shape & 0x04) {
      const uint8_t options = in.U8();
      if (options & 1) i.alternate = in.U8();
      if (options & 2) i.number = in.U8();
      if (options & 4) i.extra = in.Bytes(in.U8());
    }
    // Wraps at 8 bits: an interface numbered 255 makes the next one 0.
    nextNumber = static_cast<uint8_t>(i.number + 1);
    const size_t endpoints = shape >> 4;
    for (size_t e = 0; e < endpoints; ++e) {
      const uint8_t code = in.U8();
      sim::EndpointSpec ep;
      ep.type = TypeOf(code);
      const bool isIn = (code & 0x80) != 0;
      // Bits 2-5 index kPacketSizes; index 15 reads the size as a u16 instead.
      const uint8_t size = (code >> 2) & 0x0F;
      ep.maxPacket = size == kRawPacketSize ? in.U16() : kPacketSizes[size];
      if (code & 0x40) {
        ep.address = in.U8();
        ep.interval = in.U8();
      } else {
        uint8_t& next = isIn ? nextIn : nextOut;
        ep.address = static_cast<uint8_t>((isIn ? 0x80 : 0x00) | next);
        // Cycles 1 to 15: after 15 comes 15 % 15 + 1 = 1, so numbers repeat once a direction has
        // more than 15 derived endpoints.
        next = static_cast<uint8_t>(next % 15 + 1);
        ep.interval = 5;
      }
      i.endpoints.push_back(ep);
    }
    // wTotalLength is 16 bits: a configuration stops where it would not fit.
    if (configBytes + InterfaceBytes(i) > kMaxConfigBytes) break;
    configBytes += InterfaceBytes(i);
    d.spec.interfaces.push_back(std::move(i));
  }

  const uint8_t patches = in.U8();
  // Below 0xF0 there are no patches; e.g. 0xF2 gives (2 & 7) + 1 = 3 patches.
  if (patches >= 0xF0) {
    for (size_t k = 0; k < static_cast<size_t>(patches & 7) + 1; ++k) {
      Patch p;
      p.device = (in.U8() & 0x80) != 0;
      p.offset = in.U16();
      p.value = in.U8();
      d.patches.push_back(p);
    }
  }
  return d;
}

std::vector<uint8_t> DeviceBytes(const DeviceInput& d) {
  std::vector<uint8_t> v = d.raw && !d.rawDevice.empty() ? d.rawDevice
                                                          : sim::BuildDeviceDescriptor(d.spec);
  for (const Patch& p : d.patches) {
    // The offset wraps modulo the descriptor size; e.g. offset 20 on an 18-byte descriptor writes
    // byte 2. An empty descriptor takes no patch.
    if (p.device && !v.empty()) v[p.offset % v.size()] = p.value;
  }
  return v;
}

std::vector<uint8_t> ConfigBytes(const DeviceInput& d) {
  // In raw form the configuration is taken as read, even when it is empty.
  std::vector<uint8_t> v = d.raw ? d.rawConfig : sim::BuildConfigurationDescriptor(d.spec);
  for (const Patch& p : d.patches) {
    if (!p.device && !v.empty()) v[p.offset % v.size()] = p.value;
  }
  return v;
}

// ---- the writing side ---------------------------------------------------------------

void Writer::Built(const std::vector<Interface>& interfaces, const std::vector<Patch>& patches,
                   const Header& h) {
  // Either id given makes the header carry both, with the missing one filled from the modem's;
  // 0x30 sets the bits 4 and 5 that ReadDevice checks.
  const bool foreign = h.vendor >= 0 || h.product >= 0;
  U8(static_cast<uint8_t>((h.stallSetInterface ? 0x01 : 0) | (h.stallClearFeature ? 0x02 : 0) |
                          (foreign ? 0x30 : 0) | (h.strict ? 0x40 : 0) |
                          (h.stallLineRequests ? 0x80 : 0)));
  if (foreign) {
    U16(static_cast<uint16_t>(h.vendor >= 0 ? h.vendor : sim::ModemVendorId()));
    U16(static_cast<uint16_t>(h.product >= 0 ? h.product : sim::kModemProductId));
  }
  U8(static_cast<uint8_t>(interfaces.size()));
  for (const Interface& i : interfaces) {
    const bool options = i.alternate >= 0 || i.number >= 0 || !i.extra.empty();
    U8(static_cast<uint8_t>((i.interfaceClass >= 0 ? 3 : 0) | (options ? 0x04 : 0) |
                            (i.endpoints.size() << 4)));
    if (i.interfaceClass >= 0) {
      U8(static_cast<uint8_t>(i.interfaceClass));
      U8(i.subClass);
      U8(i.protocol);
    }
    if (options) {
      U8(static_cast<uint8_t>((i.alternate >= 0 ? 1 : 0) | (i.number >= 0 ? 2 : 0) |
                              (!i.extra.empty() ? 4 : 0)));
      if (i.alternate >= 0) U8(static_cast<uint8_t>(i.alternate));
      if (i.number >= 0) U8(static_cast<uint8_t>(i.number));
      if (!i.extra.empty()) {
        U8(static_cast<uint8_t>(i.extra.size()));
        for (uint8_t b : i.extra) U8(b);
      }
    }
    for (const Endpoint& e : i.endpoints) {
      // Uses the first kPacketSizes index that holds maxPacket. A size missing from the first 15
      // entries is written as index 15 followed by a u16.
      uint8_t size = kRawPacketSize;
      for (uint8_t k = 0; k < kRawPacketSize; ++k) {
        if (kPacketSizes[k] == e.maxPacket) {
          size = k;
          break;
        }
      }
      U8(static_cast<uint8_t>(CodeOf(e.type) | (size << 2) | (e.address >= 0 ? 0x40 : 0) |
                              (e.in ? 0x80 : 0)));
      if (size == kRawPacketSize) U16(e.maxPacket);
      if (e.address >= 0) {
        U8(static_cast<uint8_t>(e.address));
        U8(e.interval);
      }
    }
  }
  if (patches.empty()) {
    U8(0);
  } else {
    // The low three bits carry the count minus one, as ReadDevice reads (value & 7) + 1.
    U8(static_cast<uint8_t>(0xF0 | ((patches.size() - 1) & 7)));
    for (const Patch& p : patches) {
      U8(p.device ? 0x80 : 0);
      U16(p.offset);
      U8(p.value);
    }
  }
}

void Writer::Raw(const std::vector<uint8_t>& device, const std::vector<uint8_t>& config) {
  // 0x0F marks the raw form. Its other bits are 0, which reads back as the modem's ids, non-strict
  // control and line requests that are acknowledged.
  U8(0x0F);
  U8(static_cast<uint8_t>(device.size()));
  for (uint8_t b : device) U8(b);
  U16(static_cast<uint16_t>(config.size()));
  for (uint8_t b : config) U8(b);
}

void Writer::Step(Op op, std::initializer_list<uint8_t> args) {
  U8(static_cast<uint8_t>(op));
  for (uint8_t b : args) U8(b);
}

void Writer::Step(Op op, std::initializer_list<uint8_t> args, const std::vector<uint8_t>& bytes) {
  Step(op, args);
  for (uint8_t b : bytes) U8(b);
}

// Two bulk endpoints with derived addresses, one IN and one OUT. With withStatus, an interrupt IN
// endpoint of 16 bytes and interval 5 follows them.
Writer::Interface SerialInterface(uint16_t maxPacket, bool withStatus) {
  Writer::Interface i;
  i.endpoints = {{2, true, maxPacket, -1, 0}, {2, false, maxPacket, -1, 0}};
  if (withStatus) i.endpoints.push_back({3, true, 16, -1, 5});
  return i;
}

}  // namespace hostile
