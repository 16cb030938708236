// Threads: suspended start, resume counts, exit codes, and the forced end.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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

// What a forced end must leave alone: the C++ objects on the blocked
// thread's stack and the sections it holds.
struct Victim {
  Gate gate;
  HANDLE neverSet = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CRITICAL_SECTION held;     // the victim holds this one (twice) while blocked
  CRITICAL_SECTION blocker;  // the test holds this one
  std::atomic<bool> destroyed{false};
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
  struct OnDestroy {
    Victim* v;
    ~OnDestroy() { v->destroyed = true; }
  } onDestroy{v};
  // Owns heap memory from a parked stack: the leak checker must not see it.
  std::vector<int> owned(1000, 7);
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
  v->returned = owned.size() == 1000;
  return 0;
}

// TryEnterCriticalSection from a thread of its own: 1 when it got the
// section (and left it again).
DWORD OtherThreadGets(CRITICAL_SECTION* cs) {
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* section = static_cast<CRITICAL_SECTION*>(p);
        const BOOL got = TryEnterCriticalSection(section);
        if (got) LeaveCriticalSection(section);
        return got ? 1 : 0;
      },
      cs, 0, nullptr);
  return JoinThread(t);
}

class KernelForcedEnd : public KernelTest, public ::testing::WithParamInterface<Blocking> {};

// TerminateThread ends a thread blocked in any of the kernel's blocking
// calls where it is: the exit code is the one given, no destructor on its
// stack runs and it never returns into its routine, the sections it owns
// stay owned, a section it waited for is not taken by it, the end is
// reported with the thread's id, and the kernel stays usable.
TEST_P(KernelForcedEnd, StopsBlockedThreadWhereItIs) {
  kernel_host::ClearDebugOutput();
  auto v = std::make_unique<Victim>();
  v->how = GetParam();
  EnterCriticalSection(&v->blocker);
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, VictimRoutine, v.get(), 0, &id);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(v->gate.started, 5000), WAIT_OBJECT_0);

  ASSERT_TRUE(TerminateThread(t, 77));
  ASSERT_TRUE(TerminateThread(t, 78)) << "a second request changes nothing";
  EXPECT_EQ(JoinThread(t), 77u);
  EXPECT_FALSE(v->destroyed);
  EXPECT_FALSE(v->returned);
  char line[64];
  std::snprintf(line, sizeof line, "kernel: TerminateThread thread 0x%x,", (unsigned)id);
  const std::string out = kernel_host::DebugOutputUtf8();
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find("kernel: TerminateThread", out.find(line) + 1), std::string::npos)
      << "one line for both requests: " << out;

  EXPECT_EQ(OtherThreadGets(&v->held), 0u) << "the ended thread still owns it";
  LeaveCriticalSection(&v->blocker);
  EXPECT_EQ(OtherThreadGets(&v->blocker), 1u) << "the waiter never took it";

  // Nothing of the kernel is left locked or broken.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE waiter = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(p, 5000); }, ev, 0,
      nullptr);
  EXPECT_TRUE(SetEvent(ev));
  EXPECT_EQ(JoinThread(waiter), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(ev));

  // Deleting the section the parked thread owns is a misuse, and harmless.
  const uint64_t misuse = kernel_host::MisuseCount();
  v.reset();
  EXPECT_EQ(kernel_host::MisuseCount() - misuse, 1u);
  ExpectMisuse(1);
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

// A section left owned by a thread ended by force blocks the next thread
// that enters it, for good; ending that waiter by force works too, and
// leaves the section with its first owner.
TEST_F(KernelThreads, SectionOfAnEndedThreadBlocksTheNextOwner) {
  struct Ctx {
    CRITICAL_SECTION cs;
    HANDLE owned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE entering = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> entered{false};
  } ctx;
  InitializeCriticalSection(&ctx.cs);
  HANDLE owner = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* c = static_cast<Ctx*>(p);
        EnterCriticalSection(&c->cs);
        SetEvent(c->owned);
        Sleep(INFINITE);
        return 0;
      },
      &ctx, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(ctx.owned, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(TerminateThread(owner, 1));
  EXPECT_EQ(JoinThread(owner), 1u);

  HANDLE next = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* c = static_cast<Ctx*>(p);
        SetEvent(c->entering);
        EnterCriticalSection(&c->cs);
        c->entered = true;
        LeaveCriticalSection(&c->cs);
        return 0;
      },
      &ctx, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(ctx.entering, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(next, 100), WAIT_TIMEOUT) << "it must wait for ever";
  ASSERT_TRUE(TerminateThread(next, 2));
  EXPECT_EQ(JoinThread(next), 2u);
  EXPECT_FALSE(ctx.entered);
  EXPECT_EQ(OtherThreadGets(&ctx.cs), 0u);

  DeleteCriticalSection(&ctx.cs);  // still owned by the first thread
  ExpectMisuse(1);
  CloseHandle(ctx.owned);
  CloseHandle(ctx.entering);
}

// A thread terminated while it runs outside the kernel goes on until its
// next kernel call, whichever it is, and stops there before that call does
// anything: it never returns from it, and a leave it was about to make does
// not happen.
TEST_F(KernelThreads, ForcedEndOfRunningThreadTakesEffectAtItsNextKernelCall) {
  struct Ctx {
    int call = 0;
    std::atomic<bool> go{false};
    std::atomic<bool> spinning{false};
    std::atomic<bool> passedCall{false};
    HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // set: a wait would not block
    CRITICAL_SECTION cs;
  };
  const char* const kCalls[] = {"WaitForSingleObject", "SetEvent", "LeaveCriticalSection",
                                "GetTickCount"};
  for (int call = 0; call < 4; ++call) {
    SCOPED_TRACE(kCalls[call]);
    Ctx ctx;
    ctx.call = call;
    InitializeCriticalSection(&ctx.cs);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto* c = static_cast<Ctx*>(p);
          EnterCriticalSection(&c->cs);
          c->spinning = true;
          while (!c->go) {
          }
          switch (c->call) {
            case 0: WaitForSingleObject(c->ev, 0); break;
            case 1: SetEvent(c->ev); break;
            case 2: LeaveCriticalSection(&c->cs); break;
            case 3: GetTickCount(); break;
          }
          c->passedCall = true;
          if (c->call != 2) LeaveCriticalSection(&c->cs);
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
    EXPECT_FALSE(ctx.passedCall);
    EXPECT_EQ(OtherThreadGets(&ctx.cs), 0u) << "the section stays with the ended thread";
    DeleteCriticalSection(&ctx.cs);
    ExpectMisuse(1);
    CloseHandle(ctx.ev);
  }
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
