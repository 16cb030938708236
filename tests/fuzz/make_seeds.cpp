// Writes the seed corpus: hostile_device_seeds DIR (tests/fuzz/corpus).
// Files of other names in DIR (regression inputs) are left alone.
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/fuzz/hostile_seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hostile_device_seeds DIR\n");
    return 2;
  }
  for (const hostile::Seed& seed : hostile::Seeds()) {
    const std::string path = std::string(argv[1]) + "/" + seed.name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seed.bytes.data()),
              static_cast<std::streamsize>(seed.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "hostile_device_seeds: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s: %zu bytes\n", path.c_str(), seed.bytes.size());
  }
  return 0;
}
