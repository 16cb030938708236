// crypt_probe seal|open DIR HEX: seals or opens HEX with the device key of
// folder DIR ("-": a key of this process alone) and prints the result as
// hex; on failure prints "error N: why" and exits 1.
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crypt/crypt_host.h"

namespace {

std::vector<BYTE> FromHex(const char* s) {
  std::vector<BYTE> out;
  for (size_t i = 0; s[i] && s[i + 1]; i += 2) {
    unsigned v = 0;
    std::sscanf(s + i, "%2x", &v);
    out.push_back(static_cast<BYTE>(v));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "seal") != 0 && std::strcmp(argv[1], "open") != 0)) {
    std::fprintf(stderr, "usage: crypt_probe seal|open DIR HEX\n");
    return 2;
  }
  crypt_host::SetKeyFolder(std::strcmp(argv[2], "-") == 0 ? "" : argv[2]);
  std::vector<BYTE> in = FromHex(argv[3]);
  DATA_BLOB blobIn{static_cast<DWORD>(in.size()), in.data()};
  DATA_BLOB out{0, nullptr};
  BOOL ok = std::strcmp(argv[1], "seal") == 0
                ? CryptProtectData(&blobIn, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                : CryptUnprotectData(&blobIn, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) {
    std::printf("error %u: %s\n", static_cast<unsigned>(GetLastError()), crypt_host::LastKeyError().c_str());
    return 1;
  }
  for (DWORD i = 0; i < out.cbData; ++i) std::printf("%02x", out.pbData[i]);
  std::printf("\n");
  LocalFree(out.pbData);
  return 0;
}
