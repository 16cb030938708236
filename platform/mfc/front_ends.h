// The front ends that show a running dialog to a person without a display.
// Each is a modal driver (mfc_host.h): install it with SetModalDriver and
// it runs the dialog from the moment it is up until its OK or cancel
// command. Host-only, like mfc_host.h.
//
// Both name a dialog's buttons by their text (an '&' marking a mnemonic is
// left out), taking the children of class "BUTTON" in template order.
#pragma once

#include <afxwin.h>

#include <cstdio>
#include <string>
#include <vector>

namespace mfc_front {

// "Dial, Status ,OK" -> {"Dial", "Status", "OK"}. False with a one-line
// reason for an empty list or an empty name.
bool SplitPressList(const std::string& list, std::vector<std::string>& names, std::string& error);

// Text as a terminal shows it: "\r\n" becomes "\n", also when the two come
// in separate pieces (a "\r" at the end of a piece waits for the next one).
class LineEndFilter {
 public:
  std::string Convert(const std::u16string& piece);
  // What is held back (a lone "\r").
  std::string Finish();

 private:
  bool m_pendingCr = false;
};

// Presses the named buttons in order, each one's handler running to its
// end before the next; "OK" and "Cancel" (any case, as every name) are the
// dialog's commands unless a button has that text. When the list does not
// end the run, the run ends with the cancel command after the last press.
// Every text that an edit control of the dialog takes goes to `out` as it
// arrives. A name that matches no button is bad use: nothing is pressed,
// the run ends with the cancel command and UsageError says why.
class ScriptedFrontEnd {
 public:
  ScriptedFrontEnd(std::vector<std::string> names, FILE* out);
  void Run(HWND dialog);
  const std::string& UsageError() const { return m_usageError; }

 private:
  std::vector<std::string> m_names;
  FILE* m_out;
  std::string m_usageError;
};

// The dialog as text on `out`: its caption, its buttons with their keys
// (the first letter of each text that is still free, lower case; a
// disabled button has none), and the
// text of its edit controls below; drawn again after each key and each
// text an edit takes. Keys come from `inFd`: a button's key presses it,
// 'q' or Escape is the cancel command, and so is the end of the input.
// When `inFd` is a terminal it is put in raw mode (no line buffering, no
// echo) for the run, and put back when the run ends and on SIGINT or
// SIGTERM (which then end the run as the cancel command once the running
// handler returns; a second one has its usual effect).
class TerminalFrontEnd {
 public:
  TerminalFrontEnd(int inFd, FILE* out);
  void Run(HWND dialog);

 private:
  int m_inFd;
  FILE* m_out;
};

}  // namespace mfc_front
