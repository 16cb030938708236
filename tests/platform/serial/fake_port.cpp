/*
 * Implements the recording fake port and the pair of functions the serial framework calls to
 * create and free its port object. Each override appends its text and the calling thread to the
 * shared hub under the hub's mutex, then wakes the hub's condition variable so a test can wait for
 * the call. The base operations then pass on to SerialPddBase. Transmit copies bytes into
 * hub.sent, up to takeLimit per call. Receive hands out bytes from hub.rx unless RTS handshake is
 * selected and the last SetRTS left RTS down. Hooks are copied under the mutex and run without it,
 * so a hook may block or call back into the hub.
 */
#include "tests/platform/serial/fake_port.h"

#include <algorithm>
#include <cstring>

// A function-local static, so there is one hub per program, built on first use.
FakeHub& Hub() {
  static FakeHub hub;
  return hub;
}

SerialPddBase* CreateSerialObject(LPCWSTR activeKeyPath, LPVOID frameworkContext,
                                  LPVOID hardwareObject, DWORD portIndex) {
  FakeHub& hub = Hub();
  std::lock_guard<std::mutex> l(hub.m);
  // The arguments are stored before failCreate is checked, so a test can see what a refused
  // creation was given.
  hub.path = activeKeyPath ? activeKeyPath : u"";
  hub.mdd = frameworkContext;
  hub.hw = hardwareObject;
  hub.index = portIndex;
  if (hub.failCreate) return nullptr;
  auto* port = new FakePort(activeKeyPath, frameworkContext, hardwareObject);
  hub.port = port;
  ++hub.created;
  return port;
}

void DeleteSerialObject(SerialPddBase* pSerialObject) { delete pSerialObject; }

FakePort::FakePort(LPCWSTR path, PVOID mdd, PVOID hw) : SerialPddBase(path, mdd, hw) {}

FakePort::~FakePort() {
  FakeHub& hub = Hub();
  std::lock_guard<std::mutex> l(hub.m);
  hub.calls.push_back({"~FakePort", std::this_thread::get_id()});
  // Clears hub.port only if it still points at this object, so deleting an older port does not
  // hide a newer one.
  if (hub.port == this) hub.port = nullptr;
  ++hub.deleted;
  // Wakes waiters so a test can wait for deleted to count up.
  hub.cv.notify_all();
}

namespace {
std::string Flag(const char* name, BOOL b) { return std::string(name) + "(" + (b ? "1" : "0") + ")"; }
std::string Num(const char* name, unsigned long v) {
  return std::string(name) + "(" + std::to_string(v) + ")";
}
}  // namespace

void FakePort::SaveRegisters() { Hub().Record("SaveRegisters"); }
void FakePort::RestoreRegisters() { Hub().Record("RestoreRegisters"); }

BOOL FakePort::InitXmit(BOOL bInit) {
  Hub().Record(Flag("InitXmit", bInit));
  return TRUE;
}

void FakePort::XmitInterruptHandler(PUCHAR pTxBuffer, ULONG* pBuffLen) {
  FakeHub& hub = Hub();
  std::lock_guard<std::mutex> l(hub.m);
  // A null buffer is recorded as "Xmit(null)" and leaves *pBuffLen and sent unchanged.
  if (!pTxBuffer) {
    hub.calls.push_back({"Xmit(null)", std::this_thread::get_id()});
  } else {
    hub.calls.push_back({Num("Xmit", *pBuffLen), std::this_thread::get_id()});
    // For example, *pBuffLen 10 with takeLimit 4 records "Xmit(10)", appends 4 bytes to sent and
    // writes 4 back.
    ULONG n = std::min(*pBuffLen, hub.takeLimit);
    hub.sent.append(reinterpret_cast<const char*>(pTxBuffer), n);
    *pBuffLen = n;
  }
  hub.cv.notify_all();
}

void FakePort::XmitComChar(UCHAR ComChar) {
  FakeHub& hub = Hub();
  hub.Record(Num("XmitComChar", ComChar));
  DWORD error;
  {
    std::lock_guard<std::mutex> l(hub.m);
    error = hub.charError;
  }
  // A charError of zero leaves the thread's last error untouched. A nonzero one is set after the
  // mutex is released.
  if (error != 0) SetLastError(error);
}

BOOL FakePort::EnableXmitInterrupt(BOOL) { return TRUE; }

BOOL FakePort::CancelXmit() {
  Hub().Record("CancelXmit");
  return TRUE;
}

BOOL FakePort::InitReceive(BOOL bInit) {
  Hub().Record(Flag("InitReceive", bInit));
  return TRUE;
}

