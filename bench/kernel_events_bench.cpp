// The kernel stand-in's events as the driver's threads use them: two
// threads ping-pong over a pair of auto-reset events, one round trip per
// iteration (a set and a wait on each side). With several benchmark
// threads each runs its own pair at once, sharing nothing but the kernel:
// how well the kernel lets unrelated waits run side by side.
//
// "Single" waits with WaitForSingleObject; "Any" waits on the event and a
// stop event with WaitForMultipleObjects, as the driver's worker threads
// do. round_trips/s is the sum over all pairs. The program exits with 1
// when a wait gave a wrong result or a pair could not be set up.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <atomic>

namespace {

std::atomic<bool> g_failed{false};

struct Pair {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool waitAny = false;
  HANDLE partner = nullptr;

  explicit Pair(bool any) : waitAny(any) {
    partner = CreateThread(nullptr, 0, Partner, this, 0, nullptr);
  }
  ~Pair() {
    SetEvent(stop);
    WaitForSingleObject(partner, INFINITE);
    CloseHandle(partner);
    CloseHandle(ping);
    CloseHandle(pong);
    CloseHandle(stop);
  }
  bool Ok() const { return ping && pong && stop && partner; }

  // Answers every ping with a pong until stopped.
  static DWORD Partner(LPVOID p) {
    auto* pair = static_cast<Pair*>(p);
    const HANDLE waits[] = {pair->stop, pair->ping};
    for (;;) {
      const DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0 + 1) {
        if (r != WAIT_OBJECT_0) g_failed = true;
        return 0;
      }
      SetEvent(pair->pong);
    }
  }

  // One round trip, seen from the benchmark's thread.
  bool RoundTrip() {
    SetEvent(ping);
    if (!waitAny) return WaitForSingleObject(pong, INFINITE) == WAIT_OBJECT_0;
    const HANDLE waits[] = {stop, pong};
    return WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
  }
};

void PingPong(benchmark::State& state, bool waitAny) {
  Pair pair(waitAny);
  if (!pair.Ok()) {
    g_failed = true;
    state.SkipWithError("could not make the events or the partner thread");
    return;
  }
  for (auto _ : state) {
    if (!pair.RoundTrip()) {
      g_failed = true;
      state.SkipWithError("a wait gave the wrong result");
      break;
    }
  }
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PingPongSingle(benchmark::State& state) { PingPong(state, false); }
void BM_PingPongAny(benchmark::State& state) { PingPong(state, true); }

BENCHMARK(BM_PingPongSingle)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_PingPongAny)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
