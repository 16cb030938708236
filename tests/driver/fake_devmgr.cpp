/*
 * Keeps the fake device manager's state in globals behind one mutex. ActivateDeviceEx and
 * DeactivateDevice append to the records, and the test's setters replace the fail set and the
 * hooks. Each hook is copied under the lock and called only after the lock is released.
 */
#include "tests/driver/fake_devmgr.h"

#include <devload.h>

#include <cstdint>
#include <mutex>

namespace fake_devmgr {
namespace {

std::mutex g_mutex;
std::vector<Activation> g_activations;
std::vector<HANDLE> g_deactivations;
std::set<std::u16string> g_failKeys;
std::function<void(LPVOID)> g_onActivate;
std::function<void(HANDLE)> g_onDeactivate;
// Reset leaves this counter alone, so activation handles stay distinct across the tests of one
// process.
uintptr_t g_nextHandle = 0x7000;

}  // namespace

void Reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_activations.clear();
  g_deactivations.clear();
  g_failKeys.clear();
  g_onActivate = nullptr;
  g_onDeactivate = nullptr;
}

std::vector<Activation> Activations() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_activations;
}

std::vector<HANDLE> Deactivations() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_deactivations;
}

void FailKeys(const std::set<std::u16string>& keys) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_failKeys = keys;
}

void OnActivate(std::function<void(LPVOID)> hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_onActivate = std::move(hook);
}

void OnDeactivate(std::function<void(HANDLE)> hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_onDeactivate = std::move(hook);
}

}  // namespace fake_devmgr

using namespace fake_devmgr;

HANDLE ActivateDeviceEx(LPCWSTR lpszDevKey, LPCVOID, DWORD, LPVOID lpvParam) {
  std::function<void(LPVOID)> hook;
  HANDLE handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A null key is recorded as an empty key and is matched against the fail set that way.
    std::u16string key = lpszDevKey != nullptr ? lpszDevKey : u"";
    if (g_failKeys.count(key) == 0) {
      handle = reinterpret_cast<HANDLE>(g_nextHandle++);
      hook = g_onActivate;
    }
    // Failed activations are recorded too, with a null handle, and they never reach the hook.
    g_activations.push_back(Activation{key, lpvParam, handle});
  }
  // The hook runs outside the lock, so it can call back into this fake without blocking on the
  // non-recursive mutex.
  if (hook) hook(lpvParam);
  return handle;
}

BOOL DeactivateDevice(HANDLE hDevice) {
  std::function<void(HANDLE)> hook;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_deactivations.push_back(hDevice);
    hook = g_onDeactivate;
  }
  if (hook) hook(hDevice);
  return TRUE;
}
