// The interface of a simulated USB device: what the USB host stack stand-in
// offers a device model, which sits where the hardware would be.
//
// A model knows nothing of any driver. It describes itself with descriptor
// bytes, answers control requests on the default pipe, hands out IN packets
// when it has some and takes OUT packets. The stack does the host side:
// queues, transfer sizes, halts, completions, the function table.
//
// Threads and locks (the contract both sides keep):
// - The stack calls a model's operations on a thread of its own (the
//   device's worker), one call at a time for one device, never while it
//   holds a stack lock. A model therefore needs no lock against the stack;
//   it needs its own lock only for state that its own threads or a test
//   thread touch (queued data, knobs).
// - The model calls into the stack only through the DeviceHost it gets in
//   OnPlugged. Those calls only post work and never block; they are safe
//   from any thread, also from inside one of the model's operations.
// - After OnUnplugged returns the stack calls nothing on the model again.
//   DeviceHost calls after that are ignored (the host object stays valid
//   for the life of the process, also after the stack shuts down).
//
// This header does not include windows.h on purpose: models are plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace usbhost {

// The 8-byte setup packet, fields in wire order (little-endian on the wire).
struct SetupPacket {
  uint8_t bmRequestType;  // bit 7: 1 device-to-host (IN); bits 6-5: 0 standard,
                          // 1 class, 2 vendor; bits 4-0: 0 device, 1 interface,
                          // 2 endpoint recipient
  uint8_t bRequest;       // e.g. 0x20 SET_LINE_CODING, 0x22 SET_CONTROL_LINE_STATE
  uint16_t wValue;
  uint16_t wIndex;        // interface number or endpoint address for such recipients
  uint16_t wLength;       // bytes of the data stage
};

enum class ControlStatus {
  Ack,    // request done; for IN requests the answer is in inData
  Stall,  // protocol stall: this request fails with a stall, the default
          // pipe stays usable (the next setup clears it, as on hardware)
};

enum class InStatus {
  Packet,   // 'packet' holds the next packet (may be empty: a zero-length packet)
  Nothing,  // no data now; call DeviceHost::InAvailable when there is
  Stall,    // the endpoint answers STALL: the stack halts it
};

enum class OutStatus {
  Accepted,  // the packet was taken
  Busy,      // NAK: hold the packet back; the stack offers the same packet
             // again after DeviceHost::OutReady for this endpoint (backpressure)
  Stall,     // the endpoint answers STALL: the stack halts it
};

// The stack's side, handed to the model at plug-in. Not owned by the model.
class DeviceHost {
 public:
  // The endpoint (address with bit 7 set, e.g. 0x81) has IN data to offer.
  // The stack then calls PullIn on its worker for the pending transfers of
  // that endpoint. Edge-triggered: call it whenever data was added; extra
  // calls are harmless.
  virtual void InAvailable(uint8_t endpointAddress) = 0;
  // An OUT endpoint that answered Busy can take data again.
  virtual void OutReady(uint8_t endpointAddress) = 0;
  // Halt the endpoint now, as if it had answered STALL: pending and later
  // transfers on it fail with a stall until the host resets the pipe and
  // clears the endpoint's halt feature.
  virtual void Halt(uint8_t endpointAddress) = 0;
  // The stack's id of this device: the key of the host API (usbhost_host.h)
  // for faults, records and unplug.
  virtual uint32_t DeviceId() const = 0;

 protected:
  ~DeviceHost() = default;
};

// What a simulated device implements. The stack holds the model through a
// shared_ptr from plug-in until the unplug is done.
class DeviceModel {
 public:
  virtual ~DeviceModel() = default;

  // ---- descriptors ------------------------------------------------------
  // The 18-byte standard device descriptor (bLength 18, bDescriptorType 1).
  // bNumConfigurations tells how many configurations there are (at least 1);
  // the stack activates the first one.
  virtual std::vector<uint8_t> DeviceDescriptor() = 0;
  // All bytes of configuration 'index' (0-based), as GET_DESCRIPTOR
  // (configuration) returns them: the 9-byte configuration descriptor with
  // wTotalLength, then every interface descriptor (each alternate setting
  // its own), each followed by its class-specific descriptors and its
  // bNumEndpoints endpoint descriptors. The stack parses them into its
  // records; a malformed set (lengths that overrun, an interface whose
  // endpoint count does not match) makes the plug-in fail.
  virtual std::vector<uint8_t> ConfigurationDescriptor(uint8_t index) = 0;

