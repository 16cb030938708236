// The model's link to the stack: what a device model calls on its host.
#include <windows.h>

#include "platform/usbhost/usbhost_internal.h"

namespace usbhost::internal {

// Each callback takes g_mu and finds its device by id through Live, which gives null once the
// device is gone or unplugged, so a late call does nothing; otherwise it updates the endpoint and
// marks it for service.
void HostLink::InAvailable(uint8_t ep) {
  std::lock_guard<std::mutex> g(g_mu);
  if (auto d = Live()) MarkService(*d, ep);
}

void HostLink::OutReady(uint8_t ep) {
  std::lock_guard<std::mutex> g(g_mu);
  auto d = Live();
  if (!d) return;
  auto it = d->endpoints.find(ep);
  if (it != d->endpoints.end()) it->second->outBusy = false;
  MarkService(*d, ep);
}

void HostLink::Halt(uint8_t ep) {
  std::lock_guard<std::mutex> g(g_mu);
  auto d = Live();
  if (!d) return;
  auto it = d->endpoints.find(ep);
  // Endpoint zero is never halted here, in either direction.
  if (it == d->endpoints.end() || (ep & 0x7F) == 0) return;
  it->second->halted = true;
  MarkService(*d, ep);
}

Device* HostLink::Live() {
  auto it = g_devices.find(m_id);
  return it != g_devices.end() && !it->second->gone ? it->second.get() : nullptr;
}

}  // namespace usbhost::internal
