// COM port files through the device manager, over the serial framework and
// a recording fake port in a stream library the device manager loads.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/devmgr/devmgr_host.h"
#include "platform/registry/registry_host.h"
#include "tests/platform/serial/fake_port.h"

namespace {

using Texts = std::vector<std::string>;
// The device manager reads Dll, Prefix, Index and DeviceArrayIndex from this key; Prefix "COM"
// with Index 7 gives the name "COM7:" that Open uses.
const char16_t* kDeviceKey = u"Drivers\\Test\\ComFake";
constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;

void SetValue(HKEY k, const char16_t* name, DWORD type, const void* data, DWORD size) {
  // Being an ASSERT inside a void helper, a failure returns only from this helper and the caller
  // goes on.
  ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
}

// A call on a thread of its own; the test joins it.
struct Call {
  // Set last, after ok, error and value; the test reads those fields only after joining the
  // thread.
  std::atomic<bool> done{false};
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD value = 0;
  std::thread thread;
  template <typename F>
  explicit Call(F f) {
    // The thread captures this, so a Call must stay where it was built; the callable writes its
    // count or event through the pointer into value.
    thread = std::thread([this, f] {
      // Poisoned so error shows what the call itself set.
      SetLastError(0xDEADBEEF);
      ok = f(&value);
      error = GetLastError();
      done = true;
    });
  }
  ~Call() {
    // Joins if the test did not, so an early return from a failed assertion still waits for the
    // thread before the variables it captures go away.
    if (thread.joinable()) thread.join();
  }
};

class CommFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_host::ResetRegistry();
    // The test reaches the fake only through the library's plain entries, looked up below by name.
    module_ = LoadLibraryW(u"commfile_comfake.dll");
    ASSERT_NE(module_, nullptr);
    auto hub = reinterpret_cast<FakeHub* (*)()>(
        reinterpret_cast<void*>(GetProcAddressW(module_, u"ComFakeHub")));
    ASSERT_NE(hub, nullptr);
    hub_ = hub();
    waiting_ = reinterpret_cast<size_t (*)()>(
        reinterpret_cast<void*>(GetProcAddressW(module_, u"ComFakeWaitingCalls")));
    notify_ = reinterpret_cast<void (*)(DWORD)>(
        reinterpret_cast<void*>(GetProcAddressW(module_, u"ComFakeNotify")));
    event_ = reinterpret_cast<void (*)(DWORD, DWORD)>(
        reinterpret_cast<void*>(GetProcAddressW(module_, u"ComFakeEvent")));
    ASSERT_TRUE(waiting_ && notify_ && event_);
    // Cleared before activation so records and settings of an earlier test do not carry over.
    hub_->Reset();

    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDeviceKey, 0, nullptr, 0, 0, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const std::u16string dll = u"commfile_comfake.dll", prefix = u"COM";
    const DWORD index = 7, arrayIndex = 0;
    // Sizes in bytes with the terminating null, two bytes per char16_t: "COM" gives (3 + 1) * 2 =
    // 8.
    SetValue(k, u"Dll", REG_SZ, dll.c_str(), static_cast<DWORD>((dll.size() + 1) * 2));
    SetValue(k, u"Prefix", REG_SZ, prefix.c_str(), static_cast<DWORD>((prefix.size() + 1) * 2));
    SetValue(k, u"Index", REG_DWORD, &index, 4);
    SetValue(k, u"DeviceArrayIndex", REG_DWORD, &arrayIndex, 4);
    RegCloseKey(k);
    device_ = ActivateDeviceEx(kDeviceKey, nullptr, 0, nullptr);
    ASSERT_NE(device_, nullptr);
    // A non-null port shows activation created the fake port.
    ASSERT_NE(hub_->port, nullptr);
  }
  void TearDown() override {
    // Null when a test has already deactivated the device, so it is not deactivated twice.
    if (device_) {
      EXPECT_TRUE(DeactivateDevice(device_));
    }
    if (hub_) {
      // After deactivation the hub no longer holds a port.
      EXPECT_EQ(hub_->port, nullptr);
    }
    if (module_) FreeLibrary(module_);
  }

  HANDLE Open(DWORD access = RW) {
    return CreateFileW(u"COM7:", access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  bool WaitBlocked(size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls the count of calls blocked in the framework for this port, for up to five seconds, so
    // a stuck test fails instead of hanging.
    while (waiting_() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  bool WaitSent(size_t n) {
    return hub_->WaitUntil([&] { return hub_->sent.size() >= n; });
  }

  HMODULE module_ = nullptr;
  FakeHub* hub_ = nullptr;
  size_t (*waiting_)() = nullptr;
  void (*notify_)(DWORD) = nullptr;
  void (*event_)(DWORD, DWORD) = nullptr;
  HANDLE device_ = nullptr;
};

// "COMn:" opens for reading and writing once at a time; a status-only open
// is allowed alongside; an unknown name fails; a closed port opens again.
TEST_F(CommFileTest, OpenIsExclusiveAndByName) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SetLastError(0xDEADBEEF);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  HANDLE status = Open(0);
  ASSERT_NE(status, INVALID_HANDLE_VALUE);
  DWORD modem = 0;
  EXPECT_TRUE(GetCommModemStatus(status, &modem));
  EXPECT_TRUE(CloseHandle(status));

  SetLastError(0xDEADBEEF);
  EXPECT_EQ(CreateFileW(u"COM9:", RW, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  EXPECT_TRUE(CloseHandle(h));
  h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(h));
}

// Bytes written reach the port and the write ends with the transmit
// notification; received bytes come back through ReadFile; a transfer the
// port cannot send fails the write with the bytes that went out.
TEST_F(CommFileTest, ReadAndWrite) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  {
    Call w([&](DWORD* n) { return WriteFile(h, "ATH\r", 4, n, nullptr); });
    // The transmit notification is raised only once all four bytes have reached the port.
    ASSERT_TRUE(WaitSent(4));
    notify_(INTR_TX);
    w.thread.join();
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.value, 4u);
  }
  EXPECT_EQ(hub_->sent, "ATH\r");

  {
    std::lock_guard<std::mutex> l(hub_->m);
    hub_->rx.assign({'O', 'K', '\r', '\n'});
  }
  notify_(INTR_RX);
  // ReadIntervalTimeout MAXDWORD with zero totals makes ReadFile return at once with whatever is
  // buffered.
  COMMTIMEOUTS t = {MAXDWORD, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(h, &t));
  char buf[16];
  // Buffer and count poisoned so the checks show ReadFile wrote them.
  std::memset(buf, 0xBD, sizeof(buf));
  DWORD n = 0xBDBDBDBD;
  EXPECT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, 4), "OK\r\n");

  OVERLAPPED ov{};
  SetLastError(0);
  // A read with an OVERLAPPED is refused with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(ReadFile(h, buf, 1, &n, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  {
    std::lock_guard<std::mutex> l(hub_->m);
    // The port takes at most two bytes, so sent reaches 6: the four earlier bytes plus two of
    // "ATZ\r".
    hub_->takeLimit = 2;
  }
  {
    Call w([&](DWORD* written) { return WriteFile(h, "ATZ\r", 4, written, nullptr); });
    ASSERT_TRUE(hub_->WaitUntil([&] { return hub_->sent.size() >= 6; }));
    // Cut short by a purge: the bytes that went out, with the abort.
    EXPECT_TRUE(PurgeComm(h, PURGE_TXABORT));
    w.thread.join();
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // The write reports the two bytes that went out.
    EXPECT_EQ(w.value, 2u);
  }
  EXPECT_TRUE(CloseHandle(h));
}

