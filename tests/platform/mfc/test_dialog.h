// A dialog and an application written the way the dialer's are: a CDialog
// with its template id, an icon loaded by the constructor, a message map of
// button handlers, a log written through the application's main window.
// What the handlers did is kept in `calls`, so tests can check order.
#pragma once

#include <afxwin.h>

#include <string>
#include <vector>

#include "tests/platform/mfc/test_ids.h"

class CTestDlg : public CDialog {
 public:
  explicit CTestDlg(CWnd* pParent = NULL, UINT nIDTemplate = IDD_TEST);
  ~CTestDlg() override;

  void AppendLog(const std::u16string& text);

  std::vector<std::string> calls;
  BOOL initResult = TRUE;     // what OnInitDialog returns
  bool okEnds = true;         // OnOK calls the base's
  HICON m_hIcon;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

  afx_msg void OnBnClickedOff();
  afx_msg void OnBnClickedPing();
  afx_msg void OnBnClickedPong();
  afx_msg void OnBnClickedClear();

  DECLARE_MESSAGE_MAP()
};

class CTestApp : public CWinApp {
 public:
  CTestApp();
  BOOL InitInstance() override;

  DECLARE_MESSAGE_MAP()
};
