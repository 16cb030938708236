// Kernel objects of the stand-in: the handle table, events, waits, threads,
// critical sections, sleeps, the tick count and the thread's last error.
//
// One kernel lock guards the handle table and the state of every event and
// thread. A thread blocks on its own condition (ThreadRecord::wake) with the
// kernel lock; whoever makes an object signaled wakes the threads listed on
// it. A forced end (TerminateThread) is a request that the target notices
// in its next wait, sleep or contended EnterCriticalSection; it then leaves
// through pthread_exit, whose unwinding runs the C++ destructors on its stack.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <csetjmp>
#include <exception>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/kernel/kernel_host.h"
#include "platform/kernel/kernel_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ThreadRecord;
struct CriticalSectionImpl;

enum class Kind { Event, Thread, Host };

struct KernelObject {
  explicit KernelObject(Kind k) : kind(k) {}
  virtual ~KernelObject() = default;
  const Kind kind;
  // Threads blocked in a wait that includes this object (kernel lock).
  std::vector<ThreadRecord*> waiters;
};

struct EventObject final : KernelObject {
  EventObject(bool manual, bool initial)
      : KernelObject(Kind::Event), manualReset(manual), signaled(initial) {}
  const bool manualReset;
  bool signaled;  // kernel lock
};

struct HostHandleObject final : KernelObject {
  explicit HostHandleObject(std::shared_ptr<kernel_host::HostObject> o)
      : KernelObject(Kind::Host), object(std::move(o)) {}
  std::shared_ptr<kernel_host::HostObject> object;
};

// One per thread that calls in, made by CreateThread or not. Only threads of
// CreateThread sit in the handle table and can be ended by force.
struct ThreadRecord final : KernelObject {
  ThreadRecord() : KernelObject(Kind::Thread) {}
  enum class State { Created, Running, Ended };

  DWORD id = 0;
  LPTHREAD_START_ROUTINE routine = nullptr;
  LPVOID parameter = nullptr;

  // Kernel lock.
  State state = State::Created;
  DWORD suspendCount = 0;
  DWORD exitCode = STILL_ACTIVE;
  DWORD terminateCode = 0;
  std::condition_variable wake;

  // Set under the kernel lock, read anywhere.
  std::atomic<bool> terminateRequested{false};

  // The critical section this thread waits to enter, so that a forced end
  // can wake it. Lock order: blockMutex, then the section's mutex.
  std::mutex blockMutex;
  CriticalSectionImpl* blockedOn = nullptr;
};

struct CriticalSectionImpl {
  std::mutex m;
  std::condition_variable cv;
  DWORD owner = 0;  // thread id, 0 when free
  DWORD count = 0;  // recursion depth of the owner
};

struct Kernel {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> handles;
};

// Never destroyed: detached threads may still call in while the process
// runs its exit handlers.
Kernel& K() {
  static Kernel* kernel = new Kernel;
  return *kernel;
}

std::atomic<DWORD> g_nextThreadId{0x1000};
std::atomic<DWORD> g_pageSize{4096};

thread_local DWORD t_lastError = 0;
thread_local DWORD t_threadId = 0;
thread_local std::shared_ptr<ThreadRecord> t_self;
// Critical sections this thread owns; a thread of CreateThread that ends
// (by force or not) gives back what it still holds.
thread_local std::vector<CriticalSectionImpl*> t_held;

// Set once a thread of CreateThread leaves by force; t_abandon is the way
// back to its start (see OnTerminate).
thread_local bool t_forcedExit = false;
thread_local sigjmp_buf* t_abandon = nullptr;

// Result of the internal wait when the thread must end by force.
constexpr DWORD kTerminated = 0xFFFFFFFEu;

DWORD CurrentId() {
  if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(1);
  return t_threadId;
}

ThreadRecord& CurrentThread() {
  if (!t_self) {
    t_self = std::make_shared<ThreadRecord>();
    t_self->id = CurrentId();
    t_self->state = ThreadRecord::State::Running;
  }
  return *t_self;
}

