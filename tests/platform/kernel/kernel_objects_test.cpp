// Events, waits, handles, critical sections, last error, system information.
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "tests/platform/kernel/kernel_test_support.h"

namespace {

using KernelObjects = KernelTest;

DWORD PollOne(HANDLE h) { return WaitForSingleObject(h, 0); }

// Wait-any: the lowest signaled index wins, and only that event, when
// auto-reset, is consumed; a manual-reset winner stays set.
TEST_F(KernelObjects, WaitAnyLowestIndexWinsAndConsumesOnlyTheWinner) {
  HANDLE autoA = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE autoB = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE set[] = {manual, autoA, autoB};

  ASSERT_TRUE(SetEvent(autoB));
  ASSERT_TRUE(SetEvent(autoA));
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(PollOne(autoA), WAIT_TIMEOUT) << "the winner is consumed";
  EXPECT_EQ(PollOne(autoB), WAIT_OBJECT_0) << "a loser keeps its signal";

  ASSERT_TRUE(SetEvent(autoB));
  ASSERT_TRUE(SetEvent(manual));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(PollOne(autoB), WAIT_OBJECT_0);

  ASSERT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_TIMEOUT);
  for (HANDLE h : set) EXPECT_TRUE(CloseHandle(h));
}

struct ResetCase {
  const char* name;
  BOOL manual;
  BOOL initial;
  DWORD secondPoll;  // after one successful wait
  friend void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }
};

class KernelEventReset : public KernelTest, public ::testing::WithParamInterface<ResetCase> {};

// A manual-reset event stays set through waits; an auto-reset one lets
// exactly one wait through. Initial state counts as a set.
TEST_P(KernelEventReset, SignalSurvivesWaitsOnlyWhenManual) {
  const ResetCase& c = GetParam();
  HANDLE ev = CreateEventW(nullptr, c.manual, c.initial, nullptr);
  ASSERT_NE(ev, nullptr);
  if (!c.initial) {
    EXPECT_EQ(PollOne(ev), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(ev));
    ASSERT_TRUE(SetEvent(ev));  // a second set does not count twice
  }
  EXPECT_EQ(PollOne(ev), WAIT_OBJECT_0);
  EXPECT_EQ(PollOne(ev), c.secondPoll);
  ASSERT_TRUE(ResetEvent(ev));
  EXPECT_EQ(PollOne(ev), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(ev));
}

INSTANTIATE_TEST_SUITE_P(Kinds, KernelEventReset,
                         ::testing::Values(ResetCase{"manual", TRUE, FALSE, WAIT_OBJECT_0},
                                           ResetCase{"auto", FALSE, FALSE, WAIT_TIMEOUT},
                                           ResetCase{"manualInitial", TRUE, TRUE, WAIT_OBJECT_0},
                                           ResetCase{"autoInitial", FALSE, TRUE, WAIT_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

// A set from another thread releases a waiter blocked without limit, with
// the index of the event that was set; each auto-reset set wakes one wait.
TEST_F(KernelObjects, SetFromAnotherThreadReleasesBlockedWait) {
  HANDLE events[] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                     CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  struct Ctx {
    HANDLE* events;
    HANDLE ready;
    DWORD results[3];
  } ctx{events, ready, {}};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* c = static_cast<Ctx*>(p);
        for (DWORD& r : c->results) {
          SetEvent(c->ready);
          r = WaitForMultipleObjects(2, c->events, FALSE, INFINITE);
        }
        return 0;
      },
      &ctx, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  const int order[] = {1, 0, 1};
  for (int which : order) {
    ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(SetEvent(events[which]));
  }
  EXPECT_EQ(JoinThread(thread), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ctx.results[i], WAIT_OBJECT_0 + order[i]) << i;
  for (HANDLE h : events) CloseHandle(h);
  CloseHandle(ready);
}

// Timed waits and sleeps last at least their time and end by themselves;
// GetTickCount follows the same clock.
TEST_F(KernelObjects, TimedWaitsAndSleepLastTheirTime) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const HANDLE two[] = {ev, ev};
  constexpr DWORD kMs = 30;
  struct Case {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"single", [&] { EXPECT_EQ(WaitForSingleObject(ev, kMs), WAIT_TIMEOUT); }},
      {"multiple", [&] { EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, kMs), WAIT_TIMEOUT); }},
      {"sleep", [&] { Sleep(kMs); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD tick = GetTickCount();
    auto start = std::chrono::steady_clock::now();
    c.run();
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(kMs));
    EXPECT_GE(GetTickCount() - tick, kMs - 1);  // tick granularity
  }
  CloseHandle(ev);
}

