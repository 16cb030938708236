// The serial framework's stream layer: the COM_ entries over one port
// record per started port, the event handler's branches, reads, writes,
// comm events and the I/O controls.
//
// Locks of a port record, in the order they may be taken:
//   openLock  - first-open and last-close sequences (and Deinit's close)
//   txLock    - re-entrant; around every XmitInterruptHandler call and the
//               CancelXmit of a write that ends early; guards the active
//               write's buffer, offsets and the SETXOFF hold
//   lock      - every other field; never held while calling the port
// One condition variable per port wakes every kind of waiter; each waiter
// re-checks its own condition.
#include <serpdd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/serial/serial_host.h"
#include "platform/serial/serial_internal.h"

#define SERIAL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr DWORD kRingSize = 2048;
constexpr DWORD kScratchSize = 16;
// RTS handshake marks: down above three quarters, up again below half. The
// quarter left above the top mark takes what the port hands over in the
// pass that crossed it.
constexpr DWORD kRtsOffAbove = kRingSize / 4 * 3;
constexpr DWORD kRtsOnBelow = kRingSize / 2;
constexpr int kRtsUnknown = -1;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

using Clock = std::chrono::steady_clock;

struct Port;

struct OpenHandle {
  Port* port = nullptr;
  DWORD access = 0;
  bool closing = false;  // PreClose or Close seen: blocked calls leave
  int inside = 0;        // calls of this handle inside the framework
  DWORD mask = 0;        // SetCommMask
  DWORD events = 0;      // events of the mask not yet taken by WaitCommEvent
  unsigned maskGeneration = 0;
};

// The write in progress. The port reads buf from `taken` on while the write
// lasts; every byte a transmit step took counts as sent.
struct ActiveWrite {
  const BYTE* buf = nullptr;
  DWORD total = 0;
  std::atomic<DWORD> taken{0};  // txLock
  bool done = false;            // lock: completed by a transmit step
  // What ends it early; set before it becomes active.
  OpenHandle* owner = nullptr;
  unsigned abortGeneration = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct Port {
  std::u16string activePath;
  SERIAL_HW_OBJECT hw{};
  DWORD priority256 = 0;  // read from the device key, never applied
  SerialPddBase* pdd = nullptr;
  std::atomic<bool> ready{false};
  std::atomic<bool> powerResumed{false};

  std::mutex openLock;
  std::recursive_mutex txLock;
  ActiveWrite* activeWrite = nullptr;  // set and cleared with txLock and lock held
  bool txHeld = false;                 // txLock: SETXOFF

  std::mutex lock;
  std::condition_variable cv;
  bool gone = false;  // PreDeinit or Deinit: blocked calls leave, new ones fail
  bool deiniting = false;  // Deinit waits for the calls inside; no new call, no close
  int inside = 0;
  std::vector<OpenHandle*> opens;
  OpenHandle* rwOpen = nullptr;
  bool portOpen = false;
  std::vector<BYTE> ring;
  DWORD rd = 0;  // the reader moves rd, the receive branch wr
  DWORD wr = 0;
  unsigned rxAbortGeneration = 0;
  unsigned txAbortGeneration = 0;
  bool writeBusy = false;
  unsigned long long lostBytes = 0;
  size_t waiting = 0;  // calls blocked in a wait right now
  COMMTIMEOUTS timeouts{};
  char evtChar = 0;  // the copy's EvtChar, kept here so the receive path needs no hardware lock
  // RTS handshake (lock). rtsWant is what the ring asks for; rtsSet what
  // the port was last told (kRtsUnknown until the first call). rtsCalling:
  // a thread is inside SetRTS, and others wait for it so that the calls
  // reach the port in the order of the decisions. rxScratchOffered: a
  // receive pass offers the port the scratch of a ring it found full.
  bool rtsHandshake = false;
  bool rtsWant = false;
  int rtsSet = kRtsUnknown;
  bool rtsCalling = false;
  bool rxScratchOffered = false;
};

// Every port and handle the framework handed out, so that a stale or bogus
// context is refused instead of followed.
std::mutex g_liveLock;
std::set<Port*> g_ports;
std::set<OpenHandle*> g_opens;

std::mutex g_noticeLock;
std::vector<serial_host::ConnectionNotice> g_notices;

Port* AsPort(PVOID mdd) { return static_cast<Port*>(mdd); }

DWORD RingCount(const Port* p) { return (p->wr + kRingSize - p->rd) % kRingSize; }

// Room for the receive branch at wr: up to the ring's end, or one byte short
// of the unread data (a full ring keeps one byte free to tell it from empty).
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

// Counts a call on an open handle in; refuses a handle that is unknown,
// closing, or whose device is gone. The live-set lock is held across the
// check so a Deinit cannot free the records meanwhile.
class HandleCall {
 public:
  explicit HandleCall(DWORD_PTR h) {
    std::lock_guard<std::mutex> g(g_liveLock);
    OpenHandle* o = reinterpret_cast<OpenHandle*>(h);
    if (!g_opens.count(o)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return;
    }
    std::lock_guard<std::mutex> l(o->port->lock);
    if (o->port->gone) {
      SetLastError(ERROR_DEVICE_REMOVED);
      return;
    }
    if (o->closing) {
      SetLastError(ERROR_INVALID_HANDLE);
      return;
    }
    ++o->inside;
    ++o->port->inside;
    open_ = o;
  }
  ~HandleCall() {
    if (!open_) return;
    Port* p = open_->port;
    std::lock_guard<std::mutex> l(p->lock);
    --open_->inside;
    --p->inside;
    p->cv.notify_all();
  }
  HandleCall(const HandleCall&) = delete;
  HandleCall& operator=(const HandleCall&) = delete;
  OpenHandle* open() const { return open_; }

