/*
 * Exercises the device manager's activation, open, stream, deactivation, deferred-stop and power
 * paths against a fake stream driver whose entries record each call into the fakedrv log. Each
 * case starts from a reset registry and log, with one device key written whose prefix FAK and
 * index 2 make the name FAK2:. TearDown deactivates whatever stayed active and runs pending
 * deferred stops. It then demands that no active key, loaded library, kernel handle or open
 * registry key remains. Assertions compare the ordered entry names and the contexts passed to
 * them, and the last error is set to kPoison before a call so that only a code the call itself set
 * can match.
 */
#include <gtest/gtest.h>

#include <devload.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/devmgr/devmgr_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/registry/registry_host.h"
#include "tests/platform/devmgr/fake_log.h"

namespace {

// Device key written by SetUp and used by Activate by default; as the first device activated it
// gets active key Drivers\\Active\\01.
constexpr const char16_t* kKey = u"Drivers\\Test\\Fake2";
// Dll value naming the fake driver library, whose FAK_ and BAD_ entries forward to the fakedrv
// recorder.
constexpr const char16_t* kFakeDll = u"devmgr_fakecom.dll";
// Put into the last error before a call under test, so a GetLastError comparison passes only if
// the call wrote its own code; it also marks "init succeeds" in ActivateFailure and fills
// out-parameters that must stay untouched.
constexpr DWORD kPoison = 0xDEADBEEF;

// Creates or opens a device key under HKEY_LOCAL_MACHINE and writes Dll and Prefix as REG_SZ and
// Index as a 4-byte REG_DWORD, skipping each value whose argument is null or empty so failure
// cases can build keys with a value missing. A failing ASSERT_EQ here only returns from this
// helper.
void WriteDeviceKey(const char16_t* path, const char16_t* dll, const char16_t* prefix,
                    std::optional<DWORD> index) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // The size includes the terminating null at two bytes per char16_t, so u"FAK" is written as 8
  // bytes.
  auto setString = [&](const char16_t* name, const char16_t* text) {
    std::u16string s(text);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                   static_cast<DWORD>((s.size() + 1) * 2));
  };
  if (dll) setString(u"Dll", dll);
  if (prefix) setString(u"Prefix", prefix);
  // &*index points at the DWORD held inside the optional.
  if (index) RegSetValueExW(key, u"Index", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*index), 4);
  RegCloseKey(key);
}

// A registry value's type and raw bytes; a default one (type 0, no bytes) means the key or value
// could not be read.
struct RegValue {
  DWORD type = 0;
  std::vector<BYTE> bytes;
};

RegValue ReadValue(const std::u16string& keyPath, const char16_t* name) {
  RegValue v;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return v;
  DWORD size = 0;
  // The first query, with a null buffer, only fetches the size; the second fills a buffer of
  // exactly that size.
  if (RegQueryValueExW(key, name, nullptr, &v.type, nullptr, &size) == ERROR_SUCCESS) {
    v.bytes.resize(size);
    RegQueryValueExW(key, name, nullptr, &v.type, v.bytes.data(), &size);
  }
  RegCloseKey(key);
  return v;
}

// Decodes a REG_SZ value, dropping one trailing null: u"FAK2:" stored with its null is 12 bytes,
// giving 6 chars, and the pop leaves FAK2:. Any other type, or fewer than 2 bytes, gives
// <missing>, which never equals an expected name.
std::u16string ReadString(const std::u16string& keyPath, const char16_t* name) {
  RegValue v = ReadValue(keyPath, name);
  if (v.type != REG_SZ || v.bytes.size() < 2) return u"<missing>";
  std::u16string s(v.bytes.size() / 2, u'\0');
  std::memcpy(s.data(), v.bytes.data(), s.size() * 2);
  if (s.back() == u'\0') s.pop_back();
  return s;
}

// Subkey names under Drivers\\Active, e.g. {"01"} after one activation; tests compare this list to
// see active keys made and deleted.
std::vector<std::u16string> ActiveKeys() {
  return registry_host::SubkeyNames(HKEY_LOCAL_MACHINE, u"Drivers\\Active");
}

// Entries recorded after the first occurrence of `from`.
std::vector<std::string> EntriesAfter(const std::string& from) {
  auto all = fakedrv::Entries();
  // Only entries after the first match are returned; if from never occurs the result is empty.
  auto it = std::find(all.begin(), all.end(), from);
  return it == all.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, all.end());
}

