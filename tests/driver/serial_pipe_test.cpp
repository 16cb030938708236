// The port's three pipes over the fake USB function table: receive-part
// sizing, reading out and recycling parts, purge; the transmit states; the
// SERIAL_STATE table; and a receive pipe whose enable event cannot be made.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "driver/serialpipes.h"
#include "driver/usbserdevice.h"
#include "driver/usbtransfer.h"
#include "tests/driver/driver_test.h"

using fake::Entry;

namespace {

// Events the next CreateEventW calls of this program fail to make.
std::atomic<int> g_failEvents{0};

}  // namespace

// Interposes the kernel's CreateEventW for this test program only, so that a
// pipe can be built without its events.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
  using Real = HANDLE (*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
  static Real real = reinterpret_cast<Real>(
      dlsym(RTLD_NEXT, "_Z12CreateEventWP20_SECURITY_ATTRIBUTESiiPKDs"));
  if (g_failEvents > 0) {
    --g_failEvents;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return real(attributes, manualReset, initialState, name);
}

namespace {

std::atomic<int> g_notifications{0};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}
DWORD CountNotify(LPVOID) {
  ++g_notifications;
  return TRUE;
}

// Answers a transmit notification as the framework does when no write is
// pending: the transmit step with nothing left.
DWORD AnswerTransmit(LPVOID context) {
  ++g_notifications;
  ULONG none = 0;
  static_cast<SerialDataOut*>(context)->XmitData(nullptr, &none, FALSE);
  return TRUE;
}

class SerialPipeTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    g_notifications = 0;
    // The pipes' endpoints: bulk IN 0x81, bulk OUT 0x02, interrupt IN 0x83.
    usb.SetInterfaces({fake::ModemInterface(0)});
    device = new UsbSerClientDevice(usb.Device(), usb.Funcs(), nullptr, u"KAVOR_USBSER");
    usb.manual = {Entry::IssueBulkTransfer, Entry::IssueInterruptTransfer};
  }
  void TearDown() override {
    in.reset();
    out.reset();
    status.reset();
    device->Release();
    EXPECT_EQ(usb.OpenTransfers(), 0u);
    EXPECT_EQ(usb.OpenPipes(), 0u);
    DriverTest::TearDown();
  }
  SerialDataIn& MakeIn(USHORT packet = 64) {
    in = std::make_unique<SerialDataIn>(fake::FakeUsb::Endpoint(0x81, 2, packet), device,
                                        CountNotify, nullptr);
    return *in;
  }
  SerialDataOut& MakeOut(SERIAL_NOTIFY_CALLBACK notify = CountNotify) {
    out = std::make_unique<SerialDataOut>(fake::FakeUsb::Endpoint(0x02, 2, 64), device, notify,
                                          nullptr);
    out->m_notifyContext = out.get();
    EXPECT_TRUE(out->Init());
    return *out;
  }
  std::vector<fake::Call> Bulk() { return usb.Calls(Entry::IssueBulkTransfer); }
  // Completes bulk issue n (1-based) with these bytes in its buffer.
  void CompleteIn(size_t n, const std::string& bytes, DWORD error = USB_NO_ERROR) {
    fake::Call call = Bulk().at(n - 1);
    std::memcpy(call.buffer, bytes.data(), bytes.size());
    usb.Complete(call.transfer, static_cast<DWORD>(bytes.size()), error);
  }
  std::string Read(ULONG room, BOOL* result = nullptr) {
    std::string buf(room, '\xBD');
    ULONG count = room;
    BOOL r = in->ReceiveInterruptHandler(reinterpret_cast<PUCHAR>(buf.data()), &count);
    if (result) *result = r;
    buf.resize(count);
    return buf;
  }

  UsbSerClientDevice* device = nullptr;
  std::unique_ptr<SerialDataIn> in;
  std::unique_ptr<SerialDataOut> out;
  std::unique_ptr<SerialDataStatus> status;
};

