// The device boot every program shares: the profile on a fresh device, the
// user's hive carried from one boot to the next through the state folder,
// the modem's traffic record behind the COM ports, and the shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <commapi.h>
#include <windows.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/devmgr/devmgr_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/registry/registry_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "tests/e2e/com_read.h"
#include "tools/boot/system_checks.h"
#include "tools/boot/boot.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::ReadUntil;

std::vector<BYTE> Sz(std::u16string_view s) {
  std::vector<BYTE> out;
  for (char16_t c : s) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  out.insert(out.end(), {0, 0});
  return out;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A value as the registry holds it; type 0xDEADBEEF and no bytes when absent.
struct Stored {
  DWORD type = 0xDEADBEEF;
  std::vector<BYTE> data;
  bool operator==(const Stored&) const = default;
};
Stored Query(HKEY root, const char16_t* path, const char16_t* name) {
  Stored v;
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, path, 0, 0, &h) != ERROR_SUCCESS) return v;
  std::vector<BYTE> buf(256, 0xBD);
  DWORD cb = static_cast<DWORD>(buf.size());
  DWORD type = 0;
  if (RegQueryValueExW(h, name, nullptr, &type, buf.data(), &cb) == ERROR_SUCCESS) {
    v.type = type;
    buf.resize(cb);
    v.data = buf;
  }
  RegCloseKey(h);
  return v;
}
bool KeyExists(HKEY root, const char16_t* path) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, path, 0, 0, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}
void SetValue(HKEY root, const char16_t* path, const char16_t* name, DWORD type,
              const std::vector<BYTE>& data) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, 0, nullptr, &h, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(h, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

class BootTest : public ::testing::Test {
 protected:
  void SetUp() override { m_state = FreshFolder(); }

  void TearDown() override {
    if (m_device) {
      EndDevice();
      m_device.reset();
    }
    for (const std::string& dir : m_folders) {
      std::string cmd = "rm -rf '" + dir + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
  }

  std::string FreshFolder() {
    char tmpl[] = "/tmp/boot_test.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    m_folders.push_back(tmpl);
    return m_folders.back() + "/state";  // missing until the first save
  }

  // A device not yet started, with the checks begun.
  void NewDevice() {
    m_device = std::make_unique<boot::SimulatedDevice>();
    m_checks.Begin();
  }

  // Ends the device booted before (if any) and boots a new one on stateDir.
  void Boot(const std::string& stateDir, std::vector<std::string> hold = {}) {
    if (m_device) EndDevice();
    NewDevice();
    m_held = hold.size();
    boot::BootOptions options;
    options.stateDir = stateDir;
    options.hold = std::move(hold);
    boot::Failure failure;
    ASSERT_TRUE(m_device->Start(options, failure))
        << failure.line << "\n" << kernel_host::DebugOutputUtf8();
    m_checks.Watch(m_device->Modem());
    ASSERT_EQ(devmgr::ActiveDevices().size(), 3u);
  }

  // The unplug, then what the run left behind (the stack ended every
  // transfer, the ports are gone, the device object and every port handle
  // are freed, no key handle is left, nothing was misused), then the
  // shutdown, after which the driver library is gone. A device that a case
  // shut down itself is only checked for what the shutdown keeps.
  void EndDevice() {
    const bool plugged = m_device->Plugged();
    if (plugged) {
      EXPECT_TRUE(m_device->Unplug());
    }
    EXPECT_TRUE(devmgr::ActiveDevices().empty());
    EXPECT_THAT(m_checks.Leaks(plugged ? m_held : 0), ::testing::IsEmpty())
        << m_checks.DebugTail();
    m_device->Shutdown();
    EXPECT_EQ(m_checks.UnloadLeak(), "");
  }

  HANDLE Open(const std::string& name) {
    boot::Failure failure;
    HANDLE h = m_device->OpenPort(name, failure);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << failure.line;
    return h;
  }

  std::string m_state;
  std::vector<std::string> m_folders;
  std::unique_ptr<boot::SimulatedDevice> m_device;
  size_t m_held = 0;  // ports the boot holds open until its shutdown
  boot::SystemChecks m_checks;
};

const char16_t kModemKey[] = u"ExtModems\\kavormodem_com2";
const char16_t kLocationsKey[] = u"ControlPanel\\Dial\\Locations";

// Guards the device profile on a fresh device, with a state folder and
// without one: the modem configuration with exact types and bytes, the
// dialling locations key existing and empty, and nothing of what this
// process had in the registry before the boot.
TEST_F(BootTest, FreshDeviceHasTheProfile) {
  for (const std::string& stateDir : {m_state, std::string()}) {
    SCOPED_TRACE("stateDir '" + stateDir + "'");
    SetValue(HKEY_LOCAL_MACHINE, u"Left\\Over", u"v", REG_DWORD, {1, 0, 0, 0});
    SetValue(HKEY_CURRENT_USER, u"Left\\Over", u"v", REG_DWORD, {1, 0, 0, 0});
    Boot(stateDir);
    EXPECT_EQ(m_device->StateDir(), stateDir);
    const struct {
      const char16_t* name;
      Stored want;
    } values[] = {
        {u"Port", {REG_SZ, Sz(u"COM2:")}},
        {u"FriendlyName", {REG_SZ, Sz(u"kavormodem_com2")}},
        {u"DeviceType", {REG_DWORD, {1, 0, 0, 0}}},
        {u"Init", {REG_SZ, Sz(u"AT&FE0V1&C1&D2")}},
        {u"DialPrefix", {REG_SZ, Sz(u"ATDT")}},
    };
    for (const auto& v : values) {
      EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, kModemKey, v.name), v.want)
          << kernel_host::ToUtf8(v.name);
    }
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kLocationsKey));
    EXPECT_TRUE(registry_host::ValueNames(HKEY_CURRENT_USER, kLocationsKey).empty());
    EXPECT_TRUE(registry_host::SubkeyNames(HKEY_CURRENT_USER, kLocationsKey).empty());
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Left"));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Left"));
    // The install still ran on top of the profile.
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\ClientDrivers"));
  }
}

