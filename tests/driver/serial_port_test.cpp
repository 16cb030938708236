// The port object over the fake USB table, without the framework behind it
// (a null framework context): start and its failures, the pipes it builds,
// the class requests of the line setters and control lines, the modem
// status without a status pipe, the output flow check, and the reference it
// holds on the device object.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "driver/usbserport.h"
#include "platform/registry/registry_host.h"
#include "tests/driver/driver_test.h"

using fake::Entry;
using ::testing::ElementsAre;

namespace {

const char16_t kActive[] = u"Drivers\\Active\\77";

// The framework's line-settings copy of a port, as its transmit check reads
// it (a protected member of the framework's base, reached the legal way).
struct DcbOf : UsbSerClientDriver {
  static DCB& Of(UsbSerClientDriver* port) { return port->*(&DcbOf::m_DCB); }
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class SerialPortTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    registry_host::ResetRegistry();
    // Port 0: bulk IN, bulk OUT, interrupt IN; port 1: the two bulk ones,
    // OUT first; entry 2 empty.
    usb.SetInterfaces({fake::ModemInterface(0), {5, 0, {{0x06, 2}, {0x85, 2}}}});
    usb.manual = {Entry::IssueBulkTransfer, Entry::IssueInterruptTransfer};
    device = new UsbSerClientDevice(usb.Device(), usb.Funcs(), nullptr, u"KAVOR_USBSER");
    device->m_interfaceTable[0] = usb.Interface(0);
    device->m_interfaceTable[1] = usb.Interface(1);
    device->m_tableCount = 2;
  }
  void TearDown() override {
    port.reset();
    EXPECT_EQ(device->m_refCount, 1) << "every port released its reference";
    device->Release();
    EXPECT_EQ(usb.OpenTransfers(), 0u);
    EXPECT_EQ(usb.OpenPipes(), 0u);
    registry_host::ResetRegistry();
    DriverTest::TearDown();
  }

