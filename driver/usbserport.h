// The COM port object: one per started port key, driven by the serial
// framework through SerialPddBase, over the receive, transmit and (when the
// interface has an interrupt-IN endpoint) status pipes of its interface.
//
// Threads: the framework's start/stop thread builds, initialises and
// deletes it; the opening/closing threads run InitXmit/InitReceive; the
// pipes' threads raise the flags (OnRxReady, OnTxDone, OnStatusChange) and
// the framework's event handler then calls back into the port on that same
// thread. The port adds no lock of its own beyond the hardware lock for the
// line state and line coding.
//
// Lifetime: the port holds a reference on its device object from
// construction to destruction (AddRef/Release), so the device object,
// whose lock and control pipe the line requests use, outlives every port
// even when the platform stops the port after the device is gone.
#pragma once

#include <serpdd.h>
#include <usbdi.h>
#include <windows.h>

#include "driver/serialpipes.h"
#include "driver/usbserdevice.h"

#pragma pack(push, 1)
typedef struct _USB_CDC_LINE_CODING {
  DWORD dwDTERate;
  UCHAR bCharFormat;
  UCHAR bParityType;
  UCHAR bDataBits;
} USB_CDC_LINE_CODING;
#pragma pack(pop)
static_assert(sizeof(USB_CDC_LINE_CODING) == 7, "CDC line coding is 7 bytes");

#define USB_CDC_SET_LINE_CODING 0x20
#define USB_CDC_SET_CONTROL_LINE_STATE 0x22
#define USB_CDC_SEND_BREAK 0x23
#define USB_CDC_LINE_DTR 0x0001
#define USB_CDC_LINE_RTS 0x0002

class UsbSerClientDriver : public SerialPddBase {
 public:
  UsbSerClientDriver(LPCWSTR activeKeyPath, PVOID frameworkContext, PVOID hardwareObject,
                     DWORD portIndex);

  // Slots 0-48 in SerialPddBase's order.
  ~UsbSerClientDriver() override;
  BOOL Init() override;
  void SaveRegisters() override;
  void RestoreRegisters() override;
  BOOL InitXmit(BOOL bInit) override;
  void XmitInterruptHandler(PUCHAR pTxBuffer, ULONG* pBuffLen) override;
  void XmitComChar(UCHAR ComChar) override;
  BOOL EnableXmitInterrupt(BOOL bEnable) override;
  BOOL CancelXmit() override;
  BOOL InitReceive(BOOL bInit) override;
  ULONG ReceiveInterruptHandler(PUCHAR pRxBuffer, ULONG* pBufflen) override;
  BOOL CancelReceive() override;
  BOOL InitModem(BOOL bInit) override;
  ULONG ModemInterruptHandler() override;
  ULONG GetModemStatus() override;
  void SetDTR(BOOL bSet) override;
  void SetRTS(BOOL bSet) override;
  BOOL InitLine(BOOL bInit) override;
  void LineInterruptHandler() override;
  void SetBreak(BOOL bSet) override;
  BOOL SetBaudRate(ULONG BaudRate, BOOL bIrModule) override;
  BOOL SetByteSize(ULONG ByteSize) override;
  BOOL SetParity(ULONG Parity) override;
  BOOL SetStopBits(ULONG StopBits) override;

  // Slots 49-55, the port's own.
  virtual void ReleasePipes();
  virtual BOOL CreateBulkIn(USB_ENDPOINT record);
  virtual BOOL CreateBulkOut(USB_ENDPOINT record);
  virtual BOOL CreateStatusIn(USB_ENDPOINT record);
  virtual BOOL OnRxReady();
  virtual BOOL OnTxDone();
  virtual BOOL OnStatusChange();

  // Fields, in this order.
  UsbSerClientDevice* m_device;  // not owned; one reference held
  SerialDataIn* m_dataIn;
  SerialDataOut* m_dataOut;
  WORD m_lineState;
  USB_CDC_LINE_CODING m_lineCoding;
  SerialDataStatus* m_status;
  DWORD m_deviceArrayIndex;
  // Host additions. Output was held by the CTS/DSR check and waits for the
  // line (hardware lock); the thread running that check, which must not
  // raise the transmit flag from inside it.
  BOOL m_fOutputHeld;
  DWORD m_dwFlowCheckThread;
  // The reference taken on m_device, released by the destructor even after
  // ReleasePipes cleared the pointer.
  UsbClientDevice* m_deviceRef;
  // The line coding the modem last accepted (hardware lock): a failed
  // SET_LINE_CODING puts m_lineCoding back to it, so the next request does
  // not carry a field the framework rolled back. Starts as m_lineCoding
  // does.
  USB_CDC_LINE_CODING m_acceptedCoding{9600, 0, 0, 8};

 private:
  BOOL SendRequest(UCHAR bRequest, WORD wValue, LPVOID lpData, WORD wLength);
  BOOL SendLineCoding();
  void SetLineBit(WORD bit, BOOL bSet);
  BOOL IsInputHeld();
  BOOL IsPipeThread();
};

DWORD NotifyRxThunk(LPVOID lpContext);
DWORD NotifyTxThunk(LPVOID lpContext);
DWORD NotifyStatusThunk(LPVOID lpContext);
