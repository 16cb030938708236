// COM port throughput: bytes through the driver's port ("COM2:", opened with
// CreateFileW, a data call dialled on the simulated modem so that it loops
// the bytes back) beside the same bytes moved with bulk transfers straight
// through the USB host stand-in, no driver in between. Packet sizes 64 and
// 512. Each iteration writes one chunk and reads it back; the write
// benchmarks time the write, the read benchmarks the read, so both paths
// stay balanced and the modem never throttles. MB/s is 10^6 bytes per
// second of manual time.
//
// Every driver run also shows the direct run's MB/s and the ratio
// driver/direct (the direct runs are registered first); a summary line per
// case follows the table. A run that cannot set up its path, loses bytes
// or reads back wrong ones fails, and the program then exits with 1.
#include <benchmark/benchmark.h>
#include <commapi.h>
#include <usbdi.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/kernel/kernel_host.h"
#include "platform/registry/registry_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "sim/modem/modem_device.h"

namespace {

constexpr DWORD kChunk = 4096;
constexpr int kZeroLengthReadsAllowed = 4;  // per chunk: the modem's burst ends

enum class Direction { Write, Read };

const char* Name(Direction d) { return d == Direction::Write ? "write" : "read"; }

// Summary order: write before read, small packets first.
using Key = std::pair<Direction, int>;

std::map<Key, double> g_directMBps;
std::map<Key, double> g_driverMBps;
bool g_failed = false;

void Fail(benchmark::State& state, const std::string& why) {
  g_failed = true;
  state.SkipWithError(why.c_str());
}

// The client side of one path: Open dials and leaves a data call up;
// Write and Read move exactly 'size' bytes or give FALSE.
class Path {
 public:
  virtual ~Path() = default;
  // FALSE with 'why' empty: the path is not there to measure (not a fault).
  virtual bool Open(uint16_t packetSize, std::string& why) = 0;
  virtual bool Write(const uint8_t* data, DWORD size) = 0;
  virtual bool Read(uint8_t* data, DWORD size) = 0;
};

// Bulk transfers on interface 0's pipes, blocking: the function table used
// as a minimal client would use it.
class DirectPath final : public Path {
 public:
  ~DirectPath() override {
    for (USB_PIPE p : {m_in, m_out}) {
      if (p) m_f->lpClosePipe(p);
    }
    if (m_id) usbhost::Unplug(m_id);
    usbhost::Shutdown();
  }

  bool Open(uint16_t packetSize, std::string& why) override {
    if (!usbhost::Initialize()) return Failed(why, "usbhost::Initialize");
    sim::ModemOptions options;
    options.maxPacketSize = packetSize;
    usbhost::PlugOptions plug;
    plug.attachDriver = false;
    m_id = usbhost::PlugIn(std::make_shared<sim::ModemDevice>(options), plug);
    if (!m_id) return Failed(why, "PlugIn");
    USB_HANDLE dev = usbhost::DeviceHandle(m_id);
    LPCUSB_DEVICE info = m_f->lpGetDeviceInfo(dev);
    if (!info) return Failed(why, "GetDeviceInfo");
    const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
    for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i) {
      const USB_ENDPOINT_DESCRIPTOR& ep = itf.lpEndpoints[i].Descriptor;
      if (ep.bEndpointAddress == sim::kModemBulkIn[0]) m_in = m_f->lpOpenPipe(dev, &ep);
      if (ep.bEndpointAddress == sim::kModemBulkOut[0]) m_out = m_f->lpOpenPipe(dev, &ep);
    }
    if (!m_in || !m_out) return Failed(why, "OpenPipe");
    // DTR and RTS up, as a port raises them when it is opened.
    USB_DEVICE_REQUEST setup{0x21, 0x22, 3, 0, 0};
    USB_TRANSFER t = m_f->lpIssueVendorTransfer(dev, nullptr, nullptr, 0, &setup, nullptr, 0);
    if (!t) return Failed(why, "SET_CONTROL_LINE_STATE");
    m_f->lpCloseTransfer(t);

    const char dial[] = "ATD#777\r";
    if (!Write(reinterpret_cast<const uint8_t*>(dial), sizeof(dial) - 1)) {
      return Failed(why, "writing the dial command");
    }
    std::string answer;
    while (answer.find("CONNECT") == std::string::npos ||
           answer.find("\r\n", answer.find("CONNECT")) == std::string::npos) {
      uint8_t buf[512];
      DWORD got = 0;
      if (!Transfer(m_in, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, buf, sizeof(buf), got)) {
        return Failed(why, "reading the dial answer");
      }
      answer.append(reinterpret_cast<const char*>(buf), got);
      if (answer.size() > 4096 || answer.find("NO CARRIER") != std::string::npos) {
        return Failed(why, "dial answer: " + answer);
      }
    }
    return true;
  }

  bool Write(const uint8_t* data, DWORD size) override {
    DWORD done = 0;
    return Transfer(m_out, 0, const_cast<uint8_t*>(data), size, done) && done == size;
  }

