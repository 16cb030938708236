// The window front end's display-free parts: the dialog-unit rule, the
// mapping between the model's text and the view's, and the icon images
// turned into the pixels a window icon takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mfc/res_reader.h"
#include "platform/mfc/window_front_end.h"

namespace {

using mfc_window::BaseUnits;
using mfc_window::PixelRect;

// MulDiv rounds half away from zero, and the rule divides x by 4, y by 8.
TEST(WindowLayout, DialogUnitsRoundAsMulDiv) {
  struct Case {
    int a, b, c, expected;
  } cases[] = {
      {270, 7, 4, 473},  // 472.5 rounds up
      {103, 14, 8, 180},  // 180.25 rounds down
      {7, 6, 4, 11},      // 10.5
      {-7, 6, 4, -11},    // away from zero on the negative side too
      {5, 3, -2, -8},     // a negative divisor
      {1, 1, 0, -1},      // no divisor
      {0x7FFFFFFF, 2, 2, 0x7FFFFFFF},  // no overflow in between
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " * " << c.b << " / " << c.c);
    EXPECT_EQ(mfc_window::MulDiv(c.a, c.b, c.c), c.expected);
  }
}

// The log's template rectangle at two sizes of font, checked by hand.
TEST(WindowLayout, TemplateRectangleInPixels) {
  PixelRect r = mfc_window::DialogToPixels(9, 33, 254, 65, BaseUnits{6, 13});
  EXPECT_EQ(r.x, 14);   // 13.5
  EXPECT_EQ(r.y, 54);   // 53.625
  EXPECT_EQ(r.w, 381);
  EXPECT_EQ(r.h, 106);  // 105.625
  r = mfc_window::DialogToPixels(9, 33, 254, 65, BaseUnits{7, 14});
  EXPECT_EQ(r.x, 16);   // 15.75
  EXPECT_EQ(r.y, 58);   // 57.75
  EXPECT_EQ(r.w, 445);  // 444.5
  EXPECT_EQ(r.h, 114);  // 113.75
}

// Average width from the 52 letters: (total / 26 + 1) / 2, in integers.
TEST(WindowLayout, BaseUnitsFromTheAlphabet) {
  EXPECT_EQ(mfc_window::BaseUnitsFromMetrics(312, 13).cx, 6);  // 12 -> 6
  EXPECT_EQ(mfc_window::BaseUnitsFromMetrics(337, 13).cx, 6);  // 12.96 -> 12 -> 6
  EXPECT_EQ(mfc_window::BaseUnitsFromMetrics(338, 13).cx, 7);  // 13 -> 7 (half up)
  EXPECT_EQ(mfc_window::BaseUnitsFromMetrics(338, 13).cy, 13);
  EXPECT_EQ(mfc_window::PointsToPixels(8), 11);   // 10.67
  EXPECT_EQ(mfc_window::PointsToPixels(9), 12);
}

// Offsets between the model (UTF-16, "\r\n") and the view (UTF-8, "\n"):
// every model offset maps to a view offset and back to the start of its
// character, and one inside "\r\n" or a surrogate pair to the one before.
TEST(WindowLogText, OffsetsBetweenModelAndView) {
  const std::u16string model = u"ab\r\nc\u00e9\U0001F600\r\n\u4e2d\rx";
  const std::string view = mfc_window::ViewText(model);
  EXPECT_EQ(view, "ab\nc\xc3\xa9\xf0\x9f\x98\x80\n\xe4\xb8\xad\rx");
  struct Case {
    size_t model, view;
  } cases[] = {
      {0, 0}, {2, 2}, {3, 2} /* between \r and \n */, {4, 3}, {5, 4}, {6, 6},
      {7, 6} /* inside the pair */, {8, 10}, {10, 11}, {11, 14}, {12, 15}, {13, 16},
      {99, 16} /* past the end */,
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "model offset " << c.model);
    EXPECT_EQ(mfc_window::ViewOffset(model, c.model), c.view);
  }
  // Back: each view offset at a character start gives that character's
  // model offset; one inside a UTF-8 sequence the one before it.
  struct Back {
    size_t view, model;
  } back[] = {
      {0, 0}, {2, 2}, {3, 4}, {4, 5}, {5, 5} /* inside é */, {6, 6}, {8, 6} /* inside the emoji */,
      {10, 8}, {11, 10}, {12, 10}, {14, 11}, {15, 12}, {16, 13}, {50, 13},
  };
  for (const Back& b : back) {
    SCOPED_TRACE(testing::Message() << "view offset " << b.view);
    EXPECT_EQ(mfc_window::ModelOffset(model, b.view), b.model);
  }
}

