// The wide formatter, the bounded string calls and the debug sink.
#include <unistd.h>

#include <cstdarg>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "strsafe.h"
#include "tests/platform/kernel/kernel_test_support.h"

namespace {

// Formats into a 256-unit buffer and expects S_OK, so a row whose output would not fit fails here
// instead of comparing a cut string.
std::u16string Fmt(const char16_t* format, ...) {
  WCHAR buffer[256];
  va_list ap;
  va_start(ap, format);
  HRESULT hr = StringCchVPrintfW(buffer, 256, format, ap);
  va_end(ap);
  EXPECT_EQ(hr, S_OK);
  return buffer;
}

// The format language, one case a row: conversions, flags, widths,
// precision, modifiers and several arguments in one format.
TEST(KernelFormat, Table) {
  // A fixed address makes the %p text known in advance: zero-padded to the pointer width, 16 hex
  // digits on 64-bit and 8 on 32-bit.
  void* pointer = reinterpret_cast<void*>(uintptr_t{0x1234ABCD});
  const std::u16string pointerText =
      sizeof(void*) == 8 ? u"000000001234ABCD" : u"1234ABCD";
  const struct {
    std::u16string got;
    std::u16string want;
  } rows[] = {
      {Fmt(u"%d|%i", -42, 7), u"-42|7"},
      {Fmt(u"%u", -1), u"4294967295"},
      {Fmt(u"%x|%X", 0xBEEFu, 0xBEEFu), u"beef|BEEF"},
      {Fmt(u"%08X", 0x1A2Bu), u"00001A2B"},
      {Fmt(u"[%5d][%-5d][%05d]", 42, 42, -42), u"[   42][42   ][-0042]"},
      {Fmt(u"[%-05d]", 7), u"[7    ]"},
      {Fmt(u"%ld %lu %lx %hd %hx", -5, 6u, 0xFFu, 8, 9u), u"-5 6 ff 8 9"},
      {Fmt(u"%lld %I64x", -12345678901LL, 0x123456789ULL), u"-12345678901 123456789"},
      {Fmt(u"%c%c", u'A', u'\u00e9'), u"A\u00e9"},
      {Fmt(u"<%s>", u"COM4:"), u"<COM4:>"},
      {Fmt(u"<%S>", "narrow"), u"<narrow>"},
      {Fmt(u"[%6s][%-6s][%.2s]", u"ab", u"ab", u"abcd"), u"[    ab][ab    ][ab]"},
      {Fmt(u"%s %S", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)),
       u"(null) (null)"},
      {Fmt(u"100%%"), u"100%"},
      {Fmt(u"%p", pointer), pointerText},
      {Fmt(u"[%*d]", 4, 5), u"[   5]"},
      {Fmt(u"%q%d", 3), u"%q3"},
      {Fmt(u"%s: %d bytes at %p, state %x (%S)\r\n", u"pipe", 64, pointer, 0x10u, "ok"),
       u"pipe: 64 bytes at " + pointerText + u", state 10 (ok)\r\n"},
  };
  // Comparing as UTF-8 makes a failing row print readable text; the index trace names the row.
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kernel_host::ToUtf8(rows[i].got), kernel_host::ToUtf8(rows[i].want));
  }
}

// Buffers are pre-filled with this value so any cell a bounded call writes beyond its capacity
// shows up.
constexpr WCHAR kPoison = 0xBDBD;

// Every bounded call keeps within its capacity, terminates when the
// capacity is not 0, and reports a cut result.
TEST(KernelFormat, BoundedCallsTruncateAndTerminate) {
  using Call = HRESULT (*)(WCHAR*, size_t);
  // Both writers produce "12345" (printf: "123" then the narrow "45"), so one table of cases
  // serves both.
  const struct {
    const char* what;
    Call call;
  } writers[] = {
      {"copy", [](WCHAR* d, size_t n) { return StringCchCopyW(d, n, u"12345"); }},
      {"printf", [](WCHAR* d, size_t n) { return StringCchPrintfW(d, n, u"%d%S", 123, "45"); }},
  };
  // Capacity 6 holds five characters plus terminator; 5 cuts to "1234" plus terminator; 1 leaves
  // only the terminator.
  const struct {
    size_t capacity;
    HRESULT hr;
    std::u16string text;
  } cases[] = {
      {6, S_OK, u"12345"},
      {5, STRSAFE_E_INSUFFICIENT_BUFFER, u"1234"},
      {1, STRSAFE_E_INSUFFICIENT_BUFFER, u""},
  };
  for (const auto& w : writers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.what) + " capacity " + std::to_string(c.capacity));
      WCHAR buffer[16];
      std::fill(std::begin(buffer), std::end(buffer), kPoison);
      EXPECT_EQ(w.call(buffer, c.capacity), c.hr);
      EXPECT_EQ(std::u16string(buffer), c.text);
      // Every cell from the capacity on must still hold the poison value.
      for (size_t i = c.capacity; i < std::size(buffer); ++i) ASSERT_EQ(buffer[i], kPoison) << i;
    }
    SCOPED_TRACE(w.what);
    WCHAR untouched = kPoison;
    // With capacity 0 there is no room even for a terminator, so the call must fail and leave the
    // one cell alone.
    EXPECT_EQ(w.call(&untouched, 0), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(untouched, kPoison);
  }
}

