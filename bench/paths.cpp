#include "bench/paths.h"

#include <commapi.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <usbdi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/kernel/kernel_host.h"
#include "platform/registry/registry_host.h"

namespace bench {

namespace {

// A burst that ends on a full packet is followed by a zero-length one; more
// than a few of those in a row mean the modem sends nothing but them.
constexpr int kZeroLengthReadsAllowed = 4;

// Returns false so that callers can set the reason and fail in one statement, e.g. why becomes
// "bare stack: PlugIn".
bool Failed(std::string& why, const char* path, const std::string& what) {
  why = std::string(path) + ": " + what;
  return false;
}

// Completion callback whose context is an event; setting it wakes the thread that waits on that
// event for the transfer.
DWORD SignalDone(LPVOID event) {
  SetEvent(static_cast<HANDLE>(event));
  return 0;
}

// Casts through a plain function pointer type before casting to F; callers test the result for
// null before use.
template <typename F>
F Entry(HMODULE module, const char16_t* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddressW(module, name)));
}

// Reads until 'text' holds 'until' followed by a line end, or gives up
// when the answer is too long or says NO CARRIER.
bool ReadAnswer(Path& path, const char* until, std::string& text) {
  // The test comes before each read, so an answer already complete in 'text' is accepted without
  // reading again; "\r\nCONNECT\r\n" matches because "\r\n" follows "CONNECT".
  for (;;) {
    const size_t at = text.find(until);
    if (at != std::string::npos && text.find("\r\n", at) != std::string::npos) return true;
    // The 4096-byte cap stops a modem that never stops talking; 'text' keeps what came so the
    // caller can show it.
    if (text.size() > 4096 || text.find("NO CARRIER") != std::string::npos) return false;
    uint8_t buf[512];
    const long got = path.Read(buf, sizeof(buf));
    // A stall (0) and an error (-1) both end the wait as failure.
    if (got <= 0) return false;
    text.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(got));
  }
}

bool SendCommand(Path& path, const char* command) {
  return path.Write(reinterpret_cast<const uint8_t*>(command), std::strlen(command));
}

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(value));
  return text;
}

std::string ModemState(const sim::ModemDevice& modem) {
  std::string text = std::string("modem: ") + (modem.InCall() ? "in a call" : "no call") +
                     (modem.InDataMode() ? ", data mode" : "") +
                     ", RTS " + (modem.Rts(0) ? "on" : "off") + "; stack: " +
                     std::to_string(usbhost::PendingTransferCount()) + " transfers pending";
  for (const std::string& complaint : modem.Complaints()) text += "; modem says: " + complaint;
  return text;
}

}  // namespace

// This is where PathSetup::paced reaches the USB host; both modem paths pass it in their
// PlugOptions.
usbhost::BusSpeed SpeedOf(const PathSetup& setup) {
  return setup.paced ? usbhost::BusSpeed::Auto : usbhost::BusSpeed::Unpaced;
}

// ---- BarePath -------------------------------------------------------------------

BarePath::~BarePath() {
  // Transfers are closed before their pipes and pipes before the unplug; the events are closed
  // last, after every transfer that could signal them.
  if (m_inTransfer) m_f->lpCloseTransfer(m_inTransfer);
  for (USB_PIPE p : {m_in, m_out}) {
    if (p) m_f->lpClosePipe(p);
  }
  if (m_id) usbhost::Unplug(m_id);
  usbhost::Shutdown();
  for (HANDLE e : {m_inDone, m_outDone}) {
    if (e) CloseHandle(e);
  }
}

