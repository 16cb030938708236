// The connection-state table is defined here, ahead of the application
// object: within one file static objects are built in order and destroyed
// in reverse, so the table exists before the application is constructed
// and outlives it.
#include "dialer/DialerApp.h"

#include "dialer/DialerDlg.h"
#include "dialer/RasStateNames.h"

RasStateName RasStateNames[25] = {
    {0, TEXT("RASCS_OpenPort")},
    {1, TEXT("RASCS_PortOpened")},
    {2, TEXT("RASCS_ConnectDevice")},
    {3, TEXT("RASCS_DeviceConnected")},
    {4, TEXT("RASCS_AllDevicesConnected")},
    {5, TEXT("RASCS_Authenticate")},
    {6, TEXT("RASCS_AuthNotify")},
    {7, TEXT("RASCS_AuthRetry")},
    {8, TEXT("RASCS_AuthCallback")},
    {9, TEXT("RASCS_AuthChangePassword")},
    {10, TEXT("RASCS_AuthProject")},
    {11, TEXT("RASCS_AuthLinkSpeed")},
    {12, TEXT("RASCS_AuthAck")},
    {13, TEXT("RASCS_ReAuthenticate")},
    {14, TEXT("RASCS_Authenticated")},
    {15, TEXT("RASCS_PrepareForCallback")},
    {16, TEXT("RASCS_WaitForModemReset")},
    {17, TEXT("RASCS_WaitForCallback")},
    {18, TEXT("RASCS_Projected")},
    {0x2000, TEXT("RASCS_Connected")},
    {0x2001, TEXT("RASCS_Disconnected")},
    {0x1000, TEXT("RASCS_Interactive")},
    {0x1001, TEXT("RASCS_RetryAuthentication")},
    {0x1002, TEXT("RASCS_CallbackSetByCaller")},
    {0x1003, TEXT("RASCS_PasswordExpired")},
};

BEGIN_MESSAGE_MAP(CDialerApp, CWinApp)
END_MESSAGE_MAP()

// No application name: the framework's default applies.
CDialerApp::CDialerApp() : CWinApp(NULL) {}

CDialerApp theApp;

BOOL CDialerApp::InitInstance() {
  SetRegistryKey(TEXT("Local AppWizard-Generated Applications"));
  // Building the dialog writes the dialling location, before any window.
  CDialerDlg dlg;
  m_pMainWnd = &dlg;
  // OK and cancel end the program alike; closing does not hang up.
  dlg.DoModal();
  return FALSE;
}