 private:
  OpenHandle* open_ = nullptr;
};

Port* LivePortLocked(DWORD_PTR h) {
  Port* p = reinterpret_cast<Port*>(h);
  return g_ports.count(p) ? p : nullptr;
}

// Counts a device-level call (open, power) in, as HandleCall does for a
// handle, so that Deinit waits for it.
class PortCall {
 public:
  PortCall(DWORD_PTR h, bool refuseGone) {
    std::lock_guard<std::mutex> g(g_liveLock);
    Port* p = LivePortLocked(h);
    if (!p) {
      SetLastError(ERROR_INVALID_HANDLE);
      return;
    }
    std::lock_guard<std::mutex> l(p->lock);
    if (p->deiniting || (refuseGone && p->gone)) {
      SetLastError(ERROR_DEVICE_REMOVED);
      return;
    }
    ++p->inside;
    port_ = p;
  }
  ~PortCall() {
    if (!port_) return;
    std::lock_guard<std::mutex> l(port_->lock);
    --port_->inside;
    port_->cv.notify_all();
  }
  PortCall(const PortCall&) = delete;
  PortCall& operator=(const PortCall&) = delete;
  Port* port() const { return port_; }

 private:
  Port* port_ = nullptr;
};

// The first stream call after a power-on reads the modem lines again (the
// port reports what changed meanwhile) and tells open handles of the
// resume.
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

// ---- transmit -------------------------------------------------------------------

// One transmit step: the port is offered the bytes the write has left and
// takes what it sends; with none left, the (NULL, 0) call from the event
// handler completes the write.
void TransmitStep(Port* p, bool fromHandler) {
  std::lock_guard<std::recursive_mutex> tx(p->txLock);
  SerialPddBase* pdd = p->pdd;
  ActiveWrite* w = p->activeWrite;
  bool finished = false;
  if (w) {
    // A write that is ending (purged, closed, out of time) is offered no
    // more: the port would start a transfer that the ending withdraws,
    // perhaps after some of it went out uncounted. One cut short by the
    // removal is still offered, so that the port can report what went.
    std::lock_guard<std::mutex> l(p->lock);
    const bool ending = w->owner->closing || p->txAbortGeneration != w->abortGeneration ||
                        (w->deadline && Clock::now() >= *w->deadline);
    finished = w->done || (ending && !p->gone);
  }
  if (w && !finished) {
    const DWORD before = w->taken;
    const DWORD left = w->total - before;
    if (left > 0) {
      ULONG count = p->txHeld ? 0 : left;
      pdd->XmitInterruptHandler(const_cast<PUCHAR>(w->buf) + before, &count);
      w->taken += std::min<DWORD>(count, left);
      return;
    }
    if (!fromHandler) return;
    ULONG none = 0;
    pdd->XmitInterruptHandler(NULL, &none);
    std::lock_guard<std::mutex> l(p->lock);
    w->done = true;
    p->cv.notify_all();
    DeliverEventsLocked(p, EV_TXEMPTY);
    return;
  }
  ULONG none = 0;
  pdd->XmitInterruptHandler(NULL, &none);
}

DWORD WriteTimeoutMs(const COMMTIMEOUTS& t, DWORD count) {
  unsigned long long ms = static_cast<unsigned long long>(t.WriteTotalTimeoutMultiplier) * count +
                          t.WriteTotalTimeoutConstant;
  return static_cast<DWORD>(std::min<unsigned long long>(ms, 0xFFFFFFFEull));
}

DWORD DoWrite(OpenHandle* o, const BYTE* buf, DWORD count) {
  Port* p = o->port;
  if (!(o->access & GENERIC_WRITE)) {
    SetLastError(ERROR_INVALID_ACCESS);
    return static_cast<DWORD>(-1);
  }
  if (count == 0) return 0;
  if (!buf) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<DWORD>(-1);
  }

