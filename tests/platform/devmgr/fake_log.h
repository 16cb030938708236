// Recorder behind the fake stream driver (libdevmgr_fakecom.so). The driver
// library only forwards its entries here, so that what it saw outlives the
// library itself and the test can check it was unloaded.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace fakedrv {

// IOControl codes the fake understands.
constexpr DWORD kIoctlEcho = 1;        // copies in to out, *actual = inLen
constexpr DWORD kIoctlDeactivate = 2;  // DeactivateDevice(target) from inside

struct Call {
  std::string entry;  // "Init", "Open", "Read", ...
  DWORD_PTR context;  // device context (Init: the one it gave; Open: the open context it gave)
};

void Reset();
std::vector<Call> Calls();
std::vector<std::string> Entries();
// Waits (bounded, 10 s) until entry has been recorded count times.
bool WaitForEntry(const std::string& entry, size_t count = 1);
// Library constructor runs minus destructor runs.
int Loaded();

struct Seen {
  std::u16string initKey;           // what _Init got as its key
  const void* initClientInfo = nullptr;
  DWORD openAccess = 0, openShare = 0;
  std::string written;              // bytes of every _Write
  bool keyAtDeinit = false;         // active key present when _Deinit ran
  bool keyAtUnload = true;          // ... when the library was unloaded
  BOOL deactivateResult = FALSE;    // kIoctlDeactivate's DeactivateDevice
  int loadedAfterDeactivate = -1;   // Loaded() right after it returned
};
Seen Observed();

// Knobs.
void FailInit(DWORD error);  // next _Init gives 0 after SetLastError(error) (0: none set)
void FailOpen(DWORD error);  // every _Open gives 0 after SetLastError(error) (0: none set)
void BlockReads();           // _Read waits until _PreDeinit, then gives 0
void SetDeactivateTarget(HANDLE device);

// The entries, as the shim library forwards them.
DWORD_PTR Init(LPCWSTR key, LPCVOID clientInfo);
BOOL Deinit(DWORD_PTR dev);
BOOL PreDeinit(DWORD_PTR dev);
DWORD_PTR Open(DWORD_PTR dev, DWORD access, DWORD share);
BOOL Close(DWORD_PTR open);
BOOL PreClose(DWORD_PTR open);
DWORD Read(DWORD_PTR open, LPVOID buffer, DWORD count);
DWORD Write(DWORD_PTR open, LPCVOID buffer, DWORD count);
DWORD Seek(DWORD_PTR open, LONG amount, DWORD type);
BOOL IoControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inLen, PBYTE out, DWORD outLen,
               PDWORD actual);
void PowerUp(DWORD_PTR dev);
void PowerDown(DWORD_PTR dev);
void LibraryLoaded();
void LibraryUnloaded();

}  // namespace fakedrv
