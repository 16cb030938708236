// A device's state and what moves on it: endpoint queues, the end of a
// transfer, the delivery of its routine, and the service of each endpoint
// against the model (control requests, IN, OUT and isochronous packets).
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/ceddk/ceddk_host.h"
#include "platform/usbhost/usbhost_internal.h"

namespace usbhost::internal {

// ---- device state helpers (g_mu held) -----------------------------------------------
size_t BufferLength(const Transfer& t) {
  // For an isochronous transfer the buffer length is the sum of its frame lengths, so frames of 3,
  // 0 and 5 bytes give 8. For every other type it is the transfer's size.
  if (t.usbType == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
    size_t n = 0;
    for (DWORD l : t.frameLengths) n += l;
    return n;
  }
  return t.size;
}

// inService keeps an address from entering the service list twice while it waits there. The worker
// is woken even when the address was already listed.
void MarkService(Device& d, uint8_t ep) {
  if (!d.inService[ep]) {
    d.inService[ep] = true;
    d.service.push_back(ep);
  }
  d.cv.notify_all();
}

// The transfer is found by identity, not by value. A transfer with no endpoint set returns at
// once.
void RemoveFromQueue(Transfer& t) {
  if (!t.ep) return;
  auto& q = t.ep->queue;
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (it->get() == &t) {
      q.erase(it);
      return;
    }
  }
}

// Ends a queued transfer with a status; the routine runs later on the worker.
void Complete(Device& d, const std::shared_ptr<Transfer>& t, DWORD error) {
  // Only a queued transfer can end. A second Complete, or one after a close has cancelled it, does
  // nothing, so g_pending and the completions list never count a transfer twice.
  if (t->state != TState::Queued) return;
  RemoveFromQueue(*t);
  t->state = TState::Completed;
  t->error = error;
  // Byte counts: control IN counts what was received, and control OUT counts its full size only on
  // success (a stalled 16-byte OUT reports 0). Isochronous sums the per-frame bytes. Bulk and
  // interrupt IN count received data; OUT counts outOffset, the bytes the model accepted.
  if (t->usbType == USB_ENDPOINT_TYPE_CONTROL) {
    t->bytes = t->in ? (DWORD)t->data.size() : (error == USB_NO_ERROR ? t->size : 0);
  } else if (t->usbType == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
    DWORD sum = 0;
    for (DWORD b : t->frameBytes) sum += b;
    t->bytes = sum;
  } else {
    t->bytes = t->in ? (DWORD)t->data.size() : (DWORD)t->outOffset;
  }
  if (t->in && t->buffer && !t->data.empty()) {
    // At most the client's size is copied, so data longer than the buffer is cut.
    const size_t n = std::min<size_t>(t->data.size(), t->size);
    // The controller writes by the physical address: a common buffer freed
    // while its transfer was in flight gets nothing (memory that is no
    // longer the client's).
    if (t->phys != 0 && ceddk_host::PhysicalToVirtual(t->phys, BufferLength(*t)) != t->buffer) {
      Refuse("IN data", std::to_string(n) + " bytes for physical address " +
                                      Hex(t->phys) + ", no longer a live common buffer");
    } else {
      memcpy(t->buffer, t->data.data(), n);
    }
  }
  // The guard keeps the pending count from wrapping below zero.
  if (g_pending) g_pending--;
  // The record, if the book still keeps it, takes the final status; its IN data is kept up to the
  // byte count and the book is then trimmed.
  if (TransferRecord* r = FindRecord(d, t->recordSeq)) {
    r->completed = true;
    r->error = t->error;
    r->bytes = t->bytes;
    if (t->in) {
      KeepData(d.book, r->inData, t->data.data(), t->bytes);
      TrimData(d.book);
    }
  }
  // The routine is not run here: the worker takes it from completions and runs it through Deliver.
  d.completions.push_back(t);
  d.cv.notify_all();
}

namespace {

// Short IN without USB_SHORT_TRANSFER_OK is an error.
DWORD InResult(const Transfer& t) {
  // Example: size 64 with 10 bytes received is an underrun, unless USB_SHORT_TRANSFER_OK is set.
  if (t.data.size() < t.size && !(t.flags & USB_SHORT_TRANSFER_OK)) return USB_DATA_UNDERRUN_ERROR;
  return USB_NO_ERROR;
}

}  // namespace