bool BarePath::Open(const PathSetup& setup, std::string& why) {
  const char* name = "bare stack";
  // On any failing step, whatever was already made is left for the destructor to release.
  if (!usbhost::Initialize()) return Failed(why, name, "usbhost::Initialize");
  // Auto-reset events: one wait consumes one completion, so a completion never counts twice.
  m_inDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_outDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_inDone || !m_outDone) return Failed(why, name, "CreateEventW");
  sim::ModemOptions options;
  options.maxPacketSize = setup.packetSize;
  usbhost::PlugOptions plug;
  // Plugged in without a driver, so this path opens and owns the bulk pipes.
  plug.attachDriver = false;
  plug.speed = SpeedOf(setup);
  m_modem = std::make_shared<sim::ModemDevice>(options);
  m_id = usbhost::PlugIn(m_modem, plug);
  if (!m_id) return Failed(why, name, "PlugIn");
  USB_HANDLE dev = usbhost::DeviceHandle(m_id);
  LPCUSB_DEVICE info = m_f->lpGetDeviceInfo(dev);
  if (!info) return Failed(why, name, "GetDeviceInfo");
  const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
  // Only the first interface is searched, for the modem's bulk IN and OUT endpoint addresses.
  for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i) {
    const USB_ENDPOINT_DESCRIPTOR& ep = itf.lpEndpoints[i].Descriptor;
    if (ep.bEndpointAddress == sim::kModemBulkIn[0]) m_in = m_f->lpOpenPipe(dev, &ep);
    if (ep.bEndpointAddress == sim::kModemBulkOut[0]) m_out = m_f->lpOpenPipe(dev, &ep);
  }
  if (!m_in || !m_out) return Failed(why, name, "OpenPipe");
  // DTR and RTS up, as a port raises them when it is opened.
  USB_DEVICE_REQUEST lines{0x21, 0x22, 3, 0, 0};
  USB_TRANSFER t = m_f->lpIssueVendorTransfer(dev, nullptr, nullptr, 0, &lines, nullptr, 0);
  if (!t) return Failed(why, name, "SET_CONTROL_LINE_STATE");
  m_f->lpCloseTransfer(t);
  // The dial uses this path's own Write and Read, so the pipes are shown to work before any stream
  // starts.
  if (!SendCommand(*this, "ATD#777\r")) return Failed(why, name, "writing the dial command");
  std::string answer;
  if (!ReadAnswer(*this, "CONNECT", answer)) return Failed(why, name, "dial answer: " + answer);
  return true;
}

// Issues the OUT without waiting and waits up to kStallMs for SignalDone on m_outDone. A timeout
// closes the transfer and gives Stalled; a failed issue or an error status gives Failed; otherwise
// it gives Done with 'bytes' set.
BarePath::Moved BarePath::Send(const uint8_t* data, DWORD size, DWORD& bytes, DWORD& error) {
  bytes = 0;
  error = USB_NO_ERROR;
  USB_TRANSFER t = m_f->lpIssueBulkTransfer(m_out, SignalDone, m_outDone, USB_NO_WAIT, size,
                                            const_cast<uint8_t*>(data), 0);
  if (!t) return Moved::Failed;
  if (WaitForSingleObject(m_outDone, kStallMs) != WAIT_OBJECT_0) {
    m_f->lpCloseTransfer(t);  // withdraws it
    return Moved::Stalled;
  }
  const BOOL ok = m_f->lpGetTransferStatus(t, &bytes, &error);
  m_f->lpCloseTransfer(t);
  return ok && error == USB_NO_ERROR ? Moved::Done : Moved::Failed;
}

bool BarePath::Write(const uint8_t* data, size_t size) {
  DWORD done = 0, error = 0;
  const Moved moved = Send(data, static_cast<DWORD>(size), done, error);
  // A short transfer counts as a failure too; the message then reports how many bytes did go.
  if (moved == Moved::Done && done == size) return true;
  writeError = "bulk OUT of " + std::to_string(size) + " bytes: " +
               (moved == Moved::Stalled ? "not done after " + std::to_string(kStallMs) + " ms"
                                        : std::to_string(done) + " bytes, USB error " +
                                              std::to_string(error));
  return false;
}

// Fills m_inBuf[m_filling], one of two buffers. The one whose bytes Read is handing out (m_filled)
// is never the one the bus is writing into.
bool BarePath::IssueIn() {
  std::vector<uint8_t>& buf = m_inBuf[m_filling];
  buf.resize(kInRoom);
  // Whole packets only (kInRoom is a multiple of both sizes): a packet
  // larger than the room left would babble.
  m_inTransfer =
      m_f->lpIssueBulkTransfer(m_in, SignalDone, m_inDone,
                               USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK | USB_NO_WAIT, kInRoom,
                               buf.data(), 0);
  return m_inTransfer != nullptr;
}

long BarePath::Read(uint8_t* data, size_t size) {
  // Runs only once every byte of the current buffer is handed out. A zero-length completion leaves
  // m_have at 0 and goes round again; the fifth one in a row makes zeroLength 5, above the limit
  // of 4, and gives -1.
  for (int zeroLength = 0; m_pos == m_have; ++zeroLength) {
    if (zeroLength > kZeroLengthReadsAllowed) return -1;
    if (!m_inTransfer && !IssueIn()) return -1;
    // A stall leaves the transfer waiting; the next call goes on waiting.
    if (WaitForSingleObject(m_inDone, kStallMs) != WAIT_OBJECT_0) return 0;
    DWORD got = 0, error = USB_NO_ERROR;
    const BOOL ok = m_f->lpGetTransferStatus(m_inTransfer, &got, &error);
    m_f->lpCloseTransfer(m_inTransfer);
    m_inTransfer = nullptr;
    if (!ok || error != USB_NO_ERROR) return -1;
    // Swaps the buffers: if buffer 0 just completed, filled becomes 0, m_filling becomes 1, and
    // the next IN goes into buffer 1 while buffer 0 is copied out.
    const int filled = m_filling;
    m_filling ^= 1;
    // The next one goes on the bus before these bytes are handed on.
    if (!IssueIn()) return -1;
    m_filled = filled;
    m_pos = 0;
    m_have = got;
  }
  // Copies whatever is smaller, the request or the rest; 3000 bytes that arrive are handed to
  // 1024-byte reads as 1024, 1024 and 952.
  const DWORD n = static_cast<DWORD>(size < m_have - m_pos ? size : m_have - m_pos);
  std::memcpy(data, m_inBuf[m_filled].data() + m_pos, n);
  m_pos += n;
  return static_cast<long>(n);
}

