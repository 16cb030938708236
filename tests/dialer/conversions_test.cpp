// The text and address conversions that fill the remote access records.
#include <gtest/gtest.h>

#include <windows.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "dialer/Conversions.h"
#include "dialer/DialupConnection.h"

namespace {

using Text = std::basic_string<WCHAR>;
using Parts = std::vector<Text>;

constexpr BYTE kPoison = 0xBD;

// Cutting at the separator: empty pieces inside are kept, an empty last
// piece is dropped, and whatever the list held before is gone.
TEST(SplitString, CutsAtEverySeparator) {
  const struct {
    const char16_t* text;
    char16_t separator;
    Parts parts;
  } cases[] = {
      {u"", u'.', {}},
      {u"abc", u'.', {u"abc"}},
      {u"1.2", u'.', {u"1", u"2"}},
      {u"1.2.", u'.', {u"1", u"2"}},
      {u"1..2", u'.', {u"1", u"", u"2"}},
      {u".", u'.', {u""}},
      {u"..", u'.', {u"", u""}},
      {u"1..", u'.', {u"1", u""}},
      {u".1", u'.', {u"", u"1"}},
      {u" 1 . 2 ", u'.', {u" 1 ", u" 2 "}},
      {u"a.b,c,", u',', {u"a.b", u"c"}},
      {u"10.0.0.1", u'.', {u"10", u"0", u"0", u"1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << ::testing::PrintToString(Text(c.text))
                                    << "\"");
    Parts parts = {u"stale", u"parts", u"from", u"before"};
    SplitString(c.text, c.separator, parts);
    EXPECT_EQ(parts, c.parts);
  }
}

// The separator is one 16-bit unit: a unit that only shares its low byte
// with it does not cut.
TEST(SplitString, SeparatorIsTheWholeUnit) {
  Parts parts;
  SplitString(u"1\u012E2.3", u'.', parts);
  EXPECT_EQ(parts, (Parts{u"1\u012E2", u"3"}));
}

// Stream extraction's reading of an int: blanks skipped, optional sign,
// digits up to the first other character; no number gives 0, out of range
// the nearest limit. Units above 0x7F are neither blanks, digits nor signs,
// also those whose low byte would be one.
TEST(StringToNumber, ReadsLikeStreamExtraction) {
  const struct {
    const char16_t* text;
    int value;
  } cases[] = {
      {u"0", 0},
      {u"42", 42},
      {u"007", 7},
      {u"+5", 5},
      {u"-1", -1},
      {u" 1", 1},
      {u" \t\r\n\v\f9", 9},
      {u"1a", 1},
      {u"12 34", 12},
      {u"0x1A", 0},
      {u"3.5", 3},
      {u"", 0},
      {u"   ", 0},
      {u"abc", 0},
      {u"-", 0},
      {u"+", 0},
      {u"- 1", 0},
      {u"--1", 0},
      {u"2147483647", INT_MAX},
      {u"2147483648", INT_MAX},
      {u"-2147483648", INT_MIN},
      {u"-2147483649", INT_MIN},
      {u"4294967296", INT_MAX},
      {u"99999999999999999999999", INT_MAX},
      {u"-99999999999999999999999", INT_MIN},
      {u"\u0661", 0},        // a digit of another script
      {u"\u00A07", 0},       // no-break space is not a blank here
      {u"8\u00A0", 8},
      {u"\u0131", 0},        // low byte '1'
      {u"\u01205", 0},       // low byte ' '
      {u"\u012D5", 0},       // low byte '-'
      {u"\u012B5", 0},       // low byte '+'
      {u"5\u0130", 5},       // low byte '0' after the number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text " << ::testing::PrintToString(Text(c.text)));
    EXPECT_EQ(StringToNumber(c.text), c.value);
  }
}

// A text with a zero unit inside reads only up to it.
TEST(StringToNumber, StopsAtAZeroUnit) {
  const Text text(u"12\0" u"34", 5);
  EXPECT_EQ(StringToNumber(text), 12);
}

// Four parts write the low 8 bits of each number into the field, first
// number first; any other count writes nothing. The field starts poisoned.
TEST(ParseIpAddress, FourPartsWriteFourBytes) {
  const struct {
    const char16_t* text;
    bool ok;
    BYTE bytes[4];
  } cases[] = {
      {u"192.168.1.1", true, {192, 168, 1, 1}},
      {u"10.0.0.1", true, {10, 0, 0, 1}},
      {u"1.2.3.4.", true, {1, 2, 3, 4}},
      {u"300.1.1.1", true, {44, 1, 1, 1}},
      {u"-1.0.0.0", true, {255, 0, 0, 0}},
      {u"256.257.-256.65535", true, {0, 1, 0, 255}},
      {u" 1.2a.3 .4", true, {1, 2, 3, 4}},
      {u".1.2.3", true, {0, 1, 2, 3}},
      {u"1..2.3", true, {1, 0, 2, 3}},
      {u"1.2.3..", true, {1, 2, 3, 0}},
      {u"a.b.c.d", true, {0, 0, 0, 0}},
      {u"99999999999.0.0.-99999999999", true, {0xFF, 0, 0, 0}},
      {u"", false, {kPoison, kPoison, kPoison, kPoison}},
      {u"1.2.3", false, {kPoison, kPoison, kPoison, kPoison}},
      {u"10.0.0", false, {kPoison, kPoison, kPoison, kPoison}},
      {u"1.2.3.4.5", false, {kPoison, kPoison, kPoison, kPoison}},
      {u"1234", false, {kPoison, kPoison, kPoison, kPoison}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text " << ::testing::PrintToString(Text(c.text)));
    RASIPADDR address;
    std::memset(&address, kPoison, sizeof(address));
    EXPECT_EQ(CDialupConnection::ParseIpAddress(c.text, address), c.ok);
    EXPECT_EQ(address.a, c.bytes[0]);
    EXPECT_EQ(address.b, c.bytes[1]);
    EXPECT_EQ(address.c, c.bytes[2]);
    EXPECT_EQ(address.d, c.bytes[3]);
  }
}

// The field gets at most capacity - 1 characters and zeros up to its end,
// never a unit beyond it; the guard units after it stay poisoned.
TEST(CopyToField, CopiesAndCutsWithinCapacity) {
  const struct {
    unsigned capacity;
    const char16_t* text;
    const char16_t* field;  // the field's characters before the zeros
  } cases[] = {
      {1, u"", u""},
      {1, u"abc", u""},
      {2, u"abc", u"a"},
      {5, u"", u""},
      {5, u"ab", u"ab"},
      {5, u"abcd", u"abcd"},
      {5, u"abcde", u"abcd"},
      {5, u"abcdefghij", u"abcd"},
      {21, u"ABCDEFGHIJKLMNOPQRSTUVWXY", u"ABCDEFGHIJKLMNOPQRST"},
      {17, u"modem", u"modem"},
  };
  constexpr size_t kGuard = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", text "
                                    << ::testing::PrintToString(Text(c.text)));
    std::vector<WCHAR> buffer(c.capacity + kGuard);
    std::memset(buffer.data(), kPoison, buffer.size() * sizeof(WCHAR));
    CDialupConnection::CopyToField(buffer.data(), c.capacity, c.text);
    const Text expected = Text(c.field) + Text(c.capacity - Text(c.field).size(), u'\0');
    EXPECT_EQ(Text(buffer.data(), c.capacity), expected);
    for (size_t i = c.capacity; i < buffer.size(); ++i) {
      EXPECT_EQ(buffer[i], 0xBDBD) << "unit " << i << " beyond the field was written";
    }
  }
}

// A text with zero units inside is copied unit for unit, not as a C string.
TEST(CopyToField, CopiesInnerZeroUnits) {
  const Text text(u"a\0b", 3);
  WCHAR field[6];
  std::memset(field, kPoison, sizeof(field));
  CDialupConnection::CopyToField(field, 6, text);
  EXPECT_EQ(Text(field, 6), Text(u"a\0b\0\0\0", 6));
}

}  // namespace
