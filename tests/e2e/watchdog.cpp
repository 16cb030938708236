/*
 * Implements the stage watchdog and a thread dump that needs no debugger. DumpThreads lists the
 * process's threads from /proc/self/task and takes them one at a time under g_dumpMu. Each thread
 * is sent SIGUSR2, its handler copies its own backtrace into the shared g_frames slot, and
 * DumpThreads polls g_frameCount for that answer. The raw addresses become Frames through dladdr,
 * AddSources adds function and line from addr2line when that tool is on the PATH, and Print writes
 * one block per thread to the descriptor. Arm sets a deadline that the watchdog's own thread waits
 * on in Run; if it passes before Disarm, Run names the stage, dumps the threads and calls
 * _exit(1).
 */
#include "tests/e2e/watchdog.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace e2e {
namespace {

// Nothing else in the project uses it, and the sanitizers pass it on.
constexpr int kDumpSignal = SIGUSR2;
// Frames kept per thread; backtrace cuts deeper stacks at this depth.
constexpr int kMaxFrames = 64;

// One thread answers at a time (DumpThreads holds g_dumpMu), so one slot.
// Atomic entries: a signal is no ordering a race detector knows, and the
// slot is read for one thread while the next one's answer may come late.
std::atomic<void*> g_frames[kMaxFrames];
// -1 means no answer yet. DumpThreads resets it before each signal, and the handler's release
// store of the count publishes the frames stored before it.
std::atomic<int> g_frameCount{-1};
// Serialises whole dumps, so two callers never share the single frame slot.
std::mutex g_dumpMu;

// Runs on the signalled thread. errno is saved and restored so the interrupted code does not see a
// changed value. The frames are stored before the count, so an acquire load that sees a count of 0
// or more also sees them.
void OnDumpSignal(int) {
  const int saved = errno;
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  for (int i = 0; i < count; ++i) g_frames[i].store(frames[i], std::memory_order_relaxed);
  g_frameCount.store(count, std::memory_order_release);
  errno = saved;
}

// Installs the handler at most once per process. It is called from the constructor and again from
// DumpThreads, so a standalone dump also has it.
void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder, which must not happen inside
    // a handler.
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction action {};
    action.sa_handler = OnDumpSignal;
    // SA_RESTART lets slow system calls that the dump signal interrupts resume, instead of failing
    // with EINTR in the dumped thread.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(kDumpSignal, &action, nullptr);
  });
}

// Returns the first line of a small file, at most 127 characters, without its line ending. The
// result is empty if the file cannot be opened or is empty.
std::string ReadLine(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[128];
    if (std::fgets(buf, sizeof(buf), f)) text = buf;
    std::fclose(f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Demangles a C++ symbol name. Any failure, whether a nonzero status or a null result, returns the
// name unchanged. The unique_ptr frees the buffer that __cxa_demangle allocates.
std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

bool HaveAddr2line() {
  // The shell is asked once and the answer is cached in a function-local static; a missing tool
  // turns AddSources into a no-op.
  static const bool have = std::system("command -v addr2line >/dev/null 2>&1") == 0;
  return have;
}

// One stack entry: its address, the module that holds it with the offset into that module, and
// whatever names the dynamic symbols and the debug information give.
struct Frame {
  uintptr_t pc = 0;
  std::string module;  // path, empty when unknown
  uintptr_t offset = 0;
  std::string symbol;  // from the dynamic symbols
  std::string source;  // function and line from the debug information
};

// One thread's header line (id, name, wait channel and any failure note) and its frames in stack
// order.
struct ThreadFrames {
  std::string head;
  std::vector<Frame> frames;
};

// Resolves an address to module, offset and dynamic symbol through dladdr. An address that no
// loaded module covers keeps only pc.
Frame Describe(void* pcValue, bool returnAddress) {
  Frame f;
  f.pc = reinterpret_cast<uintptr_t>(pcValue);
  // A return address is past its call: look up the call.
  const uintptr_t at = returnAddress && f.pc > 0 ? f.pc - 1 : f.pc;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(at), &info) != 0 && info.dli_fname != nullptr) {
    f.module = info.dli_fname;
    // The offset from the module's load base, which is what addr2line takes; e.g. pc
    // 0x7f0000001234 in a module loaded at 0x7f0000000000 gives +0x1234.
    f.offset = at - reinterpret_cast<uintptr_t>(info.dli_fbase);
    if (info.dli_sname != nullptr) f.symbol = Demangled(info.dli_sname);
  }
  return f;
}

