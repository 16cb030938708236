/*
 * Builds the raw bytes of USB device and configuration descriptors from a DeviceSpec, with 16-bit
 * fields written low byte first. The configuration builder writes the 9-byte header, then for each
 * interface its descriptor, its extra bytes and its endpoints, and finally patches in the total
 * length.
 */
#include <set>

#include "sim/descriptors.h"

namespace sim {

namespace {
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back((uint8_t)x);
  v.push_back((uint8_t)(x >> 8));
}
}  // namespace

std::vector<uint8_t> BuildDeviceDescriptor(const DeviceSpec& s) {
  // Length 18, descriptor type 1 (device).
  std::vector<uint8_t> v = {18, 1};
  Put16(v, s.bcdUSB);
  v.push_back(s.deviceClass);
  v.push_back(s.deviceSubClass);
  v.push_back(s.deviceProtocol);
  v.push_back(s.maxPacket0);
  Put16(v, s.vendorId);
  Put16(v, s.productId);
  Put16(v, s.bcdDevice);
  v.push_back(0);  // iManufacturer
  v.push_back(0);  // iProduct
  v.push_back(0);  // iSerialNumber
  v.push_back(1);  // bNumConfigurations
  return v;
}

std::vector<uint8_t> BuildConfigurationDescriptor(const DeviceSpec& s) {
  std::set<uint8_t> numbers;
  for (const InterfaceSpec& i : s.interfaces) numbers.insert(i.number);
  // Counts distinct interface numbers, so alternate settings of one interface count once. The two
  // zero bytes are the total length, patched at the end.
  std::vector<uint8_t> v = {9, 2, 0, 0, (uint8_t)numbers.size(), s.configurationValue, 0,
                            s.attributes, s.maxPower};
  for (const InterfaceSpec& i : s.interfaces) {
    v.insert(v.end(), {9, 4, i.number, i.alternate, (uint8_t)i.endpoints.size(), i.interfaceClass,
                       i.subClass, i.protocol, 0});
    v.insert(v.end(), i.extra.begin(), i.extra.end());
    for (const EndpointSpec& e : i.endpoints) {
      v.insert(v.end(), {7, 5, e.address, (uint8_t)(e.type & 3)});
      Put16(v, e.maxPacket);
      v.push_back(e.interval);
      v.insert(v.end(), e.extra.begin(), e.extra.end());
    }
  }
  // For example, one interface with two endpoints and no extra bytes gives 9+9+7+7 = 32, so
  // v[2]=32 and v[3]=0.
  v[2] = (uint8_t)v.size();
  v[3] = (uint8_t)(v.size() >> 8);
  return v;
}

}  // namespace sim
