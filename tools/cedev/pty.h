#pragma once

#include "tools/cedev/options.h"

namespace cedev {

// options.port as a Linux pseudo-terminal; returns the exit code.
int RunPty(const Options& options);

}  // namespace cedev
