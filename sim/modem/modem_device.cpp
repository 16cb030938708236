/*
 * Presents AtModem to a host stack as a USB device with three vendor-class serial interfaces, one
 * mass-storage interface that accepts and discards traffic, and an interrupt endpoint for port 0's
 * line state. Every entry point takes m_lock, feeds the modem, then calls DrainLocked, which moves
 * modem output into per-port IN queues, queues SERIAL_STATE notifications and returns call data
 * for the far end. That data is handed to the peer only after the lock is released. A timer thread
 * runs only when the device uses its own steady clock; with an injected clock the owner calls
 * Poll.
 */
#include "sim/modem/modem_device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#ifndef HALLICOR_VENDOR_ID
#error "HALLICOR_VENDOR_ID comes from the build (CMake cache variable)"
#endif

namespace sim {

using usbhost::ControlStatus;
using usbhost::DeviceHost;
using usbhost::InStatus;
using usbhost::OutStatus;
using usbhost::SetupPacket;

namespace {

// bRequest values for the CDC serial requests and for the mass-storage Bulk-Only reset and Get Max
// LUN.
constexpr uint8_t kSetLineCoding = 0x20;
constexpr uint8_t kGetLineCoding = 0x21;
constexpr uint8_t kSetControlLineState = 0x22;
constexpr uint8_t kSendBreak = 0x23;
constexpr uint8_t kStorageReset = 0xFF;
constexpr uint8_t kStorageGetMaxLun = 0xFE;

// Storage pipes: IN transfers here get Nothing and OUT packets are accepted and dropped, with no
// complaint either way.
constexpr uint8_t kStorageBulkIn = 0x85;
constexpr uint8_t kStorageBulkOut = 0x04;
// A SERIAL_STATE notification is an 8-byte setup-style header plus a 2-byte bitmap, so it fits in
// one 16-byte interrupt packet.
constexpr uint16_t kInterruptPacketSize = 16;
constexpr size_t kSerialStateSize = 10;
constexpr size_t kMaxQueuedNotifications = 64;
// Hysteresis on a port's unread IN bytes: OUT packets are refused once 256 KiB wait, for example
// when the host writes loopback data without reading, and resume only when PullIn has drained
// below 64 KiB.
constexpr size_t kInHighWater = 256 * 1024;
constexpr size_t kInLowWater = 64 * 1024;

// Seven bytes in CDC line-coding layout (four-byte little-endian rate, stop bits, parity, data
// bits); every port starts with them and GET_LINE_CODING returns them until a SET_LINE_CODING
// passes CheckLineCoding.
constexpr uint8_t kDefaultLineCoding[7] = {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};

// Returns -1 for any endpoint that is not a serial port's bulk IN, including the storage and
// interrupt endpoints.
int PortOfIn(uint8_t ep) {
  for (int i = 0; i < AtModem::kPorts; ++i) {
    if (kModemBulkIn[i] == ep) return i;
  }
  return -1;
}
int PortOfOut(uint8_t ep) {
  for (int i = 0; i < AtModem::kPorts; ++i) {
    if (kModemBulkOut[i] == ep) return i;
  }
  return -1;
}

// Appends what still fits under the traffic record's bound.
void KeepTraffic(std::string& record, const char* data, size_t size) {
  // Clamping first keeps the subtraction from wrapping; with the record 10 bytes short of the
  // limit, a 50-byte append keeps only 10.
  const size_t kept = std::min(record.size(), ModemDevice::kTrafficLimit);
  record.append(data, std::min(size, ModemDevice::kTrafficLimit - kept));
}

// Little-endian, as USB descriptors require: 0x0200 becomes 00 02.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v & 0xff));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void Interface(std::vector<uint8_t>& b, uint8_t number, uint8_t alt, uint8_t endpoints,
               uint8_t cls, uint8_t sub, uint8_t proto) {
  // Nine-byte interface descriptor (type 4) with no string index.
  b.insert(b.end(), {9, 4, number, alt, endpoints, cls, sub, proto, 0});
}
void Endpoint(std::vector<uint8_t>& b, uint8_t address, uint8_t type, uint16_t size,
              uint8_t interval) {
  // Seven-byte endpoint descriptor (type 5): address, transfer type, wMaxPacketSize, bInterval.
  b.insert(b.end(), {7, 5, address, type});
  Put16(b, size);
  b.push_back(interval);
}

std::string Hex(unsigned v) {
  char text[8];
  // Callers pass byte values, so the text is at most "0xFF" plus its terminator.
  std::snprintf(text, sizeof text, "0x%02X", v);
  return text;
}

std::vector<uint8_t> StringDescriptor(const char* text) {
  // Widens each byte to a 16-bit code unit and patches bLength at the end: "SIM0001" gives 2 + 7 *
  // 2 = 16 bytes.
  std::vector<uint8_t> d{0, 3};
  for (const char* p = text; *p; ++p) Put16(d, static_cast<uint8_t>(*p));
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

}  // namespace

uint16_t ModemVendorId() { return static_cast<uint16_t>(HALLICOR_VENDOR_ID); }

// The modem gets the injected clock, or else this device's steady clock, which the timer thread
// can wait on.
ModemDevice::ModemDevice(const ModemOptions& options)
    : m_options(options), m_modem(options.clock ? options.clock : &m_steadyClock) {
  for (auto& coding : m_lineCoding) std::memcpy(coding, kDefaultLineCoding, 7);
}

ModemDevice::~ModemDevice() {
  {
    // The flag is set under the lock because TimerLoop reads it while holding the lock; joining
    // happens after release, or the thread could never wake to exit.
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopTimer = true;
    m_host = nullptr;
  }
  m_timerWake.notify_all();
  if (m_timer.joinable()) m_timer.join();
}

// ---- descriptors ----------------------------------------------------------------

std::vector<uint8_t> ModemDevice::DeviceDescriptor() {
  // String indices 1, 2 and 3 match the cases OnControlRequest answers for GET_DESCRIPTOR.
  std::vector<uint8_t> d{18, 1};
  Put16(d, 0x0200);                 // bcdUSB
  d.insert(d.end(), {0, 0, 0, 64});  // class per interface; ep0 64 bytes
  Put16(d, ModemVendorId());
  Put16(d, kModemProductId);
  Put16(d, 0x0100);                 // bcdDevice
  d.insert(d.end(), {1, 2, 3, 1});   // strings; one configuration
  return d;
}

std::vector<uint8_t> ModemDevice::ConfigurationDescriptor(uint8_t index) {
  // The device descriptor declares one configuration, so any other index gets an empty result.
  if (index != 0) return {};
  const uint16_t bulk = m_options.maxPacketSize;
  // wTotalLength is patched below; the four interfaces count three serial ports and the storage
  // interface, whose two alternate settings share one number.
  std::vector<uint8_t> c{9, 2, 0, 0, 4, 1, 0, 0xA0, 250};
  // Serial ports are 0..2, the storage interface is kPorts; listed in
  // ascending order of interface number.
  int order[AtModem::kPorts + 1];
  for (int i = 0; i <= AtModem::kPorts; ++i) order[i] = i;
  auto number = [&](int i) {
    return i < AtModem::kPorts ? m_options.serialInterfaces[i] : m_options.storageInterface;
  };
  // Descriptors must appear in ascending interface order: serial numbers {0, 2, 3} with storage at
  // 1 give order 0, 3, 1, 2.
  std::sort(std::begin(order), std::end(order),
            [&](int a, int b) { return number(a) < number(b); });
  for (int i : order) {
    if (i == AtModem::kPorts) {
      for (uint8_t alt = 0; alt < 2; ++alt) {
        Interface(c, m_options.storageInterface, alt, 2, 0x08, 0x06, 0x50);
        Endpoint(c, kStorageBulkIn, 2, bulk, 0);
        Endpoint(c, kStorageBulkOut, 2, bulk, 0);
      }
      continue;
    }
    // Port 0 declares a third endpoint, the interrupt pipe that carries SERIAL_STATE, polled at
    // interval 5.
    Interface(c, m_options.serialInterfaces[i], 0, i == 0 ? 3 : 2, 0xFF, 0xFF, 0xFF);
    Endpoint(c, kModemBulkIn[i], 2, bulk, 0);
    Endpoint(c, kModemBulkOut[i], 2, bulk, 0);
    if (i == 0) Endpoint(c, kModemInterruptEndpoint, 3, kInterruptPacketSize, 5);
  }
  // Only now is the total size known: header, interfaces and endpoints together.
  c[2] = static_cast<uint8_t>(c.size() & 0xff);
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

// ---- lifetime -------------------------------------------------------------------------

void ModemDevice::OnPlugged(DeviceHost* host) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_host = host;
  m_stopTimer = false;
  // Lets the host see the current DCD/DSR state as soon as it plugs in.
  if (m_options.serialStateAtPlugIn) QueueSerialStateLocked(m_modem.LineState());
  // The timer waits on steady_clock time points, which only matches the model's time when the
  // modem uses this device's steady clock.
  if (!m_options.clock && !m_timer.joinable()) m_timer = std::thread([this] { TimerLoop(); });
}

void ModemDevice::OnUnplugged() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_host = nullptr;
    m_stopTimer = true;
  }
  m_timerWake.notify_all();
  // After join the thread is no longer joinable, so a later OnPlugged starts a fresh one.
  if (m_timer.joinable()) m_timer.join();
}

