// A stream driver for the device manager's tests: prefix "FAK" with all
// twelve entries, and prefix "BAD" with nothing but _Init. Every entry only
// forwards to the recorder, which outlives this library.
//
// Keep this file free of anything that pins the library in memory (static
// locals of inline functions, for one): the tests check it is unloaded.

#include <devload.h>

#include "fake_log.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT DWORD_PTR FAK_Init(LPCWSTR key, LPCVOID info) { return fakedrv::Init(key, info); }
FAKE_EXPORT BOOL FAK_Deinit(DWORD_PTR dev) { return fakedrv::Deinit(dev); }
FAKE_EXPORT BOOL FAK_PreDeinit(DWORD_PTR dev) { return fakedrv::PreDeinit(dev); }
FAKE_EXPORT DWORD_PTR FAK_Open(DWORD_PTR dev, DWORD access, DWORD share) {
  return fakedrv::Open(dev, access, share);
}
FAKE_EXPORT BOOL FAK_Close(DWORD_PTR open) { return fakedrv::Close(open); }
FAKE_EXPORT BOOL FAK_PreClose(DWORD_PTR open) { return fakedrv::PreClose(open); }
FAKE_EXPORT DWORD FAK_Read(DWORD_PTR open, LPVOID buffer, DWORD count) {
  return fakedrv::Read(open, buffer, count);
}
FAKE_EXPORT DWORD FAK_Write(DWORD_PTR open, LPCVOID buffer, DWORD count) {
  return fakedrv::Write(open, buffer, count);
}
FAKE_EXPORT DWORD FAK_Seek(DWORD_PTR open, LONG amount, DWORD type) {
  return fakedrv::Seek(open, amount, type);
}
FAKE_EXPORT BOOL FAK_IOControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inLen, PBYTE out,
                               DWORD outLen, PDWORD actual) {
  return fakedrv::IoControl(open, code, in, inLen, out, outLen, actual);
}
FAKE_EXPORT void FAK_PowerUp(DWORD_PTR dev) { fakedrv::PowerUp(dev); }
FAKE_EXPORT void FAK_PowerDown(DWORD_PTR dev) { fakedrv::PowerDown(dev); }

FAKE_EXPORT DWORD_PTR BAD_Init(LPCWSTR key, LPCVOID info) { return fakedrv::Init(key, info); }

__attribute__((constructor)) static void FakeLoaded() { fakedrv::LibraryLoaded(); }
__attribute__((destructor)) static void FakeUnloaded() { fakedrv::LibraryUnloaded(); }
