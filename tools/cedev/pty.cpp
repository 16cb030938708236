// cedev pty COMn: one port of the simulated modem as a Linux
// pseudo-terminal, for picocom, minicom, socat or pppd.
//
// - The pty's path is the first line on standard output (--link also makes
//   a symbolic link to it); everything else goes to standard error.
// - cedev keeps a slave descriptor of its own open: the master then never
//   reports a hang-up of its own, the slave's settings stay, and the loop
//   does not spin while no client is there. inotify tells when a client
//   opens or closes the slave's path; after a close, cedev looks whether
//   any other process still holds the slave (/proc/*/fd). When none does,
//   the far side hung up and cedev ends (exit 0). SIGINT, SIGTERM and
//   SIGHUP end it too (exit 0); the port failing ends it with exit 1.
// - DTR and RTS go on when the bridge is up and off when it ends. The
//   slave's settings are polled: a change of speed or stop bits goes to the
//   port with SetCommState; speed 0 (B0) drops DTR and RTS, as a serial
//   line's hang-up does, and a speed again raises them. Linux ptys force 8
//   data bits without parity, so those two never change from the pty side;
//   breaks and the client's modem lines do not cross.
// - Nothing the client writes is dropped while it is there: the port's
//   flow control holds the pty side back instead (see Bridge).
#include "tools/cedev/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "tools/boot/boot.h"
#include "tools/cedev/stop_signal.h"

