#include "platform/usbhost/capture/usb_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/kernel/kernel_host.h"
#include "sim/modem/modem_device.h"

namespace usbhost {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const char* text) {
  Bytes out;
  std::istringstream in(text);
  unsigned v;
  while (in >> std::hex >> v) out.push_back(static_cast<uint8_t>(v));
  return out;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::string TempPath(const char* name) {
  return ::testing::TempDir() + "capture_" + name + "_" + std::to_string(::getpid()) + ".pcap";
}

// Guards the writer against the header of a real capture, byte for byte:
// a GET_DESCRIPTOR (device) submission.
TEST(UsbmonHeader, MatchesKnownGoodSubmission) {
  const Bytes golden = FromHex(
      "c0 19 d7 51 01 88 ff ff 53 02 80 28 02 00 00 3c 9a 48 86 58 00 00 00 00 d9 34 08 00 "
      "8d ff ff ff 12 00 00 00 00 00 00 00 80 06 00 01 00 00 12 00 00 00 00 00 00 00 00 00 "
      "00 02 00 00 00 00 00 00");
  ASSERT_EQ(golden.size(), 64u);
  TransferEvent e{};
  e.id = 0xffff880151d719c0ull;
  e.event = 'S';
  e.type = 2;
  e.endpoint = 0x80;
  e.deviceAddress = 0x28;
  e.bus = 2;
  e.hasSetup = true;
  const uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  std::memcpy(e.setup, setup, 8);
  e.status = -115;
  e.length = 18;
  e.timestampUs = 0x5886489aull * 1000000 + 0x0834d9;
  EXPECT_EQ(UsbmonHeader(e, 0), golden);
}

// Guards the flags Wireshark reads to tell where data is, for each kind of
// event (setup flag 14, data flag 15, data length 36, interval 48, transfer
// flags 56).
TEST(UsbmonHeader, FlagsForEachEventKind) {
  struct Case {
    const char* name;
    char event;
    uint8_t type, endpoint;
    bool hasSetup;
    uint32_t data;
    uint8_t setupFlag, dataFlag;
    uint32_t interval, transferFlags;
  } cases[] = {
      {"control OUT submission with data", 'S', 2, 0x00, true, 7, 0, 0, 0, 0},
      {"control OUT completion", 'C', 2, 0x00, false, 0, '-', '>', 0, 0},
      {"control IN completion with data", 'C', 2, 0x80, false, 18, '-', 0, 0, 0x200},
      {"bulk OUT submission", 'S', 3, 0x01, false, 3, '-', 0, 0, 0},
      {"bulk IN submission", 'S', 3, 0x81, false, 0, '-', '<', 0, 0x200},
      {"interrupt IN completion", 'C', 1, 0x82, false, 10, '-', 0, 5, 0x200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEvent e{};
    e.event = c.event;
    e.type = c.type;
    e.endpoint = c.endpoint;
    e.hasSetup = c.hasSetup;
    e.interval = 5;
    const Bytes h = UsbmonHeader(e, c.data);
    EXPECT_EQ(h[14], c.setupFlag);
    EXPECT_EQ(h[15], c.dataFlag);
    uint32_t v;
    std::memcpy(&v, &h[36], 4);
    EXPECT_EQ(v, c.data);
    std::memcpy(&v, &h[48], 4);
    EXPECT_EQ(v, c.interval);
    std::memcpy(&v, &h[56], 4);
    EXPECT_EQ(v, c.transferFlags);
  }
}

// A file that takes nothing (a full disk) is not a capture: Close says so
// with the errno, and the next Open starts clean.
TEST(PcapCapture, LostWritesFailTheClose) {
  PcapCapture capture;
  ASSERT_TRUE(capture.Open("/dev/full"));
  TransferEvent e{};
  e.event = 'S';
  e.type = 3;
  std::vector<uint8_t> payload(64 * 1024, 'x');  // beyond the stream's buffer
  e.data = payload.data();
  e.dataLength = static_cast<uint32_t>(payload.size());
  capture.OnTransferEvent(e);
  EXPECT_FALSE(capture.Close());
  EXPECT_EQ(capture.WriteError(), ENOSPC);

  const std::string path = TempPath("after_full");
  ASSERT_TRUE(capture.Open(path));
  capture.OnTransferEvent(e);
  EXPECT_TRUE(capture.Close());
  EXPECT_EQ(capture.WriteError(), 0);
  std::remove(path.c_str());
}

// Guards the file layout: file header, then per event a record header whose
// lengths cover the 64-byte header and the data, then the data itself.
TEST(PcapCapture, WritesRecordsAfterFileHeader) {
  const std::string path = TempPath("layout");
  PcapCapture capture;
  ASSERT_TRUE(capture.Open(path));
  TransferEvent e{};
  e.event = 'S';
  e.type = 3;
  e.endpoint = 0x01;
  e.timestampUs = 7 * 1000000ull + 42;
  const uint8_t payload[3] = {'A', 'T', '\r'};
  e.data = payload;
  e.dataLength = 3;
  capture.OnTransferEvent(e);
  e.event = 'C';
  e.data = nullptr;
  e.dataLength = 0;
  capture.OnTransferEvent(e);
  EXPECT_EQ(capture.EventCount(), 2u);
  EXPECT_TRUE(capture.Close());
  EXPECT_EQ(capture.WriteError(), 0);
  capture.OnTransferEvent(e);  // after Close: dropped

  const Bytes file = ReadFile(path);
  std::remove(path.c_str());
  ASSERT_EQ(file.size(), 24u + (16 + 64 + 3) + (16 + 64));
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 24), PcapFileHeader(PcapCapture::kSnapLen));
  EXPECT_EQ(FromHex("d4 c3 b2 a1 02 00 04 00"), Bytes(file.begin(), file.begin() + 8));
  EXPECT_EQ(file[20], 220);
  uint32_t rec[4];
  std::memcpy(rec, &file[24], 16);
  EXPECT_EQ(rec[0], 7u);
  EXPECT_EQ(rec[1], 42u);
  EXPECT_EQ(rec[2], 67u);
  EXPECT_EQ(rec[3], 67u);
  EXPECT_EQ(Bytes(file.begin() + 24 + 16 + 64, file.begin() + 24 + 16 + 67), Bytes(payload, payload + 3));
  std::memcpy(rec, &file[24 + 83], 16);
  EXPECT_EQ(rec[2], 64u);
}