// Context logged with the first call of that entry name, or 0 when none was logged; for Init this
// is the device context the driver returned.
DWORD_PTR ContextOf(const std::string& entry) {
  for (auto& c : fakedrv::Calls())
    if (c.entry == entry) return c.context;
  return 0;
}

// Position of the first matching entry; when absent the result equals the log's size.
size_t IndexOf(const std::string& entry) {
  auto all = fakedrv::Entries();
  return std::find(all.begin(), all.end(), entry) - all.begin();
}

class DevMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_host::ResetRegistry();
    fakedrv::Reset();
    // Counted after the reset and before any activation, so TearDown can demand that every handle
    // a test opened is closed again.
    handlesBefore_ = kernel_host::OpenHandleCount();
    // Prefix FAK and index 2 make this device's name FAK2:.
    WriteDeviceKey(kKey, kFakeDll, u"FAK", 2);
  }

  // Whatever a case leaves active is stopped here; then nothing of the
  // device manager may remain: no active key, no library, no handle.
  void TearDown() override {
    // Deferred stops are turned off first so the deactivations below stop drivers at once;
    // RunDeferredStops then finishes any stop a test left pending.
    devmgr::SetDeferredStop(FALSE);
    for (auto& d : devmgr::ActiveDevices()) DeactivateDevice(d.handle);
    devmgr::RunDeferredStops();
    EXPECT_TRUE(ActiveKeys().empty());
    EXPECT_EQ(fakedrv::Loaded(), 0);
    EXPECT_EQ(kernel_host::OpenHandleCount(), handlesBefore_);
    EXPECT_EQ(registry_host::OpenKeyCount(), 0u);
  }

  // Activates a device key via ActivateDeviceEx, passing clientInfo through; the tests expect a
  // null handle on refusal.
  HANDLE Activate(LPVOID clientInfo = nullptr, const char16_t* key = kKey) {
    return ActivateDeviceEx(key, nullptr, 0, clientInfo);
  }

  size_t handlesBefore_ = 0;
};

// Activation writes the active key the port reads and starts the driver there.
TEST_F(DevMgrTest, ActivateWritesActiveKeyAndInitsDriver) {
  int deviceObject = 0;
  HANDLE h = Activate(&deviceObject);
  ASSERT_NE(h, nullptr);

  const std::u16string active = u"Drivers\\Active\\01";
  EXPECT_EQ(ActiveKeys(), std::vector<std::u16string>{u"01"});
  EXPECT_EQ(ReadString(active, u"Key"), kKey);
  // Name is Prefix, Index and a colon: FAK and 2 give FAK2:.
  EXPECT_EQ(ReadString(active, u"Name"), u"FAK2:");
  // The address at this build's pointer width: a REG_DWORD of 4 bytes on
  // 32 bits, a REG_QWORD of 8 on 64.
  RegValue info = ReadValue(active, u"ClientInfo");
  EXPECT_EQ(info.type, sizeof(void*) == 4 ? REG_DWORD : REG_QWORD);
  ASSERT_EQ(info.bytes.size(), sizeof(void*));
  uintptr_t stored = 0;
  std::memcpy(&stored, info.bytes.data(), sizeof(stored));
  // The stored number equals the address given as clientInfo.
  EXPECT_EQ(stored, reinterpret_cast<uintptr_t>(&deviceObject));

  // Activation calls only _Init, which receives the active key path and the clientInfo pointer
  // unchanged.
  EXPECT_EQ(fakedrv::Entries(), std::vector<std::string>{"Init"});
  EXPECT_EQ(fakedrv::Observed().initKey, active);
  EXPECT_EQ(fakedrv::Observed().initClientInfo, &deviceObject);
  EXPECT_EQ(fakedrv::Loaded(), 1);
}

