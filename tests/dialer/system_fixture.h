// A booted simulated device for the dialer's whole-system cases: the device
// profile, hallicor attached to the modem (COM2:, COM4:, COM6:) and the
// remote access service dialling through it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/devmgr/devmgr_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/ras/ras_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "tools/boot/system_checks.h"
#include "tools/boot/boot.h"

// Serial interface of the modem behind "COM4:", which the hang-up command
// goes to; "COM2:" is the service's dialling port.
constexpr int kCom2Interface = 0;
constexpr int kCom4Interface = 1;

class DialerSystemTest : public ::testing::Test {
 protected:
  // A case that needs another modem changes this before SetUp runs.
  virtual boot::BootOptions Options() { return {}; }

  void SetUp() override {
    char dir[] = "/tmp/dialer_system_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_stateDir = dir;
    boot::BootOptions options = Options();
    options.stateDir = m_stateDir;
    boot::Failure failure;
    m_checks.Begin();
    ASSERT_TRUE(m_device.Start(options, failure)) << failure.line;
    m_checks.Watch(m_device.Modem());
    m_device.Modem().ClearTraffic();
    m_device.Modem().ClearClassRequests();
    ras_host::ClearCalls();
  }

  // The service lets its ports go first, as at power-off; what the run
  // left is read after the unplug, the driver's unload after the shutdown.
  void TearDown() override {
    ras_host::Reset();
    m_device.Unplug();
    EXPECT_TRUE(devmgr::ActiveDevices().empty());
    EXPECT_THAT(m_checks.Leaks(), ::testing::IsEmpty()) << m_checks.DebugTail();
    m_device.Shutdown();
    EXPECT_EQ(m_checks.UnloadLeak(), "");
    std::error_code ignored;
    if (!m_stateDir.empty()) std::filesystem::remove_all(m_stateDir, ignored);
  }

  // Opens a port the way another program would; INVALID_HANDLE_VALUE when
  // it cannot.
  static HANDLE OpenPort(const char16_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  // True when nobody holds the port: it opens, and is closed again.
  static bool PortIsFree(const char16_t* name) {
    HANDLE h = OpenPort(name);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }

  boot::SimulatedDevice m_device;
  std::string m_stateDir;
  boot::SystemChecks m_checks;
};
