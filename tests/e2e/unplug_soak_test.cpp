// The modem unplugged, round after round, at a random moment while two of
// its ports are busy: a reader blocked in ReadFile, a writer writing, and a
// thread changing line settings and DTR. Every call must come back, the
// handles, transfers and pipes must be where they were before the round,
// and the heap must not grow from round to round. A round that hangs ends
// the process with every thread's frames.
//
// CEDEV_SOAK_ROUNDS sets the rounds (the default is the build's bounded
// share), CEDEV_SOAK_SEED the seed; the seed is printed so that a failing
// run's choices (waits, ports, settings) can be made again;
// CEDEV_SOAK_TRACE=1 prints the heap after each round.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_SANITIZER_HEAP 1
#include <cstddef>
// The sanitizers' run-time counts what its allocator hands out; GCC ships
// no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#define SOAK_SANITIZER_HEAP 0
#include <malloc.h>
#endif

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>

#include "tests/e2e/com_fixture.h"
#include "tests/e2e/watchdog.h"

#ifndef CEDEV_SOAK_DEFAULT_ROUNDS
#define CEDEV_SOAK_DEFAULT_ROUNDS 100
#endif
// Sanitizer and emulator builds run several times slower.
#ifndef CEDEV_SOAK_SLOW
#define CEDEV_SOAK_SLOW 0
#endif
#ifndef CEDEV_SOAK_EMULATED
#define CEDEV_SOAK_EMULATED 0
#endif

