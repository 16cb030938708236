// A small fake of the USB host stack's function table for the driver's unit
// tests: one device whose interface records a test declares, every entry
// recorded, scripted results, and the stack's threading and refusals.
//
// Threading, as on the real stack: the fake has one thread of its own, the
// device's stack thread. Every completion routine and every notification
// runs there and never on the thread that issued or that asked for the
// completion. A transfer that the test does not hold (see `manual`) is
// completed there once its issue entry has returned; Complete,
// CompleteWhenIssued and Notify hand their work to that thread too. A test
// that needs everything posted so far to be done calls Flush.
//
// Refusals, as on the real stack: a bogus or closed handle, a direction
// flag that does not match the endpoint (or, on a control pipe, the setup
// packet), an issue entry of the wrong endpoint type, a null buffer with a
// size, a missing setup packet, a control size other than wLength, a clear
// feature naming no single recipient, a pipe to an endpoint the device does
// not have, a buffer shared with a transfer still in flight, a transfer
// without USB_NO_WAIT from the stack thread, and anything that starts work
// on the device after its close-device notification returned. A refusal
// returns what the stack returns (null or FALSE) and is recorded; every
// refusal a test did not take with TakeRefusals fails the test (Verify,
// called by the fixture's teardown and by the destructor). Between the
// close-device mark and the end of its notification the device is gone:
// new work fails quietly, as the driver's threads may still be stopping.
//
// The table's entries are plain functions, so one FakeUsb is current at a
// time: the one constructed last, until it is destroyed.
#pragma once

