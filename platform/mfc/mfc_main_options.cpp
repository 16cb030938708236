#include "platform/mfc/mfc_main_options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/mfc/front_ends.h"

namespace mfc_main {

namespace {

bool ParseUnsigned(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool ParseDialResult(const std::string& text, sim::DialOutcome& out) {
  std::string key;
  for (char c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    key.push_back(c == ' ' || c == '_' ? '-' : c);
  }
  static const struct {
    const char* name;
    sim::DialOutcome outcome;
  } kResults[] = {
      {"CONNECT", sim::DialOutcome::kConnect},       {"BUSY", sim::DialOutcome::kBusy},
      {"NO-CARRIER", sim::DialOutcome::kNoCarrier},  {"NO-ANSWER", sim::DialOutcome::kNoAnswer},
      {"NO-DIALTONE", sim::DialOutcome::kNoDialtone}, {"SILENT", sim::DialOutcome::kSilent},
  };
  for (const auto& r : kResults) {
    if (key == r.name) {
      out = r.outcome;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& out, std::string& error) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // "--option=value" is the same as "--option value".
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      words.push_back(arg.substr(0, eq));
      words.push_back(arg.substr(eq + 1));
    } else {
      words.push_back(arg);
    }
  }
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::string v;
    auto value = [&]() {
      if (i + 1 >= words.size()) {
        error = "option " + w + " needs a value (see --help)";
        return false;
      }
      v = words[++i];
      return true;
    };
    if (w == "--help" || w == "-h") {
      out.help = true;
    } else if (w == "--registry") {
      out.boot.dumpRegistry = true;
    } else if (w == "--show-modem") {
      out.boot.showModem = true;
    } else if (w == "--press") {
      if (!value()) return false;
      if (out.pressGiven) {
        error = "--press given twice; put every name in one list";
        return false;
      }
      if (!mfc_front::SplitPressList(v, out.presses, error)) return false;
      out.pressGiven = true;
    } else if (w == "--log-file") {
      if (!value()) return false;
      if (v.empty()) {
        error = "--log-file needs a file name";
        return false;
      }
      out.logFile = v;
    } else if (w == "--set-user") {
      if (!value()) return false;
      out.setUser = v;
      out.setUserGiven = true;
    } else if (w == "--set-password") {
      out.setPassword = true;
    } else if (w == "--state") {
      if (!value()) return false;
      if (v.empty()) {
        error = "--state needs a folder";
        return false;
      }
      out.boot.stateDir = v;
      out.stateGiven = true;
    } else if (w == "--trace-level") {
      if (!value()) return false;
      if (!ParseUnsigned(v, out.boot.traceLevel)) {
        error = "--trace-level takes a number (0, 2, 4, 6 ...), not '" + v + "'";
        return false;
      }
      out.traceLevelGiven = true;
    } else if (w == "--pcap") {
      if (!value()) return false;
      if (v.empty()) {
        error = "--pcap needs a file name";
        return false;
      }
      out.boot.pcapPath = v;
    } else if (w == "--packet-size") {
      if (!value()) return false;
      if (v != "64" && v != "512") {
        error = "--packet-size is 64 or 512, not '" + v + "'";
        return false;
      }
      out.boot.packetSize = static_cast<uint16_t>(std::atoi(v.c_str()));
    } else if (w == "--dial-result") {
      if (!value()) return false;
      if (!ParseDialResult(v, out.boot.dialResult)) {
        error = "--dial-result is CONNECT, BUSY, NO-CARRIER, NO-ANSWER, NO-DIALTONE or SILENT, "
                "not '" + v + "'";
        return false;
      }
    } else if (w.size() > 1 && w[0] == '-') {
      error = "unknown option '" + w + "' (see --help)";
      return false;
    } else {
      error = "unexpected argument '" + w + "' (see --help)";
      return false;
    }
  }
  if ((out.setUserGiven || out.setPassword) && out.pressGiven) {
    error = "--set-user and --set-password store the account and end; run --press separately";
    return false;
  }
  if (!out.logFile.empty() && out.pressGiven) {
    error = "--log-file is the window's; --press writes the log to standard output";
    return false;
  }
  return true;
}

std::string UsageText(const std::string& program) {
  return "usage: " + program + " [--press NAME,NAME,...] [options]\n"
         "\n"
         "Boots the simulated device (registry with the saved state, USB host\n"
         "stack, hallicor, the modem), then runs the program's dialog:\n"
         "  --press LIST          press the buttons named in LIST (their texts, any\n"
         "                        case, and OK or Cancel) one after the other; the\n"
         "                        log goes to standard output as it is written; the\n"
         "                        run ends with the cancel command when LIST does\n"
         "                        not end it\n"
         "  without --press       with DISPLAY set, the dialog as a window (when the\n"
         "                        program was built with it); else the dialog as\n"
         "                        text: a button's key presses it, q or Escape\n"
         "                        closes it, so does the end of input\n"
         "  --log-file FILE       with the window: keep FILE equal to the log's text\n"
         "\n"
         "  --set-user NAME       store the dial-up account's user name and end\n"
         "  --set-password        read the account's password from standard input\n"
         "                        (no echo on a terminal), store it protected, end\n"
         "\n"
         "options:\n"
         "  --state DIR           the device's saved state (default\n"
         "                        $XDG_STATE_HOME/" + program + " or ~/.local/state/" + program + ")\n"
         "  --trace-level N       the driver's trace level; its output goes to\n"
         "                        standard error only when this is given\n"
         "  --pcap FILE           write the USB traffic to FILE (pcap, for Wireshark)\n"
         "  --packet-size 64|512  the modem's bulk packet size (default 64)\n"
         "  --dial-result R       how the modem answers a dial: CONNECT (default),\n"
         "                        BUSY, NO-CARRIER, NO-ANSWER, NO-DIALTONE or SILENT\n"
         "  --registry            print the registry (.reg style) at the end\n"
         "  --show-modem          print each command line that reaches the modem\n"
         "                        (->) and each line it answers (<-), per port\n"
         "  --help                this text\n"
         "\n"
         "Exit codes: 0 done, 1 the device or the dialog's window failed, 2 bad use.\n";
}

}  // namespace mfc_main
