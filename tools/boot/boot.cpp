#include "tools/boot/boot.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/crypt/crypt_host.h"
#include "platform/devmgr/devmgr_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/ras/ras_host.h"
#include "platform/registry/registry_host.h"
#include "platform/usbhost/capture/usb_capture.h"

namespace boot {

const char16_t kDriverLibrary[] = u"hallicor.dll";

namespace {

Failure Fail(int code, std::string line) { return Failure{code, std::move(line)}; }

bool SetString(HKEY key, const char16_t* name, const std::u16string& text) {
  // REG_SZ sizes count the terminator, as the platform's writers do.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
}

bool SetDword(HKEY key, const char16_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value)) == ERROR_SUCCESS;
}

// The registry of a device fresh from the factory: the modem configuration
// the remote access service dials with, and the dialling locations key the
// dialer writes under.
bool WriteDeviceProfile() {
  HKEY modem = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"ExtModems\\kavormodem_com2", 0, nullptr, 0, 0,
                      nullptr, &modem, &disposition) != ERROR_SUCCESS) {
    return false;
  }
  bool ok = SetString(modem, u"Port", u"COM2:") &&
            SetString(modem, u"FriendlyName", u"kavormodem_com2") &&
            SetDword(modem, u"DeviceType", 1) && SetString(modem, u"Init", u"AT&FE0V1&C1&D2") &&
            SetString(modem, u"DialPrefix", u"ATDT");
  RegCloseKey(modem);
  HKEY locations = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"ControlPanel\\Dial\\Locations", 0, nullptr, 0, 0,
                      nullptr, &locations, &disposition) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(locations);
  return ok;
}

// An absolute path from the environment, else empty.
std::string AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

}  // namespace

const char kUserHiveFile[] = "HKCU.hive";

std::string DefaultStateDir(const std::string& program) {
  std::string base = AbsoluteEnv("XDG_STATE_HOME");
  if (base.empty()) {
    std::string home = AbsoluteEnv("HOME");
    if (home.empty()) return {};
    base = home + "/.local/state";
  }
  return base + "/" + program;
}

std::vector<std::string> ActivePortNames() {
  std::vector<std::string> names;
  for (const devmgr::ActiveDevice& d : devmgr::ActiveDevices()) {
    names.push_back(kernel_host::ToUtf8(d.name));
  }
  return names;
}

// The serial interfaces' traffic as lines on standard output, for a person
// following a run: "COM2: -> ATDT#777" reached the modem, "COM2: <- OK"
// came back. Empty lines (the CR LF around results) are left out.
class ModemTranscript final : public sim::ModemTrafficObserver {
 public:
  void OnModemTraffic(int port, bool fromHost, const char* data, size_t size) override {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string& pending = m_pending[port][fromHost ? 0 : 1];
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (c == '\r' || c == '\n') {
        PrintLocked(port, fromHost, pending);
      } else {
        pending.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '.');
      }
    }
  }

  // The rest of lines not yet ended.
  void Finish() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (int port = 0; port < sim::AtModem::kPorts; ++port) {
      PrintLocked(port, true, m_pending[port][0]);
      PrintLocked(port, false, m_pending[port][1]);
    }
  }

 private:
  void PrintLocked(int port, bool fromHost, std::string& line) {
    static const char* const kPortNames[sim::AtModem::kPorts] = {"COM2:", "COM4:", "COM6:"};
    if (!line.empty()) {
      std::printf("    %s %s %s\n", kPortNames[port], fromHost ? "->" : "<-", line.c_str());
      std::fflush(stdout);
    }
    line.clear();
  }

  std::mutex m_lock;
  std::string m_pending[sim::AtModem::kPorts][2];
};

SimulatedDevice::SimulatedDevice() = default;
SimulatedDevice::~SimulatedDevice() { Shutdown(); }

