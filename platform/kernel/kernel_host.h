// Host-side controls of the kernel stand-in, for tests and tools. Nothing in
// driver/ or dialer/ includes this header.
//
// How the stand-in's calls behave where the host differs from the device:
// - Handle values (kernel objects, host objects, modules) come from one
//   growing counter and are never handed out again, so a stale handle is
//   always refused with ERROR_INVALID_HANDLE.
// - TerminateThread stops a thread where it is, as on the device, but only
//   inside a kernel call: a thread blocked in WaitForSingleObject,
//   WaitForMultipleObjects, Sleep or a contended EnterCriticalSection stops
//   at once; a thread running elsewhere stops at its next call of this
//   stand-in's kernel (events, waits, handles, threads, sections, the tick
//   count), before that call does anything; until then GetExitCodeThread
//   gives STILL_ACTIVE. A stopped thread never returns into its code: it
//   parks for good, its handle is signaled and the exit code is the one
//   given to the first TerminateThread. No destructor on its stack runs,
//   and the critical sections it owns stay owned: the next thread that
//   enters one waits until it is itself ended by force. The first request
//   for a thread prints "kernel: TerminateThread thread 0x<id>, ..." to the
//   debug output. A thread never resumed and then terminated never runs its
//   routine. Parked threads are detached: the process does not wait for
//   them at exit.
// - A thread that returns still owning critical sections leaves them owned
//   too; that is reported as misuse ("thread end").
// - Misuse (a call on a closed, never issued or wrong-kind handle, a
//   LeaveCriticalSection by a thread that does not own the section, a
//   DeleteCriticalSection of an owned section, FreeLibrary or
//   GetProcAddressW of a module not loaded) returns what the device returns
//   (FALSE, WAIT_FAILED, ... with ERROR_INVALID_HANDLE where it sets one; a
//   stray leave changes nothing) and prints a line "kernel: misuse <call>:
//   <why>" to the debug output, counted in MisuseCount().
// - CallWithFaultGuard leaves *lpResult untouched when the call faulted;
//   the objects of the faulting call are not destroyed. Its handler is put
//   in place by the first call and hands signals raised outside any guard
//   to the handler that was there before (default action, or the
//   sanitizer's report).
// - The debug sink keeps the last 16 M characters; older output is dropped
//   in halves.
#pragma once

#include <windows.h>

#include <cstdint>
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

// Misuse (see the top of this header): each report is one line beginning
// "kernel: misuse" that names the call.
uint64_t MisuseCount();   // every "kernel: misuse" line since start or ResetMisuseCount
void ResetMisuseCount();

// UTF-16 <-> UTF-8 helpers for tests and tools.
std::string ToUtf8(const std::u16string& s);
std::u16string FromUtf8(const std::string& s);

}  // namespace kernel_host
