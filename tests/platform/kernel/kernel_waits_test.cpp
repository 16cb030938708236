// Waits under contention: hand-over of signals between threads, objects
// closed while waited on, handles repeated in a wait.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/platform/kernel/kernel_test_support.h"

namespace {

using KernelWaits = KernelTest;

struct StressCase {
  const char* name;
  int threads;
  int events;    // auto-reset events that carry the tokens
  int tokens;    // fewer than events, so a free event is always there
  int setSize;   // token events in each thread's wait
  DWORD waitMs;  // INFINITE, or short so that time-outs race the sets
  bool repeat;   // every token event listed twice in the wait
  bool noise;    // a manual-reset event at the last index, set and reset by one more thread
  friend void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }
};

class KernelWaitStress : public KernelTest, public ::testing::WithParamInterface<StressCase> {};

constexpr long kConsumptions = 20000;

struct Board {
  const StressCase* c = nullptr;
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE noise = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> events;
  // Whether the test put a token into the event and nobody has taken it
  // out: no set ever meets a set event, so every set is one signal.
  std::unique_ptr<std::atomic<bool>[]> occupied;
  std::atomic<long> consumed{0};
  std::atomic<long> takenTwice{0};
  std::atomic<long> timeouts{0};
  std::atomic<long> unexpected{0};
  std::atomic<long> noiseHits{0};
  ~Board() {
    for (HANDLE h : events) CloseHandle(h);
    CloseHandle(stop);
    CloseHandle(done);
    CloseHandle(noise);
  }
};

struct Worker {
  Board* board;
  int first;  // first token event of its wait
  uint32_t seed;
};

DWORD StressWorker(LPVOID p) {
  auto* w = static_cast<Worker*>(p);
  Board& b = *w->board;
  const StressCase& c = *b.c;
  // Index 0 is the stop; then the token events; then the noise.
  std::vector<HANDLE> set{b.stop};
  std::vector<int> eventOf{-1};
  for (int pass = 0; pass < (c.repeat ? 2 : 1); ++pass) {
    for (int k = 0; k < c.setSize; ++k) {
      const int e = (w->first + k) % c.events;
      set.push_back(b.events[e]);
      eventOf.push_back(e);
    }
  }
  const DWORD noiseIndex = static_cast<DWORD>(set.size());
  if (c.noise) set.push_back(b.noise);
  uint32_t seed = w->seed;
  for (;;) {
    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(set.size()), set.data(), FALSE,
                                           c.waitMs);
    if (r == WAIT_OBJECT_0) return 0;
    if (r == WAIT_TIMEOUT) {
      ++b.timeouts;
      continue;
    }
    if (c.noise && r == WAIT_OBJECT_0 + noiseIndex) {
      ++b.noiseHits;
      continue;
    }
    if (r <= WAIT_OBJECT_0 || r >= WAIT_OBJECT_0 + noiseIndex) {
      ++b.unexpected;
      return 1;
    }
    // A handle listed twice answers with its first index only.
    if (r > WAIT_OBJECT_0 + static_cast<DWORD>(c.setSize)) ++b.unexpected;
    const int e = eventOf[r - WAIT_OBJECT_0];
    if (!b.occupied[e].exchange(false)) ++b.takenTwice;
    if (++b.consumed == kConsumptions) SetEvent(b.done);
    // Hand the token on to a free event, anywhere.
    for (;;) {
      seed = seed * 1103515245u + 12345u;
      const int next = static_cast<int>((seed >> 16) % c.events);
      bool expected = false;
      if (b.occupied[next].compare_exchange_strong(expected, true)) {
        SetEvent(b.events[next]);
        break;
      }
    }
  }
}

DWORD NoiseWorker(LPVOID p) {
  auto* b = static_cast<Board*>(p);
  while (WaitForSingleObject(b->stop, 0) == WAIT_TIMEOUT) {
    SetEvent(b->noise);
    Sleep(0);
    ResetEvent(b->noise);
    Sleep(1);
  }
  return 0;
}

