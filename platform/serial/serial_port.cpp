// The stream layer's shared rules: the ring, the RTS handshake, event
// delivery and the live sets.
#include "platform/serial/serial_port.h"

#include <cstring>

namespace serial_port {

std::mutex g_liveLock;
std::set<Port*> g_ports;
std::set<OpenHandle*> g_opens;

std::mutex g_noticeLock;
std::vector<serial_host::ConnectionNotice> g_notices;

DWORD RingRoom(const Port* p) {
  if (p->wr >= p->rd) return kRingSize - p->wr - (p->rd == 0 ? 1 : 0);
  return p->rd - p->wr - 1;
}

DWORD TakeFromRing(Port* p, BYTE* dst, DWORD max) {
  DWORD taken = 0;
  while (taken < max && p->rd != p->wr) {
    DWORD run = (p->wr > p->rd ? p->wr : kRingSize) - p->rd;
    run = std::min(run, max - taken);
    std::memcpy(dst + taken, p->ring.data() + p->rd, run);
    taken += run;
    p->rd = (p->rd + run) % kRingSize;
  }
  return taken;
}

// Tells the port the RTS the handshake wants, when that differs from what
// it was told last. l holds p->lock on entry and on return; it is let go
// around the call, which sends a USB request on the real port and may block.
// One caller at a time reaches the port: a second waits for the first, then
// looks again, so the port sees the decisions in the order they were made.
// A raise also waits for a receive pass that offers the scratch: that pass
// found the ring full before the read that made room, and a port that saw
// RTS come up during its call would hand over bytes that are then lost.
void ApplyRtsLocked(Port* p, std::unique_lock<std::mutex>& l) {
  auto busy = [p] { return p->rtsCalling || (p->rtsWant && p->rxScratchOffered); };
  if (busy()) {
    ++p->waiting;
    p->cv.wait(l, [&] { return !busy(); });
    --p->waiting;
  }
  const int want = p->rtsWant ? 1 : 0;
  if (!p->rtsHandshake || p->rtsSet == want) return;
  p->rtsSet = want;
  p->rtsCalling = true;
  l.unlock();
  p->pdd->SetRTS(want ? TRUE : FALSE);
  l.lock();
  p->rtsCalling = false;
  p->cv.notify_all();
}

// A read or purge made room: under the handshake RTS goes up once the ring
// is below half. True when the lock was let go meanwhile.
bool RaiseRtsIfRoomLocked(Port* p, std::unique_lock<std::mutex>& l) {
  if (!p->rtsHandshake || p->rtsWant || RingCount(p) >= kRtsOnBelow) return false;
  p->rtsWant = true;
  ApplyRtsLocked(p, l);
  return true;
}

void EndRtsHandshakeLocked(Port* p) {
  p->rtsHandshake = false;
  p->rtsWant = false;
  p->rtsSet = kRtsUnknown;
}

bool Released(const OpenHandle* o) { return o->closing || o->port->gone; }

DWORD ReleaseError(const OpenHandle* o) {
  return o->port->gone ? ERROR_DEVICE_REMOVED : ERROR_INVALID_HANDLE;
}

void DeliverEventsLocked(Port* p, DWORD events) {
  bool any = false;
  for (OpenHandle* o : p->opens) {
    DWORD mine = events & o->mask;
    if (mine) {
      o->events |= mine;
      any = true;
    }
  }
  if (any) p->cv.notify_all();
}

bool EndsBeforeTransfer(const OpenHandle* o, DWORD access, const void* buf, DWORD count,
                        DWORD* result) {
  *result = static_cast<DWORD>(-1);
  if (!(o->access & access)) {
    SetLastError(ERROR_INVALID_ACCESS);
    return true;
  }
  if (count == 0) {
    *result = 0;
    return true;
  }
  if (!buf) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return true;
  }
  return false;
}

Port* LivePortLocked(DWORD_PTR h) {
  Port* p = reinterpret_cast<Port*>(h);
  return g_ports.count(p) ? p : nullptr;
}

void PowerResumeCheck(Port* p) {
  if (!p->powerResumed.exchange(false)) return;
  p->pdd->GetModemStatus();
  bool open;
  {
    std::lock_guard<std::mutex> l(p->lock);
    open = p->portOpen;
  }
  if (open) p->pdd->EventCallback(EV_POWER, 0);
}

}  // namespace serial_port
