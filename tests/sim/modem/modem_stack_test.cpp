// The modem behind the real host stack stand-in, driven through the USB
// function table as a client driver would.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/usbhost/usbhost_host.h"
#include "sim/modem/modem_device.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

class ModemThroughStack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(usbhost::Initialize());
    usbhost::PlugOptions options;
    options.attachDriver = false;
    id = usbhost::PlugIn(modem, options);
    ASSERT_NE(id, 0u);
    dev = usbhost::DeviceHandle(id);
    LPCUSB_DEVICE info = f->lpGetDeviceInfo(dev);
    ASSERT_NE(info, nullptr);
    const USB_INTERFACE& itf0 = info->lpActiveConfig->lpInterfaces[0];
    ASSERT_EQ(itf0.Descriptor.bNumEndpoints, 3);
    bulkIn = f->lpOpenPipe(dev, &itf0.lpEndpoints[0].Descriptor);
    bulkOut = f->lpOpenPipe(dev, &itf0.lpEndpoints[1].Descriptor);
    status = f->lpOpenPipe(dev, &itf0.lpEndpoints[2].Descriptor);
    ASSERT_TRUE(bulkIn && bulkOut && status);
  }
  void TearDown() override {
    for (USB_PIPE p : {bulkIn, bulkOut, status}) {
      if (p) f->lpClosePipe(p);
    }
    if (id) usbhost::Unplug(id);
    EXPECT_EQ(usbhost::OpenTransferCount(), 0u);
    EXPECT_EQ(usbhost::RefusalCount(), 0u);
    usbhost::Shutdown();
  }

  // Blocking transfers: the model has answered by the time each returns.
  void Write(const std::string& s) {
    std::string copy = s;
    USB_TRANSFER t = f->lpIssueBulkTransfer(bulkOut, nullptr, nullptr, 0,
                                            static_cast<DWORD>(copy.size()), copy.data(), 0);
    ASSERT_NE(t, nullptr);
    DWORD bytes = 0, error = 0xDEADBEEF;
    EXPECT_TRUE(f->lpGetTransferStatus(t, &bytes, &error));
    EXPECT_EQ(error, USB_NO_ERROR);
    EXPECT_EQ(bytes, copy.size());
    f->lpCloseTransfer(t);
  }
  std::string Read(USB_PIPE pipe, DWORD size, DWORD flags = 0) {
    std::string buf(size, '\xBD');
    USB_TRANSFER t = f->lpIssueBulkTransfer(pipe, nullptr, nullptr,
                                            USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK | flags,
                                            size, buf.data(), 0);
    EXPECT_NE(t, nullptr);
    if (!t) return {};
    DWORD bytes = 0, error = 0xDEADBEEF;
    EXPECT_TRUE(f->lpGetTransferStatus(t, &bytes, &error));
    EXPECT_EQ(error, USB_NO_ERROR);
    f->lpCloseTransfer(t);
    buf.resize(bytes);
    return buf;
  }
  Bytes Notification() {
    std::string buf(10, '\xBD');
    USB_TRANSFER t = f->lpIssueInterruptTransfer(status, nullptr, nullptr,
                                                 USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 10,
                                                 buf.data(), 0);
    EXPECT_NE(t, nullptr);
    if (!t) return {};
    DWORD bytes = 0, error = 0;
    f->lpGetTransferStatus(t, &bytes, &error);
    f->lpCloseTransfer(t);
    return Bytes(buf.begin(), buf.begin() + bytes);
  }
  void Control(uint8_t request, uint16_t value, uint16_t index, Bytes data = {}) {
    USB_DEVICE_REQUEST setup{0x21, request, value, index, static_cast<USHORT>(data.size())};
    USB_TRANSFER t = f->lpIssueVendorTransfer(dev, nullptr, nullptr, 0, &setup,
                                              data.empty() ? nullptr : data.data(), 0);
    ASSERT_NE(t, nullptr);
    DWORD bytes = 0, error = 0xDEADBEEF;
    EXPECT_TRUE(f->lpGetTransferStatus(t, &bytes, &error));
    EXPECT_EQ(error, USB_NO_ERROR);
    f->lpCloseTransfer(t);
  }
  static Bytes SerialState(uint8_t state) { return {0xA1, 0x20, 0, 0, 0, 0, 2, 0, state, 0}; }

  std::shared_ptr<ModemDevice> modem = std::make_shared<ModemDevice>();
  LPCUSB_FUNCS f = usbhost::FunctionTable();
  usbhost::DeviceId id = 0;
  USB_HANDLE dev = nullptr;
  USB_PIPE bulkIn = nullptr, bulkOut = nullptr, status = nullptr;
};

// Guards the whole road a driver takes: class requests recorded with their
// data, AT answers on bulk IN, SERIAL_STATE on the interrupt pipe as the
// call comes and goes, and loopback data intact across packet boundaries.
TEST_F(ModemThroughStack, DialLoopbackAndHangUp) {
  EXPECT_EQ(Notification(), SerialState(0));  // the state at plug-in

  Control(0x20, 0, 0, {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08});
  Control(0x22, 1, 0);
  const std::vector<CdcRequest> r = modem->ClassRequests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].bRequest, 0x20);
  EXPECT_EQ(r[0].data, (Bytes{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}));
  EXPECT_EQ(r[1].bRequest, 0x22);
  EXPECT_EQ(r[1].wValue, 1);

  Write("ATE0\r");
  EXPECT_EQ(Read(bulkIn, 512), "ATE0\r\r\nOK\r\n");
  Write("ATDT#777\r");
  EXPECT_EQ(Read(bulkIn, 512), "\r\nCONNECT 3600000\r\n");
  EXPECT_EQ(Notification(), SerialState(0x03));
  EXPECT_EQ(modem->LastDialed(), "#777");

  for (size_t size : {1000, 1024, 4096}) {
    SCOPED_TRACE(size);
    std::string data;
    for (size_t i = 0; i < size; ++i) data += static_cast<char>((i * 7 + size) & 0xFF);
    Write(data);
    EXPECT_EQ(Read(bulkIn, 4096), data);
  }
  // 4096 bytes filled the transfer on a packet boundary: the zero-length
  // packet that closes the burst ends the next transfer.
  EXPECT_EQ(Read(bulkIn, 4096), "");

  Control(0x22, 0, 0);  // DTR drops: &D2 hangs up
  EXPECT_EQ(Read(bulkIn, 512), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(Notification(), SerialState(0));
  EXPECT_FALSE(modem->InCall());
}

}  // namespace
}  // namespace sim