std::string BarePath::State() { return ModemState(*m_modem); }

// ---- DriverPath -----------------------------------------------------------------

DriverPath::~DriverPath() {
  // Undoes Open in reverse: the port closes before the unplug, the driver is uninstalled before
  // its library is freed, and the registry is reset for the next case.
  if (m_port != INVALID_HANDLE_VALUE) CloseHandle(m_port);
  if (m_id) usbhost::Unplug(m_id);
  if (m_uninstall) m_uninstall();
  usbhost::Shutdown();
  if (m_driver) FreeLibrary(m_driver);
  registry_host::ResetRegistry();
}

bool DriverPath::Open(const PathSetup& setup, std::string& why) {
  const char* name = "driver";
  // The registry is reset first, so this case starts from the same state whatever ran before.
  registry_host::ResetRegistry();
  if (!usbhost::Initialize()) return Failed(why, name, "usbhost::Initialize");
  m_driver = LoadLibraryW(u"hallicor.dll");
  if (!m_driver) return Failed(why, name, "LoadLibrary: " + kernel_host::LastLoadLibraryError());
  auto install = Entry<LPUSB_INSTALL_DRIVER>(m_driver, u"USBInstallDriver");
  m_uninstall = Entry<LPUSB_UNINSTALL_DRIVER>(m_driver, u"USBUnInstallDriver");
  if (!install || !m_uninstall || !install(u"hallicor.dll")) {
    return Failed(why, name, "USBInstallDriver");
  }
  // A library without the port entries has no "COM2:" to measure yet.
  if (!GetProcAddressW(m_driver, u"COM_Open")) return false;
  sim::ModemOptions options;
  options.maxPacketSize = setup.packetSize;
  usbhost::PlugOptions plug;
  plug.speed = SpeedOf(setup);
  m_modem = std::make_shared<sim::ModemDevice>(options);
  m_id = usbhost::PlugIn(m_modem, plug);
  if (!m_id) return Failed(why, name, "PlugIn");
  // Share mode 0 opens the port exclusively.
  m_port = CreateFileW(u"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  if (m_port == INVALID_HANDLE_VALUE) {
    return Failed(why, name, "CreateFileW(COM2:) error " + std::to_string(GetLastError()));
  }
  // A read gives what has arrived and waits only for the first byte; a
  // write that cannot finish gives up.
  COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, kStallMs, 0, kStallMs};
  if (!SetCommTimeouts(m_port, &timeouts)) return Failed(why, name, "SetCommTimeouts");
  // RTS handshake on both sides: a reader that falls behind the port's
  // 2048-byte ring would otherwise lose what does not fit.
  DCB dcb;
  if (!GetCommState(m_port, &dcb)) return Failed(why, name, "GetCommState");
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  if (!SetCommState(m_port, &dcb)) return Failed(why, name, "SetCommState");
  std::string text;
  // AT&K3 asks the modem for RTS/CTS flow control, to match the handshake just set on the port.
  if (!SendCommand(*this, "AT&K3\r")) return Failed(why, name, "writing AT&K3");
  if (!ReadAnswer(*this, "OK", text)) return Failed(why, name, "AT&K3 answer: " + text);
  text.clear();
  if (!SendCommand(*this, "ATD#777\r")) return Failed(why, name, "writing the dial command");
  if (!ReadAnswer(*this, "CONNECT", text)) return Failed(why, name, "dial answer: " + text);
  return true;
}

// Keeps writing after partial writes; a call that moves zero bytes, or that fails short, ends it
// with writeError set.
bool DriverPath::Write(const uint8_t* data, size_t size) {
  while (size > 0) {
    DWORD done = 0;
    const BOOL ok = WriteFile(m_port, data, static_cast<DWORD>(size), &done, nullptr);
    if (done == 0 || (!ok && done < size)) {
      writeError = "WriteFile of " + std::to_string(size) + " bytes gave " +
                   (ok ? "TRUE" : "FALSE") + " after " + std::to_string(done) + ", error " +
                   std::to_string(GetLastError());
      return false;
    }
    data += done;
    size -= done;
  }
  return true;
}