// Function and source line of each frame from the modules' debug
// information, one addr2line run per module; nothing when it is missing.
// The driver's own functions are hidden from the dynamic symbols, so this
// is what names them.
void AddSources(std::vector<ThreadFrames>& threads) {
  if (!HaveAddr2line()) return;
  // Distinct modules, in the order first seen.
  std::vector<std::string> modules;
  for (const ThreadFrames& t : threads) {
    for (const Frame& f : t.frames) {
      if (!f.module.empty() &&
          std::find(modules.begin(), modules.end(), f.module) == modules.end()) {
        modules.push_back(f.module);
      }
    }
  }
  for (const std::string& module : modules) {
    std::vector<Frame*> asked;
    // One command per module with every offset of that module appended, so addr2line answers in
    // the same order as `asked`.
    std::string command = "addr2line -f -C -e '" + module + "'";
    for (ThreadFrames& t : threads) {
      for (Frame& f : t.frames) {
        if (f.module != module) continue;
        char hex[32];
        std::snprintf(hex, sizeof(hex), " 0x%lx", static_cast<unsigned long>(f.offset));
        command += hex;
        asked.push_back(&f);
      }
    }
    command += " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) continue;
    char function[1024];
    char line[1024];
    for (Frame* f : asked) {
      // With -f addr2line prints two lines per address, the function and then file:line. A short
      // read ends the pairing, and the later frames stay without a source.
      if (!std::fgets(function, sizeof(function), p) || !std::fgets(line, sizeof(line), p)) break;
      function[std::strcspn(function, "\n")] = '\0';
      line[std::strcspn(line, "\n")] = '\0';
      if (std::strcmp(function, "??") != 0) f->source = std::string(function) + " " + line;
    }
    pclose(p);
  }
}

// Writes each thread's block with a single write call. A frame line reads like "  #3
// 0x7f0000001234 libx.so+0x1234 symbol  [function file:line]", with the module cut to its base
// name.
void Print(int fd, const std::vector<ThreadFrames>& threads) {
  for (const ThreadFrames& t : threads) {
    std::string text = t.head;
    for (size_t i = 0; i < t.frames.size(); ++i) {
      const Frame& f = t.frames[i];
      char hex[64];
      std::snprintf(hex, sizeof(hex), "  #%zu 0x%lx", i, static_cast<unsigned long>(f.pc));
      text += hex;
      if (!f.module.empty()) {
        const size_t slash = f.module.rfind('/');
        std::snprintf(hex, sizeof(hex), "+0x%lx", static_cast<unsigned long>(f.offset));
        text += " " + f.module.substr(slash == std::string::npos ? 0 : slash + 1) + hex;
      }
      if (!f.symbol.empty()) text += " " + f.symbol;
      if (!f.source.empty()) text += "  [" + f.source + "]";
      text += "\n";
    }
    (void)!write(fd, text.data(), text.size());
  }
}

}  // namespace

