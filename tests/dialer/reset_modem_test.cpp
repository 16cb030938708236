// The modem hang-up command on "COM4:" through the COM file calls, the
// driver and the simulated modem.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "dialer/DialupConnection.h"
#include "sim/modem/modem_device.h"
#include "tests/dialer/system_fixture.h"

namespace {

constexpr uint8_t kSetLineCoding = 0x20;
// 115200 bits per second, one stop bit, no parity, 8 data bits.
const std::vector<uint8_t> k115200_8N1 = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};

using ResetModemTest = DialerSystemTest;

// Where a transfer stands among everything issued to the device; -1 when
// no transfer matches.
template <typename Match>
int IndexOf(const std::vector<usbhost::TransferRecord>& transfers, Match match) {
  for (size_t i = 0; i < transfers.size(); ++i) {
    if (match(transfers[i])) return static_cast<int>(i);
  }
  return -1;
}

bool IsLineCodingFor(const usbhost::TransferRecord& t, uint16_t interface) {
  return t.hasSetup && t.bRequest() == kSetLineCoding && t.bmRequestType() == 0x21 &&
         t.wIndex() == interface;
}

// The command reaches interface 1 as the four bytes 41 54 48 0D and
// nothing else, after the line was set to 115200 8N1; no other interface
// hears anything, and the port is free again afterwards.
TEST_F(ResetModemTest, SendsAthOnCom4At115200)  {
  usbhost::ClearRecords(m_device.Id());

  CDialupConnection::ResetModem();

  EXPECT_EQ(m_device.Modem().ReceivedOn(kCom4Interface), std::string("\x41\x54\x48\x0D", 4));
  EXPECT_EQ(m_device.Modem().ReceivedOn(kCom2Interface), "");
  EXPECT_EQ(m_device.Modem().ReceivedOn(2), "");

  // Opening the port sets its defaults first; the last setting is ours.
  std::vector<sim::CdcRequest> lineCodings;
  for (const sim::CdcRequest& r : m_device.Modem().ClassRequests()) {
    if (r.bRequest == kSetLineCoding) lineCodings.push_back(r);
  }
  ASSERT_FALSE(lineCodings.empty());
  for (const sim::CdcRequest& r : lineCodings) EXPECT_EQ(r.wIndex, kCom4Interface);
  EXPECT_EQ(lineCodings.back().data, k115200_8N1);
  EXPECT_EQ(m_device.Modem().LineCoding(kCom4Interface), k115200_8N1);

  const std::vector<usbhost::TransferRecord> transfers = usbhost::Transfers(m_device.Id());
  const int coding = IndexOf(transfers, [](const usbhost::TransferRecord& t) {
    return IsLineCodingFor(t, kCom4Interface) && t.outData == k115200_8N1;
  });
  const int command = IndexOf(transfers, [](const usbhost::TransferRecord& t) {
    return t.endpoint == sim::kModemBulkOut[kCom4Interface] && !t.outData.empty();
  });
  ASSERT_GE(coding, 0);
  ASSERT_GE(command, 0);
  EXPECT_LT(coding, command) << "the command went out before the line settings";

  EXPECT_TRUE(PortIsFree(u"COM4:"));
  EXPECT_EQ(m_device.Modem().Complaints(), std::vector<std::string>{});
}

// "COM4:" cannot be had or set: the command is not sent, the line settings
// stay, and the port is not left open.
TEST_F(ResetModemTest, SendsNothingWhenThePortFails) {
  enum class Fault { kAbsent, kHeldElsewhere, kLineSettingsRefused };
  for (Fault fault : {Fault::kLineSettingsRefused, Fault::kHeldElsewhere, Fault::kAbsent}) {
    SCOPED_TRACE(static_cast<int>(fault));
    HANDLE held = INVALID_HANDLE_VALUE;
    uint32_t rule = 0;
    switch (fault) {
      case Fault::kAbsent:
        ASSERT_TRUE(m_device.Unplug());
        break;
      case Fault::kHeldElsewhere:
        held = OpenPort(u"COM4:");
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        break;
      case Fault::kLineSettingsRefused: {
        // Every SET_LINE_CODING fails to issue, so SetCommState fails; a
        // stall would not do, as the port counts a request that completed
        // at all as done.
        usbhost::FaultRule refuse;
        refuse.endpoint = 0x00;
        refuse.request = kSetLineCoding;
        refuse.action = usbhost::FaultAction::Refuse;
        refuse.count = 0;
        rule = usbhost::AddFault(m_device.Id(), refuse);
        // The port itself still opens: the refusal is met past the open.
        ASSERT_TRUE(PortIsFree(u"COM4:"));
        break;
      }
    }
    m_device.Modem().ClearTraffic();
    m_device.Modem().ClearClassRequests();
    if (m_device.Plugged()) usbhost::ClearRecords(m_device.Id());
    const std::vector<uint8_t> codingBefore = m_device.Modem().LineCoding(kCom4Interface);
    const size_t handlesBefore = kernel_host::OpenHandleCount();

    CDialupConnection::ResetModem();

    EXPECT_EQ(m_device.Modem().ReceivedOn(kCom4Interface), "");
    EXPECT_EQ(m_device.Modem().ReceivedOn(kCom2Interface), "");
    EXPECT_EQ(kernel_host::OpenHandleCount(), handlesBefore) << "a handle was left open";
    EXPECT_EQ(m_device.Modem().LineCoding(kCom4Interface), codingBefore);

    switch (fault) {
      case Fault::kAbsent:
        EXPECT_EQ(OpenPort(u"COM4:"), INVALID_HANDLE_VALUE);
        break;
      case Fault::kHeldElsewhere:
        EXPECT_TRUE(m_device.Modem().ClassRequests().empty());
        EXPECT_TRUE(CloseHandle(held));
        EXPECT_TRUE(PortIsFree(u"COM4:"));
        break;
      case Fault::kLineSettingsRefused: {
        for (const sim::CdcRequest& r : m_device.Modem().ClassRequests()) {
          EXPECT_NE(r.bRequest, kSetLineCoding) << "a refused setting reached the modem";
        }
        usbhost::RemoveFault(m_device.Id(), rule);
        EXPECT_TRUE(PortIsFree(u"COM4:"));
        break;
      }
    }
  }
}

// HangUp without a connection still sends the command, and nothing goes
// to the remote access service.
TEST_F(ResetModemTest, HangUpWithoutConnectionSendsTheCommand) {
  CDialupConnection connection;
  ras_host::ClearCalls();
  m_device.Modem().ClearTraffic();

  EXPECT_TRUE(connection.HangUp());

  EXPECT_EQ(m_device.Modem().ReceivedOn(kCom4Interface), "ATH\r");
  EXPECT_TRUE(ras_host::Calls().empty());
  EXPECT_TRUE(PortIsFree(u"COM4:"));
}

}  // namespace
