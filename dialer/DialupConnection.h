// The dialer's one dial-up connection: writes the dial-up entry and its
// stored dial parameters, dials, hangs up and names the connection state,
// all through the remote access service, synchronously.
//
// Threads: only the dialog's user-interface thread enters the object; it
// takes no lock. Dial, HangUp and GetStatus block that thread while the
// service (and, for HangUp, the COM port) answers; the hang-up wait sleeps
// 100 ms between its status queries.
//
// The object keeps no view of the line beyond the service's handle: a link
// that drops on its own stays "dialled" here until HangUp.
#pragma once

#include <commapi.h>
#include <ras.h>
#include <windows.h>

#include <string>

// What the dialog collects for one press of Dial. Only read here.
struct DialParams {
  std::basic_string<WCHAR> deviceName;    // the modem the entry dials through
  std::basic_string<WCHAR> entryName;     // the entry written and dialled
  std::basic_string<WCHAR> comPort;       // not used by the connection
  std::basic_string<WCHAR> phoneNumber;
  std::basic_string<WCHAR> userName;
  std::basic_string<WCHAR> password;
  std::basic_string<WCHAR> dnsPrimary;    // dotted text; other than four parts: not written
  std::basic_string<WCHAR> dnsSecondary;
  std::basic_string<WCHAR> ipAddress;
  std::basic_string<WCHAR> spare;         // not used by the connection
};

class CDialupConnection {
 public:
  // Writes the dialling location (once per run: the dialog builds one
  // connection object); its failure is not reported.
  CDialupConnection();
  // Neither hangs up nor touches the modem: a connection that is up when
  // the program ends stays up.
  ~CDialupConnection();

  // Writes the entry under params.entryName (failures there are silent and
  // the dial goes on) and dials it. False while a dial is held, without a
  // call to the service, and when the dial fails (a handle that came back
  // is hung up first).
  bool Dial(const DialParams& params);

  // Ends the connection, waiting until the service has let the handle go,
  // then sends the modem's hang-up command on "COM4:" (also without a
  // connection). False only when a handle is held and its state reads as 0;
  // nothing happens then.
  bool HangUp();

  // Names the connection's state; state is left alone without a handle.
  // The text belongs to this call and stays valid until the next one.
  LPCWSTR GetStatus(DWORD& state, DWORD& error);

  // The state's name from RasStateNames, or its unsigned decimal text.
  static std::basic_string<WCHAR> StateToName(DWORD state);
  // Four dotted parts: their numbers' low 8 bits into the four bytes, true.
  // Any other count: the address is not touched, false.
  static bool ParseIpAddress(const std::basic_string<WCHAR>& text, RASIPADDR& address);
  // Clears all capacity characters of field, then copies at most
  // capacity - 1 characters of text; capacity counts the terminator (>= 1).
  static void CopyToField(WCHAR* field, unsigned capacity, const std::basic_string<WCHAR>& text);
  // Sets HKEY_CURRENT_USER\ControlPanel\Dial\Locations "0" to the dialling
  // location (a 512-byte multi-string). The key must exist; it is never
  // created. True when the value was set.
  static bool WriteDialLocation();
  // Sends "ATH\r" on "COM4:" at 115200 8N1. Any failure ends it silently,
  // with the port closed again.
  static void ResetModem();

 private:
  static void CreateEntry(const DialParams& params);
  bool DialEntry(const DialParams& params);
  // Hangs the handle up and waits until a status query calls it invalid.
  static void HangUpAndWait(HRASCONN hRasConn);
  static void FillDialParams(RASDIALPARAMS& record, const DialParams& params);

  HRASCONN m_hRasConn;
  // The record of the last dial; it keeps the account's user name and
  // password, which nothing here logs or writes elsewhere.
  RASDIALPARAMS m_dialParams;
  bool m_bDialed;
};
