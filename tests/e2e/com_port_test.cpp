// The COM ports end to end: a program's COM file calls through the device
// manager, the serial framework and the driver's port objects, the USB host
// stand-in and the simulated modem.
#include <random>

#include "tests/e2e/com_fixture.h"

namespace {

using namespace e2e;

// After plug-in the three ports open; each port's start printed its line
// once at the default trace level; the AT engine behind COM4 answers.
TEST_F(ComPortTest, PortsStartOpenAndAnswer) {
  const std::string output = kernel_host::DebugOutputUtf8();
  std::vector<devmgr::ActiveDevice> active = devmgr::ActiveDevices();
  const char16_t* names[] = {u"COM2:", u"COM4:", u"COM6:"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(active[i].name, names[i]);
    const std::string line = "init com success :path:" + kernel_host::ToUtf8(active[i].activeKey) +
                             " devicearrayIndex:" + std::to_string(i) + "\r\n";
    EXPECT_EQ(Count(output, line), 1u) << output;
  }
  EXPECT_EQ(Count(output, "init com success"), 3u);
  EXPECT_EQ(Count(output, "init com failed"), 0u);

  HANDLE com2 = Open(u"COM2:");
  HANDLE com6 = Open(u"COM6:");
  HANDLE com4 = Open(u"COM4:");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  ASSERT_NE(com6, INVALID_HANDLE_VALUE);
  ASSERT_NE(com4, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Command(com4, "ATE0\r", "OK\r\n"), "ATE0\r\r\nOK\r\n");
  EXPECT_EQ(Command(com4, "AT\r", "OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(Command(com6, "AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");
}

// A dial on COM2 connects; the carrier reaches the program as EV_RLSD and
// in the modem status; "ATH" on COM4 ends the call and the carrier falls.
TEST_F(ComPortTest, DialCarrierAndHangUpFromCom4) {
  HANDLE com2 = Open(u"COM2:");
  HANDLE com4 = Open(u"COM4:");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  ASSERT_NE(com4, INVALID_HANDLE_VALUE);
  // The plug-in state comes on the interrupt endpoint at its own pace.
  DWORD status = 0xDEADBEEF;
  const Clock::time_point plugged = Clock::now() + std::chrono::seconds(2);
  do {
    ASSERT_TRUE(GetCommModemStatus(com2, &status));
  } while (status == 0 && Clock::now() < plugged);
  EXPECT_EQ(status, MS_CTS_ON) << "the plug-in state: CTS only";

  ASSERT_TRUE(SetCommMask(com2, EV_RLSD));
  Dial(com2);
  EXPECT_EQ(WaitEvent(com2, EV_RLSD), EV_RLSD);
  ASSERT_TRUE(GetCommModemStatus(com2, &status));
  EXPECT_EQ(status, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
  EXPECT_TRUE(m_modem->InCall());

  EXPECT_EQ(Command(com4, "ATH\r", "OK\r\n"), "ATH\r\r\nOK\r\n");
  EXPECT_EQ(WaitEvent(com2, EV_RLSD), EV_RLSD);
  ASSERT_TRUE(GetCommModemStatus(com2, &status));
  EXPECT_EQ(status, MS_CTS_ON);
  EXPECT_FALSE(m_modem->InCall());
  EXPECT_EQ(ReadUntil(com2, "NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
}

// An incoming call rings: the pulse reaches the program as EV_RING, and
// the ring line reads on and then off again. (The pulse's two changes may
// fold into one event when both come before the program waits: events are
// kept for a handle until it takes them.)
TEST_F(ComPortTest, RingIsReportedBothWays) {
  HANDLE com2 = Open(u"COM2:");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetCommMask(com2, EV_RING));
  m_modem->Ring();
  EXPECT_EQ(ReadUntil(com2, "RING\r\n"), "\r\nRING\r\n");
  EXPECT_EQ(WaitEvent(com2, EV_RING), static_cast<DWORD>(EV_RING));
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  DWORD status = MS_RING_ON;
  while ((status & MS_RING_ON) != 0 && Clock::now() < until) {
    ASSERT_TRUE(GetCommModemStatus(com2, &status));
  }
  EXPECT_EQ(status & MS_RING_ON, 0u) << "the ring line went off again";
  EXPECT_THAT(m_modem->SerialStates(),
              ::testing::ElementsAre(0, sim::kLineRing, 0));
}

// One byte there and back, many times over the data call's loopback: each
// write's end must reach the framework, also when the receive side's pass
// is the one running the event handler at that moment.
TEST_F(ComPortTest, ByteByByteEchoLosesNoWriteEnd) {
  HANDLE com2 = Open(u"COM2:");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  Dial(com2);
  COMMTIMEOUTS t = {MAXDWORD, MAXDWORD, 2000, 0, 2000};
  ASSERT_TRUE(SetCommTimeouts(com2, &t));
  for (int i = 0; i < 2000; ++i) {
    const uint8_t out = static_cast<uint8_t>(i);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(com2, &out, 1, &done, nullptr)) << "write " << i;
    ASSERT_EQ(done, 1u) << "write " << i << " timed out though its byte went out";
    uint8_t in = 0;
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(com2, &in, 1, &got, nullptr)) << "read " << i;
    ASSERT_EQ(got, 1u) << "read " << i;
    ASSERT_EQ(in, out) << "read " << i;
  }
}

struct IntegrityCase {
  uint16_t packet;
  bool slowReader;
  bool handshake;  // RTS handshake on the port, AT&K3 in the modem
};
void PrintTo(const IntegrityCase& c, std::ostream* os) {
  *os << "packet" << c.packet << (c.slowReader ? "_slow" : "")
      << (c.handshake ? "" : "_no_handshake");
}

class ComPortIntegrityTest : public ComPortTest,
                             public ::testing::WithParamInterface<IntegrityCase> {
 protected:
  void SetUp() override {
    sim::ModemOptions options;
    options.maxPacketSize = GetParam().packet;
    Boot(options);
  }
  // Times the modem saw RTS go from on to off on COM2's interface.
  size_t RtsLowerings() const {
    size_t n = 0;
    bool on = false;
    for (uint16_t v : ControlLineValues(0)) {
      const bool now = (v & 2) != 0;
      if (on && !now) ++n;
      on = now;
    }
    return n;
  }
};

// 1 MiB of random bytes written in random sizes comes back through the data
// call's loopback. With RTS handshake every byte arrives in order, even for
// a reader that stops until input is held back; without it, a reader that
// falls behind the 2048-byte ring loses bytes, and the loss shows as
// CE_RXOVER, never as a silent gap.
TEST_P(ComPortIntegrityTest, OneMegabyteRoundTrip) {
  const IntegrityCase& c = GetParam();
  HANDLE com2 = Open(u"COM2:");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  if (c.handshake) {
    DCB dcb;
    ASSERT_TRUE(GetCommState(com2, &dcb));
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    ASSERT_TRUE(SetCommState(com2, &dcb));
    EXPECT_TRUE(m_modem->Rts(0)) << "the handshake raises RTS";
    EXPECT_EQ(Command(com2, "AT&K3\r", "OK\r\n"), "AT&K3\r\r\nOK\r\n");
  }
  Dial(com2);
  constexpr size_t kTotal = 1u << 20;
  std::mt19937 rng(c.packet + (c.slowReader ? 1 : 0) + (c.handshake ? 0 : 2));
  std::vector<uint8_t> data(kTotal);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());

  std::atomic<bool> writeFailed{false};
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::mt19937 sizes(7);
    size_t at = 0;
    while (at < kTotal) {
      DWORD n = std::min<DWORD>(static_cast<DWORD>(1 + sizes() % 3000),
                                static_cast<DWORD>(kTotal - at));
      DWORD done = 0;
      if (!WriteFile(com2, data.data() + at, n, &done, nullptr) || done != n) {
        writeFailed = true;
        return;
      }
      at += n;
    }
    written = true;
  });

