// Declarations of the remote access service calls the dialer uses: entry
// properties, stored dial parameters, dial, hang-up and connection status.
//
// The three records hold no pointer, so their sizes and offsets are the
// same on 32 and 64 bits. Only the fields the system reads or writes are
// named; the bytes between them belong to the service.
#pragma once

#include <cstddef>

#include "windows.h"

struct HRASCONN__;
typedef HRASCONN__* HRASCONN;
typedef HRASCONN* LPHRASCONN;

// Connection states as the service reports them.
enum tagRASCONNSTATE : DWORD {
  RASCS_OpenPort = 0,
  RASCS_PortOpened = 1,
  RASCS_ConnectDevice = 2,
  RASCS_DeviceConnected = 3,
  RASCS_AllDevicesConnected = 4,
  RASCS_Authenticate = 5,
  RASCS_Authenticated = 14,
  RASCS_Projected = 18,
  RASCS_Connected = 0x2000,
  RASCS_Disconnected = 0x2001,
};
typedef tagRASCONNSTATE RASCONNSTATE;

// ---- error codes --------------------------------------------------------------
#define ERROR_BUFFER_TOO_SMALL 603L
#define ERROR_DEVICE_DOES_NOT_EXIST 608L
#define ERROR_PORT_DISCONNECTED 619L
#define ERROR_CANNOT_FIND_PHONEBOOK_ENTRY 623L
#define ERROR_INVALID_SIZE 632L
#define ERROR_PORT_NOT_AVAILABLE 633L
#define ERROR_FROM_DEVICE 651L
#define ERROR_LINE_BUSY 676L
#define ERROR_NO_ANSWER 678L
#define ERROR_NO_CARRIER 679L
#define ERROR_NO_DIALTONE 680L

// ---- entry properties -----------------------------------------------------------
#define RAS_MaxEntryName 20
#define RAS_MaxPhoneNumber 128
#define RAS_MaxDeviceType 16
#define RAS_MaxDeviceName 128
#define UNLEN 256
#define PWLEN 256

#define RASNP_Ip 0x00000004u
#define RASFP_Ppp 0x00000001u
#define RASDT_Modem TEXT("modem")

// An IPv4 address, the first number of the dotted text in the first byte.
typedef struct tagRASIPADDR {
  BYTE a;
  BYTE b;
  BYTE c;
  BYTE d;
} RASIPADDR;

typedef struct tagRASENTRYW {
  DWORD dwSize;
  DWORD dwfOptions;
  BYTE reserved8[30];
  WCHAR szLocalPhoneNumber[RAS_MaxPhoneNumber + 1];
  BYTE reserved296[4];
  RASIPADDR ipaddr;
  RASIPADDR ipaddrDns;
  RASIPADDR ipaddrDnsAlt;
  BYTE reserved312[12];
  DWORD dwfNetProtocols;
  DWORD dwFramingProtocol;
  BYTE reserved332[1560];
  WCHAR szDeviceType[RAS_MaxDeviceType + 1];
  WCHAR szDeviceName[RAS_MaxDeviceName + 1];
  BYTE reserved2184[1288];
} RASENTRYW, *LPRASENTRYW;
typedef RASENTRYW RASENTRY;
typedef LPRASENTRYW LPRASENTRY;

static_assert(sizeof(RASENTRY) == 3472, "entry-properties record");
static_assert(offsetof(RASENTRY, dwfOptions) == 4);
static_assert(offsetof(RASENTRY, szLocalPhoneNumber) == 38);
static_assert(offsetof(RASENTRY, ipaddr) == 300);
static_assert(offsetof(RASENTRY, ipaddrDns) == 304);
static_assert(offsetof(RASENTRY, ipaddrDnsAlt) == 308);
static_assert(offsetof(RASENTRY, dwfNetProtocols) == 324);
static_assert(offsetof(RASENTRY, dwFramingProtocol) == 328);
static_assert(offsetof(RASENTRY, szDeviceType) == 1892);
static_assert(offsetof(RASENTRY, szDeviceName) == 1926);

// ---- dial parameters --------------------------------------------------------------
typedef struct tagRASDIALPARAMSW {
  DWORD dwSize;
  WCHAR szEntryName[RAS_MaxEntryName + 1];
  WCHAR szPhoneNumber[RAS_MaxPhoneNumber + 1];
  BYTE reserved304[98];
  WCHAR szUserName[UNLEN + 1];
  WCHAR szPassword[PWLEN + 1];
  BYTE reserved1430[34];
} RASDIALPARAMSW, *LPRASDIALPARAMSW;
typedef RASDIALPARAMSW RASDIALPARAMS;
typedef LPRASDIALPARAMSW LPRASDIALPARAMS;

static_assert(sizeof(RASDIALPARAMS) == 1464, "dial-parameters record");
static_assert(offsetof(RASDIALPARAMS, szEntryName) == 4);
static_assert(offsetof(RASDIALPARAMS, szPhoneNumber) == 46);
static_assert(offsetof(RASDIALPARAMS, szUserName) == 402);
static_assert(offsetof(RASDIALPARAMS, szPassword) == 916);

// ---- connection status --------------------------------------------------------------
typedef struct tagRASCONNSTATUSW {
  DWORD dwSize;
  RASCONNSTATE rasconnstate;
  DWORD dwError;
  BYTE reserved12[292];
} RASCONNSTATUSW, *LPRASCONNSTATUSW;
typedef RASCONNSTATUSW RASCONNSTATUS;
typedef LPRASCONNSTATUSW LPRASCONNSTATUS;

static_assert(sizeof(RASCONNSTATUS) == 304, "connection-status record");
static_assert(offsetof(RASCONNSTATUS, rasconnstate) == 4);
static_assert(offsetof(RASCONNSTATUS, dwError) == 8);

struct tagRASDIALEXTENSIONS;
typedef tagRASDIALEXTENSIONS* LPRASDIALEXTENSIONS;

// ---- calls (every result is 0 or one of the error codes) ---------------------------
// lpszPhonebook is always null here: the service keeps one phone book.
DWORD RasGetEntryProperties(LPCWSTR lpszPhonebook, LPCWSTR lpszEntry, LPRASENTRY lpRasEntry,
                            LPDWORD lpdwEntryInfoSize, LPBYTE lpbDeviceInfo,
                            LPDWORD lpdwDeviceInfoSize);
DWORD RasSetEntryProperties(LPCWSTR lpszPhonebook, LPCWSTR lpszEntry, LPRASENTRY lpRasEntry,
                            DWORD dwEntryInfoSize, LPBYTE lpbDeviceInfo,
                            DWORD dwDeviceInfoSize);
DWORD RasSetEntryDialParams(LPCWSTR lpszPhonebook, LPRASDIALPARAMS lpRasDialParams,
                            BOOL fRemovePassword);
DWORD RasGetEntryDialParams(LPCWSTR lpszPhonebook, LPRASDIALPARAMS lpRasDialParams,
                            LPBOOL lpfPassword);
// dwNotifierType 0 and no notifier: returns when the connection is up or
// has failed.
DWORD RasDial(LPRASDIALEXTENSIONS lpRasDialExtensions, LPCWSTR lpszPhonebook,
              LPRASDIALPARAMS lpRasDialParams, DWORD dwNotifierType, LPVOID lpvNotifier,
              LPHRASCONN lphRasConn);
DWORD RasHangUp(HRASCONN hRasConn);
DWORD RasGetConnectStatus(HRASCONN hRasConn, LPRASCONNSTATUS lpRasConnStatus);

