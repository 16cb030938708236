// Descriptor bytes from a declaration of a device: what a model returns
// from DeviceDescriptor() and ConfigurationDescriptor()
// (platform/usbhost/device_model.h).
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct EndpointSpec {
  uint8_t address;            // bit 7 set: IN (0x81); bit 7 clear: OUT (0x02)
  uint8_t type = 2;           // 1 isochronous, 2 bulk, 3 interrupt
  uint16_t maxPacket = 64;    // wMaxPacketSize
  uint8_t interval = 0;       // bInterval (interrupt, isochronous)
  std::vector<uint8_t> extra; // class-specific bytes right after this endpoint descriptor
};

struct InterfaceSpec {
  uint8_t number = 0;         // bInterfaceNumber
  uint8_t alternate = 0;      // bAlternateSetting
  uint8_t interfaceClass = 0xFF;
  uint8_t subClass = 0xFF;
  uint8_t protocol = 0xFF;
  std::vector<EndpointSpec> endpoints;
  std::vector<uint8_t> extra;  // class-specific bytes right after the interface descriptor
};

struct DeviceSpec {
  uint16_t vendorId = 0x1234;
  uint16_t productId = 0x5678;
  uint16_t bcdDevice = 0x0100;
  uint16_t bcdUSB = 0x0200;
  uint8_t deviceClass = 0;
  uint8_t deviceSubClass = 0;
  uint8_t deviceProtocol = 0;
  uint8_t maxPacket0 = 64;      // bMaxPacketSize0
  uint8_t configurationValue = 1;
  uint8_t attributes = 0x80;    // bus powered
  uint8_t maxPower = 50;        // in 2 mA units
  std::vector<InterfaceSpec> interfaces;  // in configuration order; each alternate its own entry
};

// The 18-byte device descriptor (one configuration).
std::vector<uint8_t> BuildDeviceDescriptor(const DeviceSpec& spec);
// The configuration descriptor and everything under it, with wTotalLength
// and bNumInterfaces (distinct interface numbers) filled in.
std::vector<uint8_t> BuildConfigurationDescriptor(const DeviceSpec& spec);

}  // namespace sim
