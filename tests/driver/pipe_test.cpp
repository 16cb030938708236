// UsbClientPipe and UsbSyncPipe: opening and closing, the synchronous
// transfer course, the halted query and the pipe reset.
#include <algorithm>
#include <chrono>
#include <memory>

#include "driver/usbpipe.h"
#include "driver/usbserdevice.h"
#include "driver/usbtransfer.h"
#include "tests/driver/driver_test.h"

using fake::Entry;

namespace {

class DriverSyncPipeTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    device = new UsbSerClientDevice(usb.Device(), usb.Funcs(), nullptr, u"KAVOR_USBSER");
  }
  void TearDown() override {
    pipe.reset();
    device->Release();
    EXPECT_EQ(usb.OpenTransfers(), 0u);
    EXPECT_EQ(usb.OpenPipes(), 0u);
    DriverTest::TearDown();
  }

  UsbSyncPipe& Make(UCHAR address, UCHAR attributes) {
    usb.SetInterfaces({{0, 0, {{address, attributes}}}});
    pipe = std::make_unique<UsbSyncPipe>(fake::FakeUsb::Endpoint(address, attributes), device);
    EXPECT_TRUE(pipe->Init());
    return *pipe;
  }

  size_t Issues() {
    return usb.Count(Entry::IssueBulkTransfer) + usb.Count(Entry::IssueInterruptTransfer) +
           usb.Count(Entry::IssueControlTransfer) + usb.Count(Entry::IssueIsochTransfer);
  }

  UsbSerClientDevice* device = nullptr;
  std::unique_ptr<UsbSyncPipe> pipe;
  BYTE buffer[64] = {};
};

}  // namespace

// The pipe is opened on the device with a copy of the descriptor and closed
// by the destructor; a pipe that could not be opened has no transfer and
// closes nothing.
TEST_F(DriverSyncPipeTest, OpensAtConstructionAndClosesAtDestruction) {
  UsbSyncPipe& p = Make(0x83, 3);
  std::vector<fake::Call> opened = usb.Calls(Entry::OpenPipe);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].endpoint, 0x83);
  EXPECT_EQ(opened[0].arg1, 3u);
  EXPECT_EQ(p.m_usbPipe, opened[0].pipe);
  EXPECT_EQ(p.m_descriptor.bEndpointAddress, 0x83);
  ASSERT_NE(p.m_syncTransfer, nullptr);
  EXPECT_TRUE(p.IsIdle());
  pipe.reset();
  EXPECT_EQ(usb.Count(Entry::ClosePipe), 1u);

  usb.SetInterfaces({{0, 0, {{0x81, 2}}}});
  usb.failOpenPipe = true;
  UsbSyncPipe failed(fake::FakeUsb::Endpoint(0x81, 2), device);
  EXPECT_FALSE(failed.UsbClientPipe::Init());
  EXPECT_FALSE(failed.Init());
  EXPECT_EQ(failed.m_syncTransfer, nullptr);
  EXPECT_FALSE(failed.IsIdle());
  EXPECT_FALSE(failed.Transfer(0, 8, buffer, 0, INFINITE));
  EXPECT_EQ(Issues(), 0u);
}

// Transfer picks the entry by endpoint type and gives TRUE only for a
// completion without error; the other operations take only their type.
TEST_F(DriverSyncPipeTest, SynchronousTransferByEndpointType) {
  struct {
    const char* name;
    UCHAR attributes;
    int operation;  // 0 Transfer, 1 ControlTransfer, 2 IsochTransfer
    Entry entry;    // the entry used, or OpenPipe for "nothing issued"
  } cases[] = {
      {"interrupt", 3, 0, Entry::IssueInterruptTransfer},
      {"bulk", 2, 0, Entry::IssueBulkTransfer},
      {"transfer on isochronous", 1, 0, Entry::OpenPipe},
      {"transfer on control", 0, 0, Entry::OpenPipe},
      {"control", 0, 1, Entry::IssueControlTransfer},
      {"control on bulk", 2, 1, Entry::OpenPipe},
      {"isochronous", 1, 2, Entry::IssueIsochTransfer},
      {"isochronous on interrupt", 3, 2, Entry::OpenPipe},
  };
  USB_DEVICE_REQUEST setup{0xC0, 1, 0, 0, 8};
  DWORD lengths[1] = {8};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsbSyncPipe& p = Make(0x81, c.attributes);
    size_t before = Issues();
    BOOL result = FALSE;
    switch (c.operation) {
      case 0: result = p.Transfer(0, 10, buffer, 0, INFINITE); break;
      case 1: result = p.ControlTransfer(0, &setup, 8, buffer, 0, INFINITE); break;
      case 2: result = p.IsochTransfer(0, 0, 1, lengths, buffer, 0, INFINITE); break;
    }
    if (c.entry == Entry::OpenPipe) {
      EXPECT_FALSE(result);
      EXPECT_EQ(Issues(), before);
    } else {
      EXPECT_TRUE(result);
      fake::Call call = usb.Calls(c.entry).back();
      EXPECT_EQ(call.flags, USB_IN_TRANSFER | USB_NO_WAIT);
      DWORD bytes = 0, error = 1;
      EXPECT_TRUE(p.GetStatus(&bytes, &error));
      EXPECT_EQ(error, USB_NO_ERROR);
    }
  }
  usb.autoError = USB_STALL_ERROR;
  EXPECT_FALSE(Make(0x81, 2).Transfer(0, 8, buffer, 0, INFINITE)) << "completed with an error";
}

