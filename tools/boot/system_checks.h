// The end-of-run check of a whole-system fixture: every misuse signal the
// stand-ins keep, and the driver library really gone once nothing holds it.
//
// A run is clean when, at its end:
// - the USB stack refused nothing and has no pipe or transfer open;
// - no common buffer is outstanding and no release was refused;
// - no watched modem complained;
// - the kernel counted no misuse and has no more handles open than before
//   the boot; the registry no more key handles;
// - (UnloadLeak) libhallicor.so is no longer mapped.
// Refusals, refused releases and kernel misuse each print a line to the
// debug output; those lines, not only the counters, are what a case's
// allowance is matched against, so the check is read before anything
// clears that output (the next boot does). It takes no gtest, so that
// cedev's demo shares it:
//   EXPECT_THAT(checks.Leaks(), ::testing::IsEmpty()) << checks.DebugTail();
//
// Order in a fixture: Begin at boot, before the driver is installed; Leaks
// after the unplug and before usbhost::Shutdown (which forgets the stack's
// pipes, transfers and refusals); UnloadLeak after the fixture's last own
// reference on the library is gone.
#pragma once

#include <link.h>

#include <usbdi.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ceddk/ceddk_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/registry/registry_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "sim/modem/modem_device.h"

namespace boot {

// The misuse kinds a case may provoke on purpose.
enum class Signal {
  kRefusal,         // "usbhost: refused ..."
  kRefusedRelease,  // "HalFreeCommonBuffer: refused ..."
  kMisuse,          // "kernel: misuse ..."
  kComplaint,       // a modem's Complaints()
};

inline const char* SignalName(Signal s) {
  switch (s) {
    case Signal::kRefusal: return "USB stack refusal";
    case Signal::kRefusedRelease: return "refused common-buffer release";
    case Signal::kMisuse: return "kernel misuse";
    case Signal::kComplaint: return "modem complaint";
  }
  return "?";
}

// The platform's installer: load the library, call the entry, free it
// again. Leaves no reference behind. Empty on success, else why not.
inline std::string RunDriverInstaller(bool install) {
  HMODULE module = LoadLibraryW(u"hallicor.dll");
  if (module == nullptr) {
    return "hallicor.dll not loaded from " + kernel_host::ModuleDirectory() + ": " +
           kernel_host::LastLoadLibraryError();
  }
  const char16_t* name = install ? u"USBInstallDriver" : u"USBUnInstallDriver";
  FARPROC entry = GetProcAddressW(module, name);
  BOOL ok = FALSE;
  if (entry != nullptr) {
    void (*plain)() = reinterpret_cast<void (*)()>(entry);
    ok = install ? reinterpret_cast<LPUSB_INSTALL_DRIVER>(plain)(u"hallicor.dll")
                 : reinterpret_cast<LPUSB_UNINSTALL_DRIVER>(plain)();
  }
  FreeLibrary(module);
  if (entry == nullptr) return "hallicor.dll has no entry " + kernel_host::ToUtf8(name);
  if (!ok) return kernel_host::ToUtf8(name) + " failed";
  return {};
}

class SystemChecks {
 public:
  // At boot, before the driver is installed: the counters start from 0 and
  // the open handles and keys are noted. Forgets earlier allowances and
  // watched modems.
  void Begin() {
    usbhost::ResetCounters();
    ceddk_host::ResetCounters();
    kernel_host::ResetMisuseCount();
    m_handlesBefore = kernel_host::OpenHandleCount();
    m_keysBefore = registry_host::OpenKeyCount();
    m_buffersBefore = ceddk_host::OutstandingBuffers();
    m_allowances.clear();
    m_modems.clear();
    m_begun = true;
  }

  // A modem whose complaints count; kept alive until the next Begin.
  void Watch(std::shared_ptr<sim::ModemDevice> modem) {
    if (modem) m_modems.push_back(std::move(modem));
  }
  // One the caller keeps alive until Leaks has run.
  void Watch(sim::ModemDevice& modem) {
    m_modems.push_back(std::shared_ptr<sim::ModemDevice>(&modem, [](sim::ModemDevice*) {}));
  }

  // The case provokes `signal` on purpose: lines of that kind containing
  // `part` are not leaks. At least one must come, or the case no longer
  // does what it says, which is reported too.
  void Allow(Signal signal, std::string part, std::string why) {
    m_allowances.push_back({signal, std::move(part), std::move(why)});
  }

