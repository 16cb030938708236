// The remote access service: a phone book in the registry, stored dial
// parameters (passwords in memory only), and dials that talk AT commands to
// the modem through the COM port file calls.
//
// Threads: a dial runs in its caller's thread; each connection that comes
// up gets a watcher thread (carrier and port failure); each hang-up a
// teardown thread. One lock guards the service's state; it is never held
// across a COM port or registry call that may block, except where noted.
// Teardown threads are joined by whoever comes next (a dial, a hang-up,
// Reset), never by themselves.
#include <ras.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ras/ras_host.h"

namespace {

using ras_host::Op;
using Clock = std::chrono::steady_clock;

// How long a dial waits for the final result of its dial command; SetDialTimeout changes it and
// Reset puts this value back.
constexpr DWORD kDefaultDialTimeoutMs = 60000;
// How long the init command may take to answer before the dial fails with ERROR_FROM_DEVICE.
constexpr DWORD kInitTimeoutMs = 2000;
// How long a dial waits after CONNECT for the carrier to show on the port.
constexpr DWORD kCarrierWaitMs = 2000;
// Each read returns as soon as bytes are there, else after this long, so a
// dial notices the deadline and a Reset in good time.
constexpr DWORD kReadSliceMs = 50;
// Used as the write total time-out in ConfigurePort, so a write that cannot finish gives up and
// Send reports a short write.
constexpr DWORD kWriteTimeoutMs = 2000;

// Phone book entries live under HKEY_CURRENT_USER as one subkey per entry name. The trailing
// backslash lets a path be built as kBookPath + name, and CheckName's ban on backslashes keeps
// each name one key level deep.
constexpr char16_t kBookPath[] = u"Comm\\RasBook\\";
// Modem settings live under HKEY_LOCAL_MACHINE as one subkey per device name, with Port, Init and
// DialPrefix text values.
constexpr char16_t kModemPath[] = u"ExtModems\\";
constexpr char16_t kEntryValue[] = u"Entry";
constexpr char16_t kUserValue[] = u"UserName";
// Used when the modem key has no Init or DialPrefix value at all.
constexpr char kDefaultInit[] = "AT&FE0V1&C1&D2";
constexpr char kDefaultDialPrefix[] = "ATDT";

// ---- text -----------------------------------------------------------------------

std::u16string CString(const WCHAR* s) {
  // A null pointer gives an empty string; otherwise units are copied up to the terminator.
  std::u16string out;
  if (s) {
    while (*s) out.push_back(*s++);
  }
  return out;
}

// A record's text field; nullopt when no terminator lies within it.
std::optional<std::u16string> FieldText(const WCHAR* field, size_t capacity) {
  // Scans at most `capacity` units, so a field that fills its whole array without a 0 is refused
  // rather than read past.
  for (size_t i = 0; i < capacity; ++i) {
    if (field[i] == 0) return std::u16string(field, i);
  }
  return std::nullopt;
}

// Clears the whole field, then copies at most capacity - 1 units, so the last unit stays 0: with
// capacity 5, "abcdef" is stored as "abcd".
void CopyField(WCHAR* field, size_t capacity, const std::u16string& text) {
  std::memset(field, 0, capacity * sizeof(WCHAR));
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(field, text.data(), n * sizeof(WCHAR));
}

// Registry names compare case-insensitively (ASCII and Latin-1); entry
// names follow their keys.
std::u16string Fold(const std::u16string& s) {
  std::u16string out = s;
  for (char16_t& c : out) {
    // Latin-1 capitals 0xC0..0xDE sit 0x20 below their small forms; 0xD7 (the multiplication sign)
    // is skipped. For example, 0xC4 becomes 0xE4.
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) c += 0x20;
  }
  return out;
}

bool EqualFolded(const std::u16string& a, const std::u16string& b) { return Fold(a) == Fold(b); }

// 0, or ERROR_INVALID_PARAMETER for a name no entry can have.
DWORD CheckName(const std::u16string& name, bool forSet) {
  // Reads accept an empty name, which LoadEntry answers with the default record; only a set needs
  // a real name.
  if (name.size() > RAS_MaxEntryName) return ERROR_INVALID_PARAMETER;
  if (forSet && name.empty()) return ERROR_INVALID_PARAMETER;
  // A backslash would reach a deeper registry key than the entry's own.
  if (name.find(u'\\') != std::u16string::npos) return ERROR_INVALID_PARAMETER;
  return 0;
}

// Commands are 8-bit text; anything outside ASCII cannot reach the modem.
std::optional<std::string> Ascii(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    // NUL and everything above 0x7E are refused, so "5551234" passes and any accented letter fails
    // the whole string.
    if (c == 0 || c > 0x7E) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// ---- registry -------------------------------------------------------------------

class Key {
 public:
  // Owns one registry handle and closes it when it goes out of scope; a failed Open or Create
  // leaves it null.
  ~Key() {
    if (m_key) RegCloseKey(m_key);
  }
  bool Open(HKEY root, const std::u16string& path) {
    // Read access only; callers use Create when they write.
    return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &m_key) == ERROR_SUCCESS;
  }
  // Returns the registry status itself (ERROR_SUCCESS is 0), so callers can hand a failure
  // straight back as their result.
  LONG Create(HKEY root, const std::u16string& path) {
    DWORD disposition = 0;
    return RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key,
                           &disposition);
  }
  HKEY get() const { return m_key; }

  // Queries twice: first for the size alone, then into a buffer of exactly that size. The type is
  // reported so callers can check it.
  bool Read(const char16_t* name, DWORD& type, std::vector<BYTE>& data) const {
    DWORD size = 0;
    if (RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
      return false;
    }
    data.assign(size, 0);
    return RegQueryValueExW(m_key, name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS;
  }
  std::optional<std::u16string> ReadText(const char16_t* name) const {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!Read(name, type, data) || type != REG_SZ) return std::nullopt;
    // Odd trailing bytes are dropped by the division, and the stored terminator(s) are stripped so
    // they do not become part of the text.
    std::u16string text(data.size() / sizeof(char16_t), 0);
    std::memcpy(text.data(), data.data(), text.size() * sizeof(char16_t));
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
  }

 private:
  HKEY m_key = nullptr;
};