// A transfer without time-out returns when the stack completes it from its
// own thread.
TEST_F(DriverSyncPipeTest, TransferWaitsForTheStacksCompletion) {
  usb.manual.insert(Entry::IssueInterruptTransfer);
  UsbSyncPipe& p = Make(0x83, 3);
  usb.CompleteWhenIssued(1, 10, USB_NO_ERROR);
  EXPECT_TRUE(p.Transfer(0, 10, buffer, 0, 0xFFFFFFFF));
  EXPECT_EQ(usb.Calls(Entry::IssueInterruptTransfer).at(0).flags, 0x180u);
  EXPECT_EQ(usb.Calls(Entry::IssueInterruptTransfer).at(0).size, 10u);
}

// A refused issue gives FALSE at once, without waiting for the time-out.
TEST_F(DriverSyncPipeTest, RefusedIssueDoesNotWait) {
  UsbSyncPipe& p = Make(0x81, 2);
  usb.refuse[Entry::IssueBulkTransfer] = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.Transfer(0, 8, buffer, 0, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(p.IsIdle());
}

// A time-out leaves the transfer open and running; the next transfer closes
// it before issuing.
TEST_F(DriverSyncPipeTest, TimedOutTransferStaysOpenUntilTheNextIssue) {
  usb.manual.insert(Entry::IssueBulkTransfer);
  UsbSyncPipe& p = Make(0x81, 2);
  DWORD start = GetTickCount();
  EXPECT_FALSE(p.Transfer(0, 8, buffer, 0, 100));
  EXPECT_GE(GetTickCount() - start, 90u);
  EXPECT_FALSE(p.IsIdle());
  USB_TRANSFER first = usb.Calls(Entry::IssueBulkTransfer).at(0).transfer;
  EXPECT_TRUE(usb.IsOpen(first));

  usb.manual.clear();
  EXPECT_TRUE(p.Transfer(0, 8, buffer, 0, 10000));
  EXPECT_FALSE(usb.IsOpen(first));
  // Closed before the second issue went out.
  std::vector<fake::Call> calls = usb.Calls();
  auto closed = std::find_if(calls.begin(), calls.end(), [&](const fake::Call& call) {
    return call.entry == Entry::CloseTransfer && call.transfer == first;
  });
  auto second = std::find_if(calls.begin(), calls.end(), [&](const fake::Call& call) {
    return call.entry == Entry::IssueBulkTransfer && call.transfer != first;
  });
  ASSERT_NE(closed, calls.end());
  ASSERT_NE(second, calls.end());
  EXPECT_LT(closed, second);
}

// The halted query: the stack's answer, or halted when the query fails.
TEST_F(DriverSyncPipeTest, IsHaltedCountsAFailedQueryAsHalted) {
  UsbSyncPipe& p = Make(0x81, 2);
  EXPECT_FALSE(p.IsHalted());
  usb.pipeHalted = true;
  EXPECT_TRUE(p.IsHalted());
  usb.pipeHalted = false;
  usb.failHaltedQuery = true;
  EXPECT_TRUE(p.IsHalted());
}

// Reset: without force only a halted pipe; the open transfer is closed,
// the pipe reset, then the endpoint's halt cleared on its address; a failed
// pipe reset sends no clear-feature.
TEST_F(DriverSyncPipeTest, ResetPipeWithAndWithoutForce) {
  struct {
    const char* name;
    BOOL force;
    bool halted;
    bool resetFails;
    bool clearRefused;
    BOOL result;
    bool acts;
    bool clears;
  } cases[] = {
      {"not halted, no force", FALSE, false, false, false, TRUE, false, false},
      {"halted, no force", FALSE, true, false, false, TRUE, true, true},
      {"not halted, forced", TRUE, false, false, false, TRUE, true, true},
      {"reset fails", TRUE, false, true, false, FALSE, true, false},
      {"clear-feature refused", TRUE, false, false, true, FALSE, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usb.manual.insert(Entry::IssueBulkTransfer);
    UsbSyncPipe& p = Make(0x82, 2);
    EXPECT_FALSE(p.Transfer(0, 8, buffer, 0, 0));
    USB_TRANSFER open = usb.Calls(Entry::IssueBulkTransfer).back().transfer;
    usb.pipeHalted = c.halted;
    usb.failResetPipe = c.resetFails;
    if (c.clearRefused) usb.refuse[Entry::ClearFeature] = 1;
    size_t resets = usb.Count(Entry::ResetPipe);
    size_t clears = usb.Count(Entry::ClearFeature);

    EXPECT_EQ(p.ResetPipe(c.force), c.result);
    EXPECT_EQ(usb.IsOpen(open), !c.acts);
    EXPECT_EQ(usb.Count(Entry::ResetPipe), resets + (c.acts ? 1 : 0));
    std::vector<fake::Call> clear = usb.Calls(Entry::ClearFeature);
    ASSERT_EQ(clear.size(), clears + (c.clears ? 1 : 0));
    if (c.clears) {
      EXPECT_EQ(clear.back().flags, USB_SEND_TO_ENDPOINT | USB_NO_WAIT);
      EXPECT_EQ(clear.back().arg1, static_cast<DWORD>(USB_FEATURE_ENDPOINT_STALL));
      EXPECT_EQ(clear.back().arg2, 0x82u);
    }
    usb.manual.clear();
    usb.refuse.clear();
    usb.failResetPipe = false;
    usb.pipeHalted = false;
    pipe.reset();
  }
}
