// Resource identifiers of Tarnex, shared by the resource script and the
// dialer's code.
#pragma once

#define IDD_DIALER_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_DIAL 1000
#define IDC_HANDUP 1001
#define IDC_STATUS 1002
#define IDC_LOG 1003
