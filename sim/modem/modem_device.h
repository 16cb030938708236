// The simulated USB wireless modem as a device model behind the host stack
// stand-in: the descriptors of the real modem, an AT command engine on each
// of its three serial interfaces (sim/modem/at_modem.h), SERIAL_STATE
// notifications on interface 0's interrupt endpoint and a record of the CDC
// class requests it was sent.
//
// Configuration (one, bus powered):
//   serial port 0  FF/FF/FF  0x81 bulk IN, 0x01 bulk OUT, 0x82 interrupt IN (16)
//   serial port 1  FF/FF/FF  0x83 bulk IN, 0x02 bulk OUT
//   serial port 2  FF/FF/FF  0x84 bulk IN, 0x03 bulk OUT
//   storage        08/06/50  alternate settings 0 and 1, each 0x85 bulk IN and
//                            0x04 bulk OUT (mass storage, no medium behind it)
// The real modem numbers them 0, 1, 2 and 3; ModemOptions may give other
// interface numbers, and the descriptor then lists the interfaces in
// ascending order of number. Bulk wMaxPacketSize is 64 or, on request, 512.
//
// Host to modem: bulk OUT bytes of serial port i go to AT engine i.
// Class requests name the serial interface by its interface number in
// wIndex (a request the modem does not know, or a number that is no serial
// interface of it, is stalled and reported): SET_CONTROL_LINE_STATE bit 0
// is that engine's DTR, bit 1 its RTS (off until the first such request);
// SET_LINE_CODING is kept per interface and answered by GET_LINE_CODING.
// A coding outside the CDC ranges (stop bits 0..2, parity 0..4, data bits
// 5, 6, 7, 8 or 16) or not 7 bytes long is stalled and reported, and the
// kept one stays.
// Modem to host: responses and call data are offered on the port's bulk IN
// endpoint; every line-state change (carrier, DSR, ring) is queued as a
// 10-byte SERIAL_STATE notification (wIndex: port 0's interface number) on
// 0x82, and so is the state at plug-in unless ModemOptions says otherwise.
//
// Threads and locks: the stack calls the DeviceModel operations on its
// worker; knobs and observers may be called from any thread. One lock
// guards everything; DeviceHost calls are made under it (they only post).
// ModemDataPeer::OnModemData is called without the lock, on the thread that
// brought the bytes (the stack's worker), and may call PeerSend.
// With the built-in clock a timer thread completes the +++ escape after its
// guard time; with an injected clock the test calls Poll() itself.
//
// Framing: IN data goes out in full packets and a short last one; a burst
// that ends on a full packet is followed by a zero-length packet.
//
// Flow control: while a port's IN queue holds more than 256 KiB (the host
// does not read), that port's bulk OUT answers NAK until it drains below
// 64 KiB, so a loopback cannot grow without bound.
// Hardware flow control (AT&K3 on a port, off by default): while the host's
// RTS for that interface is off, its bulk IN answers NAK, responses and
// call data alike; they wait in the IN queue and go once RTS is on (or &K0
// is given). The loopback keeps taking OUT data meanwhile, up to the same
// 256 KiB bound, after which bulk OUT answers NAK too.
//
// Knobs for faults (stall, fail, delay any transfer) are the stack's
// generic ones (usbhost::AddFault); this model adds none of its own.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/usbhost/device_model.h"
#include "sim/modem/at_modem.h"

namespace sim {

// The modem's USB vendor identifier (the build's HALLICOR_VENDOR_ID) and
// product identifier.
uint16_t ModemVendorId();
constexpr uint16_t kModemProductId = 0xFFEC;

constexpr uint8_t kModemInterruptEndpoint = 0x82;
// Bulk endpoints of serial port i (0..2).
constexpr uint8_t kModemBulkIn[AtModem::kPorts] = {0x81, 0x83, 0x84};
constexpr uint8_t kModemBulkOut[AtModem::kPorts] = {0x01, 0x02, 0x03};
constexpr uint8_t kModemStorageInterface = 3;

struct ModemOptions {
  uint16_t maxPacketSize = 64;        // bulk endpoints; 512 for a high-speed modem
  const ModemClock* clock = nullptr;  // null: steady clock and the timer thread
  bool serialStateAtPlugIn = true;    // queue the line state once at plug-in
  // bInterfaceNumber of serial ports 0..2 and of the storage interface; all
  // four distinct. The port index (the observers' 'port') stays 0..2.
  std::array<uint8_t, AtModem::kPorts> serialInterfaces = {0, 1, 2};
  uint8_t storageInterface = kModemStorageInterface;
};

// The far end of a call when loopback is off.
class ModemDataPeer {
 public:
  virtual void OnModemData(const uint8_t* data, size_t size) = 0;

 protected:
  ~ModemDataPeer() = default;
};

// A CDC class request as the modem received it.
struct CdcRequest {
  uint8_t bRequest;  // 0x20 SET_LINE_CODING, 0x22 SET_CONTROL_LINE_STATE, 0x23 SEND_BREAK
  uint16_t wValue;
  uint16_t wIndex;
  std::vector<uint8_t> data;  // the data stage (7 bytes for SET_LINE_CODING)
};

// Sees the serial interfaces' traffic as the modem records it. Called on
// the stack's worker with the modem's lock held: it must return quickly and
// must not call the modem.
class ModemTrafficObserver {
 public:
  // fromHost: bytes the modem took from the host on port's bulk OUT; else
  // bytes it offered the host on port's bulk IN.
  virtual void OnModemTraffic(int port, bool fromHost, const char* data, size_t size) = 0;

