// A small fake of the USB host stack's function table for the driver's unit
// tests: one device whose interface records a test declares, every entry
// recorded, scripted results, and completions either at once (inside the
// issue entry, on the issuing thread) or explicitly by the test, from the
// test thread or from a thread of the fake.
//
// The table's entries are plain functions, so one FakeUsb is current at a
// time (the one constructed last). Misuse that the real stack would refuse
// (an unknown or closed transfer or pipe handle, a transfer closed twice)
// is collected in Errors() so that a fixture can fail on it.
#pragma once

#include <usbdi.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fake {

enum class Entry {
  RegisterNotification,
  UnRegisterNotification,
  LoadGenericInterfaceDriver,
  GetDeviceInfo,
  IssueVendorTransfer,
  SetInterface,
  ClearFeature,
  OpenPipe,
  ResetPipe,
  ClosePipe,
  IsPipeHalted,
  IssueControlTransfer,
  IssueBulkTransfer,
  IssueInterruptTransfer,
  IssueIsochTransfer,
  IsTransferComplete,
  GetTransferStatus,
  GetIsochResults,
  CloseTransfer,
};

struct Call {
  Entry entry;
  DWORD flags = 0;
  DWORD size = 0;
  LPVOID buffer = nullptr;
  ULONG physical = 0;
  USB_TRANSFER transfer = nullptr;  // issue: the handle given (null if refused); else the argument
  USB_PIPE pipe = nullptr;
  UCHAR endpoint = 0;               // endpoint address of the pipe, or of OpenPipe's descriptor
  DWORD arg1 = 0;                   // interface / feature / first frame
  DWORD arg2 = 0;                   // alternate / index / frame count
  USB_DEVICE_REQUEST setup{};
  LPCUSB_INTERFACE interface = nullptr;
  LPVOID context = nullptr;
  LPVOID routine = nullptr;
};

struct EndpointSpec {
  UCHAR address;
  UCHAR attributes;  // 2 bulk, 3 interrupt, 0 control, 1 isochronous
};

struct InterfaceSpec {
  UCHAR number;
  UCHAR alternate;
  std::vector<EndpointSpec> endpoints;
  UCHAR cls = 0xFF;
  UCHAR subclass = 0xFF;
  UCHAR protocol = 0xFF;
  int numEndpoints = -1;  // bNumEndpoints when not the size of endpoints
};

// The modem's data interface: bulk IN, bulk OUT and an interrupt-IN status
// endpoint.
InterfaceSpec ModemInterface(UCHAR number, UCHAR alternate = 0);

class FakeUsb {
 public:
  FakeUsb();
  ~FakeUsb();

  LPCUSB_FUNCS Funcs() const { return &m_funcs; }
  USB_HANDLE Device() const;

  // The active configuration's interface records, in this order.
  void SetInterfaces(const std::vector<InterfaceSpec>& interfaces);
  LPCUSB_INTERFACE Interface(size_t index) const;
  // A stack endpoint record for building pipes.
  static USB_ENDPOINT Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacket = 64);

  // Knobs.
  bool failGetDeviceInfo = false;
  bool failRegisterNotification = false;
  bool failLoadGeneric = false;
  bool failOpenPipe = false;
  bool failResetPipe = false;
  bool failHaltedQuery = false;
  bool pipeHalted = false;
  // Issues of these entries are refused (null handle) while the count lasts.
  std::map<Entry, int> refuse;
  // Issues of these entries stay in progress until Complete; the others
  // complete inside the issue entry with the error below and all bytes.
  std::set<Entry> manual;
  DWORD immediateError = USB_NO_ERROR;

  // Completes an open transfer on the calling thread.
  void Complete(USB_TRANSFER transfer, DWORD bytes, DWORD error);
  // From a thread of the fake, as soon as the n-th issue (1-based, counting
  // every issue entry) has happened.
  void CompleteWhenIssued(size_t n, DWORD bytes, DWORD error);
  // Waits until n issues have happened; gives the n-th handle.
  USB_TRANSFER WaitForIssue(size_t n);
  // Calls the registered notification routine as the stack would.
  BOOL Notify(DWORD code);

  std::vector<Call> Calls() const;
  std::vector<Call> Calls(Entry entry) const;
  size_t Count(Entry entry) const;
  size_t OpenTransfers() const;
  size_t OpenPipes() const;
  bool IsOpen(USB_TRANSFER transfer) const;
  std::vector<std::string> Errors() const;

  static FakeUsb* Current();

 private:
  struct TransferState {
    LPTRANSFER_NOTIFY_ROUTINE routine = nullptr;
    LPVOID context = nullptr;
    bool complete = false;
    bool closed = false;
    DWORD bytes = 0;
    DWORD error = USB_NOT_COMPLETE_ERROR;
    DWORD size = 0;
    // A routine running on another thread: a close waits for it, as the
    // real stack does, so the test never frees a transfer under it.
    bool inRoutine = false;
    std::thread::id routineThread;
  };
  struct PipeState {
    UCHAR address = 0;
    bool closed = false;
  };

  friend struct Entries;
  USB_TRANSFER Issue(Call call, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID context);
  void Record(const Call& call);
  void Error(const std::string& text);
  TransferState* Find(USB_TRANSFER transfer, const char* entry);
  PipeState* FindPipe(USB_PIPE pipe, const char* entry);

  USB_FUNCS m_funcs{};
  mutable std::mutex m_mutex;
  std::condition_variable m_issued;
  std::condition_variable m_routineDone;
  std::vector<Call> m_calls;
  std::vector<std::string> m_errors;
  std::map<uintptr_t, TransferState> m_transfers;
  std::vector<USB_TRANSFER> m_issueOrder;
  std::map<uintptr_t, PipeState> m_pipes;
  uintptr_t m_nextHandle = 0x1000;
  LPDEVICE_NOTIFY_ROUTINE m_notifyRoutine = nullptr;
  LPVOID m_notifyContext = nullptr;
  std::deque<std::thread> m_threads;

  // Records of the configuration.
  std::vector<std::vector<USB_ENDPOINT>> m_endpoints;
  std::vector<USB_INTERFACE> m_interfaces;
  USB_CONFIGURATION m_config{};
  USB_DEVICE m_device{};
};

}  // namespace fake
