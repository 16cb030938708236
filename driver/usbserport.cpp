#include "driver/usbserport.h"

#include <cstring>
#include <new>

#include "driver/trace.h"

// "ClientInfo" holds the device object's address at the pointer's width.
#define CLIENT_INFO_TYPE (sizeof(void*) == 8 ? REG_QWORD : REG_DWORD)

DWORD NotifyRxThunk(LPVOID lpContext) {
  return static_cast<UsbSerClientDriver*>(lpContext)->OnRxReady();
}
DWORD NotifyTxThunk(LPVOID lpContext) {
  return static_cast<UsbSerClientDriver*>(lpContext)->OnTxDone();
}
DWORD NotifyStatusThunk(LPVOID lpContext) {
  return static_cast<UsbSerClientDriver*>(lpContext)->OnStatusChange();
}

UsbSerClientDriver::UsbSerClientDriver(LPCWSTR activeKeyPath, PVOID frameworkContext,
                                       PVOID hardwareObject, DWORD portIndex)
    : SerialPddBase(activeKeyPath, frameworkContext, hardwareObject),
      m_device(nullptr),
      m_dataIn(nullptr),
      m_dataOut(nullptr),
      m_lineState(USB_CDC_LINE_DTR | USB_CDC_LINE_RTS),
      m_lineCoding{9600, 0, 0, 8},
      m_status(nullptr),
      m_deviceArrayIndex(portIndex),
      m_fOutputHeld(FALSE),
      m_dwFlowCheckThread(0),
      m_deviceRef(nullptr) {
  HKEY key = nullptr;
  if (activeKeyPath != nullptr &&
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, activeKeyPath, 0, 0, &key) == ERROR_SUCCESS) {
    void* address = nullptr;
    DWORD type = 0;
    DWORD size = sizeof(address);
    if (RegQueryValueExW(key, TEXT("ClientInfo"), nullptr, &type,
                         reinterpret_cast<LPBYTE>(&address), &size) == ERROR_SUCCESS &&
        type == CLIENT_INFO_TYPE && size == sizeof(address) && address != nullptr) {
      // The value is the base object's address.
      UsbClientDevice* device = static_cast<UsbClientDevice*>(address);
      device->AddRef();
      m_deviceRef = device;
      m_device = static_cast<UsbSerClientDevice*>(device);
    }
    RegCloseKey(key);
  }
}

UsbSerClientDriver::~UsbSerClientDriver() {
  // Every pipe thread is stopped before any pipe goes: a thread running the
  // framework's event handler calls into the other pipes too.
  if (m_dataIn != nullptr) m_dataIn->Stop();
  if (m_dataOut != nullptr) m_dataOut->Stop();
  if (m_status != nullptr) m_status->Stop();
  delete m_dataIn;
  m_dataIn = nullptr;
  delete m_dataOut;
  m_dataOut = nullptr;
  delete m_status;
  m_status = nullptr;
  m_device = nullptr;
  if (m_deviceRef != nullptr) {
    UsbClientDevice* device = m_deviceRef;
    m_deviceRef = nullptr;
    device->Release();
  }
}

BOOL UsbSerClientDriver::Init() {
  TRACE_ENTER(TEXT("UsbSerClientDriver::Init"));
  if (m_device == nullptr || !SerialPddBase::Init()) {
    TRACE_LEAVE(TEXT("UsbSerClientDriver::Init"));
    return FALSE;
  }
  LPCUSB_INTERFACE lpInterface = nullptr;
  if (m_deviceArrayIndex < USBSER_MAX_COM_PORTS) {
    lpInterface = m_device->m_interfaceTable[m_deviceArrayIndex];
  }
  if (lpInterface != nullptr && lpInterface->Descriptor.bNumEndpoints != 0 &&
      lpInterface->lpEndpoints != nullptr) {
    for (DWORD i = 0; i < lpInterface->Descriptor.bNumEndpoints; ++i) {
      const USB_ENDPOINT& endpoint = lpInterface->lpEndpoints[i];
      const UCHAR type = endpoint.Descriptor.bmAttributes & USB_ENDPOINT_TYPE_MASK;
      const bool in = (endpoint.Descriptor.bEndpointAddress & 0x80) != 0;
      if (type == USB_ENDPOINT_TYPE_BULK) {
        if (in) {
          CreateBulkIn(endpoint);
        } else {
          CreateBulkOut(endpoint);
        }
      } else if (type == USB_ENDPOINT_TYPE_INTERRUPT && in) {
        CreateStatusIn(endpoint);
      }
    }
  }
  TRACE_LEAVE(TEXT("UsbSerClientDriver::Init"));
  return m_dataIn != nullptr && m_dataOut != nullptr;
}

void UsbSerClientDriver::SaveRegisters() {}
void UsbSerClientDriver::RestoreRegisters() {}

