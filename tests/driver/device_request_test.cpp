// Device-level requests: what goes to the stack, the transfer left open by
// a class request, time-outs, and the device lock held across each request.
#include <thread>

#include "driver/usbserdevice.h"
#include "tests/driver/driver_test.h"

using fake::Entry;

namespace {

class DriverDeviceRequestTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    device = new UsbSerClientDevice(usb.Device(), usb.Funcs(), nullptr, u"KAVOR_USBSER");
  }
  void TearDown() override {
    device->Release();
    DriverTest::TearDown();
  }

  BOOL EventIsSet() { return WaitForSingleObject(device->m_event, 0) == WAIT_OBJECT_0; }

  UsbSerClientDevice* device = nullptr;
  USB_DEVICE_REQUEST setup{0x21, 0x22, 0x0003, 0x0001, 0};
};

}  // namespace

// A class request goes out on the default pipe with the caller's flags plus
// no-wait, completes, and leaves its transfer open for the caller to close;
// the next request closes a transfer left open first.
TEST_F(DriverDeviceRequestTest, ClassRequestLeavesItsTransferForTheCaller) {
  BYTE data[7] = {};
  ASSERT_TRUE(device->ClassRequestSync(0, &setup, data, 0x1234, USB_DEVICE_REQUEST_TIMEOUT));
  std::vector<fake::Call> calls = usb.Calls(Entry::IssueVendorTransfer);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].flags, USB_NO_WAIT);
  EXPECT_EQ(calls[0].setup.bRequest, 0x22);
  EXPECT_EQ(calls[0].setup.wIndex, 1);
  EXPECT_EQ(calls[0].buffer, data);
  EXPECT_EQ(calls[0].physical, 0x1234u);
  EXPECT_EQ(calls[0].context, static_cast<UsbClientDevice*>(device));
  EXPECT_EQ(calls[0].routine, reinterpret_cast<LPVOID>(&DeviceTransferNotify));
  EXPECT_TRUE(usb.IsOpen(calls[0].transfer));
  EXPECT_EQ(device->m_transfer, calls[0].transfer);

  // The caller's direction bit is kept on the default pipe.
  ASSERT_TRUE(device->ClassRequestSync(USB_IN_TRANSFER, &setup, data, 0, USB_DEVICE_REQUEST_TIMEOUT));
  calls = usb.Calls(Entry::IssueVendorTransfer);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].flags, USB_IN_TRANSFER | USB_NO_WAIT);
  EXPECT_FALSE(usb.IsOpen(calls[0].transfer));

  EXPECT_TRUE(device->CloseDeviceTransfer());
  EXPECT_FALSE(usb.IsOpen(calls[1].transfer));
  EXPECT_EQ(device->m_transfer, nullptr);
  EXPECT_TRUE(device->CloseDeviceTransfer()) << "nothing to close is fine";
  EXPECT_EQ(usb.Count(Entry::CloseTransfer), 2u);
}

// Requests that do not go out: no setup packet (nothing touched), or the
// stack refusing the issue (nothing left to close).
TEST_F(DriverDeviceRequestTest, RequestsThatCannotBeIssuedGiveFalse) {
  usb.manual.insert(Entry::IssueVendorTransfer);
  EXPECT_FALSE(device->ClassRequestSync(0, &setup, nullptr, 0, 0));
  USB_TRANSFER open = device->m_transfer;
  ASSERT_NE(open, nullptr);

  EXPECT_FALSE(device->ClassRequestSync(0, nullptr, nullptr, 0, USB_DEVICE_REQUEST_TIMEOUT));
  EXPECT_EQ(device->m_transfer, open);
  EXPECT_EQ(usb.Count(Entry::IssueVendorTransfer), 1u);
  EXPECT_TRUE(usb.IsOpen(open));

  usb.refuse[Entry::IssueVendorTransfer] = 1;
  usb.refuse[Entry::SetInterface] = 1;
  usb.refuse[Entry::ClearFeature] = 1;
  EXPECT_FALSE(device->ClassRequestSync(0, &setup, nullptr, 0, INFINITE));
  EXPECT_FALSE(usb.IsOpen(open)) << "the earlier transfer is closed first";
  EXPECT_EQ(device->m_transfer, nullptr);
  EXPECT_FALSE(device->SetInterfaceSync(1, 1, INFINITE));
  EXPECT_FALSE(device->ClearFeatureSync(0, 0x81, INFINITE));
  EXPECT_EQ(usb.OpenTransfers(), 0u);
}

