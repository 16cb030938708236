/*
 * Runs one fuzz input from start to end against the emulated USB stack and the driver. Boot starts
 * the stack, installs and loads the driver and starts the run watchdog. Run decodes the device and
 * takes a SystemChecks baseline; a Session then plugs the scripted device in, opens every port it
 * makes, plays the script's steps, unplugs and closes. Calls that may block run on up to four
 * background threads, and Leave waits them out, reporting a hang after five seconds. Afterwards
 * the result's problems are any pending transfers plus the leaks SystemChecks reports, less those
 * that the descriptors themselves explain (Excuses).
 */
#include "tests/fuzz/hostile_run.h"

#include <commapi.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/devmgr/devmgr_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/registry/registry_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "sim/scripted_device.h"
#include "tests/fuzz/hostile_input.h"
#include "tools/boot/system_checks.h"

// A fault inside a completion routine is caught by the routine's fault
// guard, as on the device; here it must reach the sanitizer's report
// instead, so the guard's handler is not let in. The fuzz build links the
// shared sanitizer run-time after libFuzzer's C++ library, which
// intercepts nothing.
#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_ASAN 1
#endif
#endif
#ifdef HOSTILE_ASAN
// AddressSanitizer reads these options at start-up: a fault handler the program installs does not
// replace its own, and its link-order check is off.
extern "C" const char* __asan_default_options() {
  return "allow_user_segv_handler=0:verify_asan_link_order=0";
}
#endif