BOOL UsbSerClientDriver::InitXmit(BOOL bInit) {
  return m_dataOut != nullptr ? m_dataOut->InitXmit(bInit) : FALSE;
}

void UsbSerClientDriver::XmitInterruptHandler(PUCHAR pTxBuffer, ULONG* pBuffLen) {
  BOOL off = FALSE;
  if (pTxBuffer != nullptr && pBuffLen != nullptr && *pBuffLen != 0) {
    // The check reads the modem status, which may report a line that came
    // on; that must not raise the transmit flag from inside this step. Held
    // counts as set from before the check, so a line that comes on while it
    // runs, seen by another thread, still raises the flag (an extra
    // transmit step is harmless).
    // The flow settings are read under the hardware lock: SetCommState
    // changes them from the caller's thread while this step runs.
    EnterCriticalSection(&m_HardwareLock);
    m_dwFlowCheckThread = GetCurrentThreadId();
    m_fOutputHeld = TRUE;
    const BOOL ctsFlow = m_DCB.fOutxCtsFlow;
    const BOOL dsrFlow = m_DCB.fOutxDsrFlow;
    LeaveCriticalSection(&m_HardwareLock);
    if (ctsFlow && IsCTSOff()) {
      off = TRUE;
    } else if (dsrFlow && IsDSROff()) {
      off = TRUE;
    }
    EnterCriticalSection(&m_HardwareLock);
    m_fOutputHeld = off;
    m_dwFlowCheckThread = 0;
    LeaveCriticalSection(&m_HardwareLock);
    if (off) TRACE_ERROR(TEXT("XmitInterruptHandler! Flow Off, Data Discard."));
  }
  if (m_dataOut == nullptr) {
    if (pBuffLen != nullptr) *pBuffLen = 0;
    return;
  }
  // Held output starts nothing new, but what an ended transfer moved is
  // still taken.
  if (m_dataOut->XmitData(pTxBuffer, pBuffLen, off)) {
    // Inside the event handler the raised flag joins the pass that runs;
    // elsewhere (the writer's own step) it would run a step inside this one.
    if (IsPipeThread()) {
      NotifyPDDInterrupt(INTR_TX);
    } else {
      m_dataOut->RequestStep();
    }
  }
}

BOOL UsbSerClientDriver::IsPipeThread() {
  const DWORD self = GetCurrentThreadId();
  return (m_dataIn != nullptr && m_dataIn->GetThreadId() == self) ||
         (m_dataOut != nullptr && m_dataOut->GetThreadId() == self) ||
         (m_status != nullptr && m_status->GetThreadId() == self);
}

void UsbSerClientDriver::XmitComChar(UCHAR ComChar) {
  if (m_dataOut == nullptr) {
    SetLastError(ERROR_NOT_READY);
    return;
  }
  m_dataOut->SendChar(ComChar);
}

BOOL UsbSerClientDriver::EnableXmitInterrupt(BOOL) { return TRUE; }

BOOL UsbSerClientDriver::CancelXmit() {
  if (m_dataOut != nullptr) m_dataOut->CancelXmit();
  return TRUE;
}

BOOL UsbSerClientDriver::InitReceive(BOOL bInit) {
  return m_dataIn != nullptr ? m_dataIn->InitReceive(bInit) : FALSE;
}

ULONG UsbSerClientDriver::ReceiveInterruptHandler(PUCHAR pRxBuffer, ULONG* pBufflen) {
  if (m_dataIn == nullptr || IsInputHeld()) {
    if (pBufflen != nullptr) *pBufflen = 0;
    return 0;
  }
  if (m_dataIn->ReceiveInterruptHandler(pRxBuffer, pBufflen)) return 0;
  return pBufflen != nullptr ? *pBufflen : 0;
}

BOOL UsbSerClientDriver::CancelReceive() {
  if (m_dataIn != nullptr) m_dataIn->CancelReceive();
  return FALSE;
}

BOOL UsbSerClientDriver::InitModem(BOOL bInit) {
  return m_status != nullptr ? m_status->InitModem(bInit) : FALSE;
}

ULONG UsbSerClientDriver::ModemInterruptHandler() { return GetModemStatus(); }

ULONG UsbSerClientDriver::GetModemStatus() {
  if (m_status == nullptr) return MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON;
  ULONG mask = 0;
  const ULONG status = m_status->TakeStatus(&mask);
  if (mask != 0) {
    EventCallback(mask, status);
    // Output held by flow control goes on once its line is back: raise the
    // transmit flag so the held bytes are offered again now, not at the
    // write's time-out. Not from the flow check itself, which passes the
    // bytes on directly.
    if ((mask & (EV_CTS | EV_DSR)) != 0) {
      BOOL resume = FALSE;
      EnterCriticalSection(&m_HardwareLock);
      if (m_fOutputHeld && m_dwFlowCheckThread != GetCurrentThreadId()) {
        const bool ctsOk = !m_DCB.fOutxCtsFlow || (status & MS_CTS_ON) != 0;
        const bool dsrOk = !m_DCB.fOutxDsrFlow || (status & MS_DSR_ON) != 0;
        if (ctsOk && dsrOk) {
          m_fOutputHeld = FALSE;
          resume = TRUE;
        }
      }
      LeaveCriticalSection(&m_HardwareLock);
      if (resume) NotifyPDDInterrupt(INTR_TX);
    }
  }
  return status;
}

