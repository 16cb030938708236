// The serial port framework's port contract: the base class SerialPddBase
// that a port object derives from, the worker thread class MiniThread, the
// twelve COM_ stream entries the framework serves, and the two functions the
// framework calls in the library that links it.
//
// The framework (linked statically into the driver) owns, per started port:
// a 2048-byte receive ring, the port's time-outs, the open handles with
// their event masks, and the transmit state of the current write. The port
// object is created by CreateSerialObject and destroyed by
// DeleteSerialObject; the framework keeps its ring, events and locks valid
// until DeleteSerialObject has returned.
//
// Threads and locks the framework uses around the port's operations:
// - Start and stop (COM_Init, COM_Deinit): the thread that starts or stops
//   the device. No framework lock is held while DeleteSerialObject runs, so
//   the port's threads may still run the event handler while they stop.
// - First open and last close: the opening and closing thread, with the
//   framework's open lock held (opens and closes of one port are serial).
// - The event handler (NotifyPDDInterrupt): the thread that raised the
//   flags. One thread runs it at a time per port; a thread that raises flags
//   while another runs it only adds its flags, and the running loop handles
//   them before it ends. So the receive, transmit, modem and line handlers
//   of one port never run at the same time as each other.
// - The transmit lock (re-entrant) is held around every XmitInterruptHandler
//   call, whether the writer, the event handler or SETXON makes it, and
//   around the CancelXmit that ends a write early.
// - The hardware lock (m_HardwareLock, re-entrant) is held by SetDCB across
//   its four line setters and by SetDefaultConfiguration; the port takes it
//   for its own line state.
// - Everything else (Ioctl, SetDTR, SetRTS, SetBreak, XmitComChar,
//   GetModemStatus, PurgeComm, power) runs on the calling thread without a
//   framework lock and may block.
#pragma once

#include "windows.h"

// ---- interrupt flags ---------------------------------------------------------
// What a port raises with NotifyPDDInterrupt; GetInterruptType gives them
// back (taken and cleared), 0 when none is pending.
typedef DWORD INTERRUPT_TYPE;
#define INTR_NONE 0x00000000u
#define INTR_LINE 0x00000001u   // LineInterruptHandler
#define INTR_RX 0x00000002u     // ReceiveInterruptHandler
#define INTR_TX 0x00000004u     // the transmit step (XmitInterruptHandler)
#define INTR_MODEM 0x00000008u  // ModemInterruptHandler

// ---- device power ----------------------------------------------------------------
typedef enum _CEDEVICE_POWER_STATE {
  PwrDeviceUnspecified = -1,
  D0 = 0,  // full on
  D1,
  D2,
  D3,
  D4,  // off
  PwrDeviceMaximum
} CEDEVICE_POWER_STATE, *PCEDEVICE_POWER_STATE;

#define DX_MASK(d) (0x01u << (d))

typedef struct _POWER_CAPABILITIES {
  UCHAR DeviceDx;    // DX_MASK of each supported state
  UCHAR WakeFromDx;
  UCHAR InrushDx;
  DWORD Power[5];    // mW in D0..D4
  DWORD Latency[5];  // ms to return to D0
  DWORD Flags;
} POWER_CAPABILITIES, *PPOWER_CAPABILITIES;

// Handed to CreateSerialObject as the hardware object: what the framework
// knows of the port. Owned by the framework, valid while the port lives.
typedef struct _SERIAL_HW_OBJECT {
  DWORD dwDeviceArrayIndex;  // the port index of the device key
  DWORD dwRxRingSize;        // bytes of the framework's receive ring (2048)
} SERIAL_HW_OBJECT, *PSERIAL_HW_OBJECT;

// =================================================================================
// SerialPddBase: the framework's port base class. 49 virtual operations, in
// this slot order. "Base" operations have the framework's implementation
// here; the pure ones are the port's to write.
// =================================================================================
class SerialPddBase {
 public:
  // activeKeyPath: the port's active key under HKEY_LOCAL_MACHINE (the
  // framework's copy, valid until DeleteSerialObject returns; the port may
  // read "ClientInfo" from it). frameworkContext: the framework's port
  // record, the target of NotifyPDDInterrupt and EventCallback; null gives a
  // base that only keeps its flags (for tests of a port alone).
  // hardwareObject: a SERIAL_HW_OBJECT, or null. Neither is owned.
  // The line-settings copy starts zeroed with DCBlength 28.
  SerialPddBase(LPCWSTR activeKeyPath, PVOID frameworkContext, PVOID hardwareObject);

  // ---- slot 0 -------------------------------------------------------------------
  // Reached through DeleteSerialObject on the stopping thread. Every thread
  // of the port must have stopped before this base destructor runs: from
  // here on the framework dispatches nothing to the object.
  virtual ~SerialPddBase();

  // ---- slots 1-9 ----------------------------------------------------------------
  // 1. The framework's power set-up (InitialPower(TRUE)); the port's Init
  // calls it first and fails when it gives FALSE. The framework itself never
  // calls Init: CreateSerialObject does.
  virtual BOOL Init();
  // 2. After CreateSerialObject and the ring: InitialEnableInterrupt(TRUE),
  // then InitModem(TRUE). Starting thread. The port may raise flags from
  // here on.
  virtual void PostInit();
  // 3. First open: SetDefaultConfiguration, InitLine(TRUE),
  // InitReceive(TRUE), InitXmit(TRUE); TRUE when the three Init calls gave
  // TRUE. Opening thread, open lock held. The framework then calls
  // PurgeComm(PURGE_RXCLEAR).
  virtual BOOL Open();
  // 4. Last close: InitXmit(FALSE), InitReceive(FALSE), InitLine(FALSE).
  // InitModem(FALSE) is never called. Closing (or stopping) thread.
  virtual void Close();
  // 5. I/O controls the framework does not know. Base: FALSE with
  // ERROR_NOT_SUPPORTED. Calling thread.
  virtual BOOL Ioctl(DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut, DWORD dwLenOut,
                     PDWORD pdwActualOut);
  // 6. Power state D0; TRUE.
  virtual BOOL InitialPower(BOOL bInit);
  // 7. COM_PowerDown: SaveRegisters, power state D4; TRUE. Must not block.
  virtual BOOL PowerOff();
  // 8. COM_PowerUp: RestoreRegisters, power state D0, and arms the resume
  // check: the next stream call reads GetModemStatus and, while the port is
  // open, raises EventCallback(EV_POWER, 0). TRUE. Must not block.
  virtual BOOL PowerOn();
  // 9. D0-D2 power on (PowerOn), D3-D4 power off (PowerOff), only on a
  // change; FALSE for a state out of range.
  virtual BOOL SetDevicePower(CEDEVICE_POWER_STATE state);

  // ---- slots 10-11: the port's ------------------------------------------------------
  virtual void SaveRegisters() = 0;     // 10, from PowerOff
  virtual void RestoreRegisters() = 0;  // 11, from PowerOn

  // ---- slots 12-19 ----------------------------------------------------------------
  virtual CEDEVICE_POWER_STATE GetDevicePower();                 // 12
  virtual BOOL GetPowerCapabilities(PPOWER_CAPABILITIES pCaps);  // 13: D0 and D4
  // 14. Records whether the port's interrupts are enabled; TRUE.
  virtual BOOL InitialEnableInterrupt(BOOL bEnable);
  // 15. Raised by the port from any thread, typically its pipe threads:
  // ORs the flags into the pending word and, unless another thread is
  // already running the event handler of this port, runs it in the calling
  // thread until GetInterruptType gives 0. Each pass: receive
  // (ReceiveInterruptHandler into the ring's free space), transmit step,
  // modem (ModemInterruptHandler), line (LineInterruptHandler). TRUE when
  // the flags were taken (always, once the framework runs the port). Safe to
  // call from inside the handlers; the flags are then handled by the loop
  // already running.
  virtual BOOL NotifyPDDInterrupt(INTERRUPT_TYPE interruptType);
  // 16. Takes and clears the pending word.
  virtual INTERRUPT_TYPE GetInterruptType();
  // 17. Line events (EV_*) with the modem status word (MS_*): while the
  // port is open, the events of each open handle's mask are kept for it and
  // wake its WaitCommEvent. While it is not open, EV_RLSD with MS_RLSD_ON
  // raises the platform's connection notification (code 9). Any thread,
  // including the event handler's; takes no lock the port holds. TRUE.
  virtual BOOL EventCallback(ULONG fdwEventMask, ULONG fdwModemStatus);
  // 18. Base: FALSE (no byte replaced); the framework does not call it.
  virtual BOOL DataReplaced(PBYTE puData, BOOL isBadData);
  // 19. PURGE_RXCLEAR: CancelReceive; PURGE_TXCLEAR: CancelXmit. (The
  // framework empties its ring and ends waiting reads and writes itself.)
  // TRUE. Purging thread.
  virtual BOOL PurgeComm(DWORD fdwAction);

