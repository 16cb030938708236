// CallWithFaultGuard catches a faulting call and nothing else.
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>

#include "tests/platform/kernel/kernel_test_support.h"

namespace {

void* NoAccessPage() {
  static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page;
}

DWORD TouchNoAccessPage(LPVOID) {
  *static_cast<volatile int*>(NoAccessPage()) = 1;
  return 1;
}

// A shared mapping of an empty file: touching it is a SIGBUS.
void* PastEndOfFile() {
  static void* map = [] {
    int fd = memfd_create("guard", 0);
    void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return m;
  }();
  return map;
}

DWORD TouchPastEndOfFile(LPVOID) {
  *static_cast<volatile int*>(PastEndOfFile()) = 1;
  return 1;
}

DWORD RaiseFpe(LPVOID) {
  raise(SIGFPE);
  return 1;
}

DWORD Returns42(LPVOID) { return 42; }

DWORD NestedGuard(LPVOID) {
  DWORD inner = 0;
  BOOL caught = !CallWithFaultGuard(TouchNoAccessPage, nullptr, &inner);
  return caught ? 7 : 0;
}

// Each fault ends only the guarded call (FALSE, result untouched); a clean
// call passes its result; a guard inside a guard catches its own fault and
// the outer call carries on. Repeated rows show the guard is re-armed.
TEST(KernelFaultGuard, CatchesFaultsOfTheGuardedCallOnly) {
  ASSERT_NE(NoAccessPage(), MAP_FAILED);
  ASSERT_NE(PastEndOfFile(), MAP_FAILED);
  const struct {
    const char* what;
    GUARDED_ROUTINE routine;
    BOOL ran;
    DWORD result;
  } rows[] = {
      {"segv", TouchNoAccessPage, FALSE, 0xBDBDBDBD},
      {"clean", Returns42, TRUE, 42},
      {"bus", TouchPastEndOfFile, FALSE, 0xBDBDBDBD},
      {"fpe", RaiseFpe, FALSE, 0xBDBDBDBD},
      {"segv again", TouchNoAccessPage, FALSE, 0xBDBDBDBD},
      {"nested", NestedGuard, TRUE, 7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    DWORD result = 0xBDBDBDBD;
    EXPECT_EQ(CallWithFaultGuard(row.routine, nullptr, &result), row.ran);
    EXPECT_EQ(result, row.result);
  }
  EXPECT_FALSE(CallWithFaultGuard(nullptr, nullptr, nullptr));
}

// Once the guard's handler is in place, a fault outside any guard still
// ends the process as it would without it.
TEST(KernelFaultGuardDeathTest, FaultOutsideGuardStillKills) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DWORD result = 0;
  ASSERT_TRUE(CallWithFaultGuard(Returns42, nullptr, &result));
  ASSERT_NE(NoAccessPage(), MAP_FAILED);
  EXPECT_DEATH(TouchNoAccessPage(nullptr), "");
}

}  // namespace
