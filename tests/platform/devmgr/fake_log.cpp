/*
 * Records what the fake stream driver's entries see, in process-wide state guarded by one mutex,
 * so tests can read it even after the driver library is unloaded. Each entry appends a call with
 * its context to the log and notifies a condition variable that WaitForEntry and a blocked Read
 * wait on. Test-side setters arm behaviours before the entry that uses them: a one-shot init
 * failure, and a lasting open failure, read blocking or deactivation target. Reset clears
 * everything except the load count, which only the library's constructor and destructor change.
 */
#include "fake_log.h"

#include <devload.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace fakedrv {
namespace {

// nextContext starts at 0x1000 and grows by 0x10 before each use, so the first context is 0x1010
// and none is 0, the value Init returns on failure.
struct State {
  std::vector<Call> calls;
  Seen seen;
  int loaded = 0;
  bool failInit = false;
  DWORD initError = 0;
  bool failOpen = false;
  DWORD openError = 0;
  bool blockReads = false;
  // Set by PreDeinit and cleared only by Reset; a blocked Read waits for it.
  bool preDeinitSeen = false;
  HANDLE target = nullptr;
  DWORD_PTR nextContext = 0x1000;
};

std::mutex g_lock;
std::condition_variable g_changed;
State g_state;

// Notifies so that WaitForEntry and a blocked Read re-check their conditions.
void Record(const char* entry, DWORD_PTR context) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_state.calls.push_back({entry, context});
  g_changed.notify_all();
}

DWORD_PTR NewContext() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_state.nextContext += 0x10;
}

// Copies the key under the lock, then opens the registry outside it; false when Init never saw a
// key.
bool ActiveKeyPresent() {
  std::u16string key;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    key = g_state.seen.initKey;
  }
  if (key.empty()) return false;
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

}  // namespace

// The load count survives because the library may still be mapped across a reset; zeroing it would
// misstate what Loaded reports.
void Reset() {
  std::lock_guard<std::mutex> lock(g_lock);
  int loaded = g_state.loaded;
  g_state = State{};
  g_state.loaded = loaded;
}

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_state.calls;
}

std::vector<std::string> Entries() {
  std::vector<std::string> out;
  for (auto& c : Calls()) out.push_back(c.entry);
  return out;
}

bool WaitForEntry(const std::string& entry, size_t count) {
  std::unique_lock<std::mutex> lock(g_lock);
  // Waits up to ten seconds for at least count entries with that name; false on timeout.
  return g_changed.wait_for(lock, std::chrono::seconds(10), [&] {
    return static_cast<size_t>(std::count_if(g_state.calls.begin(), g_state.calls.end(),
                                             [&](const Call& c) { return c.entry == entry; })) >=
           count;
  });
}

int Loaded() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_state.loaded;
}

Seen Observed() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_state.seen;
}

void FailInit(DWORD error) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_state.failInit = true;
  g_state.initError = error;
}

void FailOpen(DWORD error) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_state.failOpen = true;
  g_state.openError = error;
}

void BlockReads() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_state.blockReads = true;
}

void SetDeactivateTarget(HANDLE device) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_state.target = device;
}

DWORD_PTR Init(LPCWSTR key, LPCVOID clientInfo) {
  bool fail;
  DWORD error;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_state.seen.initKey = key ? key : u"";
    g_state.seen.initClientInfo = clientInfo;
    fail = g_state.failInit;
    error = g_state.initError;
    // Clears the flag so only the next _Init fails.
    g_state.failInit = false;
  }
  DWORD_PTR context = fail ? 0 : NewContext();
  Record("Init", context);
  // On failure returns 0 and sets the armed error only when non-zero, so an error of 0 leaves the
  // last error as it was.
  if (fail && error) SetLastError(error);
  return context;
}

BOOL Deinit(DWORD_PTR dev) {
  // The registry check runs before taking the lock, as ActiveKeyPresent takes it itself.
  bool present = ActiveKeyPresent();
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_state.seen.keyAtDeinit = present;
  }
  Record("Deinit", dev);
  return TRUE;
}