// Bad arguments of a wait are error 87; 64 handles are allowed.
TEST_F(KernelObjects, WaitArgumentErrorsAreInvalidParameter) {
  HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, ev);
  struct Case {
    const char* what;
    DWORD count;
    const HANDLE* handles;
    BOOL waitAll;
  } cases[] = {
      {"count 0", 0, many.data(), FALSE},
      {"count 65", MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE},
      {"null array", 1, nullptr, FALSE},
      {"wait all", 2, many.data(), TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(kPoisonError);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // The set event at index 63 is found.
  std::vector<HANDLE> full(MAXIMUM_WAIT_OBJECTS);
  for (auto& h : full) h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetEvent(full.back());
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, full.data(), FALSE, 0),
            WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS - 1);
  for (HANDLE h : full) CloseHandle(h);
  CloseHandle(ev);
}

struct Host : kernel_host::HostObject {
  std::atomic<int> closes{0};
  size_t handlesSeenAtClose = 0;
  void OnClose() override {
    ++closes;
    // Calls into the kernel: would deadlock if OnClose ran under its lock.
    handlesSeenAtClose = kernel_host::OpenHandleCount();
  }
};

// Null, closed, bogus and wrong-kind handles fail with error 6 in every
// call, never crash; a closed value is not handed out again.
TEST_F(KernelObjects, BadHandlesGiveInvalidHandle) {
  HANDLE closedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(closedEvent));
  std::vector<HANDLE> fresh;
  for (int i = 0; i < 100; ++i) fresh.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  for (HANDLE h : fresh) EXPECT_NE(h, closedEvent);

  auto host = std::make_shared<Host>();
  HANDLE hostHandle = kernel_host::CreateHostHandle(host);
  HANDLE thread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr,
                               CREATE_SUSPENDED, nullptr);
  const HANDLE bad[] = {nullptr, closedEvent, reinterpret_cast<HANDLE>(0x1234),
                        INVALID_HANDLE_VALUE};
  for (HANDLE h : bad) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
    auto expectError6 = [](const char* call) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << call;
      SetLastError(kPoisonError);
    };
    SetLastError(kPoisonError);
    EXPECT_FALSE(SetEvent(h));
    expectError6("SetEvent");
    EXPECT_FALSE(ResetEvent(h));
    expectError6("ResetEvent");
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    expectError6("WaitForSingleObject");
    const HANDLE mixed[] = {fresh[0], h};
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
    expectError6("WaitForMultipleObjects");
    EXPECT_EQ(ResumeThread(h), 0xFFFFFFFFu);
    expectError6("ResumeThread");
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(h, &code));
    expectError6("GetExitCodeThread");
    EXPECT_FALSE(TerminateThread(h, 1));
    expectError6("TerminateThread");
    EXPECT_FALSE(CloseHandle(h));
    expectError6("CloseHandle");
    EXPECT_EQ(kernel_host::LookupHostHandle(h), nullptr);
  }
  // Wrong kinds: an event is no thread, a host object is neither event nor
  // waitable, a thread is no event.
  SetLastError(kPoisonError);
  EXPECT_EQ(ResumeThread(fresh[0]), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(hostHandle));
  EXPECT_EQ(WaitForSingleObject(hostHandle, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(thread));
  EXPECT_EQ(kernel_host::LookupHostHandle(fresh[0]), nullptr);

  ASSERT_TRUE(TerminateThread(thread, 0));
  CloseHandle(thread);
  CloseHandle(hostHandle);
  for (HANDLE h : fresh) CloseHandle(h);
  // Eight calls for each bad handle, and the four of the wrong kind.
  ExpectMisuse(8 * std::size(bad) + 4);
}

// A host object is found through its handle until CloseHandle, which calls
// OnClose once, after the handle is gone and outside the kernel lock.
TEST_F(KernelObjects, HostHandleLifetime) {
  auto host = std::make_shared<Host>();
  const size_t before = kernel_host::OpenHandleCount();
  HANDLE h = kernel_host::CreateHostHandle(host);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(kernel_host::OpenHandleCount(), before + 1);
  EXPECT_EQ(kernel_host::LookupHostHandle(h), host);
  EXPECT_EQ(host->closes, 0);
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(host->closes, 1);
  EXPECT_EQ(host->handlesSeenAtClose, before);
  EXPECT_EQ(kernel_host::LookupHostHandle(h), nullptr);
  EXPECT_FALSE(CloseHandle(h));
  ExpectMisuse(1);
  EXPECT_EQ(host->closes, 1);
  EXPECT_EQ(kernel_host::CreateHostHandle(nullptr), nullptr);
}

