// Heap allocations made by a module's own code, counted while data moves.
//
// This binary replaces operator new (every form) and, outside the address
// sanitizer, malloc, calloc, realloc and the aligned allocators. While
// counting is on, each allocation takes its backtrace; it is charged to the
// watched module when the innermost frame outside this binary and the C and
// C++ run-time libraries lies in that module, i.e. when the module's code
// asked for the memory itself (directly, or through a container or string
// of the C++ library). Memory that a stand-in allocates while serving the
// module (a transfer record of the USB host stand-in, a registry value) is
// the stand-in's and is not charged.
//
// Where the walk never gets out of this binary and the run-time libraries,
// the unwinder stopped short. That happens on 32-bit ARM: its unwinder
// stops at a function marked as unable to unwind, which GCC makes of every
// no-throw function such as the malloc replacement below. Such an
// allocation is then charged by the address range of the replacement's
// immediate caller, and the count says how many it took that way and how
// many it could attribute neither way (a caller inside the C library).
//
// Nothing in the hook allocates: the module ranges are taken before the
// count starts, backtrace() is warmed up first (its first call loads the
// unwinder), and a thread-local flag keeps the hook from seeing itself.
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <commapi.h>
#include <usbdi.h>
#include <windows.h>

#include "platform/registry/registry_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "sim/modem/modem_device.h"
#include "tools/boot/system_checks.h"

#if defined(__SANITIZE_ADDRESS__)
#define ALLOC_COUNT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ALLOC_COUNT_ASAN 1
#endif
#endif

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// ---- the counter -----------------------------------------------------------------
struct Range {
  uintptr_t begin;
  uintptr_t end;
  int kind;  // kSkipped, kWatched or kOther
};
constexpr int kOther = 0, kSkipped = 1, kWatched = 2;
constexpr int kMaxRanges = 256;
constexpr int kMaxFrames = 48;
constexpr int kMaxSites = 16;

Range g_ranges[kMaxRanges];
int g_rangeCount = 0;
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_seen{0};     // allocations while counting, any code
std::atomic<uint64_t> g_charged{0};  // charged to the watched module
std::atomic<uint64_t> g_shortWalks{0};       // the backtrace stopped inside the runtime
std::atomic<uint64_t> g_chargedByCaller{0};  // of those, charged by the caller's range
std::atomic<uint64_t> g_unattributed{0};     // of those, with a caller in the runtime too
std::atomic<bool> g_callerOnly{false};       // skip the backtrace: the fallback alone
std::atomic<int> g_siteCount{0};
void* g_sites[kMaxSites];            // first call sites charged, for the message
thread_local bool t_inHook = false;

int KindOf(uintptr_t address) {
  for (int i = 0; i < g_rangeCount; ++i) {
    if (address >= g_ranges[i].begin && address < g_ranges[i].end) return g_ranges[i].kind;
  }
  return kOther;
}

bool IsRuntime(const char* path) {
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  for (const char* lib : {"libc.so", "libstdc++.so", "libgcc_s.so", "libm.so", "ld-linux",
                          "libasan.so", "libubsan.so", "libc++", "libpthread.so"}) {
    if (std::strncmp(base, lib, std::strlen(lib)) == 0) return true;
  }
  return false;
}

struct WatchContext {
  const char* watchedPath;
};

int AddModuleRanges(dl_phdr_info* info, size_t, void* data) {
  const char* watched = static_cast<WatchContext*>(data)->watchedPath;
  const char* name = info->dlpi_name ? info->dlpi_name : "";
  int kind = kOther;
  if (name[0] == '\0') {
    kind = kSkipped;  // this program: the hooks themselves
  } else if (std::strcmp(name, watched) == 0) {
    kind = kWatched;
  } else if (IsRuntime(name)) {
    kind = kSkipped;
  }
  if (kind == kOther) return 0;
  for (int i = 0; i < info->dlpi_phnum && g_rangeCount < kMaxRanges; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    g_ranges[g_rangeCount++] = {begin, begin + ph.p_memsz, kind};
  }
  return 0;
}