// The common buffer holds four parts of whole packets; no packet size, no
// pipe.
TEST_F(SerialPipeTest, ReceiveBufferSizing) {
  struct Case {
    USHORT packet;
    DWORD buffer;
    DWORD part;
  } cases[] = {{64, 4096, 1024}, {512, 4096, 1024}, {1024, 8192, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet);
    ASSERT_TRUE(MakeIn(c.packet).Init());
    EXPECT_EQ(in->m_bufferSize, c.buffer);
    EXPECT_EQ(in->m_partSize, c.part);
    in.reset();
  }
  EXPECT_FALSE(MakeIn(0).Init());
}

// A receive pipe whose enable event cannot be made does not start.
TEST_F(SerialPipeTest, ReceiveInitFailsWithoutEnableEvent) {
  g_failEvents = 1;
  MakeIn();
  g_failEvents = 0;
  ASSERT_EQ(in->m_enableEvent, nullptr);
  EXPECT_FALSE(in->Init());
}

// Enabling issues the four parts; a part is read out in as many calls as
// the room asks and issued again only when every byte is taken; bytes come
// in issue order across the wrap; an empty transfer recycles its part at
// once, a failed one after a pause.
TEST_F(SerialPipeTest, ReceivePartsReadOutAndRecycled) {
  ASSERT_TRUE(MakeIn().Init());
  ASSERT_TRUE(in->InitReceive(TRUE));
  std::vector<fake::Call> bulk = Bulk();
  ASSERT_EQ(bulk.size(), 4u);
  for (DWORD i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bulk[i].flags, USB_IN_TRANSFER | USB_NO_WAIT | USB_SHORT_TRANSFER_OK);
    EXPECT_EQ(bulk[i].size, 1024u);
    EXPECT_EQ(bulk[i].buffer, in->m_buffer + i * 1024);
    EXPECT_EQ(bulk[i].physical, in->m_bufferPhys.u.LowPart + i * 1024);
  }

  BOOL r = FALSE;
  EXPECT_EQ(Read(30, &r), "");
  EXPECT_FALSE(r) << "nothing completed yet";
  const std::string hundred(100, 'x');
  CompleteIn(1, hundred);
  for (ULONG expect : {30u, 30u, 30u}) {
    EXPECT_EQ(Read(30, &r).size(), expect);
    EXPECT_TRUE(r);
    EXPECT_EQ(Bulk().size(), 4u) << "part 0 not yet issued again";
  }
  EXPECT_EQ(Read(30, &r), std::string(10, 'x'));
  EXPECT_TRUE(r);
  ASSERT_EQ(Bulk().size(), 5u);
  EXPECT_EQ(Bulk()[4].buffer, in->m_buffer) << "part 0 again";
  EXPECT_EQ(in->m_current, 1u);

  CompleteIn(2, "");                                 // zero-length
  CompleteIn(3, "ab", USB_DEVICE_NOT_RESPONDING_ERROR);  // failed
  CompleteIn(4, "cd");
  EXPECT_EQ(Read(2048, &r), "");
  EXPECT_TRUE(r);
  EXPECT_EQ(Read(2048, &r), "");
  EXPECT_FALSE(r);
  EXPECT_EQ(Read(2048, &r), "cd");
  EXPECT_EQ(Bulk().size(), 7u) << "the failed part waits";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Bulk().size() < 8 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(Bulk().size(), 8u);
  EXPECT_EQ(Bulk()[7].buffer, in->m_buffer + 2 * 1024) << "part 2 after its pause";
  CompleteIn(5, "wrapped");  // part 0 again, after part 3
  EXPECT_EQ(Read(2048), "wrapped");

  // No room, no destination: nothing changes, the count is left alone.
  ULONG count = 0;
  BYTE b;
  EXPECT_FALSE(in->ReceiveInterruptHandler(&b, &count));
  count = 5;
  EXPECT_FALSE(in->ReceiveInterruptHandler(nullptr, &count));
  EXPECT_EQ(count, 5u);

  ASSERT_TRUE(in->InitReceive(FALSE));
  EXPECT_EQ(Read(100, &r), "");
  EXPECT_FALSE(r);
  EXPECT_EQ(usb.OpenTransfers(), 0u);
}

