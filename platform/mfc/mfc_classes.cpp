// The framework's classes over the window layer: message maps, the window
// and edit wrappers, the modal dialog and the application object.
#include <afxwin.h>

#include <string>

#include "platform/mfc/mfc_host.h"
#include "platform/mfc/mfc_internal.h"

namespace {

// Constant-initialised, so that an application object built during static
// initialisation registers itself whatever the order of files.
CWinApp* g_currentApp = nullptr;

// A chain longer than this is a map chained to itself.
constexpr int kMaxMapDepth = 64;

}  // namespace

// ---- CObject, CCmdTarget ------------------------------------------------------------
CObject::CObject() = default;
CObject::~CObject() = default;

CCmdTarget::CCmdTarget() = default;
CCmdTarget::~CCmdTarget() = default;

// The root of every map chain: it has only the end entry and no base map, so OnCmdMsg stops its
// walk here.
const AFX_MSGMAP* PASCAL CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, nullptr}};
  static const AFX_MSGMAP map = {nullptr, &entries[0]};
  return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// Walks the most derived map first, then each base map. The first entry with WM_COMMAND, the same
// code, nID within [nID, nLastID] and a void handler is called, and TRUE is returned. A chain
// deeper than 64 maps is cut off.
BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, void*, AFX_CMDHANDLERINFO*) {
  int depth = 0;
  for (const AFX_MSGMAP* map = GetMessageMap(); map && depth < kMaxMapDepth; ++depth) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e && e->nSig != AfxSig_end; ++e) {
      if (e->nMessage != WM_COMMAND || e->nCode != static_cast<UINT>(nCode)) continue;
      if (nID < e->nID || nID > e->nLastID) continue;
      // Entries with any other signature are skipped, so a later entry or a base map's entry can
      // still handle the command.
      if (e->nSig != AfxSigCmd_v || !e->pfn) continue;
      (this->*(e->pfn))();
      return TRUE;
    }
    map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr;
  }
  return FALSE;
}

CDataExchange::CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
    : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}

// ---- CWnd -------------------------------------------------------------------------------
BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::CWnd() : m_hWnd(nullptr) {}

// Destroys the window tree if the object still owns a window.
CWnd::~CWnd() {
  if (m_hWnd) mfc_internal::DestroyWindowTree(m_hWnd);
}

HWND CWnd::GetSafeHwnd() const { return m_hWnd; }

// Returns null when there is no window, no child with that id, or when ObjectForControl gives
// none.
CWnd* CWnd::GetDlgItem(int nID) const {
  if (!m_hWnd) return nullptr;
  HWND child = mfc_host::FindChild(m_hWnd, nID);
  return child ? mfc_internal::ObjectForControl(child) : nullptr;
}

int CWnd::GetDlgCtrlID() const { return m_hWnd ? mfc_internal::ControlId(m_hWnd) : 0; }

// Returns 0 without dispatching when the object has no window.
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return m_hWnd ? mfc_internal::Dispatch(m_hWnd, message, wParam, lParam) : 0;
}

// A buffer size of zero or less returns 0 without sending a message.
int CWnd::GetWindowText(LPTSTR lpszStringBuf, int nMaxCount) const {
  if (nMaxCount <= 0) return 0;
  return static_cast<int>(const_cast<CWnd*>(this)->SendMessage(
      WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpszStringBuf)));
}

int CWnd::GetWindowTextLength() const {
  return static_cast<int>(const_cast<CWnd*>(this)->SendMessage(WM_GETTEXTLENGTH));
}

void CWnd::SetWindowText(LPCTSTR lpszString) {
  SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpszString));
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
  return reinterpret_cast<HICON>(SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL,
                                             reinterpret_cast<LPARAM>(hIcon)));
}

// Reads the icons straight from the window model instead of sending a message.
HICON CWnd::GetIcon(BOOL bBigIcon) const {
  mfc_host::WindowModel model;
  if (!m_hWnd || !mfc_host::ReadWindow(m_hWnd, model)) return nullptr;
  return bBigIcon ? model.bigIcon : model.smallIcon;
}

// Always returns TRUE, so OnOK always ends the dialog with IDOK.
BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
  CDataExchange dx(this, bSaveAndValidate);
  DoDataExchange(&dx);
  return TRUE;
}

