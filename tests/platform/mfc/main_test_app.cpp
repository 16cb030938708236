// A program on the framework's start-up, as the dialer is: a global
// application object and no main of its own (cemfcmain provides it). Its
// dialog is the framework tests' template (or the one MFC_MAIN_TEST_DIALOG
// names, for the window that cannot be made); "Ping" logs "ping", "Pong"
// logs the modem port of the device profile, which the start-up's boot
// wrote before InitInstance ran.
#include <afxwin.h>

#include <cstdlib>
#include <string>

#include "tests/platform/mfc/test_ids.h"

namespace {

class CMainTestDlg : public CDialog {
 public:
  explicit CMainTestDlg(UINT id) : CDialog(id) {}

 protected:
  afx_msg void OnBnClickedPing() { AppendLog(u"ping"); }
  afx_msg void OnBnClickedPong() {
    char16_t port[32] = {};
    DWORD size = sizeof(port) - sizeof(char16_t);
    HKEY key = nullptr;
    bool found = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"ExtModems\\kavormodem_com2", 0, 0, &key) ==
                     ERROR_SUCCESS &&
                 RegQueryValueExW(key, u"Port", nullptr, nullptr, reinterpret_cast<BYTE*>(port),
                                  &size) == ERROR_SUCCESS;
    if (key) RegCloseKey(key);
    AppendLog(std::u16string(u"port ") + (found ? port : u"none"));
  }
  void AppendLog(const std::u16string& text) {
    std::u16string line = text + u"\r\n";
    CWnd* window = AfxGetApp()->m_pMainWnd;
    if (window == NULL) return;
    CWnd* control = window->GetDlgItem(IDC_TESTLOG);
    if (control == NULL) return;
    control->SendMessage(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
  }

  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CMainTestDlg, CDialog)
  ON_BN_CLICKED(IDC_PING, &CMainTestDlg::OnBnClickedPing)
  ON_BN_CLICKED(IDC_PONG, &CMainTestDlg::OnBnClickedPong)
END_MESSAGE_MAP()

class CMainTestApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    SetRegistryKey(u"Local AppWizard-Generated Applications");
    const char* id = std::getenv("MFC_MAIN_TEST_DIALOG");
    CMainTestDlg dlg(id ? static_cast<UINT>(std::atoi(id)) : IDD_TEST);
    m_pMainWnd = &dlg;
    dlg.DoModal();
    return FALSE;
  }
};

CMainTestApp theApp;

}  // namespace
