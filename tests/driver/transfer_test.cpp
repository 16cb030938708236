// UsbTransfer: the issue flags, the slot's state machine, waits with extra
// handles, close releasing a waiter, and the guarded completion callback.
#include <sys/mman.h>

#include <functional>
#include <memory>
#include <thread>

#include "driver/usbasyncpipe.h"
#include "driver/usbpipe.h"
#include "driver/usbserdevice.h"
#include "driver/usbtransfer.h"
#include "tests/driver/driver_test.h"

using fake::Entry;

namespace {

const DWORD kPoison = 0xBDBDBDBD;

class DriverTransferTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    device = new UsbSerClientDevice(usb.Device(), usb.Funcs(), nullptr, u"KAVOR_USBSER");
  }
  void TearDown() override {
    transfer.reset();
    pipe.reset();
    for (HANDLE h : events) CloseHandle(h);
    device->Release();
    EXPECT_EQ(usb.OpenTransfers(), 0u);
    DriverTest::TearDown();
  }

  UsbTransfer& Make(UCHAR address, UCHAR attributes) {
    if ((address & 0x7F) != 0) usb.SetInterfaces({{0, 0, {{address, attributes}}}});
    pipe = std::make_unique<UsbClientPipe>(fake::FakeUsb::Endpoint(address, attributes), device);
    transfer = std::make_unique<UsbTransfer>(pipe.get(), nullptr);
    return *transfer;
  }

  // Auto-reset events: a wait that ends on one takes it, so its state
  // afterwards tells whether the wait had it in its list.
  std::vector<HANDLE> AutoEvents(size_t n) {
    for (size_t i = 0; i < n; ++i) events.push_back(CreateEvent(nullptr, FALSE, FALSE, nullptr));
    return events;
  }

  static bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

  UsbSerClientDevice* device = nullptr;
  std::unique_ptr<UsbClientPipe> pipe;
  std::unique_ptr<UsbTransfer> transfer;
  std::vector<HANDLE> events;
  BYTE buffer[64] = {};
};

enum class Member { Control, Bulk, Interrupt, Isoch };

struct FlagCase {
  const char* name;
  Member member;
  UCHAR address;
  DWORD flags;
  DWORD expected;
};
// Cases print as their name.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }


class DriverTransferFlagTest : public DriverTransferTest, public ::testing::WithParamInterface<FlagCase> {};

}  // namespace

// The direction bit follows the endpoint whatever the caller passed, and
// no-wait is always added; each member uses its own issue entry.
TEST_P(DriverTransferFlagTest, DirectionFollowsTheEndpoint) {
  const FlagCase& c = GetParam();
  static const UCHAR kType[] = {0, 2, 3, 1};
  static const Entry kEntry[] = {Entry::IssueControlTransfer, Entry::IssueBulkTransfer,
                                 Entry::IssueInterruptTransfer, Entry::IssueIsochTransfer};
  UsbTransfer& t = Make(c.address, kType[static_cast<int>(c.member)]);
  // The request's direction matches the endpoint's, or the stack refuses it.
  USB_DEVICE_REQUEST setup{static_cast<UCHAR>(c.address & 0x80 ? 0xC0 : 0x40), 1, 0, 0, 8};
  DWORD lengths[1] = {8};
  BOOL issued = FALSE;
  switch (c.member) {
    case Member::Control:
      issued = t.IssueControl(c.flags, &setup, 8, buffer, 0, 1, nullptr, nullptr);
      break;
    case Member::Bulk:
      issued = t.IssueBulk(c.flags, 8, buffer, 0, 1, nullptr, nullptr);
      break;
    case Member::Interrupt:
      issued = t.IssueInterrupt(c.flags, 8, buffer, 0, 1, nullptr, nullptr);
      break;
    case Member::Isoch:
      issued = t.IssueIsoch(c.flags, 5, 1, lengths, buffer, 0, 1, nullptr, nullptr);
      break;
  }
  ASSERT_TRUE(issued);
  std::vector<fake::Call> calls = usb.Calls(kEntry[static_cast<int>(c.member)]);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].flags, c.expected);
  EXPECT_EQ(calls[0].pipe, pipe->m_usbPipe);
  EXPECT_EQ(calls[0].routine, reinterpret_cast<LPVOID>(&PipeTransferNotify));
  EXPECT_EQ(calls[0].context, &t);
  EXPECT_TRUE(t.Close());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverTransferFlagTest,
    ::testing::Values(
        FlagCase{"BulkInGetsInBit", Member::Bulk, 0x81, 0, 0x180},
        FlagCase{"BulkOutLosesInBit", Member::Bulk, 0x02, 0x280, 0x300},
        FlagCase{"InterruptIn", Member::Interrupt, 0x83, 0x200, 0x380},
        FlagCase{"InterruptOutLosesInBit", Member::Interrupt, 0x04, 0x80, 0x100},
        FlagCase{"ControlFollowsAddressNotCaller", Member::Control, 0x00, 0x80, 0x100},
        FlagCase{"IsochIn", Member::Isoch, 0x85, 0, 0x180}),
    [](const auto& info) { return std::string(info.param.name); });