  // ---- lifetime -----------------------------------------------------------
  // First call, before any other: the device is on the bus. 'host' stays
  // valid (see above); keep it to call InAvailable and friends.
  virtual void OnPlugged(DeviceHost* host) { (void)host; }
  // Last call: the device was pulled. The stack has marked the device gone
  // and will fail its transfers; stop timers and threads that call 'host'.
  virtual void OnUnplugged() {}

  // ---- default pipe ---------------------------------------------------------
  // Every control request on the default pipe except the ones the stack
  // answers itself, which never reach this call:
  //   GET_DESCRIPTOR device (type 1) and configuration (type 2): answered
  //     from DeviceDescriptor() / ConfigurationDescriptor(), cut to wLength;
  //   SET_INTERFACE: OnSetInterface below;
  //   CLEAR_FEATURE and SET_FEATURE: OnClearFeature below / the stack.
  // Class and vendor requests (the CDC ones) and the remaining standard
  // requests (string descriptors, GET_STATUS, ...) come here.
  // outData: the data stage of a host-to-device request (wLength bytes).
  // inData: for a device-to-host request, fill at most wLength bytes (more is
  //   cut); fewer makes a short transfer.
  // The default answer stalls, as a device does for a request it does not know.
  virtual ControlStatus OnControlRequest(const SetupPacket& setup,
                                         std::span<const uint8_t> outData,
                                         std::vector<uint8_t>& inData) {
    (void)setup;
    (void)outData;
    (void)inData;
    return ControlStatus::Stall;
  }
  // SET_INTERFACE for an alternate setting that exists (the stack stalls
  // unknown ones itself). FALSE stalls the request; TRUE makes the stack
  // switch the interface's active alternate setting.
  virtual bool OnSetInterface(uint8_t interfaceNumber, uint8_t alternateSetting) {
    (void)interfaceNumber;
    (void)alternateSetting;
    return true;
  }
  // CLEAR_FEATURE. recipient: 0 device, 1 interface, 2 endpoint; feature 0
  // with recipient 2 is ENDPOINT_HALT of the endpoint whose address is
  // 'index'. FALSE stalls the request; TRUE with ENDPOINT_HALT makes the stack
  // clear the endpoint's halt (the device side of a halt; the host side is
  // cleared by the client's reset-pipe call).
  virtual bool OnClearFeature(uint8_t recipient, uint16_t feature, uint16_t index) {
    (void)recipient;
    (void)feature;
    (void)index;
    return true;
  }

  // ---- bulk and interrupt endpoints -------------------------------------------
  // The stack needs the next IN packet of the endpoint (address with bit 7
  // set). maxLength is the endpoint's wMaxPacketSize: a device never learns
  // how much room the host's transfer has left, so a model sends what it
  // has, up to that size, and must not cut a packet to fit a transfer.
  // Put one packet in 'packet' (it arrives empty); a packet handed over is
  // gone from the device. Packets must respect USB framing: a packet shorter
  // than wMaxPacketSize, also an empty one, ends the transfer; a full packet
  // lets the transfer wait for more. So a model that ends a burst exactly on
  // a packet boundary offers a zero-length packet after it. A packet longer
  // than the room left in the transfer (or than wMaxPacketSize) is babble:
  // the transfer fails with a data overrun and keeps what fitted (the room
  // left, at most wMaxPacketSize bytes); the rest of that packet is lost,
  // as on the bus.
  // Also called for isochronous IN endpoints, once per frame, with the same
  // maxLength (Nothing then gives an empty frame; a packet longer than the
  // frame's length is an overrun of that frame).
  virtual InStatus PullIn(uint8_t endpointAddress, size_t maxLength,
                          std::vector<uint8_t>& packet) {
    (void)endpointAddress;
    (void)maxLength;
    (void)packet;
    return InStatus::Nothing;
  }
  // One OUT packet for the endpoint (address with bit 7 clear), at most
  // wMaxPacketSize bytes; a transfer of N bytes arrives as its packets in
  // order, a zero-length transfer as one empty packet. The transfer
  // completes when its last packet was Accepted.
  virtual OutStatus TakeOut(uint8_t endpointAddress, std::span<const uint8_t> packet) {
    (void)endpointAddress;
    (void)packet;
    return OutStatus::Accepted;
  }
};

}  // namespace usbhost
