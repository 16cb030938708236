// The dial-up account of the dialer: user name and password, kept under
// HKEY_CURRENT_USER\Software\Tarnex. The password is stored only in the
// protected form of the platform's data-protection calls. Unset or
// unreadable settings read as empty.
#pragma once

#include <windows.h>

#include <string>

std::u16string ReadAccountUserName();
std::u16string ReadAccountPassword();
