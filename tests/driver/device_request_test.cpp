// Device-level requests: what goes to the stack, the transfer left open by
// a class request, time-outs, the device lock held across each request, the
// result read from the transfer's status, and the device marked gone at the
// close-device notification.
#include <functional>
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

  // The three requests, each with its own transfer closed afterwards.
  struct Request {
    const char* name;
    Entry entry;
    std::function<BOOL()> call;
  };
  std::vector<Request> Requests() {
    return {{"class request", Entry::IssueVendorTransfer,
             [this] {
               const BOOL ok =
                   device->ClassRequestSync(0, &setup, nullptr, 0, USB_DEVICE_REQUEST_TIMEOUT);
               const DWORD error = GetLastError();
               device->CloseDeviceTransfer();
               SetLastError(error);
               return ok;
             }},
            {"set-interface", Entry::SetInterface,
             [this] { return device->SetInterfaceSync(1, 1, USB_DEVICE_REQUEST_TIMEOUT); }},
            {"clear-feature", Entry::ClearFeature, [this] {
               return device->ClearFeatureSync(USB_FEATURE_ENDPOINT_STALL, 0x81,
                                               USB_DEVICE_REQUEST_TIMEOUT);
             }}};
  }
  // Issue calls of the three entries so far, refused ones included.
  size_t Issues() const {
    return usb.Count(Entry::IssueVendorTransfer) + usb.Count(Entry::SetInterface) +
           usb.Count(Entry::ClearFeature);
  }
  // The close-device notification as the stack gives it; it drops a
  // reference of its own, which an unattached device object lacks.
  void CloseNotification() {
    device->AddRef();
    EXPECT_TRUE(device->OnNotify(USB_CLOSE_DEVICE, 0, 0, 0, 0));
  }

  static constexpr DWORD kPoison = 0xDEADBEEF;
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

  // The caller's direction bit is kept on the default pipe: an IN request
  // (GET_LINE_CODING) goes out with it.
  USB_DEVICE_REQUEST get{0xA1, 0x21, 0, 0x0001, sizeof(data)};
  ASSERT_TRUE(device->ClassRequestSync(USB_IN_TRANSFER, &get, data, 0, USB_DEVICE_REQUEST_TIMEOUT));
  calls = usb.Calls(Entry::IssueVendorTransfer);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].flags, USB_IN_TRANSFER | USB_NO_WAIT);
  EXPECT_EQ(calls[1].setup.bRequest, 0x21);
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

// A request's result is the transfer's status, not its completion: a
// stall or another error is FALSE, whether the stack ends the transfer at
// once or later from its own thread. An end by unplug reports the device
// removed; other failures leave the last error alone.
TEST_F(DriverDeviceRequestTest, ResultIsTheTransfersStatus) {
  struct Case {
    DWORD error;
    bool later;  // completed by a thread of the stack while the request waits
    BOOL result;
    DWORD lastError;
  } cases[] = {{USB_NO_ERROR, false, TRUE, kPoison},
               {USB_STALL_ERROR, false, FALSE, kPoison},
               {USB_STALL_ERROR, true, FALSE, kPoison},
               {USB_DEVICE_NOT_RESPONDING_ERROR, false, FALSE, kPoison},
               {USB_DEVICE_GONE_ERROR, true, FALSE, ERROR_DEVICE_REMOVED}};
  for (const Request& r : Requests()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(r.name) + ", error " + std::to_string(c.error) +
                   (c.later ? ", later" : ""));
      usb.autoError = c.error;
      usb.manual.clear();
      if (c.later) {
        usb.manual.insert(r.entry);
        usb.CompleteWhenIssued(Issues() + 1, 0, c.error);
      }
      SetLastError(kPoison);
      EXPECT_EQ(r.call(), c.result);
      EXPECT_EQ(GetLastError(), c.lastError);
      EXPECT_EQ(usb.OpenTransfers(), 0u);
    }
  }
}

