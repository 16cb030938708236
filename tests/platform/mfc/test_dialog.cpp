/*
 * Each handler appends its name to calls in the order it runs, so tests can check the sequence.
 * OnOK ends the dialog only when okEnds is set, and OnInitDialog returns the test's initResult.
 * AppendLog writes to the log control of the application's main window. CTestApp runs one dialog
 * as its main window, then returns FALSE.
 */
#include "tests/platform/mfc/test_dialog.h"

CTestDlg::CTestDlg(CWnd* pParent, UINT nIDTemplate) : CDialog(nIDTemplate, pParent) {
  // With no application object the icon stays NULL instead of failing.
  m_hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(IDI_TEST) : NULL;
}

CTestDlg::~CTestDlg() = default;

void CTestDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  // Recorded after the base exchange, so "exchange load" and "exchange save" show the direction of
  // each pass.
  calls.push_back(pDX->m_bSaveAndValidate ? "exchange save" : "exchange load");
}

BEGIN_MESSAGE_MAP(CTestDlg, CDialog)
  ON_BN_CLICKED(IDC_OFF, &CTestDlg::OnBnClickedOff)
  ON_BN_CLICKED(IDC_PING, &CTestDlg::OnBnClickedPing)
  ON_BN_CLICKED(IDC_PONG, &CTestDlg::OnBnClickedPong)
  ON_BN_CLICKED(IDC_CLEAR, &CTestDlg::OnBnClickedClear)
END_MESSAGE_MAP()

BOOL CTestDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  calls.push_back("init");
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);
  return initResult;
}

void CTestDlg::OnOK() {
  calls.push_back("ok");
  // With okEnds false, OK is logged but the dialog stays open.
  if (okEnds) CDialog::OnOK();
}

void CTestDlg::OnCancel() {
  calls.push_back("cancel");
  CDialog::OnCancel();
}

void CTestDlg::OnBnClickedOff() { calls.push_back("off"); }

void CTestDlg::OnBnClickedPing() {
  calls.push_back("ping");
  AppendLog(u"ping");
}

void CTestDlg::OnBnClickedPong() {
  calls.push_back("pong");
  AppendLog(u"pong");
}

void CTestDlg::OnBnClickedClear() {
  calls.push_back("clear");
  CWnd* log = GetDlgItem(IDC_TESTLOG);
  if (log) log->SetWindowText(u"");
}

void CTestDlg::AppendLog(const std::u16string& text) {
  std::u16string line = text + u"\r\n";
  // Writes only if the main window has an IDC_TESTLOG child, which need not be this dialog;
  // otherwise nothing is logged.
  CWnd* window = AfxGetApp()->m_pMainWnd;
  if (window == NULL) return;
  CWnd* control = window->GetDlgItem(IDC_TESTLOG);
  if (control == NULL) return;
  control->SendMessage(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
}

BEGIN_MESSAGE_MAP(CTestApp, CWinApp)
END_MESSAGE_MAP()

CTestApp::CTestApp() : CWinApp(NULL) {}

BOOL CTestApp::InitInstance() {
  SetRegistryKey(u"Test Applications");
  CTestDlg dlg;
  m_pMainWnd = &dlg;
  dlg.DoModal();
  // FALSE means the application ends once the modal run returns.
  return FALSE;
}
