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
// - The slave's settings are polled: a change of speed or stop bits goes to
//   the port with SetCommState; speed 0 (B0) drops DTR and a speed again
//   raises it. Linux ptys force 8 data bits without parity, so those two
//   never change from the pty side; breaks and modem lines do not cross.
#include "tools/cedev/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tools/boot/boot.h"
#include "tools/cedev/port_io.h"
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

// Port to pty: the master is non-blocking, so a pty nobody reads holds the
// bytes here (and the port's flow control holds the rest) without blocking
// the thread past a stop.
void PortToPty(HANDLE port, int master, const std::atomic<bool>& stop,
               std::atomic<bool>& failed, std::atomic<DWORD>& error) {
  char buf[1024];
  while (!stop.load()) {
    DWORD got = 0;
    if (!ReadFile(port, buf, sizeof(buf), &got, nullptr)) {
      error = GetLastError();
      failed = true;
      return;
    }
    size_t done = 0;
    while (done < got && !stop.load()) {
      ssize_t n = write(master, buf + done, got - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        struct pollfd p = {master, POLLOUT, 0};
        poll(&p, 1, 50);
      } else {
        error = 0;
        failed = true;
        return;
      }
    }
  }
}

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

// The pty's settings, passed on to the port when they change.
class LineFollower {
 public:
  LineFollower(HANDLE port, std::string portName, const Line& start)
      : m_port(port), m_portName(std::move(portName)), m_applied(start), m_seen(start) {}

  void Check(const termios& t) {
    Line now = LineOf(t);
    if (now == m_seen) return;
    m_seen = now;
    if (now.baud == 0) {
      if (m_dtr) {
        m_dtr = false;
        Report(EscapeCommFunction(m_port, CLRDTR), "DTR off (the pty's speed is 0)");
      }
      return;
    }
    if (!m_dtr) {
      m_dtr = true;
      Report(EscapeCommFunction(m_port, SETDTR), "DTR on");
    }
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
    Report(ok, "line settings " + LineText(now));
  }

 private:
  void Report(BOOL ok, const std::string& what) {
    if (ok) {
      std::fprintf(stderr, "cedev: %s %s\n", m_portName.c_str(), what.c_str());
    } else {
      std::fprintf(stderr, "cedev: %s %s failed (error %u)\n", m_portName.c_str(),
                   what.c_str(), GetLastError());
    }
  }

  HANDLE m_port;
  std::string m_portName;
  Line m_applied;
  Line m_seen;
  bool m_dtr = true;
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
  if (!SetPollingTimeouts(port, 50) || !GetCommState(port, &dcb)) {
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

    std::printf("%s\n", pty.SlavePath().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "cedev: %s is at %s%s; ends when the client hangs up, or on Ctrl-C\n",
                 options.port.c_str(), pty.SlavePath().c_str(),
                 options.linkPath.empty() ? "" : (" (" + options.linkPath + ")").c_str());

    std::atomic<bool> stop{false};
    std::atomic<bool> portFailed{false};
    std::atomic<DWORD> portError{0};
    std::thread toPty([&] { PortToPty(port, pty.Master(), stop, portFailed, portError); });

    char buf[1024];
    for (;;) {
      if (portFailed.load()) {
        std::fprintf(stderr, "cedev: %s failed (error %u)\n", options.port.c_str(),
                     portError.load());
        code = kExitFailed;
        break;
      }
      struct pollfd fds[3] = {
          {pty.Master(), POLLIN, 0}, {pty.Inotify(), POLLIN, 0}, {StopFd(), POLLIN, 0}};
      int n = poll(fds, 3, 50);
      if (StopRequested()) break;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        ssize_t got = read(pty.Master(), buf, sizeof(buf));
        if (got > 0) {
          DWORD werror = 0;
          DWORD written = 0;
          if (!WriteAll(port, std::string(buf, static_cast<size_t>(got)), werror, written)) {
            std::fprintf(stderr, "cedev: writing to %s failed (error %u)\n",
                         options.port.c_str(), werror);
          }
        }
      }
      // Settings before a hang-up: a client that drops DTR on its way out
      // sets B0 and then closes.
      if (pty.Settings(t)) follower.Check(t);
      if (pty.HungUp()) {
        std::fprintf(stderr, "cedev: the client closed %s\n", pty.SlavePath().c_str());
        break;
      }
    }
    stop = true;
    toPty.join();
  }
  CloseHandle(port);
  device.Shutdown();
  return code;
}

}  // namespace cedev