// Holds m_lock except while waiting or delivering; with no deadline it sleeps until DrainLocked or
// a stop notifies it, and a spurious wake simply loops to re-check.
void ModemDevice::TimerLoop() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_stopTimer) {
    const std::optional<uint64_t> deadline = m_modem.NextDeadline();
    if (!deadline) {
      m_timerWake.wait(lock);
    } else if (m_steadyClock.NowMs() < *deadline) {
      // The steady model clock counts steady_clock milliseconds.
      m_timerWake.wait_until(lock, std::chrono::steady_clock::time_point(
                                       std::chrono::milliseconds(*deadline)));
    } else {
      m_modem.Poll();
      const std::string peer = DrainLocked();
      // Delivered unlocked so a peer that calls back into PeerSend does not deadlock on the
      // non-recursive mutex.
      lock.unlock();
      DeliverToPeer(peer);
      lock.lock();
    }
  }
}

// ---- default pipe ------------------------------------------------------------------------

ControlStatus ModemDevice::OnControlRequest(const SetupPacket& setup,
                                            std::span<const uint8_t> outData,
                                            std::vector<uint8_t>& inData) {
  std::string peer;
  ControlStatus status = ControlStatus::Stall;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Bits 5-6 of bmRequestType select standard (0x00) or class (0x20); vendor requests fall
    // through and stall.
    const uint8_t kind = setup.bmRequestType & 0x60;
    if (kind == 0x20) {
      status = ClassRequestLocked(setup, outData, inData);
      peer = DrainLocked();
    } else if (kind == 0x00 && setup.bmRequestType == 0x80 && setup.bRequest == 6 &&
               (setup.wValue >> 8) == 3) {
      // GET_DESCRIPTOR (string)
      switch (setup.wValue & 0xff) {
        // The language-ID list: one entry, 0x0409.
        case 0: inData = {4, 3, 0x09, 0x04}; break;
        case 1: inData = StringDescriptor("Simulated"); break;
        case 2: inData = StringDescriptor("USB wireless modem"); break;
        case 3: inData = StringDescriptor("SIM0001"); break;
        // Returning here releases the guard; peer is still empty, so skipping DeliverToPeer loses
        // nothing.
        default: return ControlStatus::Stall;
      }
      status = ControlStatus::Ack;
    } else if (setup.bmRequestType == 0x00 && setup.bRequest == 9) {
      status = ControlStatus::Ack;  // SET_CONFIGURATION
    } else if ((setup.bmRequestType & 0x80) && setup.bRequest == 0) {
      // Two zero status bytes for any recipient.
      inData = {0, 0};  // GET_STATUS
      status = ControlStatus::Ack;
    }
  }
  DeliverToPeer(peer);
  return status;
}

