// The fake USB stack under the driver's unit tests: it refuses what the
// real stack refuses, fails the test on a refusal nobody took, runs every
// routine on its own thread, and follows the unplug order at the
// close-device notification. A lax fake lets driver faults pass unseen.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>
#include <thread>

#include "tests/driver/fake_usb.h"

using fake::Entry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Completion routine that ignores its context and returns 0, for issues whose completion the test
// never observes.
DWORD Nothing(LPVOID) { return 0; }

// Gives every test one device interface, number 0 alternate 0, plus a pipe to each of its four
// endpoints and to the default pipe.
class FakeUsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each endpoint is {address, attributes, maxPacket}. The isochronous IN endpoint 0x85 has
    // 16-byte packets, and the isochronous frame case below depends on that limit.
    usb.SetInterfaces({{0, 0, {{0x81, 2}, {0x02, 2}, {0x83, 3}, {0x85, 1, 16}}}});
    // Must be set before Open, which calls through the table.
    f = usb.Funcs();
    bulkIn = Open(0x81, 2);
    bulkOut = Open(0x02, 2);
    interruptIn = Open(0x83, 3);
    isochIn = Open(0x85, 1);
    // Address 0 with attributes 0 is the default control pipe, which the fake always lets a test
    // open.
    control = Open(0x00, 0);
    // A failed open stops the test body from running on null pipes.
    ASSERT_TRUE(bulkIn && bulkOut && interruptIn && isochIn && control);
  }
  // Closing a pipe ends whatever is still in progress on it. Every transfer handle must still be
  // closed by the test itself, or the count check fails. Verify then fails the test on any refusal
  // nobody took.
  void TearDown() override {
    for (USB_PIPE pipe : {bulkIn, bulkOut, interruptIn, isochIn, control}) {
      // Null is skipped because closing a null pipe would be a bogus-handle refusal, which Verify
      // would report.
      if (pipe != nullptr) f->lpClosePipe(pipe);
    }
    EXPECT_EQ(usb.OpenTransfers(), 0u);
    usb.Verify();
  }

  // The endpoint record is local. Only its descriptor is handed to OpenPipe, which matches it
  // against the declared endpoints.
  USB_PIPE Open(UCHAR address, UCHAR attributes) {
    USB_ENDPOINT record = fake::FakeUsb::Endpoint(address, attributes);
    return f->lpOpenPipe(usb.Device(), &record.Descriptor);
  }
  // A no-wait IN bulk issue of size bytes at `at`; null when refused.
  USB_TRANSFER BulkIn(LPVOID at, DWORD size = 8) {
    return f->lpIssueBulkTransfer(bulkIn, Nothing, nullptr, USB_IN_TRANSFER | USB_NO_WAIT, size,
                                  at, 0);
  }

  fake::FakeUsb usb;
  LPCUSB_FUNCS f = nullptr;
  USB_PIPE bulkIn = nullptr;
  USB_PIPE bulkOut = nullptr;
  USB_PIPE interruptIn = nullptr;
  USB_PIPE isochIn = nullptr;
  USB_PIPE control = nullptr;
  BYTE buffer[64] = {};
};

}  // namespace

