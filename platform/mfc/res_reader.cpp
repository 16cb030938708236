/*
 * Parses compiled resource bytes (a .res stream of entries, classic dialog templates and icon
 * groups) and keeps the program's registered resources in one process-wide store. Every field is
 * read through Cursor, a bounds-checked little-endian reader whose failure sticks, so a run of
 * reads needs only one check; every refusal goes through Fail, which sets the error text and
 * returns false. ParseRes walks the entries, ParseDialogTemplate reads the header and then each
 * item through ParseItem, and ReadIconGroup finds a group and its icons with FindResource and
 * checks each DIB against its group entry. RegisterProgramResources parses under the store's lock
 * and appends the results or records why it could not.
 */
#include "platform/mfc/res_reader.h"

#include <mutex>

#include "platform/mfc/res_program.h"

namespace mfc_res {
namespace {

// Style bit saying a point size and a face name follow the caption.
constexpr uint32_t kDsSetFont = 0x40;
// A leading word of 0xFFFF means a 16-bit ordinal follows instead of a string.
constexpr uint16_t kOrdinalMark = 0xFFFF;

// A bounds-checked little-endian reader over [data, data + size). Every
// read fails once, and then stays failed, when the bytes run out.
class Cursor {
 public:
  // `size` is the end bound, not a length from `pos`: ParseRes starts a cursor mid-buffer and ends
  // another at the header's end.
  Cursor(const uint8_t* data, size_t size, size_t pos = 0) : data_(data), size_(size), pos_(pos) {}

  size_t pos() const { return pos_; }
  bool ok() const { return ok_; }
  // Zero once a read has failed.
  size_t left() const { return ok_ && pos_ <= size_ ? size_ - pos_ : 0; }