// A request that times out gives FALSE and its transfer stays open until
// CloseDeviceTransfer closes it and sets the event.
TEST_F(DriverDeviceRequestTest, TimedOutClassRequestStaysOpenUntilClosed) {
  usb.manual.insert(Entry::IssueVendorTransfer);
  DWORD start = GetTickCount();
  EXPECT_FALSE(device->ClassRequestSync(0, &setup, nullptr, 0, 100));
  EXPECT_GE(GetTickCount() - start, 90u);
  USB_TRANSFER transfer = usb.Calls(Entry::IssueVendorTransfer).at(0).transfer;
  EXPECT_TRUE(usb.IsOpen(transfer));
  EXPECT_EQ(device->m_transfer, transfer);
  EXPECT_FALSE(EventIsSet());
  device->CloseDeviceTransfer();
  EXPECT_FALSE(usb.IsOpen(transfer));
  EXPECT_TRUE(EventIsSet());
}

// The device lock is held from issue to the end of the wait, so another
// thread cannot start a request meanwhile; the completion routine, which
// takes no lock, releases the waiter.
TEST_F(DriverDeviceRequestTest, DeviceLockIsHeldWhileARequestWaits) {
  usb.manual.insert(Entry::IssueVendorTransfer);
  BOOL result = FALSE;
  std::thread requester(
      [&] { result = device->ClassRequestSync(0, &setup, nullptr, 0, INFINITE); });
  USB_TRANSFER transfer = usb.WaitForIssue(1);
  ASSERT_NE(transfer, nullptr);
  EXPECT_FALSE(TryEnterCriticalSection(&device->m_lock));
  usb.Complete(transfer, 0, USB_NO_ERROR);
  requester.join();
  EXPECT_TRUE(result);
  ASSERT_TRUE(TryEnterCriticalSection(&device->m_lock));
  LeaveCriticalSection(&device->m_lock);
  device->CloseDeviceTransfer();
}

// Set-interface and clear-feature close their own transfer; clear-feature
// goes to the endpoint for the halt feature and to the device otherwise.
TEST_F(DriverDeviceRequestTest, SetInterfaceAndClearFeatureCloseTheirTransfers) {
  ASSERT_TRUE(device->SetInterfaceSync(2, 1, USB_DEVICE_REQUEST_TIMEOUT));
  std::vector<fake::Call> set = usb.Calls(Entry::SetInterface);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].flags, USB_NO_WAIT);
  EXPECT_EQ(set[0].arg1, 2u);
  EXPECT_EQ(set[0].arg2, 1u);

  struct {
    WORD feature;
    UCHAR index;
    DWORD flags;
  } cases[] = {{USB_FEATURE_ENDPOINT_STALL, 0x81, USB_SEND_TO_ENDPOINT | USB_NO_WAIT},
               {USB_FEATURE_REMOTE_WAKEUP, 0, USB_SEND_TO_DEVICE | USB_NO_WAIT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feature);
    ASSERT_TRUE(device->ClearFeatureSync(c.feature, c.index, USB_DEVICE_REQUEST_TIMEOUT));
    fake::Call call = usb.Calls(Entry::ClearFeature).back();
    EXPECT_EQ(call.flags, c.flags);
    EXPECT_EQ(call.arg1, c.feature);
    EXPECT_EQ(call.arg2, c.index);
  }
  EXPECT_EQ(usb.OpenTransfers(), 0u);
  EXPECT_EQ(device->m_transfer, nullptr);
}

// A class request's transfer still open when the device object goes is
// closed by the destructor.
TEST_F(DriverDeviceRequestTest, DestructionClosesATransferLeftOpen) {
  auto* other = new UsbSerClientDevice(usb.Device(), usb.Funcs(), nullptr, u"KAVOR_USBSER");
  ASSERT_TRUE(other->ClassRequestSync(0, &setup, nullptr, 0, USB_DEVICE_REQUEST_TIMEOUT));
  EXPECT_EQ(usb.OpenTransfers(), 1u);
  other->Release();
  EXPECT_EQ(usb.OpenTransfers(), 0u);
}
