// The dialling location value against the registry stand-in.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "dialer/DialupConnection.h"
#include "platform/registry/registry_host.h"

namespace {

const char16_t kLocations[] = u"ControlPanel\\Dial\\Locations";

// The value as the dialling service expects it: eight strings, each ended
// by a zero unit, little-endian, then zeros up to 512 bytes.
std::vector<BYTE> ExpectedLocation() {
  std::vector<BYTE> bytes = {
      0x57, 0x00, 0x69, 0x00, 0x72, 0x00, 0x65, 0x00, 0x6C, 0x00, 0x65, 0x00,  // "Wirele"
      0x73, 0x00, 0x73, 0x00, 0x57, 0x00, 0x6F, 0x00, 0x72, 0x00, 0x6B, 0x00,  // "ssWork"
      0x00, 0x00,                                                              // end
      0x47, 0x00, 0x00, 0x00,                                                  // "G"
      0x47, 0x00, 0x00, 0x00,                                                  // "G"
      0x47, 0x00, 0x00, 0x00,                                                  // "G"
      0x30, 0x00, 0x00, 0x00,                                                  // "0"
      0x20, 0x00, 0x00, 0x00,                                                  // " "
      0x38, 0x00, 0x36, 0x00, 0x00, 0x00,                                      // "86"
      0x30, 0x00, 0x00, 0x00,                                                  // "0"
  };
  bytes.resize(512, 0x00);
  return bytes;
}

class DialLocationTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_host::ResetRegistry(); }
  void TearDown() override {
    EXPECT_EQ(registry_host::OpenKeyCount(), 0u) << "a key handle was left open";
    registry_host::ResetRegistry();
  }

  static void CreateKey(const char16_t* path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, 0, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void SetValue(const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kLocations, 0, 0, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // The value's type and bytes; type 0xDEADBEEF when it cannot be read.
  static std::vector<BYTE> Value(const char16_t* name, DWORD& type) {
    type = 0xDEADBEEF;
    std::vector<BYTE> data(4096, 0xBD);
    DWORD size = static_cast<DWORD>(data.size());
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kLocations, 0, 0, &key) != ERROR_SUCCESS) return {};
    const LONG got = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (got != ERROR_SUCCESS) return {};
    data.resize(size);
    return data;
  }
};

// With the key there: value "0" is a multi-string of exactly the 512 bytes
// above, replacing whatever "0" held, and the key's other values stay.
TEST_F(DialLocationTest, WritesTheWholeValueOverAnOldOne) {
  CreateKey(kLocations);
  SetValue(u"0", REG_SZ, {0x41, 0x00, 0x00, 0x00});
  SetValue(u"CurrentLocation", REG_DWORD, {0x01, 0x00, 0x00, 0x00});

  EXPECT_TRUE(CDialupConnection::WriteDialLocation());

  DWORD type = 0;
  EXPECT_EQ(Value(u"0", type), ExpectedLocation());
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  EXPECT_EQ(Value(u"CurrentLocation", type), (std::vector<BYTE>{0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(registry_host::ValueNames(HKEY_CURRENT_USER, kLocations),
            (std::vector<std::u16string>{u"0", u"CurrentLocation"}));

  // A second run writes the same bytes again.
  SetValue(u"0", REG_BINARY, {0xFF});
  EXPECT_TRUE(CDialupConnection::WriteDialLocation());
  EXPECT_EQ(Value(u"0", type), ExpectedLocation());
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
}

// Without the key, nothing is created anywhere and the write reports false,
// whether the parent keys are there or not.
TEST_F(DialLocationTest, MissingKeyIsNotCreated) {
  const struct {
    const char16_t* existing;  // null: an empty current-user root
  } cases[] = {{nullptr}, {u"ControlPanel"}, {u"ControlPanel\\Dial"},
               {u"ControlPanel\\Dial\\Locations2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing == nullptr ? std::string("empty root")
                                       : testing::PrintToString(std::u16string(c.existing)));
    registry_host::ResetRegistry();
    if (c.existing != nullptr) CreateKey(c.existing);
    const std::string before = registry_host::DumpRegistry(HKEY_CURRENT_USER);
    const std::string machineBefore = registry_host::DumpRegistry(HKEY_LOCAL_MACHINE);

    EXPECT_FALSE(CDialupConnection::WriteDialLocation());

    EXPECT_EQ(registry_host::DumpRegistry(HKEY_CURRENT_USER), before);
    EXPECT_EQ(registry_host::DumpRegistry(HKEY_LOCAL_MACHINE), machineBefore);
    EXPECT_EQ(registry_host::OpenKeyCount(), 0u);
  }
}

// Building the connection object writes the location once.
TEST_F(DialLocationTest, ConstructionWritesTheLocation) {
  CreateKey(kLocations);
  CDialupConnection connection;
  DWORD type = 0;
  EXPECT_EQ(Value(u"0", type), ExpectedLocation());
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
}

}  // namespace