  bool Need(size_t n) {
    // Written as a subtraction so that `pos_ + n` cannot wrap around for a huge `n`.
    if (!ok_ || pos_ > size_ || size_ - pos_ < n) ok_ = false;
    return ok_;
  }
  uint8_t U8() {
    if (!Need(1)) return 0;
    return data_[pos_++];
  }
  uint16_t U16() {
    if (!Need(2)) return 0;
    // Bytes 0x34 0x12 read as 0x1234.
    uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t v = static_cast<uint32_t>(data_[pos_]) | (static_cast<uint32_t>(data_[pos_ + 1]) << 8) |
                 (static_cast<uint32_t>(data_[pos_ + 2]) << 16) |
                 (static_cast<uint32_t>(data_[pos_ + 3]) << 24);
    pos_ += 4;
    return v;
  }
  int16_t S16() { return static_cast<int16_t>(U16()); }
  bool Skip(size_t n) {
    if (!Need(n)) return false;
    pos_ += n;
    return true;
  }
  // Aligns to a multiple of 4 from `base`; the padding must be there.
  bool AlignDword(size_t base) {
    // Needs `pos_ >= base`; with base 0, pos 6 skips 2 bytes and pos 8 skips none.
    size_t rel = pos_ - base;
    return Skip((4 - rel % 4) % 4);
  }
  // A zero-terminated UTF-16 string; false when the terminator is missing.
  bool String(std::u16string& out) {
    out.clear();
    for (;;) {
      uint16_t c = U16();
      // A failed read returns 0, so failure must be told apart from the terminator before `c` is
      // looked at.
      if (!ok_) return false;
      if (c == 0) return true;
      out.push_back(static_cast<char16_t>(c));
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_;
  bool ok_ = true;
};

// Always false, so a caller can write `return Fail(...)`.
bool Fail(std::string& error, std::string why) {
  error = std::move(why);
  return false;
}

// Only a to z change; other characters pass through unchanged.
std::u16string UpperAscii(std::u16string s) {
  for (char16_t& c : s) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return s;
}

// Null for any other ordinal, which ParseItem refuses.
const char16_t* OrdinalClassName(uint16_t ordinal) {
  switch (ordinal) {
    case 0x80: return u"BUTTON";
    case 0x81: return u"EDIT";
    case 0x82: return u"STATIC";
    case 0x83: return u"LISTBOX";
    case 0x84: return u"SCROLLBAR";
    case 0x85: return u"COMBOBOX";
    default: return nullptr;
  }
}

// The menu and window-class fields of the template header: none, an
// ordinal (which nothing here expects, so refused) or a string.
bool NameField(Cursor& c, const char* what, std::u16string& out, std::string& error) {
  out.clear();
  uint16_t first = c.U16();
  if (!c.ok()) return Fail(error, std::string("dialog template ends in its ") + what);
  // A zero word means the field is absent; `out` stays empty.
  if (first == 0) return true;
  if (first == kOrdinalMark) return Fail(error, std::string("dialog template gives its ") + what + " as an ordinal");
  std::u16string rest;
  if (!c.String(rest)) return Fail(error, std::string("dialog template's ") + what + " has no terminator");
  // The word already read is the string's first character.
  out = std::u16string(1, static_cast<char16_t>(first)) + rest;
  return true;
}

// Item offsets align from `base`; ParseDialogTemplate passes 0, the template's start.
bool ParseItem(Cursor& c, size_t base, size_t index, DialogItem& item, std::string& error) {
  std::string which = "dialog item " + std::to_string(index);
  // Each item begins on a 4-byte boundary, and the padding bytes must be present.
  if (!c.AlignDword(base)) return Fail(error, which + " is missing (template ends)");
  item.style = c.U32();
  item.exStyle = c.U32();
  item.x = c.S16();
  item.y = c.S16();
  item.cx = c.S16();
  item.cy = c.S16();
  item.id = c.U16();
  // One check covers all seven reads because a failure sticks.
  if (!c.ok()) return Fail(error, which + " ends inside its header");

  uint16_t first = c.U16();
  if (!c.ok()) return Fail(error, which + " ends before its class");
  if (first == kOrdinalMark) {
    uint16_t ordinal = c.U16();
    if (!c.ok()) return Fail(error, which + " ends inside its class ordinal");
    const char16_t* name = OrdinalClassName(ordinal);
    if (!name) return Fail(error, which + " has unknown class ordinal " + std::to_string(ordinal));
    item.className = name;
  } else {
    std::u16string rest;
    if (first != 0 && !c.String(rest)) return Fail(error, which + "'s class has no terminator");
    // Checked after the string read; a zero first word means no class was given.
    if (first == 0) return Fail(error, which + " has an empty class");
    // Text class names are upper-cased, so "Button" compares equal to ordinal 0x80's "BUTTON".
    item.className = UpperAscii(std::u16string(1, static_cast<char16_t>(first)) + rest);
  }

  item.text.clear();
  // Reset first, so an item with no text leaves both `text` and `textOrdinal` empty.
  item.textOrdinal = 0;
  first = c.U16();
  if (!c.ok()) return Fail(error, which + " ends before its text");
  if (first == kOrdinalMark) {
    item.textOrdinal = c.U16();
    if (!c.ok()) return Fail(error, which + " ends inside its text ordinal");
  } else if (first != 0) {
    std::u16string rest;
    if (!c.String(rest)) return Fail(error, which + "'s text has no terminator");
    item.text = std::u16string(1, static_cast<char16_t>(first)) + rest;
  }

  // Creation data: its first word, when not zero, is its size in bytes
  // including that word.
  uint16_t extra = c.U16();
  if (!c.ok()) return Fail(error, which + " ends before its creation data size");
  // A size of 1 cannot hold its own two-byte word; 0 and 2 both mean no data follows.
  if (extra == 1) return Fail(error, which + " has a creation data size of 1");
  // The size word is already read, so a size of 6 skips 4 more bytes.
  if (extra > 2 && !c.Skip(extra - 2u)) return Fail(error, which + "'s creation data runs past the end");
  return true;
}

// `lock` guards both `resources` and `error`.
struct ProgramState {
  std::mutex lock;
  std::vector<Resource> resources;
  std::string error;
};

ProgramState& Program() {
  // A function-local static built on first use, so registration from any static initialiser finds
  // it ready whatever the initialisation order.
  static ProgramState* state = new ProgramState;  // never destroyed: usable from exit handlers
  return *state;
}

}  // namespace

bool ParseRes(const uint8_t* data, size_t size, std::vector<Resource>& out, std::string& error) {
  out.clear();
  if (size == 0) return Fail(error, ".res is empty");
  size_t pos = 0;
  bool first = true;
  while (pos < size) {
    // Errors name the entry by its byte offset so a bad file can be located.
    std::string where = "resource entry at offset " + std::to_string(pos);
    Cursor c(data, size, pos);
    uint32_t dataSize = c.U32();
    uint32_t headerSize = c.U32();
    if (!c.ok()) return Fail(error, where + " ends inside its sizes");
    // Subtracting keeps the check from wrapping; `pos < size` holds here.
    if (headerSize > size - pos) return Fail(error, where + ": header runs past the end");
    // The header's fields must lie within its stated size.
    Cursor h(data, pos + headerSize, c.pos());
    uint16_t typeMark = h.U16();
    uint16_t type = h.U16();
    if (!h.ok()) return Fail(error, where + ": header too short for its type");
    if (typeMark != kOrdinalMark) return Fail(error, where + " has a named type, which is not supported");
    uint16_t nameMark = h.U16();
    uint16_t name = h.U16();
    if (!h.ok()) return Fail(error, where + ": header too short for its name");
    if (nameMark != kOrdinalMark) return Fail(error, where + " has a named name, which is not supported");
    // The result is not checked here: a failed skip clears ok(), which the check after the next
    // reads catches.
    h.AlignDword(pos);
    h.U32();  // data version
    h.U16();  // memory flags
    uint16_t language = h.U16();
    h.U32();  // version
    h.U32();  // characteristics
    if (!h.ok()) return Fail(error, where + ": header too short for its fields");
    size_t dataStart = pos + headerSize;
    // Done as a subtraction for the same reason as the header check.
    if (dataSize > size - dataStart) return Fail(error, where + ": data runs past the end");

    // The first entry is checked and then dropped, never added to `out`.
    if (first) {
      // The 32-bit format starts with an empty entry of type and name 0;
      // a 16-bit .res has no such thing.
      if (dataSize != 0 || type != 0 || name != 0)
        return Fail(error, "not a 32-bit .res: the leading empty entry is missing");
      first = false;
    } else {
      out.push_back(Resource{type, name, language,
                             std::vector<uint8_t>(data + dataStart, data + dataStart + dataSize)});
    }
    size_t next = dataStart + dataSize;
    // For example, next 10 becomes 12. A position at or past `size` ends the loop. Each entry
    // moves forward, because the header must hold at least the 16 bytes read above.
    next += (4 - next % 4) % 4;  // the final entry's padding may be left off
    pos = next;
  }
  return true;
}

bool ParseDialogTemplate(const uint8_t* data, size_t size, DialogTemplate& out, std::string& error) {
  out = DialogTemplate{};
  Cursor c(data, size);
  // The extended form has 0xFFFF in its second word, which the classic form's style cannot carry
  // there.
  if (size >= 4 && data[2] == 0xFF && data[3] == 0xFF)
    return Fail(error, "extended dialog templates are not supported");
  out.style = c.U32();
  out.exStyle = c.U32();
  // The item count lies between exStyle and x.
  uint16_t count = c.U16();
  out.x = c.S16();
  out.y = c.S16();
  out.cx = c.S16();
  out.cy = c.S16();
  if (!c.ok()) return Fail(error, "dialog template ends inside its header");
  if (!NameField(c, "menu", out.menu, error)) return false;
  if (!NameField(c, "window class", out.windowClass, error)) return false;
  if (!c.String(out.caption)) return Fail(error, "dialog template's caption has no terminator");
  if (out.style & kDsSetFont) {
    out.pointSize = c.U16();
    if (!c.ok()) return Fail(error, "dialog template ends before its font size");
    if (!c.String(out.faceName)) return Fail(error, "dialog template's font name has no terminator");
  }
  // Items are sized from the count before parsing; a short template is refused in ParseItem.
  out.items.resize(count);
  for (size_t i = 0; i < count; ++i) {
    if (!ParseItem(c, 0, i, out.items[i], error)) return false;
  }
  return true;
}

bool ReadIconGroup(const std::vector<Resource>& all, uint16_t groupId, std::vector<IconImage>& out,
                   std::string& error) {
  out.clear();
  const Resource* group = FindResource(all, kTypeGroupIcon, groupId);
  if (!group) return Fail(error, "no icon group " + std::to_string(groupId));
  Cursor c(group->data.data(), group->data.size());
  uint16_t reserved = c.U16();
  uint16_t kind = c.U16();
  uint16_t count = c.U16();
  if (!c.ok()) return Fail(error, "icon group ends inside its header");
  // Type 1 marks an icon group, and the reserved word must be 0.
  if (reserved != 0 || kind != 1) return Fail(error, "icon group header is not that of an icon");
  for (uint16_t i = 0; i < count; ++i) {
    std::string which = "icon group entry " + std::to_string(i);
    IconImage image;
    // Each group entry is 14 bytes: four bytes, two words, a dword, then the RT_ICON id.
    image.width = c.U8();
    image.height = c.U8();
    c.U8();   // colour count
    c.U8();   // reserved
    c.U16();  // planes
    image.bitCount = c.U16();
    image.bytes = c.U32();
    image.id = c.U16();
    if (!c.ok()) return Fail(error, which + " runs past the group's end");
    const Resource* icon = FindResource(all, kTypeIcon, image.id);
    if (!icon) return Fail(error, which + " names icon " + std::to_string(image.id) + ", which is missing");
    // The icon's stored size must equal the group's byte count exactly.
    if (icon->data.size() != image.bytes)
      return Fail(error, which + ": icon " + std::to_string(image.id) + " has " +
                             std::to_string(icon->data.size()) + " bytes, the group says " +
                             std::to_string(image.bytes));
    Cursor d(icon->data.data(), icon->data.size());
    uint32_t headerSize = d.U32();
    int32_t width = static_cast<int32_t>(d.U32());
    int32_t height = static_cast<int32_t>(d.U32());
    d.U16();  // planes
    uint16_t bits = d.U16();
    d.U32();  // compression
    d.U32();  // image size
    d.U32();  // x pixels per metre
    d.U32();  // y pixels per metre
    uint32_t used = d.U32();
    // These are the 40 bytes of a BITMAPINFOHEADER; a shorter stated header size is refused.
    if (!d.ok() || headerSize < 40) return Fail(error, which + ": icon is not a BITMAPINFOHEADER DIB");
    // A group width or height of 0 stands for 256.
    int32_t w = image.width ? image.width : 256;
    int32_t hgt = image.height ? image.height : 256;
    // A DIB's height counts both the colour rows and the mask rows, hence the doubling.
    if (width != w || height != 2 * hgt || bits != image.bitCount)
      return Fail(error, which + ": DIB is " + std::to_string(width) + "x" + std::to_string(height) + " at " +
                             std::to_string(bits) + " bits, the group says " + std::to_string(w) + "x" +
                             std::to_string(hgt) + " at " + std::to_string(image.bitCount));
    // A nonzero used count wins; otherwise depths up to 8 bits get 2^bits entries, and deeper
    // images have no palette.
    uint64_t palette = used ? used : (bits <= 8 ? (1u << bits) : 0);
    // Rows are padded to 4 bytes; at 32 pixels and 4 bits this is 16 bytes per colour row and 4
    // per mask row, so a 32x32 icon needs 40 + 64 + 20*32 = 744 bytes.
    uint64_t xorStride = ((static_cast<uint64_t>(w) * bits + 31) / 32) * 4;
    uint64_t andStride = ((static_cast<uint64_t>(w) + 31) / 32) * 4;
    // Computed in 64 bits so that large stated counts cannot wrap.
    uint64_t need = headerSize + 4 * palette + (xorStride + andStride) * static_cast<uint64_t>(hgt);
    if (icon->data.size() < need)
      return Fail(error, which + ": DIB has " + std::to_string(icon->data.size()) + " bytes, its pixels need " +
                             std::to_string(need));
    image.data = icon->data;
    out.push_back(std::move(image));
  }
  return true;
}

// The store's vector is returned directly, without taking the lock.
const std::vector<Resource>& ProgramResources() { return Program().resources; }

// A linear scan in file order; language is ignored, so the first match wins.
const Resource* FindResource(const std::vector<Resource>& all, uint16_t type, uint16_t id) {
  for (const Resource& r : all) {
    if (r.type == type && r.id == id) return &r;
  }
  return nullptr;
}

void RegisterProgramResources(const uint8_t* data, size_t size) {
  std::vector<Resource> parsed;
  std::string error;
  ProgramState& state = Program();
  std::lock_guard<std::mutex> hold(state.lock);
  // Parsing into a local vector means a failed registration adds nothing; a later success does not
  // clear an earlier error.
  if (!ParseRes(data, size, parsed, error)) {
    state.error = "the program's resources cannot be read: " + error;
    return;
  }
  for (Resource& r : parsed) state.resources.push_back(std::move(r));
}

std::string ProgramResourcesError() {
  ProgramState& state = Program();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.error;
}

}  // namespace mfc_res