// The record an empty entry name reads as: zeroed, sized, IP over PPP on a modem device.
RASENTRY DefaultEntry() {
  RASENTRY e;
  std::memset(&e, 0, sizeof(e));
  e.dwSize = sizeof(RASENTRY);
  e.dwfNetProtocols = RASNP_Ip;
  e.dwFramingProtocol = RASFP_Ppp;
  CopyField(e.szDeviceType, RAS_MaxDeviceType + 1, RASDT_Modem);
  return e;
}

// 0 with the entry's record, or ERROR_CANNOT_FIND_PHONEBOOK_ENTRY.
DWORD LoadEntry(const std::u16string& name, RASENTRY& entry) {
  // The empty name never touches the registry.
  if (name.empty()) {
    entry = DefaultEntry();
    return 0;
  }
  Key key;
  if (!key.Open(HKEY_CURRENT_USER, kBookPath + name)) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
  DWORD type = 0;
  std::vector<BYTE> data;
  // Anything but a binary value of exactly sizeof(RASENTRY) counts as no entry, so a record of
  // another layout is never copied in.
  if (!key.Read(kEntryValue, type, data) || type != REG_BINARY || data.size() != sizeof(RASENTRY)) {
    return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
  }
  std::memcpy(&entry, data.data(), sizeof(RASENTRY));
  return 0;
}

// Unlike LoadEntry, the empty name never counts as existing, so dial parameters cannot be stored
// or read for it.
bool EntryExists(const std::u16string& name) {
  RASENTRY e;
  return !name.empty() && LoadEntry(name, e) == 0;
}

// What a dial needs from the modem key: the port path for CreateFileW and the ASCII init and dial
// commands.
struct ModemConfig {
  std::u16string port;
  std::string init;
  std::string dialPrefix;
};

// The platform's modem configuration of a device name; 0 or
// ERROR_DEVICE_DOES_NOT_EXIST.
DWORD LoadModem(const std::u16string& deviceName, ModemConfig& config) {
  // A backslash would reach a different key, as with entry names.
  if (deviceName.empty() || deviceName.find(u'\\') != std::u16string::npos) {
    return ERROR_DEVICE_DOES_NOT_EXIST;
  }
  Key key;
  if (!key.Open(HKEY_LOCAL_MACHINE, kModemPath + deviceName)) return ERROR_DEVICE_DOES_NOT_EXIST;
  std::optional<std::u16string> port = key.ReadText(u"Port");
  // A modem without a non-empty Port value counts as absent.
  if (!port || port->empty()) return ERROR_DEVICE_DOES_NOT_EXIST;
  config.port = *port;
  std::optional<std::u16string> init = key.ReadText(u"Init");
  std::optional<std::u16string> prefix = key.ReadText(u"DialPrefix");
  // A missing value falls back to the default, but a value that is present and not ASCII makes the
  // whole device count as absent.
  std::optional<std::string> initText = init ? Ascii(*init) : std::string(kDefaultInit);
  std::optional<std::string> prefixText = prefix ? Ascii(*prefix) : std::string(kDefaultDialPrefix);
  if (!initText || !prefixText) return ERROR_DEVICE_DOES_NOT_EXIST;
  config.init = *initText;
  config.dialPrefix = *prefixText;
  return 0;
}

// ---- service state ------------------------------------------------------------------

// A stored password. Wiped before its memory goes back.
struct Secret {
  // Same length as RASDIALPARAMS::szPassword, so the whole field copies in one memcpy.
  std::array<WCHAR, PWLEN + 1> text{};
  Secret() = default;
  // No copies, so no second, unwiped copy of a password can exist.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }
  void Wipe() {
    // The writes go through a volatile pointer so the zeroing cannot be dropped as dead stores.
    volatile WCHAR* p = text.data();
    for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  }
};