// Every endpoint is first marked absent; then the endpoints of each interface's active alternate
// setting in configuration 0 are marked present with fresh state. Absent endpoints stay in the map
// with their queues, and ServiceEndpoint ends their transfers as not responding.
void RebuildEndpoints(Device& d) {
  for (auto& [addr, ep] : d.endpoints) ep->present = false;
  if (d.interfaces.empty()) return;
  for (const USB_INTERFACE& rec : d.interfaces[0]) {
    auto a = d.activeAlt.find(rec.Descriptor.bInterfaceNumber);
    // An interface with no activeAlt entry adds no endpoints.
    if (a == d.activeAlt.end() || a->second != rec.Descriptor.bAlternateSetting) continue;
    for (DWORD i = 0; i < rec.Descriptor.bNumEndpoints; i++) {
      const USB_ENDPOINT_DESCRIPTOR& ed = rec.lpEndpoints[i].Descriptor;
      auto& slot = d.endpoints[ed.bEndpointAddress];
      if (!slot) slot = std::make_shared<Endpoint>();
      if (slot->present) continue;  // first interface that names it wins
      slot->desc = ed;
      slot->present = true;
      slot->halted = false;
      slot->outBusy = false;
      slot->carried.reset();
    }
  }
}

// ---- delivery and the service of endpoints ------------------------------------------
void Deliver(Device& d, const std::shared_ptr<Transfer>& t, Lock& lk) {
  (void)d;
  // The lock is dropped around EmitComplete and the routine, so either may call entries that take
  // g_mu.
  lk.unlock();
  EmitComplete(*t, LinuxStatus(t->error));
  lk.lock();
  // A closed transfer gets no routine. routineRunning and routineThread let EntryCloseTransfer
  // wait for a running routine, unless the close comes from inside it.
  if (!t->closed && (t->routine || t->internalDone)) {
    t->routineRunning = true;
    t->routineThread = std::this_thread::get_id();
    lk.unlock();
    if (t->routine) {
      t->routine(t->context);
    } else {
      t->internalDone();
    }
    lk.lock();
    t->routineRunning = false;
  }
  // delivered is set only after the routine has returned; g_doneCv wakes anyone waiting on it.
  t->delivered = true;
  g_doneCv.notify_all();
}