// ---- through the stack, read back by tshark ----

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

class CaptureThroughStack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    ASSERT_TRUE(Initialize());
    path = TempPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    StopCapture();
    if (id) Unplug(id);
    Shutdown();
    if (!path.empty()) std::remove(path.c_str());
  }
  void Plug() {
    PlugOptions options;
    options.attachDriver = false;
    id = PlugIn(modem, options);
    ASSERT_NE(id, 0u);
  }
  std::string Tshark(const std::string& args) { return RunCommand("tshark -r '" + path + "' " + args); }

  std::shared_ptr<sim::ModemDevice> modem = std::make_shared<sim::ModemDevice>();
  DeviceId id = 0;
  std::string path;
};

// Guards what someone debugging the driver sees in Wireshark: the class
// request with its setup packet and data, and bulk payloads both ways.
TEST_F(CaptureThroughStack, TsharkDecodesClassRequestAndBulkData) {
  ASSERT_TRUE(StartCapture(path));
  Plug();
  LPCUSB_FUNCS f = FunctionTable();
  USB_HANDLE dev = DeviceHandle(id);
  ASSERT_NE(dev, nullptr);

  // SET_LINE_CODING 115200 8N1 on interface 0, as the driver sends it.
  USB_DEVICE_REQUEST setup{0x21, 0x20, 0, 0, 7};
  uint8_t coding[7] = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};
  USB_TRANSFER t = f->lpIssueVendorTransfer(dev, nullptr, nullptr, 0, &setup, coding, 0);
  ASSERT_NE(t, nullptr);
  f->lpCloseTransfer(t);

  LPCUSB_DEVICE info = f->lpGetDeviceInfo(dev);
  ASSERT_NE(info, nullptr);
  const USB_INTERFACE& itf0 = info->lpActiveConfig->lpInterfaces[0];
  USB_PIPE out = f->lpOpenPipe(dev, &itf0.lpEndpoints[1].Descriptor);
  USB_PIPE in = f->lpOpenPipe(dev, &itf0.lpEndpoints[0].Descriptor);
  ASSERT_NE(out, nullptr) << kernel_host::DebugOutputUtf8();
  ASSERT_NE(in, nullptr);
  char cmd[] = "AT\r";
  t = f->lpIssueBulkTransfer(out, nullptr, nullptr, 0, 3, cmd, 0);
  ASSERT_NE(t, nullptr);
  f->lpCloseTransfer(t);
  uint8_t answer[64];
  t = f->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                             sizeof answer, answer, 0);
  ASSERT_NE(t, nullptr);
  DWORD bytes = 0, error = 0xDEADBEEF;
  ASSERT_TRUE(f->lpGetTransferStatus(t, &bytes, &error));
  EXPECT_EQ(error, USB_NO_ERROR);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), bytes), "AT\r\r\nOK\r\n");
  f->lpCloseTransfer(t);
  f->lpClosePipe(out);
  f->lpClosePipe(in);
  StopCapture();

  EXPECT_EQ(Tshark("-Y _ws.malformed"), "") << "every record must decode";
  // The setup packet 21 20 00 00 00 00 07 00, field by field, and the line
  // coding of its data stage.
  const std::vector<std::string> request =
      Lines(Tshark("-Y 'usb.setup.bRequest == 0x20' -T fields -e usb.urb_type -e usb.bmRequestType "
                   "-e usb.setup.bRequest -e usb.setup.wValue -e usb.setup.wIndex "
                   "-e usb.setup.wLength -e usb.data_fragment"));
  EXPECT_EQ(request, std::vector<std::string>{"'S'\t0x21\t32\t0x0000\t0\t7\t00c20100000008"});

  // Wireshark's AT dissector would claim the payloads; keep them raw.
  const std::vector<std::string> bulk =
      Lines(Tshark("--disable-protocol at -Y 'usb.transfer_type == 3 && usb.capdata' "
                   "-T fields -e usb.endpoint_address -e usb.capdata"));
  EXPECT_EQ(bulk, (std::vector<std::string>{"0x01\t41540d", "0x81\t41540d0d0a4f4b0d0a"}));
}

// Guards the preamble: a capture started after plug-in still tells Wireshark
// what the device and its interfaces are.
TEST_F(CaptureThroughStack, PreambleDescribesDevicesAlreadyPlugged) {
  Plug();
  ASSERT_TRUE(StartCapture(path));
  StopCapture();
  char vendor[16];
  std::snprintf(vendor, sizeof vendor, "0x%04x", sim::ModemVendorId());
  EXPECT_EQ(Lines(Tshark("-Y 'usb.idProduct == 0xffec' -T fields -e usb.idVendor")),
            std::vector<std::string>{vendor});
  EXPECT_EQ(Lines(Tshark("-Y 'usb.bDescriptorType == 2' -T fields -e usb.bInterfaceClass")),
            std::vector<std::string>{"0xff,0xff,0xff,0x08,0x08"});
}

}  // namespace
}  // namespace usbhost