// Recorded call bytes can hold a whole RASDIALPARAMS, password included; ClearCalls and Reset zero
// them before freeing.
void WipeBytes(std::vector<uint8_t>& bytes) {
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

// Shared by the dialing thread, the watcher, the teardown and the connection map; the shared_ptr
// keeps it alive until the last of them lets go.
struct Connection {
  // The value handed out as the HRASCONN.
  uintptr_t id = 0;
  HANDLE port = INVALID_HANDLE_VALUE;  // written by the dial before any other thread uses it
  std::atomic<bool> abort{false};      // a dial in progress gives up

  // Under Service::lock.
  RASCONNSTATE state = RASCS_OpenPort;
  DWORD error = 0;
  // True until Finish; while it is true, hang-up and status calls treat the handle as unknown.
  bool dialing = true;
  // Set by a hang-up or Reset; a dial that is still running starts its teardown in Finish.
  bool hangUpAsked = false;
  bool tearingDown = false;
  // Set by the watcher at the first carrier; only a carrier falling after this counts as a drop.
  bool carrierSeen = false;
  // Tells the watcher that a failing port call now comes from the teardown, not from the line.
  bool stopWatch = false;
  // The teardown keeps the connection visible until this many status queries have been answered;
  // copied from holdNext and zeroed by Reset.
  unsigned holdQueries = 0;

  std::thread watcher;   // joined by the teardown
  std::thread teardown;  // joined by ReapFinished
};

// All members are used only under `lock`; `cv` is notified for carrier seen, drops, answered held
// queries, connections leaving the map, and Reset's aborts.
struct Service {
  std::mutex lock;
  std::condition_variable cv;
  std::map<uintptr_t, std::shared_ptr<Connection>> connections;
  // Filled at the end of Teardown and emptied by ReapFinished, which joins each thread.
  std::vector<std::shared_ptr<Connection>> finished;  // teardown done, thread not joined
  // Ids start here and grow by 4 per dial that gets one, so the first handle is 0x52A50000 and the
  // second 0x52A50004; a handle is never null.
  uintptr_t nextId = 0x52A50000;
  // Memory only: passwords are never written to the registry, and each is wiped when erased or
  // replaced.
  std::map<std::u16string, std::unique_ptr<Secret>> passwords;  // by folded entry name

  // Each API call with its arguments and result, in call order; Calls returns a copy.
  std::vector<ras_host::Call> calls;
  // Per operation, a queue of codes; each call of that operation takes the front one and returns
  // it without doing its work.
  std::map<Op, std::deque<DWORD>> failNext;
  // One dial takes this failure. Without a handle it returns at once; with one it hands out a
  // handle whose connection ends with the code.
  bool failDial = false;
  DWORD failDialCode = 0;
  bool failDialWithHandle = false;
  // The next answerCount status calls return answerCode before looking at their arguments.
  DWORD answerCode = 0;
  unsigned answerCount = 0;
  // The next reportCount successful status answers show this state and error instead of the
  // connection's own.
  DWORD reportState = 0;
  DWORD reportError = 0;
  unsigned reportCount = 0;
  // The hold that the next teardown to start takes over; it applies to one teardown only.
  unsigned holdNext = 0;
  DWORD dialTimeoutMs = kDefaultDialTimeoutMs;
};

// Never destroyed: a connection may outlive main (a program that exits with
// the line up), and its threads must not meet a destroyed service.
Service& S() {
  // Deliberately leaked, so no destructor runs at exit.
  static Service* service = new Service;
  return *service;
}

HRASCONN ToHandle(uintptr_t id) { return reinterpret_cast<HRASCONN>(id); }
uintptr_t FromHandle(HRASCONN h) { return reinterpret_cast<uintptr_t>(h); }

ras_host::Call NewCall(Op op) {
  ras_host::Call call;
  call.op = op;
  return call;
}

// Takes the lock itself, so callers must not hold it.
void Record(ras_host::Call&& call) {
  std::lock_guard<std::mutex> l(S().lock);
  S().calls.push_back(std::move(call));
}

// An operation with no queue, or with an empty one, gives false and leaves `code` untouched.
bool TakeFailNext(Op op, DWORD& code) {
  std::lock_guard<std::mutex> l(S().lock);
  auto it = S().failNext.find(op);
  if (it == S().failNext.end() || it->second.empty()) return false;
  code = it->second.front();
  it->second.pop_front();
  return true;
}

template <typename T>
std::vector<uint8_t> Bytes(const T* record, size_t size = sizeof(T)) {
  if (!record) return {};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(record);
  return std::vector<uint8_t>(p, p + size);
}

// Joins the teardown threads that have finished. Outside the lock.
void ReapFinished() {
  // Swapping the list out under the lock lets the joins run without it. A connection is added to
  // `finished` only at the end of Teardown, so each join waits at most for that thread to return.
  std::vector<std::shared_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> l(S().lock);
    done.swap(S().finished);
  }
  for (auto& c : done) {
    if (c->teardown.joinable()) c->teardown.join();
  }
}

// ---- teardown and watching ------------------------------------------------------------

void Teardown(std::shared_ptr<Connection> c) {
  // Runs on its own thread; it may block on the port close and on held status queries.
  if (c->port != INVALID_HANDLE_VALUE) {
    // &D2 on the modem ends the call; the close releases a watcher still
    // waiting, and without an answer from the modem the DTR request gives
    // up within its own 2 s.
    EscapeCommFunction(c->port, CLRDTR);
    CloseHandle(c->port);
  }
  // Joined after the close, which ends the watcher's WaitCommEvent; the watcher then sees
  // stopWatch and returns quietly.
  if (c->watcher.joinable()) c->watcher.join();
  std::unique_lock<std::mutex> l(S().lock);
  // Held queries keep the connection in the map, showing RASCS_Disconnected, until status calls
  // count holdQueries down to 0.
  S().cv.wait(l, [&] { return c->holdQueries == 0; });
  // From here on the handle is unknown to hang-up and status calls.
  S().connections.erase(c->id);
  S().finished.push_back(c);
  // Wakes Reset, which waits for the connection map to empty.
  S().cv.notify_all();
}

// Caller holds the lock. The state turns to RASCS_Disconnected at once, so status shows the
// hang-up before the port is even closed. For example, after HoldTeardown(2) and a hang-up, the
// handle answers two more status queries before it goes away.
void StartTeardownLocked(const std::shared_ptr<Connection>& c) {
  c->hangUpAsked = true;
  c->abort = true;
  c->tearingDown = true;
  c->stopWatch = true;
  c->state = RASCS_Disconnected;
  c->holdQueries = S().holdNext;
  S().holdNext = 0;
  c->teardown = std::thread(Teardown, c);
}

// The first cause wins: a connection already disconnected or being torn down keeps its state and
// error.
void DropLocked(Connection& c) {
  if (c.tearingDown || c.state == RASCS_Disconnected) return;
  c.state = RASCS_Disconnected;
  c.error = ERROR_PORT_DISCONNECTED;
  S().cv.notify_all();
}

// The carrier falling after it was seen, or the port failing (the modem
// unplugged), drops the connection. A wait released by the teardown ends
// the watch without a word.
void Watch(std::shared_ptr<Connection> c) {
  // Each round reads the modem lines, then blocks until the carrier changes; the EV_RLSD mask set
  // in ConfigurePort keeps a change that happens between the two calls.
  for (;;) {
    DWORD status = 0;
    // Called outside the lock because it may block on the port.
    const BOOL ok = GetCommModemStatus(c->port, &status);
    {
      std::lock_guard<std::mutex> l(S().lock);
      // Checked after the port call, so a failure caused by the teardown's close ends the watch
      // without a drop.
      if (c->stopWatch) return;
      if (!ok) {
        DropLocked(*c);
        return;
      }
      // MS_RLSD_ON is the carrier detect line.
      if (status & MS_RLSD_ON) {
        if (!c->carrierSeen) {
          c->carrierSeen = true;
          S().cv.notify_all();
        }
      } else if (c->carrierSeen) {
        DropLocked(*c);
        return;
      }
    }
    DWORD events = 0;
    // On a port opened without overlapped I/O this blocks until the carrier changes; a failure is
    // either the teardown's close or a lost port.
    if (!WaitCommEvent(c->port, &events, nullptr)) {
      std::lock_guard<std::mutex> l(S().lock);
      if (!c->stopWatch) DropLocked(*c);
      return;
    }
  }
}

