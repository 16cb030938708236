// Small helpers over the COM port file calls, shared by the demo, the
// terminal and the pty: bounded reads and waits, so that no loop of cedev
// can block for good on a port that stays silent.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace cedev {

// Read time-outs that make ReadFile return at once when bytes are there and
// wait at most waitMs for the first one otherwise; writes give up after
// 2 s. The loops around ReadFile check their stop conditions that often.
bool SetPollingTimeouts(HANDLE port, DWORD waitMs);

struct ReadResult {
  std::string bytes;
  bool done = false;     // 'until' said so
  DWORD error = 0;       // a ReadFile failed with this (0: none)
};
// Reads until until(bytes so far) is true, a read fails or ms pass.
ReadResult ReadUntil(HANDLE port, const std::function<bool(const std::string&)>& until, int ms);

// The whole buffer or FALSE with the error (and the count that went out).
bool WriteAll(HANDLE port, const std::string& bytes, DWORD& error, DWORD& written);

struct EventResult {
  bool ok = false;       // WaitCommEvent returned TRUE
  bool timedOut = false; // nothing within the time; the wait was ended
  DWORD events = 0;
  DWORD error = 0;
};
// WaitCommEvent with a time limit: past it the mask is set again, which
// ends the wait (with events 0), and the result says timedOut.
EventResult WaitEvent(HANDLE port, DWORD mask, int ms);

// The answer's lines, without CR/LF and empty lines.
std::vector<std::string> AnswerLines(const std::string& bytes);
// The last line of the answer that is a final result code (OK, CONNECT...,
// ERROR, BUSY, NO CARRIER, NO ANSWER, NO DIALTONE); empty when none came.
std::string FinalResult(const std::string& bytes);
// The bytes with CR, LF and other control bytes shown as \r, \n, \xNN.
std::string Printable(const std::string& bytes);

}  // namespace cedev
