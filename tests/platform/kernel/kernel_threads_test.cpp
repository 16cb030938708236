// Threads: suspended start, resume counts, exit codes, and the forced end.
#include <atomic>

#include "tests/platform/kernel/kernel_test_support.h"

namespace {

using KernelThreads = KernelTest;

struct Gate {
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> runs{0};
  ~Gate() {
    CloseHandle(started);
    CloseHandle(release);
  }
};

DWORD GatedRoutine(LPVOID p) {
  auto* gate = static_cast<Gate*>(p);
  ++gate->runs;
  SetEvent(gate->started);
  WaitForSingleObject(gate->release, INFINITE);
  return 1234;
}

// A suspended thread runs only once resumed; ResumeThread gives the
// previous count; the exit code is STILL_ACTIVE until the routine returns,
// and a wait on the thread's handle ends when it does.
TEST_F(KernelThreads, SuspendedThreadRunsAfterResumeAndReportsItsExitCode) {
  Gate gate;
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, GatedRoutine, &gate, CREATE_SUSPENDED, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);

  EXPECT_EQ(ResumeThread(t), 1u);
  ASSERT_EQ(WaitForSingleObject(gate.started, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ResumeThread(t), 0u) << "already running";
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  const HANDLE both[] = {gate.release, t};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);

  SetEvent(gate.release);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "an ended thread stays signaled";
  EXPECT_EQ(JoinThread(t), 1234u);
  EXPECT_EQ(gate.runs, 1);
}

// A thread terminated before it was ever resumed never runs its routine.
TEST_F(KernelThreads, TerminatedBeforeResumeNeverRuns) {
  Gate gate;
  HANDLE t = CreateThread(nullptr, 0, GatedRoutine, &gate, CREATE_SUSPENDED, nullptr);
  ASSERT_TRUE(TerminateThread(t, 55));
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(JoinThread(t), 55u);
  EXPECT_EQ(gate.runs, 0);
}

// What a forced end must undo: the blocked thread's C++ destructors run and
// the sections it held are given back.
struct Victim {
  Gate gate;
  HANDLE neverSet = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CRITICAL_SECTION held;     // the victim holds this one (twice) while blocked
  CRITICAL_SECTION blocker;  // the test holds this one
  std::atomic<bool> unwound{false};
  std::atomic<bool> returned{false};
  int how = 0;
  Victim() {
    InitializeCriticalSection(&held);
    InitializeCriticalSection(&blocker);
  }
  ~Victim() {
    DeleteCriticalSection(&held);
    DeleteCriticalSection(&blocker);
    CloseHandle(neverSet);
  }
};

enum Blocking { kWaitSingle, kWaitMultiple, kSleep, kEnterSection, kTimedWait, kInNoexcept };

// A wait inside a noexcept frame, as in a destructor.
void WaitNoexcept(HANDLE h) noexcept { WaitForSingleObject(h, INFINITE); }

DWORD VictimRoutine(LPVOID p) {
  auto* v = static_cast<Victim*>(p);
  struct OnUnwind {
    Victim* v;
    ~OnUnwind() { v->unwound = true; }
  } onUnwind{v};
  EnterCriticalSection(&v->held);
  EnterCriticalSection(&v->held);
  SetEvent(v->gate.started);
  const HANDLE two[] = {v->neverSet, v->gate.release};
  switch (v->how) {
    case kWaitSingle:
      WaitForSingleObject(v->neverSet, INFINITE);
      break;
    case kWaitMultiple:
      WaitForMultipleObjects(2, two, FALSE, INFINITE);
      break;
    case kSleep:
      Sleep(INFINITE);
      break;
    case kEnterSection:
      EnterCriticalSection(&v->blocker);
      break;
    case kTimedWait:
      WaitForSingleObject(v->neverSet, 60000);
      break;
    case kInNoexcept:
      WaitNoexcept(v->neverSet);
      break;
  }
  v->returned = true;
  return 0;
}

class KernelForcedEnd : public KernelTest, public ::testing::WithParamInterface<Blocking> {};

