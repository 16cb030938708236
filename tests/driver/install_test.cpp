// Install and uninstall against the registry stand-in, through a fake
// "USBD.DLL": the exact layout, the failure cases and the value writer's
// last-error codes.
#include <algorithm>
#include <map>
#include <set>

#include "driver/usbinstall.h"
#include "platform/kernel/kernel_host.h"
#include "platform/registry/registry_host.h"
#include "tests/driver/fake_usbd.h"
#include "tests/driver/install_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const char16_t kClientDrivers[] = u"Drivers\\USB\\ClientDrivers";
const DWORD kPoison = 0xDEADBEEF;

using install_layout::ClientDrivers;

std::string Dump() { return registry_host::DumpRegistry(HKEY_LOCAL_MACHINE, kClientDrivers); }

class DriverInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_host::ResetRegistry();
    fake_usbd::Install();
  }
  void TearDown() override {
    fake_usbd::Uninstall();
    EXPECT_EQ(registry_host::OpenKeyCount(), 0u) << "registry keys left open";
    registry_host::ResetRegistry();
  }
};

}  // namespace

// A fresh install registers the settings for the driver id and writes the
// three port keys exactly: fifteen values in order with their types and
// sizes, then "Dll", and "Tsp" on the third key only. Installing again
// leaves exactly the same layout.
TEST_F(DriverInstallTest, FreshInstallWritesTheExactLayoutAndIsRepeatable) {
  ASSERT_TRUE(USBInstallDriver(u"hallicor.dll"));
  EXPECT_EQ(Dump(), ClientDrivers({0, 1, 2}));
  std::vector<std::string> log = fake_usbd::Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "RegisterClientSettings(hallicor.dll,KAVOR_USBSER,null)");
  EXPECT_EQ(std::count(log.begin(), log.end(), "GetUSBDVersion()"), 0);

  USB_DRIVER_SETTINGS settings = fake_usbd::LastSettings();
  EXPECT_EQ(settings.dwCount, 40u);
  EXPECT_EQ(settings.dwVendorId, static_cast<DWORD>(HALLICOR_VENDOR_ID));
  EXPECT_EQ(settings.dwProductId, 0xFFECu);
  const DWORD any[] = {settings.dwReleaseNumber,     settings.dwDeviceClass,
                       settings.dwDeviceSubClass,    settings.dwDeviceProtocol,
                       settings.dwInterfaceClass,    settings.dwInterfaceSubClass,
                       settings.dwInterfaceProtocol};
  for (DWORD field : any) EXPECT_EQ(field, 0xFFFFFFFFu);

  ASSERT_TRUE(USBInstallDriver(u"hallicor.dll"));
  EXPECT_EQ(Dump(), ClientDrivers({0, 1, 2}));
}

namespace {
// The withdrawals in the fake's log, in order.
std::vector<std::string> Withdrawals() {
  std::vector<std::string> out;
  for (const std::string& call : fake_usbd::Log()) {
    if (call.rfind("UnRegister", 0) == 0) out.push_back(call);
  }
  return out;
}
const char kUnSettings[] = "UnRegisterClientSettings(KAVOR_USBSER,null)";
const char kUnPort0[] = "UnRegisterClientDriverID(KAVOR_USBSER0)";
const char kUnPort1[] = "UnRegisterClientDriverID(KAVOR_USBSER1)";
const char kUnPort2[] = "UnRegisterClientDriverID(KAVOR_USBSER2)";

struct InstallFailure {
  const char* name;
  bool settingsRefused;
  std::set<std::u16string> registerRefused;
  std::map<std::u16string, int> failWrite;  // id -> its n-th value writer call after registering
  std::vector<std::string> withdrawn;       // newest first
  bool writeFailed;                          // the last error is the registry's ERROR_BADKEY
};
void PrintTo(const InstallFailure& c, std::ostream* os) { *os << c.name; }

class DriverInstallFailureTest : public DriverInstallTest,
                                 public ::testing::WithParamInterface<InstallFailure> {};
}  // namespace

