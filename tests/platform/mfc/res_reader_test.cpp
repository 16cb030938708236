#include "platform/mfc/res_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/mfc/res_program.h"

namespace {

using mfc_res::DialogItem;
using mfc_res::DialogTemplate;
using mfc_res::FindResource;
using mfc_res::IconImage;
using mfc_res::kTypeDialog;
using mfc_res::kTypeGroupIcon;
using mfc_res::kTypeIcon;
using mfc_res::ParseDialogTemplate;
using mfc_res::ParseRes;
using mfc_res::ProgramResources;
using mfc_res::ReadIconGroup;
using mfc_res::Resource;

constexpr uint16_t kChinesePrc = 2052;

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian byte writer for hand-made .res files and templates.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& U16(uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Bytes& U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  Bytes& Str(std::u16string_view s) {
    for (char16_t c : s) U16(c);
    return U16(0);
  }
  Bytes& Ord(uint16_t v) { return U16(0xFFFF).U16(v); }
  Bytes& Align() {
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
};

// A name or type field of a .res entry: an ordinal or a name.
using ResName = std::variant<uint16_t, std::u16string>;

void AppendEntry(Bytes& out, const ResName& type, const ResName& name, uint16_t language,
                 const std::vector<uint8_t>& data) {
  Bytes h;
  for (const ResName* n : {&type, &name}) {
    if (auto* o = std::get_if<uint16_t>(n)) h.Ord(*o);
    else h.Str(std::get<std::u16string>(*n));
  }
  while ((h.b.size() + 8) % 4) h.b.push_back(0);
  h.U32(0).U16(0x1030).U16(language).U32(0).U32(0);
  out.U32(static_cast<uint32_t>(data.size())).U32(static_cast<uint32_t>(h.b.size() + 8));
  out.b.insert(out.b.end(), h.b.begin(), h.b.end());
  out.b.insert(out.b.end(), data.begin(), data.end());
  out.Align();
}

Bytes ResStart() {
  Bytes out;
  AppendEntry(out, uint16_t{0}, uint16_t{0}, 0, {});
  return out;
}

bool SameResource(const Resource& a, const Resource& b) {
  return a.type == b.type && a.id == b.id && a.language == b.language && a.data == b.data;
}

// ---- the program's .res as the build makes it from dialer/Tarnex.rc ----

class ProgramResTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mfc_res::ProgramResourcesError(), "");
    ASSERT_FALSE(ProgramResources().empty()) << "the test binary carries no resources";
  }
  static const Resource& Dialog() {
    const Resource* r = FindResource(ProgramResources(), kTypeDialog, 102);
    EXPECT_NE(r, nullptr);
    static const Resource none{};
    return r ? *r : none;
  }
};

// The embedded copy is the .res that windres wrote, byte for byte.
TEST_F(ProgramResTest, EmbeddedResourcesAreTheBuiltFile) {
  std::vector<uint8_t> file = ReadFile(PROGRAM_RES_FILE);
  ASSERT_FALSE(file.empty());
  std::vector<Resource> fromFile;
  std::string error;
  ASSERT_TRUE(ParseRes(file.data(), file.size(), fromFile, error)) << error;
  ASSERT_EQ(fromFile.size(), ProgramResources().size());
  for (size_t i = 0; i < fromFile.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(SameResource(fromFile[i], ProgramResources()[i]));
  }
}

// The program carries the dialog, the icon group and its nine images and
// nothing else, every one of them in language 2052.
TEST_F(ProgramResTest, EveryResourceIsChinesePrc) {
  std::multiset<std::pair<uint16_t, uint16_t>> seen;
  for (const Resource& r : ProgramResources()) {
    SCOPED_TRACE("type " + std::to_string(r.type) + " id " + std::to_string(r.id));
    EXPECT_EQ(r.language, kChinesePrc);
    seen.insert({r.type, r.id});
  }
  std::multiset<std::pair<uint16_t, uint16_t>> expected{{kTypeDialog, 102}, {kTypeGroupIcon, 128}};
  for (uint16_t id = 1; id <= 9; ++id) expected.insert({kTypeIcon, id});
  EXPECT_EQ(seen, expected);
}