// ---- dialing -----------------------------------------------------------------------------

DWORD PortError(DWORD lastError) {
  // A removed device or a dead handle is a lost port; any other failure is the modem's fault.
  return lastError == ERROR_DEVICE_REMOVED || lastError == ERROR_INVALID_HANDLE
             ? ERROR_PORT_DISCONNECTED
             : ERROR_FROM_DEVICE;
}

// A connection never leaves RASCS_Disconnected, so a drop or hang-up during the dial is not
// overwritten by the dial's later steps.
void SetState(Connection& c, RASCONNSTATE state) {
  std::lock_guard<std::mutex> l(S().lock);
  if (c.state != RASCS_Disconnected) c.state = state;
}

// A short write, e.g. when the write time-out expires, counts as a device error.
DWORD Send(Connection& c, const std::string& command) {
  DWORD written = 0;
  if (!WriteFile(c.port, command.data(), static_cast<DWORD>(command.size()), &written, nullptr)) {
    return PortError(GetLastError());
  }
  return written == command.size() ? 0 : ERROR_FROM_DEVICE;
}

// Exact matches only, plus CONNECT with a suffix such as "CONNECT 33600"; echoes and lines like
// "RING" are not final.
bool IsFinal(const std::string& line) {
  static const char* const kFinal[] = {"OK", "ERROR", "BUSY", "NO CARRIER", "NO ANSWER",
                                       "NO DIALTONE", "CONNECT"};
  for (const char* f : kFinal) {
    if (line == f) return true;
  }
  return line.rfind("CONNECT ", 0) == 0;
}

enum class Answer { kLine, kTimeout, kPortFailed, kAborted };

// Reads until a final result line (echoed commands and other lines are
// skipped), the time-out, a port failure or an abort.
Answer AwaitResult(Connection& c, DWORD ms, std::string& result, DWORD& error) {
  // Fixed once, so bytes that keep arriving cannot stretch the wait.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::string pending;
  for (;;) {
    size_t start = 0;
    // Splits on CR or LF alone. The empty lines a "\r\n" leaves are not final and are skipped:
    // "AT&F\r\r\nOK\r\n" yields the echo, an empty line, then "OK".
    for (size_t i = 0; i < pending.size(); ++i) {
      if (pending[i] != '\r' && pending[i] != '\n') continue;
      std::string line = pending.substr(start, i - start);
      start = i + 1;
      if (IsFinal(line)) {
        result = line;
        return Answer::kLine;
      }
    }
    // Only a trailing partial line is kept for the next read.
    pending.erase(0, start);
    // Abort and deadline are checked between reads; each read returns within about kReadSliceMs,
    // so a Reset is noticed quickly.
    if (c.abort) return Answer::kAborted;
    if (Clock::now() >= deadline) return Answer::kTimeout;
    char buf[256];
    DWORD n = 0;
    if (!ReadFile(c.port, buf, sizeof(buf), &n, nullptr)) {
      error = PortError(GetLastError());
      return Answer::kPortFailed;
    }
    // n may be 0 when a read slice ended with no bytes.
    pending.append(buf, n);
  }
}

// 0 for a connection, else the error its result line stands for.
DWORD DialResult(const std::string& line) {
  if (line == "CONNECT" || line.rfind("CONNECT ", 0) == 0) return 0;
  if (line == "BUSY") return ERROR_LINE_BUSY;
  if (line == "NO CARRIER") return ERROR_NO_CARRIER;
  if (line == "NO ANSWER") return ERROR_NO_ANSWER;
  if (line == "NO DIALTONE") return ERROR_NO_DIALTONE;
  return ERROR_FROM_DEVICE;  // ERROR, or an OK where a connection was asked for
}

// Ends a dial that got its port: the handle goes back to the caller. A
// Reset that came meanwhile gets its teardown now.
DWORD Finish(const std::shared_ptr<Connection>& c, DWORD code) {
  // A failure marks the connection disconnected with that code unless a drop or teardown came
  // first; a success that was dropped meanwhile returns the drop's error instead.
  std::lock_guard<std::mutex> l(S().lock);
  c->dialing = false;
  if (code != 0 && c->state != RASCS_Disconnected) {
    c->state = RASCS_Disconnected;
    c->error = code;
  } else if (code == 0 && c->state == RASCS_Disconnected) {
    code = c->error;  // dropped while the dial finished
  }
  // Only a Reset can ask this while dialing, since a hang-up refuses a dialing handle.
  if (c->hangUpAsked && !c->tearingDown) StartTeardownLocked(c);
  return code;
}

// Gives up a dial before its handle went out.
void Forget(const std::shared_ptr<Connection>& c) {
  // No port was opened and no handle went out, so removing the entry is all there is; the notify
  // wakes a Reset waiting for the map to empty.
  std::lock_guard<std::mutex> l(S().lock);
  S().connections.erase(c->id);
  S().cv.notify_all();
}

DWORD ConfigurePort(HANDLE port) {
  DCB dcb;
  std::memset(&dcb, 0, sizeof(dcb));
  dcb.DCBlength = sizeof(DCB);
  if (!GetCommState(port, &dcb)) return PortError(GetLastError());
  // 115200 baud, 8 data bits, no parity, one stop bit; the other DCB fields keep the port's
  // current values.
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  if (!SetCommState(port, &dcb)) return PortError(GetLastError());
  // With the read interval and multiplier at MAXDWORD, ReadFile returns at once when bytes are
  // waiting and otherwise waits up to kReadSliceMs for one; writes give up after kWriteTimeoutMs.
  COMMTIMEOUTS t = {MAXDWORD, MAXDWORD, kReadSliceMs, 0, kWriteTimeoutMs};
  if (!SetCommTimeouts(port, &t)) return PortError(GetLastError());
  // From here on a carrier change is kept for the watcher, even one that
  // comes before it starts.
  if (!SetCommMask(port, EV_RLSD)) return PortError(GetLastError());
  // DTR is raised here so that clearing it in Teardown hangs up a modem set to &D2.
  if (!EscapeCommFunction(port, SETDTR) || !EscapeCommFunction(port, SETRTS)) {
    return PortError(GetLastError());
  }
  // Drops stale input, so the first result read belongs to the init command.
  if (!PurgeComm(port, PURGE_RXCLEAR)) return PortError(GetLastError());
  return 0;
}

