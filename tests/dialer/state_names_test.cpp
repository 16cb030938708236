// The connection-state table and its lookup.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "dialer/DialupConnection.h"
#include "dialer/RasStateNames.h"

namespace {

using Text = std::basic_string<WCHAR>;

// Every named state gives the service's identifier, written out here rather
// than taken from the table under test.
TEST(StateNames, NamedStatesGiveTheirIdentifiers) {
  const struct {
    DWORD state;
    const char16_t* name;
  } cases[] = {
      {0, u"RASCS_OpenPort"},
      {1, u"RASCS_PortOpened"},
      {2, u"RASCS_ConnectDevice"},
      {3, u"RASCS_DeviceConnected"},
      {4, u"RASCS_AllDevicesConnected"},
      {5, u"RASCS_Authenticate"},
      {6, u"RASCS_AuthNotify"},
      {7, u"RASCS_AuthRetry"},
      {8, u"RASCS_AuthCallback"},
      {9, u"RASCS_AuthChangePassword"},
      {10, u"RASCS_AuthProject"},
      {11, u"RASCS_AuthLinkSpeed"},
      {12, u"RASCS_AuthAck"},
      {13, u"RASCS_ReAuthenticate"},
      {14, u"RASCS_Authenticated"},
      {15, u"RASCS_PrepareForCallback"},
      {16, u"RASCS_WaitForModemReset"},
      {17, u"RASCS_WaitForCallback"},
      {18, u"RASCS_Projected"},
      {0x1000, u"RASCS_Interactive"},
      {0x1001, u"RASCS_RetryAuthentication"},
      {0x1002, u"RASCS_CallbackSetByCaller"},
      {0x1003, u"RASCS_PasswordExpired"},
      {0x2000, u"RASCS_Connected"},
      {0x2001, u"RASCS_Disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(CDialupConnection::StateToName(c.state), Text(c.name));
  }
}

// A state without an entry is its unsigned decimal text: no sign, no
// grouping, no leading zeros, also at the top of the range.
TEST(StateNames, UnnamedStatesGiveDecimalText) {
  const struct {
    DWORD state;
    const char16_t* text;
  } cases[] = {
      {19, u"19"},
      {0x0FFF, u"4095"},
      {0x1004, u"4100"},
      {0x1FFF, u"8191"},
      {0x2002, u"8194"},
      {0x80000000u, u"2147483648"},
      {0xFFFFFFFFu, u"4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(CDialupConnection::StateToName(c.state), Text(c.text));
  }
}

// Each lookup hands out a string of its own: changing it leaves the next
// lookup and the table alone.
TEST(StateNames, LookupsGiveSeparateStrings) {
  Text first = CDialupConnection::StateToName(0x2000);
  Text second = CDialupConnection::StateToName(0x2000);
  EXPECT_NE(first.data(), second.data());
  first[0] = u'x';
  first += u"!";
  EXPECT_EQ(second, u"RASCS_Connected");
  EXPECT_EQ(CDialupConnection::StateToName(0x2000), u"RASCS_Connected");
  EXPECT_EQ(RasStateNames[19].name, u"RASCS_Connected");
}

}  // namespace