  ActiveWrite w;
  w.buf = buf;
  w.total = count;
  std::optional<Clock::time_point> deadline;
  unsigned abortGeneration;
  {
    std::unique_lock<std::mutex> l(p->lock);
    p->cv.wait(l, [&] { return !p->writeBusy || Released(o); });
    if (Released(o)) {
      SetLastError(ReleaseError(o));
      return static_cast<DWORD>(-1);
    }
    p->writeBusy = true;
    const DWORD ms = WriteTimeoutMs(p->timeouts, count);
    if (ms) deadline = Clock::now() + std::chrono::milliseconds(ms);
    abortGeneration = p->txAbortGeneration;
    w.owner = o;
    w.abortGeneration = abortGeneration;
    w.deadline = deadline;
  }
  {
    std::lock_guard<std::recursive_mutex> tx(p->txLock);
    std::lock_guard<std::mutex> l(p->lock);
    p->activeWrite = &w;
  }

  TransmitStep(p, false);

  {
    std::unique_lock<std::mutex> l(p->lock);
    auto ended = [&] {
      return w.done || Released(o) || p->txAbortGeneration != abortGeneration;
    };
    ++p->waiting;
    if (deadline) {
      p->cv.wait_until(l, *deadline, ended);
    } else {
      p->cv.wait(l, ended);
    }
    --p->waiting;
  }

  // Ending: under the transmit lock no step runs. A write that ends early
  // is detached and then told to the port by a (NULL, 0) step, after which
  // the port reads nothing of the buffer. When the device went away, the
  // port is first offered the bytes left once more, so that what its last
  // transfer moved before the removal is counted.
  DWORD result;
  DWORD error = 0;
  {
    std::lock_guard<std::recursive_mutex> tx(p->txLock);
    bool done;
    bool gone;
    {
      std::lock_guard<std::mutex> l(p->lock);
      done = w.done;
      gone = p->gone;
      if (!done) {
        if (Released(o)) {
          error = ReleaseError(o);
        } else if (p->txAbortGeneration != abortGeneration) {
          error = ERROR_OPERATION_ABORTED;
        }
      }
    }
    if (!done && gone) TransmitStep(p, false);
    {
      std::lock_guard<std::mutex> l(p->lock);
      p->activeWrite = nullptr;
    }
    if (!done) {
      ULONG none = 0;
      p->pdd->XmitInterruptHandler(NULL, &none);
    }
    result = done ? w.total : w.taken.load();
    std::lock_guard<std::mutex> l(p->lock);
    p->writeBusy = false;
    p->cv.notify_all();
  }

  // A write the removal cut short reports what went out, with the removal
  // as its error; nothing sent is a failure.
  if (error == ERROR_INVALID_HANDLE || (error != 0 && result == 0)) {
    SetLastError(error);
    return static_cast<DWORD>(-1);
  }
  if (error != 0) SetLastError(error);
  return result;
}

// ---- receive --------------------------------------------------------------------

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
  if (!(o->access & GENERIC_READ)) {
    SetLastError(ERROR_INVALID_ACCESS);
    return static_cast<DWORD>(-1);
  }
  if (count == 0) return 0;
  if (!buf) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<DWORD>(-1);
  }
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

// ---- comm events and I/O controls ---------------------------------------------