int ModemDevice::PortOfInterface(uint16_t itf) const {
  for (int port = 0; port < AtModem::kPorts; ++port) {
    if (m_options.serialInterfaces[port] == itf) return port;
  }
  return -1;
}

bool ModemDevice::CheckLineCoding(const SetupPacket& setup, std::span<const uint8_t> coding) {
  // Only the format bytes are checked; the rate in bytes 0-3 is stored as given.
  if (setup.wLength != 7 || coding.size() != 7) {
    Complain("SET_LINE_CODING with wLength " + std::to_string(setup.wLength) + " and " +
             std::to_string(coding.size()) + " bytes");
    return false;
  }
  const uint8_t stopBits = coding[4];
  const uint8_t parity = coding[5];
  const uint8_t dataBits = coding[6];
  if (stopBits > 2) {
    Complain("SET_LINE_CODING with bCharFormat " + std::to_string(stopBits));
    return false;
  }
  if (parity > 4) {
    Complain("SET_LINE_CODING with bParityType " + std::to_string(parity));
    return false;
  }
  if (!(dataBits >= 5 && dataBits <= 8) && dataBits != 16) {
    Complain("SET_LINE_CODING with bDataBits " + std::to_string(dataBits));
    return false;
  }
  return true;
}

ControlStatus ModemDevice::ClassRequestLocked(const SetupPacket& setup,
                                              std::span<const uint8_t> outData,
                                              std::vector<uint8_t>& inData) {
  const uint16_t itf = setup.wIndex;
  const bool toInterface = (setup.bmRequestType & 0x1f) == 1;
  // Storage requests are answered before the recording and port lookup, so they are neither logged
  // nor complained about.
  if (toInterface && itf == m_options.storageInterface) {
    if (setup.bmRequestType == 0xA1 && setup.bRequest == kStorageGetMaxLun) {
      inData = {0};
      return ControlStatus::Ack;
    }
    if (setup.bmRequestType == 0x21 && setup.bRequest == kStorageReset) return ControlStatus::Ack;
  }
  // Recorded before the interface check, so a serial SET request to an unknown interface still
  // shows in ClassRequests.
  if (setup.bmRequestType == 0x21 &&
      (setup.bRequest == kSetLineCoding || setup.bRequest == kSetControlLineState ||
       setup.bRequest == kSendBreak)) {
    m_requests.push_back(
        CdcRequest{setup.bRequest, setup.wValue, itf, {outData.begin(), outData.end()}});
  }
  const int port = PortOfInterface(itf);
  if (!toInterface || port < 0) {
    Complain("class request " + Hex(setup.bRequest) + " for interface " + std::to_string(itf));
    return ControlStatus::Stall;
  }
  if (setup.bmRequestType == 0x21 && setup.bRequest == kSetLineCoding) {
    if (!CheckLineCoding(setup, outData)) return ControlStatus::Stall;
    std::memcpy(m_lineCoding[port], outData.data(), 7);
    return ControlStatus::Ack;
  }
  if (setup.bmRequestType == 0xA1 && setup.bRequest == kGetLineCoding) {
    inData.assign(m_lineCoding[port], m_lineCoding[port] + 7);
    return ControlStatus::Ack;
  }
  if (setup.bmRequestType == 0x21 && setup.bRequest == kSetControlLineState) {
    // Bit 0 is DTR; the modem decides what a drop means under its &D setting.
    m_modem.SetDtr(port, (setup.wValue & 1) != 0);
    // Bit 1 is RTS; a release makes UpdateInHoldLocked announce any held IN data.
    m_rts[port] = (setup.wValue & 2) != 0;  // the caller's DrainLocked lets a hold go
    return ControlStatus::Ack;
  }
  // A break is acknowledged and has no other effect.
  if (setup.bmRequestType == 0x21 && setup.bRequest == kSendBreak) return ControlStatus::Ack;
  Complain("class request " + Hex(setup.bRequest) + " (bmRequestType " +
           Hex(setup.bmRequestType) + ") for interface " + std::to_string(itf));
  return ControlStatus::Stall;
}

