#include "sim/modem/at_modem.h"

#include <chrono>
#include <cstdio>

namespace sim {

uint64_t SteadyModemClock::NowMs() const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

namespace {

enum class ResultCode {
  kOk = 0,
  kConnect = 1,
  kRing = 2,
  kNoCarrier = 3,
  kError = 4,
  kNoDialtone = 6,
  kBusy = 7,
  kNoAnswer = 8,
};

const char* ResultText(ResultCode code) {
  switch (code) {
    case ResultCode::kOk: return "OK";
    case ResultCode::kConnect: return "CONNECT";
    case ResultCode::kRing: return "RING";
    case ResultCode::kNoCarrier: return "NO CARRIER";
    case ResultCode::kError: return "ERROR";
    case ResultCode::kNoDialtone: return "NO DIALTONE";
    case ResultCode::kBusy: return "BUSY";
    case ResultCode::kNoAnswer: return "NO ANSWER";
  }
  return "ERROR";
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr int kRegisterCount = 13;
constexpr uint8_t kFactoryRegisters[kRegisterCount] = {
    0,   // S0 rings to auto-answer (0: never)
    0,   // S1 ring count
    43,  // S2 escape character '+'
    13,  // S3 command line terminator
    10,  // S4 response formatting character
    8,   // S5 command line editing character
    2,   // S6 wait for dial tone, s
    50,  // S7 wait for carrier, s
    2,   // S8 comma pause, s
    6,   // S9 carrier detect response time, 1/10 s
    14,  // S10 carrier loss to hang-up delay, 1/10 s
    95,  // S11 tone dialling speed, ms
    50,  // S12 escape guard time, 1/50 s
};

constexpr size_t kMaxCommandLine = 255;

}  // namespace

// One port's command state. Its settings are the port's own; the call it may
// start or end belongs to the modem.
class AtModem::Engine {
 public:
  Engine(AtModem& modem, int port) : m_modem(modem), m_port(port) { FactoryReset(); }

  void FactoryReset() {
    m_echo = true;
    m_verbose = true;
    m_quiet = false;
    m_carrierFollowsCall = true;
    m_dtrMode = 2;
    m_rtsCts = false;
    for (int i = 0; i < kRegisterCount; ++i) m_regs[i] = kFactoryRegisters[i];
  }

  int Port() const { return m_port; }
  bool DataMode() const { return m_dataMode; }
  bool CarrierFollowsCall() const { return m_carrierFollowsCall; }
  int DtrMode() const { return m_dtrMode; }
  bool RtsCts() const { return m_rtsCts; }
  uint8_t Register(int n) const { return m_regs[n]; }
  std::string& Out() { return m_out; }
  bool Dtr() const { return m_dtr; }
  void SetDtrLine(bool on) { m_dtr = on; }

  void EnterDataMode(uint64_t now) {
    m_dataMode = true;
    m_escCount = 0;
    m_lastData = now;
  }
  // To online command state (after +++ or &D1) or command state (call gone).
  void LeaveDataMode() {
    m_dataMode = false;
    m_escCount = 0;
  }

  // ---- result codes and information text ----
  void Result(ResultCode code) {
    if (m_quiet) return;
    if (m_verbose) {
      Framed(ResultText(code));
    } else {
      m_out += std::to_string(static_cast<int>(code));
      m_out += static_cast<char>(m_regs[3]);
    }
  }
  void ConnectResult(uint32_t rate) {
    if (m_quiet) return;
    if (m_verbose) {
      Framed("CONNECT " + std::to_string(rate));
    } else {
      Result(ResultCode::kConnect);  // "CONNECT <rate>" has no numeric form
    }
  }
  void Info(const std::string& text) {
    if (m_verbose) {
      Framed(text);
    } else {
      m_out += text;
      m_out += static_cast<char>(m_regs[3]);
      m_out += static_cast<char>(m_regs[4]);
    }
  }

  // ---- data mode: the +++ escape ----
  // Called for every call byte from the host. The escape is "+++" with at
  // least the guard time of silence before and after; the characters pass
  // on as data meanwhile, as a modem cannot know yet what they are.
  void TrackEscape(uint8_t b, uint64_t now) {
    const uint64_t guard = GuardMs();
    if (m_escCount == 3) m_escCount = 0;  // a character in the trailing guard time
    if (m_regs[2] <= 127 && b == m_regs[2]) {
      const bool silence = now - m_lastData >= guard;
      if (m_escCount == 0) {
        if (silence) m_escCount = 1;
      } else {
        // A pause of a guard time breaks the sequence, but the '+' after
        // it may start a new one. S12=0 turns the timing off.
        m_escCount = (guard > 0 && silence) ? 1 : m_escCount + 1;
      }
      if (m_escCount == 3) m_escAt = now;
    } else {
      m_escCount = 0;
    }
    m_lastData = now;
  }
  std::optional<uint64_t> EscapeDeadline() const {
    if (m_dataMode && m_escCount == 3) return m_escAt + GuardMs();
    return std::nullopt;
  }
  void Poll(uint64_t now) {
    auto deadline = EscapeDeadline();
    if (deadline && now >= *deadline) {
      LeaveDataMode();
      Result(ResultCode::kOk);
    }
  }