BOOL UsbSerClientDriver::SendRequest(UCHAR bRequest, WORD wValue, LPVOID lpData, WORD wLength) {
  if (m_device == nullptr) {
    // The pipes and the device were let go: the port is on its way out.
    SetLastError(ERROR_DEVICE_REMOVED);
    return FALSE;
  }
  USB_DEVICE_REQUEST setup = {};
  setup.bmRequestType = 0x21;
  setup.bRequest = bRequest;
  setup.wValue = wValue;
  // A class request names the port's own interface, whose number need not
  // be the port's place among the device's ports.
  LPCUSB_INTERFACE lpInterface = m_deviceArrayIndex < USBSER_MAX_COM_PORTS
                                     ? m_device->m_interfaceTable[m_deviceArrayIndex]
                                     : nullptr;
  setup.wIndex = lpInterface != nullptr ? (WORD)lpInterface->Descriptor.bInterfaceNumber
                                        : (WORD)(m_deviceArrayIndex & 0xFFFF);
  setup.wLength = wLength;
  const BOOL ok =
      m_device->ClassRequestSync(0, &setup, lpData, 0, USB_DEVICE_REQUEST_TIMEOUT);
  // The framework reports the request's own error (a removed device), not
  // whatever the close leaves behind.
  const DWORD error = GetLastError();
  m_device->CloseDeviceTransfer();
  SetLastError(error);
  return ok;
}

BOOL UsbSerClientDriver::SendLineCoding() {
  EnterCriticalSection(&m_HardwareLock);
  USB_CDC_LINE_CODING copy = m_lineCoding;
  LeaveCriticalSection(&m_HardwareLock);
  const BOOL ok = SendRequest(USB_CDC_SET_LINE_CODING, 0, &copy, sizeof(copy));
  EnterCriticalSection(&m_HardwareLock);
  if (ok) {
    m_acceptedCoding = copy;
  } else {
    // Refused, failed or timed out: the modem kept what it had, and the
    // framework rolls the field back in its copy, so the next request must
    // not carry it.
    m_lineCoding = m_acceptedCoding;
  }
  LeaveCriticalSection(&m_HardwareLock);
  return ok;
}

void UsbSerClientDriver::SetLineBit(WORD bit, BOOL bSet) {
  EnterCriticalSection(&m_HardwareLock);
  const WORD old = m_lineState;
  m_lineState = bSet ? (WORD)(old | bit) : (WORD)(old & ~bit);
  const WORD now = m_lineState;
  LeaveCriticalSection(&m_HardwareLock);
  if (now != old) SendRequest(USB_CDC_SET_CONTROL_LINE_STATE, now, nullptr, 0);
}

void UsbSerClientDriver::SetDTR(BOOL bSet) { SetLineBit(USB_CDC_LINE_DTR, bSet); }
void UsbSerClientDriver::SetRTS(BOOL bSet) {
  SetLineBit(USB_CDC_LINE_RTS, bSet);
  // Input held by the handshake goes on: the receive thread offers the
  // parts it kept again.
  if (bSet && m_dataIn != nullptr) m_dataIn->Kick();
}

// With RTS handshake the framework lowers RTS when its ring is near full.
// A full ring can only offer a scratch whose bytes are lost, so the parts
// already received stay here until RTS is up again, as the modem holds
// what it has not sent.
BOOL UsbSerClientDriver::IsInputHeld() {
  EnterCriticalSection(&m_HardwareLock);
  const BOOL held =
      m_DCB.fRtsControl == RTS_CONTROL_HANDSHAKE && (m_lineState & USB_CDC_LINE_RTS) == 0;
  LeaveCriticalSection(&m_HardwareLock);
  return held;
}

BOOL UsbSerClientDriver::InitLine(BOOL) { return TRUE; }
void UsbSerClientDriver::LineInterruptHandler() {}

void UsbSerClientDriver::SetBreak(BOOL bSet) {
  SendRequest(USB_CDC_SEND_BREAK, bSet ? 0xFFFF : 0, nullptr, 0);
}

BOOL UsbSerClientDriver::SetBaudRate(ULONG BaudRate, BOOL) {
  EnterCriticalSection(&m_HardwareLock);
  m_lineCoding.dwDTERate = BaudRate;
  m_DCB.BaudRate = BaudRate;
  LeaveCriticalSection(&m_HardwareLock);
  return SendLineCoding();
}

