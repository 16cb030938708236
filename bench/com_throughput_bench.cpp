// COM port throughput as a user feels it: a writer thread and a reader
// thread at once on "COM2:" of the driver (the modem loops a data call
// back), one figure for both, beside the same streaming over the bare USB
// host stand-in (bulk transfers straight on the modem's pipes, no driver)
// and over a Linux pty pair; and the time one byte takes there and back.
//
// Streaming cases: write sizes 64 B, 512 B, 4 KiB and 64 KiB; the modem's
// bulk packets 64 (a full-speed modem, "fs") or 512 ("hs"); the bus paced
// at the speed the packet size implies or unpaced. The reader asks for
// whatever has arrived, up to 64 KiB. Every byte carries its place in the
// stream, so a byte lost, doubled or out of order fails the run.
// MB/s is 10^6 bytes per second of manual time.
//
// Baselines run first, so that each driver row shows its ratio to the bare
// stack (same write size, packet size and pacing) and to the pty; paced
// rows show how much of the bus's bulk limit the stream kept busy. After Google Benchmark's
// table a summary prints one row per case with the goals marked met or not
// met. An unmet goal is reported, not failed: the program exits with 1 only
// when bytes were lost or wrong or a path could not be set up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/paths.h"
#include "bench/stream_pattern.h"

namespace {

using bench::CheckPattern;
using bench::FillPattern;
using bench::Pattern;
using Clock = std::chrono::steady_clock;

enum class Via { Pty, Bare, Driver };
enum class Kind { Stream, RoundTrip };

const char* Name(Via v) {
  switch (v) {
    case Via::Pty: return "Pty";
    case Via::Bare: return "Bare";
    case Via::Driver: return "Driver";
  }
  return "?";
}

struct Case {
  Via via;
  Kind kind;
  uint16_t packet;   // 0: the pty, which has none
  bool paced;
  size_t writeSize;  // streaming only
  std::string name;
  bool ran = false;       // the filter let it run
  bool absent = false;    // the driver library has no port to measure
  bool measured = false;  // and it ended well
  double value = 0;       // streaming: MB/s; round trip: microseconds
};

// Registration order, which is also the summary's.
std::vector<Case> g_cases;
bool g_failed = false;

constexpr size_t kWriteSizes[] = {64, 512, 4096, 65536};
constexpr uint16_t kPackets[] = {64, 512};
constexpr size_t kReadRoom = 64 * 1024;

// Bulk payload the bus can carry: full speed 19 packets of 64 bytes per
// 1 ms frame, high speed 13 of 512 bytes per 125 us microframe.
constexpr double kFullSpeedMBps = 19 * 64 / 1e-3 / 1e6;
constexpr double kHighSpeedMBps = 13 * 512 / 125e-6 / 1e6;
double BusLimit(uint16_t packet) { return packet == 512 ? kHighSpeedMBps : kFullSpeedMBps; }
// The loopback's bytes cross the device's one bus twice, out and back, in
// the same frames: a stream keeps the bus full at half the limit.
constexpr double kCrossings = 2;
double BusShare(const Case& c) { return kCrossings * c.value / BusLimit(c.packet); }

// Goals.
constexpr double kPacedShareGoal = 0.95;   // paced, writes of 4 KiB and more
constexpr size_t kPacedGoalFrom = 4096;
constexpr double kUnpacedRatioGoal = 0.5;  // of the bare stack, every write size
constexpr double kRoundTripGoal = 1.5;     // times the bare stack's, at most

const Case* Find(Via via, Kind kind, uint16_t packet, bool paced, size_t writeSize) {
  for (const Case& c : g_cases) {
    if (c.via == via && c.kind == kind && c.packet == packet && c.paced == paced &&
        c.writeSize == writeSize && c.measured) {
      return &c;
    }
  }
  return nullptr;
}
const Case* BareOf(const Case& c) {
  return Find(Via::Bare, c.kind, c.packet, c.paced, c.writeSize);
}
const Case* PtyOf(const Case& c) { return Find(Via::Pty, c.kind, 0, false, c.writeSize); }

void Fail(benchmark::State& state, const std::string& why) {
  g_failed = true;
  state.SkipWithError(why.c_str());
}

std::unique_ptr<bench::Path> MakePath(Via via) {
  switch (via) {
    case Via::Pty: return std::make_unique<bench::PtyPath>();
    case Via::Bare: return std::make_unique<bench::BarePath>();
    case Via::Driver: return std::make_unique<bench::DriverPath>();
  }
  return nullptr;
}

// Opens the case's path; null after the state was told why not.
std::unique_ptr<bench::Path> OpenPath(benchmark::State& state, Case& c) {
  auto path = MakePath(c.via);
  bench::PathSetup setup;
  setup.packetSize = c.packet ? c.packet : 64;
  setup.paced = c.paced;
  setup.echo = c.kind == Kind::RoundTrip;
  std::string why;
  if (path->Open(setup, why)) return path;
  if (why.empty()) {
    c.absent = true;
    state.SkipWithError("not run: the driver library exports no COM_ entries");
  } else {
    Fail(state, why);
  }
  return nullptr;
}

// Bytes per iteration: long enough that the marks between iterations cost
// nothing, short enough that a paced full-speed stream (0.6 MB/s at best)
// stays a fraction of a second per iteration.
size_t IterationBytes(const Case& c) {
  size_t cap = 2u << 20;
  if (c.via == Via::Pty) cap = 8u << 20;
  if (c.paced && c.packet == 64) cap = 128u << 10;
  return std::max(c.writeSize, std::min(c.writeSize * 256, cap));
}

// Writes the stream in writes of one size until told to stop.
class Writer {
 public:
  Writer(bench::Path& path, size_t writeSize) : m_path(path), m_size(writeSize) {
    m_thread = std::thread([this] { Run(); });
  }
  ~Writer() { Stop(); }

