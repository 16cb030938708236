#pragma once

#include "tools/cedev/options.h"

namespace cedev {

// An AT terminal on options.port; returns the exit code.
int RunTerm(const Options& options);

}  // namespace cedev