// Threads hand auto-reset signals round over overlapping waits: no signal
// is taken twice, none is lost (every token ends up in exactly one set
// event), and with waits without limit none of the hand-overs stalls.
TEST_P(KernelWaitStress, EverySignalIsTakenOnceAndNoneIsLost) {
  const StressCase& c = GetParam();
  ASSERT_LT(c.tokens, c.events);
  ASSERT_GE(c.threads + c.setSize - 1, c.events) << "every event must be in some wait";
  Board b;
  b.c = &c;
  b.occupied = std::make_unique<std::atomic<bool>[]>(c.events);
  for (int e = 0; e < c.events; ++e) {
    b.events.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    b.occupied[e] = e < c.tokens;
    if (e < c.tokens) {
      ASSERT_TRUE(SetEvent(b.events[e]));
    }
  }
  std::vector<Worker> workers(c.threads);
  std::vector<HANDLE> threads;
  for (int t = 0; t < c.threads; ++t) {
    workers[t] = {&b, t % c.events, 0x9E3779B9u * static_cast<uint32_t>(t + 1)};
    threads.push_back(CreateThread(nullptr, 0, StressWorker, &workers[t], 0, nullptr));
    ASSERT_NE(threads.back(), nullptr);
  }
  if (c.noise) threads.push_back(CreateThread(nullptr, 0, NoiseWorker, &b, 0, nullptr));

  EXPECT_EQ(WaitForSingleObject(b.done, 60000), WAIT_OBJECT_0)
      << "stalled after " << b.consumed << " hand-overs: a wake-up was lost";
  ASSERT_TRUE(SetEvent(b.stop));
  for (HANDLE t : threads) EXPECT_EQ(JoinThread(t), 0u);

  EXPECT_EQ(b.takenTwice, 0);
  EXPECT_EQ(b.unexpected, 0);
  if (c.waitMs == INFINITE) {
    EXPECT_EQ(b.timeouts, 0);
  }
  if (c.noise) {
    EXPECT_GT(b.noiseHits, 0) << "no set of the manual-reset event reached a waiter";
  }
  int inEvents = 0;
  for (int e = 0; e < c.events; ++e) {
    SCOPED_TRACE(e);
    const bool signaled = WaitForSingleObject(b.events[e], 0) == WAIT_OBJECT_0;
    EXPECT_EQ(signaled, b.occupied[e].load());
    inEvents += signaled;
  }
  EXPECT_EQ(inEvents, c.tokens);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, KernelWaitStress,
    ::testing::Values(
        // One token: a single lost hand-over stops everything.
        StressCase{"oneTokenPairs", 4, 4, 1, 2, INFINITE, false, false},
        StressCase{"oneTokenOneEventEach", 4, 4, 1, 1, INFINITE, false, false},
        StressCase{"manyTokensWideWaits", 6, 5, 3, 3, INFINITE, false, false},
        StressCase{"repeatedHandles", 4, 4, 2, 2, INFINITE, true, false},
        // Time-outs end waits while sets hand signals to them.
        StressCase{"shortTimeouts", 6, 4, 2, 2, 1, false, false},
        // A manual-reset event set and reset meanwhile lets every waiter
        // through without taking a token.
        StressCase{"manualNoise", 4, 4, 2, 2, INFINITE, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Several waits on one object are all let through by one set of a
// manual-reset event and by the end of a thread.
TEST_F(KernelWaits, ManualSetAndThreadEndReleaseEveryWaiter) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE target = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(p, 5000) == WAIT_OBJECT_0 ? 5 : 6; },
      release, 0, nullptr);
  ASSERT_NE(target, nullptr);
  struct Case {
    const char* what;
    HANDLE object;
    HANDLE trigger;  // set to release the object's waiters
  } cases[] = {{"manual event", manual, manual}, {"thread", target, release}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HANDLE> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.push_back(CreateThread(
          nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(p, INFINITE); },
          c.object, 0, nullptr));
    }
    ASSERT_TRUE(SetEvent(c.trigger));
    for (HANDLE w : waiters) EXPECT_EQ(JoinThread(w), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(c.object, 0), WAIT_OBJECT_0) << "stays signaled";
  }
  EXPECT_EQ(JoinThread(target), 5u);
  CloseHandle(manual);
  CloseHandle(release);
}

struct CloseCase {
  const char* name;
  bool closeThread;  // else the event at index 0
  DWORD waitMs;
  DWORD expected;
  friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
};

class KernelCloseWhileWaited : public KernelTest,
                               public ::testing::WithParamInterface<CloseCase> {};

struct CloseCtx {
  HANDLE handles[2] = {};
  DWORD waitMs = 0;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> release{false};  // ends the target thread, through no handle
  std::atomic<bool> finished{false};  // the target no longer touches this
  DWORD result = 0;
  DWORD error = 0;
};

