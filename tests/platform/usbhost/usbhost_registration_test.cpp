// "USBD.DLL" client registration and the match-and-load path at plug-in,
// with the test client library usbtestclient.dll.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/kernel/kernel_host.h"
#include "platform/registry/registry_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "sim/scripted_device.h"

namespace {

// Matches anything in a settings field.
constexpr DWORD kAny = USB_NO_INFO;
const char16_t kClientLib[] = u"usbtestclient.dll";

template <typename T>
T Entry(HMODULE m, const char16_t* name) {
  // The address is cast first to a generic function pointer and then to the entry's own type T.
  return reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddressW(m, name)));
}

USB_DRIVER_SETTINGS Settings(DWORD vendor, DWORD product, DWORD release = kAny,
                             DWORD devClass = kAny, DWORD ifClass = kAny, DWORD ifSub = kAny,
                             DWORD ifProto = kAny) {
  // 40 is dwCount, the size of the ten 4-byte fields, and the two fields after devClass are always
  // kAny here.
  return USB_DRIVER_SETTINGS{40, vendor, product, release, devClass, kAny, kAny, ifClass, ifSub, ifProto};
}

// Vendor 0x1D6B, product 0xFFEC, release 0x0200, device class 0; interfaces
// 0 and 1 vendor-specific, interface 2 mass storage (08/06/50) with two
// alternate settings.
sim::DeviceSpec ModemLike() {
  sim::DeviceSpec s;
  s.vendorId = 0x1D6B;
  s.productId = 0xFFEC;
  s.bcdDevice = 0x0200;
  sim::InterfaceSpec a;
  a.endpoints = {{0x81, 2, 64, 0, {}}, {0x02, 2, 64, 0, {}}};
  sim::InterfaceSpec b = a;
  b.number = 1;
  b.endpoints = {{0x83, 2, 64, 0, {}}, {0x04, 2, 64, 0, {}}};
  sim::InterfaceSpec m0;
  m0.number = 2;
  m0.interfaceClass = 8;
  m0.subClass = 6;
  m0.protocol = 0x50;
  sim::InterfaceSpec m1 = m0;
  m1.alternate = 1;
  s.interfaces = {a, b, m0, m1};
  return s;
}

// Opens or creates HKLM\UsbTestClient, the key shared with the client library: the test writes
// Accept there and reads back what the client stores when it is offered a device.
HKEY ClientKey() {
  HKEY k = nullptr;
  DWORD disp;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"UsbTestClient", 0, nullptr, 0, 0, nullptr, &k, &disp);
  return k;
}

// Returns up to 512 bytes of the named value, or an empty vector when the value is missing.
std::vector<uint8_t> ClientValue(const char16_t* name) {
  HKEY k = ClientKey();
  std::vector<uint8_t> v(512);
  DWORD size = (DWORD)v.size(), type;
  if (RegQueryValueExW(k, name, nullptr, &type, v.data(), &size) != ERROR_SUCCESS) size = 0;
  RegCloseKey(k);
  v.resize(size);
  return v;
}

// Reads the first up to 8 bytes of the value as a number, so a missing value reads as 0.
uint64_t ClientNumber(const char16_t* name) {
  std::vector<uint8_t> v = ClientValue(name);
  uint64_t x = 0;
  memcpy(&x, v.data(), std::min<size_t>(v.size(), 8));
  return x;
}

// Sets whether the client accepts an offer, with 1 accepting and 0 declining as the cases below
// use it.
void SetAccept(DWORD accept) {
  HKEY k = ClientKey();
  RegSetValueExW(k, u"Accept", 0, REG_DWORD, (const BYTE*)&accept, 4);
  RegCloseKey(k);
}