  // ---- slots 20-24: transmit, the port's -----------------------------------------
  // 20. First open TRUE / last close FALSE.
  virtual BOOL InitXmit(BOOL bInit) = 0;
  // 21. The transmit step, under the transmit lock, on the writing thread
  // (when a write starts, or SETXON resumes output) or in the event handler
  // (INTR_TX). pTxBuffer, *pBuffLen: the bytes left of the current write
  // (*pBuffLen 0 while output is held by SETXOFF); on return *pBuffLen is the
  // bytes the port took (at most the count offered), which the write counts
  // as sent. (NULL, 0) when no bytes are left or no write is active; such a
  // call from the event handler completes the current write. The port may
  // read the bytes offered until that (NULL, 0) call: a write that ends
  // early (time-out, close, purge, device gone) is followed, before the
  // writer returns, by a (NULL, 0) step under the transmit lock, after which
  // the port must not read the old buffer again.
  virtual void XmitInterruptHandler(PUCHAR pTxBuffer, ULONG* pBuffLen) = 0;
  // 22. Sends one byte out of band (TransmitCommChar); may block. Calling
  // thread, no framework lock. A port that could not send it sets the
  // thread's last error, and TransmitCommChar then fails with it.
  virtual void XmitComChar(UCHAR ComChar) = 0;
  // 23. Not called by this framework.
  virtual BOOL EnableXmitInterrupt(BOOL bEnable) = 0;
  // 24. Stop sending (PurgeComm PURGE_TXCLEAR, purging thread, no framework
  // lock); the result is not used. A write in progress goes on with the
  // bytes the port has not taken.
  virtual BOOL CancelXmit() = 0;

  // ---- slots 25-29: receive and modem, the port's ---------------------------------
  // 25. First open TRUE / last close FALSE.
  virtual BOOL InitReceive(BOOL bInit) = 0;
  // 26. Event handler (INTR_RX), once per pass. pRxBuffer, *pBufflen: the
  // ring's free space up to its end, or one byte short of the unread data.
  // A full ring still calls the port, with a 16-byte scratch: the bytes it
  // copies there are lost (counted as CE_RXOVER). RTS handshake (slot 32)
  // is the framework's only way to stop input: a port that keeps its bytes
  // while RTS is down copies none here. On return *pBufflen is the bytes
  // copied. The result is the number of bytes the port itself dropped
  // (non-zero: CE_OVERRUN). No framework lock is held; the reader runs
  // meanwhile, on other bytes.
  virtual ULONG ReceiveInterruptHandler(PUCHAR pRxBuffer, ULONG* pBufflen) = 0;
  // 27. Drop the received bytes the port holds (PurgeComm PURGE_RXCLEAR,
  // also right after the first open). The result is not used.
  virtual BOOL CancelReceive() = 0;
  // 28. TRUE once from PostInit; never FALSE.
  virtual BOOL InitModem(BOOL bInit) = 0;
  // 29. Event handler (INTR_MODEM); the result (the modem status word) is
  // not used; the port reports changed lines through EventCallback.
  virtual ULONG ModemInterruptHandler() = 0;

  // ---- slots 30-32: modem lines, the port's -------------------------------------
  // 30. The modem status word (MS_*). From ModemInterruptHandler,
  // IsCTSOff/IsDSROff, GetCommModemStatus and the power-resume check; any
  // thread.
  virtual ULONG GetModemStatus() = 0;
  virtual void SetDTR(BOOL bSet) = 0;  // 31. EscapeCommFunction SETDTR/CLRDTR
  // 32. SETRTS/CLRRTS. With fRtsControl RTS_CONTROL_HANDSHAKE the
  // framework also drives RTS itself: when the handshake is selected
  // (SetDCB, SetDefaultConfiguration) up if the ring is below half full and
  // down otherwise; down when a receive pass leaves the ring more than three
  // quarters full (event handler's thread, before its next pass); up when a
  // read or a purge takes it below half (reader's or purging thread). Only
  // changes are passed on, one call at a time, no framework lock held.
  virtual void SetRTS(BOOL bSet) = 0;