void CWnd::DoDataExchange(CDataExchange*) {}

// A WM_COMMAND that the map handles returns 0. Every other message goes to the class procedure.
LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND && OnCommand(wParam, lParam)) return 0;
  return DefWindowProc(message, wParam, lParam);
}

// The low word of wParam is the control id and the high word is the notification code, which
// OnCmdMsg matches against each entry's nCode.
BOOL CWnd::OnCommand(WPARAM wParam, LPARAM) {
  return OnCmdMsg(LOWORD(wParam), HIWORD(wParam), nullptr, nullptr);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return m_hWnd ? mfc_internal::ClassProc(m_hWnd, message, wParam, lParam) : 0;
}

// The object receives the message only when it owns this exact window. Otherwise the class
// procedure handles it.
LRESULT AFXAPI AfxCallWndProc(CWnd* pWnd, HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  if (!pWnd || pWnd->m_hWnd != hWnd) return mfc_internal::ClassProc(hWnd, nMsg, wParam, lParam);
  return pWnd->WindowProc(nMsg, wParam, lParam);
}

// ---- CEdit -------------------------------------------------------------------------------
CEdit::CEdit() = default;
CEdit::~CEdit() = default;

void CEdit::ReplaceSel(LPCTSTR lpszNewText, BOOL bCanUndo) {
  SendMessage(EM_REPLACESEL, static_cast<WPARAM>(bCanUndo), reinterpret_cast<LPARAM>(lpszNewText));
}

void CEdit::SetSel(int nStartChar, int nEndChar, BOOL) {
  SendMessage(EM_SETSEL, static_cast<WPARAM>(static_cast<INT_PTR>(nStartChar)),
              static_cast<LPARAM>(nEndChar));
}

void CEdit::GetSel(int& nStartChar, int& nEndChar) const {
  DWORD start = 0, end = 0;
  const_cast<CEdit*>(this)->SendMessage(EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                                        reinterpret_cast<LPARAM>(&end));
  nStartChar = static_cast<int>(start);
  nEndChar = static_cast<int>(end);
}

DWORD CEdit::GetSel() const {
  return static_cast<DWORD>(const_cast<CEdit*>(this)->SendMessage(EM_GETSEL));
}

