// LoadLibraryW / GetProcAddressW / FreeLibrary and module trace levels.
#include <dlfcn.h>

#include <string>

#include "tests/platform/kernel/kernel_test_support.h"

namespace {

DWORD g_calls = 0;
long long Ping() { return ++g_calls; }

FARPROC FakeUsbdLookup(const char16_t* entry) {
  return std::u16string(entry) == u"OpenClient" ? reinterpret_cast<FARPROC>(&Ping) : nullptr;
}

// A built-in module is found by any case of its name, counts references
// and serves its entries; unknown entries and handles give 127 and 6.
TEST(KernelLibrary, BuiltinModule) {
  kernel_host::RegisterBuiltinModule(u"USBD.DLL", FakeUsbdLookup);
  HMODULE a = LoadLibraryW(u"usbd.dll");
  HMODULE b = LoadLibraryW(u"Usbd.Dll");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  FARPROC entry = GetProcAddressW(a, u"OpenClient");
  ASSERT_NE(entry, nullptr);
  const DWORD before = g_calls;
  EXPECT_EQ(entry(), before + 1);

  SetLastError(kPoisonError);
  EXPECT_EQ(GetProcAddressW(a, u"CloseClient"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_NE(GetProcAddressW(a, u"OpenClient"), nullptr) << "one reference left";
  EXPECT_TRUE(FreeLibrary(b));
  SetLastError(kPoisonError);
  EXPECT_EQ(GetProcAddressW(a, u"OpenClient"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(FreeLibrary(a));

  kernel_host::UnregisterBuiltinModule(u"usbd.dll");
  SetLastError(kPoisonError);
  EXPECT_EQ(LoadLibraryW(u"USBD.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

bool StillMapped(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// "KernelTestMod.DLL" maps to libkerneltestmod.so in the module folder; a
// second load is the same module; the last FreeLibrary unloads it and
// withdraws the trace level it registered.
TEST(KernelLibrary, SharedLibraryModule) {
  const std::string path = kernel_host::ModuleDirectory() + "/libkerneltestmod.so";
  ASSERT_FALSE(StillMapped(path));
  HMODULE a = LoadLibraryW(u"KernelTestMod.DLL");
  ASSERT_NE(a, nullptr) << kernel_host::LastLoadLibraryError();
  HMODULE b = LoadLibraryW(u"kerneltestmod.dll");
  EXPECT_EQ(a, b);
  // Through void(*)(): FARPROC converts to another function type only so.
  auto level = reinterpret_cast<DWORD (*)()>(
      reinterpret_cast<void (*)()>(GetProcAddressW(a, u"KernelTestModuleLevel")));
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level(), 1u);
  EXPECT_TRUE(kernel_host::SetDebugLevel(u"kerneltestmod", 5));
  EXPECT_EQ(level(), 5u);

  SetLastError(kPoisonError);
  EXPECT_EQ(GetProcAddressW(a, u"NoSuchEntry"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_TRUE(StillMapped(path));
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_FALSE(StillMapped(path));
  EXPECT_FALSE(kernel_host::SetDebugLevel(u"kerneltestmod", 6));
}

TEST(KernelLibrary, MissingLibraryIs126) {
  for (const char16_t* name : {u"nosuchmodule.dll", u"", u"\\Windows\\nosuch.dll"}) {
    SetLastError(kPoisonError);
    EXPECT_EQ(LoadLibraryW(name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
  EXPECT_FALSE(kernel_host::LastLoadLibraryError().empty());
}

// A level changed from outside reaches the module's variable; the last
// registration under a name counts, and null withdraws it.
TEST(KernelLibrary, DebugLevelsChangeFromOutside) {
  DWORD first = 1, second = 2;
  ASSERT_TRUE(RegisterDebugLevel(u"Serial", &first));
  EXPECT_TRUE(kernel_host::SetDebugLevel(u"SERIAL", 7));
  EXPECT_EQ(first, 7u);
  ASSERT_TRUE(RegisterDebugLevel(u"serial", &second));
  EXPECT_TRUE(kernel_host::SetDebugLevel(u"serial", 9));
  EXPECT_EQ(first, 7u);
  EXPECT_EQ(second, 9u);
  ASSERT_TRUE(RegisterDebugLevel(u"serial", nullptr));
  EXPECT_FALSE(kernel_host::SetDebugLevel(u"serial", 3));
  EXPECT_EQ(second, 9u);
  EXPECT_FALSE(kernel_host::SetDebugLevel(u"nobody", 3));
}

}  // namespace