// Each misuse gives what the real stack gives (null or FALSE) and is
// recorded once, with its reason.
TEST_F(FakeUsbTest, RefusesWhatTheStackRefuses) {
  const DWORD in = USB_IN_TRANSFER | USB_NO_WAIT;
  const DWORD out = USB_NO_WAIT;
  // Fields are bmRequestType, bRequest, wValue, wIndex and wLength. Bit 7 of bmRequestType is the
  // direction: 0x40 is a host-to-device vendor request and 0xC0 a device-to-host one, each with
  // wLength 8.
  USB_DEVICE_REQUEST outSetup{0x40, 1, 0, 0, 8};
  USB_DEVICE_REQUEST inSetup{0xC0, 1, 0, 0, 8};
  // Each case makes one call. `why` must be a substring of the single refusal it records.
  struct Misuse {
    const char* name;
    std::function<bool()> refused;  // true when the entry gave null or FALSE
    const char* why;
  } cases[] = {
      {"IN flag on an OUT pipe",
       [&] { return !f->lpIssueBulkTransfer(bulkOut, Nothing, nullptr, in, 8, buffer, 0); },
       "OUT endpoint 0x2 with USB_IN_TRANSFER"},
      {"OUT flags on an IN pipe",
       [&] { return !f->lpIssueBulkTransfer(bulkIn, Nothing, nullptr, out, 8, buffer, 0); },
       "IN endpoint 0x81 without USB_IN_TRANSFER"},
      {"interrupt issue on a bulk pipe",
       [&] { return !f->lpIssueInterruptTransfer(bulkIn, Nothing, nullptr, in, 8, buffer, 0); },
       "interrupt transfer on the bulk endpoint 0x81"},
      {"bulk issue on an interrupt pipe",
       [&] { return !f->lpIssueBulkTransfer(interruptIn, Nothing, nullptr, in, 8, buffer, 0); },
       "bulk transfer on the interrupt endpoint 0x83"},
      {"null buffer with a size",
       [&] { return !f->lpIssueBulkTransfer(bulkIn, Nothing, nullptr, in, 8, nullptr, 0); },
       "null buffer for 8 bytes"},
      {"control size other than wLength",
       [&] {
         // Size 4 against outSetup's wLength of 8.
         return !f->lpIssueControlTransfer(control, Nothing, nullptr, out, &outSetup, 4, buffer, 0);
       },
       "size 4 but wLength 8"},
      {"IN request without the IN flag",
       [&] {
         // inSetup's direction bit says IN, but the flags lack USB_IN_TRANSFER.
         return !f->lpIssueVendorTransfer(usb.Device(), Nothing, nullptr, out, &inSetup, buffer, 0);
       },
       "IN request without USB_IN_TRANSFER"},
      {"no setup packet",
       [&] {
         return !f->lpIssueVendorTransfer(usb.Device(), Nothing, nullptr, out, nullptr, buffer, 0);
       },
       "null setup packet"},
      {"clear feature to two recipients",
       [&] {
         // Both the device and the endpoint recipient flags are set, so there is no single
         // recipient.
         return !f->lpClearFeature(usb.Device(), Nothing, nullptr,
                                   out | USB_SEND_TO_DEVICE | USB_SEND_TO_ENDPOINT, 0, 0x81);
       },
       "no single recipient"},
      {"isochronous frame over the packet size",
       [&] {
         // Two frames on the 16-byte isochronous endpoint: the first fits exactly, the second is
         // one byte over.
         const DWORD lengths[2] = {16, 17};
         return !f->lpIssueIsochTransfer(isochIn, Nothing, nullptr, in, 0, 2, lengths, buffer, 0);
       },
       "frame of 17 bytes over wMaxPacketSize"},
      {"pipe to an endpoint the device lacks", [&] { return !Open(0x84, 2); },
       "no endpoint 0x84"},
      {"pipe of another type", [&] { return !Open(0x81, 3); }, "is bulk, not interrupt"},
      {"bogus device handle",
       [&] { return !f->lpGetDeviceInfo(reinterpret_cast<USB_HANDLE>(uintptr_t{1})); },
       "bogus device handle"},
      {"bogus pipe handle",
       [&] {
         // 7 is not a handle the fake gave out.
         BOOL halted = FALSE;
         return !f->lpIsPipeHalted(reinterpret_cast<USB_PIPE>(uintptr_t{7}), &halted);
       },
       "bogus pipe handle"},
      {"halted query without an output", [&] { return !f->lpIsPipeHalted(bulkIn, nullptr); },
       "null output"},
      {"closed transfer handle",
       [&] {
         USB_TRANSFER t = BulkIn(buffer);
         f->lpCloseTransfer(t);
         // Checking t first makes sure the refusal came from IsTransferComplete and not from the
         // issue.
         return t != nullptr && !f->lpIsTransferComplete(t);
       },
       "closed transfer handle"},
      {"isochronous results of a bulk transfer",
       [&] {
         USB_TRANSFER t = BulkIn(buffer);
         // Waits for the automatic completion, so the refusal concerns the transfer's type and not
         // its progress.
         usb.Flush();
         DWORD bytes = 0, error = 0;
         const bool refused = !f->lpGetIsochResults(t, 1, &bytes, &error);
         f->lpCloseTransfer(t);
         return refused;
       },
       "not an isochronous transfer"},
      {"buffer shared with a transfer in flight",
       [&] {
         // Holding bulk issues keeps the first transfer in flight while the second is tried.
         usb.manual.insert(Entry::IssueBulkTransfer);
         USB_TRANSFER first = BulkIn(buffer, 16);
         // The second buffer starts 8 bytes into the first's 16-byte range, so the two overlap.
         const bool refused = first != nullptr && !BulkIn(buffer + 8);
         f->lpCloseTransfer(first);
         // Cleared so later cases complete on their own again.
         usb.manual.clear();
         return refused;
       },
       "buffer in use by a transfer in flight"},
      {"generic driver for a record not of the device",
       [&] {
         // The copy has the same content at another address, so it is not the device's own record.
         USB_INTERFACE foreign = *usb.Interface(0);
         return !f->lpLoadGenericInterfaceDriver(usb.Device(), &foreign);
       },
       "not an interface record of the device"},
      {"transfer without no-wait from the stack thread",
       [&] {
         struct Inner {
           LPCUSB_FUNCS f;
           USB_PIPE pipe;
           BYTE* buffer;
           USB_TRANSFER got;
         } inner{f, bulkIn, buffer + 32, reinterpret_cast<USB_TRANSFER>(uintptr_t{1})};
         LPTRANSFER_NOTIFY_ROUTINE issuing = [](LPVOID context) -> DWORD {
           auto* i = static_cast<Inner*>(context);
           i->got = i->f->lpIssueBulkTransfer(i->pipe, Nothing, nullptr, USB_IN_TRANSFER, 8,
                                              i->buffer, 0);
           return 0;
         };
         // The outer transfer completes by itself on the stack thread, and its routine then tries
         // the issue without USB_NO_WAIT.
         USB_TRANSFER t =
             f->lpIssueBulkTransfer(bulkIn, issuing, &inner, in, 8, buffer, 0);
         // The routine has run by the time Flush returns.
         usb.Flush();
         f->lpCloseTransfer(t);
         return inner.got == nullptr;
       },
       "a transfer without USB_NO_WAIT from the stack thread"},
  };
  for (const Misuse& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.refused());
    // Taking the refusals also clears them, so TearDown's Verify does not report them again.
    EXPECT_THAT(usb.TakeRefusals(), ElementsAre(HasSubstr(c.why)));
  }
}

