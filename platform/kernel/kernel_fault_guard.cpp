// CallWithFaultGuard: SIGSEGV, SIGBUS and SIGFPE raised inside the guarded
// call end that call only (sigsetjmp/siglongjmp on a per-thread guard).
// Outside a guard the handler hands the signal on to whatever handler was
// there before ours (the default action, or AddressSanitizer's report).
#include <csetjmp>
#include <csignal>
#include <mutex>

#include "platform/kernel/kernel_host.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE};
struct sigaction g_previous[3];
std::once_flag g_installed;

// initial-exec: the handler must not be the first to touch this variable
// through a lazily allocated TLS block.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf* t_guard = nullptr;

int IndexOf(int sig) {
  for (int i = 0; i < 3; ++i) {
    if (kSignals[i] == sig) return i;
  }
  return 0;
}

void Handler(int sig, siginfo_t* info, void* context) {
  if (sigjmp_buf* guard = t_guard) siglongjmp(*guard, sig);
  const struct sigaction& previous = g_previous[IndexOf(sig)];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) {
      previous.sa_sigaction(sig, info, context);
      return;
    }
  } else if (previous.sa_handler == SIG_IGN) {
    return;
  } else if (previous.sa_handler != SIG_DFL) {
    previous.sa_handler(sig);
    return;
  }
  // Default action: a real fault happens again on return and now kills the
  // process; a sent signal is sent again.
  std::signal(sig, SIG_DFL);
  if (info->si_code <= 0) raise(sig);
}

void Install() {
  for (int i = 0; i < 3; ++i) {
    struct sigaction action{};
    action.sa_sigaction = Handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    sigaction(kSignals[i], &action, &g_previous[i]);
  }
}

struct RestoreGuard {
  sigjmp_buf* outer;
  ~RestoreGuard() { t_guard = outer; }
};

}  // namespace

BOOL CallWithFaultGuard(GUARDED_ROUTINE lpRoutine, LPVOID lpParameter, LPDWORD lpResult) {
  if (!lpRoutine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::call_once(g_installed, Install);
  sigjmp_buf buffer;
  // Restores the outer guard on every way out: return, fault, forced end.
  RestoreGuard restore{t_guard};
  if (sigsetjmp(buffer, 1) != 0) return FALSE;
  t_guard = &buffer;
  DWORD result = lpRoutine(lpParameter);
  if (lpResult) *lpResult = result;
  return TRUE;
}