// Line settings and time-outs go to the framework and back; a setter the
// port refuses fails SetCommState.
TEST_F(CommFileTest, LineSettingsAndTimeouts) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DCB dcb;
  std::memset(&dcb, 0xBD, sizeof(dcb));
  ASSERT_TRUE(GetCommState(h, &dcb));
  EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
  EXPECT_EQ(dcb.BaudRate, CBR_9600);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);

  dcb.BaudRate = CBR_115200;
  dcb.Parity = EVENPARITY;
  // Number of calls recorded so far; TextsFrom returns those after it.
  size_t mark = hub_->Count();
  EXPECT_TRUE(SetCommState(h, &dcb));
  // Only the changed fields reach the port, baud rate then parity, with EVENPARITY as 2.
  EXPECT_EQ(hub_->TextsFrom(mark), (Texts{"SetBaudRate(115200,0)", "SetParity(2)"}));
  DCB now;
  ASSERT_TRUE(GetCommState(h, &now));
  EXPECT_EQ(now.BaudRate, CBR_115200);
  EXPECT_EQ(now.Parity, EVENPARITY);

  {
    std::lock_guard<std::mutex> l(hub_->m);
    // The named setter fails, so SetCommState returns FALSE and the stop bits stay as they were.
    hub_->failing = {"SetStopBits"};
  }
  now.StopBits = TWOSTOPBITS;
  EXPECT_FALSE(SetCommState(h, &now));
  ASSERT_TRUE(GetCommState(h, &now));
  EXPECT_EQ(now.StopBits, ONESTOPBIT);

  COMMTIMEOUTS t = {1, 2, 3, 4, 5}, back;
  ASSERT_TRUE(SetCommTimeouts(h, &t));
  std::memset(&back, 0xBD, sizeof(back));
  ASSERT_TRUE(GetCommTimeouts(h, &back));
  // All five time-out fields come back byte for byte as set.
  EXPECT_EQ(std::memcmp(&t, &back, sizeof(t)), 0);
  EXPECT_TRUE(SetupComm(h, 4096, 4096));
  EXPECT_TRUE(CloseHandle(h));
}