// Purge drops the bytes of every completed part, a partly read one
// included, and issues those parts again; a part still outstanding keeps
// its bytes for later.
TEST_F(SerialPipeTest, CancelReceiveRearmsCompletedParts) {
  ASSERT_TRUE(MakeIn().Init());
  ASSERT_TRUE(in->InitReceive(TRUE));
  CompleteIn(1, "0000000000");
  EXPECT_EQ(Read(4), "0000");
  CompleteIn(2, "1111");
  CompleteIn(3, "2222");
  EXPECT_FALSE(in->CancelReceive());
  std::vector<fake::Call> bulk = Bulk();
  ASSERT_EQ(bulk.size(), 7u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bulk[4 + i].buffer, in->m_buffer + i * 1024);
  EXPECT_EQ(in->m_current, 3u);
  CompleteIn(4, "3333");
  EXPECT_EQ(Read(100), "3333");
}

// The receive thread notifies once a transfer completes.
TEST_F(SerialPipeTest, ReceiveThreadNotifiesOnCompletion) {
  ASSERT_TRUE(MakeIn().Init());
  ASSERT_TRUE(in->InitReceive(TRUE));
  EXPECT_EQ(g_notifications.load(), 0);
  CompleteIn(1, "hi");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_notifications == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_GE(g_notifications.load(), 1);
  EXPECT_EQ(Read(100), "hi");
}

// One transfer at a time, straight from the source. Bytes are taken only
// when the transfer that moved them has ended: a call while it is in flight
// takes nothing, the call after its end takes what it moved and asks for
// the next step; the (NULL, 0) step withdraws a transfer still in flight.
TEST_F(SerialPipeTest, TransmitTakesWhatWentOut) {
  MakeOut();
  BYTE data[128];
  std::memset(data, 'd', sizeof(data));
  ULONG count = 100;
  EXPECT_FALSE(out->XmitData(data, &count, FALSE));
  EXPECT_EQ(count, 0u) << "nothing has gone out yet";
  ASSERT_EQ(Bulk().size(), 1u);
  EXPECT_EQ(Bulk()[0].buffer, data);
  EXPECT_EQ(Bulk()[0].size, 100u);
  EXPECT_EQ(Bulk()[0].flags, USB_NO_WAIT | USB_SHORT_TRANSFER_OK);
  EXPECT_EQ(Bulk()[0].physical, 0u);
  EXPECT_FALSE(out->m_fZeroLengthNeeded);

  count = 100;
  EXPECT_FALSE(out->XmitData(data, &count, FALSE));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Bulk().size(), 1u) << "one transfer at a time";

  usb.Complete(Bulk()[0].transfer, 100, USB_NO_ERROR);
  count = 100;
  EXPECT_TRUE(out->XmitData(data, &count, FALSE)) << "the next step completes the write";
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(Bulk().size(), 1u);
  ULONG none = 0;
  EXPECT_FALSE(out->XmitData(nullptr, &none, FALSE));

  // A multiple of the packet size: logged at the end, no zero-length packet.
  count = 128;
  out->XmitData(data, &count, FALSE);
  EXPECT_TRUE(out->m_fZeroLengthNeeded);
  usb.Complete(Bulk()[1].transfer, 128, USB_NO_ERROR);
  count = 128;
  EXPECT_TRUE(out->XmitData(data, &count, FALSE));
  EXPECT_EQ(count, 128u);
  kernel_host::ClearDebugOutput();
  out->XmitData(nullptr, &none, FALSE);
  out->XmitData(nullptr, &none, FALSE);
  EXPECT_EQ(Count(Output(), "m_fZeroLengthNeeded = 0"), 1u);
  EXPECT_EQ(Bulk().size(), 2u);

  // Held by flow control: nothing new starts, but an ended transfer's bytes
  // are still taken.
  count = 10;
  out->XmitData(data, &count, TRUE);
  EXPECT_EQ(Bulk().size(), 2u);
  count = 10;
  out->XmitData(data, &count, FALSE);
  ASSERT_EQ(Bulk().size(), 3u);
  usb.Complete(Bulk()[2].transfer, 10, USB_NO_ERROR);
  count = 10;
  EXPECT_TRUE(out->XmitData(data, &count, TRUE));
  EXPECT_EQ(count, 10u);

  // The (NULL, 0) step that ends a write early withdraws its transfer, and
  // nothing of it is taken later.
  count = 7;
  out->XmitData(data, &count, FALSE);
  EXPECT_EQ(usb.OpenTransfers(), 1u);
  out->XmitData(nullptr, &none, FALSE);
  EXPECT_EQ(usb.OpenTransfers(), 0u);
  count = 7;
  out->XmitData(data, &count, FALSE);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(Bulk().size(), 5u) << "a fresh transfer";

  // A purge withdraws one in flight; an ended one still counts.
  EXPECT_TRUE(out->CancelXmit());
  EXPECT_EQ(usb.OpenTransfers(), 0u);
  count = 9;
  out->XmitData(data, &count, FALSE);
  usb.Complete(Bulk()[5].transfer, 9, USB_NO_ERROR);
  EXPECT_TRUE(out->CancelXmit());
  count = 9;
  out->XmitData(data, &count, FALSE);
  EXPECT_EQ(count, 9u);
  out->XmitData(nullptr, &none, FALSE);
  EXPECT_EQ(usb.OpenTransfers(), 0u);
}

