// cedev demo: the driver at work on the simulated device, step by step.
//
// Output, on standard output and in this order: the driver's debug output
// from boot and plug-in, the client keys the install wrote, the active
// ports, then the exchange, one line per step with its answer; driver
// output that a step caused follows that step's line ("| "). A failed step
// prints one line on standard error and the demo stops there (exit 1).
// Whatever the steps gave, the run must leave nothing behind: a refusal or
// misuse seen by a stand-in, a modem complaint, a pipe, transfer, buffer,
// handle or key left open, or the driver library still mapped after the
// shutdown is one more line on standard error, and exit 1.
#include "tools/cedev/demo.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devmgr/devmgr_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/registry/registry_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "tools/boot/system_checks.h"
#include "tools/boot/boot.h"
#include "tools/boot/boot_options.h"
#include "tools/cedev/port_io.h"
#include "tools/cedev/watchdog.h"

namespace cedev {

namespace {

// An AT answer or a comm event must come within this time.
constexpr int kAnswerMs = 3000;
// A step as a whole; longer than kAnswerMs so that a silent modem is
// reported by the step itself, with what it got.
constexpr int kStepMs = 6000;

const char16_t kClientDriversKey[] = u"Drivers\\USB\\ClientDrivers";

// Call data for the loopback: no '+' (three of them would be the escape).
const char kPayload[] = "hallicor loopback 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ";

void Section(const char* title) {
  std::printf("\n-- %s --\n", title);
  std::fflush(stdout);
}

std::string ReadString(const std::u16string& keyPath, const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return {};
  }
  WCHAR buf[256] = {};
  DWORD type = 0;
  DWORD size = sizeof(buf) - sizeof(WCHAR);
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
  return kernel_host::ToUtf8(std::u16string(buf));
}

std::string Hex4(DWORD v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%04X", v);
  return text;
}

std::string ModemStatusText(DWORD status) {
  std::string text = Hex4(status) + " (";
  text += (status & MS_RLSD_ON) ? "RLSD on" : "RLSD off";
  if (status & MS_DSR_ON) text += ", DSR on";
  if (status & MS_CTS_ON) text += ", CTS on";
  if (status & MS_RING_ON) text += ", RING on";
  return text + ")";
}

std::string Quoted(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += (text.empty() ? "\"" : " / \"") + l + "\"";
  return text;
}

// One line per step; the first failure (the step's own or the watchdog's)
// is the one reported.
class Steps {
 public:
  explicit Steps(DriverLog& log) : m_log(log) {}

  void SetWatchdog(Watchdog* w) { m_watchdog = w; }

  // body fills the answer on success, the reason on failure.
  bool Run(const std::string& name, const std::function<bool(std::string&)>& body) {
    ++m_number;
    std::string label = "step " + std::to_string(m_number) + " (" + name + ")";
    if (m_watchdog) m_watchdog->Arm(label, kStepMs);
    std::string text;
    bool ok = body(text);
    if (m_watchdog) m_watchdog->Disarm();
    if (m_watchdog && m_watchdog->Fired()) ok = false;
    std::printf("  [%d] %s -> %s\n", m_number, name.c_str(), ok ? text.c_str() : "FAILED");
    std::fflush(stdout);
    m_log.Flush();
    if (!ok) Report(label, text);
    return ok;
  }

  // Prints the failure line once, whoever comes first.
  void Report(const std::string& label, const std::string& why) {
    if (m_reported.exchange(true)) return;
    std::fflush(stdout);
    std::fprintf(stderr, "cedev: demo failed at %s: %s\n", label.c_str(), why.c_str());
    std::fflush(stderr);
  }

 private:
  DriverLog& m_log;
  Watchdog* m_watchdog = nullptr;
  int m_number = 0;
  std::atomic<bool> m_reported{false};
};

// An AT command and its final result code.
bool AtCommand(HANDLE port, const std::string& portName, const std::string& command,
               const std::string& expected, std::string& text, std::vector<std::string>* info) {
  DWORD error = 0;
  DWORD written = 0;
  if (!WriteAll(port, command + "\r", error, written)) {
    text = "writing \"" + command + "\\r\" to " + portName + " failed (error " +
           std::to_string(error) + ", " + std::to_string(written) + " bytes went out)";
    return false;
  }
  ReadResult r = ReadUntil(port, [](const std::string& b) { return !FinalResult(b).empty(); },
                           kAnswerMs);
  std::string result = FinalResult(r.bytes);
  if (result.empty()) {
    if (r.error != 0) {
      text = "reading " + portName + " failed (error " + std::to_string(r.error) + ")";
    } else {
      text = "no answer to " + command + " within " + std::to_string(kAnswerMs / 1000) + " s" +
             (r.bytes.empty() ? std::string() : " (got \"" + Printable(r.bytes) + "\")");
    }
    return false;
  }
  if (result.rfind(expected, 0) != 0) {
    text = "the modem answered " + result + " to " + command + ", expected " + expected;
    return false;
  }
  if (info != nullptr) {
    for (const std::string& line : AnswerLines(r.bytes)) {
      if (line != command && line != result) info->push_back(line);
    }
  }
  text = result;
  return true;
}

// An EV_RLSD event with the modem status showing the carrier as expected.
// An earlier change (the line state at open, say) may be the event that is
// waiting: then the next one is waited for, within the same time.
bool Carrier(HANDLE port, bool up, std::string& text) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerMs);
  DWORD status = 0;
  bool sawEvent = false;
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) break;
    EventResult ev = WaitEvent(port, EV_RLSD, left);
    if (ev.timedOut) break;
    if (!ev.ok) {
      text = "WaitCommEvent failed (error " + std::to_string(ev.error) + ")";
      return false;
    }
    if (!(ev.events & EV_RLSD)) continue;
    sawEvent = true;
    if (!GetCommModemStatus(port, &status)) {
      text = "GetCommModemStatus failed (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    if (((status & MS_RLSD_ON) != 0) == up) {
      text = "EV_RLSD, modem status " + ModemStatusText(status);
      return true;
    }
  }
  if (sawEvent) {
    text = std::string("EV_RLSD came but the modem status stayed ") + ModemStatusText(status) +
           " (carrier " + (up ? "up" : "down") + " expected)";
  } else {
    text = std::string("no EV_RLSD comm event within ") + std::to_string(kAnswerMs / 1000) +
           " s (carrier " + (up ? "up" : "down") + " expected)";
  }
  return false;
}

}  // namespace

