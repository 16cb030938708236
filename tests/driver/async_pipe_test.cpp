// UsbAsyncPipe: building the ring, its cursors and wrap, refusals, retire,
// abort, the current-transfer queries and the reset.
#include <memory>

#include "driver/usbasyncpipe.h"
#include "driver/usbserdevice.h"
#include "driver/usbtransfer.h"
#include "tests/driver/driver_test.h"

using fake::Entry;
using ::testing::ElementsAre;

namespace {

class DriverAsyncPipeTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    device = new UsbSerClientDevice(usb.Device(), usb.Funcs(), nullptr, u"KAVOR_USBSER");
    usb.manual = {Entry::IssueBulkTransfer, Entry::IssueInterruptTransfer,
                  Entry::IssueControlTransfer, Entry::IssueIsochTransfer};
  }
  void TearDown() override {
    pipe.reset();
    device->Release();
    EXPECT_EQ(usb.OpenTransfers(), 0u);
    EXPECT_EQ(usb.OpenPipes(), 0u);
    DriverTest::TearDown();
  }

  UsbAsyncPipe& Make(DWORD n, UCHAR address = 0x81, UCHAR attributes = 2, bool init = true) {
    pipe.reset();
    usb.SetInterfaces({{0, 0, {{address, attributes}}}});
    pipe = std::make_unique<UsbAsyncPipe>(fake::FakeUsb::Endpoint(address, attributes), device, n);
    if (init) {
      EXPECT_TRUE(pipe->Init());
    }
    return *pipe;
  }

  // The ring's transfers in ring order, from the head.
  std::vector<UsbTransfer*> Ring() {
    std::vector<UsbTransfer*> ring;
    for (UsbTransfer* t = pipe->m_firstTransfer; t != nullptr; t = t->m_next) ring.push_back(t);
    return ring;
  }

  // The transfer objects the stack was handed, in issue order.
  std::vector<LPVOID> IssuedSlots(Entry entry = Entry::IssueBulkTransfer) {
    std::vector<LPVOID> slots;
    for (const fake::Call& call : usb.Calls(entry)) slots.push_back(call.context);
    return slots;
  }

  size_t Issues() {
    return usb.Count(Entry::IssueBulkTransfer) + usb.Count(Entry::IssueInterruptTransfer) +
           usb.Count(Entry::IssueControlTransfer) + usb.Count(Entry::IssueIsochTransfer);
  }

  // Each outstanding transfer needs a buffer of its own: the stack refuses
  // one shared with a transfer in flight. Tags pick the part.
  LPVOID Part(DWORD tag) { return parts[tag % 8]; }

  UsbSerClientDevice* device = nullptr;
  std::unique_ptr<UsbAsyncPipe> pipe;
  BYTE buffer[64] = {};
  BYTE parts[8][64] = {};
};

}  // namespace

// Init builds N transfers once, each new one in front of the head, with
// both cursors on the head; a second Init, N = 0 or an unopened pipe fail.
TEST_F(DriverAsyncPipeTest, InitBuildsTheRingOnce) {
  UsbAsyncPipe& p = Make(4);
  std::vector<UsbTransfer*> ring = Ring();
  ASSERT_EQ(ring.size(), 4u);
  EXPECT_EQ(p.m_issueCursor, ring[0]);
  EXPECT_EQ(p.m_completionCursor, ring[0]);
  for (UsbTransfer* t : ring) EXPECT_EQ(t->m_pipe, &p);
  EXPECT_FALSE(p.Init());
  EXPECT_EQ(Ring(), ring);

  EXPECT_FALSE(Make(0, 0x81, 2, false).Init());
  usb.failOpenPipe = true;
  UsbAsyncPipe& unopened = Make(4, 0x81, 2, false);
  EXPECT_FALSE(unopened.Init());
  EXPECT_EQ(unopened.m_firstTransfer, nullptr);
}

