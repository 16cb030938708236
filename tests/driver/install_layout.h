// The registry layout an install leaves under "Drivers\USB\ClientDrivers",
// as registry_host::DumpRegistry prints it. A REG_SZ shows as text only when
// its size is exactly its characters and one terminator, and a REG_DWORD
// as dword: only when it is 4 bytes, so the dump checks types and sizes too.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace install_layout {

inline std::string Dword(DWORD value) {
  char text[32];
  std::snprintf(text, sizeof text, "dword:%08x", value);
  return text;
}

inline std::string PortKey(int port, const std::string& dll) {
  std::string key = "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\ClientDrivers\\KAVOR_USBSER" +
                    std::to_string(port) + "]\n";
  key += "\"Prefix\"=\"COM\"\n";
  key += "\"RxBufferSize\"=" + Dword(0x4000) + "\n";
  key += "\"DeviceArrayIndex\"=" + Dword(port) + "\n";
  key += "\"IClass\"=\"CC5195AC-BA49-48a0-BE17-DF6D1B0173DD\"\n";
  key += "\"InterfaceSubClass\"=" + Dword(0xFF) + "\n";
  key += "\"InterfaceProtocol\"=" + Dword(0xFF) + "\n";
  key += "\"DeviceName\"=\"USBFNS1:\"\n";
  key += "\"FriendlyName\"=\"KAVOR USBSER\"\n";
  key += "\"DeviceType\"=" + Dword(0) + "\n";
  key += "\"idVendor\"=" + Dword(HALLICOR_VENDOR_ID) + "\n";
  key += "\"Manufacturer\"=\"kavor usb serial\"\n";
  key += "\"idProduct\"=" + Dword(0xFFEC) + "\n";
  key += "\"Product\"=\"QV5082\"\n";
  key += "\"bcdDevice\"=" + Dword(0x200) + "\n";
  key += "\"Index\"=" + Dword(2 + 2 * port) + "\n";
  key += "\"Dll\"=\"" + dll + "\"\n";
  if (port == 2) key += "\"Tsp\"=\"Unimodem.dll\"\n";
  return key + "\n";
}

// The dump of the client drivers' key with the given port keys written.
inline std::string ClientDrivers(const std::vector<int>& ports,
                                 const std::string& dll = "hallicor.dll") {
  std::string dump = "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\ClientDrivers]\n\n";
  for (int port : ports) dump += PortKey(port, dll);
  return dump;
}

}  // namespace install_layout
