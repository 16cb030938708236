/*
 * Parses the device options that the simulated-device programs share, working on argv as a list of
 * words. OptionWords splits each "--name=value" argument into two words. The caller then passes
 * each word's index to TakeDeviceOption, which either claims the option (moving the index onto its
 * value), declines it, or fails with one error line. Two small tables map names to dial outcomes
 * and bus speeds, and DialResultName reads the dial table in reverse for printing.
 */
#include "tools/boot/boot_options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace boot {

namespace {

// DialResultName and ParseDialResult both use this table, so every name that is printed is also
// accepted.
const struct {
  const char* name;
  sim::DialOutcome outcome;
} kDialResults[] = {
    {"CONNECT", sim::DialOutcome::kConnect},       {"BUSY", sim::DialOutcome::kBusy},
    {"NO-CARRIER", sim::DialOutcome::kNoCarrier},  {"NO-ANSWER", sim::DialOutcome::kNoAnswer},
    {"NO-DIALTONE", sim::DialOutcome::kNoDialtone}, {"SILENT", sim::DialOutcome::kSilent},
};

// Matches without regard to case and reads space or underscore as a hyphen, so "no_carrier"
// becomes "NO-CARRIER" and then kNoCarrier. When nothing matches, out is left unchanged.
bool ParseDialResult(const std::string& text, sim::DialOutcome& out) {
  std::string key;
  for (char c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    key.push_back(c == ' ' || c == '_' ? '-' : c);
  }
  for (const auto& r : kDialResults) {
    if (key == r.name) {
      out = r.outcome;
      return true;
    }
  }
  return false;
}

// Needs an exact lowercase match, so "Full" is refused.
bool ParseBusSpeed(const std::string& text, usbhost::BusSpeed& out) {
  static const struct {
    const char* name;
    usbhost::BusSpeed speed;
  } kSpeeds[] = {{"auto", usbhost::BusSpeed::Auto},
                 {"full", usbhost::BusSpeed::Full},
                 {"high", usbhost::BusSpeed::High},
                 {"unpaced", usbhost::BusSpeed::Unpaced}};
  for (const auto& s : kSpeeds) {
    if (text == s.name) {
      out = s.speed;
      return true;
    }
  }
  return false;
}

// Allows only decimal digits, at most ten of them, so signs and spaces that strtoull would skip
// are refused. "4294967296" passes the length check but fails the 0xFFFFFFFF bound.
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

}  // namespace

// Starts at argv[1]. Only a word that begins with "--" and contains '=' is split, at its first
// '=': "--pcap=a=b" gives "--pcap" and "a=b", and "-x=1" stays whole.
std::vector<std::string> OptionWords(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      words.push_back(arg.substr(0, eq));
      words.push_back(arg.substr(eq + 1));
    } else {
      words.push_back(arg);
    }
  }
  return words;
}

OptionTaken TakeDeviceOption(const std::vector<std::string>& words, size_t& i,
                             BootOptions& out, std::string& error) {
  const std::string& w = words[i];
  if (w == "--registry") {
    out.dumpRegistry = true;
    return OptionTaken::kYes;
  }
  // Any word not on this list, values included, comes back as kNo with i unchanged.
  if (w != "--trace-level" && w != "--pcap" && w != "--packet-size" && w != "--bus" &&
      w != "--dial-result" && w != "--state") {
    return OptionTaken::kNo;
  }
  // A missing value leaves i unchanged.
  if (i + 1 >= words.size()) {
    error = "option " + w + " needs a value (see --help)";
    return OptionTaken::kBad;
  }
  // On success i is left on the value word, not past it.
  const std::string& v = words[++i];
  if (w == "--trace-level") {
    if (!ParseUnsigned(v, out.traceLevel)) {
      error = "--trace-level takes a number (0, 2, 4, 6 ...), not '" + v + "'";
      return OptionTaken::kBad;
    }
  } else if (w == "--pcap") {
    if (v.empty()) {
      error = "--pcap needs a file name";
      return OptionTaken::kBad;
    }
    out.pcapPath = v;
  } else if (w == "--packet-size") {
    // Only these two exact strings get through, so "064" is refused and atoi always sees a valid
    // number.
    if (v != "64" && v != "512") {
      error = "--packet-size is 64 or 512, not '" + v + "'";
      return OptionTaken::kBad;
    }
    out.packetSize = static_cast<uint16_t>(std::atoi(v.c_str()));
  } else if (w == "--bus") {
    if (!ParseBusSpeed(v, out.busSpeed)) {
      error = "--bus is full, high, unpaced or auto, not '" + v + "'";
      return OptionTaken::kBad;
    }
  } else if (w == "--dial-result") {
    if (!ParseDialResult(v, out.dialResult)) {
      error = "--dial-result is CONNECT, BUSY, NO-CARRIER, NO-ANSWER, NO-DIALTONE or SILENT, "
              "not '" + v + "'";
      return OptionTaken::kBad;
    }
  } else {  // --state
    if (v.empty()) {
      error = "--state needs a folder";
      return OptionTaken::kBad;
    }
    out.stateDir = v;
  }
  return OptionTaken::kYes;
}

// Returns "?" for an outcome that has no table entry.
const char* DialResultName(sim::DialOutcome outcome) {
  for (const auto& r : kDialResults) {
    if (r.outcome == outcome) return r.name;
  }
  return "?";
}

}  // namespace boot
