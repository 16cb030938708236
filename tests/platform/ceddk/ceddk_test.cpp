/*
 * Tests the common-buffer allocator through HalAllocateCommonBuffer and HalFreeCommonBuffer,
 * checking results against the host's bookkeeping in ceddk_host: alignment, physical ranges,
 * translation back to virtual bytes, refused releases and the failure hook. Each test starts with
 * counters and debug output cleared and records the outstanding-buffer count as a baseline;
 * TearDown expects the same count again, so every test must free each buffer it allocates. Alloc
 * stores every allocation argument in an Allocation and Free repeats them, so a release matches
 * its allocation unless a test changes one field of a copy.
 */
#include "platform/ceddk/ceddk_host.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>
#include <ceddk.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Keeps every argument of one allocation, so the release can repeat them exactly or a copy can
// differ in a single field.
struct Allocation {
  DMA_ADAPTER_OBJECT adapter;
  ULONG length;
  PHYSICAL_ADDRESS phys;
  void* virt;
  BOOL cache;
};

// Zeroed record whose ObjectSize is its own size, on the Internal interface and bus 0; tests make
// it invalid by shrinking ObjectSize or changing the interface.
DMA_ADAPTER_OBJECT Adapter() {
  DMA_ADAPTER_OBJECT a;
  memset(&a, 0, sizeof a);
  a.ObjectSize = sizeof a;
  a.InterfaceType = Internal;
  a.BusNumber = 0;
  return a;
}

class CeddkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ceddk_host::ResetCounters();
    kernel_host::ClearDebugOutput();
    // A baseline rather than zero, so TearDown compares against the count before this test.
    outstanding_ = ceddk_host::OutstandingBuffers();
  }
  void TearDown() override {
    // AlignedBuffersWithDisjointPhysicalRanges switches to 16384-byte pages; restoring 4096 keeps
    // later tests from running under them.
    kernel_host::SetPageSize(4096);
    EXPECT_EQ(ceddk_host::OutstandingBuffers(), outstanding_) << "a common buffer leaked";
  }

  static Allocation Alloc(ULONG length, BOOL cache = FALSE) {
    Allocation a{Adapter(), length, {}, nullptr, cache};
    // Preset to -1 so a test can tell whether the call wrote the address; a failed allocation is
    // expected to set it to 0.
    a.phys.QuadPart = -1;
    a.virt = HalAllocateCommonBuffer(&a.adapter, length, &a.phys, cache);
    return a;
  }
  static void Free(const Allocation& a) {
    // A copy because the release takes a non-const adapter pointer while the Allocation is const.
    DMA_ADAPTER_OBJECT adapter = a.adapter;
    HalFreeCommonBuffer(&adapter, a.length, a.phys, a.virt, a.cache);
  }

  size_t outstanding_ = 0;
};

// Buffers are page-aligned for the page size of the moment, their physical
// ranges are page-aligned, below 4 GiB and disjoint, and each translates
// back to its own bytes.
TEST_F(CeddkTest, AlignedBuffersWithDisjointPhysicalRanges) {
  std::vector<Allocation> live;
  for (DWORD page : {4096u, 16384u}) {
    kernel_host::SetPageSize(page);
    // Lengths below, at, just over and between page multiples: 4097 on 4096-byte pages needs two
    // pages, 20000 on 16384-byte pages needs two.
    for (ULONG length : {1u, 4096u, 4097u, 10000u, 16384u, 20000u}) {
      SCOPED_TRACE("page " + std::to_string(page) + ", length " + std::to_string(length));
      Allocation a = Alloc(length);
      ASSERT_NE(a.virt, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(a.virt) % page, 0u);
      EXPECT_EQ(a.phys.u.HighPart, 0) << "the driver hands only the low part on";
      EXPECT_EQ(a.phys.u.LowPart % page, 0u);
      memset(a.virt, 0x5A, length);  // the whole length is ours (ASan checks)
      live.push_back(a);
    }
  }
  for (size_t i = 0; i < live.size(); ++i) {
    const Allocation& a = live[i];
    for (size_t j = i + 1; j < live.size(); ++j) {
      const Allocation& b = live[j];
      // Half-open ranges [low, low + length) using the requested length, not the rounded size: a
      // 4097-byte buffer at 0x10000 ends at 0x11001, clear of one at 0x12000.
      bool disjoint = a.phys.u.LowPart + a.length <= b.phys.u.LowPart ||
                      b.phys.u.LowPart + b.length <= a.phys.u.LowPart;
      EXPECT_TRUE(disjoint) << "buffers " << i << " and " << j << " share physical memory";
    }
    const ULONGLONG p = a.phys.u.LowPart;
    EXPECT_EQ(ceddk_host::PhysicalToVirtual(p, a.length), a.virt);
    EXPECT_EQ(ceddk_host::PhysicalToVirtual(p + a.length - 1, 1),
              static_cast<BYTE*>(a.virt) + a.length - 1);
    // Starting one byte in, the full length overruns the buffer's last byte by one, so translation
    // must fail.
    EXPECT_EQ(ceddk_host::PhysicalToVirtual(p + 1, a.length), nullptr) << "runs past the end";
    // The test requires that the byte just before each buffer belongs to no buffer, so
    // neighbouring buffers may not abut.
    EXPECT_EQ(ceddk_host::PhysicalToVirtual(p - 1, 1), nullptr) << "the gap before a buffer";
  }
  // Two page sizes times six lengths: twelve buffers above the baseline.
  EXPECT_EQ(ceddk_host::OutstandingBuffers(), outstanding_ + live.size());
  for (const auto& a : live) Free(a);
  EXPECT_EQ(ceddk_host::PhysicalToVirtual(live[0].phys.u.LowPart, 1), nullptr) << "freed";
  EXPECT_EQ(ceddk_host::RefusedReleases(), 0u);
}

