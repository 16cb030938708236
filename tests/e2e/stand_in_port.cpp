#include "tests/e2e/stand_in_port.h"

#include <devload.h>
#include <strsafe.h>

namespace {
StandInPortLog g_log;
}

extern "C" StandInPortLog* StandInPortLogGet() { return &g_log; }

extern "C" DWORD_PTR COM_Init(LPCWSTR pContext, LPCVOID lpvBusContext) {
  int n = g_log.inits;
  // After STAND_IN_PORT_MAX inits this returns 0 and logs nothing, so the slots never overflow.
  if (n >= STAND_IN_PORT_MAX) return 0;
  ++g_log.inits;
  StringCchCopyW(g_log.activeKeys[n], 64, pContext);
  g_log.busContexts[n] = lpvBusContext;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, pContext, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD size = sizeof(g_log.clientInfos[n]);
    RegQueryValueExW(key, TEXT("ClientInfo"), nullptr, &g_log.clientInfoTypes[n],
                     reinterpret_cast<LPBYTE>(&g_log.clientInfos[n]), &size);
    g_log.clientInfoSizes[n] = size;
    RegCloseKey(key);
  }
  // Slot index plus one: the first init returns 1, never the failing 0.
  return static_cast<DWORD_PTR>(n + 1);
}

extern "C" BOOL COM_Deinit(DWORD_PTR) {
  ++g_log.deinits;
  return TRUE;
}

extern "C" DWORD_PTR COM_Open(DWORD_PTR hDeviceContext, DWORD, DWORD) { return hDeviceContext; }

extern "C" BOOL COM_Close(DWORD_PTR) { return TRUE; }