  // ---- slots 33-34 ----------------------------------------------------------------
  virtual BOOL IsCTSOff();  // 33. GetModemStatus lacks MS_CTS_ON
  virtual BOOL IsDSROff();  // 34. GetModemStatus lacks MS_DSR_ON

  // ---- slots 35-41: line, the port's -----------------------------------------------
  virtual BOOL InitLine(BOOL bInit) = 0;  // 35. first open TRUE / last close FALSE
  virtual void LineInterruptHandler() = 0;  // 36. event handler (INTR_LINE)
  virtual void SetBreak(BOOL bSet) = 0;   // 37. SETBREAK/CLRBREAK
  // 38-41. The line setters: from SetDefaultConfiguration and SetDCB, with
  // the hardware lock held (the port may take it again). FALSE: the value
  // was not applied; the framework's copy keeps the old one.
  virtual BOOL SetBaudRate(ULONG BaudRate, BOOL bIrModule) = 0;
  virtual BOOL SetByteSize(ULONG ByteSize) = 0;
  virtual BOOL SetParity(ULONG Parity) = 0;
  virtual BOOL SetStopBits(ULONG StopBits) = 0;

  // ---- slots 42-48 ----------------------------------------------------------------
  // 42. Only while open (FALSE otherwise, nothing called), under the
  // hardware lock: SetBaudRate (rate, the output mode's IR flag),
  // SetByteSize, SetParity, SetStopBits, each only when the field differs
  // from the copy; then the whole record becomes the copy, with a failed
  // field keeping its old value. FALSE when a setter failed.
  virtual BOOL SetDCB(LPDCB lpDCB);
  // 43. First open, hardware lock held: SetOutputMode(FALSE, TRUE),
  // SetBaudRate(9600, FALSE), SetByteSize(8), SetParity(NOPARITY),
  // SetStopBits(ONESTOPBIT); each value that the setter accepts goes into
  // the copy. FALSE when a setter failed.
  virtual BOOL SetDefaultConfiguration();
  // 44. Base: FALSE (no divisor on this hardware).
  virtual BOOL GetDivisorOfRate(ULONG BaudRate, PULONG pulDivisor);
  // 45-46. Output mode: infrared and nine-pin flags, kept for SetDCB.
  virtual void SetOutputMode(BOOL UseIR, BOOL Use9Pin);
  virtual void GetOutputMode(BOOL* pUseIR, BOOL* pUse9Pin);
  // 47. ORs CE_* bits into the received-error word (any thread).
  virtual void SetReceiveError(ULONG ulErrors);
  // 48. Takes and clears the received-error word (ClearCommError).
  virtual ULONG GetReceivedError();

  // ---- not virtual ----------------------------------------------------------------
  // Copies the line-settings copy under the hardware lock (GetCommState).
  void GetDCB(LPDCB lpDCB);
  // The framework's port record (frameworkContext), and whether a handle is
  // open on the port.
  PVOID GetFrameworkContext() const { return m_pMdd; }
  BOOL IsOpen() const;

 protected:
  // Re-entrant. Guards m_DCB and whatever line state the port keeps.
  CRITICAL_SECTION m_HardwareLock;
  // The 28-byte line-settings copy. Written by SetDCB and
  // SetDefaultConfiguration under the hardware lock; a port's line setters
  // may write their own field too (same lock). Read under the hardware lock
  // (GetCommState) or field by field (the flags word, by the transmit check).
  DCB m_DCB;
  LPCWSTR m_lpActivePath;   // not owned
  PVOID m_pMdd;             // the framework's port record, not owned
  PVOID m_pHwObj;           // SERIAL_HW_OBJECT, not owned
  CEDEVICE_POWER_STATE m_PowerState;
  BOOL m_fIREnable;         // output mode
  BOOL m_f9PinEnable;
  BOOL m_fInterruptEnabled;

 private:
  SerialPddBase(const SerialPddBase&) = delete;
  SerialPddBase& operator=(const SerialPddBase&) = delete;

  CRITICAL_SECTION m_InterruptLock;  // guards the two fields below
  INTERRUPT_TYPE m_dwPendingInterrupt;
  BOOL m_fHandlerRunning;            // a thread runs the event handler
  CRITICAL_SECTION m_ErrorLock;
  ULONG m_ulReceivedError;
};

