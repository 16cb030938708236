// Kernel objects of the stand-in: the handle table, events, waits, threads,
// critical sections, sleeps, the tick count and the thread's last error.
//
// No lock covers the whole process. The handle table is split in shards,
// each behind a reader/writer lock that guards only the lookup; every
// object (event, thread) has its own mutex over its signal and the list of
// threads waiting on it.
//
// A wait locks all of its objects together (in address order, so that two
// waits never deadlock), tests them in index order, and when none is
// signaled lists itself on each of them and blocks on its own thread's
// condition. Whoever makes an object signaled hands it straight to a
// listed waiter: it claims the waiter's wait word (ThreadRecord::waitState)
// by compare-exchange, so a waiter is satisfied once, by one object, and an
// auto-reset event is consumed only when a claim succeeds; otherwise it
// stays signaled. The object that wins takes the waiter off its list; the
// waiter takes itself off the others. A waiter that times out or is ended
// by force claims its own word the same way, so a signal never goes to a
// wait that has already given up.
//
// A forced end (TerminateThread) is a request that the target notices in
// the kernel call it is blocked in, or at its next one; there it stops for
// good: it marks its handle signaled and parks, so nothing on its stack is
// destroyed and the sections it owns stay owned.
//
// Lock order: handle shard, then object mutexes (by address), then a
// thread's waitMutex. A thread's blockMutex comes before a section's mutex.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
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

// A thread listed on an object, with the lowest index the object has in
// that thread's wait.
struct Waiter {
  ThreadRecord* thread;
  DWORD index;
};

struct KernelObject {
  explicit KernelObject(Kind k) : kind(k) {}
  virtual ~KernelObject() = default;
  const Kind kind;
  std::mutex m;
  // Threads blocked in a wait that includes this object, in the order they
  // came (m).
  std::vector<Waiter> waiters;
};

struct EventObject final : KernelObject {
  EventObject(bool manual, bool initial)
      : KernelObject(Kind::Event), manualReset(manual), signaled(initial) {}
  const bool manualReset;
  bool signaled;  // m
};

struct HostHandleObject final : KernelObject {
  explicit HostHandleObject(std::shared_ptr<kernel_host::HostObject> o)
      : KernelObject(Kind::Host), object(std::move(o)) {}
  std::shared_ptr<kernel_host::HostObject> object;
};

// Values of ThreadRecord::waitState besides the index that satisfied a wait.
constexpr uint32_t kIdle = 0xFFFFFFF0u;         // not in a wait
constexpr uint32_t kWaiting = 0xFFFFFFF1u;      // blocked, anyone may claim it
constexpr uint32_t kTimedOut = 0xFFFFFFF2u;     // claimed by the waiter itself
constexpr uint32_t kInterrupted = 0xFFFFFFF3u;  // claimed by TerminateThread

// One per thread that calls in, made by CreateThread or not. Only threads of
// CreateThread sit in the handle table and can be ended by force. As an
// object, it is signaled once the thread has ended.
struct ThreadRecord final : KernelObject {
  ThreadRecord() : KernelObject(Kind::Thread) {}
  enum class State { Created, Running, Ended };

  DWORD id = 0;
  LPTHREAD_START_ROUTINE routine = nullptr;
  LPVOID parameter = nullptr;

  // m.
  State state = State::Created;
  DWORD suspendCount = 0;
  DWORD exitCode = STILL_ACTIVE;
  DWORD terminateCode = 0;

  // Set under m, read anywhere.
  std::atomic<bool> terminateRequested{false};

  // The thread's own wait: kWaiting while it is blocked in a wait or sleep,
  // then whoever claims it first writes the outcome. The condition is
  // notified after a claim; waitMutex only closes the gap between the
  // waiter's test and its sleep. A wait does not end while a claimer is
  // still in Claim (claimers), so that nothing notifies a thread that has
  // gone.
  std::atomic<uint32_t> waitState{kIdle};
  std::atomic<uint32_t> claimers{0};
  std::mutex waitMutex;
  std::condition_variable wake;

  // The critical section this thread waits to enter, so that a forced end
  // can wake it. Lock order: blockMutex, then the section's mutex.
  std::mutex blockMutex;
  CriticalSectionImpl* blockedOn = nullptr;

  // Ends the wait with the given outcome, unless it is over already.
  bool Claim(uint32_t outcome) {
    claimers.fetch_add(1);
    uint32_t expected = kWaiting;
    const bool claimed = waitState.compare_exchange_strong(expected, outcome);
    if (claimed) {
      { std::lock_guard<std::mutex> g(waitMutex); }
      wake.notify_one();
    }
    claimers.fetch_sub(1);
    return claimed;
  }
  // Waits out the claimers of a wait that has ended.
  void AwaitClaimers() {
    while (claimers.load() != 0) sched_yield();
  }
};

