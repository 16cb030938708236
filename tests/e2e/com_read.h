// Reading a COM port until an answer is complete, for the whole-system
// tests.
#pragma once

#include <gtest/gtest.h>

#include <commapi.h>
#include <windows.h>

#include <chrono>
#include <string>

namespace e2e {

// Reads until the text received ends with `suffix` (at most 5 s; each read
// returns as soon as a byte is there).
inline std::string ReadUntil(HANDLE h, const std::string& suffix) {
  COMMTIMEOUTS t = {MAXDWORD, MAXDWORD, 500, 0, 0};
  EXPECT_TRUE(SetCommTimeouts(h, &t));
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    char buf[256];
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof(buf), &n, nullptr)) {
      ADD_FAILURE() << "ReadFile failed with " << GetLastError() << " after \"" << got << "\"";
      break;
    }
    got.append(buf, n);
    if (got.size() >= suffix.size() &&
        got.compare(got.size() - suffix.size(), suffix.size(), suffix) == 0) {
      break;
    }
  }
  return got;
}

}  // namespace e2e