// Template 102 is classic, with the window's exact styles, place, size,
// caption and font.
TEST_F(ProgramResTest, DialogTemplateHeader) {
  const Resource& r = Dialog();
  ASSERT_GE(r.data.size(), 4u);
  EXPECT_FALSE(r.data[2] == 0xFF && r.data[3] == 0xFF) << "template 102 is an extended one";
  DialogTemplate t;
  std::string error;
  ASSERT_TRUE(ParseDialogTemplate(r.data.data(), r.data.size(), t, error)) << error;
  EXPECT_EQ(t.style, 0x90C800C8u);
  EXPECT_EQ(t.exStyle, 0x80040000u);
  EXPECT_EQ(t.x, 0);
  EXPECT_EQ(t.y, 0);
  EXPECT_EQ(t.cx, 270);
  EXPECT_EQ(t.cy, 103);
  EXPECT_EQ(t.menu, u"");
  EXPECT_EQ(t.windowClass, u"");
  EXPECT_EQ(t.caption, u"Tarnex");
  EXPECT_EQ(t.pointSize, 8);
  EXPECT_EQ(t.faceName, u"MS Shell Dlg");
}

// The four controls in tab order, with exactly their styles: no default
// style bits of the resource compiler may creep in.
TEST_F(ProgramResTest, DialogControlsInOrder) {
  const Resource& r = Dialog();
  DialogTemplate t;
  std::string error;
  ASSERT_TRUE(ParseDialogTemplate(r.data.data(), r.data.size(), t, error)) << error;
  struct Want {
    uint16_t id;
    const char16_t* cls;
    const char16_t* text;
    int16_t x, y, cx, cy;
    uint32_t style;
  } want[] = {
      {1000, u"BUTTON", u"Dial", 7, 9, 50, 14, 0x50010000},
      {1001, u"BUTTON", u"Handup", 95, 9, 50, 14, 0x50010000},
      {1002, u"BUTTON", u"Status", 185, 9, 50, 14, 0x50010000},
      {1003, u"EDIT", u"", 9, 33, 254, 65, 0x50A108C4},
  };
  ASSERT_EQ(t.items.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE("control " + std::to_string(want[i].id));
    const DialogItem& item = t.items[i];
    EXPECT_EQ(item.id, want[i].id);
    EXPECT_EQ(item.className, want[i].cls);
    EXPECT_EQ(item.text, want[i].text);
    EXPECT_EQ(item.textOrdinal, 0);
    EXPECT_EQ(item.x, want[i].x);
    EXPECT_EQ(item.y, want[i].y);
    EXPECT_EQ(item.cx, want[i].cx);
    EXPECT_EQ(item.cy, want[i].cy);
    EXPECT_EQ(item.style, want[i].style);
    EXPECT_EQ(item.exStyle, 0u);
  }
}

// Icon 128: nine images, 48, 32 and 16 pixels, each at 4, 8 and 24 bits.
TEST_F(ProgramResTest, IconGroupHasNineImages) {
  std::vector<IconImage> images;
  std::string error;
  ASSERT_TRUE(ReadIconGroup(ProgramResources(), 128, images, error)) << error;
  std::set<std::pair<int, int>> seen;
  for (const IconImage& im : images) {
    SCOPED_TRACE("icon " + std::to_string(im.id));
    EXPECT_EQ(im.width, im.height);
    EXPECT_EQ(im.bytes, im.data.size());
    seen.insert({im.width, im.bitCount});
  }
  EXPECT_EQ(images.size(), 9u);
  std::set<std::pair<int, int>> expected;
  for (int size : {48, 32, 16})
    for (int bits : {4, 8, 24}) expected.insert({size, bits});
  EXPECT_EQ(seen, expected);
}