// A fresh install that fails anywhere (the settings, a port id, any of the
// value writes of any key) gives FALSE and leaves nothing behind: every id
// it registered is withdrawn again, newest first, then the settings, so no
// half-written port key is left for the device manager to start.
TEST_P(DriverInstallFailureTest, FailsAndWithdrawsWhatItMade) {
  const InstallFailure& c = GetParam();
  fake_usbd::knobs().failSettings = c.settingsRefused;
  fake_usbd::knobs().failRegister = c.registerRefused;
  fake_usbd::knobs().failWrite = c.failWrite;
  SetLastError(kPoison);
  EXPECT_FALSE(USBInstallDriver(u"hallicor.dll"));
  if (c.writeFailed) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BADKEY)) << "the writer's cause";
  }
  EXPECT_THAT(registry_host::SubkeyNames(HKEY_LOCAL_MACHINE, kClientDrivers), IsEmpty())
      << Dump();
  EXPECT_EQ(Withdrawals(), c.withdrawn);
  if (c.settingsRefused) {
    EXPECT_THAT(fake_usbd::Log(),
                ElementsAre("RegisterClientSettings(hallicor.dll,KAVOR_USBSER,null)"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, DriverInstallFailureTest,
    ::testing::Values(
        InstallFailure{"SettingsRefused", true, {}, {}, {}, false},
        InstallFailure{"Port0Refused", false, {u"KAVOR_USBSER0"}, {}, {kUnSettings}, false},
        InstallFailure{"Port2Refused", false, {u"KAVOR_USBSER2"}, {},
                       {kUnPort1, kUnPort0, kUnSettings}, false},
        InstallFailure{"Port0ValuesFail", false, {}, {{u"KAVOR_USBSER0", 1}},
                       {kUnPort0, kUnSettings}, true},
        InstallFailure{"Port1DllFails", false, {}, {{u"KAVOR_USBSER1", 2}},
                       {kUnPort1, kUnPort0, kUnSettings}, true},
        InstallFailure{"Port2TspFails", false, {}, {{u"KAVOR_USBSER2", 3}},
                       {kUnPort2, kUnPort1, kUnPort0, kUnSettings}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed install over keys that were there before takes back only what it
// added: the earlier keys keep their values, and their settings stay
// registered.
TEST_F(DriverInstallTest, FailedReinstallKeepsWhatWasThere) {
  ASSERT_TRUE(USBInstallDriver(u"hallicor.dll"));
  fake_usbd::Install();
  fake_usbd::knobs().failWrite = {{u"KAVOR_USBSER1", 2}};
  EXPECT_FALSE(USBInstallDriver(u"hallicor.dll"));
  EXPECT_EQ(Dump(), ClientDrivers({0, 1, 2}));
  EXPECT_THAT(Withdrawals(), IsEmpty());

  // Only the first key was there, with a value of its own.
  registry_host::ResetRegistry();
  fake_usbd::Install();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\ClientDrivers\\KAVOR_USBSER0", 0,
                            nullptr, 0, 0, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD mine = 7;
  ASSERT_EQ(RegSetValueExW(key, u"Mine", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mine),
                           sizeof(mine)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  fake_usbd::knobs().failWrite = {{u"KAVOR_USBSER2", 3}};
  EXPECT_FALSE(USBInstallDriver(u"hallicor.dll"));
  EXPECT_THAT(registry_host::SubkeyNames(HKEY_LOCAL_MACHINE, kClientDrivers),
              ElementsAre(u"KAVOR_USBSER0"));
  EXPECT_THAT(registry_host::ValueNames(HKEY_LOCAL_MACHINE,
                                        u"Drivers\\USB\\ClientDrivers\\KAVOR_USBSER0"),
              ::testing::Contains(u"Mine"));
  EXPECT_EQ(Withdrawals(), (std::vector<std::string>{kUnPort2, kUnPort1}));
}

// Without "USBD.DLL", or with any one of its six entries missing, both
// exports give FALSE and call nothing.
TEST_F(DriverInstallTest, MissingLibraryOrEntryFailsBothExportsUntouched) {
  const char* entries[] = {"OpenClientRegistryKey",    "RegisterClientDriverID",
                           "UnRegisterClientDriverID", "RegisterClientSettings",
                           "UnRegisterClientSettings", "GetUSBDVersion"};
  for (const char* entry : entries) {
    SCOPED_TRACE(entry);
    fake_usbd::Install();
    fake_usbd::knobs().missing = {entry};
    EXPECT_FALSE(USBInstallDriver(u"hallicor.dll"));
    EXPECT_FALSE(USBUnInstallDriver());
    EXPECT_THAT(fake_usbd::Log(), IsEmpty());
  }
  fake_usbd::Uninstall();
  EXPECT_FALSE(USBInstallDriver(u"hallicor.dll"));
  EXPECT_FALSE(USBUnInstallDriver());
  EXPECT_EQ(Dump(), "");
}

// The library name: none is refused; one of 259 characters is written
// whole; one of 260 or more is refused with nothing registered rather than
// cut.
TEST_F(DriverInstallTest, LibraryNameBounds) {
  EXPECT_FALSE(USBInstallDriver(nullptr));
  EXPECT_THAT(fake_usbd::Log(), IsEmpty());

  std::string longest(255, 'x');
  longest += ".dll";
  ASSERT_EQ(longest.size(), 259u);
  ASSERT_TRUE(USBInstallDriver(kernel_host::FromUtf8(longest).c_str()));
  EXPECT_EQ(Dump(), ClientDrivers({0, 1, 2}, longest));

  registry_host::ResetRegistry();
  fake_usbd::Install();
  std::u16string tooLong = kernel_host::FromUtf8(longest) + u"x";
  EXPECT_FALSE(USBInstallDriver(tooLong.c_str()));
  EXPECT_THAT(fake_usbd::Log(), IsEmpty());
  EXPECT_EQ(Dump(), "");
}

// Uninstall withdraws the settings for the driver id, then the three port
// ids in order, and succeeds whatever those calls give.
TEST_F(DriverInstallTest, UninstallOrder) {
  ASSERT_TRUE(USBInstallDriver(u"hallicor.dll"));
  fake_usbd::Install();
  ASSERT_TRUE(USBUnInstallDriver());
  const std::vector<std::string> order = {"UnRegisterClientSettings(KAVOR_USBSER,null)",
                                          "UnRegisterClientDriverID(KAVOR_USBSER0)",
                                          "UnRegisterClientDriverID(KAVOR_USBSER1)",
                                          "UnRegisterClientDriverID(KAVOR_USBSER2)"};
  EXPECT_EQ(fake_usbd::Log(), order);
  EXPECT_EQ(Dump(), "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\ClientDrivers]\n\n");
  EXPECT_EQ(fake_usbd::LastSettings().dwProductId, 0xFFECu);

  fake_usbd::Install();
  fake_usbd::knobs().failUnregister = true;
  EXPECT_TRUE(USBUnInstallDriver());
  EXPECT_EQ(fake_usbd::Log(), order);
}

namespace {
struct WriterCase {
  const char* name;
  bool id;
  DWORD count;
  bool table;
  BOOL write;
  bool registerRefused;
  bool staleKey;
  int nullNameAt;  // -1: none
  int nullDataAt;  // -1: none
  BOOL result;
  DWORD lastError;  // kPoison: left alone
  std::vector<std::string> written;
};
// Cases print as their name.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class DriverValueWriterTest : public DriverInstallTest, public ::testing::WithParamInterface<WriterCase> {};
}  // namespace

// The value writer: its result, the last error it sets (87, 12, the
// registry's own code or 0) and the values that reach the key.
TEST_P(DriverValueWriterTest, WritesInOrderAndSetsTheLastError) {
  const WriterCase& c = GetParam();
  static const DWORD numbers[6] = {1, 2, 3, 4, 5, 6};
  static const char16_t* names[6] = {u"A", u"B", u"C", u"D", u"E", u"F"};
  RegValueDescr table[6];
  for (int i = 0; i < 6; ++i) {
    table[i] = RegValueDescr{names[i], &numbers[i], sizeof(DWORD), REG_DWORD};
  }
  if (c.nullNameAt >= 0) table[c.nullNameAt].lpValueName = nullptr;
  if (c.nullDataAt >= 0) table[c.nullDataAt].lpData = nullptr;
  fake_usbd::knobs().staleKey = c.staleKey;
  if (c.registerRefused) fake_usbd::knobs().failRegister = {u"PORTX"};

  if (!c.write) {
    // An existing key: the writer must close what it opened.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\ClientDrivers\\PORTX", 0,
                              nullptr, 0, 0, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  UsbdLoader loader;
  ASSERT_FALSE(loader.m_failed);
  SetLastError(kPoison);
  EXPECT_EQ(loader.SetClientRegValues(c.id ? u"PORTX" : nullptr, c.count,
                                      c.table ? table : nullptr, c.write),
            c.result);
  EXPECT_EQ(GetLastError(), c.lastError);
  std::vector<std::string> written;
  for (const std::u16string& name :
       registry_host::ValueNames(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\ClientDrivers\\PORTX")) {
    written.push_back(kernel_host::ToUtf8(name));
  }
  EXPECT_EQ(written, c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverValueWriterTest,
    ::testing::Values(
        WriterCase{"AllWritten", true, 6, true, TRUE, false, false, -1, -1, TRUE, 0,
                   {"A", "B", "C", "D", "E", "F"}},
        WriterCase{"NoId", false, 6, true, TRUE, false, false, -1, -1, FALSE, 87, {}},
        WriterCase{"NoCount", true, 0, true, TRUE, false, false, -1, -1, FALSE, 87, {}},
        WriterCase{"NoTable", true, 6, false, TRUE, false, false, -1, -1, FALSE, 87, {}},
        WriterCase{"KeyCannotBeOpened", true, 6, true, TRUE, true, false, -1, -1, FALSE, 87, {}},
        WriterCase{"FifthNameMissing", true, 6, true, TRUE, false, false, 4, -1, FALSE, 12,
                   {"A", "B", "C", "D"}},
        WriterCase{"SecondDataMissing", true, 6, true, TRUE, false, false, -1, 1, FALSE, 12,
                   {"A"}},
        WriterCase{"RegistryRefuses", true, 6, true, TRUE, false, true, -1, -1, FALSE,
                   ERROR_BADKEY, {}},
        WriterCase{"WriteFlagFalse", true, 6, true, FALSE, false, false, -1, -1, TRUE, kPoison,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });
