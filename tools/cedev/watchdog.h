// A watchdog over cedev's steps: a step that does not come back within its
// time fails with its line (printed once, by whoever sees the failure
// first) and the device is unplugged, which wakes every call blocked in the
// driver. If the process has still not ended a few seconds later, it
// leaves with exit code 1 rather than hang.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace cedev {

class Watchdog {
 public:
  // onFire runs on the watchdog's thread with the armed step's name.
  explicit Watchdog(std::function<void(const std::string&)> onFire);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Arm(const std::string& what, int ms);
  void Disarm();
  bool Fired() const { return m_fired.load(); }

 private:
  void Loop();

  std::function<void(const std::string&)> m_onFire;
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_armed = false;
  bool m_stop = false;
  std::string m_what;
  std::chrono::steady_clock::time_point m_deadline;
  std::atomic<bool> m_fired{false};
  std::thread m_thread;
};

}  // namespace cedev