BOOL PreDeinit(DWORD_PTR dev) {
  Record("PreDeinit", dev);
  std::lock_guard<std::mutex> lock(g_lock);
  g_state.preDeinitSeen = true;
  g_changed.notify_all();
  return TRUE;
}

DWORD_PTR Open(DWORD_PTR dev, DWORD access, DWORD share) {
  bool fail;
  DWORD error;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_state.seen.openAccess = access;
    g_state.seen.openShare = share;
    // failOpen stays armed for later opens; a failed open logs Open but never OpenGave.
    fail = g_state.failOpen;
    error = g_state.openError;
  }
  Record("Open", dev);
  if (fail) {
    if (error) SetLastError(error);
    return 0;
  }
  DWORD_PTR context = NewContext();
  Record("OpenGave", context);
  return context;
}

BOOL Close(DWORD_PTR open) {
  Record("Close", open);
  return TRUE;
}

BOOL PreClose(DWORD_PTR open) {
  Record("PreClose", open);
  return TRUE;
}

DWORD Read(DWORD_PTR open, LPVOID buffer, DWORD count) {
  Record("Read", open);
  {
    std::unique_lock<std::mutex> lock(g_lock);
    if (g_state.blockReads) {
      // Returns 0 once PreDeinit has run, logging ReadReturn.
      g_changed.wait(lock, [] { return g_state.preDeinitSeen; });
      lock.unlock();
      // Stay inside a little after the wake-up (no clock involved): a device
      // manager that calls _Deinit without waiting for us does it meanwhile.
      for (int i = 0; i < 1000; ++i) std::this_thread::yield();
      Record("ReadReturn", open);
      return 0;
    }
  }
  static const char kData[] = "hello";
  // Copies at most five bytes of hello, without its null.
  DWORD n = std::min<DWORD>(count, 5);
  std::memcpy(buffer, kData, n);
  return n;
}

DWORD Write(DWORD_PTR open, LPCVOID buffer, DWORD count) {
  Record("Write", open);
  std::lock_guard<std::mutex> lock(g_lock);
  g_state.seen.written.append(static_cast<const char*>(buffer), count);
  return count;
}

DWORD Seek(DWORD_PTR open, LONG amount, DWORD type) {
  Record("Seek", open);
  return static_cast<DWORD>(amount) + type;
}

BOOL IoControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inLen, PBYTE out, DWORD outLen,
               PDWORD actual) {
  Record("IOControl", open);
  if (code == kIoctlEcho) {
    // Echo fails when the output buffer is shorter than the input.
    if (outLen < inLen) return FALSE;
    std::memcpy(out, in, inLen);
    if (actual) *actual = inLen;
    return TRUE;
  }
  if (code == kIoctlDeactivate) {
    HANDLE target;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      target = g_state.target;
    }
    // Called without the lock, since deactivation runs PreDeinit and Deinit, which take it; Loaded
    // read right after shows whether the library was unloaded during the call.
    BOOL result = DeactivateDevice(target);
    int loaded = Loaded();
    std::lock_guard<std::mutex> lock(g_lock);
    g_state.seen.deactivateResult = result;
    g_state.seen.loadedAfterDeactivate = loaded;
    return TRUE;
  }
  // Any other code fails.
  return FALSE;
}

void PowerUp(DWORD_PTR dev) { Record("PowerUp", dev); }
void PowerDown(DWORD_PTR dev) { Record("PowerDown", dev); }

void LibraryLoaded() {
  std::lock_guard<std::mutex> lock(g_lock);
  ++g_state.loaded;
}

void LibraryUnloaded() {
  // The key's presence at unload is kept as keyAtUnload.
  bool present = ActiveKeyPresent();
  std::lock_guard<std::mutex> lock(g_lock);
  --g_state.loaded;
  g_state.seen.keyAtUnload = present;
}

}  // namespace fakedrv
