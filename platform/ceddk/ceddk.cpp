// Driver support library stand-in: common buffers with simulated physical
// addresses. See ceddk_host.h for the behaviour callers rely on.
#include "platform/ceddk/ceddk_host.h"

#include <ceddk.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr ULONGLONG kPhysBase = 0x10000000u;  // simulated RAM window
constexpr ULONGLONG kPhysEnd = 0xF0000000u;
constexpr ULONG kMaxLength = 64u << 20;
constexpr BYTE kFill = 0xCD;

struct Buffer {
  void* virt;
  ULONGLONG phys;
  ULONG length;     // as asked
  ULONGLONG span;   // physical range taken: whole pages plus a guard page
  LONG interfaceType;  // raw: a caller's record may hold any value
  ULONG busNumber;
  bool cacheEnabled;
};

struct State {
  std::mutex mutex;
  std::map<ULONGLONG, Buffer> byPhys;
  std::map<void*, ULONGLONG> byVirt;
  ULONGLONG nextPhys = kPhysBase;
  DWORD failNext = 0;
  size_t refused = 0;
};

State& S() {
  // A static object, not a leaked one: this library may be loaded only as a
  // driver's dependency and unmapped with it, taking a heap singleton's last
  // pointer along (a leak report under LeakSanitizer).
  static State s;
  return s;
}

ULONGLONG AlignUp(ULONGLONG v, ULONGLONG page) { return (v + page - 1) / page * page; }

// A free physical range of `span` bytes, or 0. Caller holds the lock.
ULONGLONG FindPhysical(State& s, ULONGLONG span, ULONGLONG page) {
  ULONGLONG cand = AlignUp(s.nextPhys, page);
  bool wrapped = false;
  while (true) {
    if (cand + span > kPhysEnd) {
      if (wrapped) return 0;
      wrapped = true;
      cand = kPhysBase;
    }
    // Live ranges are disjoint and sorted: only the last one starting
    // before the end of the candidate can overlap it.
    auto it = s.byPhys.lower_bound(cand + span);
    if (it != s.byPhys.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second.span > cand) {
        cand = AlignUp(prev->first + prev->second.span, page);
        continue;
      }
    }
    s.nextPhys = cand + span;
    return cand;
  }
}

DWORD PageSize() {
  SYSTEM_INFO si;
  memset(&si, 0, sizeof si);
  GetSystemInfo(&si);
  return si.dwPageSize != 0 ? si.dwPageSize : 4096;
}

// The interface type as stored, read without trusting it to be one of the
// enumerators (a garbage value must be refused, not undefined behaviour).
LONG RawInterfaceType(const DMA_ADAPTER_OBJECT* a) {
  LONG v;
  memcpy(&v, reinterpret_cast<const BYTE*>(a) + offsetof(DMA_ADAPTER_OBJECT, InterfaceType),
         sizeof v);
  return v;
}

bool GoodAdapter(const DMA_ADAPTER_OBJECT* a) {
  return a != nullptr && a->ObjectSize == sizeof(DMA_ADAPTER_OBJECT) &&
         RawInterfaceType(a) != InterfaceTypeUndefined;
}

void AppendField(std::u16string* out, const char16_t* name) {
  if (!out->empty()) *out += u", ";
  *out += name;
}

}  // namespace

PVOID HalAllocateCommonBuffer(PDMA_ADAPTER_OBJECT DmaAdapter, ULONG Length,
                              PPHYSICAL_ADDRESS LogicalAddress, BOOL CacheEnabled) {
  if (LogicalAddress != nullptr) LogicalAddress->QuadPart = 0;
  if (!GoodAdapter(DmaAdapter) || LogicalAddress == nullptr || Length == 0) {
    NKDbgPrintfW(u"HalAllocateCommonBuffer: bad arguments (adapter %p, length %u, address %p)\r\n",
                 DmaAdapter, Length, LogicalAddress);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const DWORD page = PageSize();
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.failNext > 0) {
    --s.failNext;
    lock.unlock();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const ULONGLONG rounded = AlignUp(Length, page);
  const ULONGLONG phys = Length > kMaxLength ? 0 : FindPhysical(s, rounded + page, page);
  void* virt = phys == 0 ? nullptr : aligned_alloc(page, rounded);
  if (virt == nullptr) {
    lock.unlock();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  memset(virt, kFill, rounded);
  s.byPhys.emplace(phys, Buffer{virt, phys, Length, rounded + page, RawInterfaceType(DmaAdapter),
                                DmaAdapter->BusNumber, CacheEnabled != FALSE});
  s.byVirt.emplace(virt, phys);
  LogicalAddress->QuadPart = static_cast<LONGLONG>(phys);
  return virt;
}

void HalFreeCommonBuffer(PDMA_ADAPTER_OBJECT DmaAdapter, ULONG Length,
                         PHYSICAL_ADDRESS LogicalAddress, PVOID VirtualAddress,
                         BOOL CacheEnabled) {
  State& s = S();
  std::u16string wrong;
  void* release = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto v = s.byVirt.find(VirtualAddress);
    if (v == s.byVirt.end()) {
      wrong = u"not a live common buffer";
    } else {
      const Buffer& b = s.byPhys.at(v->second);
      if (DmaAdapter == nullptr || DmaAdapter->ObjectSize != sizeof(DMA_ADAPTER_OBJECT)) {
        AppendField(&wrong, u"adapter record");
      } else {
        if (RawInterfaceType(DmaAdapter) != b.interfaceType) AppendField(&wrong, u"interface type");
        if (DmaAdapter->BusNumber != b.busNumber) AppendField(&wrong, u"bus number");
      }
      if (Length != b.length) AppendField(&wrong, u"length");
      if (static_cast<ULONGLONG>(LogicalAddress.QuadPart) != b.phys) {
        AppendField(&wrong, u"physical address");
      }
      if ((CacheEnabled != FALSE) != b.cacheEnabled) AppendField(&wrong, u"caching");
      if (wrong.empty()) {
        release = b.virt;
        s.byPhys.erase(v->second);
        s.byVirt.erase(v);
      }
    }
    if (!wrong.empty()) ++s.refused;
  }
  if (release != nullptr) {
    free(release);
    return;
  }
  NKDbgPrintfW(u"HalFreeCommonBuffer: refused release of %p (length %u, physical 0x%08x%08x):"
               u" %s\r\n",
               VirtualAddress, Length, static_cast<DWORD>(LogicalAddress.u.HighPart),
               LogicalAddress.u.LowPart, wrong.c_str());
}

namespace ceddk_host {

void FailNextAllocations(DWORD count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().failNext = count;
}

size_t OutstandingBuffers() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().byVirt.size();
}

size_t RefusedReleases() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().refused;
}

void ResetCounters() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().refused = 0;
  S().failNext = 0;
}

void* PhysicalToVirtual(ULONGLONG physical, size_t length) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.byPhys.upper_bound(physical);
  if (it == s.byPhys.begin()) return nullptr;
  const Buffer& b = std::prev(it)->second;
  ULONGLONG offset = physical - b.phys;
  if (offset >= b.length || length > b.length - offset) return nullptr;
  return static_cast<BYTE*>(b.virt) + offset;
}

}  // namespace ceddk_host
