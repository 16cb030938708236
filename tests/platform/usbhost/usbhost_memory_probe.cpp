// Peak resident size of the bare stack under load, run by hand (no test):
//   usbhost_memory_probe stream [MiB]   bulk loopback through the modem
//                                       (default 64 MiB, 4 KiB transfers)
//   usbhost_memory_probe plug [rounds]  plug/unplug rounds of the modem
//                                       (default 10000)
// Prints ru_maxrss as it goes. The bus runs unpaced: memory, not speed, is
// what this looks at. Exit 1 when the loopback loses or changes a byte.
#include <sys/resource.h>
#include <usbdi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/usbhost/usbhost_host.h"
#include "sim/modem/modem_device.h"

namespace {

// Peak resident size of this process so far, as ru_maxrss reports it; it never goes down, so each
// print shows the high-water mark.
long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Shorthand for the stack's function table.
LPCUSB_FUNCS F() { return usbhost::FunctionTable(); }

struct Pipes {
  USB_PIPE in = nullptr;
  USB_PIPE out = nullptr;
};

// Opens the modem's bulk pipes from interface 0 of the active configuration by matching each
// endpoint address against the first byte of sim::kModemBulkIn and sim::kModemBulkOut; a pipe that
// is not found stays null, and callers check for that.
Pipes OpenSerialPipes(USB_HANDLE dev) {
  Pipes p;
  LPCUSB_DEVICE info = F()->lpGetDeviceInfo(dev);
  if (!info) return p;
  const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
  for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i) {
    const USB_ENDPOINT_DESCRIPTOR& ep = itf.lpEndpoints[i].Descriptor;
    if (ep.bEndpointAddress == sim::kModemBulkIn[0]) p.in = F()->lpOpenPipe(dev, &ep);
    if (ep.bEndpointAddress == sim::kModemBulkOut[0]) p.out = F()->lpOpenPipe(dev, &ep);
  }
  return p;
}

// A blocking bulk transfer; the bytes moved, -1 on an error.
long Bulk(USB_PIPE pipe, DWORD flags, void* data, DWORD size) {
  // Issued with no callback, the status is read right after, and once issued the transfer is
  // closed on every path.
  USB_TRANSFER t = F()->lpIssueBulkTransfer(pipe, nullptr, nullptr, flags, size, data, 0);
  if (!t) return -1;
  DWORD bytes = 0, error = 0;
  const BOOL ok = F()->lpGetTransferStatus(t, &bytes, &error);
  F()->lpCloseTransfer(t);
  // A failed status call or any error code maps to -1; otherwise the byte count is returned, which
  // for reads may be short.
  return ok && error == USB_NO_ERROR ? (long)bytes : -1;
}

// Reads accept a short transfer, so a 4096-byte read returns whatever has arrived.
constexpr DWORD kReadFlags = USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK;