  void ClientInfo(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kActive, 0, nullptr, 0, 0, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"ClientInfo", 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // "ClientInfo" as the device manager writes it: the base object's address
  // at this build's pointer width (a REG_DWORD on 32 bits, a REG_QWORD on 64).
  void ClientInfo() {
    UsbClientDevice* base = device;
    const uintptr_t value = reinterpret_cast<uintptr_t>(base);
    ClientInfo(sizeof(value) == 4 ? REG_DWORD : REG_QWORD, &value, sizeof(value));
  }

  struct Deleter {
    void operator()(SerialPddBase* p) const { DeleteSerialObject(p); }
  };
  UsbSerClientDriver* Start(DWORD index) {
    port.reset(CreateSerialObject(kActive, nullptr, nullptr, index));
    return static_cast<UsbSerClientDriver*>(port.get());
  }
  std::vector<fake::Call> Vendor() { return usb.Calls(Entry::IssueVendorTransfer); }
  std::vector<uint16_t> ControlLineValues() {
    std::vector<uint16_t> out;
    for (const fake::Call& c : Vendor())
      if (c.setup.bRequest == USB_CDC_SET_CONTROL_LINE_STATE) out.push_back(c.setup.wValue);
    return out;
  }

  UsbSerClientDevice* device = nullptr;
  std::unique_ptr<SerialPddBase, Deleter> port;
};

// A port with a status endpoint gets three pipes and starts with both
// control lines off; one without gets two, keeps both on and reads every
// modem line on. The start line is the only output at the default level;
// the port holds a reference on the device object while it lives.
TEST_F(SerialPortTest, StartBuildsThePipes) {
  ClientInfo();
  struct Case {
    DWORD index;
    bool status;
    WORD lineState;
  } cases[] = {{0, true, 0}, {1, false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    kernel_host::ClearDebugOutput();
    UsbSerClientDriver* p = Start(c.index);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(device->m_refCount, 2);
    EXPECT_EQ(Output(), "init com success :path:Drivers\\Active\\77 devicearrayIndex:" +
                            std::to_string(c.index) + "\r\n");
    EXPECT_NE(p->m_dataIn, nullptr);
    EXPECT_NE(p->m_dataOut, nullptr);
    EXPECT_EQ(p->m_status != nullptr, c.status);
    EXPECT_EQ(p->m_lineState, c.lineState);
    EXPECT_EQ(p->InitModem(TRUE), c.status ? TRUE : FALSE);
    EXPECT_EQ(p->GetModemStatus(), c.status ? 0u : 0xF0u) << "no notification yet";
    const uint8_t coding[7] = {0x80, 0x25, 0, 0, 0, 0, 8};
    EXPECT_EQ(std::memcmp(&p->m_lineCoding, coding, 7), 0);
    port.reset();
    EXPECT_EQ(device->m_refCount, 1);
  }
}

// A port without its device object or interface does not start, and says
// so at the default level.
TEST_F(SerialPortTest, StartFailures) {
  struct Case {
    const char* name;
    DWORD index;
    int clientInfo;  // 0 none, 1 pointer-wide, 2 the address at the other width
  } cases[] = {{"no ClientInfo", 0, 0}, {"wrong width", 0, 2}, {"index 10", 10, 1},
               {"empty table entry", 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_host::ResetRegistry();
    if (c.clientInfo == 1) ClientInfo();
    if (c.clientInfo == 2) {
      // The right address, so only the type and size can refuse it.
      UsbClientDevice* base = device;
      const uint64_t wide = reinterpret_cast<uintptr_t>(base);
      const DWORD narrow = static_cast<DWORD>(wide);
      if (sizeof(void*) == 8) {
        ClientInfo(REG_DWORD, &narrow, sizeof(narrow));
      } else {
        ClientInfo(REG_QWORD, &wide, sizeof(wide));
      }
    }
    kernel_host::ClearDebugOutput();
    EXPECT_EQ(Start(c.index), nullptr);
    EXPECT_EQ(Output(), "init com failed :path:Drivers\\Active\\77 devicearrayIndex:" +
                            std::to_string(c.index) + "\r\n\r\n");
    EXPECT_EQ(device->m_refCount, 1);
  }
  EXPECT_EQ(usb.Count(Entry::OpenPipe), 0u);
}

// At level 6 the start traces come in their order, each with its own line
// end but the success line.
TEST_F(SerialPortTest, StartTracesAtLevelSix) {
  ClientInfo();
  g_dwTraceLevel = 6;
  ASSERT_NE(Start(1), nullptr);
  const std::string out = Output();
  const std::string order[] = {"=>CreateSerialObject\r\n",
                               "CreateSerialObject: DeviceArrayIndex=1\r\n\r\n",
                               "=>UsbSerClientDriver::Init\r\n",
                               "<=UsbSerClientDriver::Init\r\n",
                               "init com success :path:Drivers\\Active\\77 devicearrayIndex:1\r\n",
                               "<=CreateSerialObject\r\n"};
  size_t at = 0;
  for (const std::string& line : order) {
    SCOPED_TRACE(line);
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << out;
    at = found + line.size();
  }
}

// Each line setter stores its field and sends the whole coding to the
// port's interface as SET_LINE_CODING, closing the request's transfer.
// Port 1's interface is number 5, so its index would not do.
TEST_F(SerialPortTest, LineSettersSendTheCoding) {
  ClientInfo();
  struct {
    DWORD index;
    WORD interface;
  } cases[] = {{0, 0}, {1, 5}};
  for (const auto& c : cases) {
    const DWORD index = c.index;
    SCOPED_TRACE(index);
    UsbSerClientDriver* p = Start(index);
    ASSERT_NE(p, nullptr);
    const size_t before = Vendor().size();
    const size_t closesBefore = usb.Count(Entry::CloseTransfer);
    EXPECT_TRUE(p->SetParity(2));
    EXPECT_TRUE(p->SetStopBits(2));
    EXPECT_TRUE(p->SetByteSize(7));
    EXPECT_TRUE(p->SetBaudRate(115200, TRUE));
    const uint8_t coding[7] = {0x00, 0xC2, 0x01, 0x00, 0x02, 0x02, 0x07};
    EXPECT_EQ(std::memcmp(&p->m_lineCoding, coding, 7), 0);
    std::vector<fake::Call> calls = Vendor();
    ASSERT_EQ(calls.size(), before + 4);
    for (size_t i = before; i < calls.size(); ++i) {
      const USB_DEVICE_REQUEST& s = calls[i].setup;
      EXPECT_EQ(s.bmRequestType, 0x21);
      EXPECT_EQ(s.bRequest, USB_CDC_SET_LINE_CODING);
      EXPECT_EQ(s.wValue, 0);
      EXPECT_EQ(s.wIndex, c.interface);
      EXPECT_EQ(s.wLength, 7);
      EXPECT_EQ(calls[i].flags, USB_NO_WAIT);
    }
    EXPECT_EQ(usb.Count(Entry::CloseTransfer), closesBefore + 4);
    const DCB& dcb = DcbOf::Of(p);
    EXPECT_EQ(dcb.BaudRate, 115200u);
    EXPECT_EQ(dcb.ByteSize, 7);
    EXPECT_EQ(dcb.Parity, 2);
    EXPECT_EQ(dcb.StopBits, 2);
    port.reset();
  }
}

// A SET_LINE_CODING the modem does not take (a stall, an error, an unplug,
// no answer within the 2000 ms time-out): the setter gives FALSE, the
// coding goes back to what the modem last accepted and the transfer is
// closed, so the next request carries the accepted coding with its own
// field only. Only the unplug reports the device removed.
TEST_F(SerialPortTest, RefusedLineCodingGoesBackToTheAcceptedOne) {
  constexpr DWORD kPoison = 0xDEADBEEF;
  ClientInfo();
  UsbSerClientDriver* p = Start(0);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->SetBaudRate(19200, FALSE));
  struct Case {
    const char* name;
    DWORD error;
    bool noAnswer;
    DWORD lastError;
  } cases[] = {{"stalled", USB_STALL_ERROR, false, kPoison},
               {"not responding", USB_DEVICE_NOT_RESPONDING_ERROR, false, kPoison},
               {"device gone", USB_DEVICE_GONE_ERROR, false, ERROR_DEVICE_REMOVED},
               {"timed out", USB_NO_ERROR, true, kPoison}};
  const uint8_t accepted[7] = {0x00, 0x4B, 0x00, 0x00, 0x00, 0x00, 0x08};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usb.autoError = c.error;
    if (c.noAnswer) usb.manual.insert(Entry::IssueVendorTransfer);
    SetLastError(kPoison);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p->SetParity(ODDPARITY));
    if (c.noAnswer) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1990));
    }
    EXPECT_EQ(GetLastError(), c.lastError);
    EXPECT_EQ(Vendor().back().setup.bRequest, USB_CDC_SET_LINE_CODING);
    EXPECT_FALSE(usb.IsOpen(Vendor().back().transfer));
    EXPECT_EQ(std::memcmp(&p->m_lineCoding, accepted, 7), 0) << "parity went back";

    usb.autoError = USB_NO_ERROR;
    usb.manual.erase(Entry::IssueVendorTransfer);
    ASSERT_TRUE(p->SetStopBits(TWOSTOPBITS));
    // What a successful request sent is what the modem now has.
    const uint8_t sent[7] = {0x00, 0x4B, 0x00, 0x00, 0x02, 0x00, 0x08};
    EXPECT_EQ(std::memcmp(&p->m_acceptedCoding, sent, 7), 0);
    EXPECT_EQ(std::memcmp(&p->m_lineCoding, sent, 7), 0);
    ASSERT_TRUE(p->SetStopBits(ONESTOPBIT));
  }
}