// Runs a routine on a thread of CreateThread and gives its exit code.
DWORD OnOtherThread(DWORD (*routine)(LPVOID), LPVOID arg) {
  return JoinThread(CreateThread(nullptr, 0, routine, arg, 0, nullptr));
}

DWORD TryEnterAndLeave(LPVOID p) {
  auto* section = static_cast<CRITICAL_SECTION*>(p);
  const BOOL got = TryEnterCriticalSection(section);
  if (got) LeaveCriticalSection(section);
  return got ? 1 : 0;
}

struct MisuseCase {
  const char* call;  // the name the line gives
  // Makes the one misuse and checks that its result is what the call gives
  // without the report.
  std::function<void()> misuse;
};

// Each kind of kernel misuse keeps its result and is reported by one line
// "kernel: misuse <call>: ..." and one count; a use the platform accepts is
// never reported (the fixture holds every other case to no misuse).
TEST_F(KernelObjects, EachMisuseIsReportedOnceAndKeepsItsResult) {
  auto expectInvalidHandle = [] {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  };
  auto closedEvent = [] {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(CloseHandle(h));
    return h;
  };
  const MisuseCase cases[] = {
      {"CloseHandle",
       [&] {
         EXPECT_FALSE(CloseHandle(closedEvent()));
         expectInvalidHandle();
       }},
      {"SetEvent",
       [&] {
         EXPECT_FALSE(SetEvent(closedEvent()));
         expectInvalidHandle();
       }},
      {"ResetEvent",
       [&] {
         EXPECT_FALSE(ResetEvent(closedEvent()));
         expectInvalidHandle();
       }},
      {"WaitForSingleObject",
       [&] {
         EXPECT_EQ(WaitForSingleObject(closedEvent(), 0), WAIT_FAILED);
         expectInvalidHandle();
       }},
      {"WaitForMultipleObjects",
       [&] {
         HANDLE good = CreateEventW(nullptr, TRUE, TRUE, nullptr);
         const HANDLE two[] = {good, closedEvent()};
         EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, INFINITE), WAIT_FAILED)
             << "not even a signaled partner makes the wait go through";
         expectInvalidHandle();
         CloseHandle(good);
       }},
      {"ResumeThread",
       [&] {
         EXPECT_EQ(ResumeThread(closedEvent()), 0xFFFFFFFFu);
         expectInvalidHandle();
       }},
      {"GetExitCodeThread",
       [&] {
         DWORD code = 0xBDBDBDBD;
         EXPECT_FALSE(GetExitCodeThread(closedEvent(), &code));
         EXPECT_EQ(code, 0xBDBDBDBDu);
         expectInvalidHandle();
       }},
      {"TerminateThread",
       [&] {
         EXPECT_FALSE(TerminateThread(closedEvent(), 1));
         expectInvalidHandle();
       }},
      {"LeaveCriticalSection",  // of a section nobody owns
       [&] {
         CRITICAL_SECTION cs;
         InitializeCriticalSection(&cs);
         LeaveCriticalSection(&cs);
         EXPECT_EQ(OnOtherThread(TryEnterAndLeave, &cs), 1u);
         DeleteCriticalSection(&cs);
       }},
      {"LeaveCriticalSection",  // by a thread that is not the owner
       [&] {
         CRITICAL_SECTION cs;
         InitializeCriticalSection(&cs);
         EnterCriticalSection(&cs);
         OnOtherThread(
             [](LPVOID p) -> DWORD {
               LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(p));
               return 0;
             },
             &cs);
         EXPECT_EQ(OnOtherThread(TryEnterAndLeave, &cs), 0u) << "the owner keeps it";
         LeaveCriticalSection(&cs);
         EXPECT_EQ(OnOtherThread(TryEnterAndLeave, &cs), 1u);
         DeleteCriticalSection(&cs);
       }},
      {"DeleteCriticalSection",  // while its owner still holds it
       [&] {
         CRITICAL_SECTION cs;
         InitializeCriticalSection(&cs);
         EnterCriticalSection(&cs);
         DeleteCriticalSection(&cs);
       }},
      {"thread end",  // a thread that returns owning a section
       [&] {
         // Deleting it would be a second misuse: it is kept, reachable, to the
         // end of the process.
         static CRITICAL_SECTION* const cs = new CRITICAL_SECTION;
         InitializeCriticalSection(cs);
         OnOtherThread(
             [](LPVOID p) -> DWORD {
               EnterCriticalSection(static_cast<CRITICAL_SECTION*>(p));
               return 0;
             },
             cs);
         EXPECT_EQ(OnOtherThread(TryEnterAndLeave, cs), 0u) << "nothing gives it back";
       }},
      {"FreeLibrary",
       [&] {
         HMODULE m = reinterpret_cast<HMODULE>(0x1234);
         EXPECT_FALSE(FreeLibrary(m));
         expectInvalidHandle();
       }},
      {"GetProcAddressW",
       [&] {
         EXPECT_EQ(GetProcAddressW(reinterpret_cast<HMODULE>(0x1234), u"Any"), nullptr);
         expectInvalidHandle();
       }},
  };
  ResetMisuse();
  for (const MisuseCase& c : cases) {
    SCOPED_TRACE(c.call);
    kernel_host::ClearDebugOutput();
    const uint64_t before = kernel_host::MisuseCount();
    SetLastError(kPoisonError);
    c.misuse();
    EXPECT_EQ(kernel_host::MisuseCount() - before, 1u);
    const std::string out = kernel_host::DebugOutputUtf8();
    const std::string line = std::string("kernel: misuse ") + c.call + ": ";
    EXPECT_EQ(out.rfind(line, 0), 0u) << out;
    EXPECT_EQ(out.find("kernel: misuse", 1), std::string::npos) << "one line only: " << out;
    ExpectMisuse(1);
  }
  // Counted from the reset on.
  EXPECT_EQ(kernel_host::MisuseCount(), std::size(cases));
}

