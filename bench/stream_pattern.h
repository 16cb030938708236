// The bytes a throughput run sends: byte n of the stream is byte n % 8
// (least significant first) of the 64-bit count n / 8. A loss or a doubling
// of any length shows at the first byte after it. "+++" does come up, but
// the modem's escape needs a guard time of silence before it, which a
// stream that keeps moving never has.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

inline uint8_t Pattern(uint64_t n) { return static_cast<uint8_t>((n >> 3) >> ((n & 7) * 8)); }

// The eight bytes from offset 8 * count on, as one word in memory order.
inline uint64_t PatternWord(uint64_t count) {
  return std::endian::native == std::endian::little ? count : __builtin_bswap64(count);
}

// The stream's bytes [offset, offset + size). Word-wide where aligned: the
// pty moves over 100 MB/s, and a byte at a time would be a good part of it.
inline void FillPattern(uint8_t* out, size_t size, uint64_t offset) {
  size_t i = 0;
  for (; i < size && ((offset + i) & 7) != 0; ++i) out[i] = Pattern(offset + i);
  for (; size - i >= 8; i += 8) {
    const uint64_t w = PatternWord((offset + i) >> 3);
    std::memcpy(out + i, &w, 8);
  }
  for (; i < size; ++i) out[i] = Pattern(offset + i);
}

// The index of the first of 'size' bytes, read at stream offset 'offset',
// that is not the stream's; 'size' when all are.
inline size_t CheckPattern(const uint8_t* in, size_t size, uint64_t offset) {
  size_t i = 0;
  for (; i < size && ((offset + i) & 7) != 0; ++i) {
    if (in[i] != Pattern(offset + i)) return i;
  }
  for (; size - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    if (w != PatternWord((offset + i) >> 3)) break;  // the byte loop finds which
  }
  for (; i < size; ++i) {
    if (in[i] != Pattern(offset + i)) return i;
  }
  return size;
}

}  // namespace bench