// A transfer that ends with an error takes what it moved; the rest waits
// for a pause and goes again, after the halt was cleared. A refused issue
// is tried again the same way.
TEST_F(SerialPipeTest, TransmitRetriesAfterErrorsAndRefusals) {
  MakeOut();
  // The retry is over once the thread has cleared the pause (it then raises
  // the step).
  auto waitRetry = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      EnterCriticalSection(&out->m_ringLock);
      const BOOL pending = out->m_retryPending;
      LeaveCriticalSection(&out->m_ringLock);
      if (!pending || std::chrono::steady_clock::now() > until) return !pending;
      std::this_thread::yield();
    }
  };
  BYTE data[100];
  std::memset(data, 'e', sizeof(data));
  ULONG count = 100;
  out->XmitData(data, &count, FALSE);
  usb.pipeHalted = true;
  usb.Complete(Bulk()[0].transfer, 40, USB_STALL_ERROR);
  count = 100;
  EXPECT_FALSE(out->XmitData(data, &count, FALSE)) << "the pause raises the next step";
  EXPECT_EQ(count, 40u) << "what went out before the stall";
  ASSERT_TRUE(waitRetry());
  EXPECT_GE(usb.Calls(Entry::ResetPipe).size(), 1u);
  EXPECT_GE(usb.Calls(Entry::ClearFeature).size(), 1u);
  usb.pipeHalted = false;
  count = 60;
  out->XmitData(data + 40, &count, FALSE);
  ASSERT_EQ(Bulk().size(), 2u);
  EXPECT_EQ(Bulk()[1].buffer, data + 40);
  EXPECT_EQ(Bulk()[1].size, 60u);
  usb.Complete(Bulk()[1].transfer, 60, USB_NO_ERROR);
  count = 60;
  EXPECT_TRUE(out->XmitData(data + 40, &count, FALSE));
  EXPECT_EQ(count, 60u);
  ULONG none = 0;
  out->XmitData(nullptr, &none, FALSE);

  usb.refuse[Entry::IssueBulkTransfer] = 1;
  count = 5;
  out->XmitData(data, &count, FALSE);
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(waitRetry());
  count = 5;
  out->XmitData(data, &count, FALSE);
  EXPECT_EQ(Bulk().size(), 4u) << "the refused issue and its retry";
  out->XmitData(nullptr, &none, FALSE);
}

// InitXmit(TRUE) on an idle pipe brings one transmit notification.
TEST_F(SerialPipeTest, InitXmitNotifiesOnce) {
  MakeOut(AnswerTransmit);
  ASSERT_TRUE(out->InitXmit(TRUE));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_notifications == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  // Its answer left the thread idle: no further notification comes.
  BYTE b = 'x';
  ULONG one = 1;
  out->m_notify = CountNotify;
  out->XmitData(&b, &one, FALSE);
  EXPECT_EQ(g_notifications.load(), 1);
  ASSERT_TRUE(out->InitXmit(FALSE));
}

