// Loaded by the library tests as "KernelTestMod.dll". It registers its trace
// level on load, as a driver does, and never withdraws it: the loader must.
#include <windows.h>

namespace {
DWORD g_level = 1;
struct Registration {
  Registration() { RegisterDebugLevel(u"KernelTestMod", &g_level); }
} g_registration;
}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD KernelTestModuleLevel() { return g_level; }