  bool Read(uint8_t* data, DWORD size) override {
    DWORD have = 0;
    int zeroLength = 0;
    while (have < size) {
      DWORD got = 0;
      if (!Transfer(m_in, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, data + have, size - have, got)) {
        return false;
      }
      if (got == 0 && ++zeroLength > kZeroLengthReadsAllowed) return false;
      have += got;
    }
    return true;
  }

 private:
  static bool Failed(std::string& why, const std::string& what) {
    why = "direct path: " + what;
    return false;
  }

  bool Transfer(USB_PIPE pipe, DWORD flags, uint8_t* data, DWORD size, DWORD& bytes) {
    USB_TRANSFER t = m_f->lpIssueBulkTransfer(pipe, nullptr, nullptr, flags, size, data, 0);
    if (!t) return false;
    DWORD error = USB_NO_ERROR;
    BOOL ok = m_f->lpGetTransferStatus(t, &bytes, &error);
    m_f->lpCloseTransfer(t);
    return ok && error == USB_NO_ERROR;
  }

  LPCUSB_FUNCS m_f = usbhost::FunctionTable();
  usbhost::DeviceId m_id = 0;
  USB_PIPE m_in = nullptr;
  USB_PIPE m_out = nullptr;
};

template <typename F>
F Entry(HMODULE module, const char16_t* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddressW(module, name)));
}

// The driver installed through "USBD.DLL", the modem plugged in, "COM2:"
// opened and a call dialled on it.
class DriverPath final : public Path {
 public:
  ~DriverPath() override {
    if (m_port != INVALID_HANDLE_VALUE) CloseHandle(m_port);
    if (m_id) usbhost::Unplug(m_id);
    if (m_uninstall) m_uninstall();
    usbhost::Shutdown();
    if (m_driver) FreeLibrary(m_driver);
    registry_host::ResetRegistry();
  }

  bool Open(uint16_t packetSize, std::string& why) override {
    registry_host::ResetRegistry();
    if (!usbhost::Initialize()) return Failed(why, "usbhost::Initialize");
    m_driver = LoadLibraryW(u"hallicor.dll");
    if (!m_driver) return Failed(why, "LoadLibrary: " + kernel_host::LastLoadLibraryError());
    auto install = Entry<LPUSB_INSTALL_DRIVER>(m_driver, u"USBInstallDriver");
    m_uninstall = Entry<LPUSB_UNINSTALL_DRIVER>(m_driver, u"USBUnInstallDriver");
    if (!install || !m_uninstall || !install(u"hallicor.dll")) return Failed(why, "USBInstallDriver");
    // A library without the port entries has no "COM2:" to measure yet.
    if (!GetProcAddressW(m_driver, u"COM_Open")) return false;
    sim::ModemOptions options;
    options.maxPacketSize = packetSize;
    m_id = usbhost::PlugIn(std::make_shared<sim::ModemDevice>(options));
    if (!m_id) return Failed(why, "PlugIn");
    m_port = CreateFileW(u"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    if (m_port == INVALID_HANDLE_VALUE) {
      return Failed(why, "CreateFileW(COM2:) error " + std::to_string(GetLastError()));
    }
    // While dialling: return as soon as bytes are there, wait up to 2 s for the first.
    COMMTIMEOUTS answer{MAXDWORD, MAXDWORD, 2000, 0, 2000};
    if (!SetCommTimeouts(m_port, &answer)) return Failed(why, "SetCommTimeouts");
    // RTS handshake on both sides: the port's 2048-byte ring cannot hold a
    // 4 KiB echo that the reader has not asked for yet.
    DCB dcb;
    if (!GetCommState(m_port, &dcb)) return Failed(why, "GetCommState");
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    if (!SetCommState(m_port, &dcb)) return Failed(why, "SetCommState");
    const char flow[] = "AT&K3\r";
    if (!Write(reinterpret_cast<const uint8_t*>(flow), sizeof(flow) - 1)) {
      return Failed(why, "writing AT&K3");
    }
    std::string ok;
    while (ok.find("OK\r\n") == std::string::npos) {
      char buf[64];
      DWORD got = 0;
      if (!ReadFile(m_port, buf, sizeof(buf), &got, nullptr) || got == 0) {
        return Failed(why, "AT&K3 answer so far: " + ok);
      }
      ok.append(buf, got);
    }
    const char dial[] = "ATD#777\r";
    if (!Write(reinterpret_cast<const uint8_t*>(dial), sizeof(dial) - 1)) {
      return Failed(why, "writing the dial command");
    }
    std::string text;
    while (text.find("CONNECT") == std::string::npos ||
           text.find("\r\n", text.find("CONNECT")) == std::string::npos) {
      char buf[256];
      DWORD got = 0;
      if (!ReadFile(m_port, buf, sizeof(buf), &got, nullptr) || got == 0) {
        return Failed(why, "dial answer so far: " + text);
      }
      text.append(buf, got);
      if (text.size() > 4096 || text.find("NO CARRIER") != std::string::npos) {
        return Failed(why, "dial answer: " + text);
      }
    }
    // In the call: a read waits for all its bytes (5 s at most).
    COMMTIMEOUTS data{0, 0, 5000, 0, 5000};
    if (!SetCommTimeouts(m_port, &data)) return Failed(why, "SetCommTimeouts");
    return true;
  }

