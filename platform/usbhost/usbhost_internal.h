// Shared between the stack's sources; not for clients.
#pragma once

#include <string>
#include <vector>

#include "platform/usbhost/usbhost_host.h"

namespace usbhost::internal {

// "USBD.DLL": registration with the kernel's loader, and the stack's list.
void RegisterUsbdModule();
void UnregisterUsbdModule();
void ResetUsbd();  // registrations and knobs
std::vector<ClientRegistration> SnapshotRegistrations();

// Text helpers.
std::u16string Widen(const std::string& s);
std::u16string Decimal(unsigned long long v);

// The debug line of a refusal, counted.
void Refuse(const char* entry, const std::string& why);

}  // namespace usbhost::internal
