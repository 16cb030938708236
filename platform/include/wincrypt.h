// Declarations of the platform's data protection calls that the dialer
// uses to keep a secret setting: a blob sealed under a key of the device,
// opened again only on that device.
#pragma once

#include <windows.h>

typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} DATA_BLOB, *PDATA_BLOB;

// Never ask the user anything; fail instead.
#define CRYPTPROTECT_UI_FORBIDDEN 0x1u

// Seals pDataIn (with the description szDataDescr, which may be null, and
// the optional entropy, which the open must give again) into *pDataOut.
// pvReserved and pPromptStruct must be null. The output block is the
// caller's, given back with LocalFree. FALSE with the last error set on
// failure, *pDataOut then empty.
BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                      PVOID pvReserved, PVOID pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);

// Opens a blob of CryptProtectData into *pDataOut, and gives its
// description in *ppszDataDescr when that is not null. Both blocks are
// the caller's, given back with LocalFree. A blob that was altered, cut
// short, sealed with other entropy or under another device's key fails
// with ERROR_INVALID_DATA.
BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                        PVOID pvReserved, PVOID pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);