  void Start() {
    m_go = true;
    m_go.notify_one();
  }
  // No write starts after this; gives the stream's length once the write
  // under way (if any) has gone out, which needs the reader to keep reading.
  uint64_t RequestStop() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = true;
    return m_claimed;
  }
  void Stop() {
    RequestStop();
    Start();
    if (m_thread.joinable()) m_thread.join();
  }
  bool Failed() const { return m_failed.load(std::memory_order_acquire); }

 private:
  void Run() {
    std::vector<uint8_t> buf(m_size);
    m_go.wait(false);
    for (uint64_t offset = 0;; offset += m_size) {
      {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_stop) return;
        m_claimed = offset + m_size;
      }
      FillPattern(buf.data(), m_size, offset);
      if (!m_path.Write(buf.data(), m_size)) {
        m_failed.store(true, std::memory_order_release);
        return;
      }
    }
  }

  bench::Path& m_path;
  const size_t m_size;
  std::atomic<bool> m_go{false};
  std::mutex m_lock;
  bool m_stop = false;      // under m_lock
  uint64_t m_claimed = 0;   // under m_lock: the stream's end once the write under way is out
  std::atomic<bool> m_failed{false};
  std::thread m_thread;
};

// Reads the stream and checks every byte; 'fault' says what went wrong.
class Reader {
 public:
  explicit Reader(bench::Path& path) : m_path(path), m_buf(kReadRoom) {}
  bool ReadSome() {
    const long n = m_path.Read(m_buf.data(), m_buf.size());
    if (n <= 0) {
      fault = (n == 0 ? "no byte came for " + std::to_string(bench::kStallMs) + " ms"
                      : std::string("a read failed")) +
              " after " + std::to_string(received) + " bytes";
      return false;
    }
    const size_t bad = CheckPattern(m_buf.data(), static_cast<size_t>(n), received);
    if (bad != static_cast<size_t>(n)) {
      char text[160];
      std::snprintf(text, sizeof(text), "byte %llu of the stream is 0x%02x, not 0x%02x",
                    static_cast<unsigned long long>(received + bad), m_buf[bad],
                    Pattern(received + bad));
      fault = text;
      return false;
    }
    received += static_cast<uint64_t>(n);
    return true;
  }

  uint64_t received = 0;
  std::string fault;

 private:
  bench::Path& m_path;
  std::vector<uint8_t> m_buf;
};