namespace {

// ack false means the request stalls; in holds the data-stage answer of an IN request.
struct ControlOutcome {
  bool ack = false;
  std::vector<uint8_t> in;
};

// The fields are little-endian: bytes 2 and 3 of 0x00, 0x01 give wValue 0x0100.
SetupPacket ParseSetup(const uint8_t* s) {
  SetupPacket p;
  p.bmRequestType = s[0];
  p.bRequest = s[1];
  p.wValue = (uint16_t)(s[2] | (s[3] << 8));
  p.wIndex = (uint16_t)(s[4] | (s[5] << 8));
  p.wLength = (uint16_t)(s[6] | (s[7] << 8));
  return p;
}

bool HasAlternate(Device& d, uint8_t iface, uint8_t alt) {
  if (d.interfaces.empty()) return false;
  for (const USB_INTERFACE& r : d.interfaces[0]) {
    if (r.Descriptor.bInterfaceNumber == iface && r.Descriptor.bAlternateSetting == alt) return true;
  }
  return false;
}

// Runs one control request against the device; may drop the lock around
// model calls.
ControlOutcome RunControl(Device& d, const SetupPacket& sp, const std::vector<uint8_t>& out,
                          Lock& lk) {
  ControlOutcome o;
  auto model = d.model;
  // Bits 6-5 give the type (0 is standard), bits 4-0 the recipient (0 device, 1 interface, 2
  // endpoint), and bit 7 the direction.
  const uint8_t type = (sp.bmRequestType >> 5) & 3;
  const uint8_t recipient = sp.bmRequestType & 0x1F;
  const bool in = (sp.bmRequestType & 0x80) != 0;
  if (type == 0) {
    // Only device and configuration descriptors are answered here; other descriptor types fall
    // through to OnControlRequest.
    if (sp.bRequest == 6 && in && recipient == 0) {  // GET_DESCRIPTOR
      uint8_t dtype = (uint8_t)(sp.wValue >> 8);
      uint8_t index = (uint8_t)(sp.wValue & 0xFF);
      if (dtype == USB_DEVICE_DESCRIPTOR_TYPE || dtype == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        lk.unlock();
        std::vector<uint8_t> bytes;
        bool ok = true;
        if (dtype == USB_DEVICE_DESCRIPTOR_TYPE) {
          bytes = model->DeviceDescriptor();
        } else {
          std::vector<uint8_t> dev = model->DeviceDescriptor();
          // Byte 17 of a device descriptor is bNumConfigurations: with one configuration only
          // index 0 is read, and any other index stalls.
          if (dev.size() >= 18 && index < dev[17]) {
            bytes = model->ConfigurationDescriptor(index);
          } else {
            ok = false;
          }
        }
        lk.lock();
        o.ack = ok;
        o.in = std::move(bytes);
        return o;
      }
    } else if (sp.bRequest == 0x0B && recipient == 1 && !in) {  // SET_INTERFACE
      uint8_t iface = (uint8_t)sp.wIndex;
      uint8_t alt = (uint8_t)sp.wValue;
      // An interface or alternate setting the device does not have stalls without asking the
      // model.
      if (!HasAlternate(d, iface, alt)) return o;
      lk.unlock();
      bool ok = model->OnSetInterface(iface, alt);
      lk.lock();
      // The active setting changes only when the model accepts. The rebuild then clears halts,
      // busy flags and carried packets of the endpoints it names.
      if (ok) {
        d.activeAlt[iface] = alt;
        RebuildEndpoints(d);
      }
      o.ack = ok;
      return o;
    } else if (sp.bRequest == 1 && !in) {  // CLEAR_FEATURE
      std::shared_ptr<Endpoint> ep;
      // For an endpoint recipient, a nonzero endpoint must be present or the request stalls.
      // Endpoint 0 passes with no ep, so no local halt is cleared for it.
      if (recipient == 2) {
        auto it = d.endpoints.find((uint8_t)sp.wIndex);
        if ((sp.wIndex & 0x7F) != 0) {
          if (it == d.endpoints.end() || !it->second->present) return o;
          ep = it->second;
        }
      }
      lk.unlock();
      bool ok = model->OnClearFeature(recipient, sp.wValue, sp.wIndex);
      lk.lock();
      // Only a cleared ENDPOINT_STALL lifts the halt, and it wakes the endpoint so its queue
      // resumes.
      if (ok && ep && sp.wValue == USB_FEATURE_ENDPOINT_STALL) {
        ep->halted = false;
        MarkService(d, (uint8_t)sp.wIndex);
      }
      o.ack = ok;
      return o;
    } else if (sp.bRequest == 3 && !in && recipient == 2 && sp.wValue == 0) {  // SET_FEATURE halt
      // SET_FEATURE halt is kept locally without the model; endpoint 0 and absent endpoints stall.
      auto it = d.endpoints.find((uint8_t)sp.wIndex);
      if (it == d.endpoints.end() || !it->second->present || (sp.wIndex & 0x7F) == 0) return o;
      it->second->halted = true;
      MarkService(d, (uint8_t)sp.wIndex);
      o.ack = true;
      return o;
    }
  }
  // Every other request, including class and vendor ones, goes to the model as it stands.
  lk.unlock();
  std::vector<uint8_t> answer;
  ControlStatus st = model->OnControlRequest(
      sp, std::span<const uint8_t>(out.data(), out.size()), answer);
  lk.lock();
  o.ack = st == ControlStatus::Ack;
  o.in = std::move(answer);
  return o;
}

// A close waiting for the model's answer may go on.
void Answered(Endpoint& ep) {
  // EntryCloseTransfer waits until asking no longer names its transfer.
  ep.asking = nullptr;
  g_doneCv.notify_all();
}

// While the lock was dropped, a close, reset or unplug may have ended the transfer or moved it off
// the front; its result must then not be applied.
bool StillHead(const Endpoint& ep, const std::shared_ptr<Transfer>& t) {
  return t->state == TState::Queued && !ep.queue.empty() && ep.queue.front() == t;
}

void ServiceControl(Device& d, const std::shared_ptr<Endpoint>& ep,
                    const std::shared_ptr<Transfer>& t, Lock& lk) {
  SetupPacket sp = ParseSetup(t->setup);
  std::vector<uint8_t> out = t->in ? std::vector<uint8_t>() : t->data;
  ControlOutcome o = RunControl(d, sp, out, lk);
  // On a gone device the unplug ends the transfer instead.
  if (!StillHead(*ep, t) || d.gone) return;
  // Setup, data stage and status stage; a stalled request ends after its setup.
  Crossed(d, USB_ENDPOINT_TYPE_CONTROL, 0, 8);
  if (o.ack) {
    // Data-stage packets: an IN of 18 bytes with a packet size of 8 crosses 8, 8 and 2 before the
    // zero-length status stage.
    const size_t n = t->in ? std::min<size_t>(o.in.size(), t->size) : t->size;
    // A zero wMaxPacketSize falls back to 8.
    const size_t mp = ep->desc.wMaxPacketSize ? MaxPacket(ep->desc) : 8;
    if (t->size > 0) {
      size_t sent = 0;
      do {
        const size_t len = std::min(mp, n - sent);
        Crossed(d, USB_ENDPOINT_TYPE_CONTROL, 0, len);
        sent += len;
      } while (sent < n);
    }
    Crossed(d, USB_ENDPOINT_TYPE_CONTROL, 0, 0);
  }
  if (!o.ack) {
    Complete(d, t, USB_STALL_ERROR);
    return;
  }
  if (t->in) {
    // An answer longer than requested is cut to the transfer's size.
    if (o.in.size() > t->size) o.in.resize(t->size);
    t->data = std::move(o.in);
    Complete(d, t, InResult(*t));
  } else {
    Complete(d, t, USB_NO_ERROR);
  }
}

// Both the endpoint and the pipe are halted, so later transfers stall until a CLEAR_FEATURE or
// ResetPipe.
void StallHead(Device& d, Endpoint& ep, const std::shared_ptr<Transfer>& t) {
  ep.halted = true;
  if (t->pipe) t->pipe->hostHalted = true;
  Complete(d, t, USB_STALL_ERROR);
}

void ServiceIn(Device& d, uint8_t addr, const std::shared_ptr<Endpoint>& ep,
               const std::shared_ptr<Transfer>& t, Lock& lk) {
  const size_t mp = MaxPacket(ep->desc);
  // room is the space still free in the transfer.
  const size_t room = t->size - t->data.size();
  std::vector<uint8_t> pkt;
  InStatus st = InStatus::Packet;
  // A packet carried from a transfer that vanished mid-call goes to the new head first, without
  // asking the model.
  if (ep->carried) {
    pkt = std::move(*ep->carried);
    ep->carried.reset();
  } else {
    auto model = d.model;
    // asking marks the transfer as being inside a model call, so a close waits for it.
    ep->asking = t.get();
    lk.unlock();
    // A device sends what it has, up to its packet size; it cannot know how
    // much room the host's transfer has left.
    st = model->PullIn(addr, mp, pkt);
    lk.lock();
    Answered(*ep);
  }
  if (!StillHead(*ep, t) || d.gone) {
    // The device has let go of the packet: it is not lost with the transfer.
    if (st == InStatus::Packet && !d.gone) ep->carried = std::move(pkt);
    MarkService(d, addr);
    return;
  }
  switch (st) {
    case InStatus::Nothing:
      // No MarkService: the endpoint idles until it is marked again.
      return;  // waits for InAvailable
    case InStatus::Stall:
      StallHead(d, *ep, t);
      break;
    case InStatus::Packet:
      Crossed(d, t->usbType, addr, pkt.size());
      // Example: packet size 64, room 10, a 64-byte packet keeps 10 bytes and ends with an
      // overrun.
      if (pkt.size() > room || pkt.size() > mp) {
        // Babble: the controller keeps what fits and drops the rest of the
        // packet, as on the bus.
        const size_t keep = std::min(room, mp);
        t->data.insert(t->data.end(), pkt.begin(), pkt.begin() + (std::ptrdiff_t)keep);
        Complete(d, t, USB_DATA_OVERRUN_ERROR);
      } else {
        t->data.insert(t->data.end(), pkt.begin(), pkt.end());
        // A short packet or a full buffer ends the transfer. For size 128 at 64 per packet, two
        // full packets end it; a 20-byte packet ends it early and InResult decides underrun.
        if (pkt.size() < mp || t->data.size() == t->size) Complete(d, t, InResult(*t));
      }
      break;
  }
  MarkService(d, addr);
}

void ServiceOut(Device& d, uint8_t addr, const std::shared_ptr<Endpoint>& ep,
                const std::shared_ptr<Transfer>& t, Lock& lk) {
  // While outBusy is set the endpoint sends nothing; RebuildEndpoints is one place that clears it.
  if (ep->outBusy) return;
  // The packet size is at least 1. A zero-length transfer offers one empty packet and completes
  // once it is accepted.
  const size_t mp = std::max<size_t>(MaxPacket(ep->desc), 1);
  const size_t off = t->outOffset;
  const size_t len = std::min(mp, t->data.size() - off);
  auto model = d.model;
  ep->asking = t.get();
  lk.unlock();
  OutStatus st = model->TakeOut(addr, std::span<const uint8_t>(t->data.data() + off, len));
  lk.lock();
  Answered(*ep);
  // The new head, if any, is served on the next step.
  if (!StillHead(*ep, t)) {
    MarkService(d, addr);
    return;
  }
  // A packet the model took has crossed, also when the unplug came
  // meanwhile: the transfer's count must say so when the unplug ends it.
  if (st == OutStatus::Accepted) {
    t->outOffset += len;
    t->outStarted = true;
    Crossed(d, t->usbType, addr, len);
  }
  if (d.gone) {
    MarkService(d, addr);
    return;
  }
  switch (st) {
    case OutStatus::Busy:
      ep->outBusy = true;
      return;
    case OutStatus::Stall:
      StallHead(d, *ep, t);
      break;
    case OutStatus::Accepted:
      // Example: 100 bytes at 64 per packet go as 64 then 36, and the transfer completes after the
      // second.
      if (t->outOffset >= t->data.size()) Complete(d, t, USB_NO_ERROR);
      break;
  }
  MarkService(d, addr);
}

// One frame per packet; an isochronous transfer never waits for data. A
// paced bus moves one of its frames per poll, an unpaced one all at once.
void ServiceIsoch(Device& d, uint8_t addr, const std::shared_ptr<Endpoint>& ep,
                  const std::shared_ptr<Transfer>& t, Lock& lk) {
  auto model = d.model;
  const size_t mp = MaxPacket(ep->desc);
  const size_t first = t->isoNext;
  // The frames from first up to last are moved in this step: 4 frames, isoNext 2, paced gives
  // frame 2 only.
  const size_t last = Paced(d) ? std::min(first + 1, t->frameLengths.size()) : t->frameLengths.size();
  size_t start = 0;
  // start is the buffer offset of the first frame: lengths 10, 20, 30 with first 2 give 30.
  for (size_t f = 0; f < first; f++) start += t->frameLengths[f];
  std::vector<DWORD> lengths(t->frameLengths.begin() + (std::ptrdiff_t)first,
                             t->frameLengths.begin() + (std::ptrdiff_t)last);
  size_t span = 0;
  for (DWORD l : lengths) span += l;
  std::vector<uint8_t> outData;
  if (!t->in) {
    outData.assign(t->data.begin() + (std::ptrdiff_t)start,
                   t->data.begin() + (std::ptrdiff_t)(start + span));
  }
  std::vector<uint8_t> inData;
  std::vector<DWORD> fb(lengths.size(), 0), fe(lengths.size(), USB_NO_ERROR);
  std::vector<bool> crossed(lengths.size(), false);
  ep->asking = t.get();
  // Every model call for these frames runs unlocked; results gather in local vectors and are
  // applied only if the transfer is still the head.
  lk.unlock();
  size_t off = 0;
  for (size_t f = 0; f < lengths.size(); f++) {
    if (t->in) {
      std::vector<uint8_t> pkt;
      InStatus st = model->PullIn(addr, mp, pkt);
      // Each IN frame takes its full length, zero-filled, so frame f starts at the sum of earlier
      // lengths even when a packet is short.
      inData.resize(off + lengths[f], 0);
      if (st == InStatus::Packet) {
        // A frame's length never exceeds the packet size (checked at issue).
        size_t n = std::min<size_t>(pkt.size(), lengths[f]);
        if (pkt.size() > lengths[f]) fe[f] = USB_DATA_OVERRUN_ERROR;
        memcpy(inData.data() + off, pkt.data(), n);
        fb[f] = (DWORD)n;
        crossed[f] = true;
      } else if (st == InStatus::Stall) {
        fe[f] = USB_STALL_ERROR;
      }
    } else {
      OutStatus st =
          model->TakeOut(addr, std::span<const uint8_t>(outData.data() + off, lengths[f]));
      // An OUT frame counts as crossed whatever the model answers.
      crossed[f] = true;
      if (st == OutStatus::Accepted) {
        fb[f] = lengths[f];
      } else {
        fe[f] = st == OutStatus::Stall ? USB_STALL_ERROR : USB_DEVICE_NOT_RESPONDING_ERROR;
      }
    }
    off += lengths[f];
  }
  lk.lock();
  Answered(*ep);
  if (!StillHead(*ep, t) || d.gone) {
    MarkService(d, addr);
    return;
  }
  // The first step starts the results fresh.
  if (first == 0) {
    t->frameBytes.clear();
    t->frameErrors.clear();
    if (t->in) t->data.clear();
  }
  for (size_t f = 0; f < lengths.size(); f++) {
    if (crossed[f]) Crossed(d, USB_ENDPOINT_TYPE_ISOCHRONOUS, addr, t->in ? fb[f] : lengths[f]);
  }
  if (t->in) t->data.insert(t->data.end(), inData.begin(), inData.end());
  t->frameBytes.insert(t->frameBytes.end(), fb.begin(), fb.end());
  t->frameErrors.insert(t->frameErrors.end(), fe.begin(), fe.end());
  t->isoNext = last;
  // Frames remain: the endpoint is served again for the next ones.
  if (last < t->frameLengths.size()) {
    MarkService(d, addr);
    return;
  }
  // The transfer's status is the first frame error found; Complete sums the bytes.
  DWORD err = USB_NO_ERROR;
  for (DWORD e : t->frameErrors) {
    if (e != USB_NO_ERROR) {
      err = e;
      break;
    }
  }
  Complete(d, t, err);
  MarkService(d, addr);
}

}  // namespace

