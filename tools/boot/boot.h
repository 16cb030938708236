// The simulated device as every program sees it at power-on: the registry
// with the device profile (and the user's saved hive), the USB host stack
// booted, hallicor installed the way the platform's installer installs a USB
// driver, the modem model plugged in, and the driver's debug output.
// cedev, the dialer's start-up and the whole-system tests share this boot.
//
// One SimulatedDevice per process (the stand-ins are process-wide), used
// from one thread; Unplug may also come from a watchdog thread (it wakes
// every caller blocked in the driver: their calls fail with
// ERROR_DEVICE_REMOVED).
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/usbhost/usbhost_host.h"
#include "sim/modem/at_modem.h"
#include "sim/modem/modem_device.h"

namespace boot {

// Exit codes of the programs built on the boot: 0 success, 1 a step or the
// device failed, 2 bad use.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Failure {
  int code = kExitOk;
  std::string line;  // one line, without a program prefix
};

struct BootOptions {
  uint32_t traceLevel = 2;        // the driver's registered level "hallicor"
  std::string pcapPath;           // empty: no capture
  uint16_t packetSize = 64;       // the modem's bulk wMaxPacketSize, 64 or 512
  usbhost::BusSpeed busSpeed = usbhost::BusSpeed::Auto;  // the modem's bus; Auto: by packet size
  sim::DialOutcome dialResult = sim::DialOutcome::kConnect;
  bool dumpRegistry = false;      // print HKLM and HKCU (.reg style) to stdout at Shutdown
  std::string stateDir;           // persistent state folder; empty: a fresh device, nothing saved
  std::vector<std::string> hold;  // ports opened at start and kept for the run
  bool showModem = false;         // print the modem's command lines on stdout as they pass
};

// Where a program keeps its device state between runs:
// $XDG_STATE_HOME/<program>, else $HOME/.local/state/<program> (relative
// or empty variables are ignored, as the XDG rules say). Empty when neither
// is usable.
std::string DefaultStateDir(const std::string& program);

// The file in the state folder that holds HKEY_CURRENT_USER.
extern const char kUserHiveFile[];

// The driver library by its platform name, as the installer and the USB
// stack load it.
extern const char16_t kDriverLibrary[];

class ModemTranscript;

class SimulatedDevice {
 public:
  SimulatedDevice();
  ~SimulatedDevice();
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  // Resets the registry, boots the stack, writes the device profile (HKLM
  // and a fresh HKCU), then loads the saved HKCU hive from stateDir when one
  // is there, installs hallicor, plugs the modem in and opens the hold
  // ports. The driver's output stays in the kernel's sink: the caller
  // prints it (DriverLog) or relays it, so that bad use still gives one
  // line on standard error. Call once; on failure call Shutdown (or let the
  // destructor do it), which saves nothing when the hive was not loaded.
  bool Start(const BootOptions& options, Failure& failure);

  // From now until Shutdown, a thread copies the driver's output (all of
  // it, from boot on) to standard error, line by line.
  void RelayDebugOutput();

  // Opens a port for reading and writing, not shared. Failure: exit code 2
  // for no such port and a port already open, 1 for anything else.
  HANDLE OpenPort(const std::string& name, Failure& failure);

  // The unplug order of the stack; the modem's ports are deactivated and
  // the device object freed. TRUE the first time only.
  bool Unplug();
  bool Plugged() const { return m_id.load() != 0; }

  // Closes the held ports, unplugs, ends the capture, shuts the stack down,
  // saves HKCU to the state folder (a new file renamed over the old) and
  // prints the registry when asked. Safe to call more than once. A save
  // that fails is reported on standard error; the old hive stays.
  void Shutdown();
  // After Shutdown: empty, or one line naming the output that was lost (the
  // capture file, standard output); the program then exits 1. It flushes
  // standard output, so call it once the program printed its last line.
  std::string OutputFailure();

  sim::ModemDevice& Modem() { return *m_modem; }
  usbhost::DeviceId Id() const { return m_lastId; }
  // Kernel handles open just before the modem was plugged in: after the
  // unplug (and with every port handle closed) the count must be back.
  size_t HandlesBeforePlugIn() const { return m_handlesBeforePlugIn; }
  // The state folder in use; empty for a device that keeps nothing.
  const std::string& StateDir() const { return m_stateDir; }

 private:
  bool m_booted = false;
  bool m_shutDown = false;
  bool m_dumpRegistry = false;
  bool m_capturing = false;
  std::string m_pcapPath;
  int m_captureError = 0;  // errno of the capture's first lost write
  bool m_saveState = false;  // set once the saved hive (or its absence) is known
  std::string m_stateDir;
  HMODULE m_levelHold = nullptr;
  std::shared_ptr<sim::ModemDevice> m_modem;
  std::unique_ptr<ModemTranscript> m_transcript;
  std::atomic<usbhost::DeviceId> m_id{0};
  usbhost::DeviceId m_lastId = 0;
  size_t m_handlesBeforePlugIn = 0;
  std::vector<HANDLE> m_held;
  std::mutex m_relayLock;
  std::condition_variable m_relayWake;
  bool m_relayStop = false;
  std::thread m_relay;
};

// The exit code once the device is shut down and the program printed its
// last line: lost output (OutputFailure) is said on standard error as
// "<program>: <line>" and turns a success into kExitFailed.
int ExitCodeWithOutput(SimulatedDevice& device, const std::string& program, int code);

// Names of the active COM ports, in activation order ("COM2:", ...).
std::vector<std::string> ActivePortNames();

// Prints the driver's debug output that arrived since the last call, one
// line at a time behind a prefix; a line not yet ended waits for the next
// call (or for Finish).
class DriverLog {
 public:
  // lineEnd: "\n", or "\r\n" for a terminal that may be in raw mode.
  DriverLog(FILE* out, std::string prefix, std::string lineEnd = "\n")
      : m_out(out), m_prefix(std::move(prefix)), m_lineEnd(std::move(lineEnd)) {}
  // Returns the number of lines printed.
  size_t Flush();
  size_t Finish();
  void SetPrefix(std::string prefix) { m_prefix = std::move(prefix); }

 private:
  size_t PrintLines(bool all);

  FILE* m_out;
  std::string m_prefix;
  std::string m_lineEnd;
  size_t m_seen = 0;
  std::string m_pending;
};

}  // namespace boot
