// Common fixture of the driver's unit tests: a fake USB stack, the fake
// device manager emptied, the trace level the driver starts with, an empty
// debug sink, and on teardown no stack refusal the test did not take, no
// misuse of the fake and no kernel handle left behind.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "driver/trace.h"
#include "platform/kernel/kernel_host.h"
#include "tests/driver/fake_devmgr.h"
#include "tests/driver/fake_usb.h"

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_dwTraceLevel = TRACE_LEVEL_ERROR;
    fake_devmgr::Reset();
    kernel_host::ClearDebugOutput();
    m_handlesBefore = kernel_host::OpenHandleCount();
  }

  void TearDown() override {
    fake_devmgr::Reset();
    usb.Verify();
    if (m_checkHandles) {
      EXPECT_EQ(kernel_host::OpenHandleCount(), m_handlesBefore) << "kernel handles left open";
    }
  }

  // Kernel handles opened since SetUp.
  long HandlesOpened() const {
    return static_cast<long>(kernel_host::OpenHandleCount()) - static_cast<long>(m_handlesBefore);
  }

  static std::string Output() { return kernel_host::DebugOutputUtf8(); }

  fake::FakeUsb usb;
  bool m_checkHandles = true;

 private:
  size_t m_handlesBefore = 0;
};