// Validates the parameters, the entry and the modem before any connection exists, so these
// failures return with no handle.
DWORD Dial(const RASDIALPARAMS& params, HRASCONN& handle) {
  std::optional<std::u16string> entryName = FieldText(params.szEntryName, RAS_MaxEntryName + 1);
  if (!entryName || CheckName(*entryName, false) != 0) return ERROR_INVALID_PARAMETER;
  RASENTRY entry;
  if (DWORD r = LoadEntry(*entryName, entry)) return r;
  std::optional<std::u16string> type = FieldText(entry.szDeviceType, RAS_MaxDeviceType + 1);
  std::optional<std::u16string> device = FieldText(entry.szDeviceName, RAS_MaxDeviceName + 1);
  // The device type must be the modem type, compared case-insensitively.
  if (!type || !device || !EqualFolded(*type, RASDT_Modem)) return ERROR_DEVICE_DOES_NOT_EXIST;
  ModemConfig modem;
  if (DWORD r = LoadModem(*device, modem)) return r;
  std::optional<std::u16string> number = FieldText(params.szPhoneNumber, RAS_MaxPhoneNumber + 1);
  if (!number) return ERROR_INVALID_PARAMETER;
  // An empty number in the parameters falls back to the entry's own number.
  if (number->empty()) {
    number = FieldText(entry.szLocalPhoneNumber, RAS_MaxPhoneNumber + 1);
    if (!number) return ERROR_INVALID_PARAMETER;
  }
  std::optional<std::string> digits = Ascii(*number);
  if (!digits) return ERROR_INVALID_PARAMETER;

  bool failDial = false;
  bool failWithHandle = false;
  DWORD failCode = 0;
  auto c = std::make_shared<Connection>();
  {
    std::lock_guard<std::mutex> l(S().lock);
    // The one-shot dial failure is used up here, by whichever dial comes next.
    if (S().failDial) {
      failDial = true;
      failWithHandle = S().failDialWithHandle;
      failCode = S().failDialCode;
      S().failDial = false;
    }
    if (failDial && !failWithHandle) return failCode;
    // Registered before the port opens, so a Reset during the open finds the connection and can
    // abort it.
    c->id = S().nextId;
    S().nextId += 4;
    S().connections[c->id] = c;
  }

  // Share mode 0 asks for the port alone; another holder gives ERROR_SHARING_VIOLATION, reported
  // as ERROR_PORT_NOT_AVAILABLE.
  c->port = CreateFileW(modem.port.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, 0, nullptr);
  // An injected failure with a handle goes on even when the port did not open; Teardown skips the
  // close for an invalid port.
  if (c->port == INVALID_HANDLE_VALUE && !failDial) {
    const DWORD error = GetLastError();
    Forget(c);
    return error == ERROR_SHARING_VIOLATION ? ERROR_PORT_NOT_AVAILABLE
                                            : ERROR_DEVICE_DOES_NOT_EXIST;
  }
  // RasDial writes this back even when the dial then fails, so the caller can hang up the failed
  // connection.
  handle = ToHandle(c->id);
  if (failDial) {
    SetState(*c, RASCS_PortOpened);
    return Finish(c, failCode);
  }
  SetState(*c, RASCS_PortOpened);
  if (DWORD r = ConfigurePort(c->port)) return Finish(c, r);

  SetState(*c, RASCS_ConnectDevice);
  std::string line;
  DWORD error = 0;
  // Every command ends with a carriage return.
  if (DWORD r = Send(*c, modem.init + "\r")) return Finish(c, r);
  switch (AwaitResult(*c, kInitTimeoutMs, line, error)) {
    case Answer::kLine:
      // Any other final line, ERROR for instance, fails the dial.
      if (line != "OK") return Finish(c, ERROR_FROM_DEVICE);
      break;
    case Answer::kTimeout: return Finish(c, ERROR_FROM_DEVICE);
    case Answer::kPortFailed: return Finish(c, error);
    case Answer::kAborted: return Finish(c, ERROR_PORT_DISCONNECTED);
  }
  // For example "ATDT" + "5551234" + "\r".
  if (DWORD r = Send(*c, modem.dialPrefix + *digits + "\r")) return Finish(c, r);
  DWORD timeout;
  {
    // Read under the lock because SetDialTimeout may change it from another thread.
    std::lock_guard<std::mutex> l(S().lock);
    timeout = S().dialTimeoutMs;
  }
  switch (AwaitResult(*c, timeout, line, error)) {
    case Answer::kLine:
      if (DWORD r = DialResult(line)) return Finish(c, r);
      break;
    // No final line in time is reported as no answer.
    case Answer::kTimeout: return Finish(c, ERROR_NO_ANSWER);
    case Answer::kPortFailed: return Finish(c, error);
    case Answer::kAborted: return Finish(c, ERROR_PORT_DISCONNECTED);
  }

  SetState(*c, RASCS_DeviceConnected);
  SetState(*c, RASCS_AllDevicesConnected);
  {
    std::unique_lock<std::mutex> l(S().lock);
    // Started under the lock; wait_for releases the lock while waiting, so the watcher can set
    // carrierSeen and notify.
    c->watcher = std::thread(Watch, c);
    // The carrier notice travels its own pipe and may trail the CONNECT
    // line; a modem that never reports it is taken as connected.
    S().cv.wait_for(l, std::chrono::milliseconds(kCarrierWaitMs), [&] {
      // Stops early on the carrier, on a drop, or on an abort from Reset.
      return c->carrierSeen || c->state == RASCS_Disconnected || c->abort;
    });
  }
  // No link protocol runs here: authentication and projection pass at once.
  for (RASCONNSTATE s : {RASCS_Authenticate, RASCS_Authenticated, RASCS_Projected,
                         RASCS_Connected}) {
    SetState(*c, s);
  }
  // An abort that came during the carrier wait turns the success into ERROR_PORT_DISCONNECTED.
  return Finish(c, c->abort ? ERROR_PORT_DISCONNECTED : 0);
}

}  // namespace

