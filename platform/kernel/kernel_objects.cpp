// Kernel objects of the stand-in: the handle table, events, waits, threads,
// critical sections, sleeps, the tick count and the thread's last error.
//
// One kernel lock guards the handle table and the state of every event and
// thread. A thread blocks on its own condition (ThreadRecord::wake) with the
// kernel lock; whoever makes an object signaled wakes the threads listed on
// it. A forced end (TerminateThread) is a request that the target notices
// in the kernel call it is blocked in, or at its next one; there it stops
// for good: it marks its handle signaled and parks, so nothing on its stack
// is destroyed and the sections it owns stay owned.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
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
// Critical sections this thread owns, so that a thread that returns still
// holding one can be reported. Nothing gives them back.
thread_local std::vector<CriticalSectionImpl*> t_held;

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

void WakeWaitersLocked(KernelObject& object);

// The end of a thread ended by force: its handle becomes signaled with the
// exit code of the first TerminateThread, and the thread never runs again.
// Called with no lock held, so that nothing but the sections the thread
// owned stays taken. The parked thread keeps its stack, so what it points
// to stays reachable for the leak checker, and the process never waits for
// it at exit (it is detached).
[[noreturn]] void ParkForever() {
  ThreadRecord& self = *t_self;
  {
    std::lock_guard<std::mutex> lock(K().lock);
    self.exitCode = self.terminateCode;
    self.state = ThreadRecord::State::Ended;
    WakeWaitersLocked(self);
  }
  static std::mutex* parkMutex = new std::mutex;
  static std::condition_variable* never = new std::condition_variable;
  std::unique_lock<std::mutex> park(*parkMutex);
  for (;;) never->wait(park);
}

// Every kernel call of a thread that was asked to end stops it here, before
// it takes any lock. Threads not made by CreateThread are never asked.
inline void StopIfEnded() {
  if (t_self && t_self->terminateRequested) ParkForever();
}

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

std::atomic<uint64_t> g_misuse{0};
std::atomic<uintptr_t> g_nextHandle{0x10000};

// Why a handle that is not (or not of the wanted kind) in the table was
// refused, for the misuse line.
std::string DescribeBadHandleLocked(HANDLE h) {
  char text[96];
  const auto v = reinterpret_cast<uintptr_t>(h);
  if (auto object = LookupLocked(h)) {
    const char* kind = object->kind == Kind::Event    ? "event"
                       : object->kind == Kind::Thread ? "thread"
                                                      : "host";
    std::snprintf(text, sizeof text, "%s handle %#llx of the wrong kind", kind,
                  (unsigned long long)v);
  } else {
    const bool issued = v >= 0x10000 && v < g_nextHandle.load() && (v & 3) == 0;
    std::snprintf(text, sizeof text, "%s handle %#llx", issued ? "closed" : "never-issued",
                  (unsigned long long)v);
  }
  return text;
}