// ---- bulk and interrupt ----------------------------------------------------------------------

InStatus ModemDevice::PullIn(uint8_t endpointAddress, size_t maxLength,
                             std::vector<uint8_t>& packet) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (endpointAddress == kModemInterruptEndpoint) {
    // Notifications form a vector read from a head index; clearing it once fully read stops it
    // from growing.
    if (m_notificationHead == m_notifications.size()) return InStatus::Nothing;
    packet = std::move(m_notifications[m_notificationHead++]);
    if (m_notificationHead == m_notifications.size()) {
      m_notifications.clear();
      m_notificationHead = 0;
    }
    return InStatus::Packet;
  }
  const int port = PortOfIn(endpointAddress);
  if (port < 0) {
    if (endpointAddress != kStorageBulkIn) {
      Complain("IN transfer on endpoint " + Hex(endpointAddress));
    }
    return InStatus::Nothing;
  }
  // NAK while the host's RTS holds the modem back; UpdateInHoldLocked
  // tells the host when that ends.
  if (InHeldLocked(port)) return InStatus::Nothing;
  InQueue& q = m_in[port];
  if (q.Size() == 0) {
    // The zero-length packet is sent once, then the queue reads empty again.
    if (!q.zlpOwed) return InStatus::Nothing;
    q.zlpOwed = false;
    return InStatus::Packet;  // empty: ends a transfer that a full packet left open
  }
  // Up to one packet: the host's room is not the device's to know
  // (maxLength is the endpoint's packet size).
  const size_t mps = m_options.maxPacketSize;
  // With 100 bytes queued and a 64-byte packet size this gives 64 then 36; with 128 it gives 64,
  // 64, then an empty packet.
  const size_t n = std::min({q.Size(), maxLength, mps});
  packet.assign(q.bytes.begin() + static_cast<std::ptrdiff_t>(q.head),
                q.bytes.begin() + static_cast<std::ptrdiff_t>(q.head + n));
  q.head += n;
  // A burst that ends on a full packet is closed by a zero-length packet, or
  // the host's transfer would wait for more. The model cannot see whether
  // that transfer is full already, so, as on hardware, the empty packet may
  // end the next transfer instead.
  q.zlpOwed = q.Size() == 0 && n == mps;
  // Compacts only when over 64 KiB and more than half the buffer is consumed, so erasing the
  // consumed prefix costs amortised linear time.
  if (q.head > 65536 && q.head * 2 > q.bytes.size()) {
    q.bytes.erase(0, q.head);
    q.head = 0;
  }
  // The low-water crossing is the only place a Busy OUT endpoint is released, via OutReady.
  if (q.outBlocked && q.Size() < kInLowWater) {
    q.outBlocked = false;
    if (m_host) m_host->OutReady(kModemBulkOut[port]);
  }
  return InStatus::Packet;
}