 protected:
  ~ModemTrafficObserver() = default;
};

class ModemDevice : public usbhost::DeviceModel {
 public:
  explicit ModemDevice(const ModemOptions& options = {});
  ~ModemDevice() override;

  // ---- DeviceModel ----
  std::vector<uint8_t> DeviceDescriptor() override;
  std::vector<uint8_t> ConfigurationDescriptor(uint8_t index) override;
  void OnPlugged(usbhost::DeviceHost* host) override;
  void OnUnplugged() override;
  usbhost::ControlStatus OnControlRequest(const usbhost::SetupPacket& setup,
                                          std::span<const uint8_t> outData,
                                          std::vector<uint8_t>& inData) override;
  usbhost::InStatus PullIn(uint8_t endpointAddress, size_t maxLength,
                           std::vector<uint8_t>& packet) override;
  usbhost::OutStatus TakeOut(uint8_t endpointAddress, std::span<const uint8_t> packet) override;

  // ---- knobs ----
  void SetDialOutcome(DialOutcome outcome);
  void SetConnectRate(uint32_t rate);
  // null: loopback (the default). The peer must outlive its use.
  void SetDataPeer(ModemDataPeer* peer);
  void PeerSend(const uint8_t* data, size_t size);
  void RemoteHangUp();
  void Ring();
  // Runs the modem's timed work now (for an injected clock).
  void Poll();

  // ---- observation ----
  std::vector<CdcRequest> ClassRequests() const;
  void ClearClassRequests();
  // Every SERIAL_STATE bitmap queued for the host, in order.
  std::vector<uint16_t> SerialStates() const;
  uint16_t LineState() const;
  bool InCall() const;
  bool InDataMode() const;
  std::string LastDialed() const;
  bool Dtr(int port) const;
  // RTS of serial port 'port' (0..2) as the last SET_CONTROL_LINE_STATE set it.
  bool Rts(int port) const;
  // The current line coding of serial port 'port' (7 bytes).
  std::vector<uint8_t> LineCoding(int port) const;
  // Transfers and requests the modem did not expect, one line each.
  std::vector<std::string> Complaints() const;
  // For a test that provokes complaints on purpose, once it has read them.
  void ClearComplaints();
  // The traffic of serial port 'port' (0..2), in order: every byte the
  // host sent on its bulk OUT that the modem took (not those answered NAK),
  // and every byte the modem offered the host on its bulk IN (queued, read
  // or not). Each keeps at most kTrafficLimit bytes; later ones are dropped,
  // so a long data call does not grow memory. Empty for another port.
  static constexpr size_t kTrafficLimit = 64 * 1024;
  std::string ReceivedOn(int port) const;
  std::string SentOn(int port) const;
  void ClearTraffic();
  // null: none (the default). The observer must outlive its use.
  void SetTrafficObserver(ModemTrafficObserver* observer);

 private:
  struct InQueue {
    std::string bytes;
    size_t head = 0;
    bool zlpOwed = false;
    bool outBlocked = false;
    size_t Size() const { return bytes.size() - head; }
  };

  // Moves the modem's outputs to the IN queues and the notification queue,
  // telling the host; returns the call data bound for the peer.
  std::string DrainLocked();
  void DeliverToPeer(const std::string& data);
  void Complain(const std::string& what);
  void QueueSerialStateLocked(uint16_t state);
  // Bulk IN of the port is held by hardware flow control.
  bool InHeldLocked(int port) const;
  // Tells the host of IN data that a released hold lets go.
  void UpdateInHoldLocked();
  void TimerLoop();
  usbhost::ControlStatus ClassRequestLocked(const usbhost::SetupPacket& setup,
                                            std::span<const uint8_t> outData,
                                            std::vector<uint8_t>& inData);
  // The serial port whose interface number is itf, or -1.
  int PortOfInterface(uint16_t itf) const;
  // Complains and returns false for a coding the modem cannot take.
  bool CheckLineCoding(const usbhost::SetupPacket& setup, std::span<const uint8_t> coding);

  const ModemOptions m_options;
  SteadyModemClock m_steadyClock;

  mutable std::mutex m_lock;
  std::condition_variable m_timerWake;
  AtModem m_modem;
  usbhost::DeviceHost* m_host = nullptr;
  ModemDataPeer* m_peer = nullptr;
  InQueue m_in[AtModem::kPorts];
  std::vector<std::vector<uint8_t>> m_notifications;  // oldest first
  size_t m_notificationHead = 0;
  std::vector<uint16_t> m_serialStates;
  std::vector<CdcRequest> m_requests;
  uint8_t m_lineCoding[AtModem::kPorts][7];
  bool m_rts[AtModem::kPorts] = {};
  bool m_inHeld[AtModem::kPorts] = {};  // as UpdateInHoldLocked last saw it
  std::vector<std::string> m_complaints;
  std::string m_received[AtModem::kPorts];
  std::string m_sent[AtModem::kPorts];
  ModemTrafficObserver* m_trafficObserver = nullptr;
  bool m_stopTimer = false;
  std::thread m_timer;
};

}  // namespace sim
