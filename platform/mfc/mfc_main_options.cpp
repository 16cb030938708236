/*
 * Turns the program's argument words into an Options record, and builds the help text.
 * ParseOptions walks the words once. Apart from --help, each word goes first to the device's own
 * option reader and then to the front end's and account options. It stops at the first bad word
 * with a one-line error. After the loop it refuses option pairs that cannot run together.
 */
#include "platform/mfc/mfc_main_options.h"

#include "platform/mfc/front_ends.h"
#include "tools/boot/boot_options.h"

namespace mfc_main {

bool ParseOptions(int argc, char** argv, Options& out, std::string& error) {
  const std::vector<std::string> words = boot::OptionWords(argc, argv);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::string v;
    // Takes the next word as this option's value and moves i past it, so the loop does not read
    // that word again. Given only the word "--press", i + 1 is 1, which is not below 1, so error
    // becomes "option --press needs a value (see --help)".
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
    } else if (boot::OptionTaken taken = boot::TakeDeviceOption(words, i, out.boot, error);
               taken != boot::OptionTaken::kNo) {
      // The device reader knew the word but refused it; the parse ends with whatever it left in
      // error.
      if (taken == boot::OptionTaken::kBad) return false;
      // w is bound to the element words[i] held at the loop's start, so it still names the option
      // word after TakeDeviceOption has moved i past a value. main relies on these two flags.
      if (w == "--state") out.stateGiven = true;
      if (w == "--trace-level") out.traceLevelGiven = true;
    } else if (w == "--show-modem") {
      out.boot.showModem = true;
    } else if (w == "--press") {
      if (!value()) return false;
      // The second --press has already taken its value by now; it fails either way.
      if (out.pressGiven) {
        error = "--press given twice; put every name in one list";
        return false;
      }
      if (!mfc_front::SplitPressList(v, out.presses, error)) return false;
      out.pressGiven = true;
    } else if (w == "--log-file") {
      if (!value()) return false;
      // An empty logFile is what stands for no log file, and the check after the loop reads it so;
      // an empty name given on the command line is refused instead.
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
    } else if (w.size() > 1 && w[0] == '-') {
      error = "unknown option '" + w + "' (see --help)";
      return false;
    } else {
      error = "unexpected argument '" + w + "' (see --help)";
      return false;
    }
  }
  // The account options store and end before any dialog runs, so presses would never be used.
  if ((out.setUserGiven || out.setPassword) && out.pressGiven) {
    error = "--set-user and --set-password store the account and end; run --press separately";
    return false;
  }
  // Checked after the loop, so the order of the words does not matter.
  if (!out.logFile.empty() && out.pressGiven) {
    error = "--log-file is the window's; --press writes the log to standard output";
    return false;
  }
  return true;
}

// The program name fills the usage line and both default state folders.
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
         "  --bus SPEED           the modem's bus: full, high, unpaced or auto\n"
         "                        (default: high for 512-byte packets, else full)\n"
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