// ---- CDialog -----------------------------------------------------------------------------
// OK and cancel through the map, so that a derived map's entry for IDOK or
// IDCANCEL comes first.
BEGIN_MESSAGE_MAP(CDialog, CWnd)
  ON_COMMAND(IDOK, &CDialog::OnOK)
  ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDHelp(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() = default;

// Returns -1 after recording the reason with SetLastDialogFailure. Otherwise it returns the value
// the dialog ended with, or IDCANCEL when it never ended. The failure text is cleared first, so it
// describes only this call.
INT_PTR CDialog::DoModal() {
  const uint16_t id = static_cast<uint16_t>(m_nIDHelp);
  const std::string name = "dialog template " + std::to_string(m_nIDHelp);
  mfc_internal::SetLastDialogFailure({});
  if (m_hWnd) {
    mfc_internal::SetLastDialogFailure(name + ": the dialog already has a window");
    return -1;
  }
  mfc_res::DialogTemplate tmpl;
  {
    const auto& all = mfc_internal::Resources();
    const mfc_res::Resource* res =
        m_nIDHelp <= 0xFFFF ? mfc_res::FindResource(all, mfc_res::kTypeDialog, id) : nullptr;
    if (!res) {
      mfc_internal::SetLastDialogFailure("no " + name + " in the program's resources");
      return -1;
    }
    std::string error;
    if (!mfc_res::ParseDialogTemplate(res->data.data(), res->data.size(), tmpl, error)) {
      mfc_internal::SetLastDialogFailure(name + " is unusable: " + error);
      return -1;
    }
  }

  mfc_internal::WindowInit init;
  init.className = tmpl.windowClass.empty() ? std::u16string(mfc_host::kDialogClass)
                                            : tmpl.windowClass;
  init.text = tmpl.caption;
  init.style = tmpl.style;
  init.exStyle = tmpl.exStyle;
  init.x = tmpl.x;
  init.y = tmpl.y;
  init.cx = tmpl.cx;
  init.cy = tmpl.cy;
  init.fontPointSize = tmpl.pointSize;
  init.fontFace = tmpl.faceName;
  init.parent = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
  HWND hwnd = mfc_internal::CreateWindowModel(init);
  for (const mfc_res::DialogItem& item : tmpl.items) {
    mfc_internal::WindowInit c;
    c.id = item.id;
    c.className = item.className;
    c.text = item.text;
    c.style = item.style;
    c.exStyle = item.exStyle;
    c.x = item.x;
    c.y = item.y;
    c.cx = item.cx;
    c.cy = item.cy;
    c.parent = hwnd;
    mfc_internal::CreateWindowModel(c);
  }
  // The window is attached before WM_INITDIALOG, so OnInitDialog and DoDataExchange can reach the
  // controls.
  m_hWnd = hwnd;
  mfc_internal::AttachObject(hwnd, this);
  mfc_internal::BeginModal(hwnd);

  // A nonzero result from WM_INITDIALOG moves focus to the first tab stop. A dialog that ends
  // itself during initialisation skips the modal driver.
  if (SendMessage(WM_INITDIALOG, 0, 0)) mfc_internal::FocusFirstTabStop(hwnd);
  if (!mfc_internal::IsModalEnded(hwnd, nullptr)) {
    mfc_host::ModalDriver driver = mfc_internal::CurrentModalDriver();
    // With no driver installed, the dialog is never ended and returns IDCANCEL.
    if (driver) driver(hwnd);
  }
  INT_PTR result = IDCANCEL;
  if (!mfc_internal::IsModalEnded(hwnd, &result)) result = IDCANCEL;

  // m_hWnd is cleared after the tree is destroyed, so ~CWnd does not destroy it again and DoModal
  // can be called again.
  mfc_internal::DestroyWindowTree(hwnd);
  m_hWnd = nullptr;
  // Clears the application's main window pointer if it points at this dialog.
  if (CWinApp* app = AfxGetApp(); app && app->m_pMainWnd == this) app->m_pMainWnd = nullptr;
  return result;
}

// Does nothing when the dialog has no window.
void CDialog::EndDialog(int nResult) {
  if (m_hWnd) mfc_internal::EndModal(m_hWnd, nResult);
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  if (UpdateData(TRUE)) EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// WM_INITDIALOG is answered by OnInitDialog, and its return value decides whether focus moves to
// the first tab stop.
LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) return OnInitDialog();
  return CWnd::WindowProc(message, wParam, lParam);
}

// ---- CWinThread, CWinApp -------------------------------------------------------------
BEGIN_MESSAGE_MAP(CWinThread, CCmdTarget)
END_MESSAGE_MAP()

CWinThread::CWinThread() : m_pMainWnd(nullptr) {}
CWinThread::~CWinThread() = default;

BOOL CWinThread::InitInstance() { return TRUE; }

// Modeless windows are not made by this framework, so there is never a
// window left for a loop to serve once InitInstance has returned.
int CWinThread::Run() { return 0; }

int CWinThread::ExitInstance() { return 0; }

BEGIN_MESSAGE_MAP(CWinApp, CWinThread)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCTSTR lpszAppName)
    : m_pszAppName(lpszAppName ? mfc_internal::KeepText(lpszAppName) : nullptr),
      m_pszRegistryKey(nullptr) {
  // Set during construction, so AfxGetApp finds the object even when it is built during static
  // initialisation.
  g_currentApp = this;
}

// Clears the pointer only if this object is still the current one, so a later application object
// stays registered.
CWinApp::~CWinApp() {
  if (g_currentApp == this) g_currentApp = nullptr;
}

HICON CWinApp::LoadIcon(UINT nIDResource) const {
  // Ids of 0 and ids above 16 bits give no icon.
  if (nIDResource == 0 || nIDResource > 0xFFFF) return nullptr;
  return mfc_internal::LoadIconGroup(static_cast<uint16_t>(nIDResource));
}

void CWinApp::SetRegistryKey(LPCTSTR lpszRegistryKey) {
  // A null key is stored as an empty string.
  m_pszRegistryKey = mfc_internal::KeepText(lpszRegistryKey ? lpszRegistryKey : u"");
}

CWinApp* AFXAPI AfxGetApp() { return g_currentApp; }
