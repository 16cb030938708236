// A USB device that a test scripts: declared interfaces and endpoints,
// queued IN data, held-back or stalled OUT, scripted control answers, and
// the stack's fault injection and records at hand.
//
// Threads: the stack calls the DeviceModel operations on its worker; the
// test calls the rest from any thread. One internal lock guards the script;
// it is never held while calling into the stack.
//
// The fault and record helpers forward to the host API
// (platform/usbhost/usbhost_host.h) with this device's id, so they work
// only between PlugIn and usbhost::Shutdown. Endpoint 0x00 names the
// default pipe there.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/usbhost/usbhost_host.h"
#include "sim/descriptors.h"
#include "platform/usbhost/device_model.h"

namespace sim {

class ScriptedDevice : public usbhost::DeviceModel,
                       public std::enable_shared_from_this<ScriptedDevice> {
 public:
  static std::shared_ptr<ScriptedDevice> Create(const DeviceSpec& spec);
  explicit ScriptedDevice(const DeviceSpec& spec);

  // ---- bus --------------------------------------------------------------------
  usbhost::DeviceId PlugIn(const usbhost::PlugOptions& options = {});
  BOOL Unplug();
  usbhost::DeviceId Id() const;  // 0 before plug-in
  bool SawUnplug() const;        // OnUnplugged was called
  const DeviceSpec& Spec() const { return m_spec; }
  // From now on GET_DESCRIPTOR answers with these bytes instead of the ones
  // built from the DeviceSpec (which still gives the packet sizes the
  // script uses): a device whose descriptors lie, are cut short or malformed.
  // Empty: back to the built ones. Takes effect at the next plug-in.
  void SetDeviceDescriptor(std::vector<uint8_t> bytes);
  void SetConfigurationDescriptor(std::vector<uint8_t> bytes);

  // ---- IN endpoints -------------------------------------------------------------
  // A burst: cut into packets of the endpoint's wMaxPacketSize; it ends with a
  // short packet, or with a zero-length packet when its length is a multiple
  // of the packet size (an empty burst is one zero-length packet).
  void QueueIn(uint8_t endpoint, const std::vector<uint8_t>& bytes);
  // One packet exactly as given; longer than wMaxPacketSize is babble.
  void QueueInPacket(uint8_t endpoint, const std::vector<uint8_t>& packet);
  // After the packets queued so far, the endpoint answers STALL once.
  void QueueInStall(uint8_t endpoint);
  size_t QueuedInPackets(uint8_t endpoint) const;
  // A standing answer: from now on every pull of the endpoint answers STALL
  // (RepeatInStall) or a copy of this packet (RepeatInPacket), and what is
  // queued waits behind it, until StopRepeat. A device stuck in one fault.
  void RepeatInStall(uint8_t endpoint);
  void RepeatInPacket(uint8_t endpoint, const std::vector<uint8_t>& packet);
  void StopRepeat(uint8_t endpoint);

  // ---- OUT endpoints ------------------------------------------------------------
  std::vector<uint8_t> OutData(uint8_t endpoint) const;  // every byte taken, in order
  std::vector<std::vector<uint8_t>> OutPackets(uint8_t endpoint) const;
  // While busy the endpoint NAKs (backpressure); clearing lets the stack go
  // on. With takeFirst, the endpoint still takes that many packets before it
  // starts to NAK, so a transfer can be caught halfway.
  void SetOutBusy(uint8_t endpoint, bool busy, size_t takeFirst = 0);
  // The next OUT packet on the endpoint is answered with STALL.
  void StallNextOut(uint8_t endpoint);
  // While set, every OUT packet on the endpoint is answered with STALL.
  void SetOutStalled(uint8_t endpoint, bool stalled);
  // Loopback: every packet the OUT endpoint takes is queued on the IN
  // endpoint as a burst of its own (QueueIn framing), so the host reads back
  // exactly what reached the device.
  void EchoOut(uint8_t outEndpoint, uint8_t inEndpoint);

  // ---- default pipe -------------------------------------------------------------
  // A scripted answer: the first answer whose given fields (-1: any) match a
  // request is used, and used up unless sticky.
  struct ControlAnswer {
    int bmRequestType = -1;
    int bRequest = -1;
    int wValue = -1;
    int wIndex = -1;
    usbhost::ControlStatus status = usbhost::ControlStatus::Ack;
    std::vector<uint8_t> inData;
    bool sticky = false;
  };
  void AnswerControl(const ControlAnswer& answer);
  // A request no answer matches is "unexpected": it is printed
  // ("scripted: unexpected control request ...") and counted, and then
  // acknowledged when it is host-to-device and stalled when it asks for data;
  // in strict mode it is always stalled.
  void SetStrictControl(bool strict);
  size_t UnexpectedControlCount() const;
  struct ControlCall {
    usbhost::SetupPacket setup;
    std::vector<uint8_t> outData;
  };
  std::vector<ControlCall> ControlCalls() const;  // as the model saw them
  void SetSetInterfaceResult(bool ok);  // FALSE stalls SET_INTERFACE
  void SetClearFeatureResult(bool ok);  // FALSE stalls CLEAR_FEATURE
  std::vector<std::pair<uint8_t, uint8_t>> SetInterfaceCalls() const;  // (interface, alternate)

  // ---- halts and the stack's fault injection ---------------------------------------
  void Halt(uint8_t endpoint);  // halted now, until reset pipe + clear feature
  uint32_t StallNext(uint8_t endpoint, uint32_t count = 1);
  uint32_t FailNext(uint8_t endpoint, DWORD usbError, uint32_t count = 1);
  uint32_t DelayNext(uint8_t endpoint, DWORD ms = 0, uint32_t count = 1);  // 0: until Release
  uint32_t NeverComplete(uint8_t endpoint, uint32_t count = 1);
  uint32_t RefuseNext(uint8_t endpoint, uint32_t count = 1);  // the issue entry returns null
  // Default-pipe requests with this bRequest (0x0B SET_INTERFACE, ...) fail.
  uint32_t FailRequest(uint8_t bRequest, DWORD usbError, uint32_t count = 1);
  size_t Release(uint8_t endpoint = 0xFF);
  void FailGetDeviceInfo(bool fails);

  // ---- records (the stack's) ----------------------------------------------------------
  std::vector<usbhost::TransferRecord> Transfers() const;  // the client's, in issue order
  std::vector<usbhost::TransferRecord> TransfersOn(uint8_t endpoint) const;
  std::vector<usbhost::TransferRecord> ControlRequests() const;  // the client's

  // ---- DeviceModel -----------------------------------------------------------------------
  std::vector<uint8_t> DeviceDescriptor() override;
  std::vector<uint8_t> ConfigurationDescriptor(uint8_t index) override;
  void OnPlugged(usbhost::DeviceHost* host) override;
  void OnUnplugged() override;
  usbhost::ControlStatus OnControlRequest(const usbhost::SetupPacket& setup,
                                          std::span<const uint8_t> outData,
                                          std::vector<uint8_t>& inData) override;
  bool OnSetInterface(uint8_t interfaceNumber, uint8_t alternateSetting) override;
  bool OnClearFeature(uint8_t recipient, uint16_t feature, uint16_t index) override;
  usbhost::InStatus PullIn(uint8_t endpointAddress, size_t maxLength,
                           std::vector<uint8_t>& packet) override;
  usbhost::OutStatus TakeOut(uint8_t endpointAddress, std::span<const uint8_t> packet) override;

 private:
  struct InItem {
    bool stall = false;
    std::vector<uint8_t> packet;
  };
  uint16_t MaxPacketOf(uint8_t endpoint) const;
  void QueueBurstLocked(uint8_t endpoint, const uint8_t* bytes, size_t size);
  uint32_t AddRule(uint8_t endpoint, usbhost::FaultAction action, DWORD error, DWORD ms,
                   uint32_t count, int request = -1);

  const DeviceSpec m_spec;
  mutable std::mutex m_mu;
  std::vector<uint8_t> m_deviceBytes;  // empty: built from m_spec
  std::vector<uint8_t> m_configBytes;
  usbhost::DeviceHost* m_host = nullptr;
  bool m_unplugged = false;
  std::map<uint8_t, std::deque<InItem>> m_in;
  std::map<uint8_t, InItem> m_inRepeat;  // standing answers
  std::map<uint8_t, std::vector<std::vector<uint8_t>>> m_out;
  std::map<uint8_t, bool> m_outBusy;
  std::map<uint8_t, size_t> m_outTakeFirst;  // packets still taken while busy
  std::map<uint8_t, int> m_outStalls;
  std::map<uint8_t, bool> m_outStalled;
  std::map<uint8_t, uint8_t> m_echo;  // OUT endpoint -> IN endpoint
  std::vector<ControlAnswer> m_answers;
  std::vector<ControlCall> m_controlCalls;
  bool m_strict = false;
  size_t m_unexpected = 0;
  bool m_setInterfaceOk = true;
  bool m_clearFeatureOk = true;
  std::vector<std::pair<uint8_t, uint8_t>> m_setInterfaceCalls;
};

}  // namespace sim
