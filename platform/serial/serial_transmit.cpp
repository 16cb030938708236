// The stream layer's writes: transmit steps and the write call.
#include "platform/serial/serial_port.h"

#include <algorithm>
#include <cstring>

namespace serial_port {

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
  DWORD early;
  if (EndsBeforeTransfer(o, GENERIC_WRITE, buf, count, &early)) return early;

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

}  // namespace serial_port
