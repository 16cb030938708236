// The driver library end to end: installed through the USB host stand-in's
// "USBD.DLL", the simulated modem plugged in and pulled out again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/usbserdevice.h"
#include "platform/devmgr/devmgr_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/registry/registry_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "sim/modem/modem_device.h"
#include "tests/driver/install_layout.h"
#include "tools/boot/system_checks.h"

using ::testing::ElementsAre;

namespace {

const char16_t kClientDrivers[] = u"Drivers\\USB\\ClientDrivers";

const std::string kBanner =
    "===========================\r\n"
    "kavor usbserial driver version:1.1\r\n"
    "build date: May 27 2008\r\n"
    "zerolengthneeded:0 \r\n"
    "max com port:10 \r\n"
    "===========================\r\n";

template <typename F>
F Entry(HMODULE module, const char16_t* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddressW(module, name)));
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// "ClientInfo" of an active key as a port reads it: type, size, value.
struct ClientInfo {
  DWORD type = 0;
  DWORD size = 0;
  ULONGLONG value = 0;
};
ClientInfo ReadClientInfo(const std::u16string& activeKey) {
  ClientInfo info;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, activeKey.c_str(), 0, 0, &key) != ERROR_SUCCESS) {
    return info;
  }
  info.size = sizeof(info.value);
  if (RegQueryValueExW(key, u"ClientInfo", nullptr, &info.type,
                       reinterpret_cast<LPBYTE>(&info.value), &info.size) != ERROR_SUCCESS) {
    info = ClientInfo{};
  }
  RegCloseKey(key);
  return info;
}

// The interface numbers in the device object's table, as a port reads them
// (the client information is the base object's address). The object's type
// belongs to the driver library, so the sanitizer's run-time type check
// cannot be made from here.
__attribute__((no_sanitize("vptr"))) std::vector<int> InterfaceTable(const void* device) {
  const auto* modem =
      static_cast<const UsbSerClientDevice*>(static_cast<const UsbClientDevice*>(device));
  std::vector<int> numbers;
  for (DWORD i = 0; i < modem->m_tableCount && i < USBSER_MAX_COM_PORTS; ++i) {
    numbers.push_back(modem->m_interfaceTable[i]->Descriptor.bInterfaceNumber);
  }
  return numbers;
}

class DriverPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_host::ResetRegistry();
    ASSERT_TRUE(usbhost::Initialize());
    kernel_host::ClearDebugOutput();
    m_checks.Begin();
    m_driver = LoadLibraryW(u"hallicor.dll");
    ASSERT_NE(m_driver, nullptr) << "libhallicor.so in " << kernel_host::ModuleDirectory();
  }
  void TearDown() override {
    for (usbhost::DeviceId id : usbhost::Devices()) usbhost::Unplug(id);
    ReleaseDriver();
    EXPECT_THAT(m_checks.Leaks(), ::testing::IsEmpty()) << m_checks.DebugTail();
    EXPECT_EQ(m_checks.UnloadLeak(), "");
    usbhost::Shutdown();
    registry_host::ResetRegistry();
  }

  // The test's own reference goes once the stack holds the library.
  void ReleaseDriver() {
    if (m_driver != nullptr) FreeLibrary(m_driver);
    m_driver = nullptr;
  }

  HMODULE m_driver = nullptr;
  boot::SystemChecks m_checks;
};

}  // namespace