namespace hostile {

namespace {

using Clock = std::chrono::steady_clock;

// The whole-run bound the watchdog checks; a run past it aborts with the last debug output.
constexpr auto kRunLimit = std::chrono::seconds(20);    // one input, start to end
constexpr auto kLeaveLimit = std::chrono::seconds(5);   // a blocked call after its release
// Total milliseconds that the inline reads and writes of one input may wait, shared by all its
// steps through Foreground.
constexpr DWORD kForegroundBudgetMs = 25;  // time-outs of the calls made inline, per input
// Background calls running at once. When the pool is full, a read or write runs inline instead,
// and a WaitCommEvent or TransmitCommChar is dropped.
constexpr size_t kMaxBackground = 4;
// Run restarts the stack on every 256th call.
constexpr size_t kRunsPerStack = 256;

HMODULE g_driver = nullptr;

// Turns a run that does not end into a report and an abort.
class Watchdog {
 public:
  // Loop starts with the object, which is TheWatchdog's static, and is joined when that static is
  // destroyed at exit.
  Watchdog() : m_thread([this] { Loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  // Each input gets a fresh 20 s deadline from its start, with the phase reset.
  void Arm() {
    std::lock_guard<std::mutex> g(m_lock);
    m_deadline = Clock::now() + kRunLimit;
    m_armed = true;
    m_phase = "start";
  }
  // Names the work in progress for the abort message; Session updates it before each step and each
  // closing stage.
  void Phase(std::string phase) {
    std::lock_guard<std::mutex> g(m_lock);
    m_phase = std::move(phase);
  }
  void Disarm() {
    std::lock_guard<std::mutex> g(m_lock);
    m_armed = false;
  }

 private:
  // Polls every 200 ms under the lock instead of waiting for the deadline, so Arm needs no notify;
  // a hang is reported at most about 200 ms late.
  void Loop() {
    std::unique_lock<std::mutex> g(m_lock);
    while (!m_stop) {
      if (m_armed && Clock::now() >= m_deadline) {
        std::fprintf(stderr, "hostile: the run did not end within %lld s, at %s\n%s\n",
                     static_cast<long long>(kRunLimit.count()), m_phase.c_str(),
                     boot::SystemChecks::DebugTail(60).c_str());
        // abort, not exit, so the fuzzer counts the input as a crash and keeps it.
        std::abort();
      }
      m_wake.wait_for(g, std::chrono::milliseconds(200));
    }
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stop = false;
  bool m_armed = false;
  Clock::time_point m_deadline;
  std::string m_phase;
  std::thread m_thread;
};

// Created on first use; Boot calls it, so the thread exists before the first run.
Watchdog& TheWatchdog() {
  static Watchdog w;
  return w;
}

[[noreturn]] void Hang(const std::string& what) {
  std::fprintf(stderr, "hostile: hang: %s\n%s\n", what.c_str(),
               boot::SystemChecks::DebugTail(60).c_str());
  std::abort();
}

// Picked by a script byte modulo 16, so rates such as 0, 1 and 0xFFFFFFFF reach SetCommState
// alongside ordinary ones.
const DWORD kBaudRates[16] = {9600, 115200, 0,     1,       110,   3600000, 0xFFFFFFFF, 300,
                              57600, 230400, 921600, 12345, 2400, 4800,    19200,      38400};
// Picked modulo 8: the sizes 5 to 8 and others such as 0, 4, 9 and 255.
const BYTE kByteSizes[8] = {8, 7, 6, 5, 4, 9, 0, 255};
// The control requests kFailRequest can fail, picked by a script byte modulo 8.
const uint8_t kRequests[8] = {0x20, 0x22, 0x23, 0x01, 0x0B, 0x21, 0x03, 0x09};

// A call that may block, on a thread of its own.
struct Background {
  std::thread thread;
  // Set by the thread as its last action. Reap joins only threads that have set it, so its join
  // never waits long.
  std::atomic<bool> done{false};
  // Index into m_ports; Leave and kReopen use it to find the calls of one port.
  size_t port = 0;
  bool releasable = true;  // a mask change or a close ends it (not so a sent character)
  std::string what;
};

// One input's device, ports and background calls. It is built from the decoded device and fills
// the caller's RunResult.
class Session {
 public:
  // Records each distinct endpoint address once, by direction, and takes the first interrupt IN
  // endpoint as the status endpoint.
  Session(const DeviceInput& device, RunResult& result) : m_input(device), m_result(result) {
    std::set<uint8_t> seen;
    for (const sim::InterfaceSpec& i : device.spec.interfaces) {
      for (const sim::EndpointSpec& e : i.endpoints) {
        if (!seen.insert(e.address).second) continue;
        ((e.address & 0x80) ? m_in : m_out).push_back(e.address);
        if (m_status == 0 && e.type == 3 && (e.address & 0x80)) m_status = e.address;
      }
    }
    // These defaults keep the selectors' modulo defined when the descriptors give no endpoint in a
    // direction; the status falls back to the first IN.
    if (m_in.empty()) m_in.push_back(0x81);
    if (m_out.empty()) m_out.push_back(0x01);
    if (m_status == 0) m_status = m_in.front();
  }

  void Go(Reader& in) {
    Watchdog& dog = TheWatchdog();
    m_dev = sim::ScriptedDevice::Create(m_input.spec);
    // Built descriptors without patches are what Create made from spec, so only raw or patched
    // ones are set as bytes.
    if (m_input.raw || !m_input.patches.empty()) {
      m_dev->SetDeviceDescriptor(DeviceBytes(m_input));
      m_dev->SetConfigurationDescriptor(ConfigBytes(m_input));
    }
    m_dev->SetStrictControl(m_input.strictControl);
    m_dev->SetSetInterfaceResult(!m_input.stallSetInterface);
    m_dev->SetClearFeatureResult(!m_input.stallClearFeature);
    const usbhost::ControlStatus line =
        m_input.stallLineRequests ? usbhost::ControlStatus::Stall : usbhost::ControlStatus::Ack;
    // The line requests are acknowledged or stalled as the header's bit 7 says; the IN request
    // below also returns seven bytes.
    for (int request : {0x20, 0x22, 0x23}) {
      m_dev->AnswerControl({0x21, request, -1, -1, line, {}, true});
    }
    m_dev->AnswerControl({0xA1, 0x21, -1, -1, line, {0x80, 0x25, 0, 0, 0, 0, 8}, true});

    dog.Phase("plug-in");
    m_id = m_dev->PlugIn();
    // A refused device gives id 0: no ports, no steps and plugged false.
    m_result.plugged = m_id != 0;
    if (m_id == 0) return;
    // Each port the driver now has active is opened once. A failed open still joins m_ports with
    // an invalid handle, so selectors count it but PortOf skips it.
    for (const devmgr::ActiveDevice& d : devmgr::ActiveDevices()) {
      Port p;
      p.name = d.name;
      p.h = Open(p.name);
      if (p.h != INVALID_HANDLE_VALUE) ++m_result.opened;
      m_ports.push_back(p);
    }
    m_result.ports = m_ports.size();

    // Steps stop after kMaxSteps (48) or at the end of the input, whichever comes first; each op
    // byte is taken modulo kOpCount.
    for (size_t step = 0; step < kMaxSteps && !in.AtEnd(); ++step) {
      const Op op = static_cast<Op>(in.U8() % kOpCount);
      dog.Phase("step " + std::to_string(step) + " op " + std::to_string((int)op));
      Step(op, in);
      ++m_result.steps;
      // Finished background calls are joined after every step, which frees room in the pool.
      Reap();
    }
    dog.Phase("the unplug at the end");
    // Unplug does nothing if the script already unplugged.
    Unplug();
    // Calls started after an unplug in the script meet a removed device.
    Leave("the end of the script", -1, nullptr);
    dog.Phase("closing the ports");
    for (Port& p : m_ports) {
      // Every handle still open is closed after the unplug; a failed close is a problem.
      if (p.h != INVALID_HANDLE_VALUE && !CloseHandle(p.h)) {
        Problem("CloseHandle of " + kernel_host::ToUtf8(p.name) + " failed after the unplug");
      }
      p.h = INVALID_HANDLE_VALUE;
    }
  }

  // Also from the background calls.
  void Problem(std::string line) {
    // Background threads and the session's thread both append, so every append goes through this
    // lock.
    std::lock_guard<std::mutex> g(m_problemLock);
    m_result.problems.push_back(std::move(line));
  }
  usbhost::DeviceId Id() const { return m_id; }

 private:
  struct Port {
    std::u16string name;
    HANDLE h = INVALID_HANDLE_VALUE;
    // Set at the unplug for the ports open then. Only their calls must fail with
    // ERROR_DEVICE_REMOVED; a port reopened afterwards is not checked.
    bool openedBeforeUnplug = false;
  };

  HANDLE Open(const std::u16string& name) {
    // Exclusive (share mode 0) and synchronous; INVALID_HANDLE_VALUE when the open fails.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    return h;
  }

  uint8_t InEp(uint8_t sel) const { return m_in[sel % m_in.size()]; }
  uint8_t OutEp(uint8_t sel) const { return m_out[sel % m_out.size()]; }
  // With bit 7 set, the remaining bits pick an OUT endpoint; otherwise the whole byte picks an IN
  // one.
  uint8_t AnyEp(uint8_t sel) const { return (sel & 0x80) ? OutEp(sel & 0x7F) : InEp(sel); }
  size_t MaxPacket(uint8_t ep) const {
    for (const sim::InterfaceSpec& i : m_input.spec.interfaces) {
      for (const sim::EndpointSpec& e : i.endpoints) {
        // Masks to the low 11 bits; e.g. 0x1840 gives 0x40 = 64. An address that no interface
        // declares gives 64.
        if (e.address == ep) return e.maxPacket & 0x7FF;
      }
    }
    return 64;
  }
  // The open port a selector names; null when none is open.
  Port* PortOf(uint8_t sel) {
    if (m_ports.empty()) return nullptr;
    // Bit 7 is the background flag, not part of the index.
    Port& p = m_ports[(sel & 0x7F) % m_ports.size()];
    return p.h != INVALID_HANDLE_VALUE ? &p : nullptr;
  }
  // Takes ms % 16 from what remains of the 25 ms budget, and once that is spent every inline call
  // gets time-out 0. E.g. asks of 15 and 15 get 15 and then 10.
  DWORD Foreground(uint8_t ms) {
    const DWORD want = ms % 16;
    const DWORD take = want < m_budget ? want : m_budget;
    m_budget -= take;
    return take;
  }

  static void Bound(HANDLE h, DWORD readMs, DWORD writeMs) {
    // Every call waits a bounded time: a read of time-out 0 returns what is
    // there, a write's time-out is never 0 (which would wait for good).
    COMMTIMEOUTS t = readMs == 0 ? COMMTIMEOUTS{MAXDWORD, 0, 0, 0, writeMs + 1}
                                 : COMMTIMEOUTS{0, 0, readMs, 0, writeMs + 1};
    SetCommTimeouts(h, &t);
  }

  void Read(Port& p, size_t len, DWORD ms, bool checkRemoved) {
    Bound(p.h, ms, ms);
    // At least one byte is allocated, so a zero-length call still has a valid buffer.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[len ? len : 1]);
    std::memset(buf.get(), 0xBD, len ? len : 1);
    // The marker exceeds any len here (at most 255 + 2047 + 16), so a success that leaves n unset
    // fails the n > len check.
    DWORD n = 0xBDBDBDBD;
    SetLastError(0xDEADBEEF);
    const BOOL ok = ReadFile(p.h, buf.get(), static_cast<DWORD>(len), &n, nullptr);
    const DWORD error = GetLastError();
    if (ok && n > len) Problem("ReadFile of " + std::to_string(len) + " gave " + std::to_string(n));
    // Only a port open across the unplug is checked: its read must fail with ERROR_DEVICE_REMOVED,
    // and success or any other error is a problem.
    if (checkRemoved && (ok || error != ERROR_DEVICE_REMOVED)) {
      Problem("ReadFile on " + kernel_host::ToUtf8(p.name) + " after the unplug: " +
              (ok ? "succeeded" : "error " + std::to_string(error)));
    }
  }

  void Write(Port& p, size_t len, DWORD ms, bool checkRemoved) {
    Bound(p.h, ms, ms);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[len ? len : 1]);
    for (size_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>('a' + i % 26);
    DWORD n = 0xBDBDBDBD;
    SetLastError(0xDEADBEEF);
    const BOOL ok = WriteFile(p.h, buf.get(), static_cast<DWORD>(len), &n, nullptr);
    const DWORD error = GetLastError();
    if (ok && n > len) {
      Problem("WriteFile of " + std::to_string(len) + " wrote " + std::to_string(n));
    }
    if (checkRemoved && (ok || error != ERROR_DEVICE_REMOVED)) {
      Problem("WriteFile on " + kernel_host::ToUtf8(p.name) + " after the unplug: " +
              (ok ? "succeeded" : "error " + std::to_string(error)));
    }
  }

  // Starts `call` on a thread of its own; false when the pool is full.
  bool InBackground(size_t port, bool releasable, std::string what,
                    std::function<void()> call) {
    Reap();
    if (m_background.size() >= kMaxBackground) return false;
    auto b = std::make_unique<Background>();
    b->port = port;
    b->releasable = releasable;
    b->what = std::move(what);
    Background* raw = b.get();
    // The thread holds the raw pointer; the Background stays owned by m_background until Reap has
    // joined the thread, so the pointer outlives it.
    b->thread = std::thread([raw, call = std::move(call)] {
      call();
      raw->done = true;
    });
    m_background.push_back(std::move(b));
    return true;
  }

  void Reap() {
    for (auto it = m_background.begin(); it != m_background.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = m_background.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Waits for the background calls (all, or a port's) to end; `poke` runs
  // while they have not, to release waits. Past the limit it is a hang.
  void Leave(const char* after, int port, const std::function<void(Background&)>& poke) {
    // One deadline covers all the waited calls together, not 5 s for each.
    const Clock::time_point until = Clock::now() + kLeaveLimit;
    for (auto& b : m_background) {
      if (port >= 0 && b->port != static_cast<size_t>(port)) continue;
      while (!b->done) {
        if (Clock::now() >= until) {
          Hang(b->what + " on port " + std::to_string(b->port) + " still blocked " +
               std::to_string(kLeaveLimit.count()) + " s after " + after);
        }
        // poke runs about once a millisecond until the call ends, e.g. clearing the comm mask so
        // that a WaitCommEvent returns.
        if (poke) poke(*b);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    Reap();
  }

  void Unplug() {
    if (m_unplugged) return;
    m_unplugged = true;
    // Noted before the unplug, so later reads and writes on these ports must meet the removed
    // device.
    for (Port& p : m_ports) p.openedBeforeUnplug = p.h != INVALID_HANDLE_VALUE;
    if (!m_dev->Unplug()) Problem("the unplug failed");
    // The unplug wakes every call blocked in the driver.
    Leave("the unplug", -1, nullptr);
    // A port still active once the device is gone is a problem.
    if (!devmgr::ActiveDevices().empty()) {
      Problem(std::to_string(devmgr::ActiveDevices().size()) +
              " port(s) still active after the unplug");
    }
  }

  void Step(Op op, Reader& in) {
    switch (op) {
      case Op::kQueueIn: {
        const uint8_t ep = InEp(in.U8());
        m_dev->QueueIn(ep, in.Bytes(in.U8()));
        break;
      }
      case Op::kQueueInPacket: {
        const uint8_t ep = InEp(in.U8());
        size_t len = in.U8();
        // 255 asks for a packet longer than the endpoint's size: a 64-byte endpoint and a next
        // byte of 20 give 64 + 20 % 16 + 1 = 69 bytes.
        if (len == 255) len = MaxPacket(ep) + in.U8() % 16 + 1;  // babble
        m_dev->QueueInPacket(ep, in.Bytes(len));
        break;
      }
      case Op::kQueueInStall: m_dev->QueueInStall(InEp(in.U8())); break;
      case Op::kSerialState: {
        const uint8_t variant = in.U8();
        const uint16_t state = in.U16();
        // Ten bytes: an 8-byte notification header and a 2-byte state. Bit 6 of the variant puts 1
        // in the low index byte, and byte 6 is the length 2.
        std::vector<uint8_t> n = {0xA1, 0x20, 0, 0, (uint8_t)((variant & 0x40) ? 1 : 0), 0, 2, 0,
                                  (uint8_t)state, (uint8_t)(state >> 8)};
        // Variant form 2 cuts the notification to (variant >> 2) & 15 bytes, e.g. 0x16 keeps 5; a
        // length over 10 pads with zeros.
        if ((variant & 3) == 2) n.resize((variant >> 2) & 0x0F);
        if ((variant & 3) == 3) {
          n[1] = in.U8();  // another notification
          n[6] = in.U8();  // a length that is not the packet's
        }
        const uint8_t ep = (variant & 0x80) ? InEp(in.U8()) : m_status;
        m_dev->QueueInPacket(ep, n);
        break;
      }
      case Op::kHalt: m_dev->Halt(AnyEp(in.U8())); break;
      case Op::kStallNext: {
        const uint8_t ep = AnyEp(in.U8());
        // Stalls the next 1 to 4 transfers.
        m_dev->StallNext(ep, 1 + in.U8() % 4);
        break;
      }
      case Op::kFailNext: {
        const uint8_t ep = AnyEp(in.U8());
        const DWORD error = kUsbErrors[in.U8() % 8];
        m_dev->FailNext(ep, error, 1 + in.U8() % 4);
        break;
      }
      case Op::kOutBusy: {
        const uint8_t ep = OutEp(in.U8());
        const uint8_t v = in.U8();
        // Bit 7 sets busy, and bits 0-3 give the packets still taken.
        m_dev->SetOutBusy(ep, (v & 0x80) != 0, v & 0x0F);
        break;
      }
      case Op::kOutStall: {
        const uint8_t ep = OutEp(in.U8());
        switch (in.U8() % 3) {
          case 0: m_dev->StallNextOut(ep); break;
          case 1: m_dev->SetOutStalled(ep, true); break;
          default: m_dev->SetOutStalled(ep, false); break;
        }
        break;
      }
      case Op::kRepeat: {
        const uint8_t ep = InEp(in.U8());
        const uint8_t mode = in.U8() % 3;
        if (mode == 0) {
          m_dev->RepeatInStall(ep);
        } else if (mode == 1) {
          m_dev->RepeatInPacket(ep, in.Bytes(in.U8()));
        } else {
          m_dev->StopRepeat(ep);
        }
        break;
      }
      case Op::kControlKnobs: {
        const uint8_t v = in.U8();
        m_dev->SetClearFeatureResult((v & 1) == 0);
        m_dev->SetSetInterfaceResult((v & 2) == 0);
        break;
      }
      case Op::kFailRequest: {
        const uint8_t request = kRequests[in.U8() % 8];
        const DWORD error = kUsbErrors[in.U8() % 8];
        m_dev->FailRequest(request, error, 1 + in.U8() % 4);
        break;
      }
      case Op::kHold: {
        const uint8_t sel = in.U8();
        const uint8_t mode = in.U8() % 4;
        const uint8_t ms = in.U8();
        // 0xFF: the default pipe, held only briefly (the driver's requests
        // wait 2 s for an answer that never comes).
        const uint8_t ep = sel == 0xFF ? 0x00 : AnyEp(sel);
        if (mode == 0 || (ep == 0x00 && mode == 1)) {
          // Delays of 1 to 20.
          m_dev->DelayNext(ep, 1 + ms % 20);
        } else if (mode == 1) {
          m_dev->NeverComplete(ep);
        } else if (mode == 2) {
          m_dev->RefuseNext(ep, 1 + ms % 3);
        } else {
          m_dev->Release(ep);
        }
        break;
      }
      case Op::kRead:
      case Op::kWrite: {
        const uint8_t sel = in.U8();
        const size_t len = in.U8();
        const uint8_t ms = in.U8();
        Port* p = PortOf(sel);
        if (p == nullptr) break;
        // Checked for removal only after the unplug, and only on ports that were open across it.
        const bool check = m_unplugged && p->openedBeforeUnplug;
        const bool write = op == Op::kWrite;
        if (sel & 0x80) {
          // The thread gets its own copy of the Port, so a later reopen that changes p->h does not
          // change the handle this call uses.
          Port copy = *p;
          // Background time-outs run up to 3 * 15 = 45 ms and do not draw on the inline budget.
          const DWORD bgMs = 3 * (ms % 16);
          if (InBackground(p - m_ports.data(), true, write ? "WriteFile" : "ReadFile",
                           [this, copy, len, bgMs, write, check]() mutable {
                             if (write) {
                               Write(copy, len, bgMs, check);
                             } else {
                               Read(copy, len, bgMs, check);
                             }
                           })) {
            // When InBackground refuses because the pool is full, the call runs inline below
            // instead.
            break;
          }
        }
        const DWORD fg = Foreground(ms);
        if (write) {
          Write(*p, len, fg, check);
        } else {
          Read(*p, len, fg, check);
        }
        break;
      }
      case Op::kSetState: {
        Port* p = PortOf(in.U8());
        const DWORD baud = kBaudRates[in.U8() % 16];
        const BYTE byteSize = kByteSizes[in.U8() % 8];
        const BYTE parity = static_cast<BYTE>(in.U8() % 6);
        const BYTE stopBits = static_cast<BYTE>(in.U8() % 4);
        const uint8_t flags = in.U8();
        if (p == nullptr) break;
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        // Starts from the port's current state, so the fields the script does not set keep their
        // values.
        GetCommState(p->h, &dcb);
        dcb.BaudRate = baud;
        dcb.ByteSize = byteSize;
        dcb.Parity = parity;
        dcb.StopBits = stopBits;
        dcb.fBinary = 1;
        dcb.fOutxCtsFlow = flags & 1;
        dcb.fOutxDsrFlow = (flags >> 1) & 1;
        dcb.fDtrControl = (flags >> 2) & 3;
        dcb.fRtsControl = (flags >> 4) & 3;
        dcb.fOutX = (flags >> 6) & 1;
        dcb.fInX = (flags >> 7) & 1;
        SetCommState(p->h, &dcb);
        break;
      }
      case Op::kEscape: {
        Port* p = PortOf(in.U8());
        // Function numbers 0 to 11.
        const DWORD function = in.U8() % 12;
        if (p != nullptr) EscapeCommFunction(p->h, function);
        break;
      }
      case Op::kWaitEvent: {
        const uint8_t sel = in.U8();
        const DWORD mask = in.U16();
        Port* p = PortOf(sel);
        if (p == nullptr) break;
        const HANDLE h = p->h;
        // Captures the handle only; the wait ends on a mask change, a close or the unplug, and
        // Leave relies on that.
        InBackground(p - m_ports.data(), true, "WaitCommEvent", [h, mask] {
          SetCommMask(h, mask);
          DWORD events = 0;
          WaitCommEvent(h, &events, nullptr);
        });
        break;
      }
      case Op::kSetMask: {
        Port* p = PortOf(in.U8());
        const DWORD mask = in.U16();
        if (p != nullptr) SetCommMask(p->h, mask);
        break;
      }
      case Op::kPurge: {
        Port* p = PortOf(in.U8());
        const DWORD flags = in.U8() & 0x0F;
        if (p != nullptr) PurgeComm(p->h, flags);
        break;
      }
      case Op::kQuery: {
        Port* p = PortOf(in.U8());
        if (p == nullptr) break;
        DWORD status = 0;
        GetCommModemStatus(p->h, &status);
        DWORD errors = 0;
        COMSTAT stat{};
        ClearCommError(p->h, &errors, &stat);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        GetCommState(p->h, &dcb);
        COMMTIMEOUTS t{};
        GetCommTimeouts(p->h, &t);
        DWORD mask = 0;
        GetCommMask(p->h, &mask);
        break;
      }
      case Op::kSettle: {
        const uint8_t v = in.U8();
        // After an unplug there is no device to flush.
        if (!m_unplugged) usbhost::Flush(m_id);
        // Lets the pipes' threads run on what the worker delivered.
        if (v & 1) std::this_thread::yield();
        if (v & 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        break;
      }
      case Op::kUnplug: Unplug(); break;
      case Op::kReopen: {
        const uint8_t sel = in.U8();
        Port* p = PortOf(sel);
        if (p == nullptr) break;
        const size_t index = p - m_ports.data();
        bool held = false;
        // A TransmitCommChar still running on this port cannot be released, so the reopen is
        // skipped rather than blocking on it.
        for (auto& b : m_background) held = held || (b->port == index && !b->releasable && !b->done);
        if (held) break;  // a character on its way: the close would wait for it
        const HANDLE h = p->h;
        // A waiter gets out on a mask change; a read or write ends by its
        // time-out.
        Leave("its port's close was asked for", static_cast<int>(index),
              [h](Background&) { SetCommMask(h, 0); });
        // The handle is closed only after every background call of this port has ended, or Leave
        // has reported a hang.
        if (!CloseHandle(h)) Problem("CloseHandle of " + kernel_host::ToUtf8(p->name) + " failed");
        // The reopen may fail; the port then holds an invalid handle, and PortOf skips it from
        // here on.
        p->h = Open(p->name);
        // A reopened port is new to the post-unplug checks.
        p->openedBeforeUnplug = false;
        break;
      }
      case Op::kTransmitChar: {
        const uint8_t sel = in.U8();
        const char c = static_cast<char>(in.U8());
        Port* p = PortOf(sel);
        if (p == nullptr) break;
        const HANDLE h = p->h;
        // It waits for the transmit pipe on its own (seconds when the
        // device holds it): never inline.
        InBackground(p - m_ports.data(), false, "TransmitCommChar",
                     [h, c] { TransmitCommChar(h, c); });
        break;
      }
      case Op::kCount: break;
    }
  }

  // m_input and m_result belong to Run and outlive the Session.
  const DeviceInput& m_input;
  RunResult& m_result;
  std::mutex m_problemLock;
  std::vector<uint8_t> m_in, m_out;
  uint8_t m_status = 0;
  std::shared_ptr<sim::ScriptedDevice> m_dev;
  usbhost::DeviceId m_id = 0;
  bool m_unplugged = false;
  std::vector<Port> m_ports;
  std::vector<std::unique_ptr<Background>> m_background;
  DWORD m_budget = kForegroundBudgetMs;
};

// Refusals that the device's own descriptors bring about, whatever the
// driver does: no device may give one endpoint address two types (the stack
// then refuses a pipe of the second type), and the driver takes every
// alternate setting it can serve, keeping a setting whose SET_INTERFACE
// failed, or that a later setting of the same interface replaced (the
// stack then refuses pipes of endpoints not in the active settings).
class Excuses {
 public:
  // Walks the configuration by each descriptor's own length byte and stops at a zero length or the
  // end. Interface descriptors (type 4) set the current interface number and note its alternate;
  // endpoint descriptors (type 5) note their type and owner.
  explicit Excuses(const std::vector<uint8_t>& config) {
    std::map<uint8_t, std::set<uint8_t>> types;
    std::map<uint8_t, std::set<uint8_t>> alternates;  // of each interface number
    std::map<uint8_t, std::set<uint8_t>> owners;      // interface numbers of each address
    std::set<uint8_t> underAlternate;                 // addresses in a setting other than 0
    int number = -1;
    for (size_t at = 0; at + 1 < config.size() && config[at] != 0; at += config[at]) {
      const size_t length = config[at];
      if (config[at + 1] == 4 && length >= 9 && at + 3 < config.size()) {
        number = config[at + 2];
        alternates[config[at + 2]].insert(config[at + 3]);
        // 0x100 marks a current setting other than alternate 0, on top of the interface number in
        // the low byte.
        if (config[at + 3] != 0) number |= 0x100;
      } else if (config[at + 1] == 5 && length >= 7 && at + 3 < config.size()) {
        const uint8_t address = config[at + 2];
        types[address].insert(config[at + 3] & 3);
        // The cast drops 0x100 and leaves the interface number.
        if (number >= 0) owners[address].insert(static_cast<uint8_t>(number));
        if (number & 0x100) underAlternate.insert(address);
      }
    }
    for (const auto& [address, kinds] : types) {
      // An address declared with two different endpoint types.
      if (kinds.size() > 1) m_typeClash.insert(address);
    }
    for (const auto& [address, numbers] : owners) {
      bool alternate = underAlternate.count(address) != 0;
      // Inactive when the address sits in a nonzero setting, or in an interface that declares more
      // than one alternate.
      for (uint8_t n : numbers) alternate = alternate || alternates[n].size() > 1;
      if (alternate) m_inactive.insert(address);
    }
  }

  // Only exact matches of these two refusal lines for the recorded addresses are covered; any
  // other leak line stays a problem.
  bool Covers(const std::string& line) const {
    return Matches(line, m_typeClash, "usbhost: refused OpenPipe: endpoint 0x%x has another type") ||
           Matches(line, m_inactive,
                   "usbhost: refused OpenPipe: no endpoint 0x%x in the active settings");
  }

 private:
  static bool Matches(const std::string& line, const std::set<uint8_t>& addresses,
                      const char* format) {
    for (uint8_t a : addresses) {
      char want[96];
      std::snprintf(want, sizeof want, format, a);
      if (line == want) return true;
    }
    return false;
  }

  std::set<uint8_t> m_typeClash;
  std::set<uint8_t> m_inactive;
};

// The stack up with the driver installed.
std::string StartStack() {
  // The registry is reset first, so each start installs into an empty registry.
  registry_host::ResetRegistry();
  if (!usbhost::Initialize()) return "the USB stack did not start";
  // About logic, not timing: the bus moves packets as fast as the host runs.
  usbhost::SetDefaultBusSpeed(usbhost::BusSpeed::Unpaced);
  // The installer's error text, empty on success.
  return boot::RunDriverInstaller(true);
}

}  // namespace

std::string Boot() {
  const std::string why = StartStack();
  if (!why.empty()) return why;
  g_driver = LoadLibraryW(u"hallicor.dll");
  if (g_driver == nullptr) return "hallicor.dll not loaded: " + kernel_host::LastLoadLibraryError();
  // Starts the watchdog's thread now, outside any run.
  TheWatchdog();
  return {};
}

void Shutdown() {
  usbhost::Shutdown();
  if (g_driver != nullptr) FreeLibrary(g_driver);
  g_driver = nullptr;
  registry_host::ResetRegistry();
}

RunResult Run(const uint8_t* data, size_t size) {
  // The stack keeps every device it saw (and its descriptors) until it
  // shuts down: a fresh stack now and then keeps a long run's memory flat.
  // The driver library stays loaded throughout.
  static size_t runs = 0;
  // Restarts on the 256th, 512th and every later multiple.
  if (++runs % kRunsPerStack == 0) {
    usbhost::Shutdown();
    const std::string why = StartStack();
    if (!why.empty()) {
      std::fprintf(stderr, "hostile: the stack did not start again: %s\n", why.c_str());
      std::abort();
    }
  }
  RunResult result;
  Reader in(data, size);
  // Decoded before the checks begin; the reader is left at the steps for Session::Go.
  const DeviceInput device = ReadDevice(in);

  // Cleared, so the DebugTail of a report shows only this run's output.
  kernel_host::ClearDebugOutput();
  boot::SystemChecks checks;
  checks.Begin();
  TheWatchdog().Arm();
  usbhost::DeviceId id = 0;
  {
    // Go waits for and joins every background call before it returns, so the Session is destroyed
    // with none of its threads still running.
    Session session(device, result);
    session.Go(in);
    id = session.Id();
  }
  TheWatchdog().Disarm();

  // Built from the same configuration bytes the device answered with, raw form and patches
  // included.
  const Excuses excuses(ConfigBytes(device));
  for (std::string& leak : checks.Leaks()) {
    if (!excuses.Covers(leak)) result.problems.push_back(std::move(leak));
  }
  if (size_t n = usbhost::PendingTransferCount()) {
    result.problems.push_back(std::to_string(n) + " USB transfer(s) still pending");
  }
  // The stack's records of this device are dropped only after the leak checks.
  if (id != 0) usbhost::ClearRecords(id);
  return result;
}

// One line per problem, then a summary, then the last 60 lines of debug output.
std::string Describe(const RunResult& result) {
  std::string out;
  for (const std::string& p : result.problems) out += "hostile: " + p + "\n";
  out += "plugged " + std::string(result.plugged ? "yes" : "no") + ", " +
         std::to_string(result.ports) + " port(s), " + std::to_string(result.opened) +
         " open(s), " + std::to_string(result.steps) + " step(s)\n";
  return out + boot::SystemChecks::DebugTail(60);
}

}  // namespace hostile