// A return address points after the call; one byte back is inside it.
int KindOfReturn(void* address) { return KindOf(reinterpret_cast<uintptr_t>(address) - 1); }

void Charge(void* site) {
  g_charged.fetch_add(1, std::memory_order_relaxed);
  int slot = g_siteCount.fetch_add(1, std::memory_order_relaxed);
  if (slot < kMaxSites) g_sites[slot] = site;
}

// caller: the return address of the replacement that was called.
void Record(void* caller) {
  g_seen.fetch_add(1, std::memory_order_relaxed);
  if (!g_callerOnly.load(std::memory_order_relaxed)) {
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    for (int i = 0; i < n; ++i) {
      int kind = KindOfReturn(frames[i]);
      if (kind == kSkipped) continue;
      if (kind == kWatched) Charge(frames[i]);
      return;
    }
  }
  g_shortWalks.fetch_add(1, std::memory_order_relaxed);
  switch (KindOfReturn(caller)) {
    case kWatched:
      g_chargedByCaller.fetch_add(1, std::memory_order_relaxed);
      Charge(caller);
      break;
    case kSkipped:
      g_unattributed.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      break;
  }
}

inline void Hook(void* caller) {
  if (!g_counting.load(std::memory_order_relaxed) || t_inHook) return;
  t_inHook = true;
  Record(caller);
  t_inHook = false;
}

// Counts allocations charged to the module that holds 'addressInModule',
// from Start to Stop.
class AllocationCount {
 public:
  explicit AllocationCount(const void* addressInModule) {
    Dl_info info{};
    if (dladdr(addressInModule, &info) == 0 || info.dli_fname == nullptr) return;
    void* warm[4];
    backtrace(warm, 4);
    g_rangeCount = 0;
    WatchContext context{info.dli_fname};
    dl_iterate_phdr(AddModuleRanges, &context);
    for (int i = 0; i < g_rangeCount; ++i) m_ready |= g_ranges[i].kind == kWatched;
  }
  ~AllocationCount() { g_counting = false; }

  bool Ready() const { return m_ready; }
  // callerOnly: attribute by the immediate caller's range alone, as when
  // every backtrace stops short.
  void Start(bool callerOnly = false) {
    g_seen = 0;
    g_charged = 0;
    g_shortWalks = 0;
    g_chargedByCaller = 0;
    g_unattributed = 0;
    g_siteCount = 0;
    g_callerOnly = callerOnly;
    g_counting = true;
  }
  void Stop() {
    g_counting = false;
    g_callerOnly = false;
  }
  uint64_t Seen() const { return g_seen; }
  uint64_t Charged() const { return g_charged; }
  uint64_t ChargedByCaller() const { return g_chargedByCaller; }
  uint64_t Unattributed() const { return g_unattributed; }
  // Empty when every allocation was attributed by its backtrace.
  std::string Attribution() const {
    if (g_shortWalks == 0) return "";
    char line[320];
    std::snprintf(line, sizeof(line),
                  "the backtrace stopped inside the allocation hook or the run-time libraries "
                  "for %llu of %llu allocations; %llu of them were charged by the address range "
                  "of their immediate caller, %llu had a caller in the run-time libraries and "
                  "could not be attributed",
                  static_cast<unsigned long long>(g_shortWalks.load()),
                  static_cast<unsigned long long>(g_seen.load()),
                  static_cast<unsigned long long>(g_chargedByCaller.load()),
                  static_cast<unsigned long long>(g_unattributed.load()));
    return line;
  }
  // The charged call sites, as "module(symbol+offset)".
  std::string Sites() const {
    std::string text;
    int n = std::min(g_siteCount.load(), kMaxSites);
    for (int i = 0; i < n; ++i) {
      Dl_info info{};
      char line[256];
      if (dladdr(g_sites[i], &info) && info.dli_fname) {
        std::snprintf(line, sizeof(line), "  %s(%s+0x%zx)\n", info.dli_fname,
                      info.dli_sname ? info.dli_sname : "?",
                      static_cast<size_t>(static_cast<char*>(g_sites[i]) -
                                          static_cast<char*>(info.dli_saddr ? info.dli_saddr
                                                                            : info.dli_fbase)));
      } else {
        std::snprintf(line, sizeof(line), "  %p\n", g_sites[i]);
      }
      text += line;
    }
    return text;
  }

