// A stand-in port library for the plug-in check: it answers the device
// manager's stream entries in place of the driver's port object, which
// joins the driver with the serial framework, and records what the device
// manager handed it.
#pragma once

#include <windows.h>

#define STAND_IN_PORT_MAX 10

struct StandInPortLog {
  int inits;
  int deinits;
  WCHAR activeKeys[STAND_IN_PORT_MAX][64];
  const void* busContexts[STAND_IN_PORT_MAX];
  // "ClientInfo" of each active key as the port would read it: type, size
  // and the pointer.
  DWORD clientInfoTypes[STAND_IN_PORT_MAX];
  DWORD clientInfoSizes[STAND_IN_PORT_MAX];
  ULONGLONG clientInfos[STAND_IN_PORT_MAX];
};

typedef StandInPortLog* (*PFN_STAND_IN_PORT_LOG)();
