// The names of the remote access service's connection states, for the log.
//
// Built by static initialisation before the application object (both are
// defined in DialerApp.cpp, table first) and destroyed after it; after
// start-up it is only read, from the user-interface thread, so it has no
// lock. Entries stand in search order, which is not numeric order.
#pragma once

#include <windows.h>

#include <string>

struct RasStateName {
  DWORD state;                     // as RasGetConnectStatus reports it
  std::basic_string<WCHAR> name;   // the service's own identifier
};

extern RasStateName RasStateNames[25];