// A handle closed while a wait holds it: the wait goes on with the object
// it found. An event that can no longer be set leaves the wait to its other
// objects or its time-out; a thread whose handle is gone still ends it. The
// handle itself is gone for everyone else at once.
TEST_P(KernelCloseWhileWaited, WaitKeepsTheObjectItFound) {
  const CloseCase& c = GetParam();
  bool passed = false;
  // The close may come before the wait has found its objects; then the wait
  // rightly fails, and the case is tried again.
  for (int attempt = 0; attempt < 5 && !passed; ++attempt) {
    CloseCtx ctx;
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE closed;
    if (c.closeThread) {
      closed = CreateThread(
          nullptr, 0,
          [](LPVOID p) -> DWORD {
            auto* x = static_cast<CloseCtx*>(p);
            while (!x->release) Sleep(1);
            x->finished = true;
            return 0;
          },
          &ctx, 0, nullptr);
      ctx.handles[0] = other;
      ctx.handles[1] = closed;
    } else {
      closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      ctx.handles[0] = closed;
      ctx.handles[1] = other;
    }
    ctx.waitMs = c.waitMs;
    HANDLE waiter = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto* x = static_cast<CloseCtx*>(p);
          SetEvent(x->ready);
          x->result = WaitForMultipleObjects(2, x->handles, FALSE, x->waitMs);
          x->error = GetLastError();
          return 0;
        },
        &ctx, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(ctx.ready, 5000), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(waiter, 50), WAIT_TIMEOUT) << "the wait ended by itself";
    ASSERT_TRUE(CloseHandle(closed));
    if (!c.closeThread) {
      EXPECT_FALSE(SetEvent(closed)) << "the handle is gone";
      ExpectMisuse(1);
    }
    if (c.closeThread) {
      ctx.release = true;
    } else if (c.expected == WAIT_OBJECT_0 + 1) {
      ASSERT_TRUE(SetEvent(other));
    }
    EXPECT_EQ(JoinThread(waiter), 0u);
    if (ctx.result == WAIT_FAILED && ctx.error == ERROR_INVALID_HANDLE) {
      ExpectMisuse(1);  // the close came first
    } else {
      EXPECT_EQ(ctx.result, c.expected);
      passed = true;
    }
    ctx.release = true;
    while (c.closeThread && !ctx.finished) Sleep(1);
    CloseHandle(other);
    CloseHandle(ctx.ready);
  }
  EXPECT_TRUE(passed) << "the close always came before the wait";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KernelCloseWhileWaited,
    ::testing::Values(CloseCase{"eventThenOtherSet", false, INFINITE, WAIT_OBJECT_0 + 1},
                      CloseCase{"eventThenTimeout", false, 1000, WAIT_TIMEOUT},
                      CloseCase{"threadThenItEnds", true, INFINITE, WAIT_OBJECT_0 + 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A wait that lists a handle twice is satisfied with the handle's lowest
// index and leaves nothing of itself behind on it: a later set of that
// handle, while the same thread waits on other objects, stays with the
// handle.
TEST_F(KernelWaits, RepeatedHandleLeavesNoTraceAfterTheWait) {
  struct Ctx {
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE c = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE steps[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr),
                       CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    DWORD first = 0;
    DWORD second = 0;
  } ctx;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* x = static_cast<Ctx*>(p);
        const HANDLE repeated[] = {x->b, x->a, x->b, x->a};
        SetEvent(x->steps[0]);
        x->first = WaitForMultipleObjects(4, repeated, FALSE, INFINITE);
        SetEvent(x->steps[1]);
        const HANDLE others[] = {x->c, x->b};
        x->second = WaitForMultipleObjects(2, others, FALSE, 5000);
        return 0;
      },
      &ctx, 0, nullptr);
  for (HANDLE step : ctx.steps) {
    ASSERT_EQ(WaitForSingleObject(step, 5000), WAIT_OBJECT_0);
    // Gives the thread time to block, so that the set is handed to a
    // listed wait rather than found by the wait's first look.
    EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(ctx.a));
  }
  ASSERT_TRUE(SetEvent(ctx.b));
  EXPECT_EQ(JoinThread(t), 0u);
  EXPECT_EQ(ctx.first, WAIT_OBJECT_0 + 1) << "the lowest index of the handle";
  EXPECT_EQ(ctx.second, WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(ctx.a, 0), WAIT_OBJECT_0) << "nobody took the second set";
  EXPECT_EQ(WaitForSingleObject(ctx.b, 0), WAIT_TIMEOUT);
  for (HANDLE h : {ctx.a, ctx.b, ctx.c, ctx.steps[0], ctx.steps[1]}) CloseHandle(h);
}

}  // namespace