// A pipe without a ring refuses issues and answers every query with 0.
TEST_F(DriverAsyncPipeTest, WithoutRingEverythingIsRefused) {
  UsbAsyncPipe& p = Make(4, 0x81, 2, false);
  EXPECT_FALSE(p.CanIssue());
  EXPECT_FALSE(p.IssueTransfer(0x300, 8, Part(1), 0, 1));
  EXPECT_FALSE(p.IsCurrentComplete());
  DWORD bytes = 0, error = 0;
  EXPECT_FALSE(p.GetCurrentStatus(&bytes, &error));
  EXPECT_EQ(p.GetCurrentTag(), 0u);
  EXPECT_EQ(p.GetCurrentEvent(), nullptr);
  EXPECT_FALSE(p.WaitForCurrent(INFINITE, 0, nullptr));
  EXPECT_TRUE(p.RetireCurrent());
  EXPECT_TRUE(p.AbortAll());
  EXPECT_EQ(usb.Count(Entry::IssueBulkTransfer), 0u);
}

// N = 4: the ring fills in ring order starting at the head, a fifth issue
// is refused without reaching the stack, and after a retire the retired
// slot takes the next transfer; the cursors wrap from the first-created
// transfer back to the head.
TEST_F(DriverAsyncPipeTest, CursorsWalkTheRingAndWrap) {
  UsbAsyncPipe& p = Make(4);
  std::vector<UsbTransfer*> ring = Ring();
  for (DWORD tag = 1; tag <= 4; ++tag) ASSERT_TRUE(p.IssueTransfer(0x300, 64, Part(tag), 0, tag));
  EXPECT_THAT(IssuedSlots(), ElementsAre(ring[0], ring[1], ring[2], ring[3]));
  EXPECT_EQ(usb.Calls(Entry::IssueBulkTransfer).at(0).flags, 0x380u);
  EXPECT_FALSE(p.CanIssue());
  EXPECT_FALSE(p.IssueTransfer(0x300, 64, Part(5), 0, 5));
  EXPECT_EQ(usb.Count(Entry::IssueBulkTransfer), 4u);
  EXPECT_EQ(p.m_issueCursor, p.m_completionCursor) << "full";

  for (DWORD round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(p.GetCurrentTag(), round + 1);
    EXPECT_TRUE(p.RetireCurrent());
    ASSERT_TRUE(p.IssueTransfer(0x300, 64, Part(round + 5), 0, round + 5));
    EXPECT_EQ(IssuedSlots().back(), ring[round % 4]);
  }
  EXPECT_TRUE(p.AbortAll());
}

// N = 1: both cursors always name the one transfer; issue is possible
// exactly while it is free.
TEST_F(DriverAsyncPipeTest, SingleSlotRing) {
  UsbAsyncPipe& p = Make(1, 0x02, 2);
  UsbTransfer* only = p.m_firstTransfer;
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(p.CanIssue());
    ASSERT_TRUE(p.IssueTransfer(0, 8, Part(1), 0, 1));
    EXPECT_EQ(usb.Calls(Entry::IssueBulkTransfer).back().flags, USB_NO_WAIT);
    EXPECT_FALSE(p.CanIssue());
    EXPECT_EQ(p.m_issueCursor, only);
    EXPECT_EQ(p.m_completionCursor, only);
    EXPECT_TRUE(p.RetireCurrent());
  }
}