// Deactivation: _PreDeinit, _Deinit (active key still there), key deleted,
// library unloaded; the handle is dead afterwards.
TEST_F(DevMgrTest, DeactivateStopsInOrderAndFreesEverything) {
  HANDLE h = Activate();
  ASSERT_NE(h, nullptr);
  // Device context _Init returned; _PreDeinit and _Deinit must receive the same value.
  DWORD_PTR device = ContextOf("Init");

  EXPECT_TRUE(DeactivateDevice(h));
  auto calls = fakedrv::Calls();
  ASSERT_EQ(fakedrv::Entries(), (std::vector<std::string>{"Init", "PreDeinit", "Deinit"}));
  EXPECT_EQ(calls[1].context, device);
  EXPECT_EQ(calls[2].context, device);
  // The fake tests whether the active key still opens inside _Deinit and again in its library
  // destructor; present then absent pins the order _Deinit, key deletion, unload.
  EXPECT_TRUE(fakedrv::Observed().keyAtDeinit);
  EXPECT_FALSE(fakedrv::Observed().keyAtUnload);
  EXPECT_TRUE(ActiveKeys().empty());
  EXPECT_EQ(fakedrv::Loaded(), 0);
  EXPECT_TRUE(devmgr::ActiveDevices().empty());

  SetLastError(kPoison);
  EXPECT_EQ(devmgr::OpenDevice(u"FAK2:", 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The old handle, null and an arbitrary value are each refused with ERROR_INVALID_HANDLE, so a
  // stale handle is not taken for a live one.
  for (HANDLE bad : {h, static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x1234)}) {
    SetLastError(kPoison);
    EXPECT_FALSE(DeactivateDevice(bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  // The name is free again.
  HANDLE again = Activate();
  EXPECT_NE(again, nullptr);
  // The new activation gets a different handle from the one just freed.
  EXPECT_NE(again, h);
}

// One refused-activation case: which values the device key holds, how the fake _Init behaves, and
// what the device manager must report.
struct ActivateFailure {
  const char* what;
  const char16_t* dll;
  const char16_t* prefix;
  DWORD initError;  // FailInit's error; kPoison: init succeeds
  DWORD expectedError;
  // True only when library and entry were found, so the log must hold exactly one Init.
  bool initCalled;
};

class ActivateFailureTest : public DevMgrTest,
                            public ::testing::WithParamInterface<ActivateFailure> {};

// Every refused activation gives a null handle and its code, and leaves no
// active key and no library behind.
TEST_P(ActivateFailureTest, LeavesNothingBehind) {
  const ActivateFailure& c = GetParam();
  // A second key with index 3, so the refused device would be FAK3:; SetUp's FAK2 key is left
  // alone.
  const char16_t* key = u"Drivers\\Test\\Broken";
  WriteDeviceKey(key, c.dll, c.prefix, 3);
  // FailInit arms a single failure; the fake's Init clears it once used.
  if (c.initError != kPoison) fakedrv::FailInit(c.initError);

  SetLastError(kPoison);
  EXPECT_EQ(Activate(nullptr, key), nullptr);
  EXPECT_EQ(GetLastError(), c.expectedError);
  EXPECT_TRUE(ActiveKeys().empty());
  EXPECT_EQ(fakedrv::Loaded(), 0);
  EXPECT_TRUE(devmgr::ActiveDevices().empty());
  EXPECT_EQ(fakedrv::Entries(),
            c.initCalled ? std::vector<std::string>{"Init"} : std::vector<std::string>{});
  SetLastError(kPoison);
  // No device named FAK3: became openable.
  EXPECT_EQ(devmgr::OpenDevice(u"FAK3:", 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Makes gtest print a case by its label rather than its raw bytes.
void PrintTo(const ActivateFailure& c, std::ostream* os) { *os << c.what; }

// A missing Dll or Prefix gives ERROR_BADKEY and an unloadable library ERROR_MOD_NOT_FOUND; prefix
// BAD, with only BAD_Init exported, is refused with ERROR_PROC_NOT_FOUND before _Init runs. An
// _Init returning 0 passes on its set code, or gives ERROR_GEN_FAILURE when it set none.
INSTANTIATE_TEST_SUITE_P(
    DevMgr, ActivateFailureTest,
    ::testing::Values(
        ActivateFailure{"NoDll", nullptr, u"FAK", kPoison, ERROR_BADKEY, false},
        ActivateFailure{"NoPrefix", kFakeDll, nullptr, kPoison, ERROR_BADKEY, false},
        ActivateFailure{"LibraryMissing", u"devmgr_nosuch.dll", u"FAK", kPoison,
                        ERROR_MOD_NOT_FOUND, false},
        ActivateFailure{"EntryMissing", kFakeDll, u"BAD", kPoison, ERROR_PROC_NOT_FOUND, false},
        ActivateFailure{"InitFailsWithCode", kFakeDll, u"FAK", ERROR_NOT_READY, ERROR_NOT_READY,
                        true},
        ActivateFailure{"InitFailsSilently", kFakeDll, u"FAK", 0, ERROR_GEN_FAILURE, true}),
    [](const auto& info) { return std::string(info.param.what); });

// A key that does not exist, or a name already active, is refused; the
// device already there is untouched.
TEST_F(DevMgrTest, MissingKeyAndDuplicateNameAreRefused) {
  SetLastError(kPoison);
  // An unknown key path gives ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(Activate(nullptr, u"Drivers\\Test\\Nothing"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  ASSERT_NE(Activate(), nullptr);
  // Prefix fak and index 2 name fak2:, which must clash with the active FAK2: regardless of case;
  // the clash is caught before the driver's _Init runs, so the load count and log stay as they
  // were.
  WriteDeviceKey(u"Drivers\\Test\\Other", kFakeDll, u"fak", 2);
  SetLastError(kPoison);
  EXPECT_EQ(Activate(nullptr, u"Drivers\\Test\\Other"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(ActiveKeys(), std::vector<std::u16string>{u"01"});
  EXPECT_EQ(fakedrv::Loaded(), 1);
  EXPECT_EQ(fakedrv::Entries(), std::vector<std::string>{"Init"});
}

// A named device forwards every stream entry with the open context that its
// _Open gave; CloseHandle runs _PreClose then _Close.
TEST_F(DevMgrTest, OpenByNameForwardsStreamEntries) {
  ASSERT_NE(Activate(), nullptr);
  DWORD_PTR device = ContextOf("Init");

  // A lower-case name still opens FAK2:; access and share flags must reach _Open unchanged.
  HANDLE h = devmgr::OpenDevice(u"fak2:", GENERIC_READ | GENERIC_WRITE, 3);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(devmgr::IsDeviceHandle(h));
  EXPECT_EQ(ContextOf("Open"), device);
  EXPECT_EQ(fakedrv::Observed().openAccess, GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(fakedrv::Observed().openShare, 3u);
  // OpenGave logs the open context _Open returned; each later stream entry must receive it, not
  // the device context.
  DWORD_PTR open = ContextOf("OpenGave");

  char buf[8];
  // The 0xBD fill shows which bytes the driver wrote: the fake read writes five, so buf[5] keeps
  // it.
  std::memset(buf, 0xBD, sizeof buf);
  EXPECT_EQ(devmgr::ReadDevice(h, buf, sizeof buf), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(static_cast<unsigned char>(buf[5]), 0xBD);
  EXPECT_EQ(devmgr::WriteDevice(h, "ATI\r", 4), 4u);
  EXPECT_EQ(fakedrv::Observed().written, "ATI\r");
  // The fake seek returns amount plus type, 10 + 1 = 11, showing both arguments reach the driver.
  EXPECT_EQ(devmgr::SeekDevice(h, 10, 1), 11u);
  BYTE in[3] = {1, 2, 3}, out[4] = {0xBD, 0xBD, 0xBD, 0xBD};
  DWORD actual = kPoison;
  EXPECT_TRUE(devmgr::IoControlDevice(h, fakedrv::kIoctlEcho, in, 3, out, 4, &actual));
  EXPECT_EQ(actual, 3u);
  // The echo copies 3 input bytes; the fourth output byte keeps 0xBD.
  EXPECT_EQ(std::vector<BYTE>(out, out + 4), (std::vector<BYTE>{1, 2, 3, 0xBD}));

  EXPECT_TRUE(CloseHandle(h));
  std::vector<std::string> expected = {"Read", "Write", "Seek", "IOControl", "PreClose", "Close"};
  EXPECT_EQ(EntriesAfter("OpenGave"), expected);
  // Every entry except Init, Open and OpenGave ran on the open context.
  for (auto& c : fakedrv::Calls()) {
    if (c.entry != "Init" && c.entry != "Open" && c.entry != "OpenGave") {
      EXPECT_EQ(c.context, open) << c.entry;
    }
  }

  // After close the handle is unknown: a read fails with -1 and ERROR_INVALID_HANDLE, and a second
  // close fails.
  EXPECT_FALSE(devmgr::IsDeviceHandle(h));
  SetLastError(kPoison);
  EXPECT_EQ(devmgr::ReadDevice(h, buf, sizeof buf), static_cast<DWORD>(-1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(devmgr::CloseDevice(h));
}

// An open that fails gives INVALID_HANDLE_VALUE and the reason.
TEST_F(DevMgrTest, OpenFailuresReportTheirCode) {
  ASSERT_NE(Activate(), nullptr);
  struct Case {
    const char16_t* name;
    std::optional<DWORD> openError;  // FailOpen's error; none: _Open works
    DWORD expected;
  };
  // FAK9: names no device and FAK2 lacks the colon, so neither reaches the driver; the last two
  // reach _Open, which fails with a set code or with none, the latter reported as
  // ERROR_GEN_FAILURE.
  for (const Case& c : {Case{u"FAK9:", std::nullopt, ERROR_FILE_NOT_FOUND},
                        Case{u"FAK2", std::nullopt, ERROR_FILE_NOT_FOUND},
                        Case{u"FAK2:", ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
                        Case{u"FAK2:", 0, ERROR_GEN_FAILURE}}) {
    SCOPED_TRACE(kernel_host::ToUtf8(c.name) + " " + std::to_string(c.expected));
    if (c.openError) fakedrv::FailOpen(*c.openError);
    SetLastError(kPoison);
    EXPECT_EQ(devmgr::OpenDevice(c.name, GENERIC_READ, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.expected);
  }
  // Only the two opens by the right name reached the driver, and a failed
  // open is never closed.
  EXPECT_EQ(fakedrv::Entries(), (std::vector<std::string>{"Init", "Open", "Open"}));
}

// After deactivation an open handle fails every call with
// ERROR_DEVICE_REMOVED without reaching the driver; closing it still works.
TEST_F(DevMgrTest, HandleOpenAcrossDeactivateIsDead) {
  HANDLE dev = Activate();
  ASSERT_NE(dev, nullptr);
  HANDLE h = devmgr::OpenDevice(u"FAK2:", GENERIC_READ, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Deactivating with a handle still open unloads the library at once.
  ASSERT_TRUE(DeactivateDevice(dev));
  EXPECT_EQ(fakedrv::Loaded(), 0);

  char buf[4];
  std::memset(buf, 0xBD, sizeof buf);
  DWORD actual = kPoison;
  // Checks that one call failed with ERROR_DEVICE_REMOVED, then poisons the last error again for
  // the next call.
  auto expectRemoved = [](const char* call, bool failed) {
    SCOPED_TRACE(call);
    EXPECT_TRUE(failed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    SetLastError(kPoison);
  };
  SetLastError(kPoison);
  expectRemoved("read", devmgr::ReadDevice(h, buf, 4) == static_cast<DWORD>(-1));
  expectRemoved("write", devmgr::WriteDevice(h, buf, 4) == static_cast<DWORD>(-1));
  expectRemoved("seek", devmgr::SeekDevice(h, 0, 0) == static_cast<DWORD>(-1));
  expectRemoved("ioctl", !devmgr::IoControlDevice(h, fakedrv::kIoctlEcho, nullptr, 0,
                                                  reinterpret_cast<PBYTE>(buf), 4, &actual));
  // Buffer and actual count are untouched, showing no call reached the driver.
  EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0xBD);
  EXPECT_EQ(actual, kPoison);

  EXPECT_TRUE(devmgr::IsDeviceHandle(h));
  // Closing the dead handle succeeds, and no entry, not even _PreClose or _Close, runs after
  // Deinit.
  EXPECT_TRUE(devmgr::CloseDevice(h));
  EXPECT_FALSE(devmgr::IsDeviceHandle(h));
  EXPECT_TRUE(EntriesAfter("Deinit").empty());
}

// A read blocked in the driver holds up neither other calls nor the
// deactivation: _PreDeinit wakes it, and _Deinit waits until it has left.
TEST_F(DevMgrTest, BlockedReadIsReleasedByPreDeinitBeforeDeinit) {
  HANDLE dev = Activate();
  ASSERT_NE(dev, nullptr);
  // From here the fake Read waits until _PreDeinit has run.
  fakedrv::BlockReads();
  HANDLE h1 = devmgr::OpenDevice(u"FAK2:", GENERIC_READ | GENERIC_WRITE, 0);
  HANDLE h2 = devmgr::OpenDevice(u"FAK2:", GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(h1, INVALID_HANDLE_VALUE);
  ASSERT_NE(h2, INVALID_HANDLE_VALUE);

  DWORD readResult = kPoison;
  std::thread reader([&] {
    char buf[4];
    readResult = devmgr::ReadDevice(h1, buf, sizeof buf);
  });
  // Waits until the reader is inside the driver before issuing other calls.
  ASSERT_TRUE(fakedrv::WaitForEntry("Read"));

  // A write on the same handle and an ioctl on another must complete while that read is still
  // blocked.
  EXPECT_EQ(devmgr::WriteDevice(h1, "x", 1), 1u);
  BYTE in = 7, out = 0;
  DWORD actual = 0;
  EXPECT_TRUE(devmgr::IoControlDevice(h2, fakedrv::kIoctlEcho, &in, 1, &out, 1, &actual));
  EXPECT_EQ(out, 7);

  // Deactivation must call _PreDeinit, which wakes the read, and wait for the read to return
  // before _Deinit; the fake read lingers after waking, so a _Deinit that did not wait would be
  // logged before ReadReturn.
  EXPECT_TRUE(DeactivateDevice(dev));
  reader.join();
  EXPECT_EQ(readResult, 0u);
  EXPECT_LT(IndexOf("PreDeinit"), IndexOf("ReadReturn"));
  EXPECT_LT(IndexOf("ReadReturn"), IndexOf("Deinit"));
  EXPECT_EQ(fakedrv::Entries().back(), "Deinit");
  EXPECT_TRUE(CloseHandle(h1));
  EXPECT_TRUE(CloseHandle(h2));
}

// The USB stack's close notification may deactivate from inside a driver
// call: no deadlock, and the library stays mapped until that call returned.
TEST_F(DevMgrTest, DeactivateFromInsideAStreamEntry) {
  HANDLE dev = Activate();
  ASSERT_NE(dev, nullptr);
  // kIoctlDeactivate makes the fake call DeactivateDevice on this handle from inside its IOControl
  // entry and record the result and the load count at that moment.
  fakedrv::SetDeactivateTarget(dev);
  HANDLE h = devmgr::OpenDevice(u"FAK2:", 0, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);

  EXPECT_TRUE(devmgr::IoControlDevice(h, fakedrv::kIoctlDeactivate, nullptr, 0, nullptr, 0,
                                      nullptr));
  EXPECT_TRUE(fakedrv::Observed().deactivateResult);
  // The library was still loaded then; it is unloaded only after IOControl has returned.
  EXPECT_EQ(fakedrv::Observed().loadedAfterDeactivate, 1);
  EXPECT_EQ(EntriesAfter("IOControl"), (std::vector<std::string>{"PreDeinit", "Deinit"}));
  EXPECT_EQ(fakedrv::Loaded(), 0);
  EXPECT_TRUE(ActiveKeys().empty());
  EXPECT_TRUE(CloseHandle(h));
}

// With the deferred-stop knob, DeactivateDevice returns with the driver still
// started; the stop runs when the last handle closes or when the test runs
// the pending stops.
TEST_F(DevMgrTest, DeferredStopRunsLater) {
  // Runs twice: once the stop is triggered by closing the last handle, once by RunDeferredStops,
  // each time checking that the other trigger then adds nothing.
  for (bool byClose : {true, false}) {
    SCOPED_TRACE(byClose ? "last close stops" : "RunDeferredStops stops");
    // Each round starts a fresh log; Reset keeps the load count.
    fakedrv::Reset();
    devmgr::SetDeferredStop(TRUE);
    HANDLE dev = Activate();
    ASSERT_NE(dev, nullptr);
    HANDLE h = devmgr::OpenDevice(u"FAK2:", 0, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // Returns TRUE yet runs no entry: key and library stay, but the device leaves the listing, its
    // handle reports ERROR_DEVICE_REMOVED, its name neither opens nor reactivates, and a second
    // deactivation fails.
    EXPECT_TRUE(DeactivateDevice(dev));
    EXPECT_EQ(EntriesAfter("OpenGave"), std::vector<std::string>{});
    EXPECT_EQ(ActiveKeys(), std::vector<std::u16string>{u"01"});
    EXPECT_EQ(fakedrv::Loaded(), 1);
    EXPECT_TRUE(devmgr::ActiveDevices().empty());
    SetLastError(kPoison);
    EXPECT_EQ(devmgr::ReadDevice(h, nullptr, 0), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    EXPECT_EQ(devmgr::OpenDevice(u"FAK2:", 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Activate(), nullptr);  // the name stays taken until the stop
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(DeactivateDevice(dev));

    if (byClose) {
      EXPECT_TRUE(CloseHandle(h));
    } else {
      // Exactly one pending stop runs.
      EXPECT_EQ(devmgr::RunDeferredStops(), 1u);
    }
    EXPECT_EQ(EntriesAfter("OpenGave"), (std::vector<std::string>{"PreDeinit", "Deinit"}));
    EXPECT_TRUE(ActiveKeys().empty());
    EXPECT_EQ(fakedrv::Loaded(), 0);
    if (byClose) {
      // The stop already ran on close, so none is pending.
      EXPECT_EQ(devmgr::RunDeferredStops(), 0u);
    } else {
      EXPECT_TRUE(CloseHandle(h));
    }
    // The second trigger added no entries.
    EXPECT_EQ(EntriesAfter("OpenGave"), (std::vector<std::string>{"PreDeinit", "Deinit"}));
  }
}

// Power notifications reach every active device and no other; the list of
// active devices follows activation and the first free index names a key
// without "Index".
TEST_F(DevMgrTest, PowerAndListingCoverEveryActiveDevice) {
  // Indexes 2, 4 and none: the key without Index takes the first free number, 1, giving FAK1:.
  WriteDeviceKey(u"Drivers\\Test\\Fake4", kFakeDll, u"FAK", 4);
  WriteDeviceKey(u"Drivers\\Test\\NoIndex", kFakeDll, u"FAK", std::nullopt);
  HANDLE a = Activate();
  HANDLE b = Activate(nullptr, u"Drivers\\Test\\Fake4");
  HANDLE c = Activate(nullptr, u"Drivers\\Test\\NoIndex");
  ASSERT_TRUE(a && b && c);
  auto calls = fakedrv::Calls();
  // Three Init calls, whose contexts identify the devices below.
  ASSERT_EQ(calls.size(), 3u);

  auto list = devmgr::ActiveDevices();
  ASSERT_EQ(list.size(), 3u);
  // Listed in activation order; the first two take active keys 01 and 02.
  EXPECT_EQ(list[0].handle, a);
  EXPECT_EQ(list[0].name, u"FAK2:");
  EXPECT_EQ(list[0].key, kKey);
  EXPECT_EQ(list[0].activeKey, u"Drivers\\Active\\01");
  EXPECT_EQ(list[1].name, u"FAK4:");
  EXPECT_EQ(list[1].activeKey, u"Drivers\\Active\\02");
  EXPECT_EQ(list[2].name, u"FAK1:");
  EXPECT_EQ(ReadString(list[2].activeKey, u"Name"), u"FAK1:");

  // With b gone, each notification must reach a and c only, in that order, with their device
  // contexts: 2 devices times 2 notifications gives 4 calls.
  ASSERT_TRUE(DeactivateDevice(b));
  fakedrv::Reset();
  devmgr::PowerDownAll();
  devmgr::PowerUpAll();
  auto power = fakedrv::Calls();
  ASSERT_EQ(power.size(), 4u);
  EXPECT_EQ(power[0].entry, "PowerDown");
  EXPECT_EQ(power[0].context, calls[0].context);
  EXPECT_EQ(power[1].entry, "PowerDown");
  EXPECT_EQ(power[1].context, calls[2].context);
  EXPECT_EQ(power[2].entry, "PowerUp");
  EXPECT_EQ(power[3].entry, "PowerUp");

  // A freed number is reused.
  EXPECT_NE(Activate(nullptr, u"Drivers\\Test\\Fake4"), nullptr);
  // Fake4, activated again, takes active key 02 freed by b.
  EXPECT_EQ(devmgr::ActiveDevices().back().activeKey, u"Drivers\\Active\\02");
}

}  // namespace