// One step of work on an endpoint's queue.
void ServiceEndpoint(Device& d, uint8_t addr, Lock& lk) {
  // Address 0 is the default control endpoint, held apart from the map.
  std::shared_ptr<Endpoint> ep;
  if (addr == 0) {
    ep = d.ep0;
  } else {
    auto it = d.endpoints.find(addr);
    if (it == d.endpoints.end()) return;
    ep = it->second;
  }
  if (!ep || ep->queue.empty()) return;
  std::shared_ptr<Transfer> t = ep->queue.front();
  // An untimed hold returns here each time; a timed one lets go once releaseAt has passed.
  if (t->held) {
    if (!t->timed || Clock::now() < t->releaseAt) return;
    t->held = false;
  }
  // A forced fault ends the head without the model. A control stall leaves the endpoint unhalted,
  // while other types halt through StallHead.
  if (t->forced) {
    t->forced = false;
    if (t->forcedAction == FaultAction::Stall) {
      if (t->usbType == USB_ENDPOINT_TYPE_CONTROL) {
        Complete(d, t, USB_STALL_ERROR);
      } else {
        StallHead(d, *ep, t);
      }
    } else {
      Complete(d, t, t->forcedError);
    }
    MarkService(d, addr);
    return;
  }
  // Control is served before the halt check, so a halt never stalls the default control endpoint
  // here.
  if (t->usbType == USB_ENDPOINT_TYPE_CONTROL) {
    ServiceControl(d, ep, t, lk);
    MarkService(d, addr);
    return;
  }
  // While the endpoint or the pipe is halted, each head transfer stalls in turn.
  if (ep->halted || (t->pipe && t->pipe->hostHalted)) {
    StallHead(d, *ep, t);
    MarkService(d, addr);
    return;
  }
  // An endpoint outside the active settings ends its transfers as not responding.
  if (!ep->present) {
    Complete(d, t, USB_DEVICE_NOT_RESPONDING_ERROR);
    MarkService(d, addr);
    return;
  }
  if (t->usbType == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
    ServiceIsoch(d, addr, ep, t, lk);
  } else if (t->in) {
    ServiceIn(d, addr, ep, t, lk);
  } else {
    ServiceOut(d, addr, ep, t, lk);
  }
}

}  // namespace usbhost::internal
