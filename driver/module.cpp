// Load and unload of the shared library: the trace level is registered under
// the module's name while the library is mapped, so that debugging tools can
// change it. It must be withdrawn before the library goes away, or the
// platform would keep the address of an unmapped variable.
#include <windows.h>

#include "driver/trace.h"

#define MODULE_NAME TEXT("hallicor")

__attribute__((constructor)) static void HallicorProcessAttach() {
  RegisterDebugLevel(MODULE_NAME, &g_dwTraceLevel);
}

__attribute__((destructor)) static void HallicorProcessDetach() {
  RegisterDebugLevel(MODULE_NAME, nullptr);
}