// The owner enters again; another thread gets the section only after the
// owner's last leave.
TEST_F(KernelObjects, CriticalSectionIsRecursive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  auto otherTryEnter = [&cs] {
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto* section = static_cast<CRITICAL_SECTION*>(p);
          BOOL got = TryEnterCriticalSection(section);
          if (got) LeaveCriticalSection(section);
          return static_cast<DWORD>(got);
        },
        &cs, 0, nullptr);
    return JoinThread(t);
  };
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  EXPECT_EQ(otherTryEnter(), static_cast<DWORD>(FALSE)) << "still held once";
  LeaveCriticalSection(&cs);
  EXPECT_EQ(otherTryEnter(), static_cast<DWORD>(TRUE));
  DeleteCriticalSection(&cs);
}

// Threads contending for one section never overlap inside it.
TEST_F(KernelObjects, CriticalSectionExcludes) {
  struct Shared {
    CRITICAL_SECTION cs;
    int inside = 0;
    int overlaps = 0;
    long counter = 0;
  } shared;
  InitializeCriticalSection(&shared.cs);
  std::vector<HANDLE> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto* s = static_cast<Shared*>(p);
          for (int n = 0; n < 20000; ++n) {
            EnterCriticalSection(&s->cs);
            if (++s->inside != 1) ++s->overlaps;
            ++s->counter;
            --s->inside;
            LeaveCriticalSection(&s->cs);
          }
          return 0;
        },
        &shared, 0, nullptr));
  }
  for (HANDLE t : threads) JoinThread(t);
  EXPECT_EQ(shared.overlaps, 0);
  EXPECT_EQ(shared.counter, 4 * 20000);
  DeleteCriticalSection(&shared.cs);
}

// The last error belongs to the thread that set it, for threads of
// CreateThread and for threads the kernel did not make.
TEST_F(KernelObjects, LastErrorIsPerThread) {
  SetLastError(kPoisonError);
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        DWORD initial = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
        return initial == 0 && GetLastError() == ERROR_ACCESS_DENIED ? 1 : 0;
      },
      nullptr, 0, nullptr);
  EXPECT_EQ(JoinThread(t), 1u);
  DWORD seenByForeign = 1;
  std::thread foreign([&] {
    seenByForeign = GetLastError();
    SetLastError(ERROR_GEN_FAILURE);
  });
  foreign.join();
  EXPECT_EQ(seenByForeign, 0u);
  EXPECT_EQ(GetLastError(), kPoisonError);
}

// Both give the old value; a compare-exchange writes only on a match. Four
// threads adding through compare-exchange lose no update.
TEST_F(KernelObjects, InterlockedCallsGiveTheOldValueAndLoseNoUpdate) {
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 5), 9);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);

  volatile LONG sum = 0;
  constexpr int kThreads = 4, kAdds = 20000;
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        LONG seen;
        do {
          seen = InterlockedCompareExchange(&sum, 0, 0);
        } while (InterlockedCompareExchange(&sum, seen + 1, seen) != seen);
      }
    });
  }
  for (auto& a : adders) a.join();
  EXPECT_EQ(sum, kThreads * kAdds);
}

// Buffer sizing follows the page size that tests set.
TEST_F(KernelObjects, PageSizeIsSettable) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwPageSize, 4096u);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  kernel_host::SetPageSize(16384);
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwPageSize, 16384u);
  kernel_host::SetPageSize(4096);
}

}  // namespace