// Runs on the calling thread, which is left out of the list so it is never signalled. The lock is
// held across the whole dump, addr2line included.
void Watchdog::DumpThreads(int fd) {
  InstallHandler();
  std::lock_guard<std::mutex> g(g_dumpMu);
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::vector<pid_t> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      // Skips "." and ".."; every other entry of /proc/self/task is a thread id.
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(dir);
  }
  std::vector<ThreadFrames> threads;
  for (pid_t tid : tids) {
    if (tid == self) continue;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    ThreadFrames t;
    // comm is the thread's name and wchan the kernel function it sleeps in. Both are read before
    // the signal, so a thread that then fails to answer is still described.
    t.head = "watchdog: thread " + std::to_string(tid) + " (" + ReadLine(task + "/comm") +
             "), waiting in " + ReadLine(task + "/wchan") + ":\n";
    // Reset before each signal; the wait below ends on the first count of 0 or more stored after
    // this.
    g_frameCount.store(-1, std::memory_order_relaxed);
    // tgkill fails when, for instance, the thread has exited since the directory was read; the
    // thread is then listed as gone, with no frames.
    if (syscall(SYS_tgkill, getpid(), tid, kDumpSignal) != 0) {
      t.head += "  (gone)\n";
      threads.push_back(std::move(t));
      continue;
    }
    int count = -1;
    // Polls once a millisecond for up to 2 s. A thread that has the signal blocked or is stopped
    // never runs the handler, so the count stays -1.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((count = g_frameCount.load(std::memory_order_acquire)) < 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (count < 0) {
      t.head += "  (no answer: the signal is blocked or the thread is stopped)\n";
    }
    // Frame 0 is the handler; frame 1, the signal's return, is entered by
    // no call.
    for (int i = 1; i < count; ++i) t.frames.push_back(Describe(g_frames[i].load(std::memory_order_relaxed), i > 1));
    threads.push_back(std::move(t));
  }
  // Symbols and sources are resolved only after every thread has been signalled, so the addr2line
  // runs come after all the answers.
  AddSources(threads);
  Print(fd, threads);
}

// The handler is in place before the watchdog thread starts, so a deadline can never fire without
// it.
Watchdog::Watchdog() {
  InstallHandler();
  m_thread = std::thread([this] { Run(); });
}

// m_quit is set under the lock so Run cannot miss it between its check and its wait; join then
// waits for Run to leave its loop.
Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> g(m_mu);
    m_quit = true;
  }
  m_cv.notify_all();
  m_thread.join();
}

// Rearming replaces the stage, bound and deadline. The notify wakes Run from its untimed wait, or
// from a wait on an older deadline, so it picks up the new one.
void Watchdog::Arm(std::string what, std::chrono::milliseconds bound) {
  {
    std::lock_guard<std::mutex> g(m_mu);
    m_what = std::move(what);
    m_bound = bound;
    m_deadline = std::chrono::steady_clock::now() + bound;
    m_armed = true;
  }
  m_cv.notify_all();
}

// No notify is needed: Run wakes at the deadline and then sees m_armed false.
void Watchdog::Disarm() {
  std::lock_guard<std::mutex> g(m_mu);
  m_armed = false;
}

// Holds m_mu except while dumping. Every wake-up, spurious ones included, goes back through the
// loop and checks quit, armed and the deadline again.
void Watchdog::Run() {
  std::unique_lock<std::mutex> lk(m_mu);
  while (!m_quit) {
    if (!m_armed) {
      m_cv.wait(lk);
      continue;
    }
    m_cv.wait_until(lk, m_deadline);
    // Also covers an early wake and a deadline that a new Arm moved later.
    if (m_quit || !m_armed || std::chrono::steady_clock::now() < m_deadline) continue;
    const std::string line = "watchdog: " + m_what + " did not end within " +
                             std::to_string(m_bound.count()) + " ms; the threads' frames:\n";
    // Released for the dump, so an Arm or Disarm on the stage thread does not block on m_mu while
    // the frames are taken.
    lk.unlock();
    // Flushes buffered standard output first, because _exit below skips the stdio flush.
    std::fflush(stdout);
    (void)!write(2, line.data(), line.size());
    DumpThreads(2);
    const std::string end = "watchdog: ending the process\n";
    (void)!write(2, end.data(), end.size());
    // _exit ends the process without running atexit handlers or static destructors.
    _exit(1);
  }
}

}  // namespace e2e
