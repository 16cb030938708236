// The dialer's dial-up account as the device's settings write it:
// HKEY_CURRENT_USER\Software\Tarnex, "UserName" as text and "Password"
// only in the form the data-protection calls seal it. The dialer reads the
// same two values for every dial.
//
// Call on a started boot::SimulatedDevice (the registry and the device key
// are the device's); the saved hive keeps them when the device shuts down.
#pragma once

#include <string>

namespace boot {

// Empty text removes the setting (it then reads as empty). On failure
// returns false with one line in `error`.
bool SetDialerUserName(const std::u16string& name, std::string& error);
bool SetDialerPassword(const std::u16string& password, std::string& error);

}  // namespace boot
