// Shared by the kernel stand-in's tests.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/kernel/kernel_host.h"

constexpr DWORD kPoisonError = 0xDEADBEEF;

// Fails the case when it leaves a kernel handle open, or when the kernel
// reported more or fewer misuses than the case said it makes.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handlesAtStart_ = kernel_host::OpenHandleCount();
    misuseAtStart_ = kernel_host::MisuseCount();
  }
  void TearDown() override {
    EXPECT_EQ(kernel_host::OpenHandleCount(), handlesAtStart_);
    EXPECT_EQ(kernel_host::MisuseCount() - misuseAtStart_, misuseExpected_)
        << kernel_host::DebugOutputUtf8();
  }
  // The case misuses the kernel on purpose this many times more.
  void ExpectMisuse(uint64_t n) { misuseExpected_ += n; }
  // ResetMisuseCount, with the case's account started again.
  void ResetMisuse() {
    kernel_host::ResetMisuseCount();
    misuseAtStart_ = 0;
    misuseExpected_ = 0;
  }

 private:
  size_t handlesAtStart_ = 0;
  uint64_t misuseAtStart_ = 0;
  uint64_t misuseExpected_ = 0;
};

// Waits for a thread of CreateThread to end and gives its exit code; a
// thread that does not end within five seconds fails the case.
inline DWORD JoinThread(HANDLE thread) {
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  DWORD code = 0xBDBDBDBD;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_TRUE(CloseHandle(thread));
  return code;
}
