// cedev: the simulated device on the command line.
#include <cstdio>
#include <string>

#include "tools/cedev/demo.h"
#include "tools/cedev/options.h"
#include "tools/cedev/pty.h"
#include "tools/cedev/term.h"

// Parses the command line and runs the chosen command, whose return value becomes the process exit
// code. A parse error prints one "cedev: " line and exits with the usage code. --help prints the
// usage text to standard output and exits 0.
int main(int argc, char** argv) {
  cedev::Options options;
  std::string error;
  if (!cedev::ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "cedev: %s\n", error.c_str());
    return cedev::kExitUsage;
  }
  if (options.help) {
    std::fputs(cedev::UsageText(), stdout);
    return cedev::kExitOk;
  }
  switch (options.command) {
    case cedev::Command::kDemo:
      return cedev::RunDemo(options);
    case cedev::Command::kTerm:
      return cedev::RunTerm(options);
    case cedev::Command::kPty:
      return cedev::RunPty(options);
    case cedev::Command::kNone:
      break;
  }
  // Reached for kNone: the usage text goes to standard error with the bad-use code.
  std::fputs(cedev::UsageText(), stderr);
  return cedev::kExitUsage;
}