int Stream(size_t mib) {
  usbhost::PlugOptions plug;
  plug.attachDriver = false;
  plug.speed = usbhost::BusSpeed::Unpaced;
  usbhost::DeviceId id = usbhost::PlugIn(std::make_shared<sim::ModemDevice>(), plug);
  if (!id) return 1;
  USB_HANDLE dev = usbhost::DeviceHandle(id);
  Pipes p = OpenSerialPipes(dev);
  if (!p.in || !p.out) return 1;
  // A control request is sent before dialling, and only its issue is checked before the transfer
  // is closed.
  USB_DEVICE_REQUEST lines{0x21, 0x22, 3, 0, 0};
  USB_TRANSFER t = F()->lpIssueVendorTransfer(dev, nullptr, nullptr, 0, &lines, nullptr, 0);
  if (!t) return 1;
  F()->lpCloseTransfer(t);
  char dial[] = "ATD#777\r";
  if (Bulk(p.out, 0, dial, (DWORD)strlen(dial)) < 0) return 1;
  std::string answer;
  std::vector<uint8_t> buf(4096);
  // Collect the modem's reply until CONNECT is followed by a line end, aborting on a failed read
  // or on more than 4096 bytes without it.
  for (;;) {
    const size_t at = answer.find("CONNECT");
    if (at != std::string::npos && answer.find("\r\n", at) != std::string::npos) break;
    long got = Bulk(p.in, kReadFlags, buf.data(), (DWORD)buf.size());
    if (got < 0 || answer.size() > 4096) return 1;
    answer.append((const char*)buf.data(), (size_t)got);
  }
  std::printf("after connect: peak %ld KiB\n", PeakKiB());
  // MiB to bytes: the default 64 gives 67108864.
  const size_t total = mib << 20;
  std::atomic<bool> failed{false};
  // Writer and reader run at once so data keeps flowing through the loopback, and the shared
  // atomic failed stops both loops.
  std::thread writer([&] {
    std::vector<uint8_t> chunk(4096);
    for (size_t sent = 0; sent < total && !failed; sent += chunk.size()) {
      // The byte at stream offset x is (x*7+3) mod 256, taken from the running offset so the
      // pattern continues across chunks; offset 4096 gives 3.
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = (uint8_t)((sent + i) * 7 + 3);
      if (Bulk(p.out, 0, chunk.data(), (DWORD)chunk.size()) != (long)chunk.size()) failed = true;
    }
  });
  size_t got = 0;
  size_t nextReport = 16u << 20;
  while (got < total && !failed) {
    long n = Bulk(p.in, kReadFlags, buf.data(), (DWORD)buf.size());
    if (n < 0) {
      failed = true;
      break;
    }
    for (long i = 0; i < n; ++i) {
      // The reader recomputes the pattern from its own running count, so a lost, extra or changed
      // byte breaks the match.
      if (buf[(size_t)i] != (uint8_t)((got + (size_t)i) * 7 + 3)) failed = true;
    }
    got += (size_t)n;
    // Prints a progress line every 16 MiB received.
    if (got >= nextReport) {
      std::printf("%zu MiB through: peak %ld KiB\n", got >> 20, PeakKiB());
      nextReport += 16u << 20;
    }
  }
  // Join before closing the pipes, since the writer may still be using p.out.
  writer.join();
  F()->lpClosePipe(p.in);
  F()->lpClosePipe(p.out);
  usbhost::Unplug(id);
  usbhost::Shutdown();
  std::printf("%s: %zu bytes back intact; peak %ld KiB\n", failed ? "FAILED" : "done", got,
              PeakKiB());
  return failed ? 1 : 0;
}

int Plug(size_t rounds) {
  usbhost::PlugOptions plug;
  plug.attachDriver = false;
  plug.speed = usbhost::BusSpeed::Unpaced;
  for (size_t r = 1; r <= rounds; ++r) {
    usbhost::DeviceId id = usbhost::PlugIn(std::make_shared<sim::ModemDevice>(), plug);
    if (!id || !usbhost::Unplug(id)) {
      std::printf("FAILED in round %zu\n", r);
      return 1;
    }
    // Reports after round 100 and then every 1000 rounds.
    if (r == 100 || r % 1000 == 0) std::printf("%zu rounds: peak %ld KiB\n", r, PeakKiB());
  }
  usbhost::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // A missing, zero or negative count falls back to each mode's default.
  const long n = argc > 2 ? std::atol(argv[2]) : 0;
  if (!usbhost::Initialize()) return 1;
  std::printf("at start: peak %ld KiB\n", PeakKiB());
  if (mode == "stream") return Stream(n > 0 ? (size_t)n : 64);
  if (mode == "plug") return Plug(n > 0 ? (size_t)n : 10000);
  // Any other mode prints usage on stderr and exits with 2, which is distinct from 1 for a failed
  // run.
  std::fprintf(stderr, "usage: usbhost_memory_probe stream [MiB] | plug [rounds]\n");
  return 2;
}
