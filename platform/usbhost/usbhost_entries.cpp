// The function table's entries: what a client driver calls.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/usbhost/usbhost_internal.h"

namespace usbhost::internal {

namespace {

// Version 1.2 is reported; a null output is skipped.
void EntryGetVersion(LPDWORD major, LPDWORD minor) {
  if (major) *major = 1;
  if (minor) *minor = 2;
}

// The same routine and context may be registered more than once; each entry is called at unplug.
BOOL EntryRegisterNotification(USB_HANDLE hDevice, LPDEVICE_NOTIFY_ROUTINE routine, LPVOID ctx) {
  Lock lk(g_mu);
  auto d = DeviceFor("RegisterNotificationRoutine", hDevice);
  if (!d) return FALSE;
  if (!routine) {
    Refuse("RegisterNotificationRoutine", "null routine");
    return FALSE;
  }
  d->notify.emplace_back(routine, ctx);
  return TRUE;
}

BOOL EntryUnRegisterNotification(USB_HANDLE hDevice, LPDEVICE_NOTIFY_ROUTINE routine,
                                 LPVOID ctx) {
  Lock lk(g_mu);
  auto d = DeviceFor("UnRegisterNotificationRoutine", hDevice);
  if (!d) return FALSE;
  // A match needs both routine and context; only the first matching entry is removed.
  auto it = std::find(d->notify.begin(), d->notify.end(), std::make_pair(routine, ctx));
  if (it == d->notify.end()) return FALSE;
  d->notify.erase(it);
  return TRUE;
}

BOOL EntryLoadGenericInterfaceDriver(USB_HANDLE hDevice, LPCUSB_INTERFACE lpInterface) {
  Lock lk(g_mu);
  auto d = DeviceFor("LoadGenericInterfaceDriver", hDevice);
  if (!d) return FALSE;
  // lpInterface must point inside one of the device's interface arrays, in any configuration. The
  // call is recorded and genericResult is returned.
  bool ours = false;
  for (const auto& cfg : d->interfaces) {
    if (!cfg.empty() && lpInterface >= cfg.data() && lpInterface < cfg.data() + cfg.size()) ours = true;
  }
  if (!ours) {
    Refuse("LoadGenericInterfaceDriver", "not an interface record of the device");
    return FALSE;
  }
  d->genericCalls.push_back(
      {lpInterface->Descriptor.bInterfaceNumber, lpInterface->Descriptor.bAlternateSetting});
  return d->genericResult;
}

LPCUSB_DEVICE EntryGetDeviceInfo(USB_HANDLE hDevice) {
  Lock lk(g_mu);
  auto d = DeviceFor("GetDeviceInfo", hDevice);
  // With infoFails set the call fails; otherwise the pointer is to the device's own info.
  if (!d || d->infoFails) return nullptr;
  return &d->info;
}

USB_TRANSFER EntryIssueVendorTransfer(USB_HANDLE hDevice, LPTRANSFER_NOTIFY_ROUTINE routine,
                                      LPVOID ctx, DWORD flags, LPCUSB_DEVICE_REQUEST setup,
                                      LPVOID buffer, ULONG phys) {
  const char* entry = "IssueVendorTransfer";
  Lock lk(g_mu);
  auto d = DeviceFor(entry, hDevice);
  if (!d) return nullptr;
  if (!setup) {
    Refuse(entry, "null setup packet");
    return nullptr;
  }
  // The eight setup bytes are copied, and the USB_IN_TRANSFER flag must agree with bit 7 of
  // bmRequestType.
  uint8_t raw[8];
  memcpy(raw, setup, 8);
  const bool in = (raw[0] & 0x80) != 0;
  if (((flags & USB_IN_TRANSFER) != 0) != in) {
    Refuse(entry, in ? "IN request without USB_IN_TRANSFER" : "OUT request with USB_IN_TRANSFER");
    return nullptr;
  }
  // A nonzero wLength needs a buffer; a zero one needs none.
  if (setup->wLength && !buffer) {
    Refuse(entry, "null buffer for a data stage of " + std::to_string(setup->wLength));
    return nullptr;
  }
  auto t = NewTransfer(d, routine, ctx, flags);
  t->phys = phys;
  return SubmitDefaultControl(entry, d, std::move(t), raw, buffer, lk);
}

USB_TRANSFER EntrySetInterface(USB_HANDLE hDevice, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID ctx,
                               DWORD flags, UCHAR iface, UCHAR alt) {
  const char* entry = "SetInterface";
  Lock lk(g_mu);
  auto d = DeviceFor(entry, hDevice);
  if (!d) return nullptr;
  // SET_INTERFACE: bmRequestType 0x01 (host to device, standard, interface), request 0x0B, wValue
  // the alternate, wIndex the interface, wLength 0. RunControl checks the pair and asks the model.
  const uint8_t raw[8] = {0x01, 0x0B, alt, 0, iface, 0, 0, 0};
  auto t = NewTransfer(d, routine, ctx, flags);
  return SubmitDefaultControl(entry, d, std::move(t), raw, nullptr, lk);
}

USB_TRANSFER EntryClearFeature(USB_HANDLE hDevice, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID ctx,
                               DWORD flags, WORD feature, UCHAR index) {
  const char* entry = "ClearFeature";
  Lock lk(g_mu);
  auto d = DeviceFor(entry, hDevice);
  if (!d) return nullptr;
  // Exactly one recipient flag is allowed; device together with endpoint is refused.
  const DWORD recipients = flags & (USB_SEND_TO_DEVICE | USB_SEND_TO_INTERFACE | USB_SEND_TO_ENDPOINT);
  uint8_t recipient;
  if (recipients == USB_SEND_TO_DEVICE) {
    recipient = 0;
  } else if (recipients == USB_SEND_TO_INTERFACE) {
    recipient = 1;
  } else if (recipients == USB_SEND_TO_ENDPOINT) {
    recipient = 2;
  } else {
    Refuse(entry, "flags name no single recipient");
    return nullptr;
  }
  // CLEAR_FEATURE carries the feature in wValue, little-endian, and index in the low byte of
  // wIndex; for endpoint 0x81 index is 0x81.
  const uint8_t raw[8] = {recipient, 0x01, (uint8_t)feature, (uint8_t)(feature >> 8), index, 0, 0, 0};
  auto t = NewTransfer(d, routine, ctx, flags);
  return SubmitDefaultControl(entry, d, std::move(t), raw, nullptr, lk);
}

USB_PIPE EntryOpenPipe(USB_HANDLE hDevice, LPCUSB_ENDPOINT_DESCRIPTOR lpEndpoint) {
  const char* entry = "OpenPipe";
  Lock lk(g_mu);
  auto d = DeviceFor(entry, hDevice);
  if (!d) return nullptr;
  if (!lpEndpoint) {
    Refuse(entry, "null endpoint descriptor");
    return nullptr;
  }
  USB_ENDPOINT_DESCRIPTOR desc = *lpEndpoint;
  const uint8_t type = desc.bmAttributes & USB_ENDPOINT_TYPE_MASK;
  // Endpoint number 0 is the control pipe. Its address is set to 0 and its packet size is taken
  // from the device descriptor, whatever the caller passed.
  if ((desc.bEndpointAddress & 0x7F) == 0) {
    if (type != USB_ENDPOINT_TYPE_CONTROL) {
      Refuse(entry, "endpoint 0 is the control pipe");
      return nullptr;
    }
    desc.bEndpointAddress = 0;
    desc.wMaxPacketSize = d->info.Descriptor.bMaxPacketSize0;
  } else {
    // Any other endpoint must be present in the active settings with the same type, and the
    // device's own descriptor replaces the caller's.
    auto it = d->endpoints.find(desc.bEndpointAddress);
    if (it == d->endpoints.end() || !it->second->present) {
      Refuse(entry, "no endpoint " + Hex(desc.bEndpointAddress) + " in the active settings");
      return nullptr;
    }
    if ((it->second->desc.bmAttributes & USB_ENDPOINT_TYPE_MASK) != type) {
      Refuse(entry, "endpoint " + Hex(desc.bEndpointAddress) + " has another type");
      return nullptr;
    }
    desc = it->second->desc;
  }
  auto p = std::make_shared<Pipe>();
  p->dev = d;
  p->desc = desc;
  // The handle comes from a counter tagged as a pipe, and g_pipes keeps the pipe alive until it is
  // closed.
  p->handle = MakeHandle(g_nextPipeCounter++, kTagPipe);
  g_pipes[p->handle] = p;
  return (USB_PIPE)p->handle;
}

// Ends what is queued on a pipe with a status (g_mu held).
void EndPipeTransfers(Device& d, const std::shared_ptr<Pipe>& p, DWORD error) {
  // A pipe at address 0 uses ep0. Only this pipe's transfers end; other pipes on the same endpoint
  // keep theirs.
  std::shared_ptr<Endpoint> ep = d.ep0;
  if (p->desc.bEndpointAddress != 0) {
    auto it = d.endpoints.find(p->desc.bEndpointAddress);
    if (it == d.endpoints.end()) return;
    ep = it->second;
  }
  if (!ep) return;
  std::vector<std::shared_ptr<Transfer>> mine;
  for (auto& t : ep->queue) {
    if (t->pipe == p) mine.push_back(t);
  }
  for (auto& t : mine) Complete(d, t, error);
}

// A reset clears only the pipe's halt, not the endpoint's, and cancels the pipe's queued
// transfers.
BOOL EntryResetPipe(USB_PIPE hPipe) {
  Lock lk(g_mu);
  bool gone;
  auto p = PipeFor("ResetPipe", hPipe, &gone);
  if (!p || gone) return FALSE;
  p->hostHalted = false;
  EndPipeTransfers(*p->dev, p, USB_CANCELED_ERROR);
  return TRUE;
}

BOOL EntryClosePipe(USB_PIPE hPipe) {
  // p is declared before the lock, so it is destroyed after lk has released g_mu.
  std::shared_ptr<Pipe> p;  // may hold a gone device's last reference: dropped unlocked
  Lock lk(g_mu);
  bool gone;
  p = PipeFor("ClosePipe", hPipe, &gone);
  if (!p) return FALSE;
  // A pipe of a gone device can still be closed: its handle is removed, and there is nothing to
  // end.
  g_pipes.erase(p->handle);
  if (!gone) EndPipeTransfers(*p->dev, p, USB_CANCELED_ERROR);
  lk.unlock();
  return TRUE;
}

BOOL EntryIsPipeHalted(USB_PIPE hPipe, LPBOOL lpbHalted) {
  Lock lk(g_mu);
  bool gone;
  auto p = PipeFor("IsPipeHalted", hPipe, &gone);
  if (!p || gone) return FALSE;
  if (!lpbHalted) {
    Refuse("IsPipeHalted", "null output");
    return FALSE;
  }
  // The pipe reads as halted if either it or its endpoint is halted; for endpoint 0 only the
  // pipe's flag counts.
  bool halted = p->hostHalted;
  if (p->desc.bEndpointAddress != 0) {
    auto it = p->dev->endpoints.find(p->desc.bEndpointAddress);
    if (it != p->dev->endpoints.end() && it->second->halted) halted = true;
  }
  *lpbHalted = halted ? TRUE : FALSE;
  return TRUE;
}

// The checks shared by the pipe issue entries; null after a refusal or on a
// gone device.
std::shared_ptr<Transfer> PipeTransfer(const char* entry, USB_PIPE hPipe, uint8_t wantType,
                                       LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID ctx,
                                       DWORD flags) {
  bool gone;
  auto p = PipeFor(entry, hPipe, &gone);
  if (!p || gone) return nullptr;
  const uint8_t type = p->desc.bmAttributes & USB_ENDPOINT_TYPE_MASK;
  const uint8_t addr = p->desc.bEndpointAddress;
  // kNames is indexed by the two-bit endpoint type.
  static const char* const kNames[] = {"control", "isochronous", "bulk", "interrupt"};
  if (type != wantType) {
    Refuse(entry, std::string("a ") + kNames[wantType] + " transfer on the " +
                                kNames[type] + " endpoint " + Hex(addr));
    return nullptr;
  }
  // For data endpoints, the direction bit of the address must agree with USB_IN_TRANSFER; for
  // control the setup packet decides.
  if (type != USB_ENDPOINT_TYPE_CONTROL &&
      ((flags & USB_IN_TRANSFER) != 0) != ((addr & 0x80) != 0)) {
    Refuse(entry, (addr & 0x80) ? "IN endpoint " + Hex(addr) + " without USB_IN_TRANSFER"
                                          : "OUT endpoint " + Hex(addr) + " with USB_IN_TRANSFER");
    return nullptr;
  }
  auto t = NewTransfer(p->dev, routine, ctx, flags);
  t->pipe = p;
  t->usbType = type;
  t->endpoint = addr;
  t->in = (addr & 0x80) != 0;
  t->interval = p->desc.bInterval;
  // Data transfers are bound to their endpoint object; control ones are not.
  if (type != USB_ENDPOINT_TYPE_CONTROL) t->ep = p->dev->endpoints[addr];
  return t;
}

USB_TRANSFER EntryIssueControlTransfer(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE routine,
                                       LPVOID ctx, DWORD flags, LPCVOID setup, DWORD size,
                                       LPVOID buffer, ULONG phys) {
  const char* entry = "IssueControlTransfer";
  Lock lk(g_mu);
  auto t = PipeTransfer(entry, hPipe, USB_ENDPOINT_TYPE_CONTROL, routine, ctx, flags);
  if (!t) return nullptr;
  if (!setup) {
    Refuse(entry, "null setup packet");
    return nullptr;
  }
  uint8_t raw[8];
  memcpy(raw, setup, 8);
  const bool in = (raw[0] & 0x80) != 0;
  // wLength is little-endian in bytes 6 and 7 and must equal size.
  const DWORD wLength = (DWORD)(raw[6] | (raw[7] << 8));
  if (((flags & USB_IN_TRANSFER) != 0) != in) {
    Refuse(entry, in ? "IN request without USB_IN_TRANSFER" : "OUT request with USB_IN_TRANSFER");
    return nullptr;
  }
  if (size != wLength) {
    Refuse(entry, "size " + std::to_string(size) + " but wLength " + std::to_string(wLength));
    return nullptr;
  }
  if (size && !buffer) {
    Refuse(entry, "null buffer for " + std::to_string(size) + " bytes");
    return nullptr;
  }
  t->phys = phys;
  auto d = t->dev;
  return SubmitDefaultControl(entry, d, std::move(t), raw, buffer, lk);
}

USB_TRANSFER IssueData(const char* entry, uint8_t type, USB_PIPE hPipe,
                       LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID ctx, DWORD flags, DWORD size,
                       LPVOID buffer, ULONG phys) {
  Lock lk(g_mu);
  auto t = PipeTransfer(entry, hPipe, type, routine, ctx, flags);
  if (!t) return nullptr;
  if (size && !buffer) {
    Refuse(entry, "null buffer for " + std::to_string(size) + " bytes");
    return nullptr;
  }
  t->size = size;
  if (!PlaceBuffer(entry, *t, buffer, phys, size)) return nullptr;
  // OUT data is copied at issue, so later changes to the client's buffer are not sent.
  if (!t->in && size) t->data.assign(t->buffer, t->buffer + size);
  return Submit(entry, std::move(t), lk);
}

USB_TRANSFER EntryIssueBulkTransfer(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID ctx,
                                    DWORD flags, DWORD size, LPVOID buffer, ULONG phys) {
  return IssueData("IssueBulkTransfer", USB_ENDPOINT_TYPE_BULK, hPipe, routine, ctx, flags, size,
                   buffer, phys);
}

USB_TRANSFER EntryIssueInterruptTransfer(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE routine,
                                         LPVOID ctx, DWORD flags, DWORD size, LPVOID buffer,
                                         ULONG phys) {
  return IssueData("IssueInterruptTransfer", USB_ENDPOINT_TYPE_INTERRUPT, hPipe, routine, ctx,
                   flags, size, buffer, phys);
}

USB_TRANSFER EntryIssueIsochTransfer(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE routine,
                                     LPVOID ctx, DWORD flags, DWORD startFrame, DWORD frames,
                                     const DWORD* lengths, LPVOID buffer, ULONG phys) {
  const char* entry = "IssueIsochTransfer";
  Lock lk(g_mu);
  auto t = PipeTransfer(entry, hPipe, USB_ENDPOINT_TYPE_ISOCHRONOUS, routine, ctx, flags);
  if (!t) return nullptr;
  if (frames == 0 || !lengths) {
    Refuse(entry, "no frames");
    return nullptr;
  }
  // Each frame must fit one packet: with a packet size of 192, lengths 192, 192 and 100 pass with
  // a total of 484.
  const size_t mp = MaxPacket(t->ep->desc);
  size_t total = 0;
  for (DWORD f = 0; f < frames; f++) {
    if (lengths[f] > mp) {
      Refuse(entry, "frame of " + std::to_string(lengths[f]) + " bytes over wMaxPacketSize");
      return nullptr;
    }
    total += lengths[f];
  }
  if (total && !buffer) {
    Refuse(entry, "null buffer for " + std::to_string(total) + " bytes");
    return nullptr;
  }
  (void)startFrame;
  // The transfer's size is the total of its frames.
  t->frameLengths.assign(lengths, lengths + frames);
  t->size = (DWORD)total;
  if (!PlaceBuffer(entry, *t, buffer, phys, total)) return nullptr;
  if (!t->in && total) t->data.assign(t->buffer, t->buffer + total);
  return Submit(entry, std::move(t), lk);
}

BOOL EntryIsTransferComplete(USB_TRANSFER h) {
  Lock lk(g_mu);
  auto t = TransferFor("IsTransferComplete", h);
  if (!t) return FALSE;
  // A cancelled transfer never reads as complete.
  return t->state == TState::Completed ? TRUE : FALSE;
}

BOOL EntryGetTransferStatus(USB_TRANSFER h, LPDWORD bytes, LPDWORD error) {
  Lock lk(g_mu);
  auto t = TransferFor("GetTransferStatus", h);
  if (!t) return FALSE;
  const bool done = t->state == TState::Completed;
  // Before completion the status is 0 bytes with USB_NOT_COMPLETE_ERROR.
  if (bytes) *bytes = done ? t->bytes : 0;
  if (error) *error = done ? t->error : USB_NOT_COMPLETE_ERROR;
  return TRUE;
}

BOOL EntryGetIsochResults(USB_TRANSFER h, DWORD frames, LPDWORD bytes, LPDWORD errors) {
  const char* entry = "GetIsochResults";
  Lock lk(g_mu);
  auto t = TransferFor(entry, h);
  if (!t) return FALSE;
  if (t->usbType != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
    Refuse(entry, "not an isochronous transfer");
    return FALSE;
  }
  // Asking for more frames than were recorded fails; fewer return the first ones.
  if (t->state != TState::Completed || frames > t->frameBytes.size()) return FALSE;
  for (DWORD f = 0; f < frames; f++) {
    if (bytes) bytes[f] = t->frameBytes[f];
    if (errors) errors[f] = t->frameErrors[f];
  }
  return TRUE;
}

BOOL EntryCloseTransfer(USB_TRANSFER h) {
  const char* entry = "CloseTransfer";
  std::shared_ptr<Transfer> t;  // may hold a gone device's last reference: dropped unlocked
  Lock lk(g_mu);
  t = TransferFor(entry, h);
  if (!t) return FALSE;
  // A routine running on the worker finishes first, unless this close is
  // made from inside that very routine.
  if (t->routineRunning && t->routineThread != std::this_thread::get_id()) {
    // A running routine on another thread finishes first. If a second close closed the transfer
    // meanwhile, this one is refused.
    g_doneCv.wait(lk, [&] { return !t->routineRunning || t->closed; });
    if (t->closed) {
      Refuse(entry, "closed transfer handle " + Hex((uintptr_t)h));
      return FALSE;
    }
  }
  t->closed = true;
  g_transfers.erase(t->handle);
  Device& d = *t->dev;
  if (TransferRecord* r = FindRecord(d, t->recordSeq)) {
    // The record is marked closed only when the close came while the transfer was queued.
    if (t->state == TState::Queued) r->closed = true;
  }
  bool wasQueued = t->state == TState::Queued;
  // A queued transfer is cancelled here without Complete, so it never enters completions and its
  // routine never runs.
  if (wasQueued) {
    RemoveFromQueue(*t);
    t->state = TState::Cancelled;
    t->error = USB_CANCELED_ERROR;
    if (g_pending) g_pending--;
    // The next transfer on the endpoint may go now.
    if (t->ep && !d.gone) MarkService(d, t->endpoint);  // the next one may go now
  }
  g_doneCv.notify_all();
  // Once the close returns the device is asked nothing more for it.
  if (t->ep && t_worker != &d) {
    const Transfer* self = t.get();
    std::shared_ptr<Endpoint> ep = t->ep;
    g_doneCv.wait(lk, [&] { return ep->asking != self; });
  }
  lk.unlock();
  if (wasQueued) EmitComplete(*t, -2);
  return TRUE;
}

USB_FUNCS MakeFuncs() {
  USB_FUNCS f{};
  // dwCount carries the table's size in bytes.
  f.dwCount = sizeof(USB_FUNCS);
  f.lpGetUSBDVersion = EntryGetVersion;
  f.lpRegisterNotificationRoutine = EntryRegisterNotification;
  f.lpUnRegisterNotificationRoutine = EntryUnRegisterNotification;
  f.lpLoadGenericInterfaceDriver = EntryLoadGenericInterfaceDriver;
  f.lpGetDeviceInfo = EntryGetDeviceInfo;
  f.lpIssueVendorTransfer = EntryIssueVendorTransfer;
  f.lpSetInterface = EntrySetInterface;
  f.lpClearFeature = EntryClearFeature;
  f.lpOpenPipe = EntryOpenPipe;
  f.lpResetPipe = EntryResetPipe;
  f.lpClosePipe = EntryClosePipe;
  f.lpIsPipeHalted = EntryIsPipeHalted;
  f.lpIssueControlTransfer = EntryIssueControlTransfer;
  f.lpIssueBulkTransfer = EntryIssueBulkTransfer;
  f.lpIssueInterruptTransfer = EntryIssueInterruptTransfer;
  f.lpIssueIsochTransfer = EntryIssueIsochTransfer;
  f.lpIsTransferComplete = EntryIsTransferComplete;
  f.lpGetTransferStatus = EntryGetTransferStatus;
  f.lpGetIsochResults = EntryGetIsochResults;
  f.lpCloseTransfer = EntryCloseTransfer;
  return f;
}

}  // namespace

// Built once at static initialisation; Offer passes this table to each library's USBDeviceAttach.
const USB_FUNCS g_funcs = MakeFuncs();

}  // namespace usbhost::internal
