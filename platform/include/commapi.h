// Serial port file interface and COM port records (line settings, time-outs,
// comm events, modem status), as the serial framework and its users see them.
//
// A program opens "COMn:" with CreateFile, reads and writes it with ReadFile
// and WriteFile (synchronous only: every LPOVERLAPPED argument must be null)
// and closes it with the kernel's CloseHandle. Every other call here is one
// I/O control of the serial framework (IOCTL_SERIAL_* below) on that handle.
#pragma once

#include "windows.h"

#ifndef MAXDWORD
#define MAXDWORD 0xFFFFFFFFu
#endif

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u

// Only for the signatures: the COM port calls are synchronous and refuse a
// non-null record with ERROR_INVALID_PARAMETER.
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// ---- line settings ------------------------------------------------------------
// The 28-byte line-settings record. The flags word at offset 8 is declared
// as bit fields in the platform's order (bit 0 first); the framework's copy
// is kept in this very format.
typedef struct _DCB {
  DWORD DCBlength;             // 0: sizeof(DCB), 28
  DWORD BaudRate;              // 4: bits per second
  DWORD fBinary : 1;           // 8, bit 0: binary mode (always on here)
  DWORD fParity : 1;           // bit 1: parity checking
  DWORD fOutxCtsFlow : 1;      // bit 2: output held while CTS is off
  DWORD fOutxDsrFlow : 1;      // bit 3: output held while DSR is off
  DWORD fDtrControl : 2;       // bits 4-5: DTR_CONTROL_*
  DWORD fDsrSensitivity : 1;   // bit 6
  DWORD fTXContinueOnXoff : 1; // bit 7
  DWORD fOutX : 1;             // bit 8: XON/XOFF on output
  DWORD fInX : 1;              // bit 9: XON/XOFF on input
  DWORD fErrorChar : 1;        // bit 10
  DWORD fNull : 1;             // bit 11
  DWORD fRtsControl : 2;       // bits 12-13: RTS_CONTROL_*
  DWORD fAbortOnError : 1;     // bit 14
  DWORD fDummy2 : 17;          // bits 15-31
  WORD wReserved;              // 12
  WORD XonLim;                 // 14
  WORD XoffLim;                // 16
  BYTE ByteSize;               // 18: data bits, 4-8
  BYTE Parity;                 // 19: NOPARITY..SPACEPARITY
  BYTE StopBits;               // 20: ONESTOPBIT..TWOSTOPBITS
  char XonChar;                // 21
  char XoffChar;               // 22
  char ErrorChar;              // 23
  char EofChar;                // 24
  char EvtChar;                // 25: received, it raises EV_RXFLAG
  WORD wReserved1;             // 26
} DCB, *LPDCB;
static_assert(sizeof(DCB) == 28, "DCB is the platform's 28-byte record");
static_assert(offsetof(DCB, BaudRate) == 4);
static_assert(offsetof(DCB, wReserved) == 12);
static_assert(offsetof(DCB, XonLim) == 14);
static_assert(offsetof(DCB, XoffLim) == 16);
static_assert(offsetof(DCB, ByteSize) == 18);
static_assert(offsetof(DCB, Parity) == 19);
static_assert(offsetof(DCB, StopBits) == 20);
static_assert(offsetof(DCB, XonChar) == 21);
static_assert(offsetof(DCB, EvtChar) == 25);
static_assert(offsetof(DCB, wReserved1) == 26);

// The flags word as one number (bit 2 CTS, bit 3 DSR output flow control).
#define DCB_FLAG_BINARY 0x00000001u
#define DCB_FLAG_PARITY 0x00000002u
#define DCB_FLAG_OUTX_CTS_FLOW 0x00000004u
#define DCB_FLAG_OUTX_DSR_FLOW 0x00000008u

#define DTR_CONTROL_DISABLE 0
#define DTR_CONTROL_ENABLE 1
#define DTR_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_DISABLE 0
#define RTS_CONTROL_ENABLE 1
#define RTS_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_TOGGLE 3

#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4

#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

#define CBR_110 110u
#define CBR_300 300u
#define CBR_600 600u
#define CBR_1200 1200u
#define CBR_2400 2400u
#define CBR_4800 4800u
#define CBR_9600 9600u
#define CBR_14400 14400u
#define CBR_19200 19200u
#define CBR_38400 38400u
#define CBR_57600 57600u
#define CBR_115200 115200u
#define CBR_230400 230400u