 private:
  bool m_ready = false;
};

// Every replacement passes its own return address: the allocation's caller,
// known without unwinding.
#define CALLER __builtin_return_address(0)

void* Allocate(size_t size, void* caller) {
  Hook(caller);
#ifdef ALLOC_COUNT_ASAN
  return std::malloc(size ? size : 1);
#else
  return __libc_malloc(size ? size : 1);
#endif
}

void* AllocateAligned(size_t size, size_t alignment, void* caller) {
  Hook(caller);
#ifdef ALLOC_COUNT_ASAN
  void* p = nullptr;
  return posix_memalign(&p, alignment, size ? size : 1) == 0 ? p : nullptr;
#else
  return __libc_memalign(alignment, size ? size : 1);
#endif
}

void Release(void* p) {
#ifdef ALLOC_COUNT_ASAN
  std::free(p);
#else
  __libc_free(p);
#endif
}

}  // namespace

// ---- the replacements ---------------------------------------------------------------
namespace {
void* AllocateOrThrow(size_t size, void* caller) {
  if (void* p = Allocate(size, caller)) return p;
  throw std::bad_alloc();
}
void* AllocateAlignedOrThrow(size_t size, std::align_val_t a, void* caller) {
  if (void* p = AllocateAligned(size, static_cast<size_t>(a), caller)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) { return AllocateOrThrow(size, CALLER); }
void* operator new[](size_t size) { return AllocateOrThrow(size, CALLER); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size, CALLER); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, CALLER);
}
void* operator new(size_t size, std::align_val_t a) {
  return AllocateAlignedOrThrow(size, a, CALLER);
}
void* operator new[](size_t size, std::align_val_t a) {
  return AllocateAlignedOrThrow(size, a, CALLER);
}
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, static_cast<size_t>(a), CALLER);
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, static_cast<size_t>(a), CALLER);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }

#ifndef ALLOC_COUNT_ASAN
// The sanitizer owns malloc in its builds; there only operator new is seen.
extern "C" {
void* malloc(size_t size) {
  Hook(CALLER);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  Hook(CALLER);
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  Hook(CALLER);
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
void* aligned_alloc(size_t alignment, size_t size) {
  Hook(CALLER);
  return __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size) {
  Hook(CALLER);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  Hook(CALLER);
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace {

template <typename F>
F Entry(HMODULE module, const char16_t* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddressW(module, name)));
}

// ---- the count itself, on a module that allocates on request ------------------------
typedef void (*PFN_ALLOC_PROBE_RUN)(int mode, int count);

struct ProbeCase {
  const char* what;
  int mode;
  bool charged;   // each run is one allocation of the module's own
  bool byCaller;  // ... made by the module's code itself, so its caller's range shows it
  bool needsMallocHook;
};

const ProbeCase kProbeCases[] = {
    {"nothing", 0, false, false, false},
    {"operator new", 1, true, true, false},
    {"malloc", 2, true, true, true},
    {"string growth", 3, true, false, false},
    {"registry stand-in", 4, false, false, false},
};
constexpr int kRuns = 50;

// Says how allocations were attributed where a backtrace stopped short.
void Report(const char* what, const std::string& attribution) {
  if (!attribution.empty()) std::printf("allocation count, %s: %s\n", what, attribution.c_str());
}

// The probe module loaded and its entry found, for the self-checks.
class AllocationCountSelfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_host::ResetRegistry();
    m_probe = LoadLibraryW(u"e2e_alloc_probe.dll");
    ASSERT_NE(m_probe, nullptr);
    m_run = Entry<PFN_ALLOC_PROBE_RUN>(m_probe, u"AllocProbeRun");
    ASSERT_NE(m_run, nullptr);
  }
  void TearDown() override {
    if (m_probe) FreeLibrary(m_probe);
    registry_host::ResetRegistry();
  }
  HMODULE m_probe = nullptr;
  PFN_ALLOC_PROBE_RUN m_run = nullptr;
};

