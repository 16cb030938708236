// The simulated device cedev runs on: the USB host stack booted, hallicor
// installed the way the platform's installer installs a USB driver, the
// modem model plugged in, and the driver's debug output.
//
// One SimulatedDevice per process, used from the main thread; Unplug may
// also come from a watchdog thread (it wakes every caller blocked in the
// driver: their calls fail with ERROR_DEVICE_REMOVED).
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/usbhost/usbhost_host.h"
#include "sim/modem/modem_device.h"
#include "tools/cedev/options.h"

namespace cedev {

struct Failure {
  int code = kExitOk;
  std::string line;  // without the "cedev: " prefix
};

// The driver library by its platform name, as the installer and the USB
// stack load it.
extern const char16_t kDriverLibrary[];

class SimulatedDevice {
 public:
  SimulatedDevice() = default;
  ~SimulatedDevice();
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  // Boot, install, plug in, then open the --hold ports. The driver's output
  // stays in the kernel's sink: the caller prints it (DriverLog) or relays
  // it, so that bad use still gives one line on standard error.
  bool Start(const Options& options, Failure& failure);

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

  // Closes the held ports, unplugs, ends the capture, shuts the stack down
  // and prints the registry when asked. Safe to call more than once.
  void Shutdown();

  sim::ModemDevice& Modem() { return *m_modem; }
  usbhost::DeviceId Id() const { return m_lastId; }
  // Kernel handles open just before the modem was plugged in: after the
  // unplug (and with every port handle closed) the count must be back.
  size_t HandlesBeforePlugIn() const { return m_handlesBeforePlugIn; }

 private:
  bool m_booted = false;
  bool m_shutDown = false;
  bool m_dumpRegistry = false;
  bool m_capturing = false;
  HMODULE m_levelHold = nullptr;
  std::shared_ptr<sim::ModemDevice> m_modem;
  std::atomic<usbhost::DeviceId> m_id{0};
  usbhost::DeviceId m_lastId = 0;
  size_t m_handlesBeforePlugIn = 0;
  std::vector<HANDLE> m_held;
  std::mutex m_relayLock;
  std::condition_variable m_relayWake;
  bool m_relayStop = false;
  std::thread m_relay;
};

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

}  // namespace cedev