// ---- time-outs ------------------------------------------------------------------
// Read: a read ends when it has all its bytes, when more than
// ReadIntervalTimeout ms pass between two bytes (0: no interval limit), or
// when ReadTotalTimeoutMultiplier * bytes asked + ReadTotalTimeoutConstant ms
// have passed (both 0: no total limit). Interval MAXDWORD with both totals 0:
// return at once with what has arrived. Interval and multiplier MAXDWORD with
// a constant between 0 and MAXDWORD: return at once when bytes are there,
// else wait up to the constant for the first one.
// Write: WriteTotalTimeoutMultiplier * bytes + WriteTotalTimeoutConstant ms
// (both 0: no limit); a write that runs out returns the bytes sent.
typedef struct _COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;

// ---- status -----------------------------------------------------------------------
typedef struct _COMSTAT {
  DWORD fCtsHold : 1;   // output held: CTS flow control and CTS off
  DWORD fDsrHold : 1;   // output held: DSR flow control and DSR off
  DWORD fRlsdHold : 1;
  DWORD fXoffHold : 1;  // output held by a SETXOFF
  DWORD fXoffSent : 1;
  DWORD fEof : 1;
  DWORD fTxim : 1;
  DWORD fReserved : 25;
  DWORD cbInQue;   // received bytes not yet read
  DWORD cbOutQue;  // bytes of the current write not yet sent
} COMSTAT, *LPCOMSTAT;

// Error bits of ClearCommError.
#define CE_RXOVER 0x0001u    // received bytes lost: the receive buffer was full
#define CE_OVERRUN 0x0002u   // received bytes lost by the port itself
#define CE_RXPARITY 0x0004u
#define CE_FRAME 0x0008u
#define CE_BREAK 0x0010u
#define CE_TXFULL 0x0100u

// Comm events (SetCommMask, WaitCommEvent).
#define EV_RXCHAR 0x0001u
#define EV_RXFLAG 0x0002u
#define EV_TXEMPTY 0x0004u
#define EV_CTS 0x0008u
#define EV_DSR 0x0010u
#define EV_RLSD 0x0020u
#define EV_BREAK 0x0040u
#define EV_ERR 0x0080u
#define EV_RING 0x0100u
#define EV_PERR 0x0200u
#define EV_RX80FULL 0x0400u
#define EV_EVENT1 0x0800u
#define EV_EVENT2 0x1000u
#define EV_POWER 0x2000u

// Modem status word (GetCommModemStatus).
#define MS_CTS_ON 0x0010u
#define MS_DSR_ON 0x0020u
#define MS_RING_ON 0x0040u
#define MS_RLSD_ON 0x0080u

// PurgeComm actions.
#define PURGE_TXABORT 0x0001u  // end a write in progress (it returns the bytes sent)
#define PURGE_RXABORT 0x0002u  // end a read in progress (it returns what it has)
#define PURGE_TXCLEAR 0x0004u  // the port's CancelXmit
#define PURGE_RXCLEAR 0x0008u  // drop received bytes; the port's CancelReceive

// EscapeCommFunction codes.
#define SETXOFF 1
#define SETXON 2
#define SETRTS 3
#define CLRRTS 4
#define SETDTR 5
#define CLRDTR 6
#define SETBREAK 8
#define CLRBREAK 9