// Modem status, the escape functions, the immediate character, purge and
// the comm status each reach the port as the matching operation.
TEST_F(CommFileTest, ModemLinesEscapesAndStatus) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  {
    std::lock_guard<std::mutex> l(hub_->m);
    // Written under the hub's mutex, as with rx and takeLimit, since the port is driven on other
    // threads.
    hub_->modemStatus = MS_CTS_ON | MS_RLSD_ON;
  }
  DWORD modem = 0;
  ASSERT_TRUE(GetCommModemStatus(h, &modem));
  EXPECT_EQ(modem, MS_CTS_ON | MS_RLSD_ON);

  size_t mark = hub_->Count();
  for (DWORD f : {SETDTR, CLRDTR, SETRTS, CLRRTS, SETBREAK, CLRBREAK})
    EXPECT_TRUE(EscapeCommFunction(h, f)) << f;
  EXPECT_TRUE(TransmitCommChar(h, 'A'));
  EXPECT_TRUE(PurgeComm(h, PURGE_TXCLEAR));
  // The recorded operations in call order; 65 is 'A', 4 is PURGE_TXCLEAR, and clearing the
  // transmit side also leads to CancelXmit.
  EXPECT_EQ(hub_->TextsFrom(mark),
            (Texts{"SetDTR(1)", "SetDTR(0)", "SetRTS(1)", "SetRTS(0)", "SetBreak(1)", "SetBreak(0)",
                   "XmitComChar(65)", "PurgeComm(4)", "CancelXmit"}));
  SetLastError(0);
  // 77 is no escape function, so the call fails with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(EscapeCommFunction(h, 77));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  {
    std::lock_guard<std::mutex> l(hub_->m);
    hub_->rx.assign(3, 'z');
  }
  // Three queued bytes become visible to the framework only after the receive flag.
  notify_(INTR_RX);
  DWORD errors = 0xBDBDBDBD;
  COMSTAT st;
  std::memset(&st, 0xBD, sizeof(st));
  ASSERT_TRUE(ClearCommError(h, &errors, &st));
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(st.cbInQue, 3u);
  EXPECT_EQ(st.cbOutQue, 0u);
  // Clears the receive queue, so the next status reports zero queued bytes.
  EXPECT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
  ASSERT_TRUE(ClearCommError(h, &errors, &st));
  EXPECT_EQ(st.cbInQue, 0u);
  EXPECT_TRUE(CloseHandle(h));
}

// WaitCommEvent returns the events of the mask that the port reports.
TEST_F(CommFileTest, WaitCommEventSeesPortEvents) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetCommMask(h, EV_RLSD | EV_DSR));
  DWORD mask = 0;
  ASSERT_TRUE(GetCommMask(h, &mask));
  EXPECT_EQ(mask, EV_RLSD | EV_DSR);
  Call e([&](DWORD* ev) { return WaitCommEvent(h, ev, nullptr); });
  // The event is raised only once the waiter is blocked in the framework.
  ASSERT_TRUE(WaitBlocked(1));
  // EV_CTS is outside the mask, so only EV_RLSD is returned.
  event_(EV_RLSD | EV_CTS, MS_RLSD_ON);
  e.thread.join();
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.value, EV_RLSD);
  EXPECT_TRUE(CloseHandle(h));
}

// Closing the handle releases a blocked reader and event waiter with an
// error; so does removing the device, after which the handle only closes.
TEST_F(CommFileTest, CloseOrRemovalReleasesBlockedReader) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // No ring is ever raised, so the waiter stays blocked until the close.
  ASSERT_TRUE(SetCommMask(h, EV_RING));
  {
    Call r([&](DWORD* n) {
      char buf[8];
      return ReadFile(h, buf, sizeof(buf), n, nullptr);
    });
    Call e([&](DWORD* ev) { return WaitCommEvent(h, ev, nullptr); });
    // Both reader and waiter must be blocked before the handle closes.
    ASSERT_TRUE(WaitBlocked(2));
    size_t mark = hub_->Count();
    EXPECT_TRUE(CloseHandle(h));
    r.thread.join();
    e.thread.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Closing the port shows as Close followed by the three Init calls with 0.
    EXPECT_EQ(hub_->TextsFrom(mark), (Texts{"Close", "InitXmit(0)", "InitReceive(0)", "InitLine(0)"}));
  }

  h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  {
    Call r([&](DWORD* n) {
      char buf[8];
      return ReadFile(h, buf, sizeof(buf), n, nullptr);
    });
    ASSERT_TRUE(WaitBlocked(1));
    EXPECT_TRUE(DeactivateDevice(device_));
    // Cleared so TearDown does not deactivate the device a second time.
    device_ = nullptr;
    r.thread.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  }
  EXPECT_EQ(hub_->port, nullptr);
  DWORD modem;
  SetLastError(0);
  // The handle outlives the device: calls on it fail with ERROR_DEVICE_REMOVED, yet CloseHandle
  // still succeeds.
  EXPECT_FALSE(GetCommModemStatus(h, &modem));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
