// Matching a plugged device to the registered client libraries, attach,
// and the unplug order.
#include <windows.h>

#include <algorithm>

#include "platform/kernel/kernel_host.h"
#include "platform/usbhost/usbhost_internal.h"

namespace usbhost::internal {

// ---- matching and attach -------------------------------------------------------------------------
namespace {

int Specificity(const USB_DRIVER_SETTINGS& s) {
  const DWORD f[9] = {s.dwVendorId, s.dwProductId, s.dwReleaseNumber, s.dwDeviceClass,
                      s.dwDeviceSubClass, s.dwDeviceProtocol, s.dwInterfaceClass,
                      s.dwInterfaceSubClass, s.dwInterfaceProtocol};
  int n = 0;
  for (DWORD v : f) n += v != USB_NO_INFO;
  return n;
}

bool FieldMatches(DWORD want, DWORD have) { return want == USB_NO_INFO || want == have; }

bool DeviceMatches(const USB_DRIVER_SETTINGS& s, const USB_DEVICE_DESCRIPTOR& d) {
  return FieldMatches(s.dwVendorId, d.idVendor) && FieldMatches(s.dwProductId, d.idProduct) &&
         FieldMatches(s.dwReleaseNumber, d.bcdDevice) &&
         FieldMatches(s.dwDeviceClass, d.bDeviceClass) &&
         FieldMatches(s.dwDeviceSubClass, d.bDeviceSubClass) &&
         FieldMatches(s.dwDeviceProtocol, d.bDeviceProtocol);
}

bool InterfaceAny(const USB_DRIVER_SETTINGS& s) {
  return s.dwInterfaceClass == USB_NO_INFO && s.dwInterfaceSubClass == USB_NO_INFO &&
         s.dwInterfaceProtocol == USB_NO_INFO;
}

bool InterfaceMatches(const USB_DRIVER_SETTINGS& s, const USB_INTERFACE_DESCRIPTOR& i) {
  return FieldMatches(s.dwInterfaceClass, i.bInterfaceClass) &&
         FieldMatches(s.dwInterfaceSubClass, i.bInterfaceSubClass) &&
         FieldMatches(s.dwInterfaceProtocol, i.bInterfaceProtocol);
}

// Offers the device (or one interface) to a registered library, on the
// calling thread with no stack lock held.
bool Offer(const std::shared_ptr<Device>& d, const ClientRegistration& reg,
           LPCUSB_INTERFACE iface) {
  AttachRecord rec{reg.library, reg.driverId, iface ? iface->Descriptor.bInterfaceNumber : -1,
                   false, false};
  const USB_DRIVER_SETTINGS* settings;
  const char16_t* id;
  {
    std::lock_guard<std::mutex> g(g_mu);
    d->attachSettings.push_back(reg.settings);
    d->attachIds.push_back(reg.driverId);
    settings = &d->attachSettings.back();
    id = d->attachIds.back().c_str();
  }
  HMODULE m = LoadLibraryW(reg.library.c_str());
  LPUSB_DEVICE_ATTACH attach =
      m ? reinterpret_cast<LPUSB_DEVICE_ATTACH>(
              reinterpret_cast<void (*)()>(GetProcAddressW(m, u"USBDeviceAttach")))
        : nullptr;
  BOOL accept = FALSE;
  if (attach) {
    rec.loaded = true;
    BOOL ok = attach((USB_HANDLE)d->handle, &g_funcs, iface, id, &accept, settings, 0);
    rec.accepted = ok && accept;
  }
  Print("usbhost: device " + std::to_string(d->id) + " offered to " +
        kernel_host::ToUtf8(reg.library) + ": " +
        (!rec.loaded ? "cannot load" : rec.accepted ? "accepted" : "declined") + "\r\n");
  std::lock_guard<std::mutex> g(g_mu);
  if (rec.accepted) {
    d->modules.push_back(m);
  } else if (m) {
    FreeLibrary(m);
  }
  d->attaches.push_back(rec);
  return rec.accepted;
}

}  // namespace

void OfferToDrivers(const std::shared_ptr<Device>& d) {
  std::vector<ClientRegistration> regs = SnapshotRegistrations();
  std::stable_sort(regs.begin(), regs.end(), [](const auto& a, const auto& b) {
    return Specificity(a.settings) > Specificity(b.settings);
  });
  std::vector<const USB_INTERFACE*> firstAlts;
  USB_DEVICE_DESCRIPTOR desc;
  {
    std::lock_guard<std::mutex> g(g_mu);
    desc = d->info.Descriptor;
    for (const USB_INTERFACE& r : d->interfaces[0]) {
      if (r.Descriptor.bAlternateSetting == 0) firstAlts.push_back(&r);
    }
  }
  bool wholeTaken = false;
  std::vector<uint8_t> taken;
  for (const ClientRegistration& reg : regs) {
    if (wholeTaken) break;
    if (!DeviceMatches(reg.settings, desc)) continue;
    if (InterfaceAny(reg.settings)) {
      if (taken.empty() && Offer(d, reg, nullptr)) wholeTaken = true;
      continue;
    }
    for (const USB_INTERFACE* r : firstAlts) {
      const uint8_t n = r->Descriptor.bInterfaceNumber;
      if (std::find(taken.begin(), taken.end(), n) != taken.end()) continue;
      if (!InterfaceMatches(reg.settings, r->Descriptor)) continue;
      if (Offer(d, reg, r)) taken.push_back(n);
    }
  }
}

// ---- the unplug ----------------------------------------------------------------------------------
namespace {

// The unplug order, run on the device's worker.
void UnplugOnWorker(const std::shared_ptr<Device>& d) {
  auto model = d->model;
  model->OnUnplugged();
  Lock lk(g_mu);
  std::vector<std::shared_ptr<Transfer>> inFlight;
  auto collect = [&](Endpoint& ep) {
    for (auto& t : ep.queue) inFlight.push_back(t);
  };
  if (d->ep0) collect(*d->ep0);
  for (auto& [a, ep] : d->endpoints) collect(*ep);
  for (auto& t : inFlight) Complete(*d, t, USB_DEVICE_GONE_ERROR);
  while (!d->completions.empty()) {
    auto t = d->completions.front();
    d->completions.pop_front();
    Deliver(*d, t, lk);
  }
  auto routines = d->notify;
  for (auto& [routine, ctx] : routines) {
    if (std::find(d->notify.begin(), d->notify.end(), std::make_pair(routine, ctx)) ==
        d->notify.end()) {
      continue;  // withdrawn by an earlier routine
    }
    lk.unlock();
    routine(ctx, USB_CLOSE_DEVICE, 0, 0, 0, 0);
    lk.lock();
  }
  d->notify.clear();
  d->stop = true;
  d->cv.notify_all();
}

}  // namespace

// Marks gone, runs the unplug order on the worker, stops it, frees the
// libraries. Not on a stack thread; lk held on entry and exit.
void UnplugDevice(const std::shared_ptr<Device>& d, Lock& lk) {
  d->gone = true;
  d->service.clear();
  d->inService.fill(false);
  RunOnWorker(*d, [d] { UnplugOnWorker(d); }, lk);
  std::vector<HMODULE> modules;
  modules.swap(d->modules);
  std::thread worker = std::move(d->worker);
  lk.unlock();
  if (worker.joinable()) worker.join();
  for (HMODULE m : modules) FreeLibrary(m);
  lk.lock();
  // The stack forgets the device; open handles keep the object until they
  // are closed. Its latest records stay readable by id for a while.
  g_devices.erase(d->id);
  g_devByHandle.erase(d->handle);
  g_gone.push_back({d->id, d->address, std::move(d->book), std::move(d->attaches),
                    std::move(d->genericCalls)});
  // An empty book, not a moved-from one: a handle closed later looks its
  // record up here and must find none.
  d->book = RecordBook{};
  std::deque<GoneDevice> dropped;
  while (g_gone.size() > kKeptGoneDevices) {
    dropped.push_back(std::move(g_gone.front()));
    g_gone.pop_front();
  }
  // The model's destructor may take its own lock, which it also holds when
  // it calls the host: never under g_mu.
  std::shared_ptr<DeviceModel> model = std::move(d->model);
  lk.unlock();
  model.reset();
  dropped.clear();
  lk.lock();
}

}  // namespace usbhost::internal