// Guards the saved state: what a boot leaves in HKCU (a new value, a change
// to a profile key) is there in the next boot on the same folder, HKLM
// changes are not, and a fresh folder is a fresh device again.
TEST_F(BootTest, UserHiveLivesOnInItsStateFolderOnly) {
  const std::vector<BYTE> odd = {0x00, 0xFF, 0x7F};
  Boot(m_state);
  SetValue(HKEY_CURRENT_USER, u"Comm\\RasBook\\Office", u"Entry", REG_BINARY, odd);
  SetValue(HKEY_CURRENT_USER, kLocationsKey, u"CurrentLocation", REG_DWORD, {3, 0, 0, 0});
  SetValue(HKEY_LOCAL_MACHINE, kModemKey, u"Init", REG_SZ, Sz(u"ATZ"));
  SetValue(HKEY_LOCAL_MACHINE, u"Machine\\Only", u"v", REG_DWORD, {1, 0, 0, 0});
  EndDevice();
  EXPECT_TRUE(Exists(m_state + "/" + boot::kUserHiveFile));
  struct stat st {};
  ASSERT_EQ(stat(m_state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Boot(m_state);
  EXPECT_EQ(Query(HKEY_CURRENT_USER, u"Comm\\RasBook\\Office", u"Entry"),
            (Stored{REG_BINARY, odd}));
  EXPECT_EQ(Query(HKEY_CURRENT_USER, kLocationsKey, u"CurrentLocation"),
            (Stored{REG_DWORD, {3, 0, 0, 0}}));
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, kModemKey, u"Init"),
            (Stored{REG_SZ, Sz(u"AT&FE0V1&C1&D2")}));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Machine"));

  const std::string other = FreshFolder();
  Boot(other);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Comm"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kLocationsKey));
  EXPECT_TRUE(registry_host::ValueNames(HKEY_CURRENT_USER, kLocationsKey).empty());

  // The first folder was not touched by the boot on the other one.
  Boot(m_state);
  EXPECT_EQ(Query(HKEY_CURRENT_USER, u"Comm\\RasBook\\Office", u"Entry"),
            (Stored{REG_BINARY, odd}));
}