// The count charges the module's own allocations, by operator new, by
// malloc and through the C++ library, one for one, and leaves out what a
// stand-in allocates for it, whether each was attributed by its backtrace
// or, where that stopped short, by its caller.
TEST_F(AllocationCountSelfCheck, ChargesOnlyTheModulesOwnAllocations) {
  AllocationCount count(reinterpret_cast<const void*>(m_run));
  ASSERT_TRUE(count.Ready());
  for (const ProbeCase& c : kProbeCases) {
    SCOPED_TRACE(c.what);
#ifdef ALLOC_COUNT_ASAN
    if (c.needsMallocHook) continue;
#endif
    m_run(c.mode, 2);  // first-use work of the callees stays out of the count
    count.Start();
    m_run(c.mode, kRuns);
    count.Stop();
    EXPECT_EQ(count.Charged(), c.charged ? uint64_t{kRuns} : 0u)
        << count.Sites() << count.Attribution();
    if (c.mode == 4) {
      EXPECT_GE(count.Seen(), uint64_t{kRuns}) << "the stand-in allocated";
    }
    Report(c.what, count.Attribution());
  }
}

// Attribution by the caller's range alone, as where no backtrace gets out
// of the hook: the module's direct allocations are still charged one for
// one, a stand-in's are not, and one made for the module inside the C++
// library is charged or counted as unattributed, never dropped unsaid.
TEST_F(AllocationCountSelfCheck, CallerRangeAloneChargesDirectAllocations) {
  AllocationCount count(reinterpret_cast<const void*>(m_run));
  ASSERT_TRUE(count.Ready());
  for (const ProbeCase& c : kProbeCases) {
    SCOPED_TRACE(c.what);
#ifdef ALLOC_COUNT_ASAN
    if (c.needsMallocHook) continue;
#endif
    m_run(c.mode, 2);
    count.Start(/*callerOnly=*/true);
    m_run(c.mode, kRuns);
    count.Stop();
    EXPECT_EQ(count.ChargedByCaller(), count.Charged());
    if (c.byCaller) {
      EXPECT_EQ(count.Charged(), uint64_t{kRuns}) << count.Attribution();
    } else if (c.charged) {
      EXPECT_EQ(count.Charged() + count.Unattributed(), uint64_t{kRuns}) << count.Attribution();
    } else {
      EXPECT_EQ(count.Charged(), 0u) << count.Sites();
    }
    if (count.Seen() > 0) {
      EXPECT_NE(count.Attribution(), "") << "the count says it attributed by caller";
    }
  }
}

// ---- the driver's data paths ----------------------------------------------------------
constexpr int kTransfers = 10000;
constexpr DWORD kChunk = 48;  // under one packet: one bulk transfer each way

size_t BulkTransfers(usbhost::DeviceId id, uint8_t endpoint) {
  size_t n = 0;
  for (const usbhost::TransferRecord& r : usbhost::Transfers(id)) {
    n += r.type == USB_ENDPOINT_TYPE_BULK && r.endpoint == endpoint && r.completed && r.bytes > 0;
  }
  return n;
}

