// The stream layer's comm events and I/O controls.
#include "platform/serial/serial_port.h"

#include <algorithm>
#include <cstring>

namespace serial_port {

// Blocks under p->lock until an event of the handle's mask is pending, the mask is replaced, or
// the handle or its device is released. It returns TRUE with the taken events, TRUE with 0 after a
// mask change, and FALSE with ERROR_DEVICE_REMOVED or ERROR_INVALID_HANDLE on release.
BOOL WaitOnMask(OpenHandle* o, DWORD* out) {
  Port* p = o->port;
  std::unique_lock<std::mutex> l(p->lock);
  // With a zero mask no event can ever match, so the call fails at once instead of waiting.
  if (o->mask == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Any SET_WAIT_MASK during the wait bumps this counter, and the wait then ends with 0.
  const unsigned generation = o->maskGeneration;
  for (;;) {
    // Every matching event is returned and cleared at once. For example, EV_RXCHAR and EV_CTS both
    // pending come back together, and a later wait starts with neither.
    DWORD ev = o->events & o->mask;
    if (ev) {
      o->events &= ~ev;
      *out = ev;
      return TRUE;
    }
    // Checked after the pending events, so events already delivered still win over a mask change.
    if (o->maskGeneration != generation) {
      *out = 0;
      return TRUE;
    }
    // Release is checked last: an event that is already pending is still reported to a closing
    // handle.
    if (Released(o)) {
      SetLastError(ReleaseError(o));
      return FALSE;
    }
    // The shared condition variable wakes for every kind of change, so the loop re-checks all
    // three exits. The waiting count is what serial_host::WaitingCalls reports.
    ++p->waiting;
    p->cv.wait(l);
    --p->waiting;
  }
}

// A longer buffer is accepted; only a null buffer or one shorter than T fails.
template <typename T>
bool Fits(PBYTE buf, DWORD len) {
  return buf && len >= sizeof(T);
}

// Codes the stream layer knows are handled here; each other code goes to the port. The output
// count is zeroed first, so every failure reports 0 bytes.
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
    // The hold is only the flag. Taking txLock orders it against a transmit handler call in
    // progress, since that lock is held around each one.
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
      // Events outside the new mask are dropped, so a later wait cannot report an event of the old
      // mask.
      o->events &= mask;
      ++o->maskGeneration;
      // Wakes waiters of this handle, which then return 0 because the generation changed.
      p->cv.notify_all();
      return TRUE;
    }
    case IOCTL_SERIAL_WAIT_ON_MASK: {
      // The buffer is checked before waiting, so a bad buffer fails without blocking.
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
      // GetReceivedError reads and clears the accumulated errors, so each one is reported once.
      st.Errors = pdd->GetReceivedError();
      {
        std::lock_guard<std::mutex> l(p->lock);
        // For example, rd 2040 and wr 10 give (10 + 2048 - 2040) % 2048 = 18 bytes queued.
        st.ComStat.cbInQue = RingCount(p);
        // Only the active write's remainder is counted. For example, total 100 with 40 taken gives
        // 60.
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
      // Unknown bits fail the whole call before any action, so no part of the purge happens.
      if (action & ~all) return bad();
      if (action & (PURGE_TXABORT | PURGE_RXABORT)) {
        std::lock_guard<std::mutex> l(p->lock);
        // Bumping a generation and waking every waiter lets a blocked read or write that recorded
        // the old value see the abort.
        if (action & PURGE_TXABORT) ++p->txAbortGeneration;
        if (action & PURGE_RXABORT) ++p->rxAbortGeneration;
        p->cv.notify_all();
      }
      // The whole action goes to the port. The base class acts on the two clear bits only.
      if (action & (PURGE_TXCLEAR | PURGE_RXCLEAR)) pdd->PurgeComm(action);
      if (action & PURGE_RXCLEAR) {
        std::unique_lock<std::mutex> l(p->lock);
        // Setting rd to wr empties the ring. An empty ring is below half, so the handshake may
        // raise RTS again.
        p->rd = p->wr;
        RaiseRtsIfRoomLocked(p, l);
      }
      return TRUE;
    }
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
      // Only the buffer's length is checked; the ring keeps its fixed size.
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
      // Reads back what the port kept, including fields that failed setters rolled back, so
      // evtChar follows the stored copy.
      pdd->GetDCB(&dcb);
      bool gone;
      {
        std::lock_guard<std::mutex> l(p->lock);
        p->evtChar = dcb.EvtChar;
        gone = p->gone;
      }
      // On failure a removed device comes first, then the port's own error, then
      // ERROR_GEN_FAILURE. On success the caller's earlier last error is put back.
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

}  // namespace serial_port