// Each issue operation takes only its endpoint types; a wrong type and a
// stack refusal leave the slot free and the cursors where they were.
TEST_F(DriverAsyncPipeTest, IssueRefusals) {
  struct {
    const char* name;
    UCHAR attributes;
    int operation;  // 0 IssueTransfer, 1 IssueControl, 2 IssueIsoch
    bool issued;
    Entry entry;
  } cases[] = {
      {"transfer on bulk", 2, 0, true, Entry::IssueBulkTransfer},
      {"transfer on interrupt", 3, 0, true, Entry::IssueInterruptTransfer},
      {"transfer on control", 0, 0, false, Entry::IssueBulkTransfer},
      {"transfer on isochronous", 1, 0, false, Entry::IssueBulkTransfer},
      {"control on control", 0, 1, true, Entry::IssueControlTransfer},
      {"control on bulk", 2, 1, false, Entry::IssueControlTransfer},
      {"isochronous on isochronous", 1, 2, true, Entry::IssueIsochTransfer},
      {"isochronous on interrupt", 3, 2, false, Entry::IssueIsochTransfer},
  };
  USB_DEVICE_REQUEST setup{0xC0, 1, 0, 0, 8};
  DWORD lengths[1] = {8};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsbAsyncPipe& p = Make(2, 0x81, c.attributes);
    UsbTransfer* head = p.m_firstTransfer;
    size_t before = Issues();
    BOOL result = FALSE;
    switch (c.operation) {
      case 0: result = p.IssueTransfer(0, 8, Part(3), 0, 3); break;
      case 1: result = p.IssueControl(0, &setup, 8, buffer, 0, 3); break;
      case 2: result = p.IssueIsoch(0, 0, 1, lengths, buffer, 0, 3); break;
    }
    EXPECT_EQ(result, c.issued ? TRUE : FALSE);
    if (c.issued) {
      EXPECT_EQ(IssuedSlots(c.entry).back(), head);
      EXPECT_EQ(p.GetCurrentTag(), 3u);
      EXPECT_EQ(p.m_issueCursor, head->m_next);
    } else {
      EXPECT_EQ(Issues(), before);
      EXPECT_EQ(p.m_issueCursor, head);
    }
  }

  UsbAsyncPipe& p = Make(2);
  usb.refuse[Entry::IssueBulkTransfer] = 1;
  EXPECT_FALSE(p.IssueTransfer(0, 8, Part(1), 0, 1));
  EXPECT_EQ(p.m_issueCursor, p.m_firstTransfer);
  EXPECT_TRUE(p.CanIssue());
  ASSERT_TRUE(p.IssueTransfer(0, 8, Part(2), 0, 2));
  EXPECT_EQ(IssuedSlots().back(), p.m_firstTransfer) << "the refused slot is reused";
}

// Retire on an empty ring does nothing; abort closes the outstanding
// transfers in ring order and leaves both cursors on one slot; a wait on
// it then ends at once.
TEST_F(DriverAsyncPipeTest, RetireAndAbort) {
  UsbAsyncPipe& p = Make(4);
  std::vector<UsbTransfer*> ring = Ring();
  EXPECT_TRUE(p.RetireCurrent());
  EXPECT_EQ(p.m_completionCursor, ring[0]);
  EXPECT_EQ(usb.Count(Entry::CloseTransfer), 0u);

  // Two of four outstanding, starting one slot into the ring.
  ASSERT_TRUE(p.IssueTransfer(0, 8, Part(1), 0, 1));
  ASSERT_TRUE(p.RetireCurrent());
  ASSERT_TRUE(p.IssueTransfer(0, 8, Part(2), 0, 2));
  ASSERT_TRUE(p.IssueTransfer(0, 8, Part(3), 0, 3));
  std::vector<fake::Call> issued = usb.Calls(Entry::IssueBulkTransfer);
  size_t closes = usb.Count(Entry::CloseTransfer);
  EXPECT_TRUE(p.AbortAll());
  std::vector<fake::Call> closed = usb.Calls(Entry::CloseTransfer);
  ASSERT_EQ(closed.size(), closes + 2);
  EXPECT_EQ(closed[closes].transfer, issued[1].transfer);
  EXPECT_EQ(closed[closes + 1].transfer, issued[2].transfer);
  EXPECT_EQ(p.m_completionCursor, ring[3]);
  EXPECT_EQ(p.m_issueCursor, ring[3]);

  // A full ring from there: all four closed, cursors back where they began.
  for (DWORD tag = 4; tag < 8; ++tag) ASSERT_TRUE(p.IssueTransfer(0, 8, Part(tag), 0, tag));
  EXPECT_FALSE(p.CanIssue());
  EXPECT_TRUE(p.AbortAll());
  EXPECT_EQ(usb.OpenTransfers(), 0u);
  EXPECT_EQ(p.m_completionCursor, ring[3]);
  EXPECT_EQ(p.m_issueCursor, ring[3]);
  EXPECT_TRUE(p.WaitForCurrent(0, 0, nullptr));
  EXPECT_TRUE(p.CanIssue());
}