// ---- the pictures: decoded independently of the generator ----

enum class Kind { kClear, kLetter, kTip, kTile, kOther };

struct Decoded {
  int size = 0;
  std::vector<Kind> kinds;  // row-major, top row first
  Kind At(double u, double v) const {
    return kinds[static_cast<size_t>(static_cast<int>(v * size) * size + static_cast<int>(u * size))];
  }
};

uint32_t Le32(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

// Reads every pixel of a DIB icon image; a transparent pixel must have
// colour 0 under it, or it would not show as transparent.
Decoded Decode(const IconImage& im) {
  Decoded out;
  const std::vector<uint8_t>& d = im.data;
  const size_t header = Le32(d, 0);
  const int size = static_cast<int>(Le32(d, 4));
  const int bits = d[14] | (d[15] << 8);
  const uint32_t used = Le32(d, 32);
  const size_t colours = used ? used : (bits <= 8 ? 1u << bits : 0);
  const size_t palette = header, xorBits = palette + 4 * colours;
  const size_t xorStride = ((size * bits + 31) / 32) * 4, andStride = ((size + 31) / 32) * 4;
  const size_t andBits = xorBits + xorStride * size;
  out.size = size;
  for (int y = 0; y < size; ++y) {
    const size_t row = static_cast<size_t>(size - 1 - y);
    for (int x = 0; x < size; ++x) {
      const bool clear = d[andBits + row * andStride + x / 8] & (0x80 >> (x % 8));
      const uint8_t* px = &d[xorBits + row * xorStride];
      uint32_t r, g, b, raw;
      if (bits == 24) {
        b = px[x * 3];
        g = px[x * 3 + 1];
        r = px[x * 3 + 2];
        raw = r | g | b;
      } else {
        raw = bits == 8 ? px[x] : (x % 2 ? px[x / 2] & 0x0F : px[x / 2] >> 4);
        b = d[palette + 4 * raw];
        g = d[palette + 4 * raw + 1];
        r = d[palette + 4 * raw + 2];
      }
      Kind k;
      if (clear) k = raw == 0 ? Kind::kClear : Kind::kOther;
      else if (r >= 200 && g >= 150 && b <= 100) k = Kind::kLetter;
      else if (r >= 150 && g <= 100 && b <= 100) k = Kind::kTip;
      else if (b > r + 40) k = Kind::kTile;
      else k = Kind::kOther;
      out.kinds.push_back(k);
    }
  }
  return out;
}

// Every image shows the same picture the right way up: the depths of one
// size agree pixel for pixel on what each pixel is (this also catches a
// swapped nibble or a wrong stride), and the landmarks sit where drawn.
TEST_F(ProgramResTest, IconPicturesAgreeAcrossDepths) {
  std::vector<IconImage> images;
  std::string error;
  ASSERT_TRUE(ReadIconGroup(ProgramResources(), 128, images, error)) << error;
  for (int size : {48, 32, 16}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::vector<Decoded> depths;
    for (int bits : {24, 8, 4}) {
      auto it = std::find_if(images.begin(), images.end(),
                             [&](const IconImage& im) { return im.width == size && im.bitCount == bits; });
      ASSERT_NE(it, images.end()) << bits << " bits missing";
      depths.push_back(Decode(*it));
    }
    const Decoded& full = depths[0];
    EXPECT_EQ(std::count(full.kinds.begin(), full.kinds.end(), Kind::kOther), 0);
    EXPECT_EQ(full.At(0.0, 0.0), Kind::kClear);
    EXPECT_EQ(full.At(0.99, 0.99), Kind::kClear);
    EXPECT_EQ(full.At(0.5, 0.17), Kind::kTip);
    EXPECT_EQ(full.At(0.5, 0.35), Kind::kLetter);
    EXPECT_EQ(full.At(0.25, 0.35), Kind::kLetter);
    EXPECT_EQ(full.At(0.5, 0.8), Kind::kLetter);
    EXPECT_EQ(full.At(0.25, 0.75), Kind::kTile);
    EXPECT_EQ(full.At(0.5, 0.92), Kind::kTile);
    for (size_t d = 1; d < depths.size(); ++d) {
      SCOPED_TRACE(d == 1 ? "8 bits" : "4 bits");
      size_t differ = 0;
      for (size_t i = 0; i < full.kinds.size(); ++i) differ += depths[d].kinds[i] != full.kinds[i];
      EXPECT_EQ(differ, 0u);
    }
  }
}

// ---- refusals and the parts of the formats the program's file lacks ----

// Every prefix of the real .res is either refused or read as exactly the
// resources that fit whole in it: data is never cut short silently.
TEST(ParseResTest, TruncatedFileGivesWholeResourcesOrRefusal) {
  std::vector<uint8_t> file = ReadFile(PROGRAM_RES_FILE);
  std::vector<Resource> all;
  std::string error;
  ASSERT_TRUE(ParseRes(file.data(), file.size(), all, error)) << error;
  std::set<size_t> countsSeen;
  for (size_t cut = 0; cut < file.size(); ++cut) {
    std::vector<Resource> got;
    if (!ParseRes(file.data(), cut, got, error)) {
      EXPECT_FALSE(error.empty()) << "cut " << cut;
      continue;
    }
    SCOPED_TRACE("cut " + std::to_string(cut));
    ASSERT_LT(got.size(), all.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(SameResource(got[i], all[i])) << i;
    countsSeen.insert(got.size());
  }
  // Each entry boundary is a valid, shorter file.
  EXPECT_EQ(countsSeen.size(), all.size());
}

// A .res made by hand reads back as written, and each kind of damage is
// refused with a reason.
TEST(ParseResTest, HandMadeFilesAndDamage) {
  Bytes good = ResStart();
  AppendEntry(good, uint16_t{5}, uint16_t{7}, 0x0409, {1, 2, 3});
  AppendEntry(good, uint16_t{14}, uint16_t{9}, 0x0804, {4, 5, 6, 7, 8});
  std::vector<Resource> got;
  std::string error;
  ASSERT_TRUE(ParseRes(good.b.data(), good.b.size(), got, error)) << error;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(SameResource(got[0], Resource{5, 7, 0x0409, {1, 2, 3}}));
  EXPECT_TRUE(SameResource(got[1], Resource{14, 9, 0x0804, {4, 5, 6, 7, 8}}));

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  {
    Bytes b;
    AppendEntry(b, uint16_t{5}, uint16_t{7}, 0x0804, {1, 2, 3, 4});
    cases.push_back({"no leading empty entry", b.b});
  }
  {
    Bytes b;
    AppendEntry(b, uint16_t{0}, uint16_t{0}, 0, {1, 2, 3, 4});
    cases.push_back({"leading entry with data", b.b});
  }
  {
    Bytes b = ResStart();
    AppendEntry(b, std::u16string(u"CUSTOM"), uint16_t{1}, 0x0804, {1, 2});
    cases.push_back({"named type", b.b});
  }
  {
    Bytes b = ResStart();
    AppendEntry(b, uint16_t{5}, std::u16string(u"MAIN"), 0x0804, {1, 2});
    cases.push_back({"named name", b.b});
  }
  {
    Bytes b = ResStart();
    AppendEntry(b, uint16_t{5}, uint16_t{7}, 0x0804, {1, 2, 3, 4});
    b.b[32 + 4] = 16;  // header size: only up to the name
    cases.push_back({"header shorter than its fields", b.b});
  }
  {
    Bytes b = ResStart();
    AppendEntry(b, uint16_t{5}, uint16_t{7}, 0x0804, {1, 2, 3, 4});
    b.b[32 + 4] = 0xF0;  // header size past the end
    cases.push_back({"header past the end", b.b});
  }
  {
    Bytes b = ResStart();
    AppendEntry(b, uint16_t{5}, uint16_t{7}, 0x0804, {1, 2, 3, 4});
    b.b[32 + 3] = 0xFF;  // data size 0xFF000004
    cases.push_back({"data past the end", b.b});
  }
  {
    Bytes b = ResStart();
    b.U32(0).U32(0x20).U16(0xFFFF);
    cases.push_back({"entry ends inside its type", b.b});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    error.clear();
    EXPECT_FALSE(ParseRes(c.bytes.data(), c.bytes.size(), got, error));
    EXPECT_FALSE(error.empty());
  }
}

// A classic template with the parts the program's own lacks: no font,
// a menu and window class by name, ordinal classes, an ordinal text, a
// class name in mixed case and creation data to step over.
TEST(ParseDialogTemplateTest, ReadsOptionalParts) {
  Bytes t;
  t.U32(0x80C80000).U32(0x00000001).U16(3).U16(static_cast<uint16_t>(-4)).U16(2).U16(100).U16(60);
  t.Str(u"MainMenu").Str(u"MyClass").Str(u"");
  t.Align().U32(0x50000000).U32(0x4).U16(1).U16(2).U16(3).U16(4).U16(10).Ord(0x82).Ord(5).U16(0);
  t.Align().U32(0x50010000).U32(0).U16(5).U16(6).U16(7).U16(8).U16(11).Str(u"listBox").Str(u"items");
  t.U16(6).U16(0xAAAA).U16(0xBBBB);  // six bytes of creation data, size word included
  t.Align().U32(0x50000001).U32(0).U16(9).U16(9).U16(9).U16(9).U16(12).Ord(0x85).U16(0).U16(0);
  DialogTemplate out;
  std::string error;
  ASSERT_TRUE(ParseDialogTemplate(t.b.data(), t.b.size(), out, error)) << error;
  EXPECT_EQ(out.style, 0x80C80000u);
  EXPECT_EQ(out.exStyle, 1u);
  EXPECT_EQ(out.x, -4);
  EXPECT_EQ(out.menu, u"MainMenu");
  EXPECT_EQ(out.windowClass, u"MyClass");
  EXPECT_EQ(out.caption, u"");
  EXPECT_EQ(out.pointSize, 0);
  EXPECT_EQ(out.faceName, u"");
  ASSERT_EQ(out.items.size(), 3u);
  EXPECT_EQ(out.items[0].className, u"STATIC");
  EXPECT_EQ(out.items[0].text, u"");
  EXPECT_EQ(out.items[0].textOrdinal, 5);
  EXPECT_EQ(out.items[0].exStyle, 4u);
  EXPECT_EQ(out.items[0].cy, 4);
  EXPECT_EQ(out.items[1].className, u"LISTBOX");
  EXPECT_EQ(out.items[1].text, u"items");
  EXPECT_EQ(out.items[1].id, 11);
  EXPECT_EQ(out.items[2].className, u"COMBOBOX");
  EXPECT_EQ(out.items[2].style, 0x50000001u);
  EXPECT_EQ(out.items[2].id, 12);
}

// The extended format, as windres writes it for a DIALOGEX, is refused.
TEST(ParseDialogTemplateTest, RefusesExtendedTemplate) {
  std::vector<uint8_t> file = ReadFile(EXTENDED_RES_FILE);
  std::vector<Resource> all;
  std::string error;
  ASSERT_TRUE(ParseRes(file.data(), file.size(), all, error)) << error;
  const Resource* r = FindResource(all, kTypeDialog, 200);
  ASSERT_NE(r, nullptr);
  DialogTemplate out;
  EXPECT_FALSE(ParseDialogTemplate(r->data.data(), r->data.size(), out, error));
  EXPECT_NE(error.find("extended"), std::string::npos) << error;
}

// Every prefix of template 102 is refused: the last byte of the template
// belongs to its last control.
TEST(ParseDialogTemplateTest, RefusesEveryTruncation) {
  std::vector<uint8_t> file = ReadFile(PROGRAM_RES_FILE);
  std::vector<Resource> all;
  std::string error;
  ASSERT_TRUE(ParseRes(file.data(), file.size(), all, error)) << error;
  const Resource* r = FindResource(all, kTypeDialog, 102);
  ASSERT_NE(r, nullptr);
  for (size_t cut = 0; cut < r->data.size(); ++cut) {
    DialogTemplate out;
    error.clear();
    EXPECT_FALSE(ParseDialogTemplate(r->data.data(), cut, out, error)) << "cut " << cut;
    EXPECT_FALSE(error.empty()) << "cut " << cut;
  }
}

// Template 102 with any one byte overwritten is read without a step
// outside its bytes (the sanitizer build checks the reads), and whenever it
// is accepted it has as many controls as its header counts.
TEST(ParseDialogTemplateTest, DamagedBytesStayInBounds) {
  std::vector<uint8_t> file = ReadFile(PROGRAM_RES_FILE);
  std::vector<Resource> all;
  std::string error;
  ASSERT_TRUE(ParseRes(file.data(), file.size(), all, error)) << error;
  const Resource* r = FindResource(all, kTypeDialog, 102);
  ASSERT_NE(r, nullptr);
  size_t accepted = 0, refused = 0;
  for (size_t at = 0; at < r->data.size(); ++at) {
    for (uint8_t value : {0x00, 0x41, 0xFF}) {
      // An exact-size heap copy, so that a read past the end is caught.
      std::vector<uint8_t> bytes = r->data;
      bytes[at] = value;
      DialogTemplate out;
      if (ParseDialogTemplate(bytes.data(), bytes.size(), out, error)) {
        ++accepted;
        EXPECT_EQ(out.items.size(), static_cast<size_t>(bytes[8] | (bytes[9] << 8))) << "byte " << at;
      } else {
        ++refused;
        EXPECT_FALSE(error.empty());
      }
    }
  }
  // Text bytes may change freely; a count or a terminator may not.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

// Fields that the format allows but nothing here can use, and counts that
// promise more than is there.
TEST(ParseDialogTemplateTest, RefusesMalformedTemplates) {
  auto header = [](uint16_t count) {
    Bytes t;
    t.U32(0x80C80000).U32(0).U16(count).U16(0).U16(0).U16(10).U16(10);
    return t;
  };
  auto item = [](Bytes& t) { t.Align().U32(0x50000000).U32(0).U16(0).U16(0).U16(5).U16(5).U16(1); };
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  {
    Bytes t;
    t.U16(1).U16(0xFFFF).U32(0).U32(0).U32(0x90C800C8).U16(0);
    cases.push_back({"extended signature", t});
  }
  {
    Bytes t = header(0);
    t.Ord(3).U16(0).Str(u"x");
    cases.push_back({"menu by ordinal", t});
  }
  {
    Bytes t = header(0);
    t.U16(0).Ord(0x8002).Str(u"x");
    cases.push_back({"window class by ordinal", t});
  }
  {
    Bytes t = header(1);
    t.U16(0).U16(0).Str(u"x");
    item(t);
    t.Ord(0x90).Str(u"t").U16(0);
    cases.push_back({"unknown class ordinal", t});
  }
  {
    Bytes t = header(1);
    t.U16(0).U16(0).Str(u"x");
    item(t);
    t.U16(0).Str(u"t").U16(0);
    cases.push_back({"empty class", t});
  }
  {
    Bytes t = header(1);
    t.U16(0).U16(0).Str(u"x");
    item(t);
    t.Ord(0x80).Str(u"t").U16(1);
    cases.push_back({"creation data size 1", t});
  }
  {
    Bytes t = header(1);
    t.U16(0).U16(0).Str(u"x");
    item(t);
    t.Ord(0x80).Str(u"t").U16(8).U16(0);
    cases.push_back({"creation data past the end", t});
  }
  {
    Bytes t = header(2);
    t.U16(0).U16(0).Str(u"x");
    item(t);
    t.Ord(0x80).Str(u"t").U16(0);
    cases.push_back({"fewer items than counted", t});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DialogTemplate out;
    std::string error;
    EXPECT_FALSE(ParseDialogTemplate(c.bytes.b.data(), c.bytes.b.size(), out, error));
    EXPECT_FALSE(error.empty());
  }
}

// An icon group whose images are missing, cut short or described wrongly
// is refused, so the framework never draws from a half image.
TEST(ReadIconGroupTest, RefusesInconsistentGroups) {
  std::vector<uint8_t> file = ReadFile(PROGRAM_RES_FILE);
  std::vector<Resource> all;
  std::string error;
  ASSERT_TRUE(ParseRes(file.data(), file.size(), all, error)) << error;
  std::vector<IconImage> images;
  ASSERT_TRUE(ReadIconGroup(all, 128, images, error)) << error;
  ASSERT_FALSE(images.empty());
  const uint16_t firstIcon = images[0].id;
  // Group entry i starts at 6 + 14 * i: width, height, colours, reserved,
  // planes (2), bit count (2), bytes (4), id (2).
  auto group = [](std::vector<Resource>& rs) -> std::vector<uint8_t>& {
    for (Resource& r : rs)
      if (r.type == kTypeGroupIcon && r.id == 128) return r.data;
    return rs.front().data;
  };
  auto icon = [&](std::vector<Resource>& rs) -> std::vector<uint8_t>& {
    for (Resource& r : rs)
      if (r.type == kTypeIcon && r.id == firstIcon) return r.data;
    return rs.front().data;
  };
  struct Case {
    const char* what;
    void (*damage)(std::vector<Resource>&, std::vector<uint8_t>& group, std::vector<uint8_t>& icon);
  } cases[] = {
      {"image missing",
       [](std::vector<Resource>& rs, std::vector<uint8_t>&, std::vector<uint8_t>& ic) {
         rs.erase(std::find_if(rs.begin(), rs.end(), [&](const Resource& r) { return &r.data == &ic; }));
       }},
      {"image shorter than the group says",
       [](std::vector<Resource>&, std::vector<uint8_t>&, std::vector<uint8_t>& ic) { ic.pop_back(); }},
      {"image and group both short of the pixels",
       [](std::vector<Resource>&, std::vector<uint8_t>& g, std::vector<uint8_t>& ic) {
         ic.resize(ic.size() - 4);
         g[6 + 8] = static_cast<uint8_t>(g[6 + 8] - 4);  // assumes no borrow; checked below
       }},
      {"bit count differs from the image's",
       [](std::vector<Resource>&, std::vector<uint8_t>& g, std::vector<uint8_t>&) { g[6 + 6] ^= 0x1C; }},
      {"width differs from the image's",
       [](std::vector<Resource>&, std::vector<uint8_t>& g, std::vector<uint8_t>&) { g[6] = 20; }},
      {"image is not a DIB",
       [](std::vector<Resource>&, std::vector<uint8_t>&, std::vector<uint8_t>& ic) { ic[0] = 12; }},
      {"group counts one more image than it lists",
       [](std::vector<Resource>&, std::vector<uint8_t>& g, std::vector<uint8_t>&) { g[4] += 1; }},
      {"group header is not an icon's",
       [](std::vector<Resource>&, std::vector<uint8_t>& g, std::vector<uint8_t>&) { g[2] = 2; }},
  };
  ASSERT_GE(group(all)[6 + 8], 4) << "the borrow-free size edit above needs this";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Resource> copy = all;
    c.damage(copy, group(copy), icon(copy));
    error.clear();
    EXPECT_FALSE(ReadIconGroup(copy, 128, images, error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_FALSE(ReadIconGroup(all, 129, images, error));
}

}  // namespace
