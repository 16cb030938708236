// MiniThread: suspended start, resume, the stop request, the forced end.
#include <gtest/gtest.h>

#include <serpdd.h>

#include <atomic>
#include <thread>

#include "platform/kernel/kernel_host.h"

namespace {

class Worker : public MiniThread {
 public:
  explicit Worker(bool block) : block_(block), wake_(CreateEvent(NULL, TRUE, FALSE, NULL)) {}
  ~Worker() {
    m_fTerminated = TRUE;
    if (!WaitForExit(1000)) ForceEnd();
    CloseHandle(wake_);
  }
  DWORD ThreadRun() override {
    ++runs;
    if (block_) WaitForSingleObject(wake_, INFINITE);  // never set: only a forced end ends it
    return m_fTerminated ? 7 : 3;
  }
  void RequestStop() { m_fTerminated = TRUE; }
  std::atomic<int> runs{0};

 private:
  bool block_;
  HANDLE wake_;
};

DWORD ExitCode(const MiniThread& t) {
  DWORD code = 0xBDBDBDBD;
  EXPECT_TRUE(t.GetExitCode(&code));
  return code;
}

// Created suspended, the body runs only after Resume, and once.
TEST(MiniThreadTest, RunsOnlyAfterResume) {
  Worker w(false);
  ASSERT_NE(w.GetThreadHandle(), nullptr);
  EXPECT_EQ(ExitCode(w), STILL_ACTIVE);
  EXPECT_EQ(w.runs, 0);
  EXPECT_TRUE(w.Resume());
  EXPECT_TRUE(w.WaitForExit(5000));
  EXPECT_TRUE(w.Resume());
  EXPECT_EQ(w.runs, 1);
  EXPECT_EQ(ExitCode(w), 3u);
}

// WaitForExit resumes a thread that never started, so the body sees the
// stop request set before.
TEST(MiniThreadTest, WaitForExitStartsANeverStartedThread) {
  Worker w(false);
  w.RequestStop();
  EXPECT_TRUE(w.WaitForExit(5000));
  EXPECT_EQ(w.runs, 1);
  EXPECT_EQ(ExitCode(w), 7u);
}

// A thread blocked in a kernel wait is ended by force with exit code -1;
// the handle is released with the object.
TEST(MiniThreadTest, ForceEndEndsABlockedThread) {
  const size_t before = kernel_host::OpenHandleCount();
  {
    Worker w(true);
    w.Resume();
    while (w.runs == 0) std::this_thread::yield();
    EXPECT_FALSE(w.WaitForExit(20));
    EXPECT_TRUE(w.ForceEnd());
    EXPECT_EQ(ExitCode(w), static_cast<DWORD>(-1));
    EXPECT_TRUE(w.WaitForExit(0));
  }
  EXPECT_EQ(kernel_host::OpenHandleCount(), before);
}

}  // namespace