// Queries on the current transfer: an empty ring is not complete; an
// outstanding one reports what the stack says; a current slot freed behind
// the issue cursor is skipped by one call and the next call reads on.
TEST_F(DriverAsyncPipeTest, CurrentTransferQueries) {
  UsbAsyncPipe& p = Make(4);
  EXPECT_FALSE(p.IsCurrentComplete());
  EXPECT_EQ(p.GetCurrentTag(), 0u);
  ASSERT_TRUE(p.IssueTransfer(0, 64, Part(11), 0, 11));
  ASSERT_TRUE(p.IssueTransfer(0, 64, Part(12), 0, 12));
  EXPECT_FALSE(p.IsCurrentComplete());
  EXPECT_FALSE(p.WaitForCurrent(0, 0, nullptr));
  EXPECT_EQ(p.GetCurrentEvent(), p.m_completionCursor->GetEvent());

  usb.Complete(p.m_completionCursor->m_transfer, 5, USB_NO_ERROR);
  EXPECT_TRUE(p.IsCurrentComplete());
  EXPECT_TRUE(p.WaitForCurrent(0, 0, nullptr));
  DWORD bytes = 0, error = 1;
  EXPECT_TRUE(p.GetCurrentStatus(&bytes, &error));
  EXPECT_EQ(bytes, 5u);
  EXPECT_EQ(error, USB_NO_ERROR);

  // The current transfer closed on its own: one call moves on.
  p.m_completionCursor->Close();
  EXPECT_EQ(p.GetCurrentTag(), 0u);
  EXPECT_EQ(p.GetCurrentTag(), 12u);
  EXPECT_TRUE(p.AbortAll());
}

// Reset without force leaves a pipe that is not halted alone; with force
// every transfer is closed, the pipe reset, the halt cleared on the
// endpoint address, and the cursors are back on the head.
TEST_F(DriverAsyncPipeTest, ResetPipeWithAndWithoutForce) {
  UsbAsyncPipe& p = Make(4, 0x85, 2);
  ASSERT_TRUE(p.IssueTransfer(0, 8, Part(1), 0, 1));
  ASSERT_TRUE(p.RetireCurrent());
  ASSERT_TRUE(p.IssueTransfer(0, 8, Part(2), 0, 2));
  EXPECT_TRUE(p.ResetPipe(FALSE));
  EXPECT_EQ(usb.OpenTransfers(), 1u);
  EXPECT_EQ(usb.Count(Entry::ResetPipe), 0u);

  EXPECT_TRUE(p.ResetPipe(TRUE));
  EXPECT_EQ(usb.OpenTransfers(), 0u);
  EXPECT_EQ(usb.Count(Entry::ResetPipe), 1u);
  std::vector<fake::Call> clear = usb.Calls(Entry::ClearFeature);
  ASSERT_EQ(clear.size(), 1u);
  EXPECT_EQ(clear[0].arg2, 0x85u);
  EXPECT_EQ(clear[0].flags, USB_SEND_TO_ENDPOINT | USB_NO_WAIT);
  EXPECT_EQ(p.m_issueCursor, p.m_firstTransfer);
  EXPECT_EQ(p.m_completionCursor, p.m_firstTransfer);

  usb.failResetPipe = true;
  ASSERT_TRUE(p.IssueTransfer(0, 8, Part(3), 0, 3));
  ASSERT_TRUE(p.IssueTransfer(0, 8, Part(4), 0, 4));
  EXPECT_FALSE(p.ResetPipe(TRUE));
  EXPECT_EQ(usb.OpenTransfers(), 0u) << "closed before the failing reset";
  EXPECT_EQ(usb.Count(Entry::ClearFeature), 1u);
  EXPECT_EQ(p.m_issueCursor, p.m_firstTransfer);
}

// Destroying a pipe with outstanding transfers closes each before the
// pipe itself.
TEST_F(DriverAsyncPipeTest, DestructionClosesTransfersBeforeThePipe) {
  UsbAsyncPipe& p = Make(4);
  ASSERT_TRUE(p.IssueTransfer(0, 8, Part(1), 0, 1));
  ASSERT_TRUE(p.IssueTransfer(0, 8, Part(2), 0, 2));
  size_t before = usb.Calls().size();
  pipe.reset();
  std::vector<fake::Call> calls = usb.Calls();
  std::vector<Entry> tail;
  for (size_t i = before; i < calls.size(); ++i) tail.push_back(calls[i].entry);
  EXPECT_THAT(tail, ElementsAre(Entry::CloseTransfer, Entry::CloseTransfer, Entry::ClosePipe));
}
