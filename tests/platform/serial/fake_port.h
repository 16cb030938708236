// A test double of SerialPddBase: records, in order and with the calling
// thread, every operation the framework calls on it, serves scripted
// received bytes and takes bytes to send as a test tells it.
//
// The hub is where a test finds the port (CreateSerialObject and
// DeleteSerialObject in fake_port.cpp put it there and take it away), the
// calls it recorded and the script it follows. The hub is a plain record,
// so a program can use the hub of a fake inside a library it loaded.
#pragma once

#include <serpdd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class FakePort;

struct FakeCall {
  std::string text;  // "SetBaudRate(9600,0)", "Xmit(5)", "Xmit(null)"
  std::thread::id thread;
};

struct FakeHub {
  std::mutex m;
  std::condition_variable cv;
  std::vector<FakeCall> calls;
  FakePort* port = nullptr;  // the live port, null once deleted
  int created = 0;
  int deleted = 0;
  bool failCreate = false;  // CreateSerialObject gives null
  // What CreateSerialObject was given.
  std::u16string path;
  PVOID mdd = nullptr;
  PVOID hw = nullptr;
  DWORD index = 0xFFFFFFFFu;

  // ---- the port's script, set by the test under m ----
  std::deque<BYTE> rx;                 // bytes ReceiveInterruptHandler hands out
  std::vector<ULONG> rxRooms;          // the room of each ReceiveInterruptHandler call
  ULONG takeLimit = 0xFFFFFFFFu;       // most bytes XmitInterruptHandler takes
  DWORD charError = 0;                 // XmitComChar leaves this last error
  std::string sent;                    // every byte taken, in order
  ULONG modemStatus = MS_CTS_ON | MS_DSR_ON;
  std::set<std::string> failing;       // names of setters that give FALSE
  std::function<void()> onReceive;     // runs inside ReceiveInterruptHandler, m not held
  // The RTS line as the last SetRTS left it. Like the modem's driver, the
  // fake keeps its received bytes (hands out none) while the line settings
  // select RTS handshake and RTS is down.
  bool rts = false;
  // Runs inside SetRTS after the line changed and before the call is
  // recorded (as a request on the wire would complete), m not held.
  std::function<void(BOOL)> onRts;

  // Inline, so that a program can use the hub of a fake living in a stream
  // library it loaded, without a second copy of the fake.
  void Record(const std::string& text) {
    std::lock_guard<std::mutex> l(m);
    calls.push_back({text, std::this_thread::get_id()});
    cv.notify_all();
  }
  std::vector<std::string> Texts() { return TextsFrom(0); }
  // The texts recorded from position `from` on.
  std::vector<std::string> TextsFrom(size_t from) {
    std::lock_guard<std::mutex> l(m);
    std::vector<std::string> out;
    for (size_t i = from; i < calls.size(); ++i) out.push_back(calls[i].text);
    return out;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m);
    return calls.size();
  }
  void Reset() {
    std::lock_guard<std::mutex> l(m);
    calls.clear();
    port = nullptr;
    created = deleted = 0;
    failCreate = false;
    path.clear();
    mdd = hw = nullptr;
    index = 0xFFFFFFFFu;
    rx.clear();
    rxRooms.clear();
    takeLimit = 0xFFFFFFFFu;
    charError = 0;
    sent.clear();
    modemStatus = MS_CTS_ON | MS_DSR_ON;
    failing.clear();
    onReceive = nullptr;
    rts = false;
    onRts = nullptr;
  }
  // Waits (at most 5 s) until pred holds; pred runs with m held.
  bool WaitUntil(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(5), pred);
  }
};

FakeHub& Hub();

class FakePort : public SerialPddBase {
 public:
  FakePort(LPCWSTR path, PVOID mdd, PVOID hw);
  ~FakePort() override;

  // ---- recorded-only operations ----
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

  // ---- base operations, recorded and then passed to the base ----
  void PostInit() override;
  BOOL Open() override;
  void Close() override;
  BOOL InitialEnableInterrupt(BOOL bEnable) override;
  BOOL EventCallback(ULONG fdwEventMask, ULONG fdwModemStatus) override;
  BOOL PurgeComm(DWORD fdwAction) override;
  BOOL SetDefaultConfiguration() override;
  void SetOutputMode(BOOL UseIR, BOOL Use9Pin) override;

 private:
  BOOL Setter(const char* name, const std::string& text);
};
