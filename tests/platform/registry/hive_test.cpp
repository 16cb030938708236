// The persistent hive: a root saved to a file and loaded back.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/registry/registry_host.h"

namespace {

using registry_host::DumpRegistry;
using registry_host::LoadHive;
using registry_host::SaveHive;

std::vector<BYTE> Utf16(std::u16string_view s, bool withTerminator) {
  std::vector<BYTE> out;
  for (char16_t c : s) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  if (withTerminator) out.insert(out.end(), {0, 0});
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> FolderEntries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

class HiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_host::ResetRegistry();
    char tmpl[] = "/tmp/hive_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    hive = dir + "/HKCU.hive";
  }
  void TearDown() override {
    EXPECT_EQ(registry_host::OpenKeyCount(), 0u) << "a key handle was left open";
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  static HKEY Create(HKEY root, const char16_t* path) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, 0, nullptr, &h, nullptr), ERROR_SUCCESS);
    return h;
  }
  static void Set(HKEY h, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
    ASSERT_EQ(RegSetValueExW(h, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  // A small HKCU and HKLM, each with a value, for the refusal cases.
  static void SmallTree() {
    HKEY k = Create(HKEY_CURRENT_USER, u"Comm\\RasBook\\Office");
    Set(k, u"Entry", REG_BINARY, {1, 2, 3});
    RegCloseKey(k);
    k = Create(HKEY_LOCAL_MACHINE, u"ExtModems\\m");
    Set(k, u"Port", REG_SZ, Utf16(u"COM2:", true));
    RegCloseKey(k);
  }

  std::string dir;
  std::string hive;
};

// Guards the round trip: every value type with its exact bytes (empty,
// odd-sized, unterminated, every byte value), names with case and
// non-ASCII letters, the default value, and the order of keys and values
// as the registry enumerates them, including a value deleted and set again.
TEST_F(HiveTest, RoundTripKeepsTypesBytesNamesAndOrder) {
  std::vector<BYTE> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<BYTE>(i);
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  const std::vector<Case> values = {
      {u"Zulu", REG_SZ, Utf16(u"text", true)},
      {u"none", REG_NONE, {}},
      {u"", REG_SZ, Utf16(u"the default value", true)},
      {u"Unterminated", REG_SZ, Utf16(u"ab", false)},
      {u"OddSz", REG_SZ, {0x41, 0x00, 0x42}},
      {u"Expand", REG_EXPAND_SZ, Utf16(u"%PATH%", true)},
      {u"EmptyBinary", REG_BINARY, {}},
      {u"AllBytes", REG_BINARY, all},
      {u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {u"ShortDword", REG_DWORD, {0x01, 0x02, 0x03}},
      {u"Multi", REG_MULTI_SZ, Utf16(std::u16string(u"a\0bc\0\0", 6), false)},
      {u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"Odd type", 0x12345678u, {0xFF}},
      {u"Caf\u00e9 \U0001F600", REG_BINARY, {0x00}},
  };
  HKEY top = Create(HKEY_CURRENT_USER, u"Software\\Kavor");
  for (const Case& c : values) Set(top, c.name, c.type, c.data);
  ASSERT_EQ(RegDeleteValueW(top, u"Zulu"), ERROR_SUCCESS);
  Set(top, u"Zulu", REG_SZ, Utf16(u"again", true));  // now last
  RegCloseKey(top);
  for (const char16_t* path : {u"Software\\Kavor\\Yankee", u"Software\\Kavor\\alpha\\Deep\\Deeper",
                               u"Software\\Kavor\\\u00c9t\u00e9", u"ControlPanel\\Dial\\Locations",
                               u"Software\\Kavor\\Mike"}) {
    RegCloseKey(Create(HKEY_CURRENT_USER, path));
  }
  Set(HKEY_CURRENT_USER, u"AtTheRoot", REG_DWORD, {9, 0, 0, 0});

  const std::string before = DumpRegistry(HKEY_CURRENT_USER);
  std::string error;
  ASSERT_TRUE(SaveHive(HKEY_CURRENT_USER, hive, error)) << error;
  registry_host::ResetRegistry();
  ASSERT_EQ(DumpRegistry(HKEY_CURRENT_USER), "[HKEY_CURRENT_USER]\n\n");
  ASSERT_TRUE(LoadHive(HKEY_CURRENT_USER, hive, error)) << error;
  EXPECT_EQ(DumpRegistry(HKEY_CURRENT_USER), before);

  // The same through the registry calls, value by value.
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\kavor", 0, 0, &h), ERROR_SUCCESS);
  std::vector<std::u16string> names = registry_host::ValueNames(HKEY_CURRENT_USER,
                                                                u"Software\\Kavor");
  ASSERT_EQ(names.size(), values.size());
  EXPECT_EQ(names.back(), u"Zulu");
  for (size_t i = 1; i < values.size(); ++i) {
    const Case& c = values[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(names[i - 1], c.name);
    std::vector<BYTE> buf(512, 0xBD);
    DWORD type = 0xDEADBEEF;
    DWORD cb = static_cast<DWORD>(buf.size());
    ASSERT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, buf.data(), &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    buf.resize(cb);
    EXPECT_EQ(buf, c.data);
  }
  RegCloseKey(h);
  EXPECT_EQ(registry_host::SubkeyNames(HKEY_CURRENT_USER, u"Software\\Kavor"),
            (std::vector<std::u16string>{u"Yankee", u"alpha", u"\u00c9t\u00e9", u"Mike"}));

  // A second save of the loaded tree is the same file: nothing drifts.
  const std::string first = ReadFile(hive);
  ASSERT_TRUE(SaveHive(HKEY_CURRENT_USER, hive, error)) << error;
  EXPECT_EQ(ReadFile(hive), first);
}

// Guards that a load replaces the root's whole contents (nothing of what
// was there stays), leaves the other roots alone, and that handles below
// the root behave as after a delete while the root's own handle works.
TEST_F(HiveTest, LoadReplacesTheRootOnly) {
  SmallTree();
  std::string error;
  ASSERT_TRUE(SaveHive(HKEY_CURRENT_USER, hive, error)) << error;
  const std::string saved = DumpRegistry(HKEY_CURRENT_USER);

  HKEY stale = Create(HKEY_CURRENT_USER, u"Comm\\RasBook\\Office");
  Set(stale, u"Later", REG_DWORD, {1, 0, 0, 0});
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Extra\\Key"));
  Set(HKEY_CURRENT_USER, u"RootValue", REG_SZ, Utf16(u"x", true));
  HKEY m = Create(HKEY_LOCAL_MACHINE, u"ExtModems\\m");
  Set(m, u"Init", REG_SZ, Utf16(u"AT", true));
  RegCloseKey(m);
  const std::string machine = DumpRegistry(HKEY_LOCAL_MACHINE);

  ASSERT_TRUE(LoadHive(HKEY_CURRENT_USER, hive, error)) << error;
  EXPECT_EQ(DumpRegistry(HKEY_CURRENT_USER), saved);
  EXPECT_EQ(DumpRegistry(HKEY_LOCAL_MACHINE), machine);
  DWORD cb = 0;
  EXPECT_EQ(RegQueryValueExW(stale, u"Entry", nullptr, nullptr, nullptr, &cb), ERROR_BADKEY);
  EXPECT_EQ(RegCloseKey(stale), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, u"RootValue", nullptr, nullptr, nullptr, &cb),
            ERROR_FILE_NOT_FOUND);
}

// A hive file around a body of the test's making, with a correct checksum,
// so that the reader's own checks are reached.
std::string HiveAround(const std::string& body) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : body) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  crc ^= 0xFFFFFFFFu;
  auto le = [](uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  return "CEHIVE01" + le(static_cast<uint32_t>(body.size())) + body + le(crc);
}

std::string U32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
std::string Name(std::u16string_view n) {
  std::string s = U32(static_cast<uint32_t>(n.size()));
  for (char16_t c : n) {
    s.push_back(static_cast<char>(c & 0xFF));
    s.push_back(static_cast<char>(c >> 8));
  }
  return s;
}

// Guards the refusal of every file that is not a whole hive of this root:
// each leaves the registry (and an open handle) exactly as it was and
// names the file in its one-line error.
TEST_F(HiveTest, DamagedFilesAreRefusedAndChangeNothing) {
  SmallTree();
  std::string error;
  ASSERT_TRUE(SaveHive(HKEY_CURRENT_USER, hive, error)) << error;
  const std::string good = ReadFile(hive);
  ASSERT_TRUE(SaveHive(HKEY_LOCAL_MACHINE, dir + "/HKLM.hive", error)) << error;
  const std::string machineHive = ReadFile(dir + "/HKLM.hive");
  ASSERT_GT(good.size(), 40u);

  // What a load must not touch: a different HKCU, with a handle open.
  registry_host::ResetRegistry();
  HKEY open = Create(HKEY_CURRENT_USER, u"Now\\Here");
  Set(open, u"v", REG_DWORD, {7, 0, 0, 0});
  const std::string user = DumpRegistry(HKEY_CURRENT_USER);
  const std::string machine = DumpRegistry(HKEY_LOCAL_MACHINE);

  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x10);
    return s;
  };
  const std::string root = Name(u"HKEY_CURRENT_USER");
  const struct {
    const char* what;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"empty", "", "does not begin like a hive"},
      {"magic only", good.substr(0, 8), "truncated"},
      {"header only", good.substr(0, 12), "truncated"},
      {"half", good.substr(0, good.size() / 2), "truncated"},
      {"last byte missing", good.substr(0, good.size() - 1), "truncated"},
      {"a byte more", good + '\0', "bytes follow"},
      {"bad magic", flip(0), "does not begin like a hive"},
      {"a body byte flipped", flip(good.size() / 2), "checksum"},
      {"the checksum flipped", flip(good.size() - 2), "checksum"},
      {"the size grown", flip(9), "truncated"},
      {"another root's hive", machineHive, "holds HKEY_LOCAL_MACHINE"},
      {"a huge value count", HiveAround(root + U32(0xFFFFFFFFu) + U32(0)), "value count"},
      {"a huge key count", HiveAround(root + U32(0) + U32(0x40000000u)), "key count"},
      {"a name past the end", HiveAround(root + U32(1) + U32(1000) + std::string(8, 'x')),
       "name runs past"},
      {"data past the end",
       HiveAround(root + U32(1) + Name(u"v") + U32(REG_BINARY) + U32(5) + "abc"), "data"},
      {"ends inside a record", HiveAround(root + U32(0)), "ends inside"},
      {"an empty key name", HiveAround(root + U32(0) + U32(1) + Name(u"") + U32(0) + U32(0)),
       "key name"},
      {"a backslash in a key name",
       HiveAround(root + U32(0) + U32(1) + Name(u"a\\b") + U32(0) + U32(0)), "backslash"},
      {"two subkeys of one name",
       HiveAround(root + U32(0) + U32(2) + Name(u"Dup") + U32(0) + U32(0) + Name(u"dUP") +
                  U32(0) + U32(0)),
       "two subkeys"},
      {"two values of one name",
       HiveAround(root + U32(2) + Name(u"v") + U32(REG_NONE) + U32(0) + Name(u"V") +
                  U32(REG_NONE) + U32(0) + U32(0)),
       "two values"},
      {"bytes after the tree", HiveAround(root + U32(0) + U32(0) + "x"), "follow its tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(hive, c.bytes);
    error.clear();
    EXPECT_FALSE(LoadHive(HKEY_CURRENT_USER, hive, error));
    EXPECT_NE(error.find(hive), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(DumpRegistry(HKEY_CURRENT_USER), user);
    EXPECT_EQ(DumpRegistry(HKEY_LOCAL_MACHINE), machine);
  }
  // Keys nested past any real tree.
  std::string deep = root + U32(0);
  for (int i = 0; i < 600; ++i) deep += U32(1) + Name(u"k") + U32(0);
  deep += U32(0);
  WriteFile(hive, HiveAround(deep));
  EXPECT_FALSE(LoadHive(HKEY_CURRENT_USER, hive, error));
  EXPECT_NE(error.find("nest"), std::string::npos) << error;

  EXPECT_FALSE(LoadHive(HKEY_CURRENT_USER, dir + "/missing.hive", error));
  EXPECT_NE(error.find(dir + "/missing.hive"), std::string::npos) << error;
  EXPECT_FALSE(LoadHive(open, dir + "/HKLM.hive", error));  // not a root
  EXPECT_FALSE(SaveHive(open, hive, error));

  EXPECT_EQ(DumpRegistry(HKEY_CURRENT_USER), user);
  DWORD cb = 0;
  EXPECT_EQ(RegQueryValueExW(open, u"v", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
  RegCloseKey(open);
  // The good file still loads: the refusals were about the bytes alone.
  WriteFile(hive, good);
  EXPECT_TRUE(LoadHive(HKEY_CURRENT_USER, hive, error)) << error;
}

// Guards the save's file handling: missing folders made private, the file
// private, nothing beside it after a save, an old hive replaced whole, and
// a save that cannot rename leaving no partial file behind.
TEST_F(HiveTest, SaveMakesFoldersAndLeavesOnlyTheHive) {
  SmallTree();
  const std::string state = dir + "/state/cedev";
  const std::string path = state + "/HKCU.hive";
  std::string error;
  ASSERT_TRUE(SaveHive(HKEY_CURRENT_USER, path, error)) << error;
  for (const std::string& folder : {dir + "/state", state}) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FolderEntries(state), std::set<std::string>{"HKCU.hive"});

  const std::string small = ReadFile(path);
  RegCloseKey(Create(HKEY_CURRENT_USER, u"More\\Keys\\Here"));
  ASSERT_TRUE(SaveHive(HKEY_CURRENT_USER, path, error)) << error;
  EXPECT_GT(ReadFile(path).size(), small.size());
  EXPECT_EQ(FolderEntries(state), std::set<std::string>{"HKCU.hive"});

  // The name is taken by a folder: the rename fails, the new file goes.
  const std::string blocked = state + "/blocked";
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((blocked + "/inside").c_str(), 0700), 0);
  EXPECT_FALSE(SaveHive(HKEY_CURRENT_USER, blocked, error));
  EXPECT_NE(error.find(blocked), std::string::npos) << error;
  EXPECT_EQ(FolderEntries(state), (std::set<std::string>{"HKCU.hive", "blocked"}));

  // A folder path through a file cannot be made.
  EXPECT_FALSE(SaveHive(HKEY_CURRENT_USER, path + "/sub/HKCU.hive", error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

}  // namespace