// ---- the calls ------------------------------------------------------------------------------

DWORD RasGetEntryProperties(LPCWSTR lpszPhonebook, LPCWSTR lpszEntry, LPRASENTRY lpRasEntry,
                            LPDWORD lpdwEntryInfoSize, LPBYTE lpbDeviceInfo,
                            LPDWORD lpdwDeviceInfoSize) {
  // The arguments are recorded as they came in, before any check, and the result is recorded on
  // every path.
  ras_host::Call call = NewCall(Op::kGetEntry);
  call.phonebookNull = lpszPhonebook == nullptr;
  call.entry = CString(lpszEntry);
  call.size = lpdwEntryInfoSize ? *lpdwEntryInfoSize : 0;
  if (lpRasEntry && lpdwEntryInfoSize) {
    // Copies no more than the caller said its buffer holds.
    call.record = Bytes(lpRasEntry, std::min<size_t>(*lpdwEntryInfoSize, sizeof(RASENTRY)));
  }
  call.deviceInfoNull = lpbDeviceInfo == nullptr;
  call.deviceInfoSize = lpdwDeviceInfoSize ? *lpdwDeviceInfoSize : 0;

  auto result = [&]() -> DWORD {
    DWORD code = 0;
    if (TakeFailNext(Op::kGetEntry, code)) return code;
    if (!lpszEntry || !lpdwEntryInfoSize) return ERROR_INVALID_PARAMETER;
    if (lpbDeviceInfo && !lpdwDeviceInfoSize) return ERROR_INVALID_PARAMETER;
    if (DWORD r = CheckName(call.entry, false)) return r;
    // A null buffer or a short size is the size query: the needed size goes back with
    // ERROR_BUFFER_TOO_SMALL.
    if (!lpRasEntry || *lpdwEntryInfoSize < sizeof(RASENTRY)) {
      *lpdwEntryInfoSize = sizeof(RASENTRY);
      return ERROR_BUFFER_TOO_SMALL;
    }
    if (lpRasEntry->dwSize != sizeof(RASENTRY)) return ERROR_INVALID_SIZE;
    RASENTRY entry;
    if (DWORD r = LoadEntry(call.entry, entry)) return r;
    std::memcpy(lpRasEntry, &entry, sizeof(entry));
    *lpdwEntryInfoSize = sizeof(RASENTRY);
    // No device information is ever returned, so its size is reported as 0.
    if (lpdwDeviceInfoSize) *lpdwDeviceInfoSize = 0;
    return 0;
  }();
  call.result = result;
  Record(std::move(call));
  return result;
}

DWORD RasSetEntryProperties(LPCWSTR lpszPhonebook, LPCWSTR lpszEntry, LPRASENTRY lpRasEntry,
                            DWORD dwEntryInfoSize, LPBYTE lpbDeviceInfo,
                            DWORD dwDeviceInfoSize) {
  // Records the arguments as RasGetEntryProperties does; a queued failure code skips every check
  // below.
  ras_host::Call call = NewCall(Op::kSetEntry);
  call.phonebookNull = lpszPhonebook == nullptr;
  call.entry = CString(lpszEntry);
  call.size = dwEntryInfoSize;
  call.record = Bytes(lpRasEntry, std::min<size_t>(dwEntryInfoSize, sizeof(RASENTRY)));
  call.deviceInfoNull = lpbDeviceInfo == nullptr;
  call.deviceInfoSize = dwDeviceInfoSize;

  auto result = [&]() -> DWORD {
    DWORD code = 0;
    if (TakeFailNext(Op::kSetEntry, code)) return code;
    if (!lpszEntry || !lpRasEntry) return ERROR_INVALID_PARAMETER;
    // A device info size without a buffer is refused; device info itself is never stored.
    if (!lpbDeviceInfo && dwDeviceInfoSize != 0) return ERROR_INVALID_PARAMETER;
    if (DWORD r = CheckName(call.entry, true)) return r;
    // Both the stated size and the record's own dwSize must be exactly sizeof(RASENTRY).
    if (dwEntryInfoSize != sizeof(RASENTRY) || lpRasEntry->dwSize != sizeof(RASENTRY)) {
      return ERROR_INVALID_SIZE;
    }
    // Each text field that a later read or dial uses must hold a terminator within its array.
    if (!FieldText(lpRasEntry->szLocalPhoneNumber, RAS_MaxPhoneNumber + 1) ||
        !FieldText(lpRasEntry->szDeviceType, RAS_MaxDeviceType + 1) ||
        !FieldText(lpRasEntry->szDeviceName, RAS_MaxDeviceName + 1)) {
      return ERROR_INVALID_PARAMETER;
    }
    Key key;
    // Creates the entry's key if needed; a registry error is returned as it is.
    if (LONG r = key.Create(HKEY_CURRENT_USER, kBookPath + call.entry)) return static_cast<DWORD>(r);
    // Writes the whole record as given, so a later LoadEntry reads back exactly these bytes.
    return static_cast<DWORD>(RegSetValueExW(key.get(), kEntryValue, 0, REG_BINARY,
                                             reinterpret_cast<const BYTE*>(lpRasEntry),
                                             sizeof(RASENTRY)));
  }();
  call.result = result;
  Record(std::move(call));
  return result;
}

