#include "dialer/DialupConnection.h"

#include <cstring>
#include <string>
#include <vector>

#include "dialer/Conversions.h"
#include "dialer/RasStateNames.h"

namespace {

// The status queries of the hang-up wait are this far apart.
const DWORD kHangUpPollMs = 100;

}  // namespace

CDialupConnection::CDialupConnection() : m_hRasConn(NULL), m_bDialed(false) {
  std::memset(&m_dialParams, 0, sizeof(m_dialParams));
  // Written once per run; the dialling service reads it on its own.
  WriteDialLocation();
}

CDialupConnection::~CDialupConnection() {}

bool CDialupConnection::Dial(const DialParams& params) {
  if (m_bDialed) return false;
  CreateEntry(params);
  return DialEntry(params);
}

bool CDialupConnection::HangUp() {
  DWORD state = 0;
  DWORD error = 0;
  GetStatus(state, error);
  // State 0 with a handle held: the service could not tell us what the
  // line does, so the connection is left alone.
  if (m_hRasConn != NULL && state == 0) return false;
  if (m_hRasConn != NULL) {
    HangUpAndWait(m_hRasConn);
    m_hRasConn = NULL;
  }
  // The modem may still hold a call the service lost track of.
  ResetModem();
  m_hRasConn = NULL;
  m_bDialed = false;
  return true;
}

LPCWSTR CDialupConnection::GetStatus(DWORD& state, DWORD& error) {
  static std::basic_string<WCHAR> s_statusText;
  error = 0;
  if (m_hRasConn == NULL) {
    s_statusText = TEXT("RASCS_Disconnected");
    return s_statusText.c_str();
  }
  RASCONNSTATUS status;
  std::memset(&status, 0, sizeof(status));
  status.dwSize = sizeof(RASCONNSTATUS);
  const DWORD result = RasGetConnectStatus(m_hRasConn, &status);
  if (result == ERROR_INVALID_HANDLE) {
    state = RASCS_Disconnected;
  } else {
    state = status.rasconnstate;
    error = status.dwError;
    // A query that failed without saying why must not read as error 0.
    if (result != 0 && error == 0) error = result;
  }
  s_statusText = StateToName(state);
  return s_statusText.c_str();
}

std::basic_string<WCHAR> CDialupConnection::StateToName(DWORD state) {
  for (const RasStateName& entry : RasStateNames) {
    if (entry.state == state) return entry.name;
  }
  const std::string digits = std::to_string(state);
  return std::basic_string<WCHAR>(digits.begin(), digits.end());
}

bool CDialupConnection::ParseIpAddress(const std::basic_string<WCHAR>& text,
                                       RASIPADDR& address) {
  std::vector<std::basic_string<WCHAR>> parts;
  SplitString(text, TEXT('.'), parts);
  if (parts.size() != 4) return false;
  // No range check: 300 goes in as 44, -1 as 255.
  address.a = static_cast<BYTE>(StringToNumber(parts[0]) & 0xFF);
  address.b = static_cast<BYTE>(StringToNumber(parts[1]) & 0xFF);
  address.c = static_cast<BYTE>(StringToNumber(parts[2]) & 0xFF);
  address.d = static_cast<BYTE>(StringToNumber(parts[3]) & 0xFF);
  return true;
}

void CDialupConnection::CopyToField(WCHAR* field, unsigned capacity,
                                    const std::basic_string<WCHAR>& text) {
  size_t n = capacity - 1;
  if (text.size() < n) n = text.size();
  std::memset(field, 0, capacity * sizeof(WCHAR));
  std::memcpy(field, text.data(), n * sizeof(WCHAR));
}

bool CDialupConnection::WriteDialLocation() {
  WCHAR buffer[256];
  std::memset(buffer, 0, sizeof(buffer));
  std::basic_string<WCHAR> text;
  static const WCHAR* const kParts[] = {
      TEXT("WirelessWork"), TEXT("$"), TEXT("G"), TEXT("$"),  TEXT("G"), TEXT("$"),
      TEXT("G"),            TEXT("$"), TEXT("0"), TEXT("$"),  TEXT(" "), TEXT("$"),
      TEXT("86"),           TEXT("$"), TEXT("0"), TEXT("$")};
  for (const WCHAR* part : kParts) text += part;
  // Built as one text with "$" after each string; the multi-string wants a
  // zero there instead.
  for (WCHAR& unit : text) {
    if (unit == TEXT('$')) unit = 0;
  }
  std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));

  HKEY key = NULL;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, TEXT("ControlPanel\\Dial\\Locations"), 0, KEY_SET_VALUE,
                    &key) != ERROR_SUCCESS) {
    return false;
  }
  const LONG set = RegSetValueExW(key, TEXT("0"), 0, REG_MULTI_SZ,
                                  reinterpret_cast<const BYTE*>(buffer), sizeof(buffer));
  RegCloseKey(key);
  return set == ERROR_SUCCESS;
}

