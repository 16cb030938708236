// Marks the library's exports. hallicor.def lists them; the link keeps those
// names and hides everything else, and on the host a name must also be
// visible to the dynamic linker to be kept at all (the library is compiled
// with hidden visibility).
#pragma once

#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))