DWORD RasSetEntryDialParams(LPCWSTR lpszPhonebook, LPRASDIALPARAMS lpRasDialParams,
                            BOOL fRemovePassword) {
  ras_host::Call call = NewCall(Op::kStoreParams);
  call.phonebookNull = lpszPhonebook == nullptr;
  // The recorded bytes include the password field; ClearCalls and Reset wipe them.
  call.record = Bytes(lpRasDialParams);
  call.flag = fRemovePassword;
  if (lpRasDialParams) {
    // A name without a terminator is recorded as empty.
    call.entry = FieldText(lpRasDialParams->szEntryName, RAS_MaxEntryName + 1).value_or(u"");
  }

  auto result = [&]() -> DWORD {
    DWORD code = 0;
    if (TakeFailNext(Op::kStoreParams, code)) return code;
    if (!lpRasDialParams) return ERROR_INVALID_PARAMETER;
    if (lpRasDialParams->dwSize != sizeof(RASDIALPARAMS)) return ERROR_INVALID_SIZE;
    std::optional<std::u16string> name =
        FieldText(lpRasDialParams->szEntryName, RAS_MaxEntryName + 1);
    std::optional<std::u16string> user = FieldText(lpRasDialParams->szUserName, UNLEN + 1);
    if (!name || !user || CheckName(*name, false) != 0 ||
        !FieldText(lpRasDialParams->szPassword, PWLEN + 1)) {
      return ERROR_INVALID_PARAMETER;
    }
    // Parameters can be stored only for an entry that already exists.
    if (!EntryExists(*name)) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    Key key;
    if (LONG r = key.Create(HKEY_CURRENT_USER, kBookPath + *name)) return static_cast<DWORD>(r);
    // The user name is stored with its terminator; the password never reaches the registry.
    if (LONG r = RegSetValueExW(key.get(), kUserValue, 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(user->c_str()),
                                static_cast<DWORD>((user->size() + 1) * sizeof(WCHAR)))) {
      return static_cast<DWORD>(r);
    }
    std::lock_guard<std::mutex> l(S().lock);
    // Removing a password that was never stored does nothing; storing replaces the old Secret,
    // whose destructor wipes it.
    if (fRemovePassword) {
      S().passwords.erase(Fold(*name));
    } else {
      auto secret = std::make_unique<Secret>();
      // Copies the whole field, terminator and trailing units included.
      std::memcpy(secret->text.data(), lpRasDialParams->szPassword, sizeof(secret->text));
      S().passwords[Fold(*name)] = std::move(secret);
    }
    return 0;
  }();
  call.result = result;
  Record(std::move(call));
  return result;
}

DWORD RasGetEntryDialParams(LPCWSTR lpszPhonebook, LPRASDIALPARAMS lpRasDialParams,
                            LPBOOL lpfPassword) {
  ras_host::Call call = NewCall(Op::kGetParams);
  call.phonebookNull = lpszPhonebook == nullptr;
  call.record = Bytes(lpRasDialParams);
  if (lpRasDialParams) {
    call.entry = FieldText(lpRasDialParams->szEntryName, RAS_MaxEntryName + 1).value_or(u"");
  }

  auto result = [&]() -> DWORD {
    DWORD code = 0;
    if (TakeFailNext(Op::kGetParams, code)) return code;
    if (!lpRasDialParams || !lpfPassword) return ERROR_INVALID_PARAMETER;
    if (lpRasDialParams->dwSize != sizeof(RASDIALPARAMS)) return ERROR_INVALID_SIZE;
    std::optional<std::u16string> name =
        FieldText(lpRasDialParams->szEntryName, RAS_MaxEntryName + 1);
    if (!name || CheckName(*name, false) != 0) return ERROR_INVALID_PARAMETER;
    if (!EntryExists(*name)) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    Key key;
    std::u16string user;
    // A missing or non-text user value reads as an empty name.
    if (key.Open(HKEY_CURRENT_USER, kBookPath + *name)) user = key.ReadText(kUserValue).value_or(u"");
    // The phone number and the password always come back empty; `lpfPassword` only says whether a
    // password is stored.
    CopyField(lpRasDialParams->szPhoneNumber, RAS_MaxPhoneNumber + 1, u"");
    CopyField(lpRasDialParams->szUserName, UNLEN + 1, user);
    CopyField(lpRasDialParams->szPassword, PWLEN + 1, u"");
    std::lock_guard<std::mutex> l(S().lock);
    *lpfPassword = S().passwords.count(Fold(*name)) ? TRUE : FALSE;
    return 0;
  }();
  call.result = result;
  Record(std::move(call));
  return result;
}

DWORD RasDial(LPRASDIALEXTENSIONS lpRasDialExtensions, LPCWSTR lpszPhonebook,
              LPRASDIALPARAMS lpRasDialParams, DWORD dwNotifierType, LPVOID lpvNotifier,
              LPHRASCONN lphRasConn) {
  // Joins teardowns that finished since the last dial, hang-up or Reset.
  ReapFinished();
  ras_host::Call call = NewCall(Op::kDial);
  call.phonebookNull = lpszPhonebook == nullptr;
  call.record = Bytes(lpRasDialParams);
  if (lpRasDialParams) {
    call.entry = FieldText(lpRasDialParams->szEntryName, RAS_MaxEntryName + 1).value_or(u"");
  }
  call.notifierType = dwNotifierType;
  call.notifierNull = lpvNotifier == nullptr;
  call.extensionsNull = lpRasDialExtensions == nullptr;

  HRASCONN handle = nullptr;
  auto result = [&]() -> DWORD {
    DWORD code = 0;
    if (TakeFailNext(Op::kDial, code)) return code;
    if (!lpRasDialParams || !lphRasConn) return ERROR_INVALID_PARAMETER;
    // Synchronous dials only; the handle variable must start empty.
    if (lpRasDialExtensions || lpvNotifier || *lphRasConn) return ERROR_INVALID_PARAMETER;
    if (lpRasDialParams->dwSize != sizeof(RASDIALPARAMS)) return ERROR_INVALID_SIZE;
    return Dial(*lpRasDialParams, handle);
  }();
  // The caller's variable is written only when a handle went out.
  if (lphRasConn && handle) *lphRasConn = handle;
  call.handle = handle;
  call.result = result;
  Record(std::move(call));
  return result;
}

