// A watchdog for long whole-system runs: a stage that does not end within
// its bound ends the process with every thread's frames on standard error,
// so that a hang turns into a failure that shows where each thread waits.
// Works without a debugger: each thread is signalled in turn and takes its
// own backtrace in the handler; the watchdog's thread prints them.
//
// Threads: Arm and Disarm from the one thread that runs the stages; the
// watchdog's own thread does the rest. A signal blocked by a thread leaves
// that thread out with a line saying so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace e2e {

class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The stage `what` must end (Disarm) within `bound`, else: a line naming
  // it, every other thread's frames, and _exit(1).
  void Arm(std::string what, std::chrono::milliseconds bound);
  void Disarm();

  // Prints the frames of every thread of the process but the caller's to
  // `fd`. Also usable on its own.
  static void DumpThreads(int fd);

 private:
  void Run();

  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_quit = false;
  bool m_armed = false;
  std::string m_what;
  std::chrono::milliseconds m_bound{0};
  std::chrono::steady_clock::time_point m_deadline;
  std::thread m_thread;
};

}  // namespace e2e
