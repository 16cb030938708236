// The command line of cedev: one command (demo, term, pty) and the options
// shared by all of them. Parsing only checks form; whether a port exists is
// known once the device has booted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/boot/boot.h"

namespace cedev {

enum class Command { kNone, kDemo, kTerm, kPty };

struct Options {
  Command command = Command::kNone;
  std::string port;                 // term, pty: "COM4:" (normalised, upper case)
  // --trace-level, --pcap, --packet-size, --bus, --dial-result, --registry, --state
  // (default: DefaultStateDir("cedev")), --hold.
  boot::BootOptions boot;
  bool help = false;
  std::string linkPath;             // pty --link: a symbolic link to the pty
};

// The boot's exit codes: 0 success, 1 a step or the device failed, 2 bad use.
using boot::kExitFailed;
using boot::kExitOk;
using boot::kExitUsage;

using boot::ActivePortNames;
using boot::DriverLog;
using boot::Failure;
using boot::SimulatedDevice;

// Fills 'out' from argv. On bad use returns false with 'error' set to the
// one line to print (without the "cedev: " prefix).
bool ParseOptions(int argc, char** argv, Options& out, std::string& error);

// "com4", "COM4", "COM4:" -> "COM4:"; empty when the text is no port name.
std::string NormalisePortName(const std::string& text);

const char* UsageText();

}  // namespace cedev