// A refused issue reports the device removed only when the stack no longer
// knows the device, as during an unplug before the close notification.
TEST_F(DriverDeviceRequestTest, RefusedIssueIsARemovalOnlyWhenTheStackLostTheDevice) {
  for (bool known : {true, false}) {
    usb.failGetDeviceInfo = !known;
    for (const Request& r : Requests()) {
      SCOPED_TRACE(std::string(r.name) + (known ? ", device known" : ", device unknown"));
      usb.refuse[r.entry] = 1;
      SetLastError(kPoison);
      EXPECT_FALSE(r.call());
      EXPECT_EQ(GetLastError(), known ? kPoison : static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    }
  }
  EXPECT_EQ(usb.OpenTransfers(), 0u);
}

// From the close-device notification on, every request fails at once with
// ERROR_DEVICE_REMOVED and nothing reaches the stack; a transfer that an
// earlier class request left open is still closed. Other notification
// codes change nothing.
TEST_F(DriverDeviceRequestTest, RequestsFailAtOnceAfterTheCloseNotification) {
  EXPECT_TRUE(device->OnNotify(USB_CLOSE_DEVICE + 1, 0, 0, 0, 0));
  for (const Request& r : Requests()) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.call()) << "still attached";
  }
  ASSERT_TRUE(device->ClassRequestSync(0, &setup, nullptr, 0, USB_DEVICE_REQUEST_TIMEOUT));
  USB_TRANSFER left = device->m_transfer;
  ASSERT_NE(left, nullptr);
  const size_t issued = Issues();

  CloseNotification();
  for (const Request& r : Requests()) {
    SCOPED_TRACE(r.name);
    SetLastError(kPoison);
    EXPECT_FALSE(r.call());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  }
  EXPECT_EQ(Issues(), issued);
  EXPECT_FALSE(usb.IsOpen(left));
  EXPECT_EQ(device->m_transfer, nullptr);
}

// The ports are deactivated with the device lock free: the device manager
// waits there for the calls still inside a port, and a line setter among
// them takes the device lock. By then the device is marked gone, so that
// setter's request fails at once instead of reaching the stack.
TEST_F(DriverDeviceRequestTest, PortsAreDeactivatedWithTheDeviceLockFree) {
  HANDLE ports[] = {reinterpret_cast<HANDLE>(0x7101), reinterpret_cast<HANDLE>(0x7102)};
  device->m_portHandles[0] = ports[0];
  device->m_portHandles[1] = ports[1];
  device->m_portCount = 2;
  struct Seen {
    bool lockFree;
    BOOL result;
    DWORD error;
  };
  std::vector<Seen> seen;
  fake_devmgr::OnDeactivate([&](HANDLE) {
    std::thread setter([&] {
      Seen s{false, TRUE, 0};
      // Never blocks: a lock still held here would be a deadlock for real.
      if (TryEnterCriticalSection(&device->m_lock)) {
        s.lockFree = true;
        LeaveCriticalSection(&device->m_lock);
        SetLastError(kPoison);
        s.result = device->ClassRequestSync(0, &setup, nullptr, 0, USB_DEVICE_REQUEST_TIMEOUT);
        s.error = GetLastError();
        device->CloseDeviceTransfer();
      }
      seen.push_back(s);
    });
    setter.join();
  });
  CloseNotification();
  EXPECT_THAT(fake_devmgr::Deactivations(), ::testing::ElementsAre(ports[0], ports[1]));
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.lockFree);
    EXPECT_FALSE(s.result);
    EXPECT_EQ(s.error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  }
  EXPECT_EQ(usb.Count(Entry::IssueVendorTransfer), 0u);
  EXPECT_EQ(device->m_portCount, 0u);
  EXPECT_EQ(device->m_portHandles[0], nullptr);
  EXPECT_EQ(device->m_portHandles[1], nullptr);
}
