// MiniThread: a worker thread owned by its object.
#include <serpdd.h>

MiniThread::MiniThread(DWORD dwStackSize, BOOL bSuspended)
    : m_fTerminated(FALSE), m_hThreadHandle(NULL), m_dwThreadId(0), m_dwStackSize(dwStackSize) {
  m_hThreadHandle = CreateThread(NULL, m_dwStackSize, ThreadProc, this,
                                 bSuspended ? CREATE_SUSPENDED : 0, &m_dwThreadId);
}

MiniThread::~MiniThread() {
  if (m_hThreadHandle == NULL) return;
  // The owner should have stopped the thread; a thread still here must not
  // outlive the object it runs on.
  if (WaitForSingleObject(m_hThreadHandle, 0) != WAIT_OBJECT_0) ForceEnd();
  CloseHandle(m_hThreadHandle);
  m_hThreadHandle = NULL;
}

DWORD MiniThread::ThreadProc(LPVOID pParam) { return static_cast<MiniThread*>(pParam)->ThreadRun(); }

DWORD MiniThread::ThreadRun() { return 0; }

BOOL MiniThread::Resume() {
  if (m_hThreadHandle == NULL) return FALSE;
  return ResumeThread(m_hThreadHandle) != 0xFFFFFFFFu;
}

BOOL MiniThread::WaitForExit(DWORD dwMilliseconds) {
  if (m_hThreadHandle == NULL) return TRUE;
  Resume();
  return WaitForSingleObject(m_hThreadHandle, dwMilliseconds) == WAIT_OBJECT_0;
}

BOOL MiniThread::ForceEnd() {
  if (m_hThreadHandle == NULL) return TRUE;
  if (WaitForSingleObject(m_hThreadHandle, 0) == WAIT_OBJECT_0) return TRUE;
  BOOL ok = TerminateThread(m_hThreadHandle, (DWORD)-1);
  // Callers free what the thread used right after this: wait until it has
  // really stopped (the kernel stops it in, or at, its next kernel call).
  WaitForSingleObject(m_hThreadHandle, INFINITE);
  return ok;
}

BOOL MiniThread::GetExitCode(LPDWORD pdwExitCode) const {
  if (m_hThreadHandle == NULL || pdwExitCode == NULL) return FALSE;
  return GetExitCodeThread(m_hThreadHandle, pdwExitCode);
}