BOOL WaitOnMask(OpenHandle* o, DWORD* out) {
  Port* p = o->port;
  std::unique_lock<std::mutex> l(p->lock);
  if (o->mask == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const unsigned generation = o->maskGeneration;
  for (;;) {
    DWORD ev = o->events & o->mask;
    if (ev) {
      o->events &= ~ev;
      *out = ev;
      return TRUE;
    }
    if (o->maskGeneration != generation) {
      *out = 0;
      return TRUE;
    }
    if (Released(o)) {
      SetLastError(ReleaseError(o));
      return FALSE;
    }
    ++p->waiting;
    p->cv.wait(l);
    --p->waiting;
  }
}

template <typename T>
bool Fits(PBYTE buf, DWORD len) {
  return buf && len >= sizeof(T);
}

BOOL DoIoControl(OpenHandle* o, DWORD code, PBYTE in, DWORD inLen, PBYTE out, DWORD outLen,
                 PDWORD actualOut) {
  Port* p = o->port;
  SerialPddBase* pdd = p->pdd;
  auto bad = [] {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  };
  auto produced = [&](DWORD n) {
    if (actualOut) *actualOut = n;
    return TRUE;
  };
  if (actualOut) *actualOut = 0;
  switch (code) {
    case IOCTL_SERIAL_SET_BREAK_ON:
      pdd->SetBreak(TRUE);
      return TRUE;
    case IOCTL_SERIAL_SET_BREAK_OFF:
      pdd->SetBreak(FALSE);
      return TRUE;
    case IOCTL_SERIAL_SET_DTR:
      pdd->SetDTR(TRUE);
      return TRUE;
    case IOCTL_SERIAL_CLR_DTR:
      pdd->SetDTR(FALSE);
      return TRUE;
    case IOCTL_SERIAL_SET_RTS:
      pdd->SetRTS(TRUE);
      return TRUE;
    case IOCTL_SERIAL_CLR_RTS:
      pdd->SetRTS(FALSE);
      return TRUE;
    case IOCTL_SERIAL_SET_XOFF: {
      std::lock_guard<std::recursive_mutex> tx(p->txLock);
      p->txHeld = true;
      return TRUE;
    }
    case IOCTL_SERIAL_SET_XON: {
      {
        std::lock_guard<std::recursive_mutex> tx(p->txLock);
        p->txHeld = false;
      }
      // Offer the held bytes again: no transmit event would bring them.
      TransmitStep(p, false);
      return TRUE;
    }
    case IOCTL_SERIAL_GET_WAIT_MASK: {
      if (!Fits<DWORD>(out, outLen)) return bad();
      std::lock_guard<std::mutex> l(p->lock);
      std::memcpy(out, &o->mask, sizeof(DWORD));
      return produced(sizeof(DWORD));
    }
    case IOCTL_SERIAL_SET_WAIT_MASK: {
      if (!Fits<DWORD>(in, inLen)) return bad();
      DWORD mask;
      std::memcpy(&mask, in, sizeof(mask));
      std::lock_guard<std::mutex> l(p->lock);
      o->mask = mask;
      o->events &= mask;
      ++o->maskGeneration;
      p->cv.notify_all();
      return TRUE;
    }
    case IOCTL_SERIAL_WAIT_ON_MASK: {
      if (!Fits<DWORD>(out, outLen)) return bad();
      DWORD ev = 0;
      if (!WaitOnMask(o, &ev)) return FALSE;
      std::memcpy(out, &ev, sizeof(ev));
      return produced(sizeof(DWORD));
    }
    case IOCTL_SERIAL_GET_COMMSTATUS: {
      if (!Fits<SERIAL_DEV_STATUS>(out, outLen)) return bad();
      SERIAL_DEV_STATUS st;
      std::memset(&st, 0, sizeof(st));
      st.Errors = pdd->GetReceivedError();
      {
        std::lock_guard<std::mutex> l(p->lock);
        st.ComStat.cbInQue = RingCount(p);
        if (ActiveWrite* w = p->activeWrite) st.ComStat.cbOutQue = w->total - w->taken;
      }
      {
        std::lock_guard<std::recursive_mutex> tx(p->txLock);
        st.ComStat.fXoffHold = p->txHeld ? 1 : 0;
      }
      std::memcpy(out, &st, sizeof(st));
      return produced(sizeof(st));
    }
    case IOCTL_SERIAL_GET_MODEMSTATUS: {
      if (!Fits<DWORD>(out, outLen)) return bad();
      DWORD status = pdd->GetModemStatus();
      std::memcpy(out, &status, sizeof(status));
      return produced(sizeof(DWORD));
    }
    case IOCTL_SERIAL_SET_TIMEOUTS: {
      if (!Fits<COMMTIMEOUTS>(in, inLen)) return bad();
      std::lock_guard<std::mutex> l(p->lock);
      std::memcpy(&p->timeouts, in, sizeof(COMMTIMEOUTS));
      return TRUE;
    }
    case IOCTL_SERIAL_GET_TIMEOUTS: {
      if (!Fits<COMMTIMEOUTS>(out, outLen)) return bad();
      std::lock_guard<std::mutex> l(p->lock);
      std::memcpy(out, &p->timeouts, sizeof(COMMTIMEOUTS));
      return produced(sizeof(COMMTIMEOUTS));
    }
    case IOCTL_SERIAL_PURGE: {
      if (!Fits<DWORD>(in, inLen)) return bad();
      DWORD action;
      std::memcpy(&action, in, sizeof(action));
      const DWORD all = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
      if (action & ~all) return bad();
      if (action & (PURGE_TXABORT | PURGE_RXABORT)) {
        std::lock_guard<std::mutex> l(p->lock);
        if (action & PURGE_TXABORT) ++p->txAbortGeneration;
        if (action & PURGE_RXABORT) ++p->rxAbortGeneration;
        p->cv.notify_all();
      }
      if (action & (PURGE_TXCLEAR | PURGE_RXCLEAR)) pdd->PurgeComm(action);
      if (action & PURGE_RXCLEAR) {
        std::unique_lock<std::mutex> l(p->lock);
        p->rd = p->wr;
        RaiseRtsIfRoomLocked(p, l);
      }
      return TRUE;
    }
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
      if (!Fits<SERIAL_QUEUE_SIZES>(in, inLen)) return bad();
      return TRUE;
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
      if (!in || inLen < 1) return bad();
      // The port cannot return a result; a character it could not send
      // leaves its error in the thread's last error.
      SetLastError(0);
      pdd->XmitComChar(in[0]);
      return GetLastError() == 0;
    case IOCTL_SERIAL_GET_DCB: {
      if (!Fits<DCB>(out, outLen)) return bad();
      DCB dcb;
      pdd->GetDCB(&dcb);
      std::memcpy(out, &dcb, sizeof(dcb));
      return produced(sizeof(DCB));
    }
    case IOCTL_SERIAL_SET_DCB: {
      if (!Fits<DCB>(in, inLen)) return bad();
      DCB dcb;
      std::memcpy(&dcb, in, sizeof(dcb));
      // The port may say why a setter failed (a removed device): keep what
      // it set during this call, and only that.
      const DWORD callerError = GetLastError();
      SetLastError(ERROR_SUCCESS);
      const BOOL ok = pdd->SetDCB(&dcb);
      const DWORD portError = GetLastError();
      pdd->GetDCB(&dcb);
      bool gone;
      {
        std::lock_guard<std::mutex> l(p->lock);
        p->evtChar = dcb.EvtChar;
        gone = p->gone;
      }
      if (!ok) {
        SetLastError(gone ? ERROR_DEVICE_REMOVED
                          : portError != ERROR_SUCCESS ? portError : ERROR_GEN_FAILURE);
        return FALSE;
      }
      SetLastError(callerError);
      return TRUE;
    }
    default:
      return pdd->Ioctl(code, in, inLen, out, outLen, actualOut);
  }
}

// ---- open and close ---------------------------------------------------------------

// The first open's sequence; openLock held.
bool FirstOpen(Port* p) {
  {
    std::lock_guard<std::mutex> l(p->lock);
    p->portOpen = true;
    p->rd = p->wr;
    EndRtsHandshakeLocked(p);
    p->timeouts = COMMTIMEOUTS{};
  }
  DCB dcb;
  p->pdd->GetDCB(&dcb);
  {
    std::lock_guard<std::mutex> l(p->lock);
    p->evtChar = dcb.EvtChar;
  }
  {
    std::lock_guard<std::recursive_mutex> tx(p->txLock);
    p->txHeld = false;
  }
  if (!p->pdd->Open()) {
    {
      std::lock_guard<std::mutex> l(p->lock);
      EndRtsHandshakeLocked(p);
    }
    p->pdd->Close();
    std::lock_guard<std::mutex> l(p->lock);
    p->portOpen = false;
    return false;
  }
  p->pdd->PurgeComm(PURGE_RXCLEAR);
  p->pdd->GetReceivedError();
  std::unique_lock<std::mutex> l(p->lock);
  p->rd = p->wr;
  // Bytes that came during the open are gone: a handshake that went down
  // meanwhile has room again.
  RaiseRtsIfRoomLocked(p, l);
  return true;
}

// The last close's sequence; openLock held. The handshake ends first, so
// that nothing the port receives while it closes moves RTS.
void LastClose(Port* p) {
  {
    std::lock_guard<std::mutex> l(p->lock);
    EndRtsHandshakeLocked(p);
  }
  p->pdd->Close();
  std::lock_guard<std::mutex> l(p->lock);
  p->portOpen = false;
}

bool ReadDword(HKEY key, LPCWSTR name, DWORD* out) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, name, NULL, &type, reinterpret_cast<LPBYTE>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value)) {
    return false;
  }
  *out = value;
  return true;
}