// =================================================================================
// MiniThread: a worker thread owned by an object. Derive, write ThreadRun,
// Resume when the object is complete. Stop (in the owner's destructor): set
// m_fTerminated, wake the thread, WaitForExit(1000), and ForceEnd when it
// gave FALSE. The one virtual slot is ThreadRun; delete through the derived
// class (the destructor is not virtual).
// =================================================================================
class MiniThread {
 public:
  // Creates the thread (stack size 0: the default), suspended unless
  // bSuspended is FALSE; a thread started at once may run before the
  // derived object is built, so keep the default. Check GetThreadHandle for
  // a creation failure.
  explicit MiniThread(DWORD dwStackSize = 0, BOOL bSuspended = TRUE);

  // The thread's body; its result is the exit code. Base: returns 0.
  virtual DWORD ThreadRun();

  // Starts a suspended thread; does nothing once it runs. FALSE without a
  // thread. Any thread.
  BOOL Resume();
  // Waits up to dwMilliseconds for the thread to end, first resuming it
  // when it never started (it then runs ThreadRun, which should see
  // m_fTerminated and return). TRUE when it has ended (or there is none).
  BOOL WaitForExit(DWORD dwMilliseconds);
  // Ends the thread by force with exit code (DWORD)-1 and returns once it
  // is gone. The kernel ends a thread at its next kernel call, so a thread
  // spinning outside the kernel keeps this call waiting. Never from the
  // thread itself.
  BOOL ForceEnd();
  // The thread's exit code (STILL_ACTIVE while it runs).
  BOOL GetExitCode(LPDWORD pdwExitCode) const;
  HANDLE GetThreadHandle() const { return m_hThreadHandle; }
  DWORD GetThreadId() const { return m_dwThreadId; }

 protected:
  // Closes the handle; a thread still running is ended by force first.
  ~MiniThread();

  // Set by the owner to ask the thread to leave; read by the thread without
  // a lock.
  volatile BOOL m_fTerminated;

 private:
  MiniThread(const MiniThread&) = delete;
  MiniThread& operator=(const MiniThread&) = delete;
  static DWORD ThreadProc(LPVOID pParam);

  HANDLE m_hThreadHandle;
  DWORD m_dwThreadId;
  DWORD m_dwStackSize;
};

// =================================================================================
// The library that links the framework provides these two; the framework
// calls them on the starting and stopping thread.
// =================================================================================
// Builds and initialises the port object for the port index (the device
// key's "DeviceArrayIndex"); frameworkContext and hardwareObject go to the
// SerialPddBase constructor unchanged. Null: the port does not start.
SerialPddBase* CreateSerialObject(LPCWSTR activeKeyPath, LPVOID frameworkContext,
                                  LPVOID hardwareObject, DWORD portIndex);
// Destroys a port object made by CreateSerialObject (null: nothing).
void DeleteSerialObject(SerialPddBase* pSerialObject);

// =================================================================================
// The stream entries (device manager's signatures, devload.h), served by
// the framework. The only symbols the framework exports.
// =================================================================================
extern "C" {
// pContext: the active key path; reads "Key" there and "DeviceArrayIndex"
// (required) from that device key. 0 on failure.
DWORD_PTR COM_Init(LPCWSTR pContext, LPCVOID lpvBusContext);
// Closes the handles left, then DeleteSerialObject.
BOOL COM_Deinit(DWORD_PTR hDeviceContext);
// Releases every blocked call of the port with ERROR_DEVICE_REMOVED and
// refuses new ones.
BOOL COM_PreDeinit(DWORD_PTR hDeviceContext);
// Read or write access: one such handle at a time (else 0 with
// ERROR_SHARING_VIOLATION); access 0 is always allowed.
DWORD_PTR COM_Open(DWORD_PTR hDeviceContext, DWORD AccessCode, DWORD ShareMode);
BOOL COM_Close(DWORD_PTR hOpenContext);
// Releases the handle's blocked calls with ERROR_INVALID_HANDLE.
BOOL COM_PreClose(DWORD_PTR hOpenContext);
// (DWORD)-1 on failure with the last error set.
DWORD COM_Read(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count);
// The bytes sent, or (DWORD)-1. A write that ends early after some bytes
// went out (time-out, purge, device gone) gives their count, with the last
// error set for the purge and the removal.
DWORD COM_Write(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count);
DWORD COM_Seek(DWORD_PTR hOpenContext, LONG Amount, DWORD Type);
BOOL COM_IOControl(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn,
                   PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut);
void COM_PowerUp(DWORD_PTR hDeviceContext);
void COM_PowerDown(DWORD_PTR hDeviceContext);
}