bool SimulatedDevice::Start(const BootOptions& options, Failure& failure) {
  m_dumpRegistry = options.dumpRegistry;
  m_stateDir = options.stateDir;
  kernel_host::ClearDebugOutput();
  // Power-on: nothing of an earlier boot in this process survives but what
  // the state folder keeps.
  registry_host::ResetRegistry();
  // The device key of the data-protection calls lives beside the saved
  // hive, never in it; without a state folder it lasts for this run only.
  crypt_host::SetKeyFolder(m_stateDir);

  // Boot: the stack registers its client module "USBD.DLL".
  if (!usbhost::Initialize()) {
    failure = Fail(kExitFailed, "the USB host stack did not start");
    return false;
  }
  m_booted = true;

  // The capture starts before anything is on the bus, so that the modem's
  // enumeration (its descriptors) comes first in the file and Wireshark
  // can decode what follows.
  if (!options.pcapPath.empty()) {
    if (!usbhost::StartCapture(options.pcapPath)) {
      failure = Fail(kExitUsage, "cannot write the capture file '" + options.pcapPath + "'");
      return false;
    }
    m_capturing = true;
    m_pcapPath = options.pcapPath;
  }

  if (!WriteDeviceProfile()) {
    failure = Fail(kExitFailed, "the device profile could not be written to the registry");
    return false;
  }
  if (!m_stateDir.empty()) {
    // The user's hive as the last run left it replaces the profile's HKCU.
    std::string hive = m_stateDir + "/" + kUserHiveFile;
    std::string error;
    if (access(hive.c_str(), F_OK) == 0 &&
        !registry_host::LoadHive(HKEY_CURRENT_USER, hive, error)) {
      failure = Fail(kExitFailed, error);
      return false;
    }
    m_saveState = true;
  }

  // A debugging tool's reference on the driver: it keeps the library mapped
  // across the installer's FreeLibrary, so that the trace level set here is
  // the one in force when the stack loads the library again at plug-in.
  // Let go once the stack holds the library, so that the unplug unloads it.
  m_levelHold = LoadLibraryW(kDriverLibrary);
  if (m_levelHold == nullptr) {
    std::string why = kernel_host::LastLoadLibraryError();
    failure = Fail(kExitUsage, "driver library hallicor.dll not found in " +
                                   kernel_host::ModuleDirectory() +
                                   (why.empty() ? std::string() : " (" + why + ")"));
    return false;
  }
  if (!kernel_host::SetDebugLevel(u"hallicor", options.traceLevel)) {
    std::fprintf(stderr, "warning: the driver registered no trace level; the level %u is ignored\n",
                 options.traceLevel);
  }

  // The platform's installer: load, find the install entry, call it with
  // the library's own name, free.
  HMODULE installer = LoadLibraryW(kDriverLibrary);
  if (installer == nullptr) {
    failure = Fail(kExitUsage, "driver library hallicor.dll not found in " +
                                   kernel_host::ModuleDirectory());
    return false;
  }
  auto install = reinterpret_cast<LPUSB_INSTALL_DRIVER>(
      reinterpret_cast<void (*)()>(GetProcAddressW(installer, u"USBInstallDriver")));
  if (install == nullptr) {
    FreeLibrary(installer);
    failure = Fail(kExitFailed, "hallicor.dll has no entry USBInstallDriver");
    return false;
  }
  BOOL installed = install(kDriverLibrary);
  FreeLibrary(installer);
  if (!installed) {
    failure = Fail(kExitFailed, "USBInstallDriver(\"hallicor.dll\") failed");
    return false;
  }

  sim::ModemOptions modemOptions;
  modemOptions.maxPacketSize = options.packetSize;
  m_modem = std::make_shared<sim::ModemDevice>(modemOptions);
  m_modem->SetDialOutcome(options.dialResult);
  if (options.showModem) {
    m_transcript = std::make_unique<ModemTranscript>();
    m_modem->SetTrafficObserver(m_transcript.get());
  }

  m_handlesBeforePlugIn = kernel_host::OpenHandleCount();
  usbhost::PlugOptions plug;
  plug.speed = options.busSpeed;
  usbhost::DeviceId id = usbhost::PlugIn(m_modem, plug);
  if (id == 0) {
    failure = Fail(kExitFailed, "the USB host stack could not enumerate the modem");
    return false;
  }
  m_lastId = id;
  m_id = id;
  FreeLibrary(m_levelHold);
  m_levelHold = nullptr;

  for (const std::string& port : options.hold) {
    HANDLE h = OpenPort(port, failure);
    if (h == INVALID_HANDLE_VALUE) {
      failure.line = "--hold: " + failure.line;
      return false;
    }
    m_held.push_back(h);
  }
  return true;
}

void SimulatedDevice::RelayDebugOutput() {
  if (m_relay.joinable()) return;
  // What came so far is printed before this returns, so that it stands
  // above anything the caller prints next.
  auto log = std::make_shared<DriverLog>(stderr, "", isatty(STDERR_FILENO) ? "\r\n" : "\n");
  log->Flush();
  m_relay = std::thread([this, log] {
    std::unique_lock<std::mutex> l(m_relayLock);
    while (!m_relayWake.wait_for(l, std::chrono::milliseconds(50), [this] { return m_relayStop; })) {
      log->Flush();
    }
    log->Finish();
  });
}