  // One line per leak, empty when the run is clean. handlesHeld: kernel
  // handles the caller still holds on purpose (ports kept open).
  std::vector<std::string> Leaks(size_t handlesHeld = 0) const {
    std::vector<std::string> leaks;
    if (!m_begun) {
      leaks.push_back("the checks were never begun");
      return leaks;
    }
    std::vector<size_t> used(m_allowances.size(), 0);
    const std::string output = kernel_host::DebugOutputUtf8();

    Lines(Signal::kRefusal, "usbhost: refused", usbhost::RefusalCount(), output, used, leaks);
    Lines(Signal::kRefusedRelease, "HalFreeCommonBuffer: refused", ceddk_host::RefusedReleases(),
          output, used, leaks);
    Lines(Signal::kMisuse, "kernel: misuse", kernel_host::MisuseCount(), output, used, leaks);
    for (const std::shared_ptr<sim::ModemDevice>& modem : m_modems) {
      for (const std::string& complaint : modem->Complaints()) {
        if (!Allowed(Signal::kComplaint, complaint, used)) {
          leaks.push_back("modem complaint: " + complaint);
        }
      }
    }

    if (size_t n = usbhost::OpenPipeCount()) {
      leaks.push_back(std::to_string(n) + " USB pipe(s) left open");
    }
    if (size_t n = usbhost::OpenTransferCount()) {
      leaks.push_back(std::to_string(n) + " USB transfer(s) left open");
    }
    const size_t buffers = ceddk_host::OutstandingBuffers();
    if (buffers > m_buffersBefore) {
      leaks.push_back(std::to_string(buffers - m_buffersBefore) +
                      " common buffer(s) never released");
    }
    const size_t handles = kernel_host::OpenHandleCount();
    if (handles != m_handlesBefore + handlesHeld) {
      leaks.push_back(std::to_string(handles) + " kernel handles open, " +
                      std::to_string(m_handlesBefore + handlesHeld) + " expected (" +
                      std::to_string(m_handlesBefore) + " before the boot" +
                      (handlesHeld ? " and " + std::to_string(handlesHeld) + " held" : "") + ")");
    }
    const size_t keys = registry_host::OpenKeyCount();
    if (keys > m_keysBefore) {
      leaks.push_back(std::to_string(keys - m_keysBefore) + " registry key handle(s) left open");
    }

    for (size_t i = 0; i < m_allowances.size(); ++i) {
      if (used[i] == 0) {
        const Allowance& a = m_allowances[i];
        leaks.push_back(std::string("allowed ") + SignalName(a.signal) + " \"" + a.part + "\" (" +
                        a.why + ") never came");
      }
    }
    return leaks;
  }

  // Empty when libhallicor.so is not mapped into the process, else a line
  // saying that it still is.
  static std::string UnloadLeak() {
    if (!DriverMapped()) return {};
    return "libhallicor.so is still mapped after the last reference was let go";
  }

  static bool DriverMapped() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          const char* name = info->dlpi_name ? info->dlpi_name : "";
          const char* slash = std::strrchr(name, '/');
          if (std::strcmp(slash ? slash + 1 : name, "libhallicor.so") == 0) {
            *static_cast<bool*>(data) = true;
          }
          return 0;
        },
        &found);
    return found;
  }

  // The last lines of the debug output, for a failure message.
  static std::string DebugTail(size_t lines = 40) {
    const std::string output = kernel_host::DebugOutputUtf8();
    size_t at = output.size();
    // One more line end than lines: the output ends with one.
    for (size_t n = 0; n <= lines && at > 0; ++n) {
      const size_t prev = output.rfind('\n', at - 1);
      at = prev == std::string::npos ? 0 : prev;
    }
    if (at > 0) ++at;
    return "last lines of the debug output:\n" + output.substr(at);
  }

 private:
  struct Allowance {
    Signal signal;
    std::string part;
    std::string why;
  };

  bool Allowed(Signal signal, const std::string& line, std::vector<size_t>& used) const {
    bool allowed = false;
    for (size_t i = 0; i < m_allowances.size(); ++i) {
      const Allowance& a = m_allowances[i];
      if (a.signal == signal && line.find(a.part) != std::string::npos) {
        ++used[i];
        allowed = true;
      }
    }
    return allowed;
  }

  // The lines of one kind in the debug output, each a leak unless allowed;
  // a counter above the lines found means some were cleared from the
  // output before the check, which no allowance can cover.
  void Lines(Signal signal, const std::string& prefix, uint64_t count, const std::string& output,
             std::vector<size_t>& used, std::vector<std::string>& leaks) const {
    uint64_t found = 0;
    for (size_t at = output.find(prefix); at != std::string::npos;
         at = output.find(prefix, at + 1)) {
      size_t end = output.find_first_of("\r\n", at);
      const std::string line =
          output.substr(at, end == std::string::npos ? std::string::npos : end - at);
      ++found;
      if (!Allowed(signal, line, used)) leaks.push_back(line);
    }
    if (count > found) {
      leaks.push_back(std::to_string(count) + " " + SignalName(signal) + "(s) counted, " +
                      std::to_string(found) + " still in the debug output");
    }
  }

  bool m_begun = false;
  size_t m_handlesBefore = 0;
  size_t m_keysBefore = 0;
  size_t m_buffersBefore = 0;
  std::vector<Allowance> m_allowances;
  std::vector<std::shared_ptr<sim::ModemDevice>> m_modems;
};

}  // namespace boot