  bool Write(const uint8_t* data, DWORD size) override {
    DWORD done = 0;
    return WriteFile(m_port, data, size, &done, nullptr) && done == size;
  }

  bool Read(uint8_t* data, DWORD size) override {
    DWORD got = 0;
    return ReadFile(m_port, data, size, &got, nullptr) && got == size;
  }

 private:
  static bool Failed(std::string& why, const std::string& what) {
    why = "driver path: " + what;
    return false;
  }

  HMODULE m_driver = nullptr;
  LPUSB_UNINSTALL_DRIVER m_uninstall = nullptr;
  usbhost::DeviceId m_id = 0;
  HANDLE m_port = INVALID_HANDLE_VALUE;
};

template <typename P>
void Throughput(benchmark::State& state, Direction direction) {
  const int packet = static_cast<int>(state.range(0));
  const Key key{direction, packet};
  // Only a run that ends well leaves a number for the summary.
  (std::is_same_v<P, DirectPath> ? g_directMBps : g_driverMBps).erase(key);
  P path;
  std::string why;
  if (!path.Open(static_cast<uint16_t>(packet), why)) {
    if (why.empty()) {
      state.SkipWithError("not run: the driver library exports no COM_ entries");
    } else {
      Fail(state, why);
    }
    return;
  }
  std::vector<uint8_t> out(kChunk), in(kChunk);
  double seconds = 0;
  uint64_t bytes = 0;
  uint8_t round = 0;
  for (auto _ : state) {
    // A pattern of its own for each round, so a stale chunk shows.
    ++round;
    for (DWORD i = 0; i < kChunk; ++i) out[i] = static_cast<uint8_t>(i * 31 + round);
    std::memset(in.data(), 0xBD, in.size());

    auto t0 = std::chrono::steady_clock::now();
    bool wrote = path.Write(out.data(), kChunk);
    auto t1 = std::chrono::steady_clock::now();
    bool read = wrote && path.Read(in.data(), kChunk);
    auto t2 = std::chrono::steady_clock::now();
    if (!wrote || !read) {
      Fail(state, std::string(wrote ? "read" : "write") + " of a chunk failed");
      return;
    }
    if (in != out) {
      Fail(state, "the bytes read back differ from the bytes written");
      return;
    }
    double took = std::chrono::duration<double>(direction == Direction::Write ? t1 - t0 : t2 - t1).count();
    state.SetIterationTime(took);
    seconds += took;
    bytes += kChunk;
  }
  const double mbps = seconds > 0 ? bytes / seconds / 1e6 : 0;
  state.counters["MB/s"] = mbps;
  if (std::is_same_v<P, DirectPath>) {
    g_directMBps[key] = mbps;
  } else {
    g_driverMBps[key] = mbps;
    auto direct = g_directMBps.find(key);
    if (direct != g_directMBps.end() && direct->second > 0) {
      state.counters["direct_MB/s"] = direct->second;
      state.counters["driver/direct"] = mbps / direct->second;
    }
  }
}

void DirectWrite(benchmark::State& s) { Throughput<DirectPath>(s, Direction::Write); }
void DirectRead(benchmark::State& s) { Throughput<DirectPath>(s, Direction::Read); }
void DriverWrite(benchmark::State& s) { Throughput<DriverPath>(s, Direction::Write); }
void DriverRead(benchmark::State& s) { Throughput<DriverPath>(s, Direction::Read); }

// Direct runs first: the driver runs put their ratio beside them.
BENCHMARK(DirectWrite)->Name("Direct/Write")->Arg(64)->Arg(512)->UseManualTime();
BENCHMARK(DirectRead)->Name("Direct/Read")->Arg(64)->Arg(512)->UseManualTime();
BENCHMARK(DriverWrite)->Name("Driver/Write")->Arg(64)->Arg(512)->UseManualTime();
BENCHMARK(DriverRead)->Name("Driver/Read")->Arg(64)->Arg(512)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [key, direct] : g_directMBps) {
    auto driver = g_driverMBps.find(key);
    if (driver == g_driverMBps.end()) {
      std::printf("COM throughput, %s, packet %d: direct %.2f MB/s, driver not run or failed\n",
                  Name(key.first), key.second, direct);
    } else {
      std::printf(
          "COM throughput, %s, packet %d: driver %.2f MB/s, direct %.2f MB/s, driver/direct %.3f\n",
          Name(key.first), key.second, driver->second, direct,
          direct > 0 ? driver->second / direct : 0.0);
    }
  }
  return g_failed ? 1 : 0;
}