HANDLE SimulatedDevice::OpenPort(const std::string& name, Failure& failure) {
  std::u16string wide = kernel_host::FromUtf8(name);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h != INVALID_HANDLE_VALUE) return h;
  DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND) {
    std::vector<std::string> ports = ActivePortNames();
    std::string list;
    for (const std::string& p : ports) list += (list.empty() ? "" : ", ") + p;
    failure = Fail(kExitUsage, "no port " + name + " on the device (" +
                                   (list.empty() ? std::string("it has no active port")
                                                 : "its ports: " + list) +
                                   ")");
  } else if (error == ERROR_SHARING_VIOLATION) {
    failure = Fail(kExitUsage, name + " is already open");
  } else {
    failure = Fail(kExitFailed, "cannot open " + name + " (error " + std::to_string(error) + ")");
  }
  return INVALID_HANDLE_VALUE;
}

bool SimulatedDevice::Unplug() {
  usbhost::DeviceId id = m_id.exchange(0);
  if (id == 0) return false;
  return usbhost::Unplug(id);
}

void SimulatedDevice::Shutdown() {
  if (m_shutDown) return;
  m_shutDown = true;
  // Power-off: the remote access service lets its ports go while the
  // modem is still there to take the DTR drop.
  ras_host::Reset();
  for (HANDLE h : m_held) CloseHandle(h);
  m_held.clear();
  Unplug();
  if (m_transcript) {
    m_modem->SetTrafficObserver(nullptr);
    m_transcript->Finish();
  }
  if (m_capturing && !usbhost::StopCapture(&m_captureError) && m_captureError == 0) {
    m_captureError = EIO;
  }
  if (m_booted) usbhost::Shutdown();
  if (m_levelHold != nullptr) FreeLibrary(m_levelHold);
  m_levelHold = nullptr;
  if (m_relay.joinable()) {
    {
      std::lock_guard<std::mutex> l(m_relayLock);
      m_relayStop = true;
    }
    m_relayWake.notify_all();
    m_relay.join();
  }
  if (m_saveState) {
    std::string error;
    if (!registry_host::SaveHive(HKEY_CURRENT_USER, m_stateDir + "/" + kUserHiveFile, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
    }
  }
  if (m_dumpRegistry) {
    std::fflush(stderr);
    std::printf("\n-- registry --\n%s%s", registry_host::DumpRegistry(HKEY_LOCAL_MACHINE).c_str(),
                registry_host::DumpRegistry(HKEY_CURRENT_USER).c_str());
    std::fflush(stdout);
  }
}

std::string SimulatedDevice::OutputFailure() {
  if (m_captureError != 0) {
    return "cannot write the capture file '" + m_pcapPath + "': " + std::strerror(m_captureError);
  }
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int error = errno;
    return std::string("cannot write standard output") +
           (error != 0 ? std::string(": ") + std::strerror(error) : std::string());
  }
  return std::string();
}

int ExitCodeWithOutput(SimulatedDevice& device, const std::string& program, int code) {
  const std::string lost = device.OutputFailure();
  if (lost.empty()) return code;
  std::fprintf(stderr, "%s: %s\n", program.c_str(), lost.c_str());
  std::fflush(stderr);
  return code == kExitOk ? kExitFailed : code;
}

size_t DriverLog::PrintLines(bool all) {
  size_t lines = 0;
  size_t start = 0;
  for (;;) {
    size_t end = m_pending.find('\n', start);
    if (end == std::string::npos) break;
    std::string line = m_pending.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    std::fprintf(m_out, "%s%s%s", m_prefix.c_str(), line.c_str(), m_lineEnd.c_str());
    ++lines;
    start = end + 1;
  }
  m_pending.erase(0, start);
  if (all && !m_pending.empty()) {
    std::fprintf(m_out, "%s%s%s", m_prefix.c_str(), m_pending.c_str(), m_lineEnd.c_str());
    m_pending.clear();
    ++lines;
  }
  std::fflush(m_out);
  return lines;
}

size_t DriverLog::Flush() {
  std::string all = kernel_host::DebugOutputUtf8();
  if (all.size() < m_seen) m_seen = 0;  // the sink dropped old output
  m_pending += all.substr(m_seen);
  m_seen = all.size();
  return PrintLines(false);
}

size_t DriverLog::Finish() {
  Flush();
  return PrintLines(true);
}

}  // namespace boot