[[noreturn]] void ExitCurrentThread() {
  // Only threads of CreateThread are ever asked to end; pthread_exit
  // unwinds to ThreadMain, whose guard records the exit code.
  t_forcedExit = true;
  pthread_exit(nullptr);
}

// The unwinding of a forced end that meets a noexcept frame (a destructor
// waiting, say) calls std::terminate. Rather than abort the process, the
// thread abandons the frames left and goes straight back to ThreadMain, as
// the unwinder itself does when it reaches the thread's start.
std::terminate_handler g_previousTerminate = nullptr;

[[noreturn]] void OnTerminate() {
  if (t_forcedExit && t_abandon) siglongjmp(*t_abandon, 1);
  if (g_previousTerminate) g_previousTerminate();
  std::abort();
}

[[maybe_unused]] const bool g_terminateInstalled = [] {
  g_previousTerminate = std::set_terminate(OnTerminate);
  return true;
}();

std::shared_ptr<KernelObject> LookupLocked(HANDLE h) {
  auto& table = K().handles;
  auto it = table.find(reinterpret_cast<uintptr_t>(h));
  return it == table.end() ? nullptr : it->second;
}

template <typename T>
std::shared_ptr<T> LookupKindLocked(HANDLE h, Kind kind) {
  auto object = LookupLocked(h);
  if (!object || object->kind != kind) return nullptr;
  return std::static_pointer_cast<T>(object);
}

void WakeWaitersLocked(KernelObject& object) {
  for (ThreadRecord* t : object.waiters) t->wake.notify_one();
}

bool IsSignaledLocked(const KernelObject& object) {
  switch (object.kind) {
    case Kind::Event:
      return static_cast<const EventObject&>(object).signaled;
    case Kind::Thread:
      return static_cast<const ThreadRecord&>(object).state == ThreadRecord::State::Ended;
    case Kind::Host:
      break;
  }
  return false;
}

HANDLE InsertLocked(std::shared_ptr<KernelObject> object) {
  uintptr_t value = kernel_internal::NextHandleValue();
  K().handles.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

// Waits for any one of n objects; the lowest signaled index wins, and only
// the winner, if an auto-reset event, is consumed.
DWORD WaitAny(DWORD n, const HANDLE* handles, DWORD ms) {
  ThreadRecord& self = CurrentThread();
  std::shared_ptr<KernelObject> objects[MAXIMUM_WAIT_OBJECTS];
  const bool forever = ms == INFINITE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);

  std::unique_lock<std::mutex> lock(K().lock);
  for (DWORD i = 0; i < n; ++i) {
    objects[i] = LookupLocked(handles[i]);
    if (!objects[i] || objects[i]->kind == Kind::Host) {
      t_lastError = ERROR_INVALID_HANDLE;
      return WAIT_FAILED;
    }
  }
  bool listed = false;
  DWORD result;
  for (;;) {
    if (self.terminateRequested) {
      result = kTerminated;
      break;
    }
    DWORD hit = n;
    for (DWORD i = 0; i < n; ++i) {
      if (IsSignaledLocked(*objects[i])) {
        hit = i;
        break;
      }
    }
    if (hit < n) {
      if (objects[hit]->kind == Kind::Event) {
        auto& event = static_cast<EventObject&>(*objects[hit]);
        if (!event.manualReset) event.signaled = false;
      }
      result = WAIT_OBJECT_0 + hit;
      break;
    }
    if (!forever && Clock::now() >= deadline) {
      result = WAIT_TIMEOUT;
      break;
    }
    if (!listed) {
      for (DWORD i = 0; i < n; ++i) objects[i]->waiters.push_back(&self);
      listed = true;
    }
    if (forever) {
      self.wake.wait(lock);
    } else {
      self.wake.wait_until(lock, deadline);
    }
  }
  if (listed) {
    // One entry per listing, so a handle given twice is unlisted twice.
    for (DWORD i = 0; i < n; ++i) {
      auto& w = objects[i]->waiters;
      auto it = std::find(w.begin(), w.end(), &self);
      if (it != w.end()) w.erase(it);
    }
  }
  return result;
}