namespace cedev {

namespace {

struct Speed {
  speed_t code;
  DWORD baud;
};
const Speed kSpeeds[] = {
    {B0, 0},           {B50, 50},           {B75, 75},           {B110, 110},
    {B134, 134},       {B150, 150},         {B200, 200},         {B300, 300},
    {B600, 600},       {B1200, 1200},       {B1800, 1800},       {B2400, 2400},
    {B4800, 4800},     {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},   {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
    {B500000, 500000}, {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000},
    {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
    {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

DWORD BaudOf(speed_t code) {
  for (const Speed& s : kSpeeds) {
    if (s.code == code) return s.baud;
  }
  return 0;
}

speed_t CodeOf(DWORD baud) {
  for (const Speed& s : kSpeeds) {
    if (s.baud == baud) return s.code;
  }
  return B115200;
}

// The line settings a pty carries.
struct Line {
  DWORD baud = 0;  // 0: B0, "hang up"
  BYTE byteSize = 8;
  BYTE parity = NOPARITY;
  BYTE stopBits = ONESTOPBIT;
  bool operator==(const Line&) const = default;
};

Line LineOf(const termios& t) {
  Line l;
  l.baud = BaudOf(cfgetospeed(&t));
  switch (t.c_cflag & CSIZE) {
    case CS5: l.byteSize = 5; break;
    case CS6: l.byteSize = 6; break;
    case CS7: l.byteSize = 7; break;
    default: l.byteSize = 8; break;
  }
  if (t.c_cflag & PARENB) {
    bool odd = (t.c_cflag & PARODD) != 0;
    if (t.c_cflag & CMSPAR) {
      l.parity = odd ? MARKPARITY : SPACEPARITY;
    } else {
      l.parity = odd ? ODDPARITY : EVENPARITY;
    }
  }
  l.stopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
  return l;
}

std::string LineText(const Line& l) {
  static const char kParity[] = "NOEMS";
  return std::to_string(l.baud) + " " + std::to_string(l.byteSize) +
         kParity[l.parity < 5 ? l.parity : 0] + (l.stopBits == TWOSTOPBITS ? "2" : "1");
}

// Both directions move up to 16 KiB a call.
constexpr size_t kBufferSize = 16 * 1024;
// How far the pty is read ahead of the port while the client reads what
// the port sends: past it the client's writes wait, as on a serial line.
constexpr size_t kReadAhead = 4 * kBufferSize;
// While the client does not read, the pty is read ahead up to this much.
// A client blocked in its own write to the pty does not read until that
// write is done (socat writes a whole block of 8 KiB before it reads again,
// and a pty gives at most 4 KiB a read); the loopback then fills, the port
// takes nothing more, and client and bridge would wait on each other for
// good. Taking the client's bytes ends its write, so that it reads again.
constexpr size_t kReadAheadMost = 256 * 1024 * 1024;
// How often waiting threads look at their stop conditions.
constexpr int kPollMs = 50;
// After the hang-up, how long a port write may stay stuck before the
// client's last bytes are given up.
constexpr std::chrono::milliseconds kLastWrite{2000};

// Moves the bytes between the pty's master and the port, each direction
// on threads of its own, so that neither waits on the other:
// - ReadPty reads the master into the backlog (kReadAhead, or while the
//   client does not read kReadAheadMost);
// - WritePort writes the backlog to the port. Its writes have no time-out:
//   the port's flow control holds one as long as it must, and nothing read
//   from the pty is dropped while a client is there. (A write that timed
//   out would report only what its finished transfers moved, not what the
//   one it withdrew already had, so writing the rest again would send some
//   bytes twice.) Should a write return early, the rest goes again;
// - ReadPort copies what the port receives to the master, which is
//   non-blocking: a pty nobody reads holds the bytes here (and the port's
//   flow control the rest) without blocking the thread past a stop.
// Start, Finish and Stop are called by one thread; Failure by any.
class Bridge {
 public:
  // The names only label the failure lines.
  Bridge(HANDLE port, std::string portName, int master, std::string ptyName)
      : m_port(port),
        m_portName(std::move(portName)),
        m_master(master),
        m_ptyName(std::move(ptyName)) {}
  ~Bridge() { Stop(); }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void Start() {
    m_ptyReader = std::thread([this] { ReadPty(); });
    m_portWriter = std::thread([this] { WritePort(); });
    m_portReader = std::thread([this] { ReadPort(); });
  }

  // The client hung up: what it wrote before still goes to the port, then
  // every thread ends. With nobody left to read the pty, the port may hold
  // its input for good: a write stuck for kLastWrite is ended, and the rest
  // given up, as it is on a stop request. Returns the bytes given up.
  size_t Finish() {
    {
      std::lock_guard<std::mutex> l(m_lock);
      m_ending = true;
    }
    m_cv.notify_all();
    {
      std::unique_lock<std::mutex> l(m_lock);
      unsigned long long seen = m_written;
      auto last = std::chrono::steady_clock::now();
      while (m_portWriter.joinable() && !m_writerDone) {
        m_cv.wait_for(l, std::chrono::milliseconds(kPollMs));
        const auto now = std::chrono::steady_clock::now();
        if (m_written != seen) {
          seen = m_written;
          last = now;
        } else if (now - last >= kLastWrite || StopRequested()) {
          m_givingUp = true;
          AbortWriteLocked(l);
        }
      }
    }
    Stop();
    // What the reader left in the pty when the writer gave up counts too.
    size_t unread = 0;
    char buf[4096];
    for (ssize_t n; (n = read(m_master, buf, sizeof(buf))) > 0;) unread += static_cast<size_t>(n);
    std::lock_guard<std::mutex> l(m_lock);
    return m_unsent + m_backlogBytes + unread;
  }

  // Every thread ends now; a port write in progress is cut short.
  void Stop() {
    std::unique_lock<std::mutex> l(m_lock);
    m_stop = true;
    m_cv.notify_all();
    AbortWriteLocked(l);
    l.unlock();
    for (std::thread* t : {&m_ptyReader, &m_portWriter, &m_portReader}) {
      if (t->joinable()) t->join();
    }
  }

  // The first thing that went wrong, as a line to print; empty if none.
  std::string Failure() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_failure;
  }

  bool PortFailed() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_portFailed;
  }

 private:
  void FailLocked(const std::string& line) {
    if (m_failure.empty()) m_failure = line;
  }

  void Fail(const std::string& line) {
    std::lock_guard<std::mutex> l(m_lock);
    FailLocked(line);
  }

  void FailPortLocked(const char* what, DWORD error) {
    m_portFailed = true;
    FailLocked(m_portName + " " + what + " failed (error " + std::to_string(error) + ")");
  }

  void FailPty(const char* what) {
    Fail(m_ptyName + " " + what + " failed: " + std::strerror(errno));
  }

  // Ends the writer's port write. The abort only ends a write already
  // waiting: repeated until the writer is out, as it may be just about to
  // call WriteFile (m_stop or m_givingUp is set, so it calls no more).
  void AbortWriteLocked(std::unique_lock<std::mutex>& l) {
    while (m_portWriter.joinable() && !m_writerDone) {
      l.unlock();
      PurgeComm(m_port, PURGE_TXABORT);
      l.lock();
      m_cv.wait_for(l, std::chrono::milliseconds(20), [this] { return m_writerDone; });
    }
  }

  bool Stopping() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_stop;
  }

  bool RoomLocked() const {
    return m_backlogBytes < (m_clientHeld ? kReadAheadMost : kReadAhead);
  }

  void ReadPty() {
    std::string buf(kBufferSize, '\0');
    for (;;) {
      bool ending;
      {
        std::unique_lock<std::mutex> l(m_lock);
        m_cv.wait(l, [this] { return m_stop || m_writerDone || m_givingUp || RoomLocked(); });
        if (m_stop || m_writerDone || m_givingUp) break;
        // Taken before the poll: an empty pty after the hang-up was seen
        // means the client's last bytes were all read.
        ending = m_ending;
      }
      struct pollfd p = {m_master, POLLIN, 0};
      int ready = poll(&p, 1, ending ? 0 : kPollMs);
      ssize_t got = 0;
      if (ready > 0) got = read(m_master, buf.data(), buf.size());
      if (got > 0) {
        {
          std::lock_guard<std::mutex> l(m_lock);
          m_backlog.emplace_back(buf.data(), static_cast<size_t>(got));
          m_backlogBytes += static_cast<size_t>(got);
        }
        m_cv.notify_all();
        continue;
      }
      if ((ready < 0 || got < 0) && errno != EAGAIN && errno != EINTR) {
        FailPty("read");
        break;
      }
      if (ending) break;
    }
    {
      std::lock_guard<std::mutex> l(m_lock);
      m_ptyDone = true;
    }
    m_cv.notify_all();
  }

  void WritePort() {
    std::string chunk;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(m_lock);
        m_cv.wait(l, [this] { return m_stop || m_ptyDone || !m_backlog.empty(); });
        if (m_stop || m_backlog.empty()) break;
        // The pty's reads are small (a few KiB): joined up to a buffer.
        chunk.clear();
        while (!m_backlog.empty() && chunk.size() + m_backlog.front().size() <= kBufferSize) {
          chunk += m_backlog.front();
          m_backlogBytes -= m_backlog.front().size();
          m_backlog.pop_front();
        }
      }
      m_cv.notify_all();
      if (!WriteChunk(chunk)) break;
    }
    {
      std::lock_guard<std::mutex> l(m_lock);
      m_writerDone = true;
    }
    m_cv.notify_all();
  }

