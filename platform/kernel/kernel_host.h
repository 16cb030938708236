// Host-side controls of the kernel stand-in, for tests and tools. Nothing in
// driver/ or dialer/ includes this header.
//
// How the stand-in's calls behave where the host differs from the device:
// - Handle values (kernel objects, host objects, modules) come from one
//   growing counter and are never handed out again, so a stale handle is
//   always refused with ERROR_INVALID_HANDLE.
// - TerminateThread is a request. A thread blocked in WaitForSingleObject,
//   WaitForMultipleObjects, Sleep or a contended EnterCriticalSection ends
//   at once; a thread running elsewhere ends at its next such call (until
//   then GetExitCodeThread gives STILL_ACTIVE). It leaves by pthread_exit:
//   the C++ destructors on its stack run (std locks are released); at a
//   noexcept frame (a destructor that waits, say) the frames left are
//   abandoned rather than aborting the process. Critical sections the
//   thread still holds when it ends, by force or not, are given back. The
//   exit code is the one given to the first TerminateThread. A thread never
//   resumed and then terminated never runs its routine.
// - CallWithFaultGuard leaves *lpResult untouched when the call faulted;
//   the objects of the faulting call are not destroyed. Its handler is put
//   in place by the first call and hands signals raised outside any guard
//   to the handler that was there before (default action, or the
//   sanitizer's report).
// - The debug sink keeps the last 16 M characters; older output is dropped
//   in halves.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace kernel_host {

// Debug sink: every NKDbgPrintfW and OutputDebugStringW call appends here.
std::u16string DebugOutput();
std::string DebugOutputUtf8();
void ClearDebugOutput();
// Also write each print, as UTF-8, to the given descriptor (-1: off).
void EchoDebugOutput(int fd);

// The page size that GetSystemInfo reports (4096 unless changed).
void SetPageSize(DWORD bytes);

// Built-in modules: LoadLibraryW finds these names (case-insensitive)
// before looking for a shared library.
typedef FARPROC (*BuiltinLookup)(const char16_t* entryName);
void RegisterBuiltinModule(const char16_t* name, BuiltinLookup lookup);
void UnregisterBuiltinModule(const char16_t* name);

// Folder searched for "name.dll" as "libname.so": the environment variable
// CEDEV_MODULE_PATH when set, else the build's module folder.
std::string ModuleDirectory();
// The loader's reason for the last failed LoadLibraryW of a shared library
// (dlerror text), for tools that report it.
std::string LastLoadLibraryError();

// Module trace levels registered with RegisterDebugLevel (windows.h):
// tools change them from outside. FALSE when no module has the name.
BOOL SetDebugLevel(const char16_t* moduleName, DWORD level);

// Objects of other stand-ins behind kernel handles (a COM port file of the
// device manager, say): CloseHandle removes the handle and then calls
// OnClose outside every kernel lock. Lookup gives null for a handle that is
// closed or of another kind.
class HostObject {
 public:
  virtual ~HostObject() = default;
  virtual void OnClose() {}
};
HANDLE CreateHostHandle(std::shared_ptr<HostObject> object);
std::shared_ptr<HostObject> LookupHostHandle(HANDLE h);

// Number of kernel handles (events, threads, host objects) currently open:
// lets a fixture check that nothing was left behind.
size_t OpenHandleCount();

// UTF-16 <-> UTF-8 helpers for tests and tools.
std::string ToUtf8(const std::u16string& s);
std::u16string FromUtf8(const std::string& s);

}  // namespace kernel_host