  COMMTIMEOUTS t = {MAXDWORD, MAXDWORD, 2000, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(com2, &t));
  std::vector<uint8_t> got;
  got.reserve(kTotal);
  std::mt19937 sizes(11);
  std::vector<uint8_t> buf(5000);
  size_t reads = 0;
  int idle = 0;
  DWORD errorsSeen = 0;
  DWORD mostQueued = 0;
  bool streamEnded = false;
  auto takeStatus = [&](COMSTAT* st) {
    DWORD errors = 0;
    EXPECT_TRUE(ClearCommError(com2, &errors, st));
    errorsSeen |= errors;
    mostQueued = std::max<DWORD>(mostQueued, st->cbInQue);
  };
  // A lossy stream has ended once everything was written and a read waited
  // its 2 s for nothing.
  while (got.size() < kTotal && idle < (written ? 1 : 5) && !writeFailed) {
    if (c.slowReader && !streamEnded && ++reads % 64 == 0) {
      // Stop reading until input is held back (handshake) or the full ring
      // has lost bytes (none), or the stream ends.
      const Clock::time_point until =
          Clock::now() + (c.handshake ? std::chrono::seconds(5) : std::chrono::seconds(1));
      for (;;) {
        COMSTAT st;
        takeStatus(&st);
        const bool stopped = c.handshake ? !m_modem->Rts(0)
                                         : st.cbInQue >= 2047 && (errorsSeen & CE_RXOVER) != 0;
        if (stopped || got.size() + st.cbInQue >= kTotal) break;
        if (Clock::now() > until) {
          streamEnded = true;
          break;
        }
        std::this_thread::yield();
      }
    }
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(1 + sizes() % buf.size());
    ASSERT_TRUE(ReadFile(com2, buf.data(), ask, &n, nullptr)) << GetLastError();
    idle = n == 0 ? idle + 1 : 0;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  writer.join();
  EXPECT_FALSE(writeFailed);
  COMSTAT st;
  takeStatus(&st);
  EXPECT_EQ(errorsSeen & CE_OVERRUN, 0u) << "the driver dropped bytes itself";

  if (c.handshake) {
    EXPECT_EQ(errorsSeen, 0u);
    ASSERT_EQ(got.size(), kTotal);
    EXPECT_TRUE(got == data) << "bytes differ";
    if (c.slowReader) {
      EXPECT_GT(mostQueued, 1536u) << "the ring never got past three quarters";
      EXPECT_GT(RtsLowerings(), 0u) << "RTS was never lowered";
    }
    return;
  }
  // Without handshake: what arrived is the stream with pieces left out, in
  // order, and any piece left out was reported.
  if (c.slowReader) {
    EXPECT_LT(got.size(), kTotal) << "the slow reader lost nothing";
  }
  if (got.size() < kTotal) {
    EXPECT_NE(errorsSeen & CE_RXOVER, 0u) << "bytes lost without CE_RXOVER";
  } else {
    EXPECT_TRUE(got == data) << "bytes differ";
  }
  size_t at = 0;
  for (uint8_t b : got) {
    while (at < kTotal && data[at] != b) ++at;
    ASSERT_LT(at, kTotal) << "a byte that was never sent, or out of order";
    ++at;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, ComPortIntegrityTest,
    ::testing::Values(IntegrityCase{64, false, true}, IntegrityCase{512, false, true},
                      IntegrityCase{64, true, true}, IntegrityCase{512, true, true},
                      IntegrityCase{512, false, false}, IntegrityCase{512, true, false}),
    [](const auto& info) {
      return std::string("packet") + std::to_string(info.param.packet) +
             (info.param.slowReader ? "SlowReader" : "") +
             (info.param.handshake ? "" : "NoHandshake");
    });

// The line settings and control lines as the modem records them.
TEST_F(ComPortTest, LineControlOnTheWire) {
  HANDLE com2 = Open(u"COM2:");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  const std::vector<uint8_t> defaults = {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};
  std::vector<sim::CdcRequest> codings = Requests(0x20);
  ASSERT_EQ(codings.size(), 4u) << "the first open sends one per setter";
  for (const sim::CdcRequest& r : codings) {
    EXPECT_EQ(Hex(r.data), Hex(defaults));
    EXPECT_EQ(r.wIndex, 0);
  }

  HANDLE com4 = Open(u"COM4:");
  ASSERT_NE(com4, INVALID_HANDLE_VALUE);
  for (HANDLE h : {com2, com4}) {
    m_modem->ClearClassRequests();
    usbhost::ClearRecords(m_id);
    DCB dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = CBR_115200;
    ASSERT_TRUE(SetCommState(h, &dcb));
    const uint16_t index = h == com2 ? 0 : 1;
    SCOPED_TRACE(index);
    codings = Requests(0x20);
    ASSERT_EQ(codings.size(), 1u);
    EXPECT_EQ(Hex(codings[0].data), "00 C2 01 00 00 00 08");
    EXPECT_EQ(codings[0].wIndex, index);
    std::vector<usbhost::TransferRecord> control = usbhost::ControlRequests(m_id);
    ASSERT_EQ(control.size(), 1u);
    const std::vector<uint8_t> setup(control[0].setup, control[0].setup + 8);
    EXPECT_EQ(Hex(setup), index == 0 ? "21 20 00 00 00 00 07 00" : "21 20 00 00 01 00 07 00");
  }
  EXPECT_EQ(m_modem->LineCoding(0), (std::vector<uint8_t>{0x00, 0xC2, 0x01, 0, 0, 0, 8}));

  // COM2's interface has a status endpoint: the line state starts at 0.
  m_modem->ClearClassRequests();
  for (DWORD f : {SETDTR, SETRTS, SETDTR, CLRDTR}) ASSERT_TRUE(EscapeCommFunction(com2, f));
  EXPECT_THAT(ControlLineValues(0), ::testing::ElementsAre(1, 3, 2));
  // COM4's has none: both lines start on.
  for (DWORD f : {SETDTR, CLRDTR}) ASSERT_TRUE(EscapeCommFunction(com4, f));
  EXPECT_THAT(ControlLineValues(1), ::testing::ElementsAre(2));

  m_modem->ClearClassRequests();
  for (DWORD f : {SETBREAK, SETBREAK, CLRBREAK}) ASSERT_TRUE(EscapeCommFunction(com2, f));
  std::vector<uint16_t> breaks;
  for (const sim::CdcRequest& r : Requests(0x23)) breaks.push_back(r.wValue);
  EXPECT_THAT(breaks, ::testing::ElementsAre(0xFFFF, 0xFFFF, 0));
  EXPECT_THAT(m_modem->Complaints(), ::testing::IsEmpty());
}

// Purge drops what was received and re-arms the receive parts; a port
// closed and opened again works as before.
TEST_F(ComPortTest, PurgeCloseAndReopen) {
  HANDLE com4 = Open(u"COM4:");
  ASSERT_NE(com4, INVALID_HANDLE_VALUE);
  Send(com4, "AT\r");
  // Let the answer arrive, then throw it away.
  COMSTAT st;
  DWORD errors = 0;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  do {
    ASSERT_TRUE(ClearCommError(com4, &errors, &st));
  } while (st.cbInQue < 9 && Clock::now() < until);
  ASSERT_TRUE(PurgeComm(com4, PURGE_RXCLEAR | PURGE_TXCLEAR));
  ASSERT_TRUE(ClearCommError(com4, &errors, &st));
  EXPECT_EQ(st.cbInQue, 0u);
  EXPECT_EQ(Command(com4, "ATE0\r", "OK\r\n"), "ATE0\r\r\nOK\r\n");

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Close(com4);
    com4 = Open(u"COM4:");
    ASSERT_NE(com4, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Command(com4, "AT\r", "OK\r\n"), "\r\nOK\r\n");
  }
}

class ComPortFlowTest : public ComPortTest {
 protected:
  // No line state at plug-in: CTS reads off until the first notification.
  void SetUp() override {
    sim::ModemOptions options;
    options.serialStateAtPlugIn = false;
    Boot(options);
  }
};

// Output held by CTS flow control goes out as soon as CTS comes on, without
// waiting for a time-out.
TEST_F(ComPortFlowTest, HeldOutputGoesWhenCtsComesOn) {
  HANDLE com2 = Open(u"COM2:");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  DCB dcb;
  ASSERT_TRUE(GetCommState(com2, &dcb));
  dcb.fOutxCtsFlow = 1;
  ASSERT_TRUE(SetCommState(com2, &dcb));
  // A write time-out only so that a port that never resumes fails here
  // instead of hanging; the bytes must go long before it.
  COMMTIMEOUTS t = {0, 0, 0, 0, 10000};
  ASSERT_TRUE(SetCommTimeouts(com2, &t));
  kernel_host::ClearDebugOutput();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(com2, "AT\r", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    done = true;
  });
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  // Both prints of the trace line, the text and its own line end.
  while (kernel_host::DebugOutputUtf8().find("Flow Off, Data Discard.\r\n") == std::string::npos &&
         Clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_NE(kernel_host::DebugOutputUtf8().find("XmitInterruptHandler! Flow Off, Data Discard.\r\n"),
            std::string::npos);
  EXPECT_FALSE(done);
  m_modem->Ring();  // the first SERIAL_STATE: CTS on
  writer.join();
  EXPECT_TRUE(done);
  EXPECT_NE(ReadUntil(com2, "OK\r\n").find("OK\r\n"), std::string::npos);
}

// Unplugged with a reader, a writer and a comm-event waiter blocked on open
// handles: each returns with an error, later calls fail cleanly and the
// handles still close.
TEST_F(ComPortTest, UnplugReleasesBlockedCalls) {
  HANDLE com2 = Open(u"COM2:");
  HANDLE com4 = Open(u"COM4:");
  HANDLE com6 = Open(u"COM6:");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  ASSERT_NE(com4, INVALID_HANDLE_VALUE);
  ASSERT_NE(com6, INVALID_HANDLE_VALUE);
  usbhost::FaultRule never;
  never.endpoint = sim::kModemBulkOut[1];
  never.action = usbhost::FaultAction::Never;
  usbhost::AddFault(m_id, never);
  ASSERT_TRUE(SetCommMask(com6, EV_RLSD | EV_RXCHAR));

  std::atomic<int> finished{0};
  BOOL readOk = TRUE, writeOk = TRUE, waitOk = TRUE;
  DWORD readError = 0, writeError = 0, waitError = 0, waitEvents = 0, writeCount = 0;
  std::thread reader([&] {
    char buf[16];
    DWORD n = 0;
    readOk = ReadFile(com2, buf, sizeof(buf), &n, nullptr);
    readError = GetLastError();
    ++finished;
  });
  std::thread writer([&] {
    DWORD n = 0;
    writeOk = WriteFile(com4, "AT\r", 3, &n, nullptr);
    writeCount = n;
    writeError = GetLastError();
    ++finished;
  });
  std::thread waiter([&] {
    DWORD events = 0;
    waitOk = WaitCommEvent(com6, &events, nullptr);
    waitEvents = events;
    waitError = GetLastError();
    ++finished;
  });
  // The writer's transfer is held by the stack: every call really waits.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  while (usbhost::HeldCount(m_id) < 1 && Clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(usbhost::HeldCount(m_id), 1u);
  EXPECT_EQ(finished.load(), 0);

  ASSERT_TRUE(usbhost::Unplug(m_id));
  m_id = 0;
  reader.join();
  writer.join();
  waiter.join();
  EXPECT_FALSE(readOk);
  // The unplug ended the writer's transfer: its bytes did not go out.
  EXPECT_FALSE(writeOk) << writeCount << " bytes counted as sent";
  EXPECT_EQ(writeError, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  EXPECT_FALSE(waitOk) << "events " << waitEvents;
  EXPECT_EQ(readError, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  EXPECT_EQ(waitError, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  EXPECT_TRUE(devmgr::ActiveDevices().empty());

  DWORD n = 0;
  char buf[4];
  EXPECT_FALSE(WriteFile(com2, "x", 1, &n, nullptr));
  EXPECT_FALSE(ReadFile(com4, buf, sizeof(buf), &n, nullptr));
  DWORD status = 0;
  EXPECT_FALSE(GetCommModemStatus(com6, &status));
  for (HANDLE h : {com2, com4, com6}) Close(h);
  EXPECT_EQ(usbhost::OpenTransferCount(), 0u);
}

// A platform that stops the ports late: the device object stays alive for
// the ports until they are deleted, and a handle left open meanwhile fails
// cleanly and closes.
TEST_F(ComPortTest, LateStopKeepsTheDeviceForThePorts) {
  HANDLE com2 = Open(u"COM2:");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  const size_t handlesBefore = kernel_host::OpenHandleCount();
  devmgr::SetDeferredStop(TRUE);
  ASSERT_TRUE(usbhost::Unplug(m_id));
  m_id = 0;
  devmgr::SetDeferredStop(FALSE);
  // The device is gone; its ports are not stopped yet and still use the
  // device object: a line request goes through it to the stack and fails
  // there (under AddressSanitizer a freed device object would show here).
  EscapeCommFunction(com2, SETBREAK);
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(com2, "AT\r", 3, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  EXPECT_EQ(devmgr::RunDeferredStops(), 3u);
  Close(com2);
  EXPECT_LT(kernel_host::OpenHandleCount(), handlesBefore) << "ports and device freed";
  EXPECT_EQ(usbhost::OpenTransferCount(), 0u);
}

}  // namespace
