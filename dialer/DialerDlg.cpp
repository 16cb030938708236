/*
 * Handlers for the dialer's three buttons. Dial fills DialParams with a fixed modem, entry, port
 * and number plus the account's stored user name and password, then dials. Status logs the state's
 * name and error code. Each handler reports through AppendLog.
 */
#include "dialer/DialerDlg.h"

#include "dialer/AccountSettings.h"

namespace {

// Builds decimal digits by putting each new low digit in front, so 305 gives "5", "05", then
// "305". The do-while makes 0 come out as "0".
std::u16string UnsignedText(DWORD value) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<WCHAR>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace

CDialerDlg::CDialerDlg(CWnd* pParent) : CDialog(CDialerDlg::IDD, pParent) {
  m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
}

CDialerDlg::~CDialerDlg() {}

void CDialerDlg::DoDataExchange(CDataExchange* pDX) { CDialog::DoDataExchange(pDX); }

BEGIN_MESSAGE_MAP(CDialerDlg, CDialog)
ON_BN_CLICKED(IDC_DIAL, &CDialerDlg::OnBnClickedDial)
ON_BN_CLICKED(IDC_HANDUP, &CDialerDlg::OnBnClickedHandup)
ON_BN_CLICKED(IDC_STATUS, &CDialerDlg::OnBnClickedStatus)
END_MESSAGE_MAP()

BOOL CDialerDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);
  return TRUE;
}

void CDialerDlg::OnBnClickedDial() {
  AppendLog(TEXT("Dialing start, wait ......."));
  DialParams params;
  params.deviceName = TEXT("kavormodem_com2");
  params.entryName = TEXT("wireless terminal");
  params.comPort = TEXT("COM2");
  params.phoneNumber = TEXT("#777");
  params.userName = ReadAccountUserName();
  params.password = ReadAccountPassword();
  bool ok = m_connection.Dial(params);
  AppendLog(ok ? TEXT("Dialing start ok .......") : TEXT("Dialing failed"));
}

void CDialerDlg::OnBnClickedHandup() {
  AppendLog(TEXT("Dialing handup, wait ......."));
  bool ok = m_connection.HangUp();
  AppendLog(ok ? TEXT("Handup ok") : TEXT("Handup failed"));
}

void CDialerDlg::OnBnClickedStatus() {
  DWORD state = 0;
  DWORD error = 0;
  // The state number is filled but not logged; only its name and the error are.
  std::u16string name = m_connection.GetStatus(state, error);
  std::u16string line = TEXT("status : ");
  line += name;
  line += TEXT("  , errCode : ");
  line += UnsignedText(error);
  AppendLog(line);
}

void CDialerDlg::AppendLog(const std::u16string& text) {
  std::u16string line = text + TEXT("\r\n");
  // InitInstance makes this dialog the main window before DoModal, so the log is normally found.
  CWnd* window = AfxGetApp()->m_pMainWnd;
  if (window == NULL) return;
  CEdit* log = static_cast<CEdit*>(window->GetDlgItem(IDC_LOG));
  if (log == NULL) return;
  log->ReplaceSel(line.c_str(), FALSE);
}
