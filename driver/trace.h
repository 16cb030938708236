// The driver's trace convention, used by every file of the driver.
//
// One trace level for the whole library, 2 when the library is loaded. The
// driver itself never changes it: the shared library registers its address
// with RegisterDebugLevel so that debugging tools can, and unit tests set it
// directly.
//   level 6 and above: entry "=>%s" and exit "<=%s" of traced operations,
//                      named "Class::Operation" or by the bare function name
//   level 4 and above: information
//   level 2 and above: errors
// Every traced message is followed by a print of its own holding "\r\n".
// The attach banner and the port-start line are not traced messages: they
// print at any level and carry their own line end (TRACE_ALWAYS).
#pragma once

#include <windows.h>

extern DWORD g_dwTraceLevel;

#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_INFO 4
#define TRACE_LEVEL_FUNCTION 6

#define DRIVER_TRACE(level, ...)                   \
  do {                                             \
    if (g_dwTraceLevel >= (DWORD)(level)) {        \
      NKDbgPrintfW(__VA_ARGS__);                   \
      NKDbgPrintfW(TEXT("\r\n"));                  \
    }                                              \
  } while (0)

#define TRACE_ERROR(...) DRIVER_TRACE(TRACE_LEVEL_ERROR, __VA_ARGS__)
#define TRACE_INFO(...) DRIVER_TRACE(TRACE_LEVEL_INFO, __VA_ARGS__)
#define TRACE_ENTER(name) DRIVER_TRACE(TRACE_LEVEL_FUNCTION, TEXT("=>%s"), name)
#define TRACE_LEAVE(name) DRIVER_TRACE(TRACE_LEVEL_FUNCTION, TEXT("<=%s"), name)

// Whatever the level, and no extra line end.
#define TRACE_ALWAYS(...) NKDbgPrintfW(__VA_ARGS__)