// TerminateThread ends a thread blocked in any of the kernel's blocking
// calls: the exit code is the one given, destructors on its stack ran (up
// to a noexcept frame, where the rest is abandoned instead of aborting the
// process), its sections are free again, and the kernel stays usable.
TEST_P(KernelForcedEnd, EndsBlockedThreadCleanly) {
  Victim v;
  v.how = GetParam();
  EnterCriticalSection(&v.blocker);
  HANDLE t = CreateThread(nullptr, 0, VictimRoutine, &v, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(v.gate.started, 5000), WAIT_OBJECT_0);

  ASSERT_TRUE(TerminateThread(t, 77));
  ASSERT_TRUE(TerminateThread(t, 78)) << "a second request changes nothing";
  EXPECT_EQ(JoinThread(t), 77u);
  EXPECT_EQ(v.unwound, GetParam() != kInNoexcept);
  EXPECT_FALSE(v.returned);
  LeaveCriticalSection(&v.blocker);

  // The sections are free: another thread can take both.
  HANDLE checker = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* vv = static_cast<Victim*>(p);
        BOOL a = TryEnterCriticalSection(&vv->held);
        BOOL b = TryEnterCriticalSection(&vv->blocker);
        if (a) LeaveCriticalSection(&vv->held);
        if (b) LeaveCriticalSection(&vv->blocker);
        return a && b ? 1 : 0;
      },
      &v, 0, nullptr);
  EXPECT_EQ(JoinThread(checker), 1u);

  // Nothing of the kernel is left locked or broken.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE waiter = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(p, 5000); }, ev, 0,
      nullptr);
  EXPECT_TRUE(SetEvent(ev));
  EXPECT_EQ(JoinThread(waiter), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(ev));
}

std::string BlockingName(const ::testing::TestParamInfo<Blocking>& info) {
  static const char* const kNames[] = {"WaitSingle", "WaitMultiple", "Sleep",
                                       "EnterSection", "TimedWait",    "InNoexcept"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Blocked, KernelForcedEnd,
                         ::testing::Values(kWaitSingle, kWaitMultiple, kSleep, kEnterSection,
                                           kTimedWait, kInNoexcept),
                         BlockingName);

// A thread terminated while it runs outside the kernel goes on until its
// next wait, and ends there without returning from it.
TEST_F(KernelThreads, ForcedEndOfRunningThreadTakesEffectAtItsNextWait) {
  struct Ctx {
    std::atomic<bool> go{false};
    std::atomic<bool> spinning{false};
    std::atomic<bool> passedWait{false};
    HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // set: would not block
  } ctx;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* c = static_cast<Ctx*>(p);
        c->spinning = true;
        while (!c->go) {
        }
        WaitForSingleObject(c->ev, 0);
        c->passedWait = true;
        return 0;
      },
      &ctx, 0, nullptr);
  while (!ctx.spinning) {
  }
  ASSERT_TRUE(TerminateThread(t, 9));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE) << "still running outside the kernel";
  ctx.go = true;
  EXPECT_EQ(JoinThread(t), 9u);
  EXPECT_FALSE(ctx.passedWait);
  CloseHandle(ctx.ev);
}

// A thread may end itself by force; a handle closed while its thread runs
// does not stop it.
TEST_F(KernelThreads, SelfTerminationAndEarlyClose) {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> after{false};
  struct Ctx {
    HANDLE done;
    std::atomic<bool>* after;
    HANDLE self = nullptr;
    HANDLE selfReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  } ctx{done, &after};
  ctx.self = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* c = static_cast<Ctx*>(p);
        WaitForSingleObject(c->selfReady, INFINITE);
        TerminateThread(c->self, 3);
        *c->after = true;
        return 0;
      },
      &ctx, 0, nullptr);
  SetEvent(ctx.selfReady);
  EXPECT_EQ(JoinThread(ctx.self), 3u);
  EXPECT_FALSE(after);

  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return SetEvent(p) ? 0 : 1; }, done,
      CREATE_SUSPENDED, nullptr);
  ResumeThread(t);
  EXPECT_TRUE(CloseHandle(t));
  EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
  CloseHandle(done);
  CloseHandle(ctx.selfReady);
}

}  // namespace