OutStatus ModemDevice::TakeOut(uint8_t endpointAddress, std::span<const uint8_t> packet) {
  std::string peer;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const int port = PortOfOut(endpointAddress);
    if (port < 0) {
      if (endpointAddress != kStorageBulkOut) {
        Complain("OUT transfer on endpoint " + Hex(endpointAddress));
      }
      return OutStatus::Accepted;
    }
    InQueue& q = m_in[port];
    // Once blocked the port stays Busy until PullIn lowers the queue below low water; a refused
    // packet is neither recorded nor fed to the modem.
    if (q.outBlocked || q.Size() >= kInHighWater) {
      q.outBlocked = true;
      return OutStatus::Busy;
    }
    // Recorded before the modem sees it, so the log keeps host bytes even when they abort a dial.
    KeepTraffic(m_received[port], reinterpret_cast<const char*>(packet.data()), packet.size());
    if (m_trafficObserver) {
      m_trafficObserver->OnModemTraffic(port, true, reinterpret_cast<const char*>(packet.data()),
                                        packet.size());
    }
    m_modem.FromHost(port, packet.data(), packet.size());
    peer = DrainLocked();
  }
  DeliverToPeer(peer);
  return OutStatus::Accepted;
}

// ---- plumbing -------------------------------------------------------------------------

std::string ModemDevice::DrainLocked() {
  for (int port = 0; port < AtModem::kPorts; ++port) {
    if (!m_modem.HasOutput(port)) continue;
    InQueue& q = m_in[port];
    const std::string out = m_modem.TakeOutput(port);
    KeepTraffic(m_sent[port], out.data(), out.size());
    if (m_trafficObserver) m_trafficObserver->OnModemTraffic(port, false, out.data(), out.size());
    q.bytes += out;
    // New bytes now follow the full packet, so the next packet closes the transfer instead of a
    // zero-length one.
    q.zlpOwed = false;
    if (m_host) m_host->InAvailable(kModemBulkIn[port]);
  }
  for (uint16_t state : m_modem.TakeLineStates()) QueueSerialStateLocked(state);
  UpdateInHoldLocked();
  // The escape may now have a deadline for the timer.
  if (m_modem.NextDeadline()) m_timerWake.notify_all();
  // Callers deliver this after unlocking, through DeliverToPeer.
  return m_modem.TakePeerData();
}

bool ModemDevice::InHeldLocked(int port) const {
  // Held only under &K3 with the host's RTS off; &K0 ignores RTS.
  return m_modem.HardwareFlowControl(port) && !m_rts[port];
}

void ModemDevice::UpdateInHoldLocked() {
  for (int port = 0; port < AtModem::kPorts; ++port) {
    const bool held = InHeldLocked(port);
    const InQueue& q = m_in[port];
    // PullIn NAKed while the port was held, so the host must be told when data or a pending
    // zero-length packet becomes readable again.
    if (m_inHeld[port] && !held && (q.Size() > 0 || q.zlpOwed) && m_host) {
      m_host->InAvailable(kModemBulkIn[port]);
    }
    m_inHeld[port] = held;
  }
}