bool ReadString(HKEY key, LPCWSTR name, std::u16string* out) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, NULL, &type, NULL, &size) != ERROR_SUCCESS || type != REG_SZ)
    return false;
  std::vector<WCHAR> text(size / sizeof(WCHAR) + 1, 0);
  if (RegQueryValueExW(key, name, NULL, &type, reinterpret_cast<LPBYTE>(text.data()), &size) !=
      ERROR_SUCCESS)
    return false;
  text[size / sizeof(WCHAR)] = 0;
  *out = text.data();
  return true;
}

}  // namespace

// ---- what the base class reaches ----------------------------------------------------

namespace serial_mdd {

bool IsReady(PVOID mdd) { return mdd && AsPort(mdd)->ready.load(); }

void HandleInterrupt(PVOID mdd, SerialPddBase* pdd, INTERRUPT_TYPE flags) {
  Port* p = AsPort(mdd);
  if (!p) return;
  if (flags & INTR_RX) ReceiveBranch(p, pdd);
  if (flags & INTR_TX) TransmitStep(p, true);
  if (flags & INTR_MODEM) pdd->ModemInterruptHandler();
  if (flags & INTR_LINE) pdd->LineInterruptHandler();
}

void RaiseEvents(PVOID mdd, ULONG eventMask, ULONG modemStatus) {
  Port* p = AsPort(mdd);
  if (!p) return;
  std::lock_guard<std::mutex> l(p->lock);
  if (p->portOpen) {
    DeliverEventsLocked(p, eventMask);
    return;
  }
  if ((eventMask & EV_RLSD) && (modemStatus & MS_RLSD_ON)) {
    std::lock_guard<std::mutex> n(g_noticeLock);
    g_notices.push_back({serial_host::kNotificationRs232Detected, p->activePath});
  }
}

bool IsPortOpen(PVOID mdd) {
  Port* p = AsPort(mdd);
  if (!p) return false;
  std::lock_guard<std::mutex> l(p->lock);
  return p->portOpen;
}

void SetRtsControl(PVOID mdd, DWORD rtsControl) {
  Port* p = AsPort(mdd);
  if (!p) return;
  std::unique_lock<std::mutex> l(p->lock);
  const bool handshake = rtsControl == RTS_CONTROL_HANDSHAKE && p->portOpen;
  if (handshake == p->rtsHandshake) return;
  // Leaving the handshake leaves RTS where it is, as the other settings
  // do; choosing it tells the port once where the ring stands.
  EndRtsHandshakeLocked(p);
  if (!handshake) return;
  p->rtsHandshake = true;
  p->rtsWant = RingCount(p) < kRtsOnBelow;
  ApplyRtsLocked(p, l);
}

void PowerResumed(PVOID mdd) {
  if (Port* p = AsPort(mdd)) p->powerResumed = true;
}

}  // namespace serial_mdd