bool StartThreadLocked(const std::shared_ptr<ThreadRecord>& record);

// Runs at the very end of a thread of CreateThread, also when pthread_exit
// unwinds it: gives back held critical sections, records the exit code and
// wakes the threads waiting on its handle.
struct ThreadEndGuard {
  ThreadRecord* record;
  bool returned = false;
  DWORD returnCode = 0;
  ~ThreadEndGuard() {
    for (CriticalSectionImpl* cs : t_held) {
      {
        std::lock_guard<std::mutex> g(cs->m);
        cs->owner = 0;
        cs->count = 0;
      }
      cs->cv.notify_one();
    }
    t_held.clear();
    std::lock_guard<std::mutex> lock(K().lock);
    record->exitCode =
        record->terminateRequested || !returned ? record->terminateCode : returnCode;
    record->state = ThreadRecord::State::Ended;
    WakeWaitersLocked(*record);
  }
};

void* ThreadMain(void* arg) {
  std::shared_ptr<ThreadRecord> record = std::move(*static_cast<std::shared_ptr<ThreadRecord>*>(arg));
  delete static_cast<std::shared_ptr<ThreadRecord>*>(arg);
  t_self = record;
  t_threadId = record->id;
  ThreadEndGuard guard{record.get()};
  sigjmp_buf abandon;
  t_abandon = &abandon;
  // Ended by force between ResumeThread and its first instruction: the
  // routine never runs.
  if (sigsetjmp(abandon, 0) == 0 && !record->terminateRequested) {
    guard.returnCode = record->routine(record->parameter);
    guard.returned = true;
  }
  t_abandon = nullptr;
  return nullptr;
}

bool StartThreadLocked(const std::shared_ptr<ThreadRecord>& record) {
  record->state = ThreadRecord::State::Running;
  auto* arg = new std::shared_ptr<ThreadRecord>(record);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, ThreadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    record->state = ThreadRecord::State::Created;
    return false;
  }
  return true;
}

CriticalSectionImpl* Impl(LPCRITICAL_SECTION cs) {
  if (!cs || !cs->Internal) {
    std::fprintf(stderr, "cekernel: critical section used before InitializeCriticalSection\n");
    std::abort();
  }
  return static_cast<CriticalSectionImpl*>(cs->Internal);
}

void ForgetHeld(CriticalSectionImpl* cs) {
  auto it = std::find(t_held.rbegin(), t_held.rend(), cs);
  if (it != t_held.rend()) t_held.erase(std::next(it).base());
}

}  // namespace

namespace kernel_internal {
uintptr_t NextHandleValue() {
  static std::atomic<uintptr_t> next{0x10000};
  return next.fetch_add(4);
}
}  // namespace kernel_internal

// ---- events and waits -------------------------------------------------------

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR) {
  auto event = std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
  std::lock_guard<std::mutex> lock(K().lock);
  return InsertLocked(std::move(event));
}

