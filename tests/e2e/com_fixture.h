// The whole-system fixture of the COM port tests: the driver installed, the
// simulated modem plugged in, ports COM2, COM4 and COM6 started.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <commapi.h>
#include <usbdi.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/devmgr/devmgr_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/registry/registry_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "sim/modem/modem_device.h"
#include "tests/e2e/com_read.h"
#include "tools/boot/system_checks.h"

namespace e2e {

using boot::Signal;
using boot::SystemChecks;

using Clock = std::chrono::steady_clock;

template <typename F>
F Entry(HMODULE module, const char16_t* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddressW(module, name)));
}

inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

inline std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof(b), "%02X ", v);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// The modem with the driver installed and attached; ports COM2, COM4, COM6.
class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot({}); }

  void Boot(const sim::ModemOptions& options) {
    registry_host::ResetRegistry();
    ASSERT_TRUE(usbhost::Initialize());
    kernel_host::ClearDebugOutput();
    m_checks.Begin();
    m_driver = LoadLibraryW(u"hallicor.dll");
    ASSERT_NE(m_driver, nullptr) << kernel_host::LastLoadLibraryError();
    auto install = Entry<LPUSB_INSTALL_DRIVER>(m_driver, u"USBInstallDriver");
    ASSERT_NE(install, nullptr);
    ASSERT_TRUE(install(u"hallicor.dll"));
    // As the platform's installer does: from here on only the stack holds
    // the library, so the unplug really unloads it.
    FreeLibrary(m_driver);
    m_driver = nullptr;
    ASSERT_NO_FATAL_FAILURE(PlugInModem(options));
    ASSERT_EQ(devmgr::ActiveDevices().size(), 3u) << kernel_host::DebugOutputUtf8();
  }

  // A new modem on the bus (after the last one was unplugged), its
  // complaints watched to the end of the case.
  void PlugInModem(const sim::ModemOptions& options = {}) {
    m_modem = std::make_shared<sim::ModemDevice>(options);
    m_checks.Watch(m_modem);
    m_id = usbhost::PlugIn(m_modem);
    ASSERT_NE(m_id, 0u);
  }

  void TearDown() override {
    for (HANDLE h : m_handles) CloseHandle(h);
    m_handles.clear();
    if (m_id != 0) {
      EXPECT_TRUE(usbhost::Unplug(m_id));
    }
    EXPECT_TRUE(devmgr::ActiveDevices().empty());
    EXPECT_THAT(m_checks.Leaks(), ::testing::IsEmpty()) << m_checks.DebugTail();
    if (m_driver != nullptr) FreeLibrary(m_driver);  // a boot that stopped half-way
    m_driver = nullptr;
    EXPECT_EQ(m_checks.UnloadLeak(), "") << m_checks.DebugTail();
    usbhost::Shutdown();
    m_modem.reset();
    registry_host::ResetRegistry();
  }

  HANDLE Open(const char16_t* name) {
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    if (h != INVALID_HANDLE_VALUE) m_handles.push_back(h);
    return h;
  }
  void Close(HANDLE h) {
    EXPECT_TRUE(CloseHandle(h));
    std::erase(m_handles, h);
  }

  static void Send(HANDLE h, const std::string& text) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
        << GetLastError();
    ASSERT_EQ(written, text.size());
  }
  static std::string Command(HANDLE h, const std::string& command, const std::string& suffix) {
    Send(h, command);
    return ReadUntil(h, suffix);
  }
  // COM2 in a data call: the modem loops every byte back.
  void Dial(HANDLE com2) {
    EXPECT_EQ(Command(com2, "ATE0\r", "OK\r\n"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(Command(com2, "ATD#777\r", "\r\n"), "\r\nCONNECT 3600000\r\n");
  }
  // Waits for one of `mask` on h (WaitCommEvent, at most 5 s).
  static DWORD WaitEvent(HANDLE h, DWORD mask) {
    EXPECT_TRUE(SetCommMask(h, mask));
    DWORD events = 0;
    std::thread guard;
    std::atomic<bool> done{false};
    // A waiter that never wakes would hang the test: end it by a mask change,
    // again and again, since one made before the waiter is in its wait
    // releases nothing.
    guard = std::thread([&] {
      const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
      while (!done && Clock::now() < until) std::this_thread::yield();
      while (!done) {
        SetCommMask(h, mask);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    EXPECT_TRUE(WaitCommEvent(h, &events, nullptr));
    done = true;
    guard.join();
    return events;
  }
  std::vector<sim::CdcRequest> Requests(uint8_t bRequest) const {
    std::vector<sim::CdcRequest> out;
    for (const sim::CdcRequest& r : m_modem->ClassRequests())
      if (r.bRequest == bRequest) out.push_back(r);
    return out;
  }
  std::vector<uint16_t> ControlLineValues(uint16_t wIndex) const {
    std::vector<uint16_t> out;
    for (const sim::CdcRequest& r : Requests(0x22))
      if (r.wIndex == wIndex) out.push_back(r.wValue);
    return out;
  }

  HMODULE m_driver = nullptr;  // only while the boot installs the driver
  std::shared_ptr<sim::ModemDevice> m_modem;
  usbhost::DeviceId m_id = 0;
  std::vector<HANDLE> m_handles;
  SystemChecks m_checks;
};

}  // namespace e2e