// ClearCommError also clears the port's error flags; here it serves only the diagnostic text.
std::string DriverPath::State() {
  DWORD errors = 0;
  COMSTAT stat{};
  std::string port = "ClearCommError failed";
  if (ClearCommError(m_port, &errors, &stat)) {
    port = "port: " + std::to_string(stat.cbInQue) + " bytes to read, " +
           std::to_string(stat.cbOutQue) + " to send, errors 0x" + Hex(errors) +
           (stat.fCtsHold ? ", output held by CTS" : "");
  }
  return port + "; " + ModemState(*m_modem);
}

// Under the timeouts set in Open, a stall returns TRUE with got 0, so 0 means no byte came, as on
// the other paths.
long DriverPath::Read(uint8_t* data, size_t size) {
  DWORD got = 0;
  if (!ReadFile(m_port, data, static_cast<DWORD>(size), &got, nullptr)) return -1;
  return static_cast<long>(got);
}

// ---- PtyPath --------------------------------------------------------------------

namespace {

// Waits for 'events' on fd: true when they came, false after 'ms' or on an
// error.
bool Await(int fd, short events, int ms) {
  // An interrupted poll restarts with the full timeout.
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & events) != 0;
  }
}

// After an EAGAIN it waits up to kStallMs for room. A timed-out poll leaves errno at EAGAIN, which
// Write's message depends on.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!Await(fd, POLLOUT, static_cast<int>(kStallMs))) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Both ends are nonblocking, so every wait is bounded by poll in Await.
bool NonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

PtyPath::~PtyPath() {
  for (int fd : {m_master, m_slave}) {
    if (fd >= 0) close(fd);
  }
}

bool PtyPath::Open(const PathSetup& setup, std::string& why) {
  const char* name = "pty";
  if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0) {
    return Failed(why, name, std::string("openpty: ") + std::strerror(errno));
  }
  // Raw: no echo, no line editing, no output processing, so bytes cross
  // unchanged in both directions.
  termios raw{};
  if (tcgetattr(m_slave, &raw) != 0) return Failed(why, name, "tcgetattr");
  cfmakeraw(&raw);
  if (tcsetattr(m_slave, TCSANOW, &raw) != 0) return Failed(why, name, "tcsetattr");
  if (!NonBlocking(m_master) || !NonBlocking(m_slave)) return Failed(why, name, "O_NONBLOCK");
  // With echo, this path plays the far end itself inside Write.
  m_echo = setup.echo;
  return true;
}

namespace {

// Up to 'size' bytes of fd, waiting up to kStallMs for the first: > 0 the
// count, 0 none came, -1 an error.
long ReadSome(int fd, uint8_t* data, size_t size) {
  // A read returning 0 is treated as an error (-1), not a stall.
  for (;;) {
    const ssize_t n = read(fd, data, size);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return -1;
    if (!Await(fd, POLLIN, static_cast<int>(kStallMs))) return 0;
  }
}

}  // namespace

// Without echo, bytes go from the master to the slave, and Read takes them from the slave. With
// echo, Write also reads them on the slave and writes them back there, so they return on the
// master.
bool PtyPath::Write(const uint8_t* data, size_t size) {
  if (!WriteAll(m_master, data, size)) {
    writeError = std::string("write on the master: ") +
                 (errno == EAGAIN ? "no room for " + std::to_string(kStallMs) + " ms"
                                  : std::strerror(errno));
    return false;
  }
  // The far end's turn: what reached the slave goes back from there.
  uint8_t buf[512];
  // The echo is done in pieces of at most 512 bytes, so 4096 bytes take at least 8 reads, and it
  // finishes before Write returns. A timed round trip therefore includes the echo.
  for (size_t left = size; m_echo && left > 0;) {
    const long n = ReadSome(m_slave, buf, left < sizeof(buf) ? left : sizeof(buf));
    if (n <= 0 || !WriteAll(m_slave, buf, static_cast<size_t>(n))) {
      writeError = "the slave's echo failed";
      return false;
    }
    left -= static_cast<size_t>(n);
  }
  return true;
}

long PtyPath::Read(uint8_t* data, size_t size) {
  // Reads where the bytes end up: on the master when echoing, on the slave otherwise.
  return ReadSome(m_echo ? m_master : m_slave, data, size);
}

}  // namespace bench