BOOL SetEvent(HANDLE hEvent) {
  std::lock_guard<std::mutex> lock(K().lock);
  auto event = LookupKindLocked<EventObject>(hEvent, Kind::Event);
  if (!event) {
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  event->signaled = true;
  WakeWaitersLocked(*event);
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  std::lock_guard<std::mutex> lock(K().lock);
  auto event = LookupKindLocked<EventObject>(hEvent, Kind::Event);
  if (!event) {
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  event->signaled = false;
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  std::shared_ptr<KernelObject> object;
  {
    std::lock_guard<std::mutex> lock(K().lock);
    auto& table = K().handles;
    auto it = table.find(reinterpret_cast<uintptr_t>(hObject));
    if (it == table.end()) {
      t_lastError = ERROR_INVALID_HANDLE;
      return FALSE;
    }
    object = std::move(it->second);
    table.erase(it);
  }
  // Outside the kernel lock: OnClose may call back into the kernel.
  if (object->kind == Kind::Host) static_cast<HostHandleObject&>(*object).object->OnClose();
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles || bWaitAll) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return WAIT_FAILED;
  }
  DWORD result = WaitAny(nCount, lpHandles, dwMilliseconds);
  if (result == kTerminated) ExitCurrentThread();
  return result;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

// ---- threads ------------------------------------------------------------------

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto record = std::make_shared<ThreadRecord>();
  record->id = g_nextThreadId.fetch_add(1);
  record->routine = lpStartAddress;
  record->parameter = lpParameter;
  record->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
  std::lock_guard<std::mutex> lock(K().lock);
  if (record->suspendCount == 0 && !StartThreadLocked(record)) {
    t_lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  if (lpThreadId) *lpThreadId = record->id;
  return InsertLocked(record);
}

DWORD ResumeThread(HANDLE hThread) {
  std::lock_guard<std::mutex> lock(K().lock);
  auto record = LookupKindLocked<ThreadRecord>(hThread, Kind::Thread);
  if (!record) {
    t_lastError = ERROR_INVALID_HANDLE;
    return 0xFFFFFFFFu;
  }
  DWORD previous = record->suspendCount;
  if (previous > 0 && --record->suspendCount == 0 &&
      record->state == ThreadRecord::State::Created) {
    if (!StartThreadLocked(record)) {
      record->suspendCount = previous;
      t_lastError = ERROR_NOT_ENOUGH_MEMORY;
      return 0xFFFFFFFFu;
    }
  }
  return previous;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  std::lock_guard<std::mutex> lock(K().lock);
  auto record = LookupKindLocked<ThreadRecord>(hThread, Kind::Thread);
  if (!record) {
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (!lpExitCode) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  *lpExitCode = record->state == ThreadRecord::State::Ended ? record->exitCode : STILL_ACTIVE;
  return TRUE;
}

BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode) {
  std::unique_lock<std::mutex> lock(K().lock);
  auto record = LookupKindLocked<ThreadRecord>(hThread, Kind::Thread);
  if (!record) {
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  switch (record->state) {
    case ThreadRecord::State::Ended:
      return TRUE;
    case ThreadRecord::State::Created:
      // Never resumed: it never runs.
      record->terminateRequested = true;
      record->exitCode = dwExitCode;
      record->state = ThreadRecord::State::Ended;
      WakeWaitersLocked(*record);
      return TRUE;
    case ThreadRecord::State::Running:
      break;
  }
  if (!record->terminateRequested) {
    record->terminateCode = dwExitCode;
    record->terminateRequested = true;
  }
  record->wake.notify_one();
  const bool self = record.get() == t_self.get();
  lock.unlock();
  {
    std::lock_guard<std::mutex> g(record->blockMutex);
    if (CriticalSectionImpl* cs = record->blockedOn) {
      std::lock_guard<std::mutex> csLock(cs->m);
      cs->cv.notify_all();
    }
  }
  if (self) ExitCurrentThread();
  return TRUE;
}

DWORD GetCurrentThreadId(void) { return CurrentId(); }

void Sleep(DWORD dwMilliseconds) {
  ThreadRecord& self = CurrentThread();
  if (dwMilliseconds == 0) {
    if (self.terminateRequested) ExitCurrentThread();
    sched_yield();
    return;
  }
  bool terminated;
  {
    std::unique_lock<std::mutex> lock(K().lock);
    auto ended = [&self] { return self.terminateRequested.load(); };
    if (dwMilliseconds == INFINITE) {
      self.wake.wait(lock, ended);
    } else {
      self.wake.wait_until(lock, Clock::now() + std::chrono::milliseconds(dwMilliseconds), ended);
    }
    terminated = self.terminateRequested;
  }
  if (terminated) ExitCurrentThread();
}

DWORD GetTickCount(void) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
  return static_cast<DWORD>(ms.count());
}

// ---- critical sections --------------------------------------------------------

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  lpCriticalSection->Internal = new CriticalSectionImpl;
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection || !lpCriticalSection->Internal) return;
  auto* cs = static_cast<CriticalSectionImpl*>(lpCriticalSection->Internal);
  ForgetHeld(cs);
  delete cs;
  lpCriticalSection->Internal = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  CriticalSectionImpl* cs = Impl(lpCriticalSection);
  const DWORD me = CurrentId();
  std::unique_lock<std::mutex> lock(cs->m);
  if (cs->owner == me) {
    ++cs->count;
    return;
  }
  if (cs->owner != 0) {
    lock.unlock();
    ThreadRecord& self = CurrentThread();
    {
      std::lock_guard<std::mutex> g(self.blockMutex);
      self.blockedOn = cs;
    }
    lock.lock();
    while (cs->owner != 0 && !self.terminateRequested) cs->cv.wait(lock);
    const bool terminated = self.terminateRequested;
    if (!terminated) {
      cs->owner = me;
      cs->count = 1;
    } else if (cs->owner == 0) {
      // We may have taken the wake-up meant for the next thread in line.
      cs->cv.notify_one();
    }
    lock.unlock();
    {
      std::lock_guard<std::mutex> g(self.blockMutex);
      self.blockedOn = nullptr;
    }
    if (terminated) ExitCurrentThread();
    t_held.push_back(cs);
    return;
  }
  cs->owner = me;
  cs->count = 1;
  t_held.push_back(cs);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  CriticalSectionImpl* cs = Impl(lpCriticalSection);
  const DWORD me = CurrentId();
  std::lock_guard<std::mutex> lock(cs->m);
  if (cs->owner == me) {
    ++cs->count;
    return TRUE;
  }
  if (cs->owner != 0) return FALSE;
  cs->owner = me;
  cs->count = 1;
  t_held.push_back(cs);
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  CriticalSectionImpl* cs = Impl(lpCriticalSection);
  const DWORD me = CurrentId();
  {
    std::lock_guard<std::mutex> lock(cs->m);
    // A leave by a thread that does not own the section is ignored.
    if (cs->owner != me || cs->count == 0) return;
    if (--cs->count != 0) return;
    cs->owner = 0;
  }
  ForgetHeld(cs);
  cs->cv.notify_one();
}