// A release that differs from its allocation in any one argument is refused,
// counted and reported, and the buffer stays usable; the right release then
// goes through, and a second one is refused.
TEST_F(CeddkTest, MismatchedReleaseIsRefusedAndReported) {
  // Two pages, so virt + 4096 still lies inside the buffer without being its start.
  Allocation a = Alloc(8192);
  ASSERT_NE(a.virt, nullptr);
  // Each case changes one field of a copy; its label must appear in the refusal message, which is
  // why both physical-address changes, an offset and a nonzero high part, share one label.
  const std::pair<const char*, std::function<void(Allocation&)>> cases[] = {
      {"length", [](Allocation& x) { x.length = 4096; }},
      {"physical address", [](Allocation& x) { x.phys.QuadPart += 4096; }},
      {"physical address", [](Allocation& x) { x.phys.u.HighPart = 1; }},
      {"not a live common buffer",
       [](Allocation& x) { x.virt = static_cast<BYTE*>(x.virt) + 4096; }},
      {"interface type", [](Allocation& x) { x.adapter.InterfaceType = Isa; }},
      {"bus number", [](Allocation& x) { x.adapter.BusNumber = 1; }},
      {"adapter record", [](Allocation& x) { x.adapter.ObjectSize = 16; }},
      {"caching", [](Allocation& x) { x.cache = TRUE; }},
  };
  size_t refused = 0;
  for (const auto& [field, change] : cases) {
    SCOPED_TRACE(field);
    // Cleared per case so the search finds only this release's message.
    kernel_host::ClearDebugOutput();
    Allocation wrong = a;
    change(wrong);
    Free(wrong);
    EXPECT_EQ(ceddk_host::RefusedReleases(), ++refused);
    // Still baseline plus one: the refused release did not free the buffer.
    EXPECT_EQ(ceddk_host::OutstandingBuffers(), outstanding_ + 1);
    std::string out = kernel_host::DebugOutputUtf8();
    EXPECT_NE(out.find("HalFreeCommonBuffer: refused"), std::string::npos) << out;
    EXPECT_NE(out.find(field), std::string::npos) << out;
  }
  memset(a.virt, 0, a.length);  // still ours
  Free(a);
  EXPECT_EQ(ceddk_host::OutstandingBuffers(), outstanding_);
  kernel_host::ClearDebugOutput();
  // A second release of a buffer already freed is refused as not a live common buffer.
  Free(a);
  EXPECT_EQ(ceddk_host::RefusedReleases(), refused + 1) << "freed twice";
  EXPECT_NE(kernel_host::DebugOutputUtf8().find("not a live common buffer"), std::string::npos);

  // Caching on is accepted, and its release must say so too.
  Allocation cached = Alloc(100, TRUE);
  ASSERT_NE(cached.virt, nullptr);
  Free(cached);
  // Alloc stored TRUE, so Free repeats it and the release matches; the refusal count does not
  // move.
  EXPECT_EQ(ceddk_host::RefusedReleases(), refused + 1);
}

// The failure hook fails exactly the next n valid allocations; bad
// arguments fail on their own without using it up.
TEST_F(CeddkTest, FailureHookAndBadArguments) {
  PHYSICAL_ADDRESS phys;
  DMA_ADAPTER_OBJECT adapter = Adapter();
  DMA_ADAPTER_OBJECT shortRecord = Adapter();
  shortRecord.ObjectSize = 8;
  DMA_ADAPTER_OBJECT undefined = Adapter();
  undefined.InterfaceType = InterfaceTypeUndefined;

  // The hook is armed before the bad calls, so the two failures seen afterwards show that invalid
  // arguments did not consume it.
  ceddk_host::FailNextAllocations(2);
  const std::pair<const char*, std::function<PVOID()>> bad[] = {
      {"null adapter", [&] { return HalAllocateCommonBuffer(nullptr, 4096, &phys, FALSE); }},
      {"record size", [&] { return HalAllocateCommonBuffer(&shortRecord, 4096, &phys, FALSE); }},
      {"interface type", [&] { return HalAllocateCommonBuffer(&undefined, 4096, &phys, FALSE); }},
      {"null address", [&] { return HalAllocateCommonBuffer(&adapter, 4096, nullptr, FALSE); }},
      {"zero length", [&] { return HalAllocateCommonBuffer(&adapter, 0, &phys, FALSE); }},
  };
  for (const auto& [what, call] : bad) {
    SCOPED_TRACE(what);
    // Poisoned so the check proves the call itself set ERROR_INVALID_PARAMETER.
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(call(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
  for (int i = 0; i < 2; ++i) {
    SetLastError(0xDEADBEEF);
    // Reset to -1 each round so the check shows the failed call wrote 0.
    phys.QuadPart = -1;
    EXPECT_EQ(HalAllocateCommonBuffer(&adapter, 4096, &phys, FALSE), nullptr) << i;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(phys.QuadPart, 0);
  }
  // Neither refused nor hook-failed calls leave a buffer behind.
  EXPECT_EQ(ceddk_host::OutstandingBuffers(), outstanding_);
  Allocation a = Alloc(4096);
  EXPECT_NE(a.virt, nullptr) << "only two failures were asked for";
  Free(a);
  EXPECT_EQ(ceddk_host::RefusedReleases(), 0u);
}

}  // namespace