// Issued, complete with a stall, closed: each state answers as it must.
TEST_F(DriverTransferTest, StateMachineFromIssueToClose) {
  usb.manual.insert(Entry::IssueBulkTransfer);
  UsbTransfer& t = Make(0x81, 2);
  EXPECT_TRUE(t.IsValid());
  EXPECT_TRUE(IsSet(t.GetEvent())) << "idle after construction";
  EXPECT_TRUE(t.IsComplete()) << "nothing open counts as complete";

  ASSERT_TRUE(t.IssueBulk(0, 64, buffer, 0, 7, nullptr, nullptr));
  EXPECT_EQ(t.m_tag, 7u);
  EXPECT_FALSE(IsSet(t.GetEvent()));
  EXPECT_FALSE(t.IsComplete());
  EXPECT_FALSE(t.IsDoneOk());
  EXPECT_FALSE(t.WaitForComplete(0, 0, nullptr));

  usb.Complete(t.m_transfer, 3, USB_STALL_ERROR);
  EXPECT_TRUE(IsSet(t.GetEvent()));
  EXPECT_TRUE(t.IsComplete());
  EXPECT_FALSE(t.IsDoneOk()) << "a stall is not done ok";
  DWORD bytes = kPoison, error = kPoison;
  EXPECT_TRUE(t.GetStatus(&bytes, &error));
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(error, USB_STALL_ERROR);

  USB_TRANSFER handle = t.m_transfer;
  EXPECT_TRUE(t.Close());
  EXPECT_FALSE(usb.IsOpen(handle));
  EXPECT_EQ(t.m_transfer, nullptr);
  EXPECT_EQ(t.m_tag, 0u);
  EXPECT_TRUE(IsSet(t.GetEvent()));
  EXPECT_FALSE(t.Close()) << "nothing open";
  EXPECT_EQ(usb.Count(Entry::CloseTransfer), 1u);

  // Done ok looks at the error only, not at the byte count.
  ASSERT_TRUE(t.IssueBulk(0, 64, buffer, 0, 8, nullptr, nullptr));
  usb.Complete(t.m_transfer, 0, USB_NO_ERROR);
  EXPECT_TRUE(t.IsDoneOk());
  EXPECT_TRUE(t.Close());
}

// An issue while a transfer is open closes the earlier one first and
// replaces its tag and callback.
TEST_F(DriverTransferTest, IssueOverAnOpenTransferClosesItFirst) {
  usb.manual.insert(Entry::IssueBulkTransfer);
  UsbTransfer& t = Make(0x02, 2);
  USB_TRANSFER_CALLBACK callback = [](LPVOID) -> DWORD { return 0; };
  ASSERT_TRUE(t.IssueBulk(0, 8, buffer, 0, 1, callback, buffer));
  USB_TRANSFER first = t.m_transfer;
  ASSERT_TRUE(t.IssueBulk(0, 8, buffer, 0, 2, nullptr, nullptr));
  EXPECT_FALSE(usb.IsOpen(first));
  std::vector<fake::Call> calls = usb.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].entry, Entry::CloseTransfer);
  EXPECT_EQ(calls[calls.size() - 2].transfer, first);
  EXPECT_EQ(t.m_tag, 2u);
  EXPECT_EQ(t.m_callback, nullptr);
  EXPECT_EQ(t.m_callbackContext, nullptr);
  EXPECT_TRUE(t.Close());
}

