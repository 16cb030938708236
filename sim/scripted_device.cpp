/*
 * A scriptable device model for the simulated USB host. A test queues IN packets, stalls and
 * standing repeats per endpoint, scripts how OUT packets are taken (stalled, busy, echoed to an IN
 * endpoint) and how control requests are answered, then reads back what the host sent. The stack
 * calls PullIn, TakeOut, OnControlRequest and the other DeviceModel hooks, and these read the same
 * per-endpoint maps that the test-side setters fill, all under the one mutex m_mu. Setters that
 * make IN data or OUT room available copy m_host under the lock and notify the host only after
 * releasing it. Fault rules, held transfers and transfer records go through the usbhost functions
 * keyed by Id().
 */
#include "sim/scripted_device.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/kernel/kernel_host.h"

namespace sim {

using usbhost::ControlStatus;
using usbhost::DeviceHost;
using usbhost::InStatus;
using usbhost::OutStatus;
using usbhost::SetupPacket;

// PlugIn calls shared_from_this, which needs the object to be owned by a shared_ptr; Create is the
// way to get one.
std::shared_ptr<ScriptedDevice> ScriptedDevice::Create(const DeviceSpec& spec) {
  return std::make_shared<ScriptedDevice>(spec);
}

ScriptedDevice::ScriptedDevice(const DeviceSpec& spec) : m_spec(spec) {}

usbhost::DeviceId ScriptedDevice::PlugIn(const usbhost::PlugOptions& options) {
  return usbhost::PlugIn(shared_from_this(), options);
}

BOOL ScriptedDevice::Unplug() { return usbhost::Unplug(Id()); }

// Returns 0 until OnPlugged has stored a host; OnUnplugged does not clear m_host, so the last id
// stays readable after an unplug.
usbhost::DeviceId ScriptedDevice::Id() const {
  std::lock_guard<std::mutex> g(m_mu);
  return m_host ? m_host->DeviceId() : 0;
}

bool ScriptedDevice::SawUnplug() const {
  std::lock_guard<std::mutex> g(m_mu);
  return m_unplugged;
}

// The mask keeps the low 11 bits of wMaxPacketSize, dropping the high-bandwidth transaction bits:
// 0x1400 gives 1024. An endpoint missing from the spec falls back to 64.
uint16_t ScriptedDevice::MaxPacketOf(uint8_t endpoint) const {
  for (const InterfaceSpec& i : m_spec.interfaces) {
    for (const EndpointSpec& e : i.endpoints) {
      if (e.address == endpoint) return e.maxPacket & 0x7FF;
    }
  }
  return 64;
}

// ---- IN ------------------------------------------------------------------------------
void ScriptedDevice::QueueBurstLocked(uint8_t endpoint, const uint8_t* bytes, size_t size) {
  const size_t mp = MaxPacketOf(endpoint);
  auto& q = m_in[endpoint];
  size_t off = 0;
  // The mp > 0 test stops an endless loop when the size field is 0; the whole burst then goes out
  // as one packet.
  while (size - off >= mp && mp > 0) {
    q.push_back({false, std::vector<uint8_t>(bytes + off, bytes + off + mp)});
    off += mp;
  }
  // The short (possibly empty) packet that ends the burst.
  q.push_back({false, std::vector<uint8_t>(bytes + off, bytes + size)});
}

void ScriptedDevice::QueueIn(uint8_t endpoint, const std::vector<uint8_t>& bytes) {
  DeviceHost* host;
  {
    std::lock_guard<std::mutex> g(m_mu);
    QueueBurstLocked(endpoint, bytes.data(), bytes.size());
    host = m_host;
  }
  if (host) host->InAvailable(endpoint);
}

void ScriptedDevice::QueueInPacket(uint8_t endpoint, const std::vector<uint8_t>& packet) {
  DeviceHost* host;
  {
    std::lock_guard<std::mutex> g(m_mu);
    m_in[endpoint].push_back({false, packet});
    host = m_host;
  }
  if (host) host->InAvailable(endpoint);
}

void ScriptedDevice::QueueInStall(uint8_t endpoint) {
  DeviceHost* host;
  {
    std::lock_guard<std::mutex> g(m_mu);
    m_in[endpoint].push_back({true, {}});
    host = m_host;
  }
  if (host) host->InAvailable(endpoint);
}

void ScriptedDevice::RepeatInStall(uint8_t endpoint) {
  DeviceHost* host;
  {
    std::lock_guard<std::mutex> g(m_mu);
    // The standing answer replaces any earlier one for this endpoint and, in PullIn, comes before
    // the queue until StopRepeat; queued items stay where they are.
    m_inRepeat[endpoint] = {true, {}};
    host = m_host;
  }
  // The host keeps polling an IN endpoint: transfers waiting there meet the
  // stall at once.
  if (host) host->InAvailable(endpoint);
}

void ScriptedDevice::RepeatInPacket(uint8_t endpoint, const std::vector<uint8_t>& packet) {
  DeviceHost* host;
  {
    std::lock_guard<std::mutex> g(m_mu);
    m_inRepeat[endpoint] = {false, packet};
    host = m_host;
  }
  if (host) host->InAvailable(endpoint);
}

void ScriptedDevice::StopRepeat(uint8_t endpoint) {
  DeviceHost* host;
  {
    std::lock_guard<std::mutex> g(m_mu);
    m_inRepeat.erase(endpoint);
    host = m_host;
  }
  // Transfers that the repeat kept waiting go on with the queue.
  if (host) host->InAvailable(endpoint);
}

// Counts queue items, stall markers included. A 130-byte QueueIn at mp 64 counts as 3.
size_t ScriptedDevice::QueuedInPackets(uint8_t endpoint) const {
  std::lock_guard<std::mutex> g(m_mu);
  auto it = m_in.find(endpoint);
  return it == m_in.end() ? 0 : it->second.size();
}

// A standing repeat wins and is handed out again on every pull without being consumed. Otherwise
// the oldest queued item is popped, and a stall marker is used up just like a packet.
InStatus ScriptedDevice::PullIn(uint8_t endpoint, size_t maxLength, std::vector<uint8_t>& packet) {
  (void)maxLength;  // an oversize packet is handed over as it is: babble
  std::lock_guard<std::mutex> g(m_mu);
  auto standing = m_inRepeat.find(endpoint);
  if (standing != m_inRepeat.end()) {
    if (standing->second.stall) return InStatus::Stall;
    packet = standing->second.packet;
    return InStatus::Packet;
  }
  auto& q = m_in[endpoint];
  if (q.empty()) return InStatus::Nothing;
  InItem item = std::move(q.front());
  q.pop_front();
  if (item.stall) return InStatus::Stall;
  packet = std::move(item.packet);
  return InStatus::Packet;
}

// ---- OUT ---------------------------------------------------------------------------------
std::vector<uint8_t> ScriptedDevice::OutData(uint8_t endpoint) const {
  std::lock_guard<std::mutex> g(m_mu);
  std::vector<uint8_t> v;
  auto it = m_out.find(endpoint);
  if (it != m_out.end()) {
    for (const auto& p : it->second) v.insert(v.end(), p.begin(), p.end());
  }
  return v;
}

std::vector<std::vector<uint8_t>> ScriptedDevice::OutPackets(uint8_t endpoint) const {
  std::lock_guard<std::mutex> g(m_mu);
  auto it = m_out.find(endpoint);
  return it == m_out.end() ? std::vector<std::vector<uint8_t>>() : it->second;
}

// While busy, TakeOut still accepts the next takeFirst packets and then answers Busy. With
// takeFirst 2, the third packet is refused. Clearing busy resets the count and calls OutReady so
// the host retries.
void ScriptedDevice::SetOutBusy(uint8_t endpoint, bool busy, size_t takeFirst) {
  DeviceHost* host;
  {
    std::lock_guard<std::mutex> g(m_mu);
    m_outBusy[endpoint] = busy;
    m_outTakeFirst[endpoint] = busy ? takeFirst : 0;
    host = m_host;
  }
  if (!busy && host) host->OutReady(endpoint);
}

// Each call adds one stall that a single later TakeOut uses up.
void ScriptedDevice::StallNextOut(uint8_t endpoint) {
  std::lock_guard<std::mutex> g(m_mu);
  m_outStalls[endpoint]++;
}

void ScriptedDevice::SetOutStalled(uint8_t endpoint, bool stalled) {
  std::lock_guard<std::mutex> g(m_mu);
  m_outStalled[endpoint] = stalled;
}

void ScriptedDevice::EchoOut(uint8_t outEndpoint, uint8_t inEndpoint) {
  std::lock_guard<std::mutex> g(m_mu);
  m_echo[outEndpoint] = inEndpoint;
}

// The checks run in this order: the standing stall, then counted stalls, then busy. A packet
// refused by any of them is not recorded.
OutStatus ScriptedDevice::TakeOut(uint8_t endpoint, std::span<const uint8_t> packet) {
  DeviceHost* host = nullptr;
  uint8_t echoTo = 0;
  {
    std::lock_guard<std::mutex> g(m_mu);
    if (m_outStalled[endpoint]) return OutStatus::Stall;
    if (m_outStalls[endpoint] > 0) {
      m_outStalls[endpoint]--;
      return OutStatus::Stall;
    }
    if (m_outBusy[endpoint]) {
      if (m_outTakeFirst[endpoint] == 0) return OutStatus::Busy;
      m_outTakeFirst[endpoint]--;
    }
    // Only accepted packets are recorded, and they are recorded whole, echoed or not.
    m_out[endpoint].emplace_back(packet.begin(), packet.end());
    auto echo = m_echo.find(endpoint);
    if (echo != m_echo.end()) {
      echoTo = echo->second;
      // Each OUT packet is echoed as its own burst. At the same packet size, a 64-byte packet
      // comes back as 64 bytes followed by a zero-length packet.
      QueueBurstLocked(echoTo, packet.data(), packet.size());
      host = m_host;
    }
  }
  // Posting only: safe from inside a model call.
  if (host) host->InAvailable(echoTo);
  return OutStatus::Accepted;
}

// ---- default pipe ----------------------------------------------------------------------------
void ScriptedDevice::AnswerControl(const ControlAnswer& answer) {
  std::lock_guard<std::mutex> g(m_mu);
  m_answers.push_back(answer);
}

void ScriptedDevice::SetStrictControl(bool strict) {
  std::lock_guard<std::mutex> g(m_mu);
  m_strict = strict;
}

size_t ScriptedDevice::UnexpectedControlCount() const {
  std::lock_guard<std::mutex> g(m_mu);
  return m_unexpected;
}

std::vector<ScriptedDevice::ControlCall> ScriptedDevice::ControlCalls() const {
  std::lock_guard<std::mutex> g(m_mu);
  return m_controlCalls;
}

void ScriptedDevice::SetSetInterfaceResult(bool ok) {
  std::lock_guard<std::mutex> g(m_mu);
  m_setInterfaceOk = ok;
}

void ScriptedDevice::SetClearFeatureResult(bool ok) {
  std::lock_guard<std::mutex> g(m_mu);
  m_clearFeatureOk = ok;
}

std::vector<std::pair<uint8_t, uint8_t>> ScriptedDevice::SetInterfaceCalls() const {
  std::lock_guard<std::mutex> g(m_mu);
  return m_setInterfaceCalls;
}

// Every request is recorded before any matching. An answer field below zero matches any value, and
// a non-sticky answer is used once. A request with no match is counted and printed to the debug
// output, then stalled if strict or device-to-host, otherwise acknowledged. So 0xA1 stalls, while
// 0x21 is acked when strict is off.
ControlStatus ScriptedDevice::OnControlRequest(const SetupPacket& s,
                                               std::span<const uint8_t> outData,
                                               std::vector<uint8_t>& inData) {
  std::lock_guard<std::mutex> g(m_mu);
  m_controlCalls.push_back({s, std::vector<uint8_t>(outData.begin(), outData.end())});
  for (auto it = m_answers.begin(); it != m_answers.end(); ++it) {
    const ControlAnswer& a = *it;
    if ((a.bmRequestType >= 0 && a.bmRequestType != s.bmRequestType) ||
        (a.bRequest >= 0 && a.bRequest != s.bRequest) || (a.wValue >= 0 && a.wValue != s.wValue) ||
        (a.wIndex >= 0 && a.wIndex != s.wIndex)) {
      continue;
    }
    // The status is copied before the erase because a refers into the element being removed.
    ControlStatus st = a.status;
    // The answer's bytes are handed over whatever the request's direction.
    inData = a.inData;
    if (!a.sticky) m_answers.erase(it);
    return st;
  }
  m_unexpected++;
  char line[128];
  snprintf(line, sizeof line,
           "scripted: unexpected control request %02x %02x wValue %04x wIndex %04x wLength %u\r\n",
           s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength);
  std::u16string w = kernel_host::FromUtf8(line);
  NKDbgPrintfW(u"%s", w.c_str());
  const bool toHost = (s.bmRequestType & 0x80) != 0;
  return m_strict || toHost ? ControlStatus::Stall : ControlStatus::Ack;
}

// Records the interface/alternate pair even when the configured result refuses it.
bool ScriptedDevice::OnSetInterface(uint8_t interfaceNumber, uint8_t alternateSetting) {
  std::lock_guard<std::mutex> g(m_mu);
  m_setInterfaceCalls.emplace_back(interfaceNumber, alternateSetting);
  return m_setInterfaceOk;
}

// Gives the same configured result for every recipient, feature and index.
bool ScriptedDevice::OnClearFeature(uint8_t recipient, uint16_t feature, uint16_t index) {
  (void)recipient;
  (void)feature;
  (void)index;
  std::lock_guard<std::mutex> g(m_mu);
  return m_clearFeatureOk;
}

// ---- descriptors and lifetime ----------------------------------------------------------------
void ScriptedDevice::SetDeviceDescriptor(std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> g(m_mu);
  m_deviceBytes = std::move(bytes);
}

void ScriptedDevice::SetConfigurationDescriptor(std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> g(m_mu);
  m_configBytes = std::move(bytes);
}

// Bytes set by the test, when non-empty, replace the descriptor built from the spec.
std::vector<uint8_t> ScriptedDevice::DeviceDescriptor() {
  {
    std::lock_guard<std::mutex> g(m_mu);
    if (!m_deviceBytes.empty()) return m_deviceBytes;
  }
  return BuildDeviceDescriptor(m_spec);
}

// Gives the same descriptor for every index.
std::vector<uint8_t> ScriptedDevice::ConfigurationDescriptor(uint8_t index) {
  (void)index;
  {
    std::lock_guard<std::mutex> g(m_mu);
    if (!m_configBytes.empty()) return m_configBytes;
  }
  return BuildConfigurationDescriptor(m_spec);
}

// Resets m_unplugged so that SawUnplug reads false again after a replug.
void ScriptedDevice::OnPlugged(DeviceHost* host) {
  std::lock_guard<std::mutex> g(m_mu);
  m_host = host;
  m_unplugged = false;
}

void ScriptedDevice::OnUnplugged() {
  std::lock_guard<std::mutex> g(m_mu);
  m_unplugged = true;
}

// ---- faults and records -------------------------------------------------------------------------
void ScriptedDevice::Halt(uint8_t endpoint) {
  DeviceHost* host;
  {
    std::lock_guard<std::mutex> g(m_mu);
    host = m_host;
  }
  if (host) host->Halt(endpoint);
}

// The rule is keyed by Id(), so it only reaches the device once it is plugged in. FailRequest
// passes endpoint 0x00 together with the bRequest to match.
uint32_t ScriptedDevice::AddRule(uint8_t endpoint, usbhost::FaultAction action, DWORD error,
                                 DWORD ms, uint32_t count, int request) {
  usbhost::FaultRule r;
  r.endpoint = endpoint;
  r.request = request;
  r.action = action;
  r.error = error;
  r.delayMs = ms;
  r.count = count;
  return usbhost::AddFault(Id(), r);
}

uint32_t ScriptedDevice::StallNext(uint8_t endpoint, uint32_t count) {
  return AddRule(endpoint, usbhost::FaultAction::Stall, 0, 0, count);
}

uint32_t ScriptedDevice::FailNext(uint8_t endpoint, DWORD usbError, uint32_t count) {
  return AddRule(endpoint, usbhost::FaultAction::Fail, usbError, 0, count);
}

uint32_t ScriptedDevice::DelayNext(uint8_t endpoint, DWORD ms, uint32_t count) {
  return AddRule(endpoint, usbhost::FaultAction::Delay, 0, ms, count);
}

uint32_t ScriptedDevice::NeverComplete(uint8_t endpoint, uint32_t count) {
  return AddRule(endpoint, usbhost::FaultAction::Never, 0, 0, count);
}

uint32_t ScriptedDevice::RefuseNext(uint8_t endpoint, uint32_t count) {
  return AddRule(endpoint, usbhost::FaultAction::Refuse, 0, 0, count);
}

uint32_t ScriptedDevice::FailRequest(uint8_t bRequest, DWORD usbError, uint32_t count) {
  return AddRule(0x00, usbhost::FaultAction::Fail, usbError, 0, count, bRequest);
}

size_t ScriptedDevice::Release(uint8_t endpoint) { return usbhost::ReleaseHeld(Id(), endpoint); }

void ScriptedDevice::FailGetDeviceInfo(bool fails) { usbhost::SetDeviceInfoFails(Id(), fails); }

// Keeps only records whose byStack is false.
std::vector<usbhost::TransferRecord> ScriptedDevice::Transfers() const {
  std::vector<usbhost::TransferRecord> v;
  for (auto& r : usbhost::Transfers(Id())) {
    if (!r.byStack) v.push_back(std::move(r));
  }
  return v;
}

// Filters Transfers() further to a single endpoint.
std::vector<usbhost::TransferRecord> ScriptedDevice::TransfersOn(uint8_t endpoint) const {
  std::vector<usbhost::TransferRecord> v;
  for (auto& r : Transfers()) {
    if (r.endpoint == endpoint) v.push_back(std::move(r));
  }
  return v;
}

// Like Transfers, drops the records marked byStack.
std::vector<usbhost::TransferRecord> ScriptedDevice::ControlRequests() const {
  std::vector<usbhost::TransferRecord> v;
  for (auto& r : usbhost::ControlRequests(Id())) {
    if (!r.byStack) v.push_back(std::move(r));
  }
  return v;
}

}  // namespace sim