ULONG FakePort::ReceiveInterruptHandler(PUCHAR pRxBuffer, ULONG* pBufflen) {
  FakeHub& hub = Hub();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(hub.m);
    hook = hub.onReceive;
  }
  // The hook runs without m held, so it can block a pass, as the tests do, without stalling the
  // hub.
  if (hook) hook();
  // Reads the RTS mode under the base's hardware lock and releases it before taking m, so this
  // method never holds the two locks together.
  EnterCriticalSection(&m_HardwareLock);
  const bool handshake = m_DCB.fRtsControl == RTS_CONTROL_HANDSHAKE;
  LeaveCriticalSection(&m_HardwareLock);
  std::lock_guard<std::mutex> l(hub.m);
  hub.calls.push_back({"ReceiveInterruptHandler", std::this_thread::get_id()});
  // Records the room offered before *pBufflen is overwritten with the count handed out.
  hub.rxRooms.push_back(*pBufflen);
  const bool held = handshake && !hub.rts;
  // With room 16 and 40 queued bytes, 16 are handed out and 24 stay. With handshake selected and
  // RTS down, none are handed out and all 40 stay.
  ULONG n = held ? 0 : std::min<ULONG>(*pBufflen, static_cast<ULONG>(hub.rx.size()));
  for (ULONG i = 0; i < n; ++i) {
    pRxBuffer[i] = hub.rx.front();
    hub.rx.pop_front();
  }
  *pBufflen = n;
  hub.cv.notify_all();
  return 0;
}

BOOL FakePort::CancelReceive() {
  FakeHub& hub = Hub();
  std::lock_guard<std::mutex> l(hub.m);
  hub.calls.push_back({"CancelReceive", std::this_thread::get_id()});
  hub.rx.clear();
  hub.cv.notify_all();
  // Drops every scripted byte not yet handed out. This override returns FALSE in every case.
  return FALSE;
}

BOOL FakePort::InitModem(BOOL bInit) {
  Hub().Record(Flag("InitModem", bInit));
  return TRUE;
}

ULONG FakePort::ModemInterruptHandler() {
  Hub().Record("ModemInterruptHandler");
  // Record takes m itself and std::mutex is not recursive, so the lock here is taken only after
  // Record returns.
  std::lock_guard<std::mutex> l(Hub().m);
  return Hub().modemStatus;
}

ULONG FakePort::GetModemStatus() {
  Hub().Record("GetModemStatus");
  std::lock_guard<std::mutex> l(Hub().m);
  return Hub().modemStatus;
}

void FakePort::SetDTR(BOOL bSet) { Hub().Record(Flag("SetDTR", bSet)); }
void FakePort::SetRTS(BOOL bSet) {
  FakeHub& hub = Hub();
  std::function<void(BOOL)> hook;
  {
    std::lock_guard<std::mutex> l(hub.m);
    // rts changes before the hook runs and before the call is recorded, so both the hook and any
    // waiter woken by Record see the new level.
    hub.rts = bSet != FALSE;
    hook = hub.onRts;
  }
  if (hook) hook(bSet);
  hub.Record(Flag("SetRTS", bSet));
}

BOOL FakePort::InitLine(BOOL bInit) {
  Hub().Record(Flag("InitLine", bInit));
  return TRUE;
}

void FakePort::LineInterruptHandler() { Hub().Record("LineInterruptHandler"); }
void FakePort::SetBreak(BOOL bSet) { Hub().Record(Flag("SetBreak", bSet)); }

BOOL FakePort::Setter(const char* name, const std::string& text) {
  FakeHub& hub = Hub();
  std::lock_guard<std::mutex> l(hub.m);
  hub.calls.push_back({text, std::this_thread::get_id()});
  hub.cv.notify_all();
  // The result depends only on the setter's name. The call is recorded even when the setter fails.
  return hub.failing.count(name) ? FALSE : TRUE;
}

BOOL FakePort::SetBaudRate(ULONG BaudRate, BOOL bIrModule) {
  return Setter("SetBaudRate", "SetBaudRate(" + std::to_string(BaudRate) + "," +
                                   (bIrModule ? "1" : "0") + ")");
}
BOOL FakePort::SetByteSize(ULONG v) { return Setter("SetByteSize", Num("SetByteSize", v)); }
BOOL FakePort::SetParity(ULONG v) { return Setter("SetParity", Num("SetParity", v)); }
BOOL FakePort::SetStopBits(ULONG v) { return Setter("SetStopBits", Num("SetStopBits", v)); }

void FakePort::PostInit() {
  Hub().Record("PostInit");
  SerialPddBase::PostInit();
}

BOOL FakePort::Open() {
  Hub().Record("Open");
  return SerialPddBase::Open();
}

void FakePort::Close() {
  Hub().Record("Close");
  SerialPddBase::Close();
}

BOOL FakePort::InitialEnableInterrupt(BOOL bEnable) {
  Hub().Record(Flag("InitialEnableInterrupt", bEnable));
  return SerialPddBase::InitialEnableInterrupt(bEnable);
}

BOOL FakePort::EventCallback(ULONG fdwEventMask, ULONG fdwModemStatus) {
  Hub().Record("EventCallback(" + std::to_string(fdwEventMask) + "," +
               std::to_string(fdwModemStatus) + ")");
  return SerialPddBase::EventCallback(fdwEventMask, fdwModemStatus);
}

BOOL FakePort::PurgeComm(DWORD fdwAction) {
  Hub().Record(Num("PurgeComm", fdwAction));
  return SerialPddBase::PurgeComm(fdwAction);
}

BOOL FakePort::SetDefaultConfiguration() {
  Hub().Record("SetDefaultConfiguration");
  return SerialPddBase::SetDefaultConfiguration();
}

void FakePort::SetOutputMode(BOOL UseIR, BOOL Use9Pin) {
  Hub().Record(std::string("SetOutputMode(") + (UseIR ? "1" : "0") + "," + (Use9Pin ? "1" : "0") +
               ")");
  SerialPddBase::SetOutputMode(UseIR, Use9Pin);
}