// A refused issue leaves nothing open and the event reset: complete, not
// done ok, no status (outputs untouched), nothing to close, waits time out.
TEST_F(DriverTransferTest, RefusedIssueLeavesNothingOpen) {
  UsbTransfer& t = Make(0x81, 2);
  usb.refuse[Entry::IssueBulkTransfer] = 1;
  EXPECT_FALSE(t.IssueBulk(0, 8, buffer, 0, 9, [](LPVOID) -> DWORD { return 0; }, buffer));
  EXPECT_EQ(t.m_transfer, nullptr);
  EXPECT_EQ(t.m_tag, 0u);
  EXPECT_EQ(t.m_callback, nullptr);
  EXPECT_TRUE(t.IsComplete());
  EXPECT_FALSE(t.IsDoneOk());
  DWORD bytes = kPoison, error = kPoison;
  EXPECT_FALSE(t.GetStatus(&bytes, &error));
  EXPECT_EQ(bytes, kPoison);
  EXPECT_EQ(error, kPoison);
  DWORD frames = kPoison;
  EXPECT_FALSE(t.GetIsochResults(1, &bytes, &frames));
  EXPECT_FALSE(t.Close());
  EXPECT_FALSE(t.WaitForComplete(0, 0, nullptr)) << "the event stays reset";
  EXPECT_EQ(usb.Count(Entry::CloseTransfer), 0u);
}

// Extra handles: each of the first 63 ends the wait (FALSE), the 64th and
// later are never waited on, the own event listed first wins over a set
// extra handle, and a count without an array means the own event alone.
// Every wait here ends at once (time-out 0) and the transfer completes only
// after the waits that must not see it have returned, so each outcome is
// decided by what was waited on, not by which thread ran first.
TEST_F(DriverTransferTest, WaitForCompleteWithExtraHandles) {
  usb.manual.insert(Entry::IssueBulkTransfer);
  UsbTransfer& t = Make(0x81, 2);
  std::vector<HANDLE> extra = AutoEvents(100);
  ASSERT_TRUE(t.IssueBulk(0, 8, buffer, 0, 0, nullptr, nullptr));

  for (size_t i : {0, 1, 31, 62, 63, 64, 99}) {
    SCOPED_TRACE(i);
    const bool waitedOn = i < 63;
    ASSERT_TRUE(SetEvent(extra[i]));
    EXPECT_FALSE(t.WaitForComplete(0, 100, extra.data()));
    // Taken by the wait exactly when it was in the list; still set (and
    // taken by this check) otherwise.
    EXPECT_EQ(IsSet(extra[i]), !waitedOn);
  }
  ASSERT_TRUE(SetEvent(extra[0]));
  EXPECT_FALSE(t.WaitForComplete(0, 5, nullptr)) << "own event alone, still reset";
  EXPECT_TRUE(IsSet(extra[0])) << "an array-less wait took an extra handle";

  usb.Complete(t.m_transfer, 8, USB_NO_ERROR);
  ASSERT_TRUE(SetEvent(extra[0]));
  ASSERT_TRUE(SetEvent(extra[63]));
  EXPECT_TRUE(t.WaitForComplete(0, 100, extra.data())) << "own event listed first wins";
  EXPECT_TRUE(IsSet(extra[0])) << "the own event ended the wait, not the first extra";
  EXPECT_TRUE(IsSet(extra[63]));
  EXPECT_TRUE(t.WaitForComplete(0, 5, nullptr));
  EXPECT_TRUE(t.Close());
}

