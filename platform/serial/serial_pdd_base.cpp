// SerialPddBase: the framework's implementations that ports keep.
#include <serpdd.h>

#include <cstring>

#include "platform/serial/serial_internal.h"

// Starts powered at D0 with interrupts off, no pending flags and a zeroed DCB whose length field
// is set.
SerialPddBase::SerialPddBase(LPCWSTR activeKeyPath, PVOID frameworkContext, PVOID hardwareObject)
    : m_lpActivePath(activeKeyPath),
      m_pMdd(frameworkContext),
      m_pHwObj(hardwareObject),
      m_PowerState(D0),
      m_fIREnable(FALSE),
      m_f9PinEnable(FALSE),
      m_fInterruptEnabled(FALSE),
      m_dwPendingInterrupt(INTR_NONE),
      m_fHandlerRunning(FALSE),
      m_ulReceivedError(0) {
  InitializeCriticalSection(&m_HardwareLock);
  InitializeCriticalSection(&m_InterruptLock);
  InitializeCriticalSection(&m_ErrorLock);
  std::memset(&m_DCB, 0, sizeof(m_DCB));
  m_DCB.DCBlength = sizeof(DCB);
}

SerialPddBase::~SerialPddBase() {
  DeleteCriticalSection(&m_ErrorLock);
  DeleteCriticalSection(&m_InterruptLock);
  DeleteCriticalSection(&m_HardwareLock);
}

BOOL SerialPddBase::Init() { return InitialPower(TRUE); }

// COM_Init calls this after the port is ready, so flags raised while enabling are handled.
void SerialPddBase::PostInit() {
  InitialEnableInterrupt(TRUE);
  InitModem(TRUE);
}

BOOL SerialPddBase::Open() {
  SetDefaultConfiguration();
  // All three Init steps run even if one fails; the result is their AND, and FirstOpen closes on
  // failure.
  BOOL line = InitLine(TRUE);
  BOOL rx = InitReceive(TRUE);
  BOOL tx = InitXmit(TRUE);
  return line && rx && tx;
}

void SerialPddBase::Close() {
  // Close undoes the open steps in reverse order.
  InitXmit(FALSE);
  InitReceive(FALSE);
  InitLine(FALSE);
}

