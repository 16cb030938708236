#include "tools/cedev/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace cedev {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_stop{false};

void OnStopSignal(int) {
  g_stop.store(true);
  char c = 1;
  // Only async-signal-safe calls here; a full pipe already says "stop".
  ssize_t ignored = write(g_pipe[1], &c, 1);
  (void)ignored;
}

}  // namespace

void InstallStopSignals() {
  if (g_pipe[0] >= 0) return;
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // The loops wait in poll(), which the signal ends all the same; a write
  // to standard output it breaks into goes on instead of failing.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int StopFd() { return g_pipe[0]; }

bool StopRequested() { return g_stop.load(); }

}  // namespace cedev
