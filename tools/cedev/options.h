// The command line of cedev: one command (demo, term, pty) and the options
// shared by all of them. Parsing only checks form; whether a port exists is
// known once the device has booted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/modem/at_modem.h"

namespace cedev {

enum class Command { kNone, kDemo, kTerm, kPty };

struct Options {
  Command command = Command::kNone;
  std::string port;                 // term, pty: "COM4:" (normalised, upper case)
  uint32_t traceLevel = 2;          // the driver's registered level "hallicor"
  std::string pcapPath;             // empty: no capture
  uint16_t packetSize = 64;         // the modem's bulk wMaxPacketSize
  sim::DialOutcome dialResult = sim::DialOutcome::kConnect;
  std::string dialResultName = "CONNECT";
  bool dumpRegistry = false;        // --registry
  bool help = false;
  std::vector<std::string> hold;    // --hold: ports kept open for the whole run
  std::string linkPath;             // pty --link: a symbolic link to the pty
};

// Exit codes: 0 success, 1 a step or the device failed, 2 bad use.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Fills 'out' from argv. On bad use returns false with 'error' set to the
// one line to print (without the "cedev: " prefix).
bool ParseOptions(int argc, char** argv, Options& out, std::string& error);

// "com4", "COM4", "COM4:" -> "COM4:"; empty when the text is no port name.
std::string NormalisePortName(const std::string& text);

const char* UsageText();

}  // namespace cedev
