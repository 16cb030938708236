/*
 * Turns argv into Options in one pass over the words. Each word is tried as help, then as a shared
 * device option, then as --hold or --link; anything else is an unknown option or a positional
 * word. After the pass, the positional words pick the command and its port, and rules between
 * options that depend on the command are checked last. Port names from --hold and from the command
 * line go through the same normalisation, so the later lookup sees one spelling.
 */
#include "tools/cedev/options.h"

#include <cctype>

#include "tools/boot/boot_options.h"

namespace cedev {

namespace {

// Goes through unsigned char because std::toupper on a negative char value is undefined.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Upper-cases the text and drops one trailing colon, then requires "COM" followed by one to three
// digits (length 4 to 6). For example "com12:" becomes "COM12" and returns "COM12:", while "COM",
// "COM1234", "COMx" and "com4::" (still "COM4:" after one colon is dropped) all return empty.
std::string NormalisePortName(const std::string& text) {
  std::string s = Upper(text);
  if (!s.empty() && s.back() == ':') s.pop_back();
  if (s.size() < 4 || s.size() > 6 || s.compare(0, 3, "COM") != 0) return {};
  for (size_t i = 3; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return {};
  }
  return s + ":";
}

bool ParseOptions(int argc, char** argv, Options& out, std::string& error) {
  const std::vector<std::string> words = boot::OptionWords(argc, argv);

  std::vector<std::string> positional;
  bool stateGiven = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Takes the next word as this option's value and advances i, so the outer loop skips it. A
    // following word that starts with '-' is still taken as the value. At the end of the words it
    // fails, with the error naming the option.
    auto value = [&](std::string& v) {
      if (i + 1 >= words.size()) {
        error = "option " + w + " needs a value (see --help)";
        return false;
      }
      v = words[++i];
      return true;
    };
    std::string v;
    if (w == "--help" || w == "-h") {
      out.help = true;
    } else if (boot::OptionTaken taken = boot::TakeDeviceOption(words, i, out.boot, error);
               taken != boot::OptionTaken::kNo) {
      if (taken == boot::OptionTaken::kBad) return false;
      // Remembered so that the default state directory applied after the loop does not override an
      // explicit --state.
      if (w == "--state") stateGiven = true;
    } else if (w == "--hold") {
      if (!value(v)) return false;
      std::string port = NormalisePortName(v);
      if (port.empty()) {
        error = "--hold takes a port name such as COM2:, not '" + v + "'";
        return false;
      }
      out.boot.hold.push_back(port);
    } else if (w == "--link") {
      if (!value(v)) return false;
      if (v.empty()) {
        error = "--link needs a path";
        return false;
      }
      out.linkPath = v;
    } else if (w.size() > 1 && w[0] == '-') {
      error = "unknown option '" + w + "' (see --help)";
      return false;
    } else {
      positional.push_back(w);
    }
  }
  // With --help no command is required, so "cedev --help" and "cedev bogus --help" both succeed.
  // An unknown option still fails first, because that return happens inside the loop.
  if (out.help) return true;
  // Set only after the help return, so a help run never computes the default directory.
  if (!stateGiven) out.boot.stateDir = boot::DefaultStateDir("cedev");

  if (positional.empty()) {
    error = "no command given: demo, term COMn: or pty COMn: (see --help)";
    return false;
  }
  const std::string& cmd = positional[0];
  if (cmd == "demo") {
    out.command = Command::kDemo;
    if (positional.size() > 1) {
      error = "demo takes no argument, got '" + positional[1] + "'";
      return false;
    }
  } else if (cmd == "term" || cmd == "pty") {
    // term and pty share the same port checks: exactly one port word, and it must normalise.
    out.command = cmd == "term" ? Command::kTerm : Command::kPty;
    if (positional.size() < 2) {
      error = cmd + " needs a port, such as: cedev " + cmd + " COM4:";
      return false;
    }
    if (positional.size() > 2) {
      error = cmd + " takes one port, got also '" + positional[2] + "'";
      return false;
    }
    // For example "com4" is stored as "COM4:".
    out.port = NormalisePortName(positional[1]);
    if (out.port.empty()) {
      error = "'" + positional[1] + "' is not a port name (COMn:, such as COM4:)";
      return false;
    }
  } else {
    error = "unknown command '" + cmd + "': demo, term COMn: or pty COMn: (see --help)";
    return false;
  }
  // Checked after the command is known, because --link may come before the command word.
  if (!out.linkPath.empty() && out.command != Command::kPty) {
    error = "--link is for the pty command only";
    return false;
  }
  return true;
}

const char* UsageText() {
  return "usage: cedev demo [options]\n"
         "       cedev term COMn: [options]\n"
         "       cedev pty COMn: [options]\n"
         "\n"
         "Boots the simulated device (registry, device manager, USB host stack),\n"
         "installs hallicor as the platform's installer does, plugs in the modem\n"
         "model (ports COM2:, COM4:, COM6:), then:\n"
         "  demo        the driver's output, the client keys, the active ports and\n"
         "              a short exchange (ATI on COM4:, a dial on COM2:, data\n"
         "              through the call, ATH on COM4:, close, unplug); exit 0\n"
         "              when every step gave what it should, else 1\n"
         "  term PORT   an AT terminal: typed keys go to the port (raw keys on a\n"
         "              terminal, Ctrl-] quits); piped input is sent line by line,\n"
         "              each line ending in CR, and the answers are printed\n"
         "  pty PORT    the port as a pseudo-terminal: prints its path, moves the\n"
         "              bytes both ways, passes speed and stop-bit changes on,\n"
         "              raises DTR and RTS (RTS handshake) at open and drops them\n"
         "              when the pty's speed is set to 0; ends when the client\n"
         "              that opened the pty closes it, or on Ctrl-C\n"
         "\n"
         "options:\n"
         "  --trace-level N       the driver's trace level (default 2)\n"
         "  --pcap FILE           write the USB traffic to FILE (pcap, for Wireshark)\n"
         "  --packet-size 64|512  the modem's bulk packet size (default 64)\n"
         "  --bus SPEED           the modem's bus: full (1 ms frames of 19 64-byte\n"
         "                        packets), high (125 us microframes of 13 512-byte\n"
         "                        packets), unpaced (as fast as the host runs) or\n"
         "                        auto (default: high for 512-byte packets, else full)\n"
         "  --dial-result R       how the modem answers a dial: CONNECT (default),\n"
         "                        BUSY, NO-CARRIER, NO-ANSWER, NO-DIALTONE or SILENT\n"
         "  --registry            print the registry (.reg style) at the end\n"
         "  --hold PORT           keep PORT open for the whole run, as another\n"
         "                        program on the device would (repeatable)\n"
         "  --link PATH           pty: also make PATH a symbolic link to the pty\n"
         "  --state DIR           keep the device's HKEY_CURRENT_USER in DIR between\n"
         "                        runs (default $XDG_STATE_HOME/cedev, else\n"
         "                        ~/.local/state/cedev)\n"
         "  --help                this text\n"
         "\n"
         "Exit codes: 0 done, 1 a step or the device failed, 2 bad use.\n";
}

}  // namespace cedev