namespace {
// The thread the routine last ran on and how many times it ran.
struct Seen {
  std::thread::id thread{};
  int runs = 0;
};
DWORD Note(LPVOID context) {
  auto* seen = static_cast<Seen*>(context);
  seen->thread = std::this_thread::get_id();
  ++seen->runs;
  return 0;
}
}  // namespace

// Routines run on the fake's stack thread, never on the thread that issued
// or completed: an issue the test does not hold ends there by itself after
// the issue returned, one it holds when the test completes it, and one
// without no-wait before its issue returns.
TEST_F(FakeUsbTest, RoutinesRunOnTheStackThread) {
  const DWORD in = USB_IN_TRANSFER | USB_NO_WAIT;
  Seen seen;
  USB_TRANSFER t = f->lpIssueBulkTransfer(bulkIn, Note, &seen, in, 8, buffer, 0);
  ASSERT_NE(t, nullptr);
  usb.Flush();
  EXPECT_EQ(seen.runs, 1);
  EXPECT_EQ(seen.thread, usb.StackThread());
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  // error starts non-zero so the status call must overwrite it.
  DWORD bytes = 0, error = 1;
  EXPECT_TRUE(f->lpGetTransferStatus(t, &bytes, &error));
  // An unheld transfer completes with all its bytes and autoError, which defaults to USB_NO_ERROR.
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(error, USB_NO_ERROR);
  EXPECT_TRUE(f->lpCloseTransfer(t));

  usb.manual.insert(Entry::IssueBulkTransfer);
  t = f->lpIssueBulkTransfer(bulkIn, Note, &seen, in, 8, buffer, 0);
  usb.Flush();
  EXPECT_FALSE(f->lpIsTransferComplete(t)) << "held until the test completes it";
  EXPECT_TRUE(f->lpGetTransferStatus(t, &bytes, &error));
  EXPECT_EQ(error, USB_NOT_COMPLETE_ERROR);
  // Complete returns only after the routine ran, so no Flush is needed before the checks.
  usb.Complete(t, 3, USB_STALL_ERROR);
  EXPECT_EQ(seen.runs, 2);
  EXPECT_EQ(seen.thread, usb.StackThread());
  EXPECT_TRUE(f->lpGetTransferStatus(t, &bytes, &error));
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(error, USB_STALL_ERROR);
  EXPECT_TRUE(f->lpCloseTransfer(t));

  usb.manual.clear();
  // Without USB_NO_WAIT from the test thread, the issue blocks until the stack thread has run the
  // routine.
  t = f->lpIssueBulkTransfer(bulkIn, Note, &seen, USB_IN_TRANSFER, 8, buffer, 0);
  EXPECT_EQ(seen.runs, 3) << "without no-wait the issue returns after the routine";
  EXPECT_EQ(seen.thread, usb.StackThread());
  EXPECT_TRUE(f->lpCloseTransfer(t));
}