  // Writes until the port took the whole chunk; false when stopped, when
  // the port failed, or when the bytes are given up after the hang-up.
  bool WriteChunk(const std::string& chunk) {
    size_t done = 0;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_stop) return false;
        if (m_givingUp) {
          m_unsent = chunk.size() - done;
          return false;
        }
      }
      if (done == chunk.size()) return true;
      const DWORD want = static_cast<DWORD>(chunk.size() - done);
      DWORD wrote = 0;
      const BOOL ok = WriteFile(m_port, chunk.data() + done, want, &wrote, nullptr);
      const DWORD error = ok ? 0 : GetLastError();
      wrote = std::min(wrote, want);
      done += wrote;
      {
        std::lock_guard<std::mutex> l(m_lock);
        m_written += wrote;
      }
      m_cv.notify_all();
      if (!ok && !Stopping()) {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_givingUp) continue;
        FailPortLocked("write", error);
        return false;
      }
    }
  }

  void SetClientHeld(bool held) {
    {
      std::lock_guard<std::mutex> l(m_lock);
      m_clientHeld = held;
    }
    m_cv.notify_all();
  }

  void ReadPort() {
    std::string buf(kBufferSize, '\0');
    bool held = false;
    while (!Stopping()) {
      DWORD got = 0;
      if (!ReadFile(m_port, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
        const DWORD error = GetLastError();
        std::lock_guard<std::mutex> l(m_lock);
        if (!m_stop) FailPortLocked("read", error);
        break;
      }
      size_t done = 0;
      while (done < got && !Stopping()) {
        ssize_t n = write(m_master, buf.data() + done, got - done);
        if (n > 0) {
          done += static_cast<size_t>(n);
          if (held) SetClientHeld(held = false);
        } else if (n < 0 && errno == EAGAIN) {
          if (!held) SetClientHeld(held = true);
          struct pollfd p = {m_master, POLLOUT, 0};
          poll(&p, 1, kPollMs);
        } else if (n == 0 || errno != EINTR) {
          FailPty("write");
          return;
        }
      }
    }
  }

  const HANDLE m_port;
  const std::string m_portName;
  const int m_master;
  const std::string m_ptyName;

  mutable std::mutex m_lock;
  std::condition_variable m_cv;
  // Read from the pty, not yet taken by the writer: the reads as they came.
  std::deque<std::string> m_backlog;
  size_t m_backlogBytes = 0;
  bool m_clientHeld = false;  // the pty takes no more of the port's bytes
  unsigned long long m_written = 0;  // bytes the port took
  size_t m_unsent = 0;        // what the writer gave up of its last chunk
  bool m_ending = false;      // the client hung up
  bool m_givingUp = false;    // after it, the port took nothing for kLastWrite
  bool m_stop = false;
  bool m_ptyDone = false;     // ReadPty adds nothing more
  bool m_writerDone = false;  // WritePort ended
  std::string m_failure;
  bool m_portFailed = false;

  std::thread m_ptyReader;
  std::thread m_portWriter;
  std::thread m_portReader;
};

