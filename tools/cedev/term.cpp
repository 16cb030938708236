// cedev term COMn: an AT terminal on one port of the simulated modem.
//
// A reader thread copies what the port sends to standard output as it
// comes. Standard input is either a terminal (raw keys, each sent as typed;
// Ctrl-] quits) or a pipe or file (each line is sent with a CR in place of
// its line end, and the next line waits until the modem answered the last
// one: a final result code, or a short quiet period). Driver output goes
// to standard error, so that standard output holds the port's bytes only.
#include "tools/cedev/term.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "tools/boot/boot.h"
#include "tools/cedev/port_io.h"
#include "tools/cedev/stop_signal.h"

namespace cedev {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kQuitKey = 0x1D;  // Ctrl-]
// Piped input: how long the port must stay silent before the next line
// goes out when no final result code came.
constexpr std::chrono::milliseconds kQuiet{500};
constexpr std::chrono::milliseconds kQuietAtEnd{300};

bool WriteOut(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// What the reader thread saw, for the piped mode's pacing.
struct PortWatch {
  std::mutex lock;
  std::condition_variable cv;
  std::string sinceSend;       // bytes received since the last line went out
  Clock::time_point lastActivity = Clock::now();
  bool gone = false;           // the port failed (device removed)
  DWORD error = 0;
};

void ReaderLoop(HANDLE port, const std::atomic<bool>& stop, PortWatch& watch) {
  char buf[512];
  while (!stop.load()) {
    DWORD got = 0;
    if (!ReadFile(port, buf, sizeof(buf), &got, nullptr)) {
      std::lock_guard<std::mutex> l(watch.lock);
      watch.gone = true;
      watch.error = GetLastError();
      watch.cv.notify_all();
      return;
    }
    if (got == 0) continue;
    bool written = WriteOut(STDOUT_FILENO, buf, got);
    std::lock_guard<std::mutex> l(watch.lock);
    watch.sinceSend.append(buf, got);
    watch.lastActivity = Clock::now();
    if (!written) watch.gone = true;  // nobody reads our output any more
    watch.cv.notify_all();
  }
}

// Waits until the answer to the last line is complete: a final result code,
// or no byte for 'quiet'. False when the port went away or a stop came.
bool WaitForAnswer(PortWatch& watch, std::chrono::milliseconds quiet, bool stopAtResult) {
  std::unique_lock<std::mutex> l(watch.lock);
  for (;;) {
    if (watch.gone) return false;
    if (StopRequested()) return false;
    if (stopAtResult && !FinalResult(watch.sinceSend).empty()) return true;
    if (Clock::now() - watch.lastActivity >= quiet) return true;
    watch.cv.wait_for(l, std::chrono::milliseconds(20));
  }
}

// Reads what is there on standard input, waiting at most 'ms'; 0 at the
// end of input, -1 on a stop or an error, -2 when nothing came in time.
ssize_t ReadInput(char* buf, size_t size, int ms) {
  struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {StopFd(), POLLIN, 0}};
  int n = poll(fds, 2, ms);
  if (n < 0) return errno == EINTR ? -2 : -1;
  if (StopRequested()) return -1;
  if (n == 0) return -2;
  ssize_t got = read(STDIN_FILENO, buf, size);
  if (got < 0) return errno == EINTR || errno == EAGAIN ? -2 : -1;
  return got;
}

bool Send(HANDLE port, const std::string& bytes, const std::string& portName) {
  DWORD error = 0;
  DWORD written = 0;
  if (WriteAll(port, bytes, error, written)) return true;
  std::fprintf(stderr, "\r\ncedev: writing to %s failed (error %u, %u of %zu bytes went out)\r\n",
               portName.c_str(), error, written, bytes.size());
  return false;
}

// Keys as typed, raw; returns false when the port failed.
bool Interactive(HANDLE port, const std::string& portName, PortWatch& watch) {
  termios saved{};
  bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    termios raw = saved;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  std::fprintf(stderr, "cedev: connected to %s; Ctrl-] quits\r\n", portName.c_str());
  bool ok = true;
  char buf[256];
  for (;;) {
    {
      std::lock_guard<std::mutex> l(watch.lock);
      if (watch.gone) {
        ok = false;
        break;
      }
    }
    ssize_t n = ReadInput(buf, sizeof(buf), 100);
    if (n == -2) continue;
    if (n <= 0) break;
    std::string keys(buf, static_cast<size_t>(n));
    size_t quit = keys.find(kQuitKey);
    if (quit != std::string::npos) keys.resize(quit);
    if (!keys.empty() && !Send(port, keys, portName)) {
      ok = false;
      break;
    }
    if (quit != std::string::npos) break;
  }
  if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fprintf(stderr, "\ncedev: left %s\n", portName.c_str());
  return ok;
}

// Lines from a pipe or a file; returns false when the port failed.
bool Piped(HANDLE port, const std::string& portName, PortWatch& watch) {
  std::string pending;
  char buf[4096];
  bool atEnd = false;
  while (!atEnd) {
    ssize_t n = ReadInput(buf, sizeof(buf), 100);
    if (n == -2) continue;
    if (n == -1) return !watch.gone;
    if (n == 0) {
      atEnd = true;
      if (pending.empty()) break;
      pending += '\n';  // a last line without its line end still goes out
    } else {
      pending.append(buf, static_cast<size_t>(n));
    }
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      {
        std::lock_guard<std::mutex> l(watch.lock);
        watch.sinceSend.clear();
        watch.lastActivity = Clock::now();
      }
      if (!Send(port, line + "\r", portName)) return false;
      if (!WaitForAnswer(watch, kQuiet, true)) {
        std::lock_guard<std::mutex> l(watch.lock);
        return !watch.gone;
      }
    }
  }
  // Whatever still follows the last answer.
  WaitForAnswer(watch, kQuietAtEnd, false);
  std::lock_guard<std::mutex> l(watch.lock);
  return !watch.gone;
}

}  // namespace

int RunTerm(const Options& options) {
  InstallStopSignals();
  SimulatedDevice device;
  Failure failure;
  bool started = device.Start(options.boot, failure);
  HANDLE port = started ? device.OpenPort(options.port, failure) : INVALID_HANDLE_VALUE;
  if (port == INVALID_HANDLE_VALUE) {
    // Bad use is one line; anything else shows what the driver said first.
    if (failure.code != kExitUsage) DriverLog(stderr, "").Finish();
    std::fprintf(stderr, "cedev: %s\n", failure.line.c_str());
    return failure.code;
  }
  device.RelayDebugOutput();
  if (!SetPollingTimeouts(port, 50)) {
    std::fprintf(stderr, "cedev: setting the time-outs of %s failed (error %u)\n",
                 options.port.c_str(), GetLastError());
    CloseHandle(port);
    return kExitFailed;
  }

  std::atomic<bool> stop{false};
  PortWatch watch;
  std::thread reader([&] { ReaderLoop(port, stop, watch); });
  bool ok = isatty(STDIN_FILENO) ? Interactive(port, options.port, watch)
                                 : Piped(port, options.port, watch);
  stop = true;
  reader.join();
  if (!ok && watch.error != 0) {
    std::fprintf(stderr, "cedev: reading %s failed (error %u)\n", options.port.c_str(),
                 watch.error);
  }
  CloseHandle(port);
  device.Shutdown();
  return boot::ExitCodeWithOutput(device, "cedev", ok ? kExitOk : kExitFailed);
}

}  // namespace cedev
