#include "dialer/AccountSettings.h"

#include <wincrypt.h>

#include <vector>

namespace {

const WCHAR kAccountKey[] = TEXT("Software\\Tarnex");

// The value's bytes, or nothing when the key, the value or its type is not
// what the account keeps.
std::vector<BYTE> ReadValue(LPCWSTR name, DWORD expectedType) {
  std::vector<BYTE> data;
  HKEY key = NULL;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kAccountKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return data;
  }
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, NULL, &type, NULL, &size) == ERROR_SUCCESS &&
      type == expectedType && size > 0) {
    data.resize(size);
    if (RegQueryValueExW(key, name, NULL, &type, data.data(), &size) != ERROR_SUCCESS) {
      data.clear();
    } else {
      data.resize(size);
    }
  }
  RegCloseKey(key);
  return data;
}

std::u16string TextOf(const BYTE* bytes, size_t size) {
  std::u16string text(size / sizeof(WCHAR), u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<WCHAR>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  size_t end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);
  return text;
}

// Plain text of the password must not outlive its use in memory that is
// handed back to the heap.
void Wipe(BYTE* bytes, size_t size) {
  volatile BYTE* p = bytes;
  while (size-- > 0) *p++ = 0;
}

}  // namespace

std::u16string ReadAccountUserName() {
  std::vector<BYTE> data = ReadValue(TEXT("UserName"), REG_SZ);
  return TextOf(data.data(), data.size());
}

std::u16string ReadAccountPassword() {
  std::vector<BYTE> sealed = ReadValue(TEXT("Password"), REG_BINARY);
  if (sealed.empty()) return std::u16string();
  DATA_BLOB in = {static_cast<DWORD>(sealed.size()), sealed.data()};
  DATA_BLOB out = {0, NULL};
  if (!CryptUnprotectData(&in, NULL, NULL, NULL, NULL, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::u16string();
  }
  std::u16string password = TextOf(out.pbData, out.cbData);
  Wipe(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return password;
}