TEST(WindowLogText, LoneSurrogatesShowAsReplacement) {
  const std::u16string model = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
  EXPECT_EQ(mfc_window::ViewText(model), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(mfc_window::ViewOffset(model, 2), 4u);
  EXPECT_EQ(mfc_window::ModelOffset(model, 4), 2u);
}

// A 2 x 2 icon at 4 bits per pixel, bottom-up rows, a palette of three
// colours and an AND mask that hides one pixel: exact RGBA, top row first.
std::vector<uint8_t> SmallDib(uint16_t bitCount, uint32_t colorsUsed) {
  std::vector<uint8_t> d(40, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, 2);
  put32(8, 4);  // doubled height
  d[12] = 1;
  d[14] = static_cast<uint8_t>(bitCount);
  put32(32, colorsUsed);
  const uint8_t palette[] = {0x10, 0x20, 0x30, 0,  // index 0: r 0x30 g 0x20 b 0x10
                             0xFF, 0x00, 0x00, 0,  // 1: blue
                             0x00, 0x00, 0xFF, 0}; // 2: red
  d.insert(d.end(), palette, palette + 12);
  // Bottom row: index 2, index 0; top row: index 1, index 2 (4-bit, a row
  // padded to 4 bytes).
  const uint8_t color[] = {0x20, 0, 0, 0, 0x12, 0, 0, 0};
  d.insert(d.end(), color, color + 8);
  // Mask: bottom row shows both; top row hides its second pixel.
  const uint8_t mask[] = {0x00, 0, 0, 0, 0x40, 0, 0, 0};
  d.insert(d.end(), mask, mask + 8);
  return d;
}

TEST(WindowIcon, PaletteImageWithMask) {
  mfc_res::IconImage image{};
  image.width = 2;
  image.height = 2;
  image.bitCount = 4;
  image.data = SmallDib(4, 3);
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  ASSERT_TRUE(mfc_window::DecodeIconImage(image, w, h, rgba));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 2);
  const std::vector<uint8_t> expected = {
      0x00, 0x00, 0xFF, 0xFF,  0xFF, 0x00, 0x00, 0x00,  // top: blue, red hidden
      0xFF, 0x00, 0x00, 0xFF,  0x30, 0x20, 0x10, 0xFF,  // bottom: red, index 0
  };
  EXPECT_EQ(rgba, expected);
}

TEST(WindowIcon, RefusesDataThatDisagrees) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  } cases[] = {
      {"short header", std::vector<uint8_t>(39, 0)},
      {"mask cut off", [] { auto d = SmallDib(4, 3); d.resize(d.size() - 1); return d; }()},
      {"index past the palette", SmallDib(4, 2)},
      {"odd height", [] { auto d = SmallDib(4, 3); d[8] = 3; return d; }()},
      {"compressed", [] { auto d = SmallDib(4, 3); d[16] = 1; return d; }()},
      {"two bits per pixel", [] { auto d = SmallDib(4, 3); d[14] = 2; return d; }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mfc_res::IconImage image{};
    image.data = c.data;
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    EXPECT_FALSE(mfc_window::DecodeIconImage(image, w, h, rgba));
  }
}

// Every image of the program's own icon decodes at its group's size, with
// opaque pixels, at every depth.
TEST(WindowIcon, ProgramIconImages) {
  std::vector<mfc_res::IconImage> images;
  std::string error;
  ASSERT_TRUE(mfc_res::ReadIconGroup(mfc_res::ProgramResources(), 128, images, error)) << error;
  ASSERT_EQ(images.size(), 9u);
  for (const mfc_res::IconImage& image : images) {
    SCOPED_TRACE(testing::Message() << int(image.width) << "x" << int(image.height) << " at "
                                    << image.bitCount << " bits");
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(mfc_window::DecodeIconImage(image, w, h, rgba));
    EXPECT_EQ(w, image.width);
    EXPECT_EQ(h, image.height);
    ASSERT_EQ(rgba.size(), size_t(w) * h * 4);
    size_t opaque = 0;
    for (size_t i = 3; i < rgba.size(); i += 4) opaque += rgba[i] == 0xFF;
    EXPECT_GT(opaque, 0u);
  }
}

}  // namespace