// Guards the refusal of a damaged hive: the boot fails with one line naming
// the file (exit code 1), and the file is left for the user to look at,
// not overwritten by the shutdown.
TEST_F(BootTest, DamagedHiveStopsTheBoot) {
  Boot(m_state);
  EndDevice();
  const std::string hive = m_state + "/" + boot::kUserHiveFile;
  const std::string good = ReadFileBytes(hive);
  ASSERT_GT(good.size(), 16u);
  const std::string cut = good.substr(0, good.size() - 3);
  {
    std::ofstream out(hive, std::ios::binary | std::ios::trunc);
    out.write(cut.data(), static_cast<std::streamsize>(cut.size()));
  }
  NewDevice();
  boot::BootOptions options;
  options.stateDir = m_state;
  boot::Failure failure;
  EXPECT_FALSE(m_device->Start(options, failure));
  EXPECT_EQ(failure.code, boot::kExitFailed);
  EXPECT_NE(failure.line.find(hive), std::string::npos) << failure.line;
  EXPECT_EQ(failure.line.find('\n'), std::string::npos) << failure.line;
  m_device->Shutdown();
  EXPECT_EQ(ReadFileBytes(hive), cut);
  // Nothing was plugged in; TearDown checks what the half boot left.
}

// Guards the traffic record behind each COM port: the bytes written to the
// port are what the modem received on that port's interface, its replies
// what it sent, and the other interfaces saw nothing.
TEST_F(BootTest, TrafficRecordFollowsEachPort) {
  Boot("");
  const struct {
    const char* port;
    int index;
  } ports[] = {{"COM2:", 0}, {"COM4:", 1}, {"COM6:", 2}};
  for (const auto& p : ports) {
    SCOPED_TRACE(p.port);
    m_device->Modem().ClearTraffic();
    HANDLE h = Open(p.port);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "AT\r", 3, &written, nullptr)) << GetLastError();
    const std::string got = ReadUntil(h, "OK\r\n");
    EXPECT_TRUE(CloseHandle(h));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(m_device->Modem().ReceivedOn(i), i == p.index ? "AT\r" : "");
      EXPECT_EQ(m_device->Modem().SentOn(i), i == p.index ? got : "");
    }
    EXPECT_NE(got.find("OK"), std::string::npos) << got;
  }
}

// Guards the shutdown: held ports are closed, a second call does nothing
// (no second save of a registry changed in between), and the destructor
// after it is harmless.
TEST_F(BootTest, ShutdownTwiceIsSafe) {
  Boot(m_state, {"COM4:"});
  boot::Failure failure;
  EXPECT_EQ(m_device->OpenPort("COM4:", failure), INVALID_HANDLE_VALUE);
  EXPECT_EQ(failure.code, boot::kExitUsage);
  m_device->Shutdown();
  const std::string hive = m_state + "/" + boot::kUserHiveFile;
  const std::string saved = ReadFileBytes(hive);
  SetValue(HKEY_CURRENT_USER, u"After", u"v", REG_DWORD, {1, 0, 0, 0});
  m_device->Shutdown();
  EXPECT_EQ(ReadFileBytes(hive), saved);
  EXPECT_FALSE(m_device->Plugged());
  EXPECT_FALSE(m_device->Unplug());
  // TearDown calls Shutdown a third time and checks nothing is left.
}

}  // namespace