class Pty {
 public:
  ~Pty() {
    if (!m_linkPath.empty()) {
      char target[256] = {};
      ssize_t n = readlink(m_linkPath.c_str(), target, sizeof(target) - 1);
      if (n > 0 && m_slavePath == std::string(target, static_cast<size_t>(n))) {
        unlink(m_linkPath.c_str());
      }
    }
    if (m_inotify >= 0) close(m_inotify);
    if (m_slave >= 0) close(m_slave);
    if (m_master >= 0) close(m_master);
  }

  bool Open(DWORD baud, std::string& error) {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
      error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    char path[128] = {};
    if (ptsname_r(m_master, path, sizeof(path)) != 0) {
      error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    m_slavePath = path;
    m_slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0) {
      error = "cannot open " + m_slavePath + ": " + std::strerror(errno);
      return false;
    }
    // A new slave is cooked (echo, CR/LF translation): raw, as a serial
    // line, at the port's rate.
    termios t{};
    tcgetattr(m_slave, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, CodeOf(baud));
    cfsetospeed(&t, CodeOf(baud));
    tcsetattr(m_slave, TCSANOW, &t);
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    // Our own open above comes before the watch: only clients count.
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0 || inotify_add_watch(m_inotify, path, IN_OPEN | IN_CLOSE) < 0) {
      error = std::string("cannot watch the pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  // A symbolic link to the slave; an existing link is replaced, anything
  // else is left alone.
  bool Link(const std::string& linkPath, std::string& error) {
    struct stat st {};
    if (lstat(linkPath.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        error = "--link: " + linkPath + " exists and is not a symbolic link";
        return false;
      }
      unlink(linkPath.c_str());
    }
    if (symlink(m_slavePath.c_str(), linkPath.c_str()) != 0) {
      error = "--link: cannot create " + linkPath + ": " + std::strerror(errno);
      return false;
    }
    m_linkPath = linkPath;
    return true;
  }

  // True once a client that opened the pty has closed it and no other
  // process holds the slave any more. The inotify events only say when to
  // look: the kernel merges an event identical to the last one still
  // unread (two opens in a row come as one), so they cannot be counted.
  bool HungUp() {
    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    bool closed = false;
    for (;;) {
      ssize_t n = read(m_inotify, buf, sizeof(buf));
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(p);
        if (e->mask & IN_OPEN) m_everOpened = true;
        if (e->mask & IN_CLOSE) closed = true;
        p += sizeof(struct inotify_event) + e->len;
      }
    }
    return m_everOpened && closed && !HeldByOthers();
  }

  bool Settings(termios& t) const { return tcgetattr(m_slave, &t) == 0; }

  int Master() const { return m_master; }
  int Inotify() const { return m_inotify; }
  const std::string& SlavePath() const { return m_slavePath; }

 private:
  // Whether a process other than this one has the slave open: every
  // descriptor under /proc is compared by device number. Processes whose
  // descriptors cannot be read (another user's) count as not holding it.
  bool HeldByOthers() const {
    struct stat slave {};
    if (fstat(m_slave, &slave) != 0) return false;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    const std::string self = std::to_string(getpid());
    bool held = false;
    while (!held) {
      struct dirent* pe = readdir(proc);
      if (pe == nullptr) break;
      if (pe->d_name[0] < '0' || pe->d_name[0] > '9' || self == pe->d_name) continue;
      const std::string fdDir = std::string("/proc/") + pe->d_name + "/fd";
      DIR* fds = opendir(fdDir.c_str());
      if (fds == nullptr) continue;
      while (struct dirent* fe = readdir(fds)) {
        struct stat st {};
        if (fe->d_name[0] == '.' || stat((fdDir + "/" + fe->d_name).c_str(), &st) != 0) continue;
        if (S_ISCHR(st.st_mode) && st.st_rdev == slave.st_rdev) {
          held = true;
          break;
        }
      }
      closedir(fds);
    }
    closedir(proc);
    return held;
  }

  int m_master = -1;
  int m_slave = -1;
  int m_inotify = -1;
  std::string m_slavePath;
  std::string m_linkPath;
  bool m_everOpened = false;
};

// The pty's settings, passed on to the port when they change, and the
// port's DTR and RTS: on while a client may be there, off at speed 0 (the
// pty's hang-up) and when the bridge closes the port.
class LineFollower {
 public:
  LineFollower(HANDLE port, std::string portName, const Line& start)
      : m_port(port), m_portName(std::move(portName)), m_applied(start), m_seen(start) {}

