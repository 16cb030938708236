// Ports of a modem whose serial interfaces are numbered apart from their port
// index: interfaces 3, 5 and 7 serve ports 0, 1 and 2, and the storage
// interface, numbered 0, comes first in the configuration. The real modem
// numbers them 0, 1, 2, so there the two numbers cannot be told apart.
#include "tests/e2e/com_fixture.h"

namespace {

using namespace e2e;

constexpr uint8_t kSetLineCoding = 0x20;
constexpr uint8_t kSetControlLineState = 0x22;

struct PortCase {
  const char16_t* name;
  uint16_t index;      // the port index ("DeviceArrayIndex")
  uint8_t interfaceNumber;  // bInterfaceNumber of the port's interface
  // SET_CONTROL_LINE_STATE values for CLRDTR then SETDTR: the port with the
  // status endpoint starts with both lines off, the others with both on.
  std::vector<uint16_t> lineValues;
};

const PortCase kPorts[] = {
    {u"COM2:", 0, 3, {1}},
    {u"COM4:", 1, 5, {2, 3}},
    {u"COM6:", 2, 7, {2, 3}},
};

std::string Name(const char16_t* name) {
  std::string out;
  for (const char16_t* p = name; *p; ++p) out += static_cast<char>(*p);
  return out;
}

class InterfaceNumberTest : public ComPortTest {
 protected:
  void SetUp() override {
    sim::ModemOptions options;
    options.serialInterfaces = {3, 5, 7};
    options.storageInterface = 0;
    Boot(options);
  }
};

// The port's pipes come from its own interface, found by its place among the
// accepted interfaces and not by its number: each COM port talks to its own
// serial port of the modem, the storage interface in front is left to the
// generic driver, and COM2 gets the call's carrier from the status endpoint
// of interface 3.
TEST_F(InterfaceNumberTest, EachPortServesItsOwnInterface) {
  std::vector<usbhost::GenericDriverCall> generic = usbhost::GenericDriverCalls(m_id);
  ASSERT_EQ(generic.size(), 1u);
  EXPECT_EQ(generic[0].interfaceNumber, 0);

  std::vector<HANDLE> handles;
  for (const PortCase& c : kPorts) {
    SCOPED_TRACE(Name(c.name));
    HANDLE h = Open(c.name);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    handles.push_back(h);
    const std::string command = "ATS7=" + std::to_string(10 + c.index) + "\r";
    EXPECT_EQ(Command(h, command, "OK\r\n"), command + "\r\nOK\r\n");
  }
  for (const PortCase& c : kPorts) {
    SCOPED_TRACE(Name(c.name));
    EXPECT_EQ(m_modem->ReceivedOn(c.index), "ATS7=" + std::to_string(10 + c.index) + "\r");
  }

  // The plug-in state comes first, at the interrupt endpoint's own pace.
  HANDLE com2 = handles[0];
  DWORD status = 0;
  const Clock::time_point plugged = Clock::now() + std::chrono::seconds(2);
  do {
    ASSERT_TRUE(GetCommModemStatus(com2, &status));
  } while (status == 0 && Clock::now() < plugged);
  EXPECT_EQ(status, static_cast<DWORD>(MS_CTS_ON));
  ASSERT_TRUE(SetCommMask(com2, EV_RLSD));
  Dial(com2);
  EXPECT_EQ(WaitEvent(com2, EV_RLSD), static_cast<DWORD>(EV_RLSD));
  ASSERT_TRUE(GetCommModemStatus(com2, &status));
  EXPECT_EQ(status, static_cast<DWORD>(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON));

  for (HANDLE h : handles) Close(h);
}

// The port's class requests name its own interface in wIndex, not its port
// index: each reaches the port's serial interface, the modem takes them
// without complaint and the DTR of that interface follows the port.
TEST_F(InterfaceNumberTest, ClassRequestsCarryThePortsInterface) {
  for (const PortCase& c : kPorts) {
    SCOPED_TRACE(Name(c.name));
    m_modem->ClearClassRequests();
    HANDLE h = Open(c.name);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(EscapeCommFunction(h, CLRDTR));
    EXPECT_TRUE(EscapeCommFunction(h, SETDTR));
    EXPECT_TRUE(m_modem->Dtr(c.index)) << "the DTR of interface " << int(c.interfaceNumber);
    Close(h);

    const std::vector<sim::CdcRequest> requests = m_modem->ClassRequests();
    ASSERT_FALSE(requests.empty());
    for (const sim::CdcRequest& r : requests)
      EXPECT_EQ(r.wIndex, c.interfaceNumber) << "request " << int(r.bRequest);
    // The first open sets the default coding field by field.
    const std::vector<sim::CdcRequest> codings = Requests(kSetLineCoding);
    EXPECT_EQ(codings.size(), 4u);
    for (const sim::CdcRequest& r : codings) EXPECT_EQ(Hex(r.data), "80 25 00 00 00 00 08");
    EXPECT_EQ(ControlLineValues(c.interfaceNumber), c.lineValues);
    EXPECT_EQ(Requests(kSetControlLineState).size(), c.lineValues.size());
    EXPECT_THAT(m_modem->Complaints(), ::testing::IsEmpty());
  }
}

}  // namespace