int RunDemo(const Options& options) {
  std::printf("cedev demo: trace level %u, %u-byte packets, dial result %s\n",
              options.boot.traceLevel, options.boot.packetSize, boot::DialResultName(options.boot.dialResult));
  std::fflush(stdout);

  DriverLog log(stdout, "  ");
  Steps steps(log);
  SimulatedDevice device;
  Watchdog watchdog([&](const std::string& label) {
    steps.Report(label, "no answer within " + std::to_string(kStepMs / 1000) + " s");
    device.Unplug();
  });

  Failure failure;
  boot::SystemChecks checks;
  checks.Begin();
  watchdog.Arm("boot and plug-in", kStepMs);
  bool started = device.Start(options.boot, failure);
  watchdog.Disarm();
  if (watchdog.Fired()) return kExitFailed;

  Section(("driver output, trace level " + std::to_string(options.boot.traceLevel)).c_str());
  log.Flush();
  log.SetPrefix("      | ");
  if (!started) {
    log.Finish();
    std::fprintf(stderr, "cedev: %s\n", failure.line.c_str());
    return failure.code;
  }
  checks.Watch(device.Modem());

  Section("client keys written by the install");
  std::printf("%s", registry_host::DumpRegistry(HKEY_LOCAL_MACHINE, kClientDriversKey).c_str());

  Section("active ports");
  std::vector<devmgr::ActiveDevice> active = devmgr::ActiveDevices();
  for (const devmgr::ActiveDevice& d : active) {
    std::printf("  %-6s \"FriendlyName\"=\"%s\"  key %s  (active key %s)\n",
                kernel_host::ToUtf8(d.name).c_str(),
                ReadString(d.key, u"FriendlyName").c_str(), kernel_host::ToUtf8(d.key).c_str(),
                kernel_host::ToUtf8(d.activeKey).c_str());
  }
  if (active.empty()) std::printf("  (none)\n");
  std::fflush(stdout);

  Section("exchange");
  steps.SetWatchdog(&watchdog);
  HANDLE com4 = INVALID_HANDLE_VALUE;
  HANDLE com2 = INVALID_HANDLE_VALUE;
  auto closePorts = [&] {
    if (com4 != INVALID_HANDLE_VALUE) CloseHandle(com4);
    if (com2 != INVALID_HANDLE_VALUE) CloseHandle(com2);
    com4 = com2 = INVALID_HANDLE_VALUE;
  };

  bool ok = steps.Run("open COM4: and COM2:", [&](std::string& text) {
    Failure f;
    com4 = device.OpenPort("COM4:", f);
    if (com4 == INVALID_HANDLE_VALUE) {
      text = f.line;
      return false;
    }
    com2 = device.OpenPort("COM2:", f);
    if (com2 == INVALID_HANDLE_VALUE) {
      text = f.line;
      return false;
    }
    for (HANDLE h : {com4, com2}) {
      DCB dcb{};
      dcb.DCBlength = sizeof(dcb);
      if (!SetPollingTimeouts(h, 100) || !GetCommState(h, &dcb)) {
        text = "setting up the port failed (error " + std::to_string(GetLastError()) + ")";
        return false;
      }
      dcb.BaudRate = CBR_115200;
      dcb.ByteSize = 8;
      dcb.Parity = NOPARITY;
      dcb.StopBits = ONESTOPBIT;
      if (!SetCommState(h, &dcb)) {
        text = "SetCommState 115200 8N1 failed (error " + std::to_string(GetLastError()) + ")";
        return false;
      }
    }
    // Set before the dial, so that the carrier event is kept until it is
    // waited for.
    if (!SetCommMask(com2, EV_RLSD)) {
      text = "SetCommMask failed (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    text = "both open, 115200 8N1";
    return true;
  });

  ok = ok && steps.Run("ATI on COM4:", [&](std::string& text) {
    std::vector<std::string> info;
    if (!AtCommand(com4, "COM4:", "ATI", "OK", text, &info)) return false;
    text = Quoted(info) + (info.empty() ? "" : ", ") + text;
    return true;
  });

  ok = ok && steps.Run("dial on COM2:", [&](std::string& text) {
    if (!AtCommand(com2, "COM2:", "ATD#777", "CONNECT", text, nullptr)) return false;
    text = "ATD#777 answered " + text;
    return true;
  });

  ok = ok && steps.Run("carrier up on COM2:", [&](std::string& text) {
    return Carrier(com2, true, text);
  });

  ok = ok && steps.Run("data through the call", [&](std::string& text) {
    const std::string payload = kPayload;
    DWORD error = 0;
    DWORD written = 0;
    if (!WriteAll(com2, payload, error, written)) {
      text = "writing the data failed (error " + std::to_string(error) + ", " +
             std::to_string(written) + " bytes went out)";
      return false;
    }
    ReadResult r = ReadUntil(
        com2, [&](const std::string& b) { return b.size() >= payload.size(); }, kAnswerMs);
    if (r.bytes != payload) {
      text = std::to_string(payload.size()) + " bytes sent, " +
             (r.bytes.empty() ? std::string("none came back")
                              : "came back as \"" + Printable(r.bytes) + "\"");
      return false;
    }
    text = std::to_string(payload.size()) + " bytes sent, the same " +
           std::to_string(r.bytes.size()) + " came back (loopback)";
    return true;
  });

  ok = ok && steps.Run("ATH on COM4:", [&](std::string& text) {
    if (!AtCommand(com4, "COM4:", "ATH", "OK", text, nullptr)) return false;
    text = "ATH answered " + text;
    return true;
  });

  ok = ok && steps.Run("carrier down on COM2:", [&](std::string& text) {
    if (!Carrier(com2, false, text)) return false;
    ReadResult r = ReadUntil(
        com2, [](const std::string& b) { return FinalResult(b) == "NO CARRIER"; }, kAnswerMs);
    if (!r.done) {
      text = "no NO CARRIER on COM2: after the hang-up" +
             (r.bytes.empty() ? std::string() : " (got \"" + Printable(r.bytes) + "\")");
      return false;
    }
    text += ", \"NO CARRIER\"";
    return true;
  });

  ok = ok && steps.Run("close", [&](std::string& text) {
    BOOL closed4 = CloseHandle(com4);
    BOOL closed2 = CloseHandle(com2);
    com4 = com2 = INVALID_HANDLE_VALUE;
    if (!closed4 || !closed2) {
      text = "CloseHandle failed (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    text = "COM4: and COM2: closed";
    return true;
  });

  ok = ok && steps.Run("unplug", [&](std::string& text) {
    if (!device.Unplug()) {
      text = "the stack did not unplug the modem";
      return false;
    }
    std::vector<std::string> left = ActivePortNames();
    if (!left.empty()) {
      text = "ports still active after the unplug: " + left.front();
      return false;
    }
    size_t handles = kernel_host::OpenHandleCount();
    size_t expected = device.HandlesBeforePlugIn() + options.boot.hold.size();
    if (handles != expected) {
      text = "the device object was not freed: " + std::to_string(handles) +
             " kernel handles open, " + std::to_string(expected) + " before the plug-in";
      return false;
    }
    if (usbhost::OpenTransferCount() != 0 || usbhost::OpenPipeCount() != 0) {
      text = std::to_string(usbhost::OpenTransferCount()) + " transfers and " +
             std::to_string(usbhost::OpenPipeCount()) + " pipes left open";
      return false;
    }
    text = "ports deactivated (no active port), device object freed (kernel handles back to " +
           std::to_string(handles) + "), no transfer or pipe open";
    return true;
  });

  steps.SetWatchdog(nullptr);
  closePorts();
  // A run stopped early is unplugged here, so that what it left can be told
  // from what a plugged device holds.
  device.Unplug();
  log.Finish();
  std::vector<std::string> leaks = checks.Leaks(options.boot.hold.size());
  if (ok && leaks.empty()) {
    std::printf("\ndemo passed: every step gave what it should\n");
    std::fflush(stdout);
  }
  watchdog.Arm("shutdown", kStepMs);
  device.Shutdown();
  watchdog.Disarm();
  // The boot holds the library until its shutdown.
  if (std::string unload = checks.UnloadLeak(); !unload.empty()) leaks.push_back(unload);
  if (!leaks.empty()) {
    std::string line;
    for (const std::string& leak : leaks) line += (line.empty() ? "" : "; ") + leak;
    std::fflush(stdout);
    std::fprintf(stderr, "cedev: demo left behind: %s\n", line.c_str());
    std::fflush(stderr);
  }
  return boot::ExitCodeWithOutput(
      device, "cedev", ok && leaks.empty() && !watchdog.Fired() ? kExitOk : kExitFailed);
}

}  // namespace cedev
