// The device options that every program on the simulated device takes
// (cedev, Tarnex): parsed here once, so that both accept and refuse alike.
#pragma once

#include <string>
#include <vector>

#include "tools/boot/boot.h"

namespace boot {

// argv[1..] as words; "--option=value" becomes "--option", "value".
std::vector<std::string> OptionWords(int argc, char** argv);

enum class OptionTaken { kNo, kYes, kBad };

// Takes the device option at words[i] into `out` (--trace-level, --pcap,
// --packet-size, --bus, --dial-result, --registry, --state), moving i onto its
// value. kNo: not a device option; kBad: bad use, with the one line in
// `error`.
OptionTaken TakeDeviceOption(const std::vector<std::string>& words, size_t& i,
                             BootOptions& out, std::string& error);

// The name --dial-result takes for an outcome ("NO-CARRIER").
const char* DialResultName(sim::DialOutcome outcome);

}  // namespace boot