void Stream(benchmark::State& state, Case& c) {
  c.ran = true;
  c.absent = false;
  c.measured = false;  // only a run that ends well leaves a figure
  auto path = OpenPath(state, c);
  if (!path) return;
  const uint64_t chunk = IterationBytes(c);
  Writer writer(*path, c.writeSize);
  Reader reader(*path);
  auto mark = Clock::now();
  const auto first = mark;
  uint64_t counted = 0;
  writer.Start();
  for (auto _ : state) {
    const uint64_t target = reader.received + chunk;
    while (reader.received < target && reader.ReadSome()) {
    }
    if (!reader.fault.empty()) break;
    const auto now = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(now - mark).count());
    mark = now;
    counted = reader.received;
  }
  const double seconds = std::chrono::duration<double>(mark - first).count();
  // Drain what is still under way, checking it too, so the writer's last
  // write can end.
  if (reader.fault.empty()) {
    const uint64_t end = writer.RequestStop();
    while (reader.received < end && reader.ReadSome()) {
    }
  }
  if (!reader.fault.empty() || writer.Failed()) {
    const std::string parts = path->State();
    writer.Stop();
    const std::string writeFault = writer.Failed() ? path->writeError + "; " : "";
    Fail(state, writeFault + (reader.fault.empty() ? "the reader saw nothing wrong" : reader.fault) +
                    (parts.empty() ? "" : "; " + parts));
    return;
  }
  c.value = seconds > 0 ? counted / seconds / 1e6 : 0;
  c.measured = true;
  state.SetBytesProcessed(static_cast<int64_t>(counted));
  state.counters["MB/s"] = c.value;
  if (c.paced) state.counters["bus_share"] = BusShare(c);
  if (c.via == Via::Driver) {
    if (const Case* bare = BareOf(c)) state.counters["vs_bare"] = c.value / bare->value;
  }
  if (c.via != Via::Pty) {
    if (const Case* pty = PtyOf(c)) state.counters["vs_pty"] = c.value / pty->value;
  }
}

void RoundTrip(benchmark::State& state, Case& c) {
  c.ran = true;
  c.absent = false;
  c.measured = false;
  auto path = OpenPath(state, c);
  if (!path) return;
  std::vector<uint8_t> buf(kReadRoom);
  uint64_t n = 0;
  double seconds = 0;
  for (auto _ : state) {
    const uint8_t out = Pattern(n);
    const auto t0 = Clock::now();
    const bool wrote = path->Write(&out, 1);
    const long got = wrote ? path->Read(buf.data(), buf.size()) : -1;
    const auto t1 = Clock::now();
    if (got != 1 || buf[0] != out) {
      const std::string at = "round trip " + std::to_string(n) + ": ";
      const std::string parts = path->State();
      Fail(state, at +
                      (!wrote    ? path->writeError
                       : got == 0 ? "no byte came back"
                       : got < 0  ? "the read failed"
                                  : std::to_string(got) + " bytes came back, or a wrong one") +
                      (parts.empty() ? "" : "; " + parts));
      return;
    }
    const double took = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(took);
    seconds += took;
    ++n;
  }
  if (n == 0) return;
  c.value = seconds / n * 1e6;
  c.measured = true;
  state.counters["us"] = c.value;
  if (c.via == Via::Driver) {
    if (const Case* bare = BareOf(c)) state.counters["vs_bare"] = c.value / bare->value;
  }
  if (c.via != Via::Pty) {
    if (const Case* pty = PtyOf(c)) state.counters["vs_pty"] = c.value / pty->value;
  }
}

std::string CaseName(Via via, Kind kind, uint16_t packet, bool paced, size_t writeSize) {
  std::string name = std::string(Name(via)) + (kind == Kind::Stream ? "/stream" : "/roundtrip");
  if (via != Via::Pty) {
    name += packet == 512 ? "/hs" : "/fs";
    name += paced ? "/paced" : "/unpaced";
  }
  if (kind == Kind::Stream) name += "/" + std::to_string(writeSize);
  return name;
}