namespace {
// issuedDuring starts non-null, so a routine that never reached its issue cannot pass. The
// aggregate fills f, pipe, held and buffer in that order.
struct CloseProbe {
  LPCUSB_FUNCS f;
  USB_PIPE pipe;
  USB_TRANSFER held;
  BYTE* buffer;
  DWORD heldError = 0;
  USB_TRANSFER issuedDuring = reinterpret_cast<USB_TRANSFER>(uintptr_t{1});
  std::thread::id thread{};
};
// Records, during the close-device notification only, the thread it ran on, the error of the held
// transfer and the result of a new issue.
BOOL OnClose(LPVOID context, DWORD code, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  auto* probe = static_cast<CloseProbe*>(context);
  if (code != USB_CLOSE_DEVICE) return FALSE;
  probe->thread = std::this_thread::get_id();
  DWORD bytes = 0;
  probe->f->lpGetTransferStatus(probe->held, &bytes, &probe->heldError);
  probe->issuedDuring = probe->f->lpIssueBulkTransfer(
      probe->pipe, Nothing, nullptr, USB_IN_TRANSFER | USB_NO_WAIT, 8, probe->buffer, 0);
  return TRUE;
}
}  // namespace

// The close-device notification follows the unplug order: what is in
// progress ends with USB_DEVICE_GONE_ERROR before the routine runs on the
// stack thread; new work fails quietly while it runs and is refused once
// it has returned; handles still open can be closed.
TEST_F(FakeUsbTest, CloseDeviceNotificationFollowsTheUnplugOrder) {
  // Held, so the transfer is still in progress when the notification ends it.
  usb.manual.insert(Entry::IssueBulkTransfer);
  CloseProbe probe{f, bulkIn, BulkIn(buffer), buffer + 8};
  ASSERT_NE(probe.held, nullptr);
  ASSERT_TRUE(f->lpRegisterNotificationRoutine(usb.Device(), OnClose, &probe));

  // Notify gives the routine's TRUE.
  EXPECT_TRUE(usb.Notify(USB_CLOSE_DEVICE));
  EXPECT_EQ(probe.thread, usb.StackThread());
  EXPECT_EQ(probe.heldError, USB_DEVICE_GONE_ERROR);
  // The issue made inside the notification failed quietly: null, and no refusal recorded.
  EXPECT_EQ(probe.issuedDuring, nullptr);
  EXPECT_THAT(usb.Refusals(), IsEmpty()) << "quiet while the notification runs";

  // Once the notification has returned, new work is refused and recorded.
  EXPECT_EQ(BulkIn(buffer + 16), nullptr);
  EXPECT_EQ(Open(0x81, 2), nullptr);
  EXPECT_THAT(usb.TakeRefusals(),
              ElementsAre(HasSubstr("IssueBulkTransfer: the device's close-device notification"),
                          HasSubstr("OpenPipe: the device's close-device notification")));
  EXPECT_FALSE(usb.Notify(USB_CLOSE_DEVICE)) << "the registration ended with the device";
  // Closing a handle is still allowed after the unplug; TearDown's open-transfer count needs it.
  EXPECT_TRUE(f->lpCloseTransfer(probe.held));
}

// A refusal or a misuse of the fake that the test did not take fails the
// test, at the latest when the fake goes.
TEST(FakeUsbVerifyTest, WhatNobodyTookFailsTheTest) {
  // The inner fake's destructor runs Verify at the end of the block, which reports the untaken
  // refusal from the null pipe.
  EXPECT_NONFATAL_FAILURE(
      {
        fake::FakeUsb inner;
        inner.Funcs()->lpResetPipe(nullptr);
      },
      "ResetPipe: bogus pipe handle");
  // Completing a handle never issued is the test's own misuse, kept in Errors and reported by
  // Verify in the same way.
  EXPECT_NONFATAL_FAILURE(
      {
        fake::FakeUsb inner;
        inner.Complete(reinterpret_cast<USB_TRANSFER>(uintptr_t{5}), 0, USB_NO_ERROR);
      },
      "Complete: unknown transfer");
}
