// A module loaded like the driver ("e2e_alloc_probe.dll"), that allocates on
// request: it shows that the allocation count of alloc_count_test.cpp sees
// a module's own allocations and leaves out those of the stand-ins it calls.
#include <windows.h>

#include <cstdlib>
#include <new>
#include <string>


namespace {
void* volatile g_sink;
}

// mode 0: nothing; 1: operator new; 2: malloc; 3: a string that grows in the
// C++ library's own code; 4: registry values set (the registry stand-in
// allocates, this module does not).
extern "C" __attribute__((visibility("default"))) void AllocProbeRun(int mode, int count) {
  for (int i = 0; i < count; ++i) {
    switch (mode) {
      case 1:
        g_sink = ::operator new(24);
        ::operator delete(g_sink);
        break;
      case 2:
        g_sink = std::malloc(24);
        std::free(g_sink);
        break;
      case 3: {
        std::string text(100, 'x');
        g_sink = text.data();
        break;
      }
      case 4: {
        HKEY key = nullptr;
        DWORD disposition = 0;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, &disposition) == ERROR_SUCCESS) {
          DWORD value = static_cast<DWORD>(i);
          RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof(value));
          RegCloseKey(key);
        }
        break;
      }
      default:
        break;
    }
  }
}
