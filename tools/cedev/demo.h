#pragma once

#include "tools/cedev/options.h"

namespace cedev {

// The README's main job; returns the exit code.
int RunDemo(const Options& options);

}  // namespace cedev
