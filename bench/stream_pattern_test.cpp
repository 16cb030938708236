// The throughput runs trust the stream's pattern to catch every byte that a
// path loses, doubles or garbles; these cases damage a stream on purpose.
#include "bench/stream_pattern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using bench::CheckPattern;
using bench::FillPattern;
using bench::Pattern;

std::vector<uint8_t> Stream(uint64_t offset, size_t size) {
  std::vector<uint8_t> bytes(size, 0xBD);
  FillPattern(bytes.data(), bytes.size(), offset);
  return bytes;
}

// The word-wide fill agrees with the byte-wise definition wherever it
// starts and ends, and the check takes a whole stream at any alignment.
TEST(StreamPattern, FillMatchesThePatternAtEveryAlignment) {
  for (uint64_t base : {uint64_t{0}, uint64_t{1} << 32, ~uint64_t{0} - 4096}) {
    for (uint64_t start = base; start < base + 9; ++start) {
      for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{100}}) {
        SCOPED_TRACE("offset " + std::to_string(start) + ", size " + std::to_string(size));
        const std::vector<uint8_t> bytes = Stream(start, size);
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], Pattern(start + i)) << i;
        EXPECT_EQ(CheckPattern(bytes.data(), size, start), size);
      }
    }
  }
}

// A stream that came back damaged from 'damagedAt' on: the check finds the
// fault there or at most 'slack' bytes later (the byte after a loss may
// equal the one lost).
void ExpectCaught(const std::vector<uint8_t>& received, uint64_t offset, size_t damagedAt,
                  size_t slack) {
  const size_t found = CheckPattern(received.data(), received.size(), offset);
  ASSERT_LT(found, received.size()) << "damage at " << damagedAt << " went unseen";
  EXPECT_GE(found, damagedAt);
  EXPECT_LE(found, damagedAt + slack);
}

// Losses and doublings of many lengths, at many places, where the count's
// high bytes are still zero (the hard case: neighbouring bytes alike) and
// where they are not. The slack stays within three words.
TEST(StreamPattern, CatchesLostAndDoubledBytes) {
  constexpr size_t kSlack = 24;
  const size_t lengths[] = {1, 2, 3, 7, 8, 9, 15, 16, 63, 64, 255, 256, 257, 2048, 4096, 65536};
  for (uint64_t base : {uint64_t{0}, uint64_t{8} * 255, uint64_t{8} * 65535, uint64_t{1} << 40}) {
    for (size_t at = 0; at < 40; at += 3) {
      for (size_t length : lengths) {
        SCOPED_TRACE("stream offset " + std::to_string(base) + ", damage at " +
                     std::to_string(at) + ", length " + std::to_string(length));
        const std::vector<uint8_t> sent = Stream(base, at + length + 256);
        // Lost: the bytes [at, at + length) never arrive.
        std::vector<uint8_t> lost(sent.begin(), sent.begin() + at);
        lost.insert(lost.end(), sent.begin() + at + length, sent.end());
        ExpectCaught(lost, base, at, kSlack);
        // Doubled: the bytes [at, at + length) arrive twice.
        std::vector<uint8_t> doubled(sent.begin(), sent.begin() + at + length);
        doubled.insert(doubled.end(), sent.begin() + at, sent.end());
        ExpectCaught(doubled, base, at + length, kSlack);
      }
    }
  }
}

// A single flipped bit is caught at the byte itself, and a stale buffer
// (the 0xBD poison of a read that wrote nothing) at its first byte.
TEST(StreamPattern, CatchesGarbledBytesAtOnce) {
  for (uint64_t base : {uint64_t{0}, uint64_t{3}, uint64_t{1} << 33}) {
    for (size_t at : {size_t{0}, size_t{5}, size_t{8}, size_t{63}}) {
      SCOPED_TRACE("stream offset " + std::to_string(base) + ", byte " + std::to_string(at));
      std::vector<uint8_t> bytes = Stream(base, 64);
      bytes[at] ^= 0x10;
      EXPECT_EQ(CheckPattern(bytes.data(), bytes.size(), base), at);
    }
    const std::vector<uint8_t> stale(64, 0xBD);
    EXPECT_EQ(CheckPattern(stale.data(), stale.size(), base), 0u) << base;
  }
}

}  // namespace
