// Inside the serial framework's stream layer: the port and handle records
// its files share, and the rules they all follow. Not for ports.
//
// Locks of a port record, in the order they may be taken:
//   openLock  - first-open and last-close sequences (and Deinit's close)
//   txLock    - re-entrant; around every XmitInterruptHandler call and the
//               CancelXmit of a write that ends early; guards the active
//               write's buffer, offsets and the SETXOFF hold
//   lock      - every other field; never held while calling the port
// One condition variable per port wakes every kind of waiter; each waiter
// re-checks its own condition. g_liveLock, where taken, comes first.
#pragma once

#include <serpdd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/serial/serial_host.h"

namespace serial_port {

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
extern std::mutex g_liveLock;
extern std::set<Port*> g_ports;
extern std::set<OpenHandle*> g_opens;

extern std::mutex g_noticeLock;
extern std::vector<serial_host::ConnectionNotice> g_notices;

inline Port* AsPort(PVOID mdd) { return static_cast<Port*>(mdd); }

inline DWORD RingCount(const Port* p) { return (p->wr + kRingSize - p->rd) % kRingSize; }

// ---- shared rules: serial_port.cpp ---------------------------------------------------
// Room for the receive branch at wr: up to the ring's end, or one byte short
// of the unread data (a full ring keeps one byte free to tell it from empty).
DWORD RingRoom(const Port* p);
DWORD TakeFromRing(Port* p, BYTE* dst, DWORD max);
// Tells the port the RTS the handshake wants; l holds p->lock on entry and
// on return and is let go around the call.
void ApplyRtsLocked(Port* p, std::unique_lock<std::mutex>& l);
// A read or purge made room: under the handshake RTS goes up once the ring
// is below half. True when the lock was let go meanwhile.
bool RaiseRtsIfRoomLocked(Port* p, std::unique_lock<std::mutex>& l);
void EndRtsHandshakeLocked(Port* p);
bool Released(const OpenHandle* o);
DWORD ReleaseError(const OpenHandle* o);
void DeliverEventsLocked(Port* p, DWORD events);
// What a read and a write check first: the handle's access, then a count of
// 0 (nothing to do), then the buffer. True when the call ends there, with
// its result in *result (and the last error set for a failure).
bool EndsBeforeTransfer(const OpenHandle* o, DWORD access, const void* buf, DWORD count,
                        DWORD* result);
Port* LivePortLocked(DWORD_PTR h);
// The first stream call after a power-on reads the modem lines again and
// tells open handles of the resume.
void PowerResumeCheck(Port* p);

// ---- transmit: serial_transmit.cpp ---------------------------------------------------
// One transmit step: the port is offered the bytes the write has left and
// takes what it sends; with none left, the (NULL, 0) call from the event
// handler completes the write.
void TransmitStep(Port* p, bool fromHandler);
DWORD DoWrite(OpenHandle* o, const BYTE* buf, DWORD count);

// ---- receive: serial_receive.cpp -----------------------------------------------------
void ReceiveBranch(Port* p, SerialPddBase* pdd);
DWORD DoRead(OpenHandle* o, BYTE* buf, DWORD count);

// ---- comm events and I/O controls: serial_ioctl.cpp ----------------------------------
BOOL WaitOnMask(OpenHandle* o, DWORD* out);
BOOL DoIoControl(OpenHandle* o, DWORD code, PBYTE in, DWORD inLen, PBYTE out, DWORD outLen,
                 PDWORD actualOut);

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

}  // namespace serial_port
