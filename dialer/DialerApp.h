// The dialer's application: its start-up runs the main dialog once,
// modally, and then lets the program end. There is one application object,
// theApp, defined in DialerApp.cpp right after the state-name table.
#pragma once

#include <afxwin.h>

class CDialerApp : public CWinApp {
 public:
  CDialerApp();

  // Runs the dialog and returns FALSE: the program has no message loop of
  // its own and ends when the dialog closes, with no hang-up.
  BOOL InitInstance() override;

  DECLARE_MESSAGE_MAP()
};

extern CDialerApp theApp;