bool ClientLibraryLoaded() {
  // RTLD_NOLOAD only finds a library that is already loaded and never loads it, and the dlclose
  // drops the reference this lookup added.
  const std::string path = kernel_host::ModuleDirectory() + "/libusbtestclient.so";
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clear the registry before Initialize so no registration from an earlier test is seen.
    registry_host::ResetRegistry();
    usbhost::Initialize();
    // All entries come from the module loaded by name, and GetUSBDVersion only has to exist.
    usbd = LoadLibraryW(u"USBD.DLL");
    ASSERT_NE(usbd, nullptr);
    open = Entry<LPOPEN_CLIENT_REGISTRY_KEY>(usbd, u"OpenClientRegistryKey");
    regId = Entry<LPREGISTER_CLIENT_DRIVER_ID>(usbd, u"RegisterClientDriverID");
    unregId = Entry<LPUN_REGISTER_CLIENT_DRIVER_ID>(usbd, u"UnRegisterClientDriverID");
    regSettings = Entry<LPREGISTER_CLIENT_SETTINGS>(usbd, u"RegisterClientSettings");
    unregSettings = Entry<LPUN_REGISTER_CLIENT_SETTINGS>(usbd, u"UnRegisterClientSettings");
    ASSERT_TRUE(open && regId && unregId && regSettings && unregSettings);
    ASSERT_NE(GetProcAddressW(usbd, u"GetUSBDVersion"), nullptr);
  }
  void TearDown() override {
    FreeLibrary(usbd);
    usbhost::Shutdown();
    registry_host::ResetRegistry();
  }
  bool KeyExists(const char16_t* path) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  // Builds a fresh ModemLike device into dev, which keeps it alive for the later Unplug, and plugs
  // it with default options so matching runs.
  usbhost::DeviceId Plug(std::shared_ptr<sim::ScriptedDevice>& dev) {
    dev = sim::ScriptedDevice::Create(ModemLike());
    return dev->PlugIn();
  }

  HMODULE usbd = nullptr;
  LPOPEN_CLIENT_REGISTRY_KEY open = nullptr;
  LPREGISTER_CLIENT_DRIVER_ID regId = nullptr;
  LPUN_REGISTER_CLIENT_DRIVER_ID unregId = nullptr;
  LPREGISTER_CLIENT_SETTINGS regSettings = nullptr;
  LPUN_REGISTER_CLIENT_SETTINGS unregSettings = nullptr;
};

// Client keys and registered settings live in the registry.
TEST_F(RegistrationTest, ClientKeysAndSettings) {
  // There is no key until the id is registered, and lookup afterwards ignores case, since "testid"
  // opens the key made for "TESTID".
  EXPECT_EQ(open(u"TESTID"), nullptr);
  EXPECT_TRUE(regId(u"TESTID"));
  EXPECT_TRUE(KeyExists(u"Drivers\\USB\\ClientDrivers\\TESTID"));
  HKEY k = open(u"testid");
  ASSERT_NE(k, nullptr);
  RegCloseKey(k);
  EXPECT_TRUE(unregId(u"TESTID"));
  EXPECT_EQ(open(u"TESTID"), nullptr);

  USB_DRIVER_SETTINGS s = Settings(0x1D6B, 0xFFEC);
  EXPECT_TRUE(regSettings(kClientLib, u"TESTID", nullptr, &s));
  // A second identical registration succeeds and still leaves a single entry.
  EXPECT_TRUE(regSettings(kClientLib, u"TESTID", nullptr, &s)) << "registering again";
  auto regs = usbhost::ClientRegistrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].library, kClientLib);
  EXPECT_EQ(regs[0].driverId, u"TESTID");
  EXPECT_EQ(memcmp(&regs[0].settings, &s, sizeof s), 0);
  // The mirror key name holds vendor and product in decimal, where 0x1D6B is 7531 and 0xFFEC is
  // 65516, and ends in the driver id.
  const char16_t* mirror = u"Drivers\\USB\\LoadClients\\7531_65516\\Default\\Default\\TESTID";
  HKEY m = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, mirror, 0, 0, &m), ERROR_SUCCESS)
      << registry_host::DumpRegistry(HKEY_LOCAL_MACHINE);
  char16_t dll[64] = {};
  DWORD size = sizeof dll, type = 0;
  EXPECT_EQ(RegQueryValueExW(m, u"DLL", nullptr, &type, (BYTE*)dll, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(dll), kClientLib);
  RegCloseKey(m);

  EXPECT_TRUE(unregSettings(u"TESTID", nullptr, &s));
  EXPECT_TRUE(usbhost::ClientRegistrations().empty());
  // Unregistering removes the whole vendor_product branch, and a second unregister then fails.
  EXPECT_FALSE(KeyExists(u"Drivers\\USB\\LoadClients\\7531_65516"));
  EXPECT_FALSE(unregSettings(u"TESTID", nullptr, &s));

  USB_DRIVER_SETTINGS bad = s;
  // A dwCount of 0 is refused, and so is a null library name.
  bad.dwCount = 0;
  EXPECT_FALSE(regSettings(kClientLib, u"TESTID", nullptr, &bad));
  EXPECT_FALSE(regSettings(nullptr, u"TESTID", nullptr, &s));
}