  // ---- command state ----
  void CommandChar(uint8_t byte) {
    const char c = static_cast<char>(byte);
    if (m_echo) m_out += c;
    switch (m_parse) {
      case Parse::kIdle:
        if (c == 'A' || c == 'a') m_parse = Parse::kGotA;
        break;
      case Parse::kGotA:
        if (c == 'T' || c == 't') {
          m_parse = Parse::kLine;
          m_line.clear();
          m_overflow = false;
        } else if (c == '/') {
          m_parse = Parse::kIdle;
          Execute(m_lastLine, m_lastOverflow);
        } else if (c != 'A' && c != 'a') {
          m_parse = Parse::kIdle;
        }
        break;
      case Parse::kLine:
        if (byte == m_regs[3]) {
          m_parse = Parse::kIdle;
          m_lastLine = m_line;
          m_lastOverflow = m_overflow;
          Execute(m_line, m_overflow);
        } else if (byte == m_regs[5]) {
          if (!m_line.empty()) m_line.pop_back();
        } else if (byte < 0x20 || byte == 0x7f) {
          // line feeds and other controls are not part of a command
        } else if (m_line.size() < kMaxCommandLine) {
          m_line += c;
        } else {
          m_overflow = true;
        }
        break;
    }
  }

 private:
  enum class Parse { kIdle, kGotA, kLine };

  uint64_t GuardMs() const { return static_cast<uint64_t>(m_regs[12]) * 20; }

  void Framed(const std::string& text) {
    const char s3 = static_cast<char>(m_regs[3]);
    const char s4 = static_cast<char>(m_regs[4]);
    m_out += s3;
    m_out += s4;
    m_out += text;
    m_out += s3;
    m_out += s4;
  }