// Returns as soon as the teardown has started; the port is closed on the teardown's own thread.
DWORD RasHangUp(HRASCONN hRasConn) {
  ReapFinished();
  ras_host::Call call = NewCall(Op::kHangUp);
  call.handle = hRasConn;
  auto result = [&]() -> DWORD {
    DWORD code = 0;
    if (TakeFailNext(Op::kHangUp, code)) return code;
    std::lock_guard<std::mutex> l(S().lock);
    auto it = S().connections.find(FromHandle(hRasConn));
    // A dial still in progress has not handed its handle out.
    if (it == S().connections.end() || it->second->dialing) return ERROR_INVALID_HANDLE;
    // A second hang-up while the teardown runs succeeds without starting another.
    if (!it->second->tearingDown) StartTeardownLocked(it->second);
    return 0;
  }();
  call.result = result;
  Record(std::move(call));
  return result;
}

// Queued failures come first, then injected answers, then argument checks.
DWORD RasGetConnectStatus(HRASCONN hRasConn, LPRASCONNSTATUS lpRasConnStatus) {
  ras_host::Call call = NewCall(Op::kStatus);
  call.handle = hRasConn;
  call.record = Bytes(lpRasConnStatus);
  auto result = [&]() -> DWORD {
    DWORD code = 0;
    if (TakeFailNext(Op::kStatus, code)) return code;
    std::lock_guard<std::mutex> l(S().lock);
    // Each injected answer uses one count and ignores the arguments entirely.
    if (S().answerCount > 0) {
      --S().answerCount;
      return S().answerCode;
    }
    if (!lpRasConnStatus) return ERROR_INVALID_PARAMETER;
    if (lpRasConnStatus->dwSize != sizeof(RASCONNSTATUS)) return ERROR_INVALID_SIZE;
    auto it = S().connections.find(FromHandle(hRasConn));
    // An unknown handle, or one whose dial has not returned, is refused.
    if (it == S().connections.end() || it->second->dialing) return ERROR_INVALID_HANDLE;
    Connection& c = *it->second;
    lpRasConnStatus->rasconnstate = c.state;
    lpRasConnStatus->dwError = c.error;
    // Injected states replace the real values only for a valid handle and a well-formed record.
    if (S().reportCount > 0) {
      --S().reportCount;
      lpRasConnStatus->rasconnstate = static_cast<RASCONNSTATE>(S().reportState);
      lpRasConnStatus->dwError = S().reportError;
    }
    // Each query answered during a held teardown counts the hold down and wakes the waiting
    // Teardown.
    if (c.tearingDown && c.holdQueries > 0) {
      --c.holdQueries;
      S().cv.notify_all();
    }
    return 0;
  }();
  call.result = result;
  Record(std::move(call));
  return result;
}

// ---- host controls ------------------------------------------------------------------------------

namespace ras_host {

// Returned as a copy, so the caller may keep it while calls go on.
std::vector<Call> Calls() {
  std::lock_guard<std::mutex> l(S().lock);
  return S().calls;
}

void ClearCalls() {
  std::lock_guard<std::mutex> l(S().lock);
  // Recorded records may hold passwords, so they are zeroed before the memory is freed.
  for (Call& c : S().calls) WipeBytes(c.record);
  S().calls.clear();
}

void FailNext(Op op, DWORD code) {
  std::lock_guard<std::mutex> l(S().lock);
  // Codes for one operation queue up in order: two FailNext calls fail the next two calls of that
  // operation.
  S().failNext[op].push_back(code);
}

// Replaces any injected dial failure not yet used.
void FailNextDial(DWORD code, bool withHandle) {
  std::lock_guard<std::mutex> l(S().lock);
  S().failDial = true;
  S().failDialCode = code;
  S().failDialWithHandle = withHandle;
}

// Replaces any earlier setting; n = 0 turns it off.
void ReportStatus(DWORD state, DWORD error, unsigned n) {
  std::lock_guard<std::mutex> l(S().lock);
  S().reportState = state;
  S().reportError = error;
  S().reportCount = n;
}

// Replaces any earlier setting; n = 0 turns it off.
void AnswerStatus(DWORD code, unsigned n) {
  std::lock_guard<std::mutex> l(S().lock);
  S().answerCode = code;
  S().answerCount = n;
}

void HoldTeardown(unsigned statusQueries) {
  std::lock_guard<std::mutex> l(S().lock);
  // Used by the next teardown that starts, then zeroed.
  S().holdNext = statusQueries;
}

void SetDialTimeout(DWORD ms) {
  std::lock_guard<std::mutex> l(S().lock);
  S().dialTimeoutMs = ms;
}

// Ends every connection and returns only when all of them are gone and their threads joined, then
// clears passwords, calls and settings.
void Reset() {
  {
    std::unique_lock<std::mutex> l(S().lock);
    S().failNext.clear();
    S().failDial = false;
    S().answerCount = 0;
    S().reportCount = 0;
    S().holdNext = 0;
    for (auto& [id, c] : S().connections) {
      // Holds are released first so that no teardown waits for status queries that will never
      // come.
      c->holdQueries = 0;
      if (c->tearingDown) continue;
      c->hangUpAsked = true;
      c->abort = true;
      // A dial in progress is only told to abort; its own Finish starts the teardown, or it
      // forgets itself if it had no handle yet.
      if (!c->dialing) StartTeardownLocked(c);
    }
    S().cv.notify_all();
    // The map empties as each Teardown or Forget erases its connection, and both notify.
    S().cv.wait(l, [] { return S().connections.empty(); });
  }
  // Run after the lock is released, since it takes the lock itself.
  ReapFinished();
  std::lock_guard<std::mutex> l(S().lock);
  // Each Secret wipes its password as it is destroyed.
  S().passwords.clear();
  for (Call& c : S().calls) WipeBytes(c.record);
  S().calls.clear();
  S().dialTimeoutMs = kDefaultDialTimeoutMs;
}

// Includes dials still in progress and connections whose teardown has not finished.
size_t ConnectionCount() {
  std::lock_guard<std::mutex> l(S().lock);
  return S().connections.size();
}

}  // namespace ras_host