  // On, RTS is the receive ring's handshake: the port holds its input back
  // while cedev is behind, where without it the ring would overrun and
  // lose bytes. Off, the handshake is let go and RTS dropped.
  void SetLines(bool on, const std::string& why) {
    m_lines = on;
    bool ok = true;
    DWORD error = 0;
    auto step = [&](BOOL done) {
      if (!done && ok) {
        ok = false;
        error = GetLastError();
      }
    };
    step(EscapeCommFunction(m_port, on ? SETDTR : CLRDTR));
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    BOOL got = GetCommState(m_port, &dcb);
    step(got);
    if (got) {
      dcb.fRtsControl = on ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
      step(SetCommState(m_port, &dcb));
    }
    if (!on) step(EscapeCommFunction(m_port, CLRRTS));
    Report(ok, error, std::string("DTR and RTS ") + (on ? "on" : "off") + why);
  }

  void Check(const termios& t) {
    Line now = LineOf(t);
    if (now == m_seen) return;
    m_seen = now;
    if (now.baud == 0) {
      if (m_lines) SetLines(false, " (the pty's speed is 0)");
      return;
    }
    if (!m_lines) SetLines(true, "");
    if (now == m_applied) return;
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    BOOL ok = GetCommState(m_port, &dcb);
    if (ok) {
      dcb.BaudRate = now.baud;
      dcb.ByteSize = now.byteSize;
      dcb.Parity = now.parity;
      dcb.StopBits = now.stopBits;
      ok = SetCommState(m_port, &dcb);
    }
    if (ok) m_applied = now;
    Report(ok, ok ? 0 : GetLastError(), "line settings " + LineText(now));
  }

