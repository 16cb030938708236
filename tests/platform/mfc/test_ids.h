// Resource identifiers of the framework's test dialogs, shared by the
// resource script and the tests.
#pragma once

#define IDD_TEST 200
#define IDD_TEST_EXTENDED 201
#define IDD_TEST_MISSING 299
#define IDI_TEST 300

#define IDC_LABEL 1100
#define IDC_OFF 1101
#define IDC_PING 1102
#define IDC_PONG 1103
#define IDC_CLEAR 1104
#define IDC_TESTLOG 1105
