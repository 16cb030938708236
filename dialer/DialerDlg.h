// The dialer's main dialog: three buttons above a read-only log. Each press
// runs one call of the connection object and writes its lines to the log.
// Runs on the user-interface thread only.
#pragma once

#include <afxwin.h>

#include <string>

#include "dialer/DialupConnection.h"
#include "dialer/resource.h"

class CDialerDlg : public CDialog {
 public:
  explicit CDialerDlg(CWnd* pParent = NULL);
  ~CDialerDlg() override;

  enum { IDD = IDD_DIALER_DIALOG };

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;

  afx_msg void OnBnClickedDial();
  afx_msg void OnBnClickedHandup();
  afx_msg void OnBnClickedStatus();

  // Inserts text and "\r\n" at the log's caret, in place of any selection.
  // The log is found through the application's main window; without one,
  // or without the log control, the line is dropped.
  void AppendLog(const std::u16string& text);

  DECLARE_MESSAGE_MAP()

 private:
  HICON m_hIcon;
  CDialupConnection m_connection;
};