// ---- the framework's I/O controls ----------------------------------------------
// What COM_IOControl understands; the calls below are thin wrappers over
// these. "in" and "out" name the buffers; sizes must be at least the
// record's, else ERROR_INVALID_PARAMETER. Unknown codes go to the port's
// Ioctl.
#define FILE_DEVICE_SERIAL_PORT 0x0000001Bu
#define IOCTL_SERIAL_CODE(fn) ((FILE_DEVICE_SERIAL_PORT << 16) | ((DWORD)(fn) << 2))
#define IOCTL_SERIAL_SET_BREAK_ON IOCTL_SERIAL_CODE(1)    // none
#define IOCTL_SERIAL_SET_BREAK_OFF IOCTL_SERIAL_CODE(2)   // none
#define IOCTL_SERIAL_SET_DTR IOCTL_SERIAL_CODE(3)         // none
#define IOCTL_SERIAL_CLR_DTR IOCTL_SERIAL_CODE(4)         // none
#define IOCTL_SERIAL_SET_RTS IOCTL_SERIAL_CODE(5)         // none
#define IOCTL_SERIAL_CLR_RTS IOCTL_SERIAL_CODE(6)         // none
#define IOCTL_SERIAL_SET_XOFF IOCTL_SERIAL_CODE(7)        // none: hold output
#define IOCTL_SERIAL_SET_XON IOCTL_SERIAL_CODE(8)         // none: release output
#define IOCTL_SERIAL_GET_WAIT_MASK IOCTL_SERIAL_CODE(9)   // out DWORD
#define IOCTL_SERIAL_SET_WAIT_MASK IOCTL_SERIAL_CODE(10)  // in DWORD
#define IOCTL_SERIAL_WAIT_ON_MASK IOCTL_SERIAL_CODE(11)   // out DWORD (events; 0 after a mask change)
#define IOCTL_SERIAL_GET_COMMSTATUS IOCTL_SERIAL_CODE(12) // out SERIAL_DEV_STATUS
#define IOCTL_SERIAL_GET_MODEMSTATUS IOCTL_SERIAL_CODE(13)// out DWORD (MS_*)
#define IOCTL_SERIAL_SET_TIMEOUTS IOCTL_SERIAL_CODE(15)   // in COMMTIMEOUTS
#define IOCTL_SERIAL_GET_TIMEOUTS IOCTL_SERIAL_CODE(16)   // out COMMTIMEOUTS
#define IOCTL_SERIAL_PURGE IOCTL_SERIAL_CODE(17)          // in DWORD (PURGE_*)
#define IOCTL_SERIAL_SET_QUEUE_SIZE IOCTL_SERIAL_CODE(18) // in SERIAL_QUEUE_SIZES
#define IOCTL_SERIAL_IMMEDIATE_CHAR IOCTL_SERIAL_CODE(19) // in UCHAR
#define IOCTL_SERIAL_GET_DCB IOCTL_SERIAL_CODE(20)        // out DCB
#define IOCTL_SERIAL_SET_DCB IOCTL_SERIAL_CODE(21)        // in DCB

// IOCTL_SERIAL_GET_COMMSTATUS: the error bits (CE_*, taken and cleared) and
// the queue counts.
typedef struct _SERIAL_DEV_STATUS {
  DWORD Errors;
  COMSTAT ComStat;
} SERIAL_DEV_STATUS, *PSERIAL_DEV_STATUS;

// IOCTL_SERIAL_SET_QUEUE_SIZE: accepted and ignored; the receive buffer has
// a fixed size.
typedef struct _SERIAL_QUEUE_SIZES {
  DWORD InSize;
  DWORD OutSize;
} SERIAL_QUEUE_SIZES, *PSERIAL_QUEUE_SIZES;

// ---- the calls ----------------------------------------------------------------
// Opens a device of the device manager by name ("COM2:"). A COM port opened
// for reading or writing is not shared: a second such open fails with
// ERROR_SHARING_VIOLATION; an open with access 0 (status and events only) is
// always allowed. A name that no device has: ERROR_FILE_NOT_FOUND. Failure
// gives INVALID_HANDLE_VALUE.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
#define CreateFile CreateFileW

// Blocks as the port's time-outs say. A read or write released by the
// handle being closed or the device going away fails (ERROR_INVALID_HANDLE,
// ERROR_DEVICE_REMOVED). A write that the port could not send fails with
// the port's error and *lpNumberOfBytesWritten = the bytes that did go out.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB);
// Each of rate, byte size, parity and stop bits that differs is applied by
// the port; one that fails keeps its old value and the call gives FALSE.
BOOL SetCommState(HANDLE hFile, LPDCB lpDCB);
BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
BOOL PurgeComm(HANDLE hFile, DWORD dwFlags);
// A new mask ends a WaitCommEvent in progress on the handle with events 0.
BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask);
BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask);
// Blocks until an event of the handle's mask occurs (mask 0: fails at once
// with ERROR_INVALID_PARAMETER).
BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped);
BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat);
// SETRTS, CLRRTS, SETDTR, CLRDTR, SETBREAK, CLRBREAK, SETXOFF, SETXON.
BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc);
BOOL TransmitCommChar(HANDLE hFile, char cChar);
BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat);
BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                     DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                     LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
