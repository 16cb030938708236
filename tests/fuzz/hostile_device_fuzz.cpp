// libFuzzer target: every input is a hostile device and a script (see
// hostile_input.h) run against the open ports (hostile_run.h). A crash, a
// sanitizer report, a hang, or a run that leaves the system other than it
// found it ends the fuzzing with the input kept.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/hostile_run.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string why = hostile::Boot();
  if (!why.empty()) {
    std::fprintf(stderr, "hostile: boot failed: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const hostile::RunResult result = hostile::Run(data, size);
  if (!result.problems.empty()) {
    std::fprintf(stderr, "%s\n", hostile::Describe(result).c_str());
    std::abort();
  }
  return 0;
}
