// A fake "USBD.DLL" for the install tests, registered as a built-in module
// of the kernel stand-in. Client keys live in the real registry stand-in
// under HKEY_LOCAL_MACHINE "Drivers\USB\ClientDrivers\<id>", as the USB
// stack keeps them. Every call is logged in order, as "Entry(arg,...)".
#pragma once

#include <usbdi.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace fake_usbd {

struct Knobs {
  std::set<std::string> missing;          // entry names not found
  std::set<std::u16string> failRegister;  // ids RegisterClientDriverID refuses
  bool failSettings = false;              // RegisterClientSettings gives FALSE
  bool failUnregister = false;            // both unregister entries give FALSE
  bool staleKey = false;                  // OpenClientRegistryKey gives a key deleted meanwhile
  // id -> n: the id's n-th OpenClientRegistryKey (1-based) since its last
  // RegisterClientDriverID gives a handle on which every call fails with
  // ERROR_BADKEY, while the client key itself stays as it is: one value
  // writer call fails and the ones before it have written their values.
  std::map<std::u16string, int> failWrite;
};

// Registers the module with default knobs and an empty log.
void Install();
// Withdraws it: "USBD.DLL" then cannot be loaded.
void Uninstall();
Knobs& knobs();
std::vector<std::string> Log();
// The settings record last passed to RegisterClientSettings.
USB_DRIVER_SETTINGS LastSettings();

}  // namespace fake_usbd
