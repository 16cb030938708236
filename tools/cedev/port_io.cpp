/*
 * Wraps the blocking COM port calls so that callers can bound their waits. Reads are made to
 * return after a bounded wait, so ReadUntil can check its deadline between reads. A write that
 * comes back short is turned into an error, and WaitCommEvent runs on a helper thread so it can be
 * cut off by resetting the mask. The other helpers split a modem's answer into lines, find its
 * final result code, and escape bytes for display.
 */
#include "tools/cedev/port_io.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace cedev {

bool SetPollingTimeouts(HANDLE port, DWORD waitMs) {
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = MAXDWORD;
  t.ReadTotalTimeoutConstant = waitMs;
  t.WriteTotalTimeoutMultiplier = 0;
  // The write time-out is a flat 2000 ms, whatever the length of the write, because the per-byte
  // multiplier is 0.
  t.WriteTotalTimeoutConstant = 2000;
  return SetCommTimeouts(port, &t);
}

ReadResult ReadUntil(HANDLE port, const std::function<bool(const std::string&)>& until, int ms) {
  ReadResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[512];
  // until is checked before the first read, so a predicate already true on an empty string returns
  // done without reading. The deadline is only checked between reads, so the total time can run
  // over ms by one read's wait.
  while (!(r.done = until(r.bytes)) && std::chrono::steady_clock::now() < deadline) {
    DWORD got = 0;
    if (!ReadFile(port, buf, sizeof(buf), &got, nullptr)) {
      r.error = GetLastError();
      break;
    }
    r.bytes.append(buf, got);
  }
  return r;
}

bool WriteAll(HANDLE port, const std::string& bytes, DWORD& error, DWORD& written) {
  error = 0;
  written = 0;
  DWORD n = 0;
  BOOL ok = WriteFile(port, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  written = n;
  if (!ok) error = GetLastError();
  // A write that succeeds but sends fewer bytes than asked is reported as ERROR_TIMEOUT. For
  // example, 10 bytes asked and 6 sent returns false, with written 6.
  if (ok && n != bytes.size()) error = ERROR_TIMEOUT;
  return error == 0;
}

EventResult WaitEvent(HANDLE port, DWORD mask, int ms) {
  EventResult r;
  if (!SetCommMask(port, mask)) {
    r.error = GetLastError();
    return r;
  }
  std::mutex lock;
  std::condition_variable cv;
  bool finished = false;
  DWORD events = 0;
  BOOL ok = FALSE;
  DWORD error = 0;
  // A non-overlapped WaitCommEvent takes no time limit, so it runs here and the caller waits on
  // the condition variable instead.
  std::thread waiter([&] {
    DWORD ev = 0;
    BOOL res = WaitCommEvent(port, &ev, nullptr);
    DWORD err = res ? 0 : GetLastError();
    std::lock_guard<std::mutex> l(lock);
    ok = res;
    events = ev;
    error = err;
    finished = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(lock);
    if (!cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return finished; })) {
      r.timedOut = true;
    }
  }
  // A new mask ends a wait still in progress.
  if (r.timedOut) SetCommMask(port, mask);
  // Joined in every case, so the lambda's references to these locals stay valid until the function
  // returns.
  waiter.join();
  // On a time-out the cut-off wait's results are dropped: ok stays false and events stays 0.
  if (!r.timedOut) {
    r.ok = ok != FALSE;
    r.events = events;
    r.error = error;
  }
  return r;
}

std::vector<std::string> AnswerLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : bytes) {
    // CR and LF both end a line, so "\r\nOK\r\n" gives {"OK"} and runs of line ends add no empty
    // lines.
    if (c == '\r' || c == '\n') {
      if (!cur.empty()) lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

namespace {

// A result line is only whole once its line end arrived.
std::vector<std::string> EndedLines(const std::string& bytes) {
  // Cuts at the last CR or LF, so an unfinished tail is ignored: "OK\r\nCONN" yields only {"OK"}.
  size_t end = bytes.find_last_of("\r\n");
  if (end == std::string::npos) return {};
  return AnswerLines(bytes.substr(0, end + 1));
}

bool IsFinalResult(const std::string& line) {
  static const char* const kFinal[] = {"OK", "ERROR", "BUSY", "NO CARRIER", "NO ANSWER",
                                       "NO DIALTONE"};
  for (const char* f : kFinal) {
    if (line == f) return true;
  }
  // Accepts "CONNECT" alone or followed by a space, as in "CONNECT 9600"; "CONNECTED" is not a
  // final result.
  return line == "CONNECT" || line.rfind("CONNECT ", 0) == 0;
}

}  // namespace

std::string FinalResult(const std::string& bytes) {
  std::vector<std::string> lines = EndedLines(bytes);
  // Searches from the end backwards, so the latest final code wins: "OK\r\nERROR\r\n" gives ERROR.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (IsFinalResult(*it)) return *it;
  }
  return {};
}

std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace cedev