BOOL SerialPddBase::Ioctl(DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD pdwActualOut) {
  // Codes the stream layer does not handle fail here unless a port overrides this.
  if (pdwActualOut) *pdwActualOut = 0;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SerialPddBase::InitialPower(BOOL) {
  m_PowerState = D0;
  return TRUE;
}

BOOL SerialPddBase::PowerOff() {
  SaveRegisters();
  m_PowerState = D4;
  return TRUE;
}

BOOL SerialPddBase::PowerOn() {
  RestoreRegisters();
  m_PowerState = D0;
  // Lets the next stream call re-read the modem lines and send EV_POWER.
  serial_mdd::PowerResumed(m_pMdd);
  return TRUE;
}

BOOL SerialPddBase::SetDevicePower(CEDEVICE_POWER_STATE state) {
  // D0 to D2 count as on, D3 and D4 as off. For example, D1 to D3 runs PowerOff and then stores D3
  // over the D4 it set, while D2 to D1 calls neither.
  if (state < D0 || state > D4) return FALSE;
  const bool wasOn = m_PowerState <= D2;
  const bool on = state <= D2;
  if (wasOn && !on) {
    PowerOff();
  } else if (!wasOn && on) {
    PowerOn();
  }
  m_PowerState = state;
  return TRUE;
}

CEDEVICE_POWER_STATE SerialPddBase::GetDevicePower() { return m_PowerState; }

BOOL SerialPddBase::GetPowerCapabilities(PPOWER_CAPABILITIES pCaps) {
  if (!pCaps) return FALSE;
  std::memset(pCaps, 0, sizeof(*pCaps));
  // Only D0 and D4 are advertised.
  pCaps->DeviceDx = DX_MASK(D0) | DX_MASK(D4);
  return TRUE;
}

BOOL SerialPddBase::InitialEnableInterrupt(BOOL bEnable) {
  m_fInterruptEnabled = bEnable;
  return TRUE;
}

// One thread runs the handler per port; the others only add their flags.
// The running thread ends only after seeing the word empty under the lock,
// so a flag added while it finishes a pass is never left behind.
BOOL SerialPddBase::NotifyPDDInterrupt(INTERRUPT_TYPE interruptType) {
  EnterCriticalSection(&m_InterruptLock);
  m_dwPendingInterrupt |= interruptType;
  // A thread that finds the handler running, or the port not ready, only leaves its flags for the
  // running or a later handler.
  if (m_fHandlerRunning || !serial_mdd::IsReady(m_pMdd)) {
    LeaveCriticalSection(&m_InterruptLock);
    return TRUE;
  }
  m_fHandlerRunning = TRUE;
  LeaveCriticalSection(&m_InterruptLock);

  for (;;) {
    INTERRUPT_TYPE flags = GetInterruptType();
    // An empty take is checked again under the lock, so flags added since are picked up instead of
    // dropped.
    if (flags == INTR_NONE) {
      EnterCriticalSection(&m_InterruptLock);
      if (m_dwPendingInterrupt == INTR_NONE) {
        m_fHandlerRunning = FALSE;
        LeaveCriticalSection(&m_InterruptLock);
        break;
      }
      LeaveCriticalSection(&m_InterruptLock);
      continue;
    }
    // The handler runs without m_InterruptLock, so other threads can keep adding flags meanwhile.
    serial_mdd::HandleInterrupt(m_pMdd, this, flags);
  }
  return TRUE;
}

INTERRUPT_TYPE SerialPddBase::GetInterruptType() {
  EnterCriticalSection(&m_InterruptLock);
  // Takes and clears the pending word in one step, so each flag is handled once.
  INTERRUPT_TYPE flags = m_dwPendingInterrupt;
  m_dwPendingInterrupt = INTR_NONE;
  LeaveCriticalSection(&m_InterruptLock);
  return flags;
}

BOOL SerialPddBase::EventCallback(ULONG fdwEventMask, ULONG fdwModemStatus) {
  serial_mdd::RaiseEvents(m_pMdd, fdwEventMask, fdwModemStatus);
  return TRUE;
}

BOOL SerialPddBase::DataReplaced(PBYTE, BOOL) { return FALSE; }

BOOL SerialPddBase::PurgeComm(DWORD fdwAction) {
  // Only the two clear bits act here; the abort bits are handled by the stream layer.
  if (fdwAction & PURGE_RXCLEAR) CancelReceive();
  if (fdwAction & PURGE_TXCLEAR) CancelXmit();
  return TRUE;
}

BOOL SerialPddBase::IsCTSOff() { return (GetModemStatus() & MS_CTS_ON) == 0; }

BOOL SerialPddBase::IsDSROff() { return (GetModemStatus() & MS_DSR_ON) == 0; }

BOOL SerialPddBase::SetDCB(LPDCB lpDCB) {
  // Refused for a null DCB or a closed port, with no last error set here.
  if (!lpDCB || !IsOpen()) return FALSE;
  EnterCriticalSection(&m_HardwareLock);
  // The setters may store their own field in m_DCB: compare against and
  // roll back to the copy as it was before the first of them.
  const DCB old = m_DCB;
  DCB next = *lpDCB;
  BOOL ok = TRUE;
  // A setter runs only when its field changes, and a failing one keeps the old value. For example,
  // 9600 to 115200 failing and 8 to 7 bits succeeding store 9600 and 7 bits and return FALSE.
  // Other fields are taken as given.
  if (next.BaudRate != old.BaudRate && !SetBaudRate(next.BaudRate, m_fIREnable)) {
    next.BaudRate = old.BaudRate;
    ok = FALSE;
  }
  if (next.ByteSize != old.ByteSize && !SetByteSize(next.ByteSize)) {
    next.ByteSize = old.ByteSize;
    ok = FALSE;
  }
  if (next.Parity != old.Parity && !SetParity(next.Parity)) {
    next.Parity = old.Parity;
    ok = FALSE;
  }
  if (next.StopBits != old.StopBits && !SetStopBits(next.StopBits)) {
    next.StopBits = old.StopBits;
    ok = FALSE;
  }
  next.DCBlength = sizeof(DCB);
  m_DCB = next;
  const DWORD rtsControl = m_DCB.fRtsControl;
  LeaveCriticalSection(&m_HardwareLock);
  // Outside the hardware lock: the handshake may call SetRTS, and the port
  // takes that lock for its line state while a USB request may block.
  serial_mdd::SetRtsControl(m_pMdd, rtsControl);
  return ok;
}

// Sets 9-pin output and 9600 baud with 8 data bits, no parity and one stop bit. Each failing
// setter keeps the old value and makes the result FALSE.
BOOL SerialPddBase::SetDefaultConfiguration() {
  EnterCriticalSection(&m_HardwareLock);
  SetOutputMode(FALSE, TRUE);
  const DCB old = m_DCB;
  BOOL ok = TRUE;
  if (SetBaudRate(CBR_9600, FALSE)) {
    m_DCB.BaudRate = CBR_9600;
  } else {
    m_DCB.BaudRate = old.BaudRate;
    ok = FALSE;
  }
  if (SetByteSize(8)) {
    m_DCB.ByteSize = 8;
  } else {
    m_DCB.ByteSize = old.ByteSize;
    ok = FALSE;
  }
  if (SetParity(NOPARITY)) {
    m_DCB.Parity = NOPARITY;
  } else {
    m_DCB.Parity = old.Parity;
    ok = FALSE;
  }
  if (SetStopBits(ONESTOPBIT)) {
    m_DCB.StopBits = ONESTOPBIT;
  } else {
    m_DCB.StopBits = old.StopBits;
    ok = FALSE;
  }
  // The copy keeps the handshake chosen before a close: the next open
  // starts it afresh.
  const DWORD rtsControl = m_DCB.fRtsControl;
  LeaveCriticalSection(&m_HardwareLock);
  serial_mdd::SetRtsControl(m_pMdd, rtsControl);
  return ok;
}

BOOL SerialPddBase::GetDivisorOfRate(ULONG, PULONG) { return FALSE; }

void SerialPddBase::SetOutputMode(BOOL UseIR, BOOL Use9Pin) {
  m_fIREnable = UseIR;
  m_f9PinEnable = Use9Pin;
}

void SerialPddBase::GetOutputMode(BOOL* pUseIR, BOOL* pUse9Pin) {
  if (pUseIR) *pUseIR = m_fIREnable;
  if (pUse9Pin) *pUse9Pin = m_f9PinEnable;
}

void SerialPddBase::SetReceiveError(ULONG ulErrors) {
  EnterCriticalSection(&m_ErrorLock);
  // Errors accumulate by OR until GetReceivedError reads and clears them.
  m_ulReceivedError |= ulErrors;
  LeaveCriticalSection(&m_ErrorLock);
}

ULONG SerialPddBase::GetReceivedError() {
  EnterCriticalSection(&m_ErrorLock);
  ULONG errors = m_ulReceivedError;
  m_ulReceivedError = 0;
  LeaveCriticalSection(&m_ErrorLock);
  return errors;
}

void SerialPddBase::GetDCB(LPDCB lpDCB) {
  if (!lpDCB) return;
  EnterCriticalSection(&m_HardwareLock);
  *lpDCB = m_DCB;
  LeaveCriticalSection(&m_HardwareLock);
}

// Open means the stream layer's portOpen, so it is true from before the port's Open until after
// its Close.
BOOL SerialPddBase::IsOpen() const { return serial_mdd::IsPortOpen(m_pMdd) ? TRUE : FALSE; }