BOOL UsbSerClientDriver::SetByteSize(ULONG ByteSize) {
  EnterCriticalSection(&m_HardwareLock);
  m_lineCoding.bDataBits = (UCHAR)ByteSize;
  m_DCB.ByteSize = (BYTE)ByteSize;
  LeaveCriticalSection(&m_HardwareLock);
  return SendLineCoding();
}

BOOL UsbSerClientDriver::SetParity(ULONG Parity) {
  EnterCriticalSection(&m_HardwareLock);
  m_lineCoding.bParityType = (UCHAR)Parity;
  m_DCB.Parity = (BYTE)Parity;
  LeaveCriticalSection(&m_HardwareLock);
  return SendLineCoding();
}

BOOL UsbSerClientDriver::SetStopBits(ULONG StopBits) {
  EnterCriticalSection(&m_HardwareLock);
  m_lineCoding.bCharFormat = (UCHAR)StopBits;
  m_DCB.StopBits = (BYTE)StopBits;
  LeaveCriticalSection(&m_HardwareLock);
  return SendLineCoding();
}

void UsbSerClientDriver::ReleasePipes() {
  if (m_dataIn != nullptr) m_dataIn->Stop();
  if (m_dataOut != nullptr) m_dataOut->Stop();
  if (m_status != nullptr) m_status->Stop();
  delete m_dataIn;
  m_dataIn = nullptr;
  delete m_dataOut;
  m_dataOut = nullptr;
  delete m_status;
  m_status = nullptr;
  m_device = nullptr;
}

BOOL UsbSerClientDriver::CreateBulkIn(USB_ENDPOINT record) {
  if (m_dataIn != nullptr) return TRUE;
  m_dataIn = new (std::nothrow) SerialDataIn(record, m_device, NotifyRxThunk, this);
  if (m_dataIn != nullptr && !m_dataIn->Init()) {
    TRACE_ERROR(TEXT("Error: create bulkin failed!\r\n"));
    delete m_dataIn;
    m_dataIn = nullptr;
  }
  return m_dataIn != nullptr;
}

BOOL UsbSerClientDriver::CreateBulkOut(USB_ENDPOINT record) {
  if (m_dataOut != nullptr) return TRUE;
  m_dataOut = new (std::nothrow) SerialDataOut(record, m_device, NotifyTxThunk, this);
  if (m_dataOut != nullptr && !m_dataOut->Init()) {
    TRACE_ERROR(TEXT("Error: create bulk out failed!\r\n"));
    delete m_dataOut;
    m_dataOut = nullptr;
  }
  return m_dataOut != nullptr;
}

BOOL UsbSerClientDriver::CreateStatusIn(USB_ENDPOINT record) {
  m_lineState = 0;
  if (m_status != nullptr) return TRUE;
  m_status = new (std::nothrow) SerialDataStatus(record, m_device, NotifyStatusThunk, this);
  if (m_status != nullptr && !m_status->Init()) {
    TRACE_ERROR(TEXT("Error: create bulk StatusIn failed!\r\n"));
    delete m_status;
    m_status = nullptr;
  }
  return m_status != nullptr;
}

BOOL UsbSerClientDriver::OnRxReady() { return NotifyPDDInterrupt(INTR_RX); }
BOOL UsbSerClientDriver::OnTxDone() { return NotifyPDDInterrupt(INTR_TX); }
BOOL UsbSerClientDriver::OnStatusChange() { return NotifyPDDInterrupt(INTR_MODEM); }

SerialPddBase* CreateSerialObject(LPCWSTR activeKeyPath, LPVOID frameworkContext,
                                  LPVOID hardwareObject, DWORD portIndex) {
  TRACE_ENTER(TEXT("CreateSerialObject"));
  UsbSerClientDriver* port = new (std::nothrow)
      UsbSerClientDriver(activeKeyPath, frameworkContext, hardwareObject, portIndex);
  TRACE_INFO(TEXT("CreateSerialObject: DeviceArrayIndex=%d\r\n"), portIndex);
  SerialPddBase* result = nullptr;
  if (port != nullptr) {
    if (port->Init()) {
      TRACE_ALWAYS(TEXT("init com success :path:%s devicearrayIndex:%d\r\n"), activeKeyPath,
                   portIndex);
      result = port;
    } else {
      TRACE_ERROR(TEXT("init com failed :path:%s devicearrayIndex:%d\r\n"), activeKeyPath,
                  portIndex);
      delete port;
    }
  }
  TRACE_LEAVE(TEXT("CreateSerialObject"));
  return result;
}

void DeleteSerialObject(SerialPddBase* pSerialObject) { delete pSerialObject; }