// Lengths are bounded: no terminator within the bound is an error.
TEST(KernelFormat, LengthIsBounded) {
  // Preset to 99 so the checks show the call really writes the length, on success and on failure.
  size_t length = 99;
  EXPECT_EQ(StringCchLengthW(u"abc", 4, &length), S_OK);
  EXPECT_EQ(length, 3u);
  length = 99;
  // The first 3 units of "abc" hold no terminator, so the bound is exceeded: error, and the length
  // is set to 0.
  EXPECT_EQ(StringCchLengthW(u"abc", 3, &length), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(StringCchLengthW(nullptr, 4, &length), STRSAFE_E_INVALID_PARAMETER);
  // A null length pointer is accepted when only the check is wanted.
  EXPECT_EQ(StringCchLengthW(u"", STRSAFE_MAX_CCH, nullptr), S_OK);
}

// Prints from many threads land whole in the one sink.
TEST(KernelDebugSink, ConcurrentPrintsStayWhole) {
  kernel_host::ClearDebugOutput();
  // 4 threads times 300 lines gives 1200 lines, each distinct by thread and number.
  constexpr int kThreads = 4, kLines = 300;
  std::vector<HANDLE> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          int who = static_cast<int>(reinterpret_cast<intptr_t>(p));
          for (int n = 0; n < kLines; ++n) NKDbgPrintfW(u"%s %d-%04d\r\n", u"line", who, n);
          return 0;
        },
        reinterpret_cast<LPVOID>(static_cast<intptr_t>(i)), 0, nullptr));
  }
  for (HANDLE t : threads) JoinThread(t);
  std::istringstream lines(kernel_host::DebugOutputUtf8());
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    // getline strips the newline, leaving "line W-NNNN\r", 12 characters; a torn or interleaved
    // print changes the length, prefix or last character.
    ASSERT_EQ(line.size(), 12u) << line;  // "line W-NNNN\r"
    ASSERT_EQ(line.substr(0, 5), "line ") << line;
    ASSERT_EQ(line.back(), '\r') << line;
    seen.insert(line);
  }
  // The count reaches 1200 only if every print arrived whole and none was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  kernel_host::ClearDebugOutput();
  EXPECT_TRUE(kernel_host::DebugOutput().empty());
}

// The echo writes each print as UTF-8 to the descriptor; the sink keeps
// UTF-16, including characters outside the basic plane.
TEST(KernelDebugSink, EchoesUtf8) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  kernel_host::ClearDebugOutput();
  kernel_host::EchoDebugOutput(fds[1]);
  NKDbgPrintfW(u"caf\u00e9 %s\n", u"\u20ac\U0001F600");
  // Passed through unformatted, so "%d" stays literal in both echo and sink.
  OutputDebugStringW(u"raw %d\n");
  // -1 turns the echo off; the next print reaches only the sink.
  kernel_host::EchoDebugOutput(-1);
  NKDbgPrintfW(u"not echoed\n");
  // Closing the write end first lets the read loop end at end of file.
  close(fds[1]);
  std::string echoed;
  char chunk[256];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) echoed.append(chunk, n);
  close(fds[0]);
  // é takes two UTF-8 bytes, € three, and the emoji four, though it is a surrogate pair in UTF-16.
  const std::string expected = "caf\xc3\xa9 \xe2\x82\xac\xf0\x9f\x98\x80\nraw %d\n";
  EXPECT_EQ(echoed, expected);
  EXPECT_EQ(kernel_host::DebugOutputUtf8(), expected + "not echoed\n");
  EXPECT_EQ(kernel_host::FromUtf8(expected + "not echoed\n"), kernel_host::DebugOutput());
  // Each invalid byte, the lone 0xFF and the trailing lead byte 0xC3, becomes one U+FFFD.
  EXPECT_EQ(kernel_host::FromUtf8("a\xff" "b\xc3"), u"a\uFFFDb\uFFFD");
  kernel_host::ClearDebugOutput();
}

}  // namespace