#include <usbdi.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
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
  USHORT maxPacket = 64;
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
  FakeUsb(const FakeUsb&) = delete;
  FakeUsb& operator=(const FakeUsb&) = delete;

  LPCUSB_FUNCS Funcs() const { return &m_funcs; }
  USB_HANDLE Device() const;

  // The active configuration's interface records, in this order. Pipes can
  // be opened only to their endpoints (and to the default pipe, address 0).
  void SetInterfaces(const std::vector<InterfaceSpec>& interfaces);
  LPCUSB_INTERFACE Interface(size_t index) const;
  // A stack endpoint record for building pipes.
  static USB_ENDPOINT Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacket = 64);

  // Knobs. A knob's failure is the stack saying no, not a refusal.
  bool failGetDeviceInfo = false;
  bool failRegisterNotification = false;
  bool failLoadGeneric = false;
  bool failOpenPipe = false;
  bool failResetPipe = false;
  bool failHaltedQuery = false;
  bool pipeHalted = false;
  // Issues of these entries return null while the count lasts.
  std::map<Entry, int> refuse;
  // Issues of these entries stay in progress until Complete (or a reset,
  // a pipe close or the close-device notification ends them); the others
  // complete on the stack thread after their issue returned, with the
  // error below and all bytes.
  std::set<Entry> manual;
  DWORD autoError = USB_NO_ERROR;

  // Completes an open transfer; the routine runs on the stack thread and
  // has returned when this returns.
  void Complete(USB_TRANSFER transfer, DWORD bytes, DWORD error);
  // Completes the n-th issue (1-based, counting every issue entry) on the
  // stack thread once it has been issued and its entry has returned.
  void CompleteWhenIssued(size_t n, DWORD bytes, DWORD error);
  // Waits until n issues have happened; gives the n-th handle.
  USB_TRANSFER WaitForIssue(size_t n);
  // Waits until the stack thread has done everything posted before this
  // call (completions and their routines, notifications).
  void Flush();
  // Calls the registered notification routine on the stack thread and
  // gives its result (FALSE when none is registered). USB_CLOSE_DEVICE
  // follows the unplug order: the device is marked gone, every transfer
  // still in progress completes with USB_DEVICE_GONE_ERROR, the routine
  // runs, and its registration ends with the device.
  BOOL Notify(DWORD code);
  // The device is back after a close-device notification (a new attach).
  void Replug();

  bool OnStackThread() const;
  std::thread::id StackThread() const { return m_stackThreadId; }

  std::vector<Call> Calls() const;
  std::vector<Call> Calls(Entry entry) const;
  size_t Count(Entry entry) const;
  size_t OpenTransfers() const;
  size_t OpenPipes() const;
  bool IsOpen(USB_TRANSFER transfer) const;

  // Refusals not yet taken or reported, "Entry: why".
  std::vector<std::string> Refusals() const;
  // For a test that provokes refusals on purpose: gives them and forgets
  // them.
  std::vector<std::string> TakeRefusals();
  // Misuse of the fake by the test itself (a transfer completed twice).
  std::vector<std::string> Errors() const;
  // Fails the running test for every refusal and error not taken; what it
  // reported is not reported again.
  void Verify();

  static FakeUsb* Current();

 private:
  struct TransferState {
    Entry entry = Entry::IssueBulkTransfer;
    uintptr_t pipe = 0;  // 0 on the default pipe's device entries
    LPTRANSFER_NOTIFY_ROUTINE routine = nullptr;
    LPVOID context = nullptr;
    const uint8_t* buffer = nullptr;
    DWORD size = 0;
    bool returned = false;  // the issue entry returned (or blocks for the end)
    bool complete = false;
    bool delivered = false;  // its routine (if any) has run
    bool closed = false;
    DWORD bytes = 0;
    DWORD error = USB_NOT_COMPLETE_ERROR;
    // A routine running: a close from another thread waits for it, as the
    // real stack does, so the test never frees a transfer under it.
    bool inRoutine = false;
    std::thread::id routineThread;
  };
  struct PipeState {
    UCHAR address = 0;
    UCHAR type = 0;
    USHORT maxPacket = 0;
    bool closed = false;
  };
  struct Job {
    enum class Kind { Complete, Notify, Barrier } kind = Kind::Barrier;
    uintptr_t transfer = 0;
    DWORD bytes = 0;
    DWORD error = 0;
    bool byTest = false;  // Complete or CompleteWhenIssued: misuse is the test's
    DWORD code = 0;
    BOOL result = FALSE;
    bool done = false;
  };
  typedef std::unique_lock<std::mutex> Lock;

  friend struct Entries;
  // The common course of the issue entries once their own checks passed;
  // m_mutex held by lk.
  USB_TRANSFER Submit(const char* entry, Call call, LPTRANSFER_NOTIFY_ROUTINE routine,
                      LPVOID context, uintptr_t pipe, Lock& lk);
  // Records an issue that gives no transfer (m_mutex held); null.
  USB_TRANSFER Rejected(Call call);
  // Checks shared by every entry that starts work: FALSE (quietly while the
  // device is gone, a refusal once its notification returned) when no work
  // may start. m_mutex held.
  bool MayStart(const char* entry);
  void Refuse(const std::string& entry, const std::string& why);  // m_mutex held
  void Error(const std::string& text);                            // m_mutex held
  TransferState* Find(USB_TRANSFER transfer, const char* entry);  // m_mutex held
  PipeState* FindPipe(USB_PIPE pipe, const char* entry);          // m_mutex held
  bool BufferInFlight(const void* buffer, DWORD size) const;      // m_mutex held
  const USB_ENDPOINT* DeclaredEndpoint(UCHAR address) const;
  // Ends what is in progress on a pipe with this error (m_mutex held).
  void EndPipeTransfers(uintptr_t pipe, DWORD error);

  // The stack thread.
  void Post(std::shared_ptr<Job> job);  // m_mutex held
  bool Ready(const Job& job) const;     // m_mutex held
  void Run(Job& job, Lock& lk);         // m_mutex held; released around routines
  void WaitDone(const std::shared_ptr<Job>& job, Lock& lk, const char* what);
  // Waits as the real stack does, without end, but fails the test once the
  // wait has lasted long enough to be a deadlock.
  template <typename Pred>
  void WaitReporting(Lock& lk, Pred done, const char* what);
  void StackThreadMain();

  USB_FUNCS m_funcs{};
  FakeUsb* m_previous = nullptr;
  mutable std::mutex m_mutex;
  // Any change a waiter may wait for: an issue, a job posted or done, an
  // issue entry returned, a routine ended, a transfer closed.
  std::condition_variable m_changed;
  std::vector<Call> m_calls;
  std::vector<std::string> m_refusals;
  std::vector<std::string> m_errors;
  std::map<uintptr_t, TransferState> m_transfers;  // never erased: closed ones stay known
  std::vector<USB_TRANSFER> m_issueOrder;
  std::map<size_t, std::pair<DWORD, DWORD>> m_completeWhen;  // issue number: bytes, error
  std::map<uintptr_t, PipeState> m_pipes;
  uintptr_t m_nextHandle = 0x1000;
  LPDEVICE_NOTIFY_ROUTINE m_notifyRoutine = nullptr;
  LPVOID m_notifyContext = nullptr;
  bool m_gone = false;          // the close-device mark
  bool m_closeNotified = false; // its notification returned

  std::deque<std::shared_ptr<Job>> m_jobs;
  bool m_stop = false;
  std::thread m_stackThread;
  std::thread::id m_stackThreadId;

  // Records of the configuration.
  std::vector<std::vector<USB_ENDPOINT>> m_endpoints;
  std::vector<USB_INTERFACE> m_interfaces;
  USB_CONFIGURATION m_config{};
  USB_DEVICE m_device{};
};

}  // namespace fake