// The stack completes on a thread of its own, also while the issuer still
// holds the lock it issued under: the completion path takes none of the
// pipe, ring and device locks. Each issuer here keeps its lock until its
// wait has seen the completion, which a completion needing that lock could
// not give. (Completed inside the issue, on the issuing thread that already
// owns these recursive locks, such a completion would pass.)
TEST_F(DriverTransferTest, CompletionTakesNoLockTheIssuerHolds) {
  usb.SetInterfaces({{0, 0, {{0x81, 2}, {0x02, 2}}}});
  UsbClientPipe plain(fake::FakeUsb::Endpoint(0x81, 2), device);
  UsbTransfer single(&plain, nullptr);
  UsbAsyncPipe ring(fake::FakeUsb::Endpoint(0x02, 2), device, 2);
  ASSERT_TRUE(ring.Init());
  USB_DEVICE_REQUEST setup{0x21, 0x22, 0x0003, 0, 0};
  struct Case {
    const char* name;
    CRITICAL_SECTION* lock;
    std::function<BOOL()> issueAndWait;
  } cases[] = {
      {"pipe lock", &plain.m_lock,
       [&] {
         return single.IssueBulk(0, 8, buffer, 0, 1, nullptr, nullptr) &&
                single.WaitForComplete(10000, 0, nullptr);
       }},
      {"ring lock", &ring.m_ringLock,
       [&] {
         return ring.IssueTransfer(0, 8, buffer, 0, 1) && ring.WaitForCurrent(10000, 0, nullptr);
       }},
      {"device lock", &device->m_lock,
       [&] {
         const BOOL ok = device->ClassRequestSync(0, &setup, nullptr, 0, 10000);
         device->CloseDeviceTransfer();
         return ok;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnterCriticalSection(c.lock);
    EXPECT_TRUE(c.issueAndWait());
    LeaveCriticalSection(c.lock);
  }
  EXPECT_TRUE(single.Close());
  EXPECT_TRUE(ring.AbortAll());
}

// Closing from another thread ends a wait with TRUE.
TEST_F(DriverTransferTest, CloseReleasesAThreadWaiting) {
  usb.manual.insert(Entry::IssueBulkTransfer);
  UsbTransfer& t = Make(0x81, 2);
  ASSERT_TRUE(t.IssueBulk(0, 8, buffer, 0, 0, nullptr, nullptr));
  BOOL woke = FALSE;
  std::thread waiter([&] { woke = t.WaitForComplete(10000, 0, nullptr); });
  EXPECT_TRUE(t.Close());
  waiter.join();
  EXPECT_TRUE(woke);
}

namespace {
struct CallbackProbe {
  HANDLE event = nullptr;
  bool ran = false;
  bool eventWasSet = false;
};
DWORD ProbeCallback(LPVOID context) {
  auto* probe = static_cast<CallbackProbe*>(context);
  probe->ran = true;
  probe->eventWasSet = WaitForSingleObject(probe->event, 0) == WAIT_OBJECT_0;
  return 0;
}
// Writes to a page that may not be touched.
DWORD FaultingCallback(LPVOID context) {
  volatile int* forbidden = static_cast<int*>(context);
  *forbidden = 1;
  return 0;
}
}  // namespace

// The callback runs after the event is set, with its context; a fault in it
// is swallowed on the completing thread.
TEST_F(DriverTransferTest, CompletionCallbackRunsGuardedAfterTheEvent) {
  usb.manual.insert(Entry::IssueBulkTransfer);
  UsbTransfer& t = Make(0x81, 2);
  CallbackProbe probe;
  probe.event = t.GetEvent();
  ASSERT_TRUE(t.IssueBulk(0, 8, buffer, 0, 0, ProbeCallback, &probe));
  usb.Complete(t.m_transfer, 8, USB_NO_ERROR);
  EXPECT_TRUE(probe.ran);
  EXPECT_TRUE(probe.eventWasSet);

  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  ASSERT_TRUE(t.IssueBulk(0, 8, buffer, 0, 0, FaultingCallback, page));
  usb.CompleteWhenIssued(usb.Calls(Entry::IssueBulkTransfer).size(), 8, USB_NO_ERROR);
  EXPECT_TRUE(t.WaitForComplete(10000, 0, nullptr));
  EXPECT_TRUE(t.Close());
  munmap(page, 4096);
}

// Destroying a transfer closes what is open through the stack.
TEST_F(DriverTransferTest, DestructionClosesAnOpenTransfer) {
  usb.manual.insert(Entry::IssueBulkTransfer);
  UsbTransfer& t = Make(0x81, 2);
  ASSERT_TRUE(t.IssueBulk(0, 8, buffer, 0, 0, nullptr, nullptr));
  USB_TRANSFER handle = t.m_transfer;
  transfer.reset();
  EXPECT_FALSE(usb.IsOpen(handle));
}

// A transfer without a pipe is not valid and issues nothing.
TEST_F(DriverTransferTest, TransferWithoutPipeIsNotValid) {
  UsbTransfer orphan(nullptr, nullptr);
  EXPECT_FALSE(orphan.IsValid());
  EXPECT_FALSE(orphan.IssueBulk(0, 8, buffer, 0, 0, nullptr, nullptr));
  EXPECT_EQ(usb.Count(Entry::IssueBulkTransfer), 0u);
}