// Each of the six entries can be made missing, and each with a result can
// be made to fail without doing anything.
TEST_F(RegistrationTest, EntriesMissingOrFailing) {
  USB_DRIVER_SETTINGS s = Settings(1, 2);
  struct Case {
    usbhost::UsbdEntry entry;
    const char16_t* name;
    std::function<bool()> failsWithoutEffect;  // null: no result to fail
  };
  // Each check calls its entry first, so the call is always made and counted once before the check
  // confirms that the state set up before the loop is unchanged.
  const Case cases[] = {
      {usbhost::UsbdEntry::OpenClientRegistryKey, u"OpenClientRegistryKey",
       [&] { return open(u"ID1") == nullptr && KeyExists(u"Drivers\\USB\\ClientDrivers\\ID1"); }},
      {usbhost::UsbdEntry::RegisterClientDriverID, u"RegisterClientDriverID",
       [&] { return !regId(u"ID2") && !KeyExists(u"Drivers\\USB\\ClientDrivers\\ID2"); }},
      {usbhost::UsbdEntry::UnRegisterClientDriverID, u"UnRegisterClientDriverID",
       [&] { return !unregId(u"ID1") && KeyExists(u"Drivers\\USB\\ClientDrivers\\ID1"); }},
      {usbhost::UsbdEntry::RegisterClientSettings, u"RegisterClientSettings",
       [&] {
         return !regSettings(kClientLib, u"ID3", nullptr, &s) &&
                usbhost::ClientRegistrations().size() == 1;
       }},
      {usbhost::UsbdEntry::UnRegisterClientSettings, u"UnRegisterClientSettings",
       [&] {
         return !unregSettings(u"ID1", nullptr, &s) && usbhost::ClientRegistrations().size() == 1;
       }},
      {usbhost::UsbdEntry::GetUSBDVersion, u"GetUSBDVersion", nullptr},
  };
  // ID1 and one registration exist beforehand, so a failing open, unregister or register has
  // something it could have changed.
  ASSERT_TRUE(regId(u"ID1"));
  ASSERT_TRUE(regSettings(kClientLib, u"ID1", nullptr, &s));
  for (const Case& k : cases) {
    SCOPED_TRACE(kernel_host::ToUtf8(k.name));
    // With one entry marked missing, a freshly loaded module lacks only that export while the
    // other five still resolve.
    usbhost::SetUsbdEntryMissing(k.entry, true);
    HMODULE m = LoadLibraryW(u"USBD.DLL");
    EXPECT_EQ(GetProcAddressW(m, k.name), nullptr);
    int present = 0;
    for (const Case& other : cases) present += GetProcAddressW(m, other.name) != nullptr;
    EXPECT_EQ(present, 5) << "only the one entry is missing";
    FreeLibrary(m);
    // The entry is restored before the fail check, so it is present while it is made to fail.
    usbhost::SetUsbdEntryMissing(k.entry, false);
    if (!k.failsWithoutEffect) continue;
    const uint32_t calls = usbhost::UsbdCallCount(k.entry);
    usbhost::SetUsbdEntryFails(k.entry, true);
    EXPECT_TRUE(k.failsWithoutEffect());
    usbhost::SetUsbdEntryFails(k.entry, false);
    // A failing call still counts as exactly one call.
    EXPECT_EQ(usbhost::UsbdCallCount(k.entry), calls + 1);
  }
}