void ModemDevice::QueueSerialStateLocked(uint16_t state) {
  // m_serialStates keeps the full history for tests, while the notification queue is bounded.
  m_serialStates.push_back(state);
  // At 64 unread the head moves past the oldest before the push, so 64 remain unread.
  if (m_notifications.size() - m_notificationHead >= kMaxQueuedNotifications) {
    ++m_notificationHead;  // nobody reads: the oldest goes
  }
  // SERIAL_STATE: class request to an interface, wIndex taken from port 0's interface number,
  // wLength 2, then the bitmap little-endian.
  m_notifications.push_back({0xA1, 0x20, 0x00, 0x00, m_options.serialInterfaces[0], 0x00, 0x02,
                             0x00, static_cast<uint8_t>(state & 0xff),
                             static_cast<uint8_t>(state >> 8)});
  static_assert(kSerialStateSize == 10);
  if (m_host) m_host->InAvailable(kModemInterruptEndpoint);
}

void ModemDevice::DeliverToPeer(const std::string& data) {
  if (data.empty()) return;
  ModemDataPeer* peer;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // The pointer is read under the lock but the callback runs without it, so the peer may call
    // back into this device.
    peer = m_peer;
  }
  if (peer) peer->OnModemData(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

void ModemDevice::Complain(const std::string& what) {
  std::fprintf(stderr, "modem: unexpected %s\n", what.c_str());
  m_complaints.push_back(what);
}

// ---- knobs and observation ---------------------------------------------------------------

void ModemDevice::SetDialOutcome(DialOutcome outcome) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_modem.SetDialOutcome(outcome);
}

void ModemDevice::SetConnectRate(uint32_t rate) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_modem.SetConnectRate(rate);
}

void ModemDevice::SetDataPeer(ModemDataPeer* peer) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_peer = peer;
  // A peer turns loopback off, so host call data queues for it instead of echoing back.
  m_modem.SetLoopback(peer == nullptr);
}

void ModemDevice::PeerSend(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_modem.PeerSend(data, size);
  DrainLocked();
}

void ModemDevice::RemoteHangUp() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_modem.RemoteHangUp();
  DrainLocked();
}

void ModemDevice::Ring() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_modem.Ring();
  DrainLocked();
}

void ModemDevice::Poll() {
  std::string peer;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_modem.Poll();
    peer = DrainLocked();
  }
  DeliverToPeer(peer);
}

std::vector<CdcRequest> ModemDevice::ClassRequests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_requests;
}

void ModemDevice::ClearClassRequests() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_requests.clear();
}

std::string ModemDevice::ReceivedOn(int port) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return port >= 0 && port < AtModem::kPorts ? m_received[port] : std::string();
}

std::string ModemDevice::SentOn(int port) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return port >= 0 && port < AtModem::kPorts ? m_sent[port] : std::string();
}

void ModemDevice::SetTrafficObserver(ModemTrafficObserver* observer) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_trafficObserver = observer;
}

void ModemDevice::ClearTraffic() {
  std::lock_guard<std::mutex> guard(m_lock);
  for (int port = 0; port < AtModem::kPorts; ++port) {
    m_received[port].clear();
    m_sent[port].clear();
  }
}

std::vector<uint16_t> ModemDevice::SerialStates() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_serialStates;
}

uint16_t ModemDevice::LineState() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_modem.LineState();
}

bool ModemDevice::InCall() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_modem.InCall();
}

bool ModemDevice::InDataMode() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_modem.InDataMode();
}

std::string ModemDevice::LastDialed() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_modem.LastDialed();
}

bool ModemDevice::Dtr(int port) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_modem.Dtr(port);
}

bool ModemDevice::Rts(int port) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return port >= 0 && port < AtModem::kPorts && m_rts[port];
}

std::vector<uint8_t> ModemDevice::LineCoding(int port) const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (port < 0 || port >= AtModem::kPorts) return {};
  return {m_lineCoding[port], m_lineCoding[port] + 7};
}

std::vector<std::string> ModemDevice::Complaints() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_complaints;
}

void ModemDevice::ClearComplaints() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_complaints.clear();
}

}  // namespace sim