 private:
  void Report(bool ok, DWORD error, const std::string& what) {
    if (ok) {
      std::fprintf(stderr, "cedev: %s %s\n", m_portName.c_str(), what.c_str());
    } else {
      std::fprintf(stderr, "cedev: %s %s failed (error %u)\n", m_portName.c_str(),
                   what.c_str(), error);
    }
  }

  HANDLE m_port;
  std::string m_portName;
  Line m_applied;
  Line m_seen;
  bool m_lines = false;
};

}  // namespace

int RunPty(const Options& options) {
  InstallStopSignals();
  SimulatedDevice device;
  Failure failure;
  bool started = device.Start(options.boot, failure);
  HANDLE port = started ? device.OpenPort(options.port, failure) : INVALID_HANDLE_VALUE;
  if (port == INVALID_HANDLE_VALUE) {
    // Bad use is one line; anything else shows what the driver said first.
    if (failure.code != kExitUsage) DriverLog(stderr, "").Finish();
    std::fprintf(stderr, "cedev: %s\n", failure.line.c_str());
    return failure.code;
  }
  device.RelayDebugOutput();
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  // Reads return what is there, waiting at most kPollMs for a first byte;
  // writes have no time-out (see Bridge).
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = kPollMs;
  if (!SetCommTimeouts(port, &timeouts) || !GetCommState(port, &dcb)) {
    std::fprintf(stderr, "cedev: setting up %s failed (error %u)\n", options.port.c_str(),
                 GetLastError());
    CloseHandle(port);
    return kExitFailed;
  }

  int code = kExitOk;
  {
    Pty pty;
    std::string error;
    if (!pty.Open(dcb.BaudRate, error) ||
        (!options.linkPath.empty() && !pty.Link(options.linkPath, error))) {
      std::fprintf(stderr, "cedev: %s\n", error.c_str());
      CloseHandle(port);
      return options.linkPath.empty() ? kExitFailed : kExitUsage;
    }
    termios t{};
    pty.Settings(t);
    LineFollower follower(port, options.port, LineOf(t));
    // The bridge is the terminal behind the port: ready from now on.
    follower.SetLines(true, "");

    std::printf("%s\n", pty.SlavePath().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "cedev: %s is at %s%s; ends when the client hangs up, or on Ctrl-C\n",
                 options.port.c_str(), pty.SlavePath().c_str(),
                 options.linkPath.empty() ? "" : (" (" + options.linkPath + ")").c_str());

    Bridge bridge(port, options.port, pty.Master(), pty.SlavePath());
    bridge.Start();
    for (;;) {
      if (!bridge.Failure().empty()) break;
      struct pollfd fds[2] = {{pty.Inotify(), POLLIN, 0}, {StopFd(), POLLIN, 0}};
      poll(fds, 2, kPollMs);
      if (StopRequested()) break;
      // Settings before a hang-up: a client that drops DTR on its way out
      // sets B0 and then closes.
      if (pty.Settings(t)) follower.Check(t);
      if (pty.HungUp()) {
        std::fprintf(stderr, "cedev: the client closed %s\n", pty.SlavePath().c_str());
        if (size_t unsent = bridge.Finish()) {
          std::fprintf(stderr, "cedev: %s took nothing more for 2 s after the hang-up: the "
                       "client's last %zu bytes are dropped\n", options.port.c_str(), unsent);
        }
        break;
      }
    }
    bridge.Stop();
    const std::string failed = bridge.Failure();
    if (!failed.empty()) {
      std::fprintf(stderr, "cedev: %s\n", failed.c_str());
      code = kExitFailed;
    }
    if (!bridge.PortFailed()) follower.SetLines(false, " (closing)");
  }
  CloseHandle(port);
  device.Shutdown();
  return boot::ExitCodeWithOutput(device, "cedev", code);
}

}  // namespace cedev