// Reports a bad handle: described under the kernel lock, printed after it
// is let go (the debug sink may write to a slow descriptor).
void ReportBadHandle(std::unique_lock<std::mutex>& lock, const char* call, HANDLE h) {
  const std::string why = DescribeBadHandleLocked(h);
  lock.unlock();
  kernel_internal::Misuse(call, why);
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
DWORD WaitAny(const char* call, DWORD n, const HANDLE* handles, DWORD ms) {
  ThreadRecord& self = CurrentThread();
  std::shared_ptr<KernelObject> objects[MAXIMUM_WAIT_OBJECTS];
  const bool forever = ms == INFINITE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);

  std::unique_lock<std::mutex> lock(K().lock);
  for (DWORD i = 0; i < n; ++i) {
    objects[i] = LookupLocked(handles[i]);
    if (!objects[i] || objects[i]->kind == Kind::Host) {
      ReportBadHandle(lock, call, handles[i]);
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

void* ThreadMain(void* arg) {
  std::shared_ptr<ThreadRecord> record = std::move(*static_cast<std::shared_ptr<ThreadRecord>*>(arg));
  delete static_cast<std::shared_ptr<ThreadRecord>*>(arg);
  t_self = record;
  t_threadId = record->id;
  // Ended by force between ResumeThread and its first instruction: the
  // routine never runs, and with nothing of it on the stack the thread may
  // simply end.
  if (record->terminateRequested) {
    std::lock_guard<std::mutex> lock(K().lock);
    record->exitCode = record->terminateCode;
    record->state = ThreadRecord::State::Ended;
    WakeWaitersLocked(*record);
    return nullptr;
  }
  const DWORD code = record->routine(record->parameter);
  if (!t_held.empty()) {
    // The sections stay owned by a thread that is gone, as on the device:
    // whoever enters one next waits for ever.
    char why[80];
    std::snprintf(why, sizeof why, "thread %#x returned owning %zu critical section(s)",
                  (unsigned)record->id, t_held.size());
    kernel_internal::Misuse("thread end", why);
  }
  std::lock_guard<std::mutex> lock(K().lock);
  // A forced end asked for while the routine was on its way out still wins.
  record->exitCode = record->terminateRequested ? record->terminateCode : code;
  record->state = ThreadRecord::State::Ended;
  WakeWaitersLocked(*record);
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
uintptr_t NextHandleValue() { return g_nextHandle.fetch_add(4); }

void Misuse(const char* call, const std::string& why) {
  g_misuse++;
  std::string line = std::string("kernel: misuse ") + call + ": " + why + "\r\n";
  std::u16string wide(line.begin(), line.end());
  NKDbgPrintfW(u"%s", wide.c_str());
}
}  // namespace kernel_internal

// ---- events and waits -------------------------------------------------------

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR) {
  StopIfEnded();
  auto event = std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
  std::lock_guard<std::mutex> lock(K().lock);
  return InsertLocked(std::move(event));
}

BOOL SetEvent(HANDLE hEvent) {
  StopIfEnded();
  std::unique_lock<std::mutex> lock(K().lock);
  auto event = LookupKindLocked<EventObject>(hEvent, Kind::Event);
  if (!event) {
    ReportBadHandle(lock, "SetEvent", hEvent);
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  event->signaled = true;
  WakeWaitersLocked(*event);
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  StopIfEnded();
  std::unique_lock<std::mutex> lock(K().lock);
  auto event = LookupKindLocked<EventObject>(hEvent, Kind::Event);
  if (!event) {
    ReportBadHandle(lock, "ResetEvent", hEvent);
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  event->signaled = false;
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  StopIfEnded();
  std::shared_ptr<KernelObject> object;
  {
    std::unique_lock<std::mutex> lock(K().lock);
    auto& table = K().handles;
    auto it = table.find(reinterpret_cast<uintptr_t>(hObject));
    if (it == table.end()) {
      ReportBadHandle(lock, "CloseHandle", hObject);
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

namespace {
DWORD Wait(const char* call, DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
           DWORD dwMilliseconds) {
  StopIfEnded();
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles || bWaitAll) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return WAIT_FAILED;
  }
  DWORD result = WaitAny(call, nCount, lpHandles, dwMilliseconds);
  if (result == kTerminated) ParkForever();
  return result;
}
}  // namespace

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
  return Wait("WaitForMultipleObjects", nCount, lpHandles, bWaitAll, dwMilliseconds);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return Wait("WaitForSingleObject", 1, &hHandle, FALSE, dwMilliseconds);
}

// ---- threads ------------------------------------------------------------------

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  StopIfEnded();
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
  StopIfEnded();
  std::unique_lock<std::mutex> lock(K().lock);
  auto record = LookupKindLocked<ThreadRecord>(hThread, Kind::Thread);
  if (!record) {
    ReportBadHandle(lock, "ResumeThread", hThread);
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
  StopIfEnded();
  std::unique_lock<std::mutex> lock(K().lock);
  auto record = LookupKindLocked<ThreadRecord>(hThread, Kind::Thread);
  if (!record) {
    ReportBadHandle(lock, "GetExitCodeThread", hThread);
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
  StopIfEnded();
  std::unique_lock<std::mutex> lock(K().lock);
  auto record = LookupKindLocked<ThreadRecord>(hThread, Kind::Thread);
  if (!record) {
    ReportBadHandle(lock, "TerminateThread", hThread);
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (record->state == ThreadRecord::State::Ended) return TRUE;
  const bool first = !record->terminateRequested;
  const bool neverResumed = record->state == ThreadRecord::State::Created;
  if (first) {
    record->terminateCode = dwExitCode;
    record->terminateRequested = true;
  }
  if (neverResumed) {
    // It never runs.
    record->exitCode = dwExitCode;
    record->state = ThreadRecord::State::Ended;
    WakeWaitersLocked(*record);
  } else {
    record->wake.notify_one();
  }
  const bool self = record.get() == t_self.get();
  lock.unlock();
  if (first) {
    // A forced end is a fault of whoever needed it: say so, so that a stop
    // that had to use one shows in the output.
    NKDbgPrintfW(u"kernel: TerminateThread thread 0x%x, exit code 0x%x, by thread 0x%x%s\r\n",
                 (unsigned)record->id, (unsigned)dwExitCode, (unsigned)CurrentId(),
                 neverResumed ? u" (never resumed)" : u"");
  }
  if (neverResumed) return TRUE;
  {
    std::lock_guard<std::mutex> g(record->blockMutex);
    if (CriticalSectionImpl* cs = record->blockedOn) {
      std::lock_guard<std::mutex> csLock(cs->m);
      cs->cv.notify_all();
    }
  }
  if (self) ParkForever();
  return TRUE;
}

DWORD GetCurrentThreadId(void) { return CurrentId(); }

void Sleep(DWORD dwMilliseconds) {
  ThreadRecord& self = CurrentThread();
  if (dwMilliseconds == 0) {
    if (self.terminateRequested) ParkForever();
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
  if (terminated) ParkForever();
}

DWORD GetTickCount(void) {
  StopIfEnded();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
  return static_cast<DWORD>(ms.count());
}

// No StopIfEnded here: on the platform these are single instructions, never
// a point where a thread can be ended.
LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  return std::atomic_ref<LONG>(*const_cast<LONG*>(Target)).exchange(Value);
}

LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
  std::atomic_ref<LONG>(*const_cast<LONG*>(Destination)).compare_exchange_strong(Comperand, Exchange);
  return Comperand;
}

// ---- critical sections --------------------------------------------------------

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  lpCriticalSection->Internal = new CriticalSectionImpl;
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection || !lpCriticalSection->Internal) return;
  auto* cs = static_cast<CriticalSectionImpl*>(lpCriticalSection->Internal);
  DWORD owner;
  {
    std::lock_guard<std::mutex> lock(cs->m);
    owner = cs->owner;
  }
  if (owner != 0) {
    char why[64];
    std::snprintf(why, sizeof why, "section still owned by thread %#x", (unsigned)owner);
    kernel_internal::Misuse("DeleteCriticalSection", why);
  }
  ForgetHeld(cs);
  delete cs;
  lpCriticalSection->Internal = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  StopIfEnded();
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
    if (terminated) ParkForever();
    t_held.push_back(cs);
    return;
  }
  cs->owner = me;
  cs->count = 1;
  t_held.push_back(cs);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  StopIfEnded();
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
  StopIfEnded();
  CriticalSectionImpl* cs = Impl(lpCriticalSection);
  const DWORD me = CurrentId();
  DWORD owner;
  {
    std::lock_guard<std::mutex> lock(cs->m);
    owner = cs->owner;
    if (owner == me && cs->count != 0) {
      if (--cs->count != 0) return;
      cs->owner = 0;
    }
  }
  if (owner != me) {
    // Changes nothing: the owner, if any, keeps the section.
    char why[80];
    std::snprintf(why, sizeof why, "thread %#x leaves a section %s", (unsigned)me,
                  owner == 0 ? "nobody owns" : "another thread owns");
    kernel_internal::Misuse("LeaveCriticalSection", why);
    return;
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

uint64_t MisuseCount() { return g_misuse.load(); }
void ResetMisuseCount() { g_misuse = 0; }

}  // namespace kernel_host
