#include "tools/cedev/watchdog.h"

#include <unistd.h>

#include <cstdio>

namespace cedev {

namespace {

// Time the process gets, after a step failed by time, to unplug and end.
constexpr std::chrono::seconds kGrace{5};

}  // namespace

Watchdog::Watchdog(std::function<void(const std::string&)> onFire)
    : m_onFire(std::move(onFire)), m_thread([this] { Loop(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> l(m_lock);
    m_stop = true;
  }
  m_cv.notify_all();
  m_thread.join();
}

void Watchdog::Arm(const std::string& what, int ms) {
  std::lock_guard<std::mutex> l(m_lock);
  m_what = what;
  m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  m_armed = true;
  m_cv.notify_all();
}

void Watchdog::Disarm() {
  std::lock_guard<std::mutex> l(m_lock);
  m_armed = false;
  m_cv.notify_all();
}

void Watchdog::Loop() {
  std::unique_lock<std::mutex> l(m_lock);
  for (;;) {
    if (m_stop) return;
    if (!m_armed) {
      m_cv.wait(l);
      continue;
    }
    if (m_cv.wait_until(l, m_deadline) != std::cv_status::timeout) continue;
    if (!m_armed || m_stop || std::chrono::steady_clock::now() < m_deadline) continue;
    m_armed = false;
    m_fired = true;
    std::string what = m_what;
    l.unlock();
    m_onFire(what);
    l.lock();
    // The owner destroys the watchdog on its way out; past the grace time
    // something is stuck for good.
    if (!m_cv.wait_for(l, kGrace, [this] { return m_stop; })) {
      std::fprintf(stderr, "cedev: the device did not shut down within %d s after '%s'\n",
                   static_cast<int>(kGrace.count()), what.c_str());
      std::fflush(stderr);
      _exit(1);
    }
    return;
  }
}

}  // namespace cedev