// Settings fields match the device's descriptors; 0xFFFFFFFF matches
// anything; interface fields pick interfaces, each offered with its record.
TEST_F(RegistrationTest, MatchingAtPlugIn) {
  struct Case {
    const char* name;
    USB_DRIVER_SETTINGS settings;
    DWORD accept;
    std::vector<uint8_t> offers;  // interface numbers, 0xFF: whole device
  };
  // Device-level settings offer the whole device (0xFF), while interface settings offer each
  // matching interface once, so interface 2 appears once despite its two alternate settings.
  const Case cases[] = {
      {"all any", Settings(kAny, kAny), 1, {0xFF}},
      {"vendor and product", Settings(0x1D6B, 0xFFEC), 1, {0xFF}},
      {"other product", Settings(0x1D6B, 0xFFED), 1, {}},
      {"release matches", Settings(0x1D6B, 0xFFEC, 0x0200), 1, {0xFF}},
      {"release differs", Settings(0x1D6B, 0xFFEC, 0x0100), 1, {}},
      {"device class 0", Settings(kAny, kAny, kAny, 0), 1, {0xFF}},
      {"device class 2", Settings(kAny, kAny, kAny, 2), 1, {}},
      {"interface class 8", Settings(kAny, kAny, kAny, kAny, 8), 1, {2}},
      {"mass storage triple", Settings(0x1D6B, kAny, kAny, kAny, 8, 6, 0x50), 1, {2}},
      {"protocol differs", Settings(kAny, kAny, kAny, kAny, 8, 6, 0x51), 1, {}},
      {"vendor interfaces declined", Settings(kAny, kAny, kAny, kAny, 0xFF, 0xFF, 0xFF), 0, {0, 1}},
      {"whole device declined", Settings(0x1D6B, 0xFFEC), 0, {0xFF}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Restart with an empty registry for each case so registrations and client values do not carry
    // over.
    usbhost::Shutdown();
    registry_host::ResetRegistry();
    usbhost::Initialize();
    // Accept is set before registration and plug-in, so it is in place when the client is offered
    // the device.
    SetAccept(k.accept);
    ASSERT_TRUE(regSettings(kClientLib, u"TESTID", nullptr, &k.settings));
    std::shared_ptr<sim::ScriptedDevice> dev;
    usbhost::DeviceId id = Plug(dev);
    ASSERT_NE(id, 0u);
    // Offers lists the interface numbers offered, in order, and is empty when nothing matched;
    // after interface 0 is declined, interface 1 is still offered.
    EXPECT_EQ(ClientValue(u"Offers"), k.offers);
    auto attaches = usbhost::Attaches(id);
    ASSERT_EQ(attaches.size(), k.offers.size());
    for (size_t i = 0; i < attaches.size(); i++) {
      EXPECT_TRUE(attaches[i].loaded);
      EXPECT_EQ(attaches[i].accepted, k.accept == 1);
      // An attach for the whole device reports interface -1.
      EXPECT_EQ(attaches[i].interfaceNumber, k.offers[i] == 0xFF ? -1 : k.offers[i]);
    }
    if (!k.offers.empty()) {
      // These are the values the client stored at its last offer: handle and function table as
      // numbers, the 40 settings bytes as registered, the driver id and a zero reserved argument.
      EXPECT_EQ(ClientNumber(u"Device"), (uint64_t)(uintptr_t)usbhost::DeviceHandle(id));
      EXPECT_EQ(ClientNumber(u"Funcs"), (uint64_t)(uintptr_t)usbhost::FunctionTable());
      std::vector<uint8_t> sv = ClientValue(u"Settings");
      ASSERT_EQ(sv.size(), 40u);
      EXPECT_EQ(memcmp(sv.data(), &k.settings, 40), 0);
      std::vector<uint8_t> idv = ClientValue(u"DriverId");
      EXPECT_EQ(std::u16string((const char16_t*)idv.data()), u"TESTID");
      EXPECT_EQ(ClientNumber(u"Reserved"), 0u);
    }
    EXPECT_TRUE(dev->Unplug());
  }

  // The most specific registration is offered first and takes the device.
  usbhost::Shutdown();
  registry_host::ResetRegistry();
  usbhost::Initialize();
  SetAccept(1);
  USB_DRIVER_SETTINGS generic = Settings(kAny, kAny), specific = Settings(0x1D6B, 0xFFEC);
  ASSERT_TRUE(regSettings(kClientLib, u"GENERIC", nullptr, &generic));
  ASSERT_TRUE(regSettings(kClientLib, u"SPECIFIC", nullptr, &specific));
  std::shared_ptr<sim::ScriptedDevice> dev;
  usbhost::DeviceId id = Plug(dev);
  auto attaches = usbhost::Attaches(id);
  // There is only one attach because SPECIFIC accepts, so GENERIC, though it also matches, is
  // never offered.
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].driverId, u"SPECIFIC");
  dev->Unplug();
}