struct CriticalSectionImpl {
  std::mutex m;
  std::condition_variable cv;
  DWORD owner = 0;  // thread id, 0 when free
  DWORD count = 0;  // recursion depth of the owner
};

// Handle values grow by four, so consecutive handles land in consecutive
// shards.
constexpr size_t kShards = 16;

struct alignas(64) HandleShard {
  std::shared_mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> handles;
};

struct Kernel {
  HandleShard shards[kShards];
};

// Never destroyed: detached threads may still call in while the process
// runs its exit handlers.
Kernel& K() {
  static Kernel* kernel = new Kernel;
  return *kernel;
}

HandleShard& ShardOf(HANDLE h) {
  return K().shards[(reinterpret_cast<uintptr_t>(h) >> 2) % kShards];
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

// Satisfies every waiter of a signaled object that stays signaled, and
// takes them off its list (m held).
void ClaimAllLocked(KernelObject& object) {
  auto& w = object.waiters;
  w.erase(std::remove_if(w.begin(), w.end(), [](const Waiter& x) { return x.thread->Claim(x.index); }),
          w.end());
}

// Marks a thread ended and lets every wait on it through (m held).
void EndThreadLocked(ThreadRecord& record, DWORD code) {
  record.exitCode = code;
  record.state = ThreadRecord::State::Ended;
  ClaimAllLocked(record);
}

// The end of a thread ended by force: its handle becomes signaled with the
// exit code of the first TerminateThread, and the thread never runs again.
// Called with no lock held, so that nothing but the sections the thread
// owned stays taken. The parked thread keeps its stack, so what it points
// to stays reachable for the leak checker, and the process never waits for
// it at exit (it is detached).
[[noreturn]] void ParkForever() {
  ThreadRecord& self = *t_self;
  {
    std::lock_guard<std::mutex> lock(self.m);
    EndThreadLocked(self, self.terminateCode);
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

std::shared_ptr<KernelObject> Lookup(HANDLE h) {
  HandleShard& shard = ShardOf(h);
  std::shared_lock<std::shared_mutex> lock(shard.lock);
  auto it = shard.handles.find(reinterpret_cast<uintptr_t>(h));
  return it == shard.handles.end() ? nullptr : it->second;
}

template <typename T>
std::shared_ptr<T> LookupKind(HANDLE h, Kind kind) {
  auto object = Lookup(h);
  if (!object || object->kind != kind) return nullptr;
  return std::static_pointer_cast<T>(object);
}

// Runs fn on the object behind h while the handle's shard is held shared,
// so that the object outlives fn without a reference being taken. False
// when the handle is not open or not of the kind.
template <typename T, typename Fn>
bool WithObject(HANDLE h, Kind kind, Fn&& fn) {
  HandleShard& shard = ShardOf(h);
  std::shared_lock<std::shared_mutex> lock(shard.lock);
  auto it = shard.handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == shard.handles.end() || it->second->kind != kind) return false;
  fn(static_cast<T&>(*it->second));
  return true;
}

std::atomic<uint64_t> g_misuse{0};
std::atomic<uintptr_t> g_nextHandle{0x10000};

// Why a handle that is not (or not of the wanted kind) in the table was
// refused, for the misuse line.
std::string DescribeBadHandle(HANDLE h) {
  char text[96];
  const auto v = reinterpret_cast<uintptr_t>(h);
  if (auto object = Lookup(h)) {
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

// Reports a bad handle with no lock held (the debug sink may write to a
// slow descriptor).
void ReportBadHandle(const char* call, HANDLE h) { kernel_internal::Misuse(call, DescribeBadHandle(h)); }

// m held.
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

HANDLE Insert(std::shared_ptr<KernelObject> object) {
  const uintptr_t value = kernel_internal::NextHandleValue();
  HANDLE h = reinterpret_cast<HANDLE>(value);
  HandleShard& shard = ShardOf(h);
  std::unique_lock<std::shared_mutex> lock(shard.lock);
  shard.handles.emplace(value, std::move(object));
  return h;
}

// The objects of one wait, each once, in address order, with the lowest
// index it has in the wait.
class WaitSet {
 public:
  WaitSet(const std::shared_ptr<KernelObject>* objects, DWORD n) {
    for (DWORD i = 0; i < n; ++i) {
      KernelObject* o = objects[i].get();
      bool seen = false;
      for (DWORD j = 0; j < count_ && !seen; ++j) seen = entries_[j].object == o;
      if (!seen) entries_[count_++] = {o, i};
    }
    std::sort(entries_, entries_ + count_, [](const Entry& a, const Entry& b) {
      return std::less<KernelObject*>()(a.object, b.object);
    });
  }
  void LockAll() {
    for (DWORD j = 0; j < count_; ++j) entries_[j].object->m.lock();
  }
  void UnlockAll() {
    for (DWORD j = count_; j-- > 0;) entries_[j].object->m.unlock();
  }
  // Objects locked.
  void List(ThreadRecord* self) {
    for (DWORD j = 0; j < count_; ++j) entries_[j].object->waiters.push_back({self, entries_[j].index});
  }
  // Objects not locked: each is taken alone. The object that satisfied the
  // wait (outcome, its index) has taken the waiter off already.
  void Unlist(ThreadRecord* self, uint32_t outcome) {
    for (DWORD j = 0; j < count_; ++j) {
      if (entries_[j].index == outcome) continue;
      KernelObject& o = *entries_[j].object;
      std::lock_guard<std::mutex> g(o.m);
      auto it = std::find_if(o.waiters.begin(), o.waiters.end(),
                             [self](const Waiter& w) { return w.thread == self; });
      if (it != o.waiters.end()) o.waiters.erase(it);
    }
  }

 private:
  struct Entry {
    KernelObject* object;
    DWORD index;
  };
  Entry entries_[MAXIMUM_WAIT_OBJECTS];
  DWORD count_ = 0;
};

// Waits for any one of n objects; the lowest signaled index wins, and only
// the winner, if an auto-reset event, is consumed.
DWORD WaitAny(const char* call, DWORD n, const HANDLE* handles, DWORD ms) {
  ThreadRecord& self = CurrentThread();
  std::shared_ptr<KernelObject> objects[MAXIMUM_WAIT_OBJECTS];
  const bool forever = ms == INFINITE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);

  for (DWORD i = 0; i < n; ++i) {
    objects[i] = Lookup(handles[i]);
    if (!objects[i] || objects[i]->kind == Kind::Host) {
      ReportBadHandle(call, handles[i]);
      t_lastError = ERROR_INVALID_HANDLE;
      return WAIT_FAILED;
    }
  }
  WaitSet set(objects, n);

  // Tested and listed under all the locks at once: a set of any of the
  // objects comes either before the test or after the listing.
  set.LockAll();
  if (self.terminateRequested) {
    set.UnlockAll();
    return kTerminated;
  }
  for (DWORD i = 0; i < n; ++i) {
    if (IsSignaledLocked(*objects[i])) {
      if (objects[i]->kind == Kind::Event) {
        auto& event = static_cast<EventObject&>(*objects[i]);
        if (!event.manualReset) event.signaled = false;
      }
      set.UnlockAll();
      return WAIT_OBJECT_0 + i;
    }
  }
  if (!forever && (ms == 0 || Clock::now() >= deadline)) {
    set.UnlockAll();
    return WAIT_TIMEOUT;
  }
  // Published before the request is tested again: a TerminateThread either
  // is seen here or finds the wait to claim.
  self.waitState.store(kWaiting);
  if (self.terminateRequested) {
    self.waitState.store(kIdle);
    set.UnlockAll();
    return kTerminated;
  }
  set.List(&self);
  set.UnlockAll();

  {
    std::unique_lock<std::mutex> lock(self.waitMutex);
    while (self.waitState.load() == kWaiting) {
      if (forever) {
        self.wake.wait(lock);
      } else if (self.wake.wait_until(lock, deadline) == std::cv_status::timeout) {
        uint32_t expected = kWaiting;
        self.waitState.compare_exchange_strong(expected, kTimedOut);
      }
    }
  }
  const uint32_t outcome = self.waitState.exchange(kIdle);
  set.Unlist(&self, outcome);
  self.AwaitClaimers();
  if (outcome == kTimedOut) return WAIT_TIMEOUT;
  if (outcome == kInterrupted) return kTerminated;
  return WAIT_OBJECT_0 + outcome;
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
    std::lock_guard<std::mutex> lock(record->m);
    EndThreadLocked(*record, record->terminateCode);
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
  std::lock_guard<std::mutex> lock(record->m);
  // A forced end asked for while the routine was on its way out still wins.
  EndThreadLocked(*record, record->terminateRequested ? record->terminateCode : code);
  return nullptr;
}

// m held, or the record not yet shared.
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
  return Insert(std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE));
}

BOOL SetEvent(HANDLE hEvent) {
  StopIfEnded();
  const bool found = WithObject<EventObject>(hEvent, Kind::Event, [](EventObject& event) {
    std::lock_guard<std::mutex> lock(event.m);
    // A signaled event has no waiter left to satisfy.
    if (event.signaled) return;
    if (event.manualReset) {
      event.signaled = true;
      ClaimAllLocked(event);
      return;
    }
    // The first waiter still waiting takes the signal; the event is set
    // only when none does.
    auto& w = event.waiters;
    for (auto it = w.begin(); it != w.end(); ++it) {
      if (it->thread->Claim(it->index)) {
        w.erase(it);
        return;
      }
    }
    event.signaled = true;
  });
  if (!found) {
    ReportBadHandle("SetEvent", hEvent);
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  StopIfEnded();
  const bool found = WithObject<EventObject>(hEvent, Kind::Event, [](EventObject& event) {
    std::lock_guard<std::mutex> lock(event.m);
    event.signaled = false;
  });
  if (!found) {
    ReportBadHandle("ResetEvent", hEvent);
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  StopIfEnded();
  std::shared_ptr<KernelObject> object;
  {
    HandleShard& shard = ShardOf(hObject);
    std::unique_lock<std::shared_mutex> lock(shard.lock);
    auto it = shard.handles.find(reinterpret_cast<uintptr_t>(hObject));
    if (it != shard.handles.end()) {
      object = std::move(it->second);
      shard.handles.erase(it);
    }
  }
  if (!object) {
    ReportBadHandle("CloseHandle", hObject);
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  // Outside every kernel lock: OnClose may call back into the kernel. A wait
  // in progress keeps its own reference to the object.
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
  {
    // Not shared yet; StartThreadLocked's contract all the same.
    std::lock_guard<std::mutex> lock(record->m);
    if (record->suspendCount == 0 && !StartThreadLocked(record)) {
      t_lastError = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
  }
  if (lpThreadId) *lpThreadId = record->id;
  return Insert(record);
}

DWORD ResumeThread(HANDLE hThread) {
  StopIfEnded();
  auto record = LookupKind<ThreadRecord>(hThread, Kind::Thread);
  if (!record) {
    ReportBadHandle("ResumeThread", hThread);
    t_lastError = ERROR_INVALID_HANDLE;
    return 0xFFFFFFFFu;
  }
  std::lock_guard<std::mutex> lock(record->m);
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
  auto record = LookupKind<ThreadRecord>(hThread, Kind::Thread);
  if (!record) {
    ReportBadHandle("GetExitCodeThread", hThread);
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (!lpExitCode) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(record->m);
  *lpExitCode = record->state == ThreadRecord::State::Ended ? record->exitCode : STILL_ACTIVE;
  return TRUE;
}

BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode) {
  StopIfEnded();
  auto record = LookupKind<ThreadRecord>(hThread, Kind::Thread);
  if (!record) {
    ReportBadHandle("TerminateThread", hThread);
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  bool first;
  bool neverResumed;
  {
    std::lock_guard<std::mutex> lock(record->m);
    if (record->state == ThreadRecord::State::Ended) return TRUE;
    first = !record->terminateRequested;
    neverResumed = record->state == ThreadRecord::State::Created;
    if (first) {
      record->terminateCode = dwExitCode;
      record->terminateRequested = true;
    }
    // It never runs.
    if (neverResumed) EndThreadLocked(*record, dwExitCode);
  }
  // After the request is set: a wait that published itself before is
  // claimed here, one that comes later sees the request.
  if (!neverResumed) record->Claim(kInterrupted);
  const bool self = record.get() == t_self.get();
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
  // Nothing lists a sleeping thread: only TerminateThread claims its wait.
  self.waitState.store(kWaiting);
  if (!self.terminateRequested) {
    std::unique_lock<std::mutex> lock(self.waitMutex);
    auto claimed = [&self] { return self.waitState.load() != kWaiting; };
    if (dwMilliseconds == INFINITE) {
      self.wake.wait(lock, claimed);
    } else {
      self.wake.wait_until(lock, Clock::now() + std::chrono::milliseconds(dwMilliseconds), claimed);
    }
  }
  self.waitState.store(kIdle);
  if (self.terminateRequested) ParkForever();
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
  return Insert(std::make_shared<HostHandleObject>(std::move(object)));
}

std::shared_ptr<HostObject> LookupHostHandle(HANDLE h) {
  auto holder = LookupKind<HostHandleObject>(h, Kind::Host);
  return holder ? holder->object : nullptr;
}

size_t OpenHandleCount() {
  size_t n = 0;
  for (HandleShard& shard : K().shards) {
    std::shared_lock<std::shared_mutex> lock(shard.lock);
    n += shard.handles.size();
  }
  return n;
}

uint64_t MisuseCount() { return g_misuse.load(); }
void ResetMisuseCount() { g_misuse = 0; }

}  // namespace kernel_host