namespace serial_host {

std::vector<ConnectionNotice> ConnectionNotices() {
  std::lock_guard<std::mutex> n(g_noticeLock);
  return g_notices;
}

void ClearConnectionNotices() {
  std::lock_guard<std::mutex> n(g_noticeLock);
  g_notices.clear();
}

unsigned long long LostReceiveBytes(DWORD_PTR hDeviceContext) {
  std::lock_guard<std::mutex> g(g_liveLock);
  Port* p = LivePortLocked(hDeviceContext);
  if (!p) return 0;
  std::lock_guard<std::mutex> l(p->lock);
  return p->lostBytes;
}

size_t WaitingCalls(DWORD_PTR hDeviceContext) {
  std::lock_guard<std::mutex> g(g_liveLock);
  Port* p = LivePortLocked(hDeviceContext);
  if (!p) return 0;
  std::lock_guard<std::mutex> l(p->lock);
  return p->waiting;
}

}  // namespace serial_host

// ---- the stream entries ---------------------------------------------------------------

SERIAL_EXPORT DWORD_PTR COM_Init(LPCWSTR pContext, LPCVOID) {
  if (!pContext) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HKEY active = NULL;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, pContext, 0, KEY_READ, &active) != ERROR_SUCCESS) {
    SetLastError(ERROR_BADKEY);
    return 0;
  }
  std::u16string deviceKey;
  const bool haveKey = ReadString(active, TEXT("Key"), &deviceKey);
  RegCloseKey(active);
  HKEY device = NULL;
  if (!haveKey ||
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, deviceKey.c_str(), 0, KEY_READ, &device) != ERROR_SUCCESS) {
    SetLastError(ERROR_BADKEY);
    return 0;
  }
  DWORD index = 0;
  DWORD priority = 0;
  const bool haveIndex = ReadDword(device, TEXT("DeviceArrayIndex"), &index);
  const bool havePriority = ReadDword(device, TEXT("Priority256"), &priority);
  RegCloseKey(device);
  if (!haveIndex) {
    SetLastError(ERROR_BADKEY);
    return 0;
  }

  Port* p = new Port;
  p->activePath = pContext;
  p->hw.dwDeviceArrayIndex = index;
  p->hw.dwRxRingSize = kRingSize;
  if (havePriority) p->priority256 = priority;
  SerialPddBase* pdd = CreateSerialObject(p->activePath.c_str(), p, &p->hw, index);
  if (!pdd) {
    delete p;
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  p->pdd = pdd;
  p->ring.assign(kRingSize, 0);
  {
    std::lock_guard<std::mutex> g(g_liveLock);
    g_ports.insert(p);
  }
  p->ready = true;
  pdd->PostInit();
  return reinterpret_cast<DWORD_PTR>(p);
}

