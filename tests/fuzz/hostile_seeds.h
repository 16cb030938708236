// The seed corpus, written with the input language's writer, so that it
// can be made again (hostile_device_seeds DIR) after the language changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostile {

struct Seed {
  std::string name;  // the corpus file name
  std::vector<uint8_t> bytes;
  bool plugs;        // the stack takes its descriptors
  size_t ports;      // ports the attach activates
};

std::vector<Seed> Seeds();

}  // namespace hostile