namespace {

using namespace e2e;
using std::chrono::milliseconds;

// A round that takes longer hangs: the watchdog ends the process.
constexpr milliseconds kRoundBound{CEDEV_SOAK_SLOW ? 90000 : 20000};
// How long after the unplug returned a call in flight may still take.
constexpr milliseconds kCallBound{CEDEV_SOAK_SLOW ? 10000 : 2000};
// An unplug slower than this is worth a look (a wait that ran out): the
// threads' frames are printed, though it is no failure by itself.
constexpr milliseconds kSlowUnplug{CEDEV_SOAK_SLOW ? 2000 : 500};
// Rounds left out of the heap's trend (at most half of them): the first
// plug-ins fill the stand-ins' tables, the records the stack keeps of its
// latest gone devices and the allocator's caches.
constexpr uint64_t kWarmUpRounds = 50;
// The heap's growth a round, over the rounds after the warm-up, that fails
// the soak. The level at a round's end wanders by a few kilobytes either
// way (thread caches, allocator rounding); a least-squares slope averages
// that out to within some 250 bytes a round over 50 rounds (40 over 1000),
// a leak it does not: a leaked port, device or modem is kilobytes a round.
// Under the sanitizers the level also climbs some 230 bytes a round for
// good (the C library's blocks of exit handlers, which each load of the
// driver library adds to), so the limit there is higher.
constexpr double kHeapGrowthLimit = SOAK_SANITIZER_HEAP ? 1024 : 512;
// Fewer rounds after the warm-up give no trend worth the name.
constexpr size_t kHeapTrendRounds = 20;
// Bytes a round by which `heap` grows, by least squares.
double GrowthPerRound(const std::vector<size_t>& heap) {
  const double n = static_cast<double>(heap.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < heap.size(); ++i) {
    const double x = static_cast<double>(i);
    const double y = static_cast<double>(heap[i]);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d > 0 ? (n * sxy - sx * sy) / d : 0;
}

// Rounds whose failures are told in full; the rest are counted.
constexpr int kToldRounds = 5;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

// Bytes the program holds on the heap. Under a sanitizer its own allocator
// keeps the count; otherwise glibc's arenas and mapped chunks. Chunks in a
// thread's cache count as held, hence the tolerance.
size_t HeapInUse() {
#if SOAK_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// One busy thread of a round: it repeats its call until one fails, and
// says what went wrong, if anything.
struct Worker {
  std::string name;
  std::function<BOOL()> call;  // one COM call; sets the last error when it fails
  std::thread thread;
  std::atomic<bool> inCall{false};
  Clock::time_point lastReturn{};
  std::string fault;  // empty while all is well
};

// What the round's threads see of the unplug.
struct UnplugClock {
  std::atomic<bool> called{false};    // Unplug was called
  std::atomic<bool> returned{false};  // Unplug returned
};

void RunCalls(Worker& w, const UnplugClock& unplug) {
  for (;;) {
    const bool afterUnplug = unplug.returned.load();
    SetLastError(0xDEADBEEF);
    w.inCall = true;
    const BOOL ok = w.call();
    const DWORD error = GetLastError();
    w.inCall = false;
    w.lastReturn = Clock::now();
    if (ok) {
      if (afterUnplug) {
        w.fault = w.name + " succeeded on a port whose modem was unplugged";
        return;
      }
      continue;
    }
    if (!unplug.called.load()) {
      w.fault = w.name + " failed before the unplug, error " + std::to_string(error);
    } else if (afterUnplug && error != ERROR_DEVICE_REMOVED) {
      w.fault = w.name + " after the unplug failed with error " + std::to_string(error) +
                ", not ERROR_DEVICE_REMOVED";
    }
    return;
  }
}

struct LineSetting {
  DWORD baud;
  BYTE bits;
  BYTE parity;
  BYTE stopBits;
};
// Each one a line coding the modem takes.
constexpr LineSetting kSettings[] = {
    {300, 5, NOPARITY, ONESTOPBIT},       {1200, 5, ODDPARITY, ONE5STOPBITS},
    {9600, 6, EVENPARITY, ONESTOPBIT},    {19200, 7, MARKPARITY, TWOSTOPBITS},
    {57600, 7, SPACEPARITY, ONESTOPBIT},  {115200, 8, NOPARITY, ONESTOPBIT},
    {460800, 8, EVENPARITY, TWOSTOPBITS}, {3600000, 8, NOPARITY, ONESTOPBIT},
};
constexpr DWORD kLineFunctions[] = {SETDTR, CLRDTR, SETRTS, CLRRTS};

class UnplugSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_host::ResetRegistry();
    ASSERT_TRUE(usbhost::Initialize());
    // The soak is about the order of events, not the bus's pace.
    usbhost::SetDefaultBusSpeed(usbhost::BusSpeed::Unpaced);
    kernel_host::ClearDebugOutput();
    m_checks.Begin();
    ASSERT_EQ(boot::RunDriverInstaller(true), "");
  }

  void TearDown() override {
    EXPECT_THAT(m_checks.Leaks(), ::testing::IsEmpty()) << m_checks.DebugTail();
    EXPECT_EQ(m_checks.UnloadLeak(), "");
    usbhost::Shutdown();
    registry_host::ResetRegistry();
  }

  // One round; fills `failures` with what went wrong.
  void Round(int round, uint64_t seed, std::vector<std::string>& failures);

  SystemChecks m_checks;
  milliseconds m_longestUnplug{0};
  int m_longestUnplugRound = 0;
  std::string m_longestUnplugOutput;
  milliseconds m_latestCall{0};
  // Rounds whose unplug came while a worker's call was in flight, per
  // worker: what the soak really covered.
  uint64_t m_caughtInCall[3] = {0, 0, 0};
  // Rounds after which the stack still held the unplugged modem.
  uint64_t m_modemsHeld = 0;
};

HANDLE OpenPort(const char16_t* name) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

void UnplugSoak::Round(int round, uint64_t seed, std::vector<std::string>& failures) {
  std::seed_seq seq{seed, static_cast<uint64_t>(round)};
  std::mt19937 rng(seq);
  const size_t handles = kernel_host::OpenHandleCount();
  const size_t keys = registry_host::OpenKeyCount();
  const size_t buffers = ceddk_host::OutstandingBuffers();
  const size_t transfers = usbhost::OpenTransferCount();
  const size_t pending = usbhost::PendingTransferCount();
  const size_t pipes = usbhost::OpenPipeCount();

  auto modem = std::make_shared<sim::ModemDevice>();
  const usbhost::DeviceId id = usbhost::PlugIn(modem);
  if (id == 0) {
    failures.push_back("the plug-in failed");
    return;
  }
  if (devmgr::ActiveDevices().size() != 3) {
    failures.push_back(std::to_string(devmgr::ActiveDevices().size()) +
                       " ports started, 3 expected");
  }
  // Which port has the blocked reader and which the writer (whose own
  // echoes then fill its input).
  const bool swap = (rng() & 1) != 0;
  const HANDLE readPort = OpenPort(swap ? u"COM4:" : u"COM2:");
  const HANDLE writePort = OpenPort(swap ? u"COM2:" : u"COM4:");
  if (readPort == INVALID_HANDLE_VALUE || writePort == INVALID_HANDLE_VALUE) {
    failures.push_back("a port did not open, error " + std::to_string(GetLastError()));
  }
  // All-zero time-outs: a read waits until its buffer is full.
  COMMTIMEOUTS blocking = {0, 0, 0, 0, 0};
  for (HANDLE h : {readPort, writePort}) {
    if (h != INVALID_HANDLE_VALUE && !SetCommTimeouts(h, &blocking)) {
      failures.push_back("SetCommTimeouts failed, error " + std::to_string(GetLastError()));
    }
  }
  if (!failures.empty()) {
    for (HANDLE h : {readPort, writePort}) {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    usbhost::Unplug(id);
    return;
  }

  UnplugClock unplug;
  Worker reader, writer, lines;
  reader.name = "ReadFile";
  reader.call = [readPort] {
    char buf[64];
    DWORD n = 0;
    return ReadFile(readPort, buf, sizeof(buf), &n, nullptr);
  };
  std::mt19937 writeRng(rng());
  writer.name = "WriteFile";
  writer.call = [writePort, &writeRng] {
    // Commands the AT engine answers, or filler it echoes.
    std::string text;
    const size_t size = 1 + writeRng() % 2048;
    while (text.size() < size) text += (writeRng() & 1) ? "AT\r" : "abcdefgh";
    DWORD n = 0;
    return WriteFile(writePort, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  };
  std::mt19937 lineRng(rng());
  lines.name = "SetCommState/EscapeCommFunction";
  lines.call = [readPort, writePort, &lineRng, &lines] {
    const HANDLE h = (lineRng() & 1) ? readPort : writePort;
    if (lineRng() % 3 == 0) {
      const DWORD function = kLineFunctions[lineRng() % std::size(kLineFunctions)];
      lines.name = "EscapeCommFunction(" + std::to_string(function) + ")";
      return EscapeCommFunction(h, function);
    }
    const LineSetting& s = kSettings[lineRng() % std::size(kSettings)];
    lines.name = "SetCommState(" + std::to_string(s.baud) + ")";
    DCB dcb = {};
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(h, &dcb)) return FALSE;
    dcb.BaudRate = s.baud;
    dcb.ByteSize = s.bits;
    dcb.Parity = s.parity;
    dcb.StopBits = s.stopBits;
    return SetCommState(h, &dcb);
  };
  Worker* workers[] = {&reader, &writer, &lines};
  for (Worker* w : workers) {
    w->thread = std::thread([w, &unplug] { RunCalls(*w, unplug); });
  }

  std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
  for (size_t i = 0; i < std::size(workers); ++i) {
    if (workers[i]->inCall) ++m_caughtInCall[i];
  }
  unplug.called = true;
  // An unplug that takes long is a wait running out somewhere: the
  // threads' frames while it still waits show which.
  std::mutex slowMu;
  std::condition_variable slowCv;
  bool unplugDone = false;
  std::thread slowWatch([&] {
    std::unique_lock<std::mutex> lk(slowMu);
    if (slowCv.wait_for(lk, kSlowUnplug, [&] { return unplugDone; })) return;
    std::fprintf(stderr, "soak: round %d: the unplug still runs after %lld ms:\n", round,
                 static_cast<long long>(kSlowUnplug.count()));
    Watchdog::DumpThreads(2);
  });
  const Clock::time_point unplugStart = Clock::now();
  const BOOL unplugged = usbhost::Unplug(id);
  const Clock::time_point unplugEnd = Clock::now();
  unplug.returned = true;
  {
    std::lock_guard<std::mutex> g(slowMu);
    unplugDone = true;
  }
  slowCv.notify_all();
  slowWatch.join();
  if (!unplugged) failures.push_back("Unplug failed");
  const milliseconds took = std::chrono::duration_cast<milliseconds>(unplugEnd - unplugStart);
  if (took > m_longestUnplug) {
    m_longestUnplug = took;
    m_longestUnplugRound = round;
    // Kept only when it looks like a wait that ran out, to show what the
    // driver said meanwhile.
    m_longestUnplugOutput = took > kSlowUnplug ? SystemChecks::DebugTail(60) : "";
  }
  if (took > kCallBound) {
    failures.push_back("Unplug took " + std::to_string(took.count()) + " ms");
  }

  for (Worker* w : workers) {
    w->thread.join();
    if (!w->fault.empty()) failures.push_back(w->fault);
    const milliseconds late =
        std::chrono::duration_cast<milliseconds>(w->lastReturn - unplugEnd);
    m_latestCall = std::max(m_latestCall, late);
    if (late > kCallBound) {
      failures.push_back(w->name + " came back " + std::to_string(late.count()) +
                         " ms after the unplug");
    }
  }
  for (HANDLE h : {readPort, writePort}) {
    if (!CloseHandle(h)) failures.push_back("CloseHandle failed");
  }

  if (!devmgr::ActiveDevices().empty()) failures.push_back("ports still active");
  if (SystemChecks::DriverMapped()) failures.push_back("the driver is still loaded");
  auto same = [&](const char* what, size_t now, size_t before) {
    if (now != before) {
      failures.push_back(std::string(what) + ": " + std::to_string(now) + ", " +
                         std::to_string(before) + " before the round");
    }
  };
  same("kernel handles", kernel_host::OpenHandleCount(), handles);
  same("registry keys", registry_host::OpenKeyCount(), keys);
  same("common buffers", ceddk_host::OutstandingBuffers(), buffers);
  same("open transfers", usbhost::OpenTransferCount(), transfers);
  same("pending transfers", usbhost::PendingTransferCount(), pending);
  same("open pipes", usbhost::OpenPipeCount(), pipes);
  if (usbhost::RefusalCount() != 0) failures.push_back("the USB stack refused a call");
  if (kernel_host::DebugOutputUtf8().find("kernel: TerminateThread") != std::string::npos) {
    failures.push_back("a thread was ended by force");
  }
  if (kernel_host::MisuseCount() != 0) failures.push_back("the kernel saw misuse");
  for (const std::string& complaint : modem->Complaints()) {
    failures.push_back("modem complaint: " + complaint);
  }
  // The stack keeps a gone device's transfer records until told.
  usbhost::ClearRecords(id);
  // Only the count: a weak pointer kept across rounds would keep the
  // modem's memory.
  const std::weak_ptr<sim::ModemDevice> left = modem;
  modem.reset();
  if (!left.expired()) ++m_modemsHeld;
}

// Plug, open two ports, keep them busy, unplug at a random moment: every
// call comes back, and nothing stays behind, round after round.
TEST_F(UnplugSoak, EveryCallReturnsAndNothingStaysBehind) {
  const uint64_t rounds = EnvNumber("CEDEV_SOAK_ROUNDS", CEDEV_SOAK_DEFAULT_ROUNDS);
  const uint64_t seed = EnvNumber("CEDEV_SOAK_SEED", std::random_device{}());
  std::printf("soak: %" PRIu64 " rounds, seed %" PRIu64 " (CEDEV_SOAK_SEED=%" PRIu64
              " makes the same choices)\n",
              rounds, seed, seed);
  std::fflush(stdout);

  const bool trace = EnvNumber("CEDEV_SOAK_TRACE", 0) != 0;
  const uint64_t warmUp = std::min<uint64_t>(kWarmUpRounds, rounds / 2);
  Watchdog watchdog;
  // Reserved here, so that the trend's own records do not grow the heap.
  std::vector<size_t> heapTrend;
  heapTrend.reserve(rounds);
  int failedRounds = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    const int r = static_cast<int>(round);
    watchdog.Arm("soak round " + std::to_string(r) + " (seed " + std::to_string(seed) + ")",
                 kRoundBound);
    std::vector<std::string> failures;
    Round(r, seed, failures);
    watchdog.Disarm();
    if (!failures.empty()) {
      if (++failedRounds <= kToldRounds) {
        std::string all;
        for (const std::string& f : failures) all += "\n  " + f;
        ADD_FAILURE() << "round " << r << " (seed " << seed << "):" << all << "\n"
                      << m_checks.DebugTail();
      }
      // A round that left its ports or counts behind spoils the next ones'
      // comparisons: start them afresh.
      m_checks.Begin();
    }
    // What the round printed was checked above; the sink would otherwise
    // grow with every round.
    kernel_host::ClearDebugOutput();
    const size_t heap = HeapInUse();
    if (trace) std::printf("soak: round %d: %zu bytes on the heap\n", r, heap);
    if (round >= warmUp) heapTrend.push_back(heap);
  }
  double growth = 0;
  if (heapTrend.size() >= kHeapTrendRounds) {
    growth = GrowthPerRound(heapTrend);
    EXPECT_LT(growth, kHeapGrowthLimit)
        << "bytes left on the heap a round, over rounds " << warmUp << " to " << rounds - 1
        << " (from " << heapTrend.front() << " to " << heapTrend.back()
        << " bytes; seed " << seed << "); the stack still held " << m_modemsHeld
        << " of the unplugged modems";
  } else {
    std::printf("soak: too few rounds after the warm-up for the heap's trend\n");
  }
  EXPECT_EQ(failedRounds, 0) << "rounds that failed (the first " << kToldRounds
                             << " are told above)";
  if (!m_longestUnplugOutput.empty()) {
    std::printf("soak: the longest unplug, round %d, %s\n", m_longestUnplugRound,
                m_longestUnplugOutput.c_str());
  }
  std::printf("soak: longest unplug %lld ms (round %d), latest call %lld ms after it; the "
              "unplug came during a read in %" PRIu64 ", a write in %" PRIu64
              ", a line change in %" PRIu64
              " rounds; heap %zu bytes after the warm-up, %zu at the end, %.0f bytes a round\n",
              static_cast<long long>(m_longestUnplug.count()), m_longestUnplugRound,
              static_cast<long long>(m_latestCall.count()), m_caughtInCall[0], m_caughtInCall[1],
              m_caughtInCall[2], heapTrend.empty() ? 0 : heapTrend.front(),
              heapTrend.empty() ? 0 : heapTrend.back(), growth);
}

extern "C" [[gnu::noinline]] void WatchdogTestStuckHere() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  for (;;) cv.wait(lk);
}

// A stage that hangs ends the process, and what it prints names the
// function the stuck thread waits in.
TEST(WatchdogTest, HangEndsTheProcessWithTheStuckFrames) {
#if CEDEV_SOAK_EMULATED
  // Under qemu-user without binfmt the binary cannot run itself again.
  GTEST_FLAG_SET(death_test_style, "fast");
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
  EXPECT_EXIT(
      {
        Watchdog watchdog;
        watchdog.Arm("a stage that hangs on purpose", milliseconds(300));
        std::thread stuck(WatchdogTestStuckHere);
        stuck.join();
      },
      ::testing::ExitedWithCode(1),
      "a stage that hangs on purpose did not end within 300 ms.*thread [0-9]+ .*"
      "WatchdogTestStuckHere.*ending the process");
}

}  // namespace