  // Reads a decimal number at pos; none there means 0.
  static unsigned Number(const std::string& s, size_t& pos) {
    unsigned v = 0;
    while (pos < s.size() && IsDigit(s[pos])) {
      if (v < 100000) v = v * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    return v;
  }

  // Runs one command line (the text after "AT"). Commands take effect in
  // order; the first bad one stops the line with ERROR, keeping what the
  // earlier ones did.
  void Execute(const std::string& raw, bool overflow) {
    if (overflow) {
      Result(ResultCode::kError);
      return;
    }
    std::string line;
    for (char c : raw) {
      if (c != ' ') line += c;
    }
    size_t pos = 0;
    while (pos < line.size()) {
      const char cmd = Upper(line[pos++]);
      switch (cmd) {
        case 'E':
        case 'V':
        case 'Q': {
          const unsigned n = Number(line, pos);
          if (n > 1) return Result(ResultCode::kError);
          (cmd == 'E' ? m_echo : cmd == 'V' ? m_verbose : m_quiet) = (n == 1);
          break;
        }
        case 'L':
        case 'M':
          if (Number(line, pos) > 3) return Result(ResultCode::kError);
          break;
        case 'X':
          if (Number(line, pos) > 4) return Result(ResultCode::kError);
          break;
        case 'I': {
          const unsigned n = Number(line, pos);
          if (n > 9) return Result(ResultCode::kError);
          Info(n == 3 ? "Revision 1.0" : "Simulated USB wireless modem");
          break;
        }
        case 'H':
          if (Number(line, pos) != 0) return Result(ResultCode::kError);
          m_modem.EndCall(this);
          break;
        case 'Z':
          // Reset: ends the call, restores the profile; the rest of the
          // line is not looked at.
          if (Number(line, pos) > 0) return Result(ResultCode::kError);
          m_modem.EndCall(this);
          FactoryReset();
          return Result(ResultCode::kOk);
        case 'O':
          Number(line, pos);
          if (m_port != kCallPort || m_modem.m_call != CallPhase::kConnected) {
            return Result(ResultCode::kNoCarrier);
          }
          EnterDataMode(m_modem.m_clock->NowMs());
          return ConnectResult(m_modem.m_rate);
        case 'A':
          Number(line, pos);
          if (m_port != kCallPort || !m_modem.m_ringing ||
              m_modem.m_call != CallPhase::kIdle) {
            return Result(ResultCode::kNoCarrier);
          }
          m_modem.Connect();
          return;
        case 'S': {
          const unsigned reg = Number(line, pos);
          if (reg >= kRegisterCount || pos >= line.size()) return Result(ResultCode::kError);
          const char op = line[pos++];
          if (op == '?') {
            char text[8];
            std::snprintf(text, sizeof text, "%03u", static_cast<unsigned>(m_regs[reg]));
            Info(text);
          } else if (op == '=') {
            const unsigned v = Number(line, pos);
            if (v > 255) return Result(ResultCode::kError);
            m_regs[reg] = static_cast<uint8_t>(v);
          } else {
            return Result(ResultCode::kError);
          }
          break;
        }
        case '&': {
          if (pos >= line.size()) return Result(ResultCode::kError);
          const char sub = Upper(line[pos++]);
          const unsigned n = Number(line, pos);
          if (sub == 'C' && n <= 1) {
            m_carrierFollowsCall = (n == 1);
          } else if (sub == 'D' && n <= 3) {
            m_dtrMode = static_cast<int>(n);
          } else if (sub == 'K' && (n == 0 || n == 3)) {
            m_rtsCts = (n == 3);
          } else if (sub == 'F' && n == 0) {
            FactoryReset();
          } else {
            return Result(ResultCode::kError);
          }
          break;
        }
        case 'D': {
          // The dial string runs to ';' or the end of the line; a ';'
          // makes it a voice dial that returns to command state.
          std::string number;
          bool voice = false;
          while (pos < line.size()) {
            const char c = line[pos++];
            if (c == ';') {
              voice = true;
              break;
            }
            const char u = Upper(c);
            if (u == 'T' || u == 'P' || u == 'W' || c == ',' || c == '!' || c == '@') continue;
            number += c;
          }
          if (m_port != kCallPort || m_modem.m_call != CallPhase::kIdle) {
            return Result(ResultCode::kError);
          }
          if (voice) {
            m_modem.m_lastDialed = number;
            break;
          }
          m_modem.StartDial(*this, number);
          return;
        }
        default:
          return Result(ResultCode::kError);
      }
    }
    Result(ResultCode::kOk);
  }

  AtModem& m_modem;
  const int m_port;

  bool m_echo = true;
  bool m_verbose = true;
  bool m_quiet = false;
  bool m_carrierFollowsCall = true;  // &C1
  int m_dtrMode = 2;                 // &D2
  bool m_rtsCts = false;             // &K3: RTS/CTS; &K0 none
  uint8_t m_regs[kRegisterCount] = {};
  bool m_dtr = false;

  Parse m_parse = Parse::kIdle;
  std::string m_line;
  bool m_overflow = false;
  std::string m_lastLine;
  bool m_lastOverflow = false;

  bool m_dataMode = false;
  int m_escCount = 0;
  uint64_t m_escAt = 0;
  uint64_t m_lastData = 0;

  std::string m_out;
};

AtModem::AtModem(const ModemClock* clock) : m_clock(clock) {
  if (!m_clock) {
    m_ownClock = std::make_unique<SteadyModemClock>();
    m_clock = m_ownClock.get();
  }
  for (int i = 0; i < kPorts; ++i) m_engines[i] = std::make_unique<Engine>(*this, i);
  UpdateLineState();
  m_lineStates.clear();  // the state at power-on is not a change
}

AtModem::~AtModem() = default;

bool AtModem::InDataMode() const { return m_engines[kCallPort]->DataMode(); }

bool AtModem::Dtr(int port) const {
  return port >= 0 && port < kPorts && m_engines[port]->Dtr();
}

bool AtModem::HardwareFlowControl(int port) const {
  return port >= 0 && port < kPorts && m_engines[port]->RtsCts();
}

void AtModem::FromHost(int port, const uint8_t* data, size_t size) {
  if (port < 0 || port >= kPorts) return;
  Poll();
  Engine& e = *m_engines[port];
  const uint64_t now = m_clock->NowMs();
  size_t i = 0;
  while (i < size) {
    if (port == kCallPort && m_call == CallPhase::kDialing) {
      EndCall(nullptr);  // any character aborts a dial; it is not kept
      ++i;
    } else if (port == kCallPort && e.DataMode()) {
      const size_t start = i;
      for (; i < size; ++i) e.TrackEscape(data[i], now);
      DataFromHost(data + start, i - start);
    } else {
      e.CommandChar(data[i++]);
    }
  }
  UpdateLineState();
}

void AtModem::DataFromHost(const uint8_t* data, size_t size) {
  std::string& sink = m_loopback ? m_engines[kCallPort]->Out() : m_peerOut;
  sink.append(reinterpret_cast<const char*>(data), size);
}

void AtModem::SetDtr(int port, bool on) {
  if (port < 0 || port >= kPorts) return;
  Engine& e = *m_engines[port];
  const bool dropped = e.Dtr() && !on;
  e.SetDtrLine(on);
  if (!dropped || port != kCallPort || m_call == CallPhase::kIdle) return;
  switch (e.DtrMode()) {
    case 0:
      break;
    case 1:
      if (e.DataMode()) {
        e.LeaveDataMode();
        e.Result(ResultCode::kOk);
      }
      break;
    case 2:
      EndCall(nullptr);
      break;
    default:
      EndCall(nullptr);
      e.FactoryReset();
      break;
  }
  UpdateLineState();
}

void AtModem::PeerSend(const uint8_t* data, size_t size) {
  if (!InDataMode()) return;
  m_engines[kCallPort]->Out().append(reinterpret_cast<const char*>(data), size);
}

void AtModem::RemoteHangUp() {
  if (m_call != CallPhase::kIdle) EndCall(nullptr);
  m_ringing = false;
  m_rings = 0;
}

void AtModem::Ring() {
  if (m_call != CallPhase::kIdle) return;
  Engine& e0 = *m_engines[kCallPort];
  m_ringing = true;
  ++m_rings;
  m_lineState |= kLineRing;
  m_lineStates.push_back(m_lineState);
  e0.Result(ResultCode::kRing);
  m_lineState &= static_cast<uint16_t>(~kLineRing);
  m_lineStates.push_back(m_lineState);
  // Under &D2 and &D3 a DTR that is off means no host to hand the call to.
  const bool mayAnswer = e0.DtrMode() < 2 || e0.Dtr();
  if (mayAnswer && e0.Register(0) != 0 && m_rings >= e0.Register(0)) Connect();
}

void AtModem::Poll() {
  const uint64_t now = m_clock->NowMs();
  if (m_call == CallPhase::kDialing && now >= m_dialDeadline) {
    EndCall(nullptr);
    return;
  }
  m_engines[kCallPort]->Poll(now);
}

std::optional<uint64_t> AtModem::NextDeadline() const {
  if (m_call == CallPhase::kDialing) return m_dialDeadline;
  return m_engines[kCallPort]->EscapeDeadline();
}

std::string AtModem::TakeOutput(int port) {
  if (port < 0 || port >= kPorts) return {};
  std::string out;
  out.swap(m_engines[port]->Out());
  return out;
}

bool AtModem::HasOutput(int port) const {
  return port >= 0 && port < kPorts && !m_engines[port]->Out().empty();
}

std::string AtModem::TakePeerData() {
  std::string out;
  out.swap(m_peerOut);
  return out;
}

std::vector<uint16_t> AtModem::TakeLineStates() {
  std::vector<uint16_t> out;
  out.swap(m_lineStates);
  return out;
}

void AtModem::StartDial(Engine& by, const std::string& number) {
  m_lastDialed = number;
  switch (m_outcome) {
    case DialOutcome::kConnect:
      Connect();
      return;
    case DialOutcome::kBusy:
      return by.Result(ResultCode::kBusy);
    case DialOutcome::kNoCarrier:
      return by.Result(ResultCode::kNoCarrier);
    case DialOutcome::kNoAnswer:
      return by.Result(ResultCode::kNoAnswer);
    case DialOutcome::kNoDialtone:
      return by.Result(ResultCode::kNoDialtone);
    case DialOutcome::kSilent:
      m_call = CallPhase::kDialing;
      m_dialDeadline = m_clock->NowMs() + static_cast<uint64_t>(by.Register(7)) * 1000;
      return;
  }
}

void AtModem::Connect() {
  Engine& e0 = *m_engines[kCallPort];
  m_call = CallPhase::kConnected;
  m_ringing = false;
  m_rings = 0;
  e0.EnterDataMode(m_clock->NowMs());
  UpdateLineState();
  e0.ConnectResult(m_rate);
}

void AtModem::EndCall(const Engine* by) {
  if (m_call == CallPhase::kIdle) return;
  Engine& e0 = *m_engines[kCallPort];
  m_call = CallPhase::kIdle;
  e0.LeaveDataMode();
  UpdateLineState();
  if (by != &e0) e0.Result(ResultCode::kNoCarrier);
}

void AtModem::UpdateLineState() {
  const Engine& e0 = *m_engines[kCallPort];
  const bool up = m_call == CallPhase::kConnected;
  uint16_t state = m_lineState & kLineRing;
  if (up || !e0.CarrierFollowsCall()) state |= kLineDcd;
  if (up) state |= kLineDsr;
  if (state != m_lineState) {
    m_lineState = state;
    m_lineStates.push_back(state);
  }
}

}  // namespace sim
