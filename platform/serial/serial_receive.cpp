// The stream layer's reads: the receive branch of the event handler and the
// read call.
#include "platform/serial/serial_port.h"

#include <algorithm>
#include <cstring>

namespace serial_port {

void ReceiveBranch(Port* p, SerialPddBase* pdd) {
  DWORD at;
  DWORD room;
  char evtChar;
  {
    std::lock_guard<std::mutex> l(p->lock);
    at = p->wr;
    room = RingRoom(p);
    evtChar = p->evtChar;
    p->rxScratchOffered = room == 0;
  }

  BYTE scratch[kScratchSize];
  const bool full = room == 0;
  PUCHAR target = full ? scratch : p->ring.data() + at;
  const ULONG offered = full ? kScratchSize : room;
  ULONG count = offered;
  // No lock here: only this branch writes the free part of the ring, and the
  // one-handler-at-a-time rule makes it the only writer.
  ULONG dropped = pdd->ReceiveInterruptHandler(target, &count);
  count = std::min(count, offered);

  DWORD errors = 0;
  if (dropped) errors |= CE_OVERRUN;
  if (full && count) errors |= CE_RXOVER;
  if (errors) pdd->SetReceiveError(errors);

  std::unique_lock<std::mutex> l(p->lock);
  DWORD events = errors ? EV_ERR : 0;
  if (full) {
    p->rxScratchOffered = false;
    p->cv.notify_all();
    p->lostBytes += count;
  } else if (count) {
    p->wr = (at + count) % kRingSize;
    events |= EV_RXCHAR;
    if (std::memchr(target, static_cast<unsigned char>(evtChar), count)) events |= EV_RXFLAG;
    p->cv.notify_all();
  }
  if (events && p->portOpen) DeliverEventsLocked(p, events);
  // Lowered before this handler's next pass asks the port again, so a port
  // that keeps its bytes while RTS is down puts none in a full ring's scratch.
  if (p->rtsHandshake && p->rtsWant && RingCount(p) > kRtsOffAbove) {
    p->rtsWant = false;
    ApplyRtsLocked(p, l);
  }
}

DWORD DoRead(OpenHandle* o, BYTE* buf, DWORD count) {
  Port* p = o->port;
  DWORD early;
  if (EndsBeforeTransfer(o, GENERIC_READ, buf, count, &early)) return early;
  std::unique_lock<std::mutex> l(p->lock);
  const COMMTIMEOUTS t = p->timeouts;
  const bool immediate = t.ReadIntervalTimeout == MAXDWORD &&
                         t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
  const bool firstByteOnly = t.ReadIntervalTimeout == MAXDWORD &&
                             t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                             t.ReadTotalTimeoutConstant != 0 &&
                             t.ReadTotalTimeoutConstant != MAXDWORD;
  const bool useInterval =
      !firstByteOnly && t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD;
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> total;
  if (firstByteOnly) {
    total = start + std::chrono::milliseconds(t.ReadTotalTimeoutConstant);
  } else if (!immediate && (t.ReadTotalTimeoutMultiplier || t.ReadTotalTimeoutConstant)) {
    unsigned long long ms =
        static_cast<unsigned long long>(t.ReadTotalTimeoutMultiplier) * count +
        t.ReadTotalTimeoutConstant;
    total = start + std::chrono::milliseconds(ms);
  }
  const unsigned abortGeneration = p->rxAbortGeneration;
  DWORD got = 0;
  Clock::time_point lastByte = start;
  for (;;) {
    DWORD n = TakeFromRing(p, buf + got, count - got);
    if (n) {
      got += n;
      lastByte = Clock::now();
      // The lock was let go for the port: look at the ring again.
      if (RaiseRtsIfRoomLocked(p, l)) continue;
    }
    if (got == count || immediate || (firstByteOnly && got)) break;
    if (Released(o)) {
      SetLastError(ReleaseError(o));
      return static_cast<DWORD>(-1);
    }
    if (p->rxAbortGeneration != abortGeneration) break;
    std::optional<Clock::time_point> deadline = total;
    if (useInterval && got) {
      Clock::time_point gap = lastByte + std::chrono::milliseconds(t.ReadIntervalTimeout);
      deadline = deadline ? std::min(*deadline, gap) : gap;
    }
    if (deadline && Clock::now() >= *deadline) break;
    ++p->waiting;
    if (deadline) {
      p->cv.wait_until(l, *deadline);
    } else {
      p->cv.wait(l);
    }
    --p->waiting;
  }
  return got;
}

}  // namespace serial_port
