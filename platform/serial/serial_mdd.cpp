// The serial framework's stream layer: the COM_ entries over one port
// record per started port. This file holds open and close, what the port
// base class reaches, the host controls and the entries themselves; the
// transmit, receive and I/O control files and the shared records are named
// in serial_port.h, which also gives the locks' order.
#include "platform/serial/serial_port.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/serial/serial_host.h"
#include "platform/serial/serial_internal.h"

// C linkage and default visibility export the COM_ entries under their plain names.
#define SERIAL_EXPORT extern "C" __attribute__((visibility("default")))

using namespace serial_port;

namespace {


// The first open's sequence; openLock held.
bool FirstOpen(Port* p) {
  {
    // portOpen is set before pdd->Open because SetDefaultConfiguration, run inside it, calls
    // SetRtsControl, and that starts the handshake only on an open port.
    std::lock_guard<std::mutex> l(p->lock);
    p->portOpen = true;
    p->rd = p->wr;
    EndRtsHandshakeLocked(p);
    p->timeouts = COMMTIMEOUTS{};
  }
  DCB dcb;
  // GetDCB is called outside p->lock, since that lock is never held while calling the port.
  p->pdd->GetDCB(&dcb);
  {
    std::lock_guard<std::mutex> l(p->lock);
    p->evtChar = dcb.EvtChar;
  }
  {
    std::lock_guard<std::recursive_mutex> tx(p->txLock);
    p->txHeld = false;
  }
  // A failed open still closes the port to undo whichever Init steps succeeded, and the handshake
  // is ended before that close.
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
  // The receive state is cleared in order: hardware, then accumulated errors, then the ring again,
  // since the receive branch may have filled it during the open.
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

// Only a REG_DWORD of exactly four bytes is accepted; anything else leaves *out untouched.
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

// The first query gets the size and the second the text. The buffer has one extra WCHAR so a value
// stored without a terminator still ends. For example, 10 bytes gives 6 WCHARs and text[5] = 0.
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

// ready becomes true only at the end of COM_Init, so interrupts raised earlier stay pending in the
// port's word.
bool IsReady(PVOID mdd) { return mdd && AsPort(mdd)->ready.load(); }

// Each flag is handled on its own in a fixed order: receive, transmit, modem, line.
void HandleInterrupt(PVOID mdd, SerialPddBase* pdd, INTERRUPT_TYPE flags) {
  Port* p = AsPort(mdd);
  if (!p) return;
  if (flags & INTR_RX) ReceiveBranch(p, pdd);
  if (flags & INTR_TX) TransmitStep(p, true);
  if (flags & INTR_MODEM) pdd->ModemInterruptHandler();
  if (flags & INTR_LINE) pdd->LineInterruptHandler();
}

// On an open port the events go to the handles' masks. On a closed port only a carrier detect that
// is on becomes a notice, recorded with the active key path.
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
  // The handshake runs only on an open port. Any other setting, or a closed port, means off.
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

// Only a flag is set here; the next stream call does the work in PowerResumeCheck.
void PowerResumed(PVOID mdd) {
  if (Port* p = AsPort(mdd)) p->powerResumed = true;
}

}  // namespace serial_mdd

namespace serial_host {

std::vector<ConnectionNotice> ConnectionNotices() {
  std::lock_guard<std::mutex> n(g_noticeLock);
  // Returns a copy, so the caller needs no lock afterwards.
  return g_notices;
}

void ClearConnectionNotices() {
  std::lock_guard<std::mutex> n(g_noticeLock);
  g_notices.clear();
}

unsigned long long LostReceiveBytes(DWORD_PTR hDeviceContext) {
  // The lookup and read stay under g_liveLock so a Deinit cannot free the port meanwhile. An
  // unknown context gives 0.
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
  // pContext is the active key's path. Its "Key" string names the device key, which must hold
  // DeviceArrayIndex; Priority256 is optional.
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

  // The record exists before CreateSerialObject because the port object keeps p as its framework
  // context.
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
  // ready is set before PostInit, so interrupts raised as it enables them are handled rather than
  // left pending.
  p->ready = true;
  pdd->PostInit();
  return reinterpret_cast<DWORD_PTR>(p);
}

// Only marks the device gone and wakes waiters; the records live on until COM_Deinit.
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
    // A second Deinit of the same device fails here. deiniting also makes each PortCall and
    // COM_Close that comes later step aside.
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
    // Every handle is marked closing and every waiter woken; then the call waits for each counted
    // call, including a COM_Close in progress, to leave.
    for (OpenHandle* o : p->opens) o->closing = true;
    p->cv.notify_all();
    p->cv.wait(l, [p] { return p->inside == 0; });
    // The handles are taken out of the port here and freed only after the hardware is stopped.
    left.swap(p->opens);
    p->rwOpen = nullptr;
  }
  {
    // After this, a stale port or handle context is refused by the live-set checks.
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
    // The hardware is closed only if a handle left it open.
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
  // PortCall refuses a device marked gone and counts this open in, so Deinit waits for it.
  PortCall call(hDeviceContext, true);
  Port* p = call.port();
  if (!p) return 0;
  std::lock_guard<std::mutex> ol(p->openLock);
  bool first;
  {
    std::lock_guard<std::mutex> l(p->lock);
    // Only one handle with read or write access at a time. Handles opened without either are not
    // limited.
    if ((AccessCode & kReadWrite) && p->rwOpen) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return 0;
    }
    first = p->opens.empty();
  }
  PowerResumeCheck(p);
  // Only the first handle runs the hardware open; later opens join it.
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
  // Marks the handle closing so its blocked calls return; the record stays until COM_Close.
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
    // Deinit has already taken this handle and frees it itself, so the close reports success
    // without touching it.
    if (p->deiniting) return TRUE;
    o->closing = true;
    ++p->inside;
    p->cv.notify_all();
  }
  std::lock_guard<std::mutex> ol(p->openLock);
  bool last;
  {
    std::unique_lock<std::mutex> l(p->lock);
    // Waits for this handle's own calls to leave; closing was set above, so blocked ones wake and
    // return.
    p->cv.wait(l, [o] { return o->inside == 0; });
    p->opens.erase(std::remove(p->opens.begin(), p->opens.end(), o), p->opens.end());
    if (p->rwOpen == o) p->rwOpen = nullptr;
    // Only the last handle of an open port runs the hardware close, still under openLock.
    last = p->opens.empty() && p->portOpen;
  }
  {
    std::lock_guard<std::mutex> g(g_liveLock);
    g_opens.erase(o);
  }
  if (last) LastClose(p);
  delete o;
  // The port's count drops only after the handle is freed, so a Deinit cannot free p while this
  // close is still using it.
  std::lock_guard<std::mutex> l(p->lock);
  --p->inside;
  p->cv.notify_all();
  return TRUE;
}

SERIAL_EXPORT DWORD COM_Read(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count) {
  HandleCall call(hOpenContext);
  // A refused handle gives -1, with the last error set by HandleCall.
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
  // refuseGone is false, so power calls still reach a device marked gone but not yet being
  // deinitialized.
  if (call.port()) call.port()->pdd->PowerOn();
}

SERIAL_EXPORT void COM_PowerDown(DWORD_PTR hDeviceContext) {
  PortCall call(hDeviceContext, false);
  if (call.port()) call.port()->pdd->PowerOff();
}
