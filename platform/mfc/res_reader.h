// Reader of compiled resources: the 32-bit .res that windres writes from a
// resource script, the classic dialog template inside it and icon groups.
//
// Contract: every function is pure over the bytes it is given, may be
// called from any thread and never blocks; on a refusal it returns false,
// says why in `error` and leaves `out` in an unspecified (but valid) state.
// All multi-byte fields are little-endian, as the device stores them; the
// reader never casts the input to a record, so unaligned input is fine.
// Hostile bytes are expected: nothing is read outside [data, data + size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mfc_res {

constexpr uint16_t kTypeIcon = 3, kTypeDialog = 5, kTypeGroupIcon = 14;

// One resource, ordinal type and ordinal name only. `data` is a copy of
// the resource's bytes (no padding after them).
struct Resource {
  uint16_t type;
  uint16_t id;
  uint16_t language;
  std::vector<uint8_t> data;
};

// Parses a 32-bit .res file as windres writes it: the leading empty entry
// that marks the 32-bit format must be there and is skipped. A named type
// or name, a header shorter than its fields, or data running past the end
// is refused. `out` is replaced, in file order.
bool ParseRes(const uint8_t* data, size_t size, std::vector<Resource>& out, std::string& error);

struct DialogItem {
  uint32_t style, exStyle;
  int16_t x, y, cx, cy;
  uint16_t id;
  // Ordinal classes as their names: 0x80 "BUTTON", 0x81 "EDIT", 0x82
  // "STATIC", 0x83 "LISTBOX", 0x84 "SCROLLBAR", 0x85 "COMBOBOX"; names
  // given as text are upper-cased (ASCII letters), so a script's "Button"
  // and PUSHBUTTON's 0x80 read alike.
  std::u16string className;
  std::u16string text;
  uint16_t textOrdinal;  // 0 unless the text is an ordinal (then `text` is empty)
};

struct DialogTemplate {
  uint32_t style, exStyle;
  int16_t x, y, cx, cy;
  std::u16string menu, windowClass, caption;  // empty when absent
  uint16_t pointSize = 0;                     // with DS_SETFONT (0x40) only
  std::u16string faceName;                    // with DS_SETFONT (0x40) only
  std::vector<DialogItem> items;
};

// Classic templates only. Refused: an extended template (0xFFFF0001
// signature), a menu or window class given as an ordinal, an unknown
// ordinal class, a string without its terminator, and any field, item or
// item creation data that runs past `size`.
bool ParseDialogTemplate(const uint8_t* data, size_t size, DialogTemplate& out, std::string& error);

struct IconImage {
  uint8_t width, height;  // as the group entry gives them (0 means 256)
  uint16_t bitCount;
  uint32_t bytes;         // size of the RT_ICON resource, as the group says
  uint16_t id;            // RT_ICON name
  std::vector<uint8_t> data;  // the RT_ICON resource: a BITMAPINFOHEADER DIB
};

// The images of RT_GROUP_ICON `groupId`, in the group's order. Refused: no
// such group, a malformed group, an RT_ICON the group names that is
// missing, or one whose size or DIB header (header size, width, doubled
// height, bit count) disagrees with the group entry.
bool ReadIconGroup(const std::vector<Resource>& all, uint16_t groupId, std::vector<IconImage>& out,
                   std::string& error);

// The running program's own resources: the .res embedded into the program
// by the build (cedev_add_resources). Empty when the program carries none,
// or when what it carries could not be parsed (see res_program.h for why).
const std::vector<Resource>& ProgramResources();

// The first resource of that type and id, any language; null when none.
const Resource* FindResource(const std::vector<Resource>& all, uint16_t type, uint16_t id);

}  // namespace mfc_res