void AddCases() {
  for (Kind kind : {Kind::Stream, Kind::RoundTrip}) {
    const std::vector<size_t> sizes =
        kind == Kind::Stream ? std::vector<size_t>(std::begin(kWriteSizes), std::end(kWriteSizes))
                             : std::vector<size_t>{0};
    for (Via via : {Via::Pty, Via::Bare, Via::Driver}) {
      for (uint16_t packet : kPackets) {
        for (bool paced : {true, false}) {
          if (via == Via::Pty && (packet != kPackets[0] || !paced)) continue;
          for (size_t size : sizes) {
            const uint16_t p = via == Via::Pty ? 0 : packet;
            const bool pc = via != Via::Pty && paced;
            g_cases.push_back({via, kind, p, pc, size, CaseName(via, kind, p, pc, size)});
          }
        }
      }
    }
  }
  for (size_t i = 0; i < g_cases.size(); ++i) {
    auto* b = benchmark::RegisterBenchmark(g_cases[i].name.c_str(), [i](benchmark::State& s) {
      Case& c = g_cases[i];
      c.kind == Kind::Stream ? Stream(s, c) : RoundTrip(s, c);
    });
    b->UseManualTime();
    b->Unit(g_cases[i].kind == Kind::Stream ? benchmark::kMillisecond : benchmark::kMicrosecond);
  }
}

std::string Ratio(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f", value);
  return text;
}

struct Tally {
  int met = 0, unmet = 0, unknown = 0;
};

// One summary row: the figure, its ratios, its bus share and its goal.
void PrintRow(const Case& c, Tally& tally) {
  std::string figure = c.absent ? "no port" : "failed";
  std::string vsBare = "-", vsPty = "-", share = "-", goal = "-", verdict;
  const Case* bare = c.via == Via::Driver ? BareOf(c) : nullptr;
  const Case* pty = c.via != Via::Pty ? PtyOf(c) : nullptr;
  char text[64];
  if (c.measured) {
    std::snprintf(text, sizeof(text), c.kind == Kind::Stream ? "%.3f MB/s" : "%.1f us", c.value);
    figure = text;
    if (bare) vsBare = Ratio(c.value / bare->value);
    if (pty) vsPty = Ratio(c.value / pty->value);
    if (c.kind == Kind::Stream && c.paced) {
      std::snprintf(text, sizeof(text), "%.1f%%", 100 * BusShare(c));
      share = text;
    }
  }
  // 'known': the figures the goal needs are there.
  auto judge = [&](bool known, bool ok) {
    if (!known) {
      verdict = "not measured";
      ++tally.unknown;
    } else if (ok) {
      verdict = "met";
      ++tally.met;
    } else {
      verdict = "NOT MET";
      ++tally.unmet;
    }
  };
  if (c.via == Via::Driver) {
    if (c.kind == Kind::RoundTrip) {
      goal = "<= 1.5 x bare";
      judge(c.measured && bare, c.measured && bare && c.value <= kRoundTripGoal * bare->value);
    } else if (!c.paced) {
      goal = ">= 0.5 x bare";
      judge(c.measured && bare,
            c.measured && bare && c.value >= kUnpacedRatioGoal * bare->value);
    } else if (c.writeSize >= kPacedGoalFrom) {
      goal = ">= 95% of bus";
      judge(c.measured, c.measured && BusShare(c) >= kPacedShareGoal);
    }
  }
  std::printf("%-30s %14s %9s %9s %9s  %-14s %s\n", c.name.c_str(), figure.c_str(),
              vsBare.c_str(), vsPty.c_str(), share.c_str(), goal.c_str(), verdict.c_str());
}

void PrintSummary() {
  std::printf(
      "\nSummary. MB/s: 10^6 bytes per second, written and read at once. vs bare / vs pty: the "
      "figure over the bare\nstack's at the same write size, packet size and pacing / over the "
      "pty's (round trips: time over time).\nBus share: the bytes the bus carried (each byte "
      "twice, out and back) over its bulk limit, %.3f MB/s\nat full speed (fs, 64-byte "
      "packets) and %.3f MB/s at high speed (hs, 512).\n",
      kFullSpeedMBps, kHighSpeedMBps);
  std::printf("%-30s %14s %9s %9s %9s  %-14s %s\n", "case", "figure", "vs bare", "vs pty",
              "bus share", "goal", "");
  Tally tally;
  for (const Case& c : g_cases) {
    if (c.ran) PrintRow(c, tally);
  }
  std::printf("Goals: %d met, %d not met, %d not measured.\n", tally.met, tally.unmet,
              tally.unknown);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  AddCases();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return g_failed ? 1 : 0;
}