void CDialupConnection::ResetModem() {
  HANDLE port = CreateFileW(TEXT("COM4:"), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                            0, NULL);
  if (port == INVALID_HANDLE_VALUE) return;

  // Start from a cleared record: if the read fails, the write must not
  // carry stale bytes.
  DCB dcb;
  std::memset(&dcb, 0, sizeof(dcb));
  dcb.DCBlength = sizeof(DCB);
  GetCommState(port, &dcb);
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  if (!SetCommState(port, &dcb)) {
    CloseHandle(port);
    return;
  }

  COMMTIMEOUTS timeouts = {MAXDWORD, 10, 10, 50, 100};
  if (!SetCommTimeouts(port, &timeouts)) {
    CloseHandle(port);
    return;
  }

  // Eight-bit bytes, no terminator; the modem's answer is not read.
  static const char kHangUp[] = "ATH\r";
  DWORD written = 0;
  WriteFile(port, kHangUp, 4, &written, NULL);
  CloseHandle(port);
}

void CDialupConnection::CreateEntry(const DialParams& params) {
  RASENTRY entry;
  std::memset(&entry, 0, sizeof(entry));
  entry.dwSize = sizeof(RASENTRY);
  // Start from the service's default entry ("").
  if (RasGetEntryProperties(NULL, TEXT(""), &entry, &entry.dwSize, NULL, NULL) != 0) return;

  // Replaced whole: nothing of the default entry's options is kept.
  entry.dwfOptions = 0x00400208;
  CopyToField(entry.szDeviceType, RAS_MaxDeviceType + 1, RASDT_Modem);
  CopyToField(entry.szDeviceName, RAS_MaxDeviceName + 1, params.deviceName);
  CopyToField(entry.szLocalPhoneNumber, RAS_MaxPhoneNumber + 1, params.phoneNumber);
  entry.dwFramingProtocol = RASFP_Ppp;
  entry.dwfNetProtocols = RASNP_Ip;
  // An address text that is not four parts leaves the default's bytes.
  ParseIpAddress(params.dnsPrimary, entry.ipaddrDns);
  ParseIpAddress(params.dnsSecondary, entry.ipaddrDnsAlt);
  ParseIpAddress(params.ipAddress, entry.ipaddr);

  if (RasSetEntryProperties(NULL, params.entryName.c_str(), &entry, sizeof(RASENTRY), NULL, 0) !=
      0) {
    return;
  }

  RASDIALPARAMS dialParams;
  FillDialParams(dialParams, params);
  // Keep the password with the entry.
  RasSetEntryDialParams(NULL, &dialParams, FALSE);
}

bool CDialupConnection::DialEntry(const DialParams& params) {
  FillDialParams(m_dialParams, params);
  // No notifier: returns once the connection is up or has failed.
  const DWORD result = RasDial(NULL, NULL, &m_dialParams, 0, NULL, &m_hRasConn);
  if (result == 0) {
    m_bDialed = true;
    return true;
  }
  // A failed dial may still have opened the port: give the handle back.
  if (m_hRasConn != NULL) HangUpAndWait(m_hRasConn);
  m_hRasConn = NULL;
  return false;
}

void CDialupConnection::HangUpAndWait(HRASCONN hRasConn) {
  RasHangUp(hRasConn);
  RASCONNSTATUS status;
  std::memset(&status, 0, sizeof(status));
  status.dwSize = sizeof(RASCONNSTATUS);
  // The port is free only once the service forgets the handle; until then
  // every query asks for the hang-up again.
  while (RasGetConnectStatus(hRasConn, &status) != ERROR_INVALID_HANDLE) {
    RasHangUp(hRasConn);
    Sleep(kHangUpPollMs);
  }
}

void CDialupConnection::FillDialParams(RASDIALPARAMS& record, const DialParams& params) {
  std::memset(&record, 0, sizeof(record));
  record.dwSize = sizeof(RASDIALPARAMS);
  CopyToField(record.szEntryName, RAS_MaxEntryName + 1, params.entryName);
  CopyToField(record.szPhoneNumber, RAS_MaxPhoneNumber + 1, params.phoneNumber);
  CopyToField(record.szUserName, UNLEN + 1, params.userName);
  CopyToField(record.szPassword, PWLEN + 1, params.password);
}
