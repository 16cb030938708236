/*
 * Stores the dialer's user name and password as values under a per-user registry key. Both go
 * through StoreValue, which creates or opens the key, writes the value, or deletes it when the
 * size is zero, and then closes the key. The password is first sealed with CryptProtectData, and
 * the plain copy is zeroed before anything is stored.
 */
#include "tools/boot/dialer_account.h"

#include <wincrypt.h>
#include <windows.h>

#include <cstring>
#include <vector>

namespace boot {

namespace {

const char16_t kAccountKey[] = u"Software\\Tarnex";

bool StoreValue(const char16_t* name, DWORD type, const BYTE* data, DWORD size,
                std::string& error) {
  HKEY key = nullptr;
  LONG result = RegCreateKeyExW(HKEY_CURRENT_USER, kAccountKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                                &key, nullptr);
  if (result != ERROR_SUCCESS) {
    error = "cannot create HKEY_CURRENT_USER\\Software\\Tarnex (error " + std::to_string(result) +
            ")";
    return false;
  }
  // The key is closed before the result is checked, so it is released on every path.
  result = size == 0 ? RegDeleteValueW(key, name) : RegSetValueExW(key, name, 0, type, data, size);
  RegCloseKey(key);
  // Deleting a value that is already absent still counts as success.
  if (result == ERROR_FILE_NOT_FOUND && size == 0) return true;  // nothing to remove
  if (result != ERROR_SUCCESS) {
    error = "cannot write the setting (error " + std::to_string(result) + ")";
    return false;
  }
  return true;
}

// Plain text of the password must not linger in heap memory handed back.
void Wipe(void* bytes, size_t size) {
  volatile unsigned char* p = static_cast<unsigned char*>(bytes);
  while (size-- > 0) *p++ = 0;
}

}  // namespace

bool SetDialerUserName(const std::u16string& name, std::string& error) {
  // Includes the terminating NUL: "ab" takes 6 bytes. An empty name gives size 0, which deletes
  // the value.
  std::vector<BYTE> data((name.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(data.data(), name.data(), name.size() * sizeof(char16_t));
  return StoreValue(u"UserName", REG_SZ, data.data(),
                    name.empty() ? 0 : static_cast<DWORD>(data.size()), error);
}

bool SetDialerPassword(const std::u16string& password, std::string& error) {
  if (password.empty()) return StoreValue(u"Password", REG_BINARY, nullptr, 0, error);
  std::vector<BYTE> plain(password.size() * sizeof(char16_t));
  std::memcpy(plain.data(), password.data(), plain.size());
  DATA_BLOB in = {static_cast<DWORD>(plain.size()), plain.data()};
  DATA_BLOB out = {0, nullptr};
  BOOL sealed =
      CryptProtectData(&in, u"Tarnex", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  // The error is read right after the call, before the wipe runs.
  DWORD sealError = GetLastError();
  Wipe(plain.data(), plain.size());
  if (!sealed) {
    error = "cannot protect the password (error " + std::to_string(sealError) + ")";
    return false;
  }
  bool stored = StoreValue(u"Password", REG_BINARY, out.pbData, out.cbData, error);
  // The sealed buffer is returned by CryptProtectData and is freed whether or not the store
  // succeeded.
  LocalFree(out.pbData);
  return stored;
}

}  // namespace boot