// A declined device leaves no library loaded; an accepted one keeps its
// library until the close notification has been delivered at unplug.
TEST_F(RegistrationTest, LibraryLifetime) {
  // The library must not be loaded yet, or the checks below prove nothing.
  ASSERT_FALSE(ClientLibraryLoaded());
  USB_DRIVER_SETTINGS s = Settings(0x1D6B, 0xFFEC);
  ASSERT_TRUE(regSettings(kClientLib, u"TESTID", nullptr, &s));

  SetAccept(0);
  std::shared_ptr<sim::ScriptedDevice> dev;
  usbhost::DeviceId id = Plug(dev);
  ASSERT_EQ(usbhost::Attaches(id).size(), 1u);
  EXPECT_FALSE(usbhost::Attaches(id)[0].accepted);
  // After a decline the library is no longer loaded once plug-in returns.
  EXPECT_FALSE(ClientLibraryLoaded());
  dev->Unplug();
  EXPECT_EQ(ClientValue(u"Closed").size(), 0u) << "a declined driver got a notification";

  SetAccept(1);
  // Plug replaces dev with a new device, and the TESTID registration is still in place.
  id = Plug(dev);
  EXPECT_TRUE(usbhost::Attaches(id)[0].accepted);
  EXPECT_TRUE(ClientLibraryLoaded());
  dev->Unplug();
  // Unplug delivers USB_CLOSE_DEVICE, and the library is gone only after that.
  EXPECT_EQ(ClientNumber(u"Closed"), USB_CLOSE_DEVICE);
  EXPECT_EQ(ClientNumber(u"GoneAtClose"), 1u);
  EXPECT_FALSE(ClientLibraryLoaded());

  // A registered library that cannot be loaded is skipped.
  USB_DRIVER_SETTINGS any = Settings(kAny, kAny);
  // Only NOSUCH remains registered, and it matches anything.
  ASSERT_TRUE(unregSettings(u"TESTID", nullptr, &s));
  ASSERT_TRUE(regSettings(u"nosuchclient.dll", u"NOSUCH", nullptr, &any));
  id = Plug(dev);
  ASSERT_EQ(usbhost::Attaches(id).size(), 1u);
  // The attach is still recorded but marked as not loaded.
  EXPECT_FALSE(usbhost::Attaches(id)[0].loaded);
  dev->Unplug();
}

}  // namespace
