// Declarations of the dialog framework that the dialer is written on: the
// window types and messages it sends, the command-target, window, edit,
// dialog and application classes, and the message-map macros.
//
// Threads: every class here belongs to the program's user-interface thread.
// Nothing locks; a handler runs to its end before the next message is
// handled.
//
// Ownership: the framework never deletes a dialog or application object;
// the program owns them (a local dialog, a global application). A CWnd that
// GetDlgItem returns belongs to the framework and lives as long as the
// control's window; do not delete it or keep it past the modal run.
#pragma once

#include <windows.h>

// ---- window types ----------------------------------------------------------------
struct HWND__;
typedef HWND__* HWND;
struct HICON__;
typedef HICON__* HICON;

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xFFFF))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xFFFF))
#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xFFFF)) | \
                               ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xFFFF))) << 16))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKELRESULT(l, h) ((LRESULT)(DWORD)MAKELONG(l, h))

// ---- messages ----------------------------------------------------------------------
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_SETICON 0x0080
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111

#define ICON_SMALL 0
#define ICON_BIG 1

// Edit control messages. EM_GETSEL: wParam and lParam may each point to a
// DWORD that receives the start and the end of the selection; the result
// holds both in its low and high word. EM_SETSEL: start, end; a start of -1
// removes the selection, an end of -1 means the end of the text.
// EM_REPLACESEL: wParam the undo flag, lParam the new text.
#define EM_GETSEL 0x00B0
#define EM_SETSEL 0x00B1
#define EM_REPLACESEL 0x00C2

#define BN_CLICKED 0

// Dialog commands: the caption's OK button and Enter give IDOK, the close
// button and Escape give IDCANCEL.
#define IDOK 1
#define IDCANCEL 2

// ---- styles ---------------------------------------------------------------------------
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_TABSTOP 0x00010000L
#define ES_READONLY 0x0800L

// ---- framework ---------------------------------------------------------------------------
#define afx_msg
#define AFXAPI
#define PASCAL

class CCmdTarget;
class CWnd;
class CWinApp;
struct AFX_CMDHANDLERINFO;

typedef void (CCmdTarget::*AFX_PMSG)(void);

enum AfxSig {
  AfxSig_end = 0,  // marks the end of a map's entries
  AfxSigCmd_v,     // void handler(void), for a command or a control notification
};

struct AFX_MSGMAP_ENTRY {
  UINT nMessage;   // WM_COMMAND for the entries this framework knows
  UINT nCode;      // notification code (BN_CLICKED)
  UINT nID;        // first control id
  UINT nLastID;    // last control id (the same for a single control)
  UINT_PTR nSig;   // AfxSig: how to call pfn
  AFX_PMSG pfn;
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (PASCAL* pfnGetBaseMap)();  // null for the root map
  const AFX_MSGMAP_ENTRY* lpEntries;            // ends with an AfxSig_end entry
};

#define DECLARE_MESSAGE_MAP()                         \
 protected:                                           \
  static const AFX_MSGMAP* PASCAL GetThisMessageMap(); \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                           \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }      \
  const AFX_MSGMAP* PASCAL theClass::GetThisMessageMap() {                              \
    typedef theClass ThisClass;                                                          \
    typedef baseClass TheBaseClass;                                                      \
    (void)sizeof(ThisClass);                                                             \
    static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define ON_COMMAND(id, memberFxn) \
  {WM_COMMAND, 0, (UINT)(id), (UINT)(id), AfxSigCmd_v, static_cast<AFX_PMSG>(memberFxn)},
#define ON_CONTROL(wNotifyCode, id, memberFxn)                                      \
  {WM_COMMAND, (UINT)(wNotifyCode), (UINT)(id), (UINT)(id), AfxSigCmd_v,            \
   static_cast<AFX_PMSG>(memberFxn)},
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define END_MESSAGE_MAP()                                                    \
  {0, 0, 0, 0, AfxSig_end, (AFX_PMSG)0}};                                    \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap,    \
                                        &_messageEntries[0]};                \
  return &messageMap;                                                        \
  }

class CObject {
 public:
  virtual ~CObject();

 protected:
  CObject();

 private:
  CObject(const CObject&) = delete;
  CObject& operator=(const CObject&) = delete;
};

class CCmdTarget : public CObject {
 public:
  CCmdTarget();
  ~CCmdTarget() override;

  // Looks for a command entry (WM_COMMAND with nCode for control nID) in
  // this object's map and then in each base map, and calls the first one
  // found. TRUE when a handler ran.
  virtual BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo);

 protected:
  // The root of every chain: no entries, no base.
  static const AFX_MSGMAP* PASCAL GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;
};