SERIAL_EXPORT BOOL COM_PreDeinit(DWORD_PTR hDeviceContext) {
  std::lock_guard<std::mutex> g(g_liveLock);
  Port* p = LivePortLocked(hDeviceContext);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> l(p->lock);
  p->gone = true;
  p->cv.notify_all();
  return TRUE;
}

SERIAL_EXPORT BOOL COM_Deinit(DWORD_PTR hDeviceContext) {
  Port* p;
  {
    std::lock_guard<std::mutex> g(g_liveLock);
    p = LivePortLocked(hDeviceContext);
    if (!p) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    std::lock_guard<std::mutex> l(p->lock);
    if (p->deiniting) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    p->deiniting = true;
  }
  std::vector<OpenHandle*> left;
  {
    std::unique_lock<std::mutex> l(p->lock);
    p->gone = true;
    for (OpenHandle* o : p->opens) o->closing = true;
    p->cv.notify_all();
    p->cv.wait(l, [p] { return p->inside == 0; });
    left.swap(p->opens);
    p->rwOpen = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(g_liveLock);
    g_ports.erase(p);
    for (OpenHandle* o : left) g_opens.erase(o);
  }
  {
    std::lock_guard<std::mutex> ol(p->openLock);
    bool open;
    {
      std::lock_guard<std::mutex> l(p->lock);
      open = p->portOpen;
    }
    if (open) LastClose(p);
  }
  // No framework lock held: the port's threads may still run the event
  // handler while the port stops them.
  DeleteSerialObject(p->pdd);
  p->pdd = nullptr;
  for (OpenHandle* o : left) delete o;
  delete p;
  return TRUE;
}

