// Pieces shared by the kernel stand-in's own sources; not for other users.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <string>

namespace kernel_internal {

// Handle and module values come from one growing counter, so a value is
// never handed out twice and a stale one is always seen as bogus.
uintptr_t NextHandleValue();

// Prints "kernel: misuse <call>: <why>" to the debug sink and counts it.
void Misuse(const char* call, const std::string& why);

// The one formatter behind NKDbgPrintfW and StringCchPrintfW.
std::u16string FormatWide(const char16_t* format, va_list args);

}  // namespace kernel_internal