// The end of a transfer is notified once, however late the framework's pass
// (on another thread) takes it; the next transfer's end is notified again.
TEST_F(SerialPipeTest, EachTransferEndIsNotifiedOnce) {
  MakeOut(CountNotify);
  BYTE data[100];
  std::memset(data, 'n', sizeof(data));
  auto waitFor = [](int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_notifications < n && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ULONG count = sizeof(data);
    out->XmitData(data, &count, FALSE);
    ASSERT_EQ(Bulk().size(), static_cast<size_t>(round));
    usb.Complete(Bulk().back().transfer, sizeof(data), USB_NO_ERROR);
    waitFor(round);
    // Left untaken, the ended transfer would otherwise be notified in a loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_notifications.load(), round);
    count = sizeof(data);
    EXPECT_TRUE(out->XmitData(data, &count, FALSE));
    EXPECT_EQ(count, sizeof(data));
    ULONG none = 0;
    out->XmitData(nullptr, &none, FALSE);
  }
  ASSERT_TRUE(out->InitXmit(FALSE));
}

// SERIAL_STATE line states as the status word and the change mask, RING in
// both directions; reads that are not a 10-byte SERIAL_STATE change nothing.
TEST_F(SerialPipeTest, StatusNotificationsTable) {
  status = std::make_unique<SerialDataStatus>(fake::FakeUsb::Endpoint(0x83, 3, 16), device,
                                              CountNotify, nullptr);
  ASSERT_TRUE(status->Init());
  ULONG mask = 0xBD;
  EXPECT_EQ(status->TakeStatus(&mask), 0u);
  EXPECT_EQ(mask, 0u);
  ASSERT_TRUE(status->InitModem(TRUE));

  size_t issued = 0;
  // The n-th read of the status thread (1-based), once it is issued.
  auto read = [&](size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<fake::Call> calls;
    while ((calls = usb.Calls(Entry::IssueInterruptTransfer)).size() < n &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    return calls.size() >= n ? calls[n - 1] : fake::Call{Entry::IssueInterruptTransfer};
  };
  // Answers the status thread's next read with these bytes.
  auto answer = [&](std::vector<uint8_t> bytes) {
    fake::Call call = read(++issued);
    ASSERT_NE(call.transfer, nullptr);
    ASSERT_EQ(call.size, 10u);
    EXPECT_EQ(call.flags, USB_IN_TRANSFER | USB_NO_WAIT);
    std::memcpy(call.buffer, bytes.data(), bytes.size());
    usb.Complete(call.transfer, static_cast<DWORD>(bytes.size()), USB_NO_ERROR);
  };
  auto state = [](uint16_t s) {
    return std::vector<uint8_t>{0xA1, 0x20, 0, 0, 0, 0, 2, 0, uint8_t(s), uint8_t(s >> 8)};
  };
  // Waits until the thread handled the previous read (it issues the next).
  auto settle = [&] { read(issued + 1); };

  struct Step {
    std::vector<uint16_t> states;  // notifications before the next TakeStatus
    ULONG word;
    ULONG mask;
  } steps[] = {
      {{0x0003}, 0xB0, EV_CTS | EV_DSR | EV_RLSD},
      {{}, 0xB0, 0},
      {{0x0001}, 0x90, EV_DSR},
      {{0x0000}, 0x10, EV_RLSD},
      {{0x0008}, 0x50, EV_RING},
      {{0x0000}, 0x10, EV_RING},
      {{0x007F}, 0xF0, EV_DSR | EV_RING | EV_RLSD},
      {{0x0074}, 0x10, EV_DSR | EV_RING | EV_RLSD},
      {{0x0001, 0x0003}, 0xB0, EV_DSR | EV_RLSD},
      {{0x0000, 0x0003}, 0xB0, 0},
  };
  int notified = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.word);
    for (uint16_t s : step.states) {
      answer(state(s));
      settle();
      ++notified;
    }
    EXPECT_EQ(g_notifications.load(), notified);
    EXPECT_EQ(status->TakeStatus(&mask), step.word);
    EXPECT_EQ(mask, step.mask);
  }
  std::vector<uint8_t> other = state(0x0000);
  other[1] = 0x2A;
  answer(other);
  settle();
  std::vector<uint8_t> shortRead = state(0x0000);
  shortRead.resize(8);
  answer(shortRead);
  settle();
  EXPECT_EQ(g_notifications.load(), notified) << "not SERIAL_STATE notifications";
  EXPECT_EQ(status->TakeStatus(&mask), 0xB0u);
  EXPECT_EQ(mask, 0u);
  status.reset();
}

}  // namespace
