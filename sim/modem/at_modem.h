// The simulated wireless modem's command side: one Hayes/V.250 AT command
// engine per serial interface and the single call state they share.
//
// Contract:
// - AtModem is pure logic: bytes and line changes in, bytes, data and line
//   states out. It starts no thread and takes no lock; the owner (the USB
//   device model, or a test) serialises every call.
// - Time comes from the injected ModemClock. Nothing happens between calls:
//   the owner calls Poll() at NextDeadline() (or whenever it likes) so the
//   +++ escape can complete after its trailing guard time and an unanswered
//   dial can give up.
// - Outputs are queued and taken by the owner: TakeOutput(port) gives the
//   bytes for the host on a port (responses, echo, received call data);
//   TakePeerData() the call data bound for the far end when loopback is off;
//   TakeLineStates() every SERIAL_STATE bitmap the modem passed through, in
//   order (a ring pulse shows as two entries).
//
// Behaviour choices a user of the model must know:
// - Only port 0 carries calls (dial, answer, data mode, +++, ATO). A dial on
//   port 1 or 2 answers ERROR.
// - H and Z on any port end the call. Port 0 then gets "NO CARRIER" (it lost
//   its carrier) unless the hang-up came from port 0 itself, which gets OK.
//   A far-end hang-up and a DTR drop under &D2 also give "NO CARRIER".
// - DTR only matters on port 0: &D0 ignores a drop, &D1 goes to online
//   command state with OK, &D2 hangs up, &D3 hangs up and resets. Factory
//   defaults are &C1 and &D2. Under &D2 and &D3 the modem does not answer
//   by itself (S0) while DTR is off, as no host is there to take the call:
//   it still rings and counts the rings, so a ring after DTR comes on
//   answers once S0 is reached. ATA answers whatever DTR is.
// - &K3 selects hardware flow control (RTS/CTS) on the port that gets it,
//   &K0 turns it off (the default; Z and &F restore it); other &K values
//   answer ERROR. The engine only keeps the choice: holding the port's
//   output while the host's RTS is off is the USB device model's work.
// - Line state (port 0's interrupt endpoint): bit 0 DCD follows the call
//   under &C1 and is always on under &C0; bit 1 DSR follows the call; bit 3
//   is raised for the length of a ring.
// - A dial is answered at once with the configured outcome. DialOutcome::
//   kSilent is a dial nobody answers: after port 0's S7 seconds (as S7 was
//   when the dial began; 0 gives up at the next Poll) it ends with
//   "NO CARRIER", and a character from the host aborts it sooner with the
//   same answer (as any character aborts a dial on a real modem).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Milliseconds on a monotonic scale; only differences matter.
class ModemClock {
 public:
  virtual ~ModemClock() = default;
  virtual uint64_t NowMs() const = 0;
};

// std::chrono::steady_clock.
class SteadyModemClock : public ModemClock {
 public:
  uint64_t NowMs() const override;
};

// A clock a test moves by hand.
class ManualModemClock : public ModemClock {
 public:
  uint64_t NowMs() const override { return m_now; }
  void Advance(uint64_t ms) { m_now += ms; }

 private:
  uint64_t m_now = 1000000;
};

enum class DialOutcome { kConnect, kBusy, kNoCarrier, kNoAnswer, kNoDialtone, kSilent };

// SERIAL_STATE line-state bits the model drives.
constexpr uint16_t kLineDcd = 0x0001;
constexpr uint16_t kLineDsr = 0x0002;
constexpr uint16_t kLineRing = 0x0008;

class AtModem {
 public:
  static constexpr int kPorts = 3;
  static constexpr int kCallPort = 0;
  static constexpr uint32_t kDefaultRate = 3600000;

  // clock: not owned, must outlive the modem; null uses a steady clock.
  explicit AtModem(const ModemClock* clock = nullptr);
  ~AtModem();
  AtModem(const AtModem&) = delete;
  AtModem& operator=(const AtModem&) = delete;

  // ---- configuration (test or command line) ----
  void SetDialOutcome(DialOutcome outcome) { m_outcome = outcome; }
  void SetConnectRate(uint32_t rate) { m_rate = rate; }
  // On (the default): call data from the host comes straight back to it.
  // Off: it queues for TakePeerData and the far end answers with PeerSend.
  void SetLoopback(bool on) { m_loopback = on; }

  // ---- from the host ----
  // Bytes written to a port's bulk-OUT pipe. Ports outside 0..2 are ignored.
  void FromHost(int port, const uint8_t* data, size_t size);
  void FromHost(int port, const std::string& bytes) {
    FromHost(port, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // DTR from SET_CONTROL_LINE_STATE (wValue bit 0) on a port.
  void SetDtr(int port, bool on);

  // ---- from the far end ----
  // Call data from the far end; dropped unless port 0 is in data mode.
  void PeerSend(const uint8_t* data, size_t size);
  void PeerSend(const std::string& bytes) {
    PeerSend(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // The far end hangs up (or the network drops the call).
  void RemoteHangUp();
  // An incoming call rings once: "RING" on port 0, a ring pulse on the line
  // state; S0 rings (S0 > 0) answer it, as does ATA while it rings.
  void Ring();

  // ---- time ----
  void Poll();
  // When Poll() next has something to do, if ever.
  std::optional<uint64_t> NextDeadline() const;

  // ---- outputs ----
  std::string TakeOutput(int port);
  bool HasOutput(int port) const;
  std::string TakePeerData();
  std::vector<uint16_t> TakeLineStates();

  // ---- observation ----
  uint16_t LineState() const { return m_lineState; }
  bool InCall() const { return m_call == CallPhase::kConnected; }
  bool InDataMode() const;
  // The number of the last dial, as typed (spaces removed, case kept).
  const std::string& LastDialed() const { return m_lastDialed; }
  bool Dtr(int port) const;
  // &K3 on that port.
  bool HardwareFlowControl(int port) const;

 private:
  enum class CallPhase { kIdle, kDialing, kConnected };
  class Engine;

  void StartDial(Engine& by, const std::string& number);
  void Connect();
  // Ends the call or dial in progress. by: the engine whose command ended
  // it, or null (far end, DTR); port 0 gets NO CARRIER unless it is by.
  void EndCall(const Engine* by);
  void UpdateLineState();
  void DataFromHost(const uint8_t* data, size_t size);

  std::unique_ptr<SteadyModemClock> m_ownClock;
  const ModemClock* m_clock;
  std::unique_ptr<Engine> m_engines[kPorts];

  DialOutcome m_outcome = DialOutcome::kConnect;
  uint32_t m_rate = kDefaultRate;
  bool m_loopback = true;

  CallPhase m_call = CallPhase::kIdle;
  bool m_ringing = false;
  int m_rings = 0;
  uint64_t m_dialDeadline = 0;  // while kDialing: when the unanswered dial gives up
  uint16_t m_lineState = 0;
  std::string m_lastDialed;
  std::string m_peerOut;
  std::vector<uint16_t> m_lineStates;
};

}  // namespace sim
