// The command line of a program built on the dialog framework: the front
// end's presses and the simulated device's options. Parsing checks form
// only; whether a pressed name is a button is known once the dialog is up.
#pragma once

#include <string>
#include <vector>

#include "tools/boot/boot.h"

namespace mfc_main {

struct Options {
  boot::BootOptions boot;
  bool traceLevelGiven = false;  // the driver's output goes to stderr only then
  bool stateGiven = false;       // else the program's default state folder
  bool pressGiven = false;
  std::vector<std::string> presses;
  // The window front end keeps this file equal to the log's text.
  std::string logFile;
  // The dial-up account's settings: written, then the program ends
  // without running its dialog.
  bool setUserGiven = false;
  std::string setUser;
  bool setPassword = false;  // read from standard input
  bool help = false;
};

// On bad use returns false with `error` set to the one line to print
// (without the program's prefix).
bool ParseOptions(int argc, char** argv, Options& out, std::string& error);

std::string UsageText(const std::string& program);

}  // namespace mfc_main