// A port whose device had its close notification but that is not stopped
// yet: a line setter fails at once with ERROR_DEVICE_REMOVED, nothing goes
// to the stack, and the coding stays the accepted one.
TEST_F(SerialPortTest, LineSetterOnAGoneDeviceFailsAsRemoved) {
  ClientInfo();
  UsbSerClientDriver* p = Start(1);
  ASSERT_NE(p, nullptr);
  device->AddRef();  // the notification drops a reference of its own
  ASSERT_TRUE(device->OnNotify(USB_CLOSE_DEVICE, 0, 0, 0, 0));
  const size_t before = Vendor().size();
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(p->SetBaudRate(CBR_115200, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  EXPECT_EQ(Vendor().size(), before);
  const uint8_t coding[7] = {0x80, 0x25, 0, 0, 0, 0, 8};
  EXPECT_EQ(std::memcmp(&p->m_lineCoding, coding, 7), 0);
}

// DTR and RTS go out only when the line state changes; SEND_BREAK on every
// call.
TEST_F(SerialPortTest, ControlLinesAndBreak) {
  ClientInfo();
  UsbSerClientDriver* p = Start(0);  // status endpoint: lines start off
  ASSERT_NE(p, nullptr);
  p->SetDTR(TRUE);
  p->SetRTS(TRUE);
  p->SetDTR(TRUE);
  p->SetDTR(FALSE);
  EXPECT_THAT(ControlLineValues(), ElementsAre(1, 3, 2));
  p->SetBreak(TRUE);
  p->SetBreak(TRUE);
  p->SetBreak(FALSE);
  std::vector<uint16_t> breaks;
  for (const fake::Call& c : Vendor())
    if (c.setup.bRequest == USB_CDC_SEND_BREAK) breaks.push_back(c.setup.wValue);
  EXPECT_THAT(breaks, ElementsAre(0xFFFF, 0xFFFF, 0));
  port.reset();

  // Port 1: no status endpoint, both lines start on.
  const size_t before = ControlLineValues().size();
  p = Start(1);
  ASSERT_NE(p, nullptr);
  p->SetDTR(TRUE);
  p->SetDTR(FALSE);
  std::vector<uint16_t> values = ControlLineValues();
  ASSERT_EQ(values.size(), before + 1);
  EXPECT_EQ(values.back(), 2);
  EXPECT_EQ(Vendor().back().setup.wIndex, 5) << "port 1's interface number";
}

// Output flow control: with CTS (or DSR) flow on and the line off the port
// sends nothing; with the flags clear nothing is held whatever the lines.
// (Bytes are taken only once their transfer has ended.)
TEST_F(SerialPortTest, FlowCheckHoldsOutput) {
  ClientInfo();
  UsbSerClientDriver* p = Start(0);  // status pipe, no notification: every line off
  ASSERT_NE(p, nullptr);
  BYTE bytes[5] = {'h', 'e', 'l', 'l', 'o'};
  struct Case {
    bool cts;
    bool dsr;
    bool held;
  } cases[] = {{true, false, true}, {false, true, true}, {false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cts << c.dsr);
    DcbOf::Of(p).fOutxCtsFlow = c.cts;
    DcbOf::Of(p).fOutxDsrFlow = c.dsr;
    kernel_host::ClearDebugOutput();
    const size_t issued = usb.Count(Entry::IssueBulkTransfer);
    ULONG count = 5;
    p->XmitInterruptHandler(bytes, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(usb.Count(Entry::IssueBulkTransfer), issued + (c.held ? 0 : 1));
    EXPECT_EQ(Count(Output(), "XmitInterruptHandler! Flow Off, Data Discard.\r\n"),
              c.held ? 1u : 0u);
  }
  // Nothing offered: no check, no message.
  DcbOf::Of(p).fOutxCtsFlow = 1;
  kernel_host::ClearDebugOutput();
  ULONG none = 0;
  p->XmitInterruptHandler(nullptr, &none);
  EXPECT_EQ(Output(), "");
}

}  // namespace