class CDataExchange {
 public:
  CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate);
  BOOL m_bSaveAndValidate;  // TRUE: controls to members; FALSE: members to controls
  CWnd* m_pDlgWnd;
};

class CWnd : public CCmdTarget {
 public:
  CWnd();
  // Destroys the window when the object still has one.
  ~CWnd() override;

  HWND m_hWnd;  // NULL while the object has no window

  HWND GetSafeHwnd() const;
  // The child control with the given id, or NULL when the window has none
  // (or the object has no window).
  CWnd* GetDlgItem(int nID) const;
  int GetDlgCtrlID() const;
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  // Copies at most nMaxCount - 1 characters and a terminator; returns the
  // number of characters copied.
  int GetWindowText(LPTSTR lpszStringBuf, int nMaxCount) const;
  int GetWindowTextLength() const;
  void SetWindowText(LPCTSTR lpszString);
  // WM_SETICON: returns the icon set before.
  HICON SetIcon(HICON hIcon, BOOL bBigIcon);
  HICON GetIcon(BOOL bBigIcon) const;
  // Runs DoDataExchange; bSaveAndValidate as in CDataExchange.
  BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

 protected:
  // The window procedure of a window this object owns: commands go to
  // OnCommand, everything else to DefWindowProc.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual void DoDataExchange(CDataExchange* pDX);
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  // The window class's own handling (text, icons, edit messages).
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  friend LRESULT AFXAPI AfxCallWndProc(CWnd* pWnd, HWND hWnd, UINT nMsg, WPARAM wParam,
                                       LPARAM lParam);

  DECLARE_MESSAGE_MAP()
};

// Hands a message of hWnd to the window procedure of its object pWnd.
LRESULT AFXAPI AfxCallWndProc(CWnd* pWnd, HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam);

class CEdit : public CWnd {
 public:
  CEdit();
  ~CEdit() override;

  void ReplaceSel(LPCTSTR lpszNewText, BOOL bCanUndo = FALSE);
  void SetSel(int nStartChar, int nEndChar, BOOL bNoScroll = FALSE);
  void GetSel(int& nStartChar, int& nEndChar) const;
  DWORD GetSel() const;
};

class CDialog : public CWnd {
 public:
  // The modal run creates the window from the program's dialog template
  // nIDTemplate; pParentWnd may be NULL.
  explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = NULL);
  ~CDialog() override;

  // Creates the window and its controls, sends WM_INITDIALOG, runs until
  // EndDialog, destroys the window and returns EndDialog's result; -1 when
  // the window could not be created.
  virtual INT_PTR DoModal();
  // Ends the modal run once the current handler returns.
  void EndDialog(int nResult);

  // Runs UpdateData(FALSE) and returns TRUE: the focus goes to the first
  // control with WS_TABSTOP.
  virtual BOOL OnInitDialog();
  // UpdateData(TRUE), then EndDialog(IDOK) when it succeeded.
  virtual void OnOK();
  // EndDialog(IDCANCEL).
  virtual void OnCancel();

 protected:
  // WM_INITDIALOG goes to OnInitDialog.
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  UINT m_nIDHelp;      // the template id
  CWnd* m_pParentWnd;

  DECLARE_MESSAGE_MAP()
};

class CWinThread : public CCmdTarget {
 public:
  CWinThread();
  ~CWinThread() override;

  // The main window: while a dialog runs as the application's window it
  // refers to that dialog. The framework sets it back to NULL when that
  // window is destroyed.
  CWnd* m_pMainWnd;

  // FALSE: the framework runs no message loop and goes to ExitInstance.
  virtual BOOL InitInstance();
  // The message loop; returns when the last window is gone (at once when
  // there is none).
  virtual int Run();
  // Returns the program's exit code (0).
  virtual int ExitInstance();

  DECLARE_MESSAGE_MAP()
};

class CWinApp : public CWinThread {
 public:
  // Becomes the current application (AfxGetApp). A NULL name takes the
  // framework's default: the program's file name.
  explicit CWinApp(LPCTSTR lpszAppName = NULL);
  ~CWinApp() override;

  // Both texts are the framework's copies, kept for the whole run.
  LPCTSTR m_pszAppName;
  LPCTSTR m_pszRegistryKey;  // NULL until SetRegistryKey

  // The icon group nIDResource of the program's resources; NULL when there
  // is none. The same id gives the same handle; icons are never freed.
  HICON LoadIcon(UINT nIDResource) const;
  // The registry key under which the profile settings would be kept.
  void SetRegistryKey(LPCTSTR lpszRegistryKey);

  DECLARE_MESSAGE_MAP()
};

// The current application object; NULL before its construction.
CWinApp* AFXAPI AfxGetApp();