SERIAL_EXPORT DWORD_PTR COM_Open(DWORD_PTR hDeviceContext, DWORD AccessCode, DWORD) {
  PortCall call(hDeviceContext, true);
  Port* p = call.port();
  if (!p) return 0;
  std::lock_guard<std::mutex> ol(p->openLock);
  bool first;
  {
    std::lock_guard<std::mutex> l(p->lock);
    if ((AccessCode & kReadWrite) && p->rwOpen) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return 0;
    }
    first = p->opens.empty();
  }
  PowerResumeCheck(p);
  if (first && !FirstOpen(p)) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  OpenHandle* o = new OpenHandle;
  o->port = p;
  o->access = AccessCode;
  {
    std::lock_guard<std::mutex> g(g_liveLock);
    g_opens.insert(o);
    std::lock_guard<std::mutex> l(p->lock);
    p->opens.push_back(o);
    if (AccessCode & kReadWrite) p->rwOpen = o;
  }
  return reinterpret_cast<DWORD_PTR>(o);
}

SERIAL_EXPORT BOOL COM_PreClose(DWORD_PTR hOpenContext) {
  std::lock_guard<std::mutex> g(g_liveLock);
  OpenHandle* o = reinterpret_cast<OpenHandle*>(hOpenContext);
  if (!g_opens.count(o)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> l(o->port->lock);
  o->closing = true;
  o->port->cv.notify_all();
  return TRUE;
}

SERIAL_EXPORT BOOL COM_Close(DWORD_PTR hOpenContext) {
  OpenHandle* o = reinterpret_cast<OpenHandle*>(hOpenContext);
  Port* p;
  {
    std::lock_guard<std::mutex> g(g_liveLock);
    if (!g_opens.count(o)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    p = o->port;
    // Counted as a call so that a Deinit waits for this close to finish; a
    // Deinit already under way owns the handle.
    std::lock_guard<std::mutex> l(p->lock);
    if (p->deiniting) return TRUE;
    o->closing = true;
    ++p->inside;
    p->cv.notify_all();
  }
  std::lock_guard<std::mutex> ol(p->openLock);
  bool last;
  {
    std::unique_lock<std::mutex> l(p->lock);
    p->cv.wait(l, [o] { return o->inside == 0; });
    p->opens.erase(std::remove(p->opens.begin(), p->opens.end(), o), p->opens.end());
    if (p->rwOpen == o) p->rwOpen = nullptr;
    last = p->opens.empty() && p->portOpen;
  }
  {
    std::lock_guard<std::mutex> g(g_liveLock);
    g_opens.erase(o);
  }
  if (last) LastClose(p);
  delete o;
  std::lock_guard<std::mutex> l(p->lock);
  --p->inside;
  p->cv.notify_all();
  return TRUE;
}

SERIAL_EXPORT DWORD COM_Read(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count) {
  HandleCall call(hOpenContext);
  if (!call.open()) return static_cast<DWORD>(-1);
  PowerResumeCheck(call.open()->port);
  return DoRead(call.open(), static_cast<BYTE*>(pBuffer), Count);
}

SERIAL_EXPORT DWORD COM_Write(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count) {
  HandleCall call(hOpenContext);
  if (!call.open()) return static_cast<DWORD>(-1);
  PowerResumeCheck(call.open()->port);
  return DoWrite(call.open(), static_cast<const BYTE*>(pBuffer), Count);
}

SERIAL_EXPORT DWORD COM_Seek(DWORD_PTR, LONG, DWORD) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return static_cast<DWORD>(-1);
}

SERIAL_EXPORT BOOL COM_IOControl(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn,
                                 DWORD dwLenIn, PBYTE pBufOut, DWORD dwLenOut,
                                 PDWORD pdwActualOut) {
  HandleCall call(hOpenContext);
  if (!call.open()) return FALSE;
  PowerResumeCheck(call.open()->port);
  return DoIoControl(call.open(), dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
}

SERIAL_EXPORT void COM_PowerUp(DWORD_PTR hDeviceContext) {
  PortCall call(hDeviceContext, false);
  if (call.port()) call.port()->pdd->PowerOn();
}

SERIAL_EXPORT void COM_PowerDown(DWORD_PTR hDeviceContext) {
  PortCall call(hDeviceContext, false);
  if (call.port()) call.port()->pdd->PowerOff();
}