// The driver installed, the modem plugged, "COM2:" open; torn down in the
// unplug order whatever the case left behind.
class DriverPort : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_host::ResetRegistry();
    ASSERT_TRUE(usbhost::Initialize());
    // About allocations, not speed: 10,000 round trips on a paced bus take
    // half a minute.
    usbhost::SetDefaultBusSpeed(usbhost::BusSpeed::Unpaced);
    m_checks.Begin();
    ASSERT_EQ(boot::RunDriverInstaller(true), "");
    m_installed = true;
    auto modem = std::make_shared<sim::ModemDevice>();
    m_checks.Watch(modem);
    m_id = usbhost::PlugIn(modem);
    ASSERT_NE(m_id, 0u);
    m_port = CreateFileW(u"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    ASSERT_NE(m_port, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (m_port != INVALID_HANDLE_VALUE) CloseHandle(m_port);
    if (m_id) {
      EXPECT_TRUE(usbhost::Unplug(m_id));
    }
    EXPECT_THAT(m_checks.Leaks(), ::testing::IsEmpty()) << m_checks.DebugTail();
    EXPECT_EQ(m_checks.UnloadLeak(), "");
    if (m_installed) {
      EXPECT_EQ(boot::RunDriverInstaller(false), "");
    }
    usbhost::Shutdown();
    registry_host::ResetRegistry();
  }

  // An address inside the driver library as the stack loaded it for the
  // device; valid while the device is plugged in.
  static const void* DriverCode() {
    HMODULE driver = LoadLibraryW(u"hallicor.dll");
    if (driver == nullptr) return nullptr;
    FARPROC entry = GetProcAddressW(driver, u"USBInstallDriver");
    FreeLibrary(driver);  // the stack's reference keeps it mapped
    return reinterpret_cast<const void*>(entry);
  }

  bool m_installed = false;
  usbhost::DeviceId m_id = 0;
  HANDLE m_port = INVALID_HANDLE_VALUE;
  boot::SystemChecks m_checks;
};

// After the port is started, moving data each way makes no heap allocation
// in the driver's code.
TEST_F(DriverPort, DataPathsAllocateNothingAfterInit) {
  HANDLE port = m_port;
  usbhost::DeviceId id = m_id;
  COMMTIMEOUTS dialling{MAXDWORD, MAXDWORD, 2000, 0, 2000};
  ASSERT_TRUE(SetCommTimeouts(port, &dialling));
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(port, "ATD#777\r", 8, &done, nullptr));
  std::string answer;
  while (answer.find("CONNECT") == std::string::npos ||
         answer.find("\r\n", answer.find("CONNECT")) == std::string::npos) {
    char buf[128];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(port, buf, sizeof(buf), &got, nullptr));
    ASSERT_GT(got, 0u) << answer;
    answer.append(buf, got);
  }
  COMMTIMEOUTS data{0, 0, 5000, 0, 5000};
  ASSERT_TRUE(SetCommTimeouts(port, &data));

  AllocationCount count(DriverCode());
  ASSERT_TRUE(count.Ready());
  uint8_t out[kChunk], in[kChunk];
  // Filled only after the count stopped: where the loopback went wrong.
  int failedRound = -1;
  const char* failedStep = "";
  DWORD failedBytes = 0;
  auto move = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      for (DWORD b = 0; b < kChunk; ++b) out[b] = static_cast<uint8_t>(b * 13 + i);
      DWORD wrote = 0, read = 0;
      const char* step = nullptr;
      if (!WriteFile(port, out, kChunk, &wrote, nullptr) || wrote != kChunk) {
        step = "write";
        failedBytes = wrote;
      } else if (!ReadFile(port, in, kChunk, &read, nullptr) || read != kChunk) {
        step = "read";
        failedBytes = read;
      } else if (std::memcmp(in, out, kChunk) != 0) {
        step = "compare";
      }
      if (step) {
        failedRound = i;
        failedStep = step;
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(move(20)) << failedStep << " in round " << failedRound;  // first-use work stays out

  usbhost::ClearRecords(id);
  count.Start();
  bool moved = move(kTransfers);
  count.Stop();
  EXPECT_TRUE(moved) << failedStep << " in round " << failedRound << ", " << failedBytes
                     << " bytes, error " << GetLastError();
  if (moved) {
    EXPECT_GE(BulkTransfers(id, sim::kModemBulkOut[0]), size_t{kTransfers});
    // The four receive transfers already outstanding when the records were
    // cleared carry the first bytes but are not in the records.
    EXPECT_GE(BulkTransfers(id, sim::kModemBulkIn[0]), size_t{kTransfers} - 4);
  }
  EXPECT_GT(count.Seen(), 0u) << "the stand-ins allocate on the way: the hook is live";
  EXPECT_EQ(count.Charged(), 0u) << "charged call sites:\n" << count.Sites() << count.Attribution();
  // One that neither way could place might be the driver's: no pass on it.
  EXPECT_EQ(count.Unattributed(), 0u) << count.Attribution();
  Report("data paths", count.Attribution());
}

}  // namespace
