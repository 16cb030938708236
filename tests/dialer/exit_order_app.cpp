// Tarnex as it is built (the dialer whole, the framework's start-up and
// main), watched from the C++ runtime: this file adds no code to the run
// itself, it only observes it.
// - Every exit-time function registration (__cxa_atexit) passes through
//   here and is wrapped, so the order in which they run is known.
// - The global allocation functions are replaced: the first allocation
//   after the application object exists looks at the state-name table,
//   and every free made by an exit-time function is matched against the
//   table's first and last name buffers and against state-name texts.
// At the very end (the first function registered, so the last to run) the
// findings go to standard error, one "exit-order:" line each; a broken
// invariant also gives a "FAIL:" line and exit code 1.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "dialer/DialerApp.h"
#include "dialer/RasStateNames.h"

namespace {

struct ExitFunction {
  void (*fn)(void*);
  void* arg;
  int ranAs;  // 0: has not run; else its place in the exit sequence, from 1
  bool appGone;          // the current application went away during the run
  bool freedTableFirst;  // RasStateNames[0].name's buffer
  bool freedTableLast;   // RasStateNames[24].name's buffer
  bool freedStateName;   // some other buffer holding a "RASCS_..." text
};

constexpr size_t kMaxExitFunctions = 8192;
ExitFunction g_exit[kMaxExitFunctions];
std::atomic<size_t> g_exitCount{0};
std::atomic<bool> g_overflow{false};
std::atomic<ExitFunction*> g_running{nullptr};
int g_ran = 0;

using CxaAtexit = int (*)(void (*)(void*), void*, void*);
std::atomic<CxaAtexit> g_realAtexit{nullptr};

CxaAtexit RealAtexit() {
  CxaAtexit real = g_realAtexit.load();
  if (!real) {
    real = reinterpret_cast<CxaAtexit>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    g_realAtexit.store(real);
  }
  return real;
}

// Whether the table was filled at the first allocation after the
// application's construction; its first and last name buffers, taken at
// the first allocation that finds it filled.
std::atomic<bool> g_orderSeen{false};
bool g_tableBeforeApp = false;
std::atomic<bool> g_addressesTaken{false};
const void* g_tableFirst = nullptr;
const void* g_tableLast = nullptr;

bool TableFilled() {
  return RasStateNames[0].name == u"RASCS_OpenPort" &&
         RasStateNames[24].name == u"RASCS_PasswordExpired";
}

void TakeSnapshot() {
  if (!g_orderSeen.load(std::memory_order_acquire) && AfxGetApp() != nullptr) {
    bool expected = false;
    if (g_orderSeen.compare_exchange_strong(expected, true)) g_tableBeforeApp = TableFilled();
  }
  if (!g_addressesTaken.load(std::memory_order_acquire) && TableFilled()) {
    bool expected = false;
    if (g_addressesTaken.compare_exchange_strong(expected, true)) {
      g_tableFirst = RasStateNames[0].name.data();
      g_tableLast = RasStateNames[24].name.data();
    }
  }
}

// A string buffer (terminator included in `size`) that starts with a
// state name's prefix.
bool HoldsStateName(const void* p, size_t size) {
  static const char16_t kPrefix[] = u"RASCS_";
  return size >= sizeof(kPrefix) && std::memcmp(p, kPrefix, sizeof(kPrefix) - 2) == 0;
}

void ObserveFree(void* p, size_t size) {
  ExitFunction* running = g_running.load();
  if (p == nullptr || running == nullptr) return;
  if (p == g_tableFirst) {
    running->freedTableFirst = true;
  } else if (p == g_tableLast) {
    running->freedTableLast = true;
  } else if (size != 0 && HoldsStateName(p, size)) {
    running->freedStateName = true;
  }
}

void RunWrapped(void* record) {
  ExitFunction* f = static_cast<ExitFunction*>(record);
  const bool hadApp = AfxGetApp() != nullptr;
  ExitFunction* outer = g_running.exchange(f);
  f->fn(f->arg);
  g_running.store(outer);
  f->appGone = hadApp && AfxGetApp() == nullptr;
  f->ranAs = ++g_ran;
}

bool g_failed = false;
void Fail(const std::string& why) {
  std::fprintf(stderr, "FAIL: %s\n", why.c_str());
  g_failed = true;
}

const char* NameOf(const ExitFunction& f, const ExitFunction* app, const ExitFunction* table) {
  if (&f == app) return "app";
  if (&f == table) return "table";
  return "status-text";
}

void Verdict() {
  if (g_overflow) Fail("more exit-time functions than this program can follow");
  const size_t count = g_exitCount.load();
  ExitFunction* app = nullptr;
  ExitFunction* table = nullptr;
  size_t apps = 0, tables = 0;
  for (size_t i = 0; i < count; ++i) {
    ExitFunction& f = g_exit[i];
    if (f.arg == &theApp) {
      app = &f;
      ++apps;
    }
    if (f.freedTableFirst || f.freedTableLast) {
      table = &f;
      ++tables;
    }
  }
  std::fprintf(stderr, "exit-order: table built before the application: %s\n",
               g_tableBeforeApp ? "yes" : "no");
  if (!g_tableBeforeApp) {
    Fail("the state-name table was not there once the application object existed");
  }
  if (apps != 1 || !app->ranAs) {
    Fail("the application object's destructor was registered " + std::to_string(apps) +
         " times or did not run");
    return;
  }
  if (!app->appGone) Fail("the application's exit function left it the current application");
  if (tables != 1 || !table->freedTableFirst || !table->freedTableLast) {
    Fail("the table's first and last names were not freed by one exit function");
    return;
  }
  // The status text: an exit function that frees a state name and is
  // neither of the two above. Listed in registration order, then in the
  // order they ran.
  const ExitFunction* picked[32];
  size_t n = 0;
  for (size_t i = 0; i < count && n < 32; ++i) {
    const ExitFunction& f = g_exit[i];
    if (&f == app || &f == table || f.freedStateName) picked[n++] = &f;
  }
  std::string registered, ran;
  for (size_t i = 0; i < n; ++i) {
    registered += std::string(i ? " " : "") + NameOf(*picked[i], app, table);
  }
  for (size_t i = n; i > 1; --i) {
    for (size_t j = 0; j + 1 < i; ++j) {
      if (picked[j]->ranAs > picked[j + 1]->ranAs) std::swap(picked[j], picked[j + 1]);
    }
  }
  for (size_t i = 0; i < n; ++i) ran += std::string(i ? " " : "") + NameOf(*picked[i], app, table);
  std::fprintf(stderr, "exit-order: registered: %s\n", registered.c_str());
  std::fprintf(stderr, "exit-order: ran: %s\n", ran.c_str());
}

void VerdictAtExit(void*) {
  Verdict();
  std::fflush(stderr);
  if (g_failed) _exit(1);
}

// Before every other static initialiser of the program: registered first,
// the verdict runs last.
__attribute__((constructor(101))) void RegisterVerdict() {
  RealAtexit()(&VerdictAtExit, nullptr, nullptr);
}

}  // namespace

extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso) {
  const size_t at = g_exitCount.fetch_add(1);
  if (at >= kMaxExitFunctions) {
    g_overflow = true;
    return RealAtexit()(fn, arg, dso);
  }
  g_exit[at] = {fn, arg, 0, false, false, false, false};
  return RealAtexit()(&RunWrapped, &g_exit[at], dso);
}

void* operator new(std::size_t size) {
  TakeSnapshot();
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
  ObserveFree(p, 0);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t size) noexcept {
  ObserveFree(p, size);
  std::free(p);
}
void operator delete[](void* p, std::size_t size) noexcept { ::operator delete(p, size); }
// The nothrow forms too: their memory comes back through the plain delete.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  TakeSnapshot();
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