// Install writes the settings and the exact port-key layout; plugging the
// modem makes the stack load the library and attach: banner, interfaces
// 0, 1, 2 accepted in order, the mass-storage interface handed to the
// generic driver once, three ports activated with the device object as
// client information; unplugging deactivates them and frees the device
// object; uninstall withdraws the registration.
TEST_F(DriverPluginTest, InstallPlugUnplugUninstall) {
  auto install = Entry<LPUSB_INSTALL_DRIVER>(m_driver, u"USBInstallDriver");
  ASSERT_NE(install, nullptr);
  ASSERT_NE(Entry<LPUSB_UNINSTALL_DRIVER>(m_driver, u"USBUnInstallDriver"), nullptr);

  ASSERT_TRUE(install(u"hallicor.dll"));
  EXPECT_EQ(registry_host::DumpRegistry(HKEY_LOCAL_MACHINE, kClientDrivers),
            install_layout::ClientDrivers({0, 1, 2}));
  std::vector<usbhost::ClientRegistration> registrations = usbhost::ClientRegistrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].library, u"hallicor.dll");
  EXPECT_EQ(registrations[0].driverId, u"KAVOR_USBSER");
  EXPECT_EQ(registrations[0].settings.dwVendorId, static_cast<DWORD>(HALLICOR_VENDOR_ID));
  EXPECT_EQ(registrations[0].settings.dwProductId, 0xFFECu);
  EXPECT_EQ(sim::ModemVendorId(), HALLICOR_VENDOR_ID);

  // The library registered its trace level when it was loaded; the test's
  // reference keeps it (and the level) in place up to the plug-in.
  ASSERT_TRUE(kernel_host::SetDebugLevel(u"hallicor", 4));

  size_t handlesBefore = kernel_host::OpenHandleCount();
  usbhost::DeviceId id = usbhost::PlugIn(std::make_shared<sim::ModemDevice>());
  ASSERT_NE(id, 0u);
  ReleaseDriver();

  std::vector<usbhost::AttachRecord> attaches = usbhost::Attaches(id);
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].library, u"hallicor.dll");
  EXPECT_EQ(attaches[0].driverId, u"KAVOR_USBSER");
  EXPECT_EQ(attaches[0].interfaceNumber, -1);
  EXPECT_TRUE(attaches[0].loaded);
  EXPECT_TRUE(attaches[0].accepted);

  std::string output = kernel_host::DebugOutputUtf8();
  EXPECT_EQ(Count(output, kBanner), 1u) << output;
  const std::string found = "Found Supported Interface (bInterfaceNumber=";
  size_t first = output.find(found + "0,bAlternateSetting=0\r\n");
  size_t second = output.find(found + "1,bAlternateSetting=0\r\n");
  size_t third = output.find(found + "2,bAlternateSetting=0\r\n");
  EXPECT_NE(first, std::string::npos) << output;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(Count(output, found), 3u);

  std::vector<usbhost::GenericDriverCall> generic = usbhost::GenericDriverCalls(id);
  ASSERT_EQ(generic.size(), 1u);
  EXPECT_EQ(generic[0].interfaceNumber, sim::kModemStorageInterface);
  EXPECT_EQ(generic[0].alternateSetting, 0);

  std::vector<devmgr::ActiveDevice> active = devmgr::ActiveDevices();
  ASSERT_EQ(active.size(), 3u);
  const char16_t* names[] = {u"COM2:", u"COM4:", u"COM6:"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(active[i].key, std::u16string(kClientDrivers) + u"\\KAVOR_USBSER" +
                                 std::u16string(1, char16_t(u'0' + i)));
    EXPECT_EQ(active[i].name, names[i]);
  }

  // Every port got the same device object, as a pointer-wide "ClientInfo".
  const ClientInfo port0 = ReadClientInfo(active[0].activeKey);
  const void* device = reinterpret_cast<const void*>(static_cast<uintptr_t>(port0.value));
  ASSERT_NE(device, nullptr);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ClientInfo info = ReadClientInfo(active[i].activeKey);
    EXPECT_EQ(info.type, static_cast<DWORD>(sizeof(void*) == 4 ? REG_DWORD : REG_QWORD));
    EXPECT_EQ(info.size, sizeof(void*));
    EXPECT_EQ(info.value, port0.value);
  }
  // The driver's own ports started on it, one success line each.
  EXPECT_EQ(Count(kernel_host::DebugOutputUtf8(), "init com success :path:"), 3u);

  // The port's view of the device: table entry i is interface i.
  EXPECT_THAT(InterfaceTable(device), ElementsAre(0, 1, 2));

  ASSERT_TRUE(usbhost::Unplug(id));
  EXPECT_TRUE(devmgr::ActiveDevices().empty());
  EXPECT_EQ(kernel_host::OpenHandleCount(), handlesBefore) << "the device object's event";
  EXPECT_EQ(usbhost::OpenTransferCount(), 0u);
  EXPECT_EQ(usbhost::RefusalCount(), 0u) << kernel_host::DebugOutputUtf8();
  // The stack's reference was the last: the unplug unmapped the library.
  EXPECT_FALSE(boot::SystemChecks::DriverMapped());

  // The platform's uninstaller loads the library afresh.
  ASSERT_EQ(boot::RunDriverInstaller(false), "");
  EXPECT_TRUE(usbhost::ClientRegistrations().empty());
  EXPECT_TRUE(registry_host::SubkeyNames(HKEY_LOCAL_MACHINE, kClientDrivers).empty());
}