// ---- system information and last error ----------------------------------------

void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
  if (!lpSystemInfo) return;
  *lpSystemInfo = SYSTEM_INFO{};
  lpSystemInfo->wProcessorArchitecture = 5;  // ARM, as on the device
  lpSystemInfo->dwPageSize = g_pageSize.load();
  lpSystemInfo->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  lpSystemInfo->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFEFFFF);
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  lpSystemInfo->dwNumberOfProcessors = cpus;
  lpSystemInfo->dwActiveProcessorMask = cpus >= sizeof(DWORD_PTR) * 8
                                            ? ~DWORD_PTR{0}
                                            : (DWORD_PTR{1} << cpus) - 1;
  lpSystemInfo->dwAllocationGranularity = 0x10000;
}

DWORD GetLastError(void) { return t_lastError; }
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

// ---- host controls ---------------------------------------------------------------

namespace kernel_host {

void SetPageSize(DWORD bytes) { g_pageSize = bytes ? bytes : 4096; }

HANDLE CreateHostHandle(std::shared_ptr<HostObject> object) {
  if (!object) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto holder = std::make_shared<HostHandleObject>(std::move(object));
  std::lock_guard<std::mutex> lock(K().lock);
  return InsertLocked(std::move(holder));
}

std::shared_ptr<HostObject> LookupHostHandle(HANDLE h) {
  std::lock_guard<std::mutex> lock(K().lock);
  auto holder = LookupKindLocked<HostHandleObject>(h, Kind::Host);
  return holder ? holder->object : nullptr;
}

size_t OpenHandleCount() {
  std::lock_guard<std::mutex> lock(K().lock);
  return K().handles.size();
}

}  // namespace kernel_host
