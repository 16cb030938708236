// Bounded wide-string calls. Capacities and bounds are in characters; every
// output is terminated when the capacity is not 0.
#pragma once

#include <cstdarg>

#include "windows.h"

#define S_OK ((HRESULT)0L)
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define STRSAFE_MAX_CCH 2147483647

// Length without the terminator; STRSAFE_E_INVALID_PARAMETER when no
// terminator lies within cchMax characters (pcchLength then gets 0).
HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t* pcchLength);
// Copies at most cchDest - 1 characters; a cut copy gives
// STRSAFE_E_INSUFFICIENT_BUFFER and is still terminated.
HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
// The format language of NKDbgPrintfW; a cut result gives
// STRSAFE_E_INSUFFICIENT_BUFFER and is still terminated.
HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...);
HRESULT StringCchVPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, va_list argList);
