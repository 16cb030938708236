// Handle lookups and the common course of every issue entry: buffer
// checks, fault rules, the submission's report, the queue.
#include <windows.h>

#include <cstring>

#include "platform/ceddk/ceddk_host.h"
#include "platform/usbhost/usbhost_internal.h"

namespace usbhost::internal {

// ---- lookups (g_mu held) -----------------------------------------------------------------
namespace {

enum class Found { Live, Gone, Bogus };

Found LookupDevice(USB_HANDLE h, std::shared_ptr<Device>& out) {
  uintptr_t v = (uintptr_t)h;
  auto it = g_devByHandle.find(v);
  if (it != g_devByHandle.end()) {
    out = it->second;
    return out->gone ? Found::Gone : Found::Live;
  }
  return WasIssued(v, kTagDevice, g_nextDeviceCounter) ? Found::Gone : Found::Bogus;
}

}  // namespace

// A device entry's lookup: refusal for a bogus handle, quiet failure once gone.
std::shared_ptr<Device> DeviceFor(const char* entry, USB_HANDLE h) {
  std::shared_ptr<Device> d;
  switch (LookupDevice(h, d)) {
    case Found::Live: return d;
    case Found::Gone: return nullptr;
    case Found::Bogus: Refuse(entry, "bogus device handle " + Hex((uintptr_t)h)); return nullptr;
  }
  return nullptr;
}

// A pipe entry's lookup. gone: the pipe is open but its device went.
std::shared_ptr<Pipe> PipeFor(const char* entry, USB_PIPE h, bool* gone) {
  uintptr_t v = (uintptr_t)h;
  *gone = false;
  auto it = g_pipes.find(v);
  if (it == g_pipes.end()) {
    Refuse(entry, (WasIssued(v, kTagPipe, g_nextPipeCounter) ? "closed pipe handle "
                                                                       : "bogus pipe handle ") +
                                Hex(v));
    return nullptr;
  }
  *gone = it->second->dev->gone;
  return it->second;
}

std::shared_ptr<Transfer> TransferFor(const char* entry, USB_TRANSFER h) {
  uintptr_t v = (uintptr_t)h;
  auto it = g_transfers.find(v);
  if (it == g_transfers.end()) {
    Refuse(entry, (WasIssued(v, kTagTransfer, g_nextTransferCounter)
                                 ? "closed transfer handle "
                                 : "bogus transfer handle ") +
                                Hex(v));
    return nullptr;
  }
  return it->second;
}

// ---- issue -----------------------------------------------------------------------------
namespace {

// A buffer shared with a transfer still in flight on the device is a client
// fault (a ring slot reissued before it was retired).
bool BufferInFlight(Device& d, const uint8_t* b, size_t n) {
  if (!b || n == 0) return false;
  auto overlaps = [&](const Endpoint& ep) {
    for (const auto& t : ep.queue) {
      if (!t->buffer || t->size == 0) continue;
      if (b < t->buffer + t->size && t->buffer < b + n) return true;
    }
    return false;
  };
  if (d.ep0 && overlaps(*d.ep0)) return true;
  for (auto& [a, ep] : d.endpoints) {
    if (overlaps(*ep)) return true;
  }
  return false;
}

// Picks the fault rule for a transfer at issue; true when it refuses.
bool ApplyFaults(Device& d, Transfer& t) {
  for (FaultEntry& f : d.faults) {
    const FaultRule& r = f.rule;
    if (r.count != 0 && f.applied >= r.count) continue;
    bool match;
    if (r.endpoint == 0xFF) {
      match = true;
    } else if (r.endpoint == 0x00 || r.endpoint == 0x80) {
      match = t.usbType == USB_ENDPOINT_TYPE_CONTROL && t.endpoint == 0;
    } else {
      match = t.usbType != USB_ENDPOINT_TYPE_CONTROL && t.endpoint == r.endpoint;
    }
    if (match && r.request >= 0) {
      match = t.usbType == USB_ENDPOINT_TYPE_CONTROL && t.hasSetup && t.setup[1] == r.request;
    }
    if (!match) continue;
    if (f.skipLeft > 0) {
      f.skipLeft--;
      continue;
    }
    f.applied++;
    switch (r.action) {
      case FaultAction::Refuse: return true;
      case FaultAction::Stall:
      case FaultAction::Fail:
        t.forced = true;
        t.forcedAction = r.action;
        t.forcedError = r.error;
        break;
      case FaultAction::Delay:
        t.held = true;
        if (r.delayMs) {
          t.timed = true;
          t.releaseAt = Clock::now() + std::chrono::milliseconds(r.delayMs);
        }
        break;
      case FaultAction::Never:
        t.held = true;
        t.never = true;
        break;
    }
    return false;
  }
  return false;
}

}  // namespace

// Sets where a transfer's data lives; false after a refusal. The host
// controller moves data by the physical address when one is given, so that
// address decides, whatever the virtual pointer beside it says.
bool PlaceBuffer(const char* entry, Transfer& t, void* buffer, ULONG phys, size_t length) {
  t.phys = phys;
  t.buffer = static_cast<uint8_t*>(buffer);
  if (phys == 0) return true;
  void* mapped = ceddk_host::PhysicalToVirtual(phys, length);
  if (!mapped) {
    Refuse(entry, "physical address " + Hex(phys) + " is not inside a live common buffer"
                            " for " + std::to_string(length) + " bytes");
    return false;
  }
  if (buffer && mapped != buffer) {
    Print(std::string("usbhost: ") + entry + ": buffer " + Hex((uintptr_t)buffer) +
          " is not where physical address " + Hex(phys) + " points (" + Hex((uintptr_t)mapped) +
          "); the data goes by the physical address\r\n");
  }
  t.buffer = static_cast<uint8_t*>(mapped);
  return true;
}

// The common course of every issue entry, after its own checks:
// t carries device, endpoint, direction and data. The caller holds lk.
USB_TRANSFER Submit(const char* entry, std::shared_ptr<Transfer> t, Lock& lk) {
  Device& d = *t->dev;
  const bool blocking = !(t->flags & USB_NO_WAIT) && !t->byStack;
  if (blocking && OnStackThread()) {
    Refuse(entry, "a transfer without USB_NO_WAIT from a stack thread");
    return nullptr;
  }
  if (!t->byStack && BufferInFlight(d, t->buffer, BufferLength(*t))) {
    Refuse(entry, "buffer in use by a transfer in flight");
    return nullptr;
  }
  t->id = g_nextTransferId++;
  if (!t->byStack && ApplyFaults(d, *t)) {
    lk.unlock();
    EmitSubmitError(*t, -1);
    lk.lock();
    return nullptr;
  }
  lk.unlock();
  EmitSubmit(*t);
  lk.lock();
  if (d.gone || (t->pipe && !g_pipes.count(t->pipe->handle))) {
    // The device went (or the pipe was closed) while the submission was
    // being reported: the transfer never reached the bus.
    t->state = TState::Cancelled;
    lk.unlock();
    TransferEvent e = BaseEvent(*t, 'C');
    e.status = d.gone ? -108 : -2;
    Emit(e);
    lk.lock();
    return nullptr;
  }
  if (!t->byStack) {
    t->handle = MakeHandle(g_nextTransferCounter++, kTagTransfer);
    g_transfers[t->handle] = t;
  }
  AddRecord(d, *t);
  g_pending++;
  t->ep->queue.push_back(t);
  MarkService(d, t->endpoint);
  USB_TRANSFER h = (USB_TRANSFER)t->handle;
  if (blocking) {
    g_doneCv.wait(lk, [&] { return t->delivered || t->closed; });
  }
  return h;
}

std::shared_ptr<Transfer> NewTransfer(const std::shared_ptr<Device>& d,
                                      LPTRANSFER_NOTIFY_ROUTINE routine, void* context,
                                      DWORD flags) {
  auto t = std::make_shared<Transfer>();
  t->dev = d;
  t->routine = routine;
  t->context = context;
  t->flags = flags;
  return t;
}

// Control transfer on the default pipe from its setup bytes.
USB_TRANSFER SubmitDefaultControl(const char* entry, const std::shared_ptr<Device>& d,
                                  std::shared_ptr<Transfer> t, const uint8_t setup[8],
                                  void* buffer, Lock& lk) {
  t->usbType = USB_ENDPOINT_TYPE_CONTROL;
  t->endpoint = 0;
  t->ep = d->ep0;
  t->hasSetup = true;
  memcpy(t->setup, setup, 8);
  t->in = (setup[0] & 0x80) != 0;
  t->size = (DWORD)(setup[6] | (setup[7] << 8));
  if (!PlaceBuffer(entry, *t, buffer, t->phys, t->size)) return nullptr;
  if (!t->in && t->size) t->data.assign(t->buffer, t->buffer + t->size);
  return Submit(entry, std::move(t), lk);
}

}  // namespace usbhost::internal
