#include "dialer/Conversions.h"

#include <locale>
#include <sstream>

void SplitString(const std::basic_string<WCHAR>& text, WCHAR separator,
                 std::vector<std::basic_string<WCHAR>>& parts) {
  parts.clear();
  std::basic_string<WCHAR> rest = text;
  while (!rest.empty()) {
    const size_t at = rest.find(separator);
    if (at == std::basic_string<WCHAR>::npos) {
      parts.push_back(rest);
      break;
    }
    parts.push_back(rest.substr(0, at));
    rest.erase(0, at + 1);
  }
}

int StringToNumber(const std::basic_string<WCHAR>& text) {
  // The standard library has no stream facets for 16-bit characters, so the
  // text is narrowed and read by the narrow stream. A unit above 0x7F
  // becomes '?', which is neither blank nor digit nor sign: it ends the
  // number (or gives no number) exactly where the wide stream would. The
  // classic locale keeps a program's global locale from adding grouping.
  std::string narrow;
  narrow.reserve(text.size());
  for (WCHAR unit : text) narrow.push_back(unit <= 0x7F ? static_cast<char>(unit) : '?');
  std::istringstream stream(narrow);
  stream.imbue(std::locale::classic());
  // Extraction stores 0 when no digits follow the blanks and the int limit
  // when the number is out of range; a text of blanks only ends before the
  // extraction stores anything, hence the 0 to start from.
  int value = 0;
  stream >> value;
  return value;
}
