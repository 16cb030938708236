// Host-side controls of the kernel stand-in, for tests and tools. Nothing in
// driver/ or dialer/ includes this header.
#pragma once

#include <windows.h>

#include <string>

namespace kernel_host {

// Debug sink: every NKDbgPrintfW and OutputDebugStringW call appends here.
std::u16string DebugOutput();
std::string DebugOutputUtf8();
void ClearDebugOutput();
// Also write each print, as UTF-8, to the given descriptor (-1: off).
void EchoDebugOutput(int fd);

// The page size that GetSystemInfo reports (4096 unless changed).
void SetPageSize(DWORD bytes);

// Built-in modules: LoadLibraryW finds these names (case-insensitive)
// before looking for a shared library.
typedef FARPROC (*BuiltinLookup)(const char16_t* entryName);
void RegisterBuiltinModule(const char16_t* name, BuiltinLookup lookup);
void UnregisterBuiltinModule(const char16_t* name);

// Folder searched for "name.dll" as "libname.so": the environment variable
// CEDEV_MODULE_PATH when set, else the build's module folder.
std::string ModuleDirectory();

// Module debug levels: a library registers the address of its trace level
// under its name; tools change it from outside, as the platform's debugger
// changes a module's debug zones.
void RegisterDebugLevel(const char16_t* moduleName, DWORD* level);
void UnregisterDebugLevel(const char16_t* moduleName);
BOOL SetDebugLevel(const char16_t* moduleName, DWORD level);

// Number of kernel objects (events, threads) currently open: lets a
// fixture check that nothing was left behind.
size_t OpenHandleCount();

// UTF-16 <-> UTF-8 helpers for tests and tools.
std::string ToUtf8(const std::u16string& s);
std::u16string FromUtf8(const std::string& s);

}  // namespace kernel_host
