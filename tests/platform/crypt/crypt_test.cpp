#include "platform/crypt/crypt_host.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr DWORD kPoisonError = 0xDEADBEEF;
BYTE* const kPoisonPointer = reinterpret_cast<BYTE*>(static_cast<uintptr_t>(0xBDBDBDBD));

std::vector<BYTE> Utf16Bytes(std::u16string_view s) {
  std::vector<BYTE> out;
  for (char16_t c : s) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  return out;
}

std::string Hex(const std::vector<BYTE>& b) {
  std::string s;
  char buf[3];
  for (BYTE v : b) {
    std::snprintf(buf, sizeof buf, "%02x", v);
    s += buf;
  }
  return s;
}

std::vector<BYTE> FromHex(const std::string& s) {
  std::vector<BYTE> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

DATA_BLOB Blob(std::vector<BYTE>& b) { return DATA_BLOB{static_cast<DWORD>(b.size()), b.data()}; }

// One call's outcome, with the blocks it handed out already given back.
struct Result {
  BOOL ok = FALSE;
  DWORD error = 0;
  std::vector<BYTE> data;
  bool hasDescr = false;
  std::u16string descr;
  bool outEmpty = false;  // output blob left as {0, null}
};

Result Seal(std::vector<BYTE> data, const char16_t* descr = nullptr, std::vector<BYTE>* entropy = nullptr) {
  DATA_BLOB in = Blob(data);
  DATA_BLOB ent{};
  if (entropy) ent = Blob(*entropy);
  DATA_BLOB out{0xBDBDBDBD, kPoisonPointer};
  SetLastError(kPoisonError);
  Result r;
  r.ok = CryptProtectData(&in, descr, entropy ? &ent : nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  r.error = GetLastError();
  r.outEmpty = out.cbData == 0 && out.pbData == nullptr;
  if (r.ok) {
    r.data.assign(out.pbData, out.pbData + out.cbData);
    EXPECT_EQ(LocalFree(out.pbData), nullptr);
  }
  return r;
}

Result Open(std::vector<BYTE> blob, std::vector<BYTE>* entropy = nullptr) {
  DATA_BLOB in = Blob(blob);
  DATA_BLOB ent{};
  if (entropy) ent = Blob(*entropy);
  DATA_BLOB out{0xBDBDBDBD, kPoisonPointer};
  LPWSTR descr = reinterpret_cast<LPWSTR>(kPoisonPointer);
  SetLastError(kPoisonError);
  Result r;
  r.ok = CryptUnprotectData(&in, &descr, entropy ? &ent : nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  r.error = GetLastError();
  r.outEmpty = out.cbData == 0 && out.pbData == nullptr;
  if (r.ok) {
    r.data.assign(out.pbData, out.pbData + out.cbData);
    EXPECT_EQ(LocalFree(out.pbData), nullptr);
  }
  if (descr && descr != reinterpret_cast<LPWSTR>(kPoisonPointer)) {
    r.hasDescr = true;
    r.descr = descr;
    EXPECT_EQ(LocalFree(descr), nullptr);
  } else {
    EXPECT_EQ(descr, nullptr) << "description output left untouched";
  }
  return r;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs crypt_probe and gives its one line of output.
std::string Probe(const std::string& verb, const std::string& dir, const std::vector<BYTE>& bytes) {
  std::string cmd = std::string(CRYPT_PROBE) + " " + verb + " '" + (dir.empty() ? "-" : dir) + "' " + Hex(bytes);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class CryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/crypt_test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    crypt_host::SetKeyFolder(dir_);
  }
  void TearDown() override {
    EXPECT_EQ(crypt_host::LiveLocalBlocks(), 0u) << "a block was not given back";
    crypt_host::SetKeyFolder("");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string KeyPath() const { return dir_ + "/device.key"; }

  std::string dir_;
};

// Sealing and opening give back the data and the description, for empty,
// binary and large data, with and without entropy; two seals of the same
// data differ (a fresh nonce each time).
TEST_F(CryptTest, RoundTrip) {
  std::vector<BYTE> big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7 + 3);
  std::vector<BYTE> entropy{'s', 'a', 'l', 't', 0, 1};
  struct Case {
    const char* what;
    std::vector<BYTE> data;
    const char16_t* descr;
    std::vector<BYTE>* entropy;
  } cases[] = {
      {"empty", {}, nullptr, nullptr},
      {"password with description", Utf16Bytes(u"pa55 w0rd"), u"Tarnex password", nullptr},
      {"binary with zeros and entropy", {0, 0xFF, 0, 0x80, 0}, u"", &entropy},
      {"large", big, u"big", &entropy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result sealed = Seal(c.data, c.descr, c.entropy);
    ASSERT_TRUE(sealed.ok) << sealed.error;
    EXPECT_GT(sealed.data.size(), c.data.size());
    Result again = Seal(c.data, c.descr, c.entropy);
    ASSERT_TRUE(again.ok);
    EXPECT_NE(sealed.data, again.data);
    Result opened = Open(sealed.data, c.entropy);
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.data, c.data);
    ASSERT_TRUE(opened.hasDescr);
    EXPECT_EQ(opened.descr, c.descr ? c.descr : u"");
  }
}

// Any change to a blob is caught: each byte flipped, each shortened
// length, and opening with other entropy than sealed. The call fails with
// ERROR_INVALID_DATA and hands out nothing.
TEST_F(CryptTest, DamagedBlobsAndWrongEntropyFail) {
  std::vector<BYTE> entropy{1, 2, 3};
  Result sealed = Seal(Utf16Bytes(u"secret"), u"d", &entropy);
  ASSERT_TRUE(sealed.ok);
  auto expectRefused = [](const Result& r) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_TRUE(r.outEmpty);
    EXPECT_FALSE(r.hasDescr);
  };
  for (size_t i = 0; i < sealed.data.size(); ++i) {
    SCOPED_TRACE("flipped byte " + std::to_string(i));
    std::vector<BYTE> b = sealed.data;
    b[i] ^= 0x01;
    expectRefused(Open(b, &entropy));
  }
  for (size_t n = 0; n < sealed.data.size(); ++n) {
    SCOPED_TRACE("cut to " + std::to_string(n));
    expectRefused(Open(std::vector<BYTE>(sealed.data.begin(), sealed.data.begin() + n), &entropy));
  }
  std::vector<BYTE> other{1, 2, 4}, longer{1, 2, 3, 0}, none;
  for (std::vector<BYTE>* e : {&other, &longer, &none}) {
    SCOPED_TRACE("entropy " + Hex(*e));
    expectRefused(Open(sealed.data, e));
  }
  expectRefused(Open(sealed.data, nullptr));
  // And the other way: sealed without entropy, opened with some.
  Result plain = Seal({9, 9});
  ASSERT_TRUE(plain.ok);
  expectRefused(Open(plain.data, &entropy));
}

// Neither the secret nor any four bytes in a row of it, in UTF-16 or in
// 8-bit form, nor the description, shows in the blob.
TEST_F(CryptTest, PlaintextAppearsNowhereInTheBlob) {
  const std::u16string secret = u"Tr0ub4dor&3-horse";
  std::vector<BYTE> wide = Utf16Bytes(secret);
  std::vector<BYTE> narrow(secret.begin(), secret.end());
  std::vector<BYTE> descr = Utf16Bytes(u"dial-up password");
  for (int round = 0; round < 8; ++round) {
    Result sealed = Seal(wide, u"dial-up password");
    ASSERT_TRUE(sealed.ok);
    for (const std::vector<BYTE>* plain : {&wide, &narrow, &descr}) {
      for (size_t at = 0; at + 4 <= plain->size(); ++at) {
        auto found = std::search(sealed.data.begin(), sealed.data.end(), plain->begin() + at, plain->begin() + at + 4);
        EXPECT_EQ(found, sealed.data.end()) << "bytes " << at << ".. of " << Hex(*plain) << " in " << Hex(sealed.data);
      }
    }
  }
}

// The key file is made on first use, 32 bytes of mode 0600, with nothing
// else left in the folder; it is not made again, and a process that
// starts afresh, in-process or a real second one, opens what this one
// sealed (and the other way round).
TEST_F(CryptTest, KeyFileIsPrivateAndSharedAcrossProcesses) {
  std::string nested = dir_ + "/state/crypt";
  crypt_host::SetKeyFolder(nested);
  Result sealed = Seal({'h', 'i'});
  ASSERT_TRUE(sealed.ok) << crypt_host::LastKeyError();
  struct stat st;
  ASSERT_EQ(stat((nested + "/device.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(Entries(nested), std::vector<std::string>{"device.key"});
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const auto made = std::filesystem::last_write_time(nested + "/device.key");

  crypt_host::ForgetKey();
  Result opened = Open(sealed.data);
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(opened.data, (std::vector<BYTE>{'h', 'i'}));
  EXPECT_EQ(std::filesystem::last_write_time(nested + "/device.key"), made);

  EXPECT_EQ(Probe("open", nested, sealed.data), "6869");
  std::string fromChild = Probe("seal", nested, {'y', 'o'});
  Result back = Open(FromHex(fromChild));
  ASSERT_TRUE(back.ok) << fromChild;
  EXPECT_EQ(back.data, (std::vector<BYTE>{'y', 'o'}));
}

// Processes that find no key and start together agree on one: each
// blob opens in each of them.
TEST_F(CryptTest, ProcessesStartingTogetherShareOneKey) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string folder = dir_ + "/race" + std::to_string(round);
    std::vector<FILE*> running;
    for (int i = 0; i < 4; ++i) {
      std::string cmd = std::string(CRYPT_PROBE) + " seal '" + folder + "' 0" + std::to_string(i);
      FILE* p = popen(cmd.c_str(), "r");
      ASSERT_NE(p, nullptr);
      running.push_back(p);
    }
    std::vector<std::string> blobs;
    for (FILE* p : running) {
      std::string out;
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
      if (!out.empty() && out.back() == '\n') out.pop_back();
      blobs.push_back(out);
    }
    crypt_host::SetKeyFolder(folder);
    for (size_t i = 0; i < blobs.size(); ++i) {
      Result opened = Open(FromHex(blobs[i]));
      EXPECT_TRUE(opened.ok) << "blob of process " << i << ": " << blobs[i];
      EXPECT_EQ(opened.data, (std::vector<BYTE>{static_cast<BYTE>(i)}));
    }
    EXPECT_EQ(Entries(folder), std::vector<std::string>{"device.key"});
  }
}

// A key file that others may read or write, of the wrong size, or not a
// plain file is refused for both calls, with a reason, and left as it is.
TEST_F(CryptTest, UnsafeOrMalformedKeyFilesAreRefused) {
  struct Case {
    const char* what;
    mode_t mode;
    size_t size;
    DWORD error;
    const char* reasonPart;
  } cases[] = {
      {"readable by all", 0644, 32, ERROR_ACCESS_DENIED, "0644"},
      {"writable by the group", 0620, 32, ERROR_ACCESS_DENIED, "0620"},
      {"readable by others only", 0604, 32, ERROR_ACCESS_DENIED, "0604"},
      {"too short", 0600, 31, ERROR_BAD_FORMAT, "31 bytes"},
      {"too long", 0600, 33, ERROR_BAD_FORMAT, "33 bytes"},
      {"empty", 0600, 0, ERROR_BAD_FORMAT, "0 bytes"},
  };
  Result earlier = Seal({7});  // under the key as first made
  ASSERT_TRUE(earlier.ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> content(c.size, 'k');
    {
      std::ofstream f(KeyPath(), std::ios::binary | std::ios::trunc);
      f.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ASSERT_EQ(chmod(KeyPath().c_str(), c.mode), 0);
    crypt_host::ForgetKey();
    Result sealed = Seal({1});
    EXPECT_FALSE(sealed.ok);
    EXPECT_EQ(sealed.error, c.error);
    EXPECT_TRUE(sealed.outEmpty);
    EXPECT_NE(crypt_host::LastKeyError().find(c.reasonPart), std::string::npos) << crypt_host::LastKeyError();
    Result opened = Open(earlier.data);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, c.error);
    struct stat st;
    ASSERT_EQ(stat(KeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "the key file was changed";
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.size);
  }

  // A symbolic link to a well-made key, and a folder in the key's place.
  std::string target = dir_ + "/elsewhere.key";
  {
    std::ofstream f(target, std::ios::binary);
    f << std::string(32, 'k');
  }
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(unlink(KeyPath().c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), KeyPath().c_str()), 0);
  crypt_host::ForgetKey();
  Result viaLink = Seal({1});
  EXPECT_FALSE(viaLink.ok);
  EXPECT_EQ(viaLink.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(unlink(KeyPath().c_str()), 0);
  ASSERT_EQ(mkdir(KeyPath().c_str(), 0700), 0);
  crypt_host::ForgetKey();
  Result onFolder = Seal({1});
  EXPECT_FALSE(onFolder.ok);
  EXPECT_EQ(onFolder.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // Once the file is put right, the same process goes on.
  ASSERT_EQ(rmdir(KeyPath().c_str()), 0);
  ASSERT_EQ(rename(target.c_str(), KeyPath().c_str()), 0);
  crypt_host::ForgetKey();
  Result fixed = Seal({1});
  EXPECT_TRUE(fixed.ok) << crypt_host::LastKeyError();
  EXPECT_EQ(crypt_host::LastKeyError(), "");
}

// Without a folder the key lives in this process alone: no file, no other
// process opens its blobs, and once forgotten not even this one.
TEST_F(CryptTest, KeyInMemoryIsThisProcessAlone) {
  crypt_host::SetKeyFolder("");
  Result sealed = Seal({'m', 'e'});
  ASSERT_TRUE(sealed.ok);
  EXPECT_TRUE(Entries(dir_).empty());
  Result opened = Open(sealed.data);
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(opened.data, (std::vector<BYTE>{'m', 'e'}));
  EXPECT_EQ(Probe("open", "", sealed.data).rfind("error 13", 0), 0u);
  crypt_host::ForgetKey();
  EXPECT_FALSE(Open(sealed.data).ok);
  // Nor does a folder's key open what the memory key sealed.
  Result again = Seal({'m', 'e'});
  ASSERT_TRUE(again.ok);
  crypt_host::SetKeyFolder(dir_);
  EXPECT_FALSE(Open(again.data).ok);
}

// Arguments the calls cannot take fail with their error and leave the
// outputs empty.
TEST_F(CryptTest, RefusedArguments) {
  std::vector<BYTE> data{1, 2, 3};
  DATA_BLOB in = Blob(data);
  DATA_BLOB nullData{4, nullptr};
  int reserved = 0;
  struct Case {
    const char* what;
    DATA_BLOB* in;
    PVOID reserved;
    PVOID prompt;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {"no input", nullptr, nullptr, nullptr, 0, ERROR_INVALID_PARAMETER},
      {"input without bytes", &nullData, nullptr, nullptr, 0, ERROR_INVALID_PARAMETER},
      {"reserved given", &in, &reserved, nullptr, 0, ERROR_INVALID_PARAMETER},
      {"unknown flag", &in, nullptr, nullptr, 0x2, ERROR_INVALID_PARAMETER},
      {"prompt given", &in, nullptr, &reserved, CRYPTPROTECT_UI_FORBIDDEN, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool seal : {true, false}) {
      SCOPED_TRACE(seal ? "seal" : "open");
      DATA_BLOB out{0xBDBDBDBD, kPoisonPointer};
      SetLastError(kPoisonError);
      BOOL ok = seal ? CryptProtectData(c.in, nullptr, nullptr, c.reserved, c.prompt, c.flags, &out)
                     : CryptUnprotectData(c.in, nullptr, nullptr, c.reserved, c.prompt, c.flags, &out);
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(out.cbData, 0u);
      EXPECT_EQ(out.pbData, nullptr);
    }
  }
  SetLastError(kPoisonError);
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// LocalFree takes back each block once; anything else is handed back
// with ERROR_INVALID_HANDLE.
TEST_F(CryptTest, LocalFreeTakesOnlyItsOwnBlocksOnce) {
  std::vector<BYTE> data{5};
  DATA_BLOB in = Blob(data), out{};
  ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(crypt_host::LiveLocalBlocks(), 1u);
  EXPECT_EQ(LocalFree(out.pbData), nullptr);
  EXPECT_EQ(crypt_host::LiveLocalBlocks(), 0u);
  SetLastError(kPoisonError);
  EXPECT_EQ(LocalFree(out.pbData), out.pbData);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  int notOurs = 0;
  SetLastError(kPoisonError);
  EXPECT_EQ(LocalFree(&notOurs), &notOurs);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

}  // namespace
