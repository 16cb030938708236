/*
 * Writes the host stack's transfer events to a pcap file as usbmon records. The file starts with
 * PcapFileHeader; each event then becomes a 16-byte record header, the 64-byte header from
 * UsbmonHeader and at most the snap length of data, all written under m_lock by WriteLocked. Put
 * keeps the errno of the first failed write, which Close and WriteError report. StartCapture opens
 * a capture, writes a made-up descriptor exchange for each device already plugged, and only then
 * installs it as the observer; StopCapture detaches it before closing.
 */
#include "platform/usbhost/capture/usb_capture.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace usbhost {

namespace {

// Values go in host byte order, the same order as the file header, whose magic tells a reader
// which order it is; 'at' plus the width must lie inside b.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

constexpr uint32_t kUrbDirIn = 0x0200;  // usbmon's transfer flag for IN transfers
constexpr uint8_t kNoSetup = '-';
constexpr uint8_t kInPending = '<';
constexpr uint8_t kOutDone = '>';
constexpr uint8_t kTypeInterrupt = 1;
constexpr uint8_t kTypeIsochronous = 0;
// Made-up preamble transfers carry ids of their own, far from the stack's.
constexpr uint64_t kSyntheticIdBase = 0x5359'4E00'0000'0000ull;

// Wall-clock microseconds since the epoch; the writers split them into seconds and microseconds.
uint64_t NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

template <typename T>
void Append(std::vector<uint8_t>& out, const T& record) {
  // Copies the record's sizeof(T) bytes as they lie in memory, so the output follows T's layout.
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  out.insert(out.end(), p, p + sizeof(T));
}

// The configuration descriptor set as GET_DESCRIPTOR would return it,
// rebuilt from the stack's records. The configuration's own class-specific
// bytes have no length in the record and are left out, so wTotalLength is
// the rebuilt length.
std::vector<uint8_t> RebuildConfiguration(const USB_CONFIGURATION& config) {
  std::vector<uint8_t> out;
  Append(out, config.Descriptor);
  // Null interface or endpoint arrays are skipped, leaving only what came before them.
  for (DWORD i = 0; i < config.dwNumInterfaces && config.lpInterfaces; ++i) {
    const USB_INTERFACE& itf = config.lpInterfaces[i];
    Append(out, itf.Descriptor);
    if (itf.lpvExtended && itf.dwExtendedLength) {
      const auto* p = static_cast<const uint8_t*>(itf.lpvExtended);
      out.insert(out.end(), p, p + itf.dwExtendedLength);
    }
    for (UCHAR e = 0; e < itf.Descriptor.bNumEndpoints && itf.lpEndpoints; ++e) {
      const USB_ENDPOINT& ep = itf.lpEndpoints[e];
      Append(out, ep.Descriptor);
      if (ep.lpvExtended && ep.dwExtendedLength) {
        const auto* p = static_cast<const uint8_t*>(ep.lpvExtended);
        out.insert(out.end(), p, p + ep.dwExtendedLength);
      }
    }
  }
  // wTotalLength sits at bytes 2-3 and is overwritten with the rebuilt size, e.g. 9 + 9 + 7 = 25
  // for one interface with one endpoint and no extra bytes.
  const uint16_t total = static_cast<uint16_t>(out.size());
  std::memcpy(&out[2], &total, 2);
  return out;
}

}  // namespace

std::vector<uint8_t> PcapFileHeader(uint32_t snaplen) {
  std::vector<uint8_t> h(24, 0);
  // Magic, version 2.4, zone and sigfigs 0, then snap length and link type.
  Put32(h, 0, 0xa1b2c3d4u);
  Put16(h, 4, 2);
  Put16(h, 6, 4);
  // 8: zone, 12: sigfigs, both 0
  Put32(h, 16, snaplen);
  Put32(h, 20, kPcapLinkTypeUsbLinuxMmapped);
  return h;
}

std::vector<uint8_t> UsbmonHeader(const TransferEvent& e, uint32_t dataLength) {
  std::vector<uint8_t> h(kUsbmonHeaderSize, 0);
  const bool in = (e.endpoint & 0x80) != 0;
  Put64(h, 0, e.id);
  h[8] = static_cast<uint8_t>(e.event);
  h[9] = e.type;
  h[10] = e.endpoint;
  h[11] = e.deviceAddress;
  Put16(h, 12, e.bus);
  // Setup bytes are kept only on a submission; any other event gets '-' at byte 14.
  const bool setup = e.hasSetup && e.event == 'S';
  h[14] = setup ? 0 : kNoSetup;
  uint8_t dataFlag = 0;
  // A zero-length IN submission is marked '<' and a zero-length OUT completion '>'; events with
  // data leave the flag 0.
  if (dataLength == 0) {
    if (e.event == 'S' && in) dataFlag = kInPending;
    if (e.event == 'C' && !in) dataFlag = kOutDone;
  }
  h[15] = dataFlag;
  // For example, 1500000 us gives 1 second and 500000 microseconds.
  Put64(h, 16, e.timestampUs / 1000000);
  Put32(h, 24, static_cast<uint32_t>(e.timestampUs % 1000000));
  Put32(h, 28, static_cast<uint32_t>(e.status));
  Put32(h, 32, e.length);
  Put32(h, 36, dataLength);
  if (setup) std::memcpy(&h[40], e.setup, 8);
  // The interval field is filled only for interrupt and isochronous transfers.
  if (e.type == kTypeInterrupt || e.type == kTypeIsochronous) Put32(h, 48, e.interval);
  // 52: start frame, 60: descriptor count; isochronous frames are not kept
  Put32(h, 56, in ? kUrbDirIn : 0);
  return h;
}

PcapCapture::~PcapCapture() { Close(); }

bool PcapCapture::Open(const std::string& path) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Any earlier file is closed and the error is cleared, so a new Open starts clean.
  if (m_file) std::fclose(m_file);
  m_writeError = 0;
  m_file = std::fopen(path.c_str(), "wb");
  if (!m_file) return false;
  const std::vector<uint8_t> header = PcapFileHeader(kSnapLen);
  Put(header.data(), header.size());
  if (m_writeError != 0) {
    std::fclose(m_file);
    m_file = nullptr;
    return false;
  }
  // The event count is reset only when the header was written.
  m_events = 0;
  return true;
}

bool PcapCapture::Close() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_file) {
    // A failed fclose is recorded only if no write failed before it; an errno of 0 is reported as
    // EIO.
    if (std::fclose(m_file) != 0 && m_writeError == 0) m_writeError = errno ? errno : EIO;
  }
  m_file = nullptr;
  return m_writeError == 0;
}

void PcapCapture::Put(const void* data, size_t size) {
  // The caller holds m_lock and has an open file. errno is cleared first, so a short write that
  // sets no errno is reported as EIO.
  if (size == 0) return;
  errno = 0;
  if (std::fwrite(data, 1, size, m_file) != size && m_writeError == 0) {
    m_writeError = errno ? errno : EIO;
  }
}

int PcapCapture::WriteError() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_writeError;
}

bool PcapCapture::IsOpen() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_file != nullptr;
}

void PcapCapture::Flush() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_file && std::fflush(m_file) != 0 && m_writeError == 0) m_writeError = errno ? errno : EIO;
}

uint64_t PcapCapture::EventCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_events;
}

void PcapCapture::OnTransferEvent(const TransferEvent& e) {
  std::lock_guard<std::mutex> guard(m_lock);
  WriteLocked(e);
}

void PcapCapture::WriteLocked(const TransferEvent& e) {
  if (!m_file) return;
  uint32_t data = e.data ? e.dataLength : 0;
  // Data is cut to fit the snap length with the header, 262144 - 64 = 262080 bytes. The record
  // gives this cut size as both captured and original length, while the usbmon header keeps
  // e.length.
  if (data > kSnapLen - kUsbmonHeaderSize) data = kSnapLen - kUsbmonHeaderSize;
  const std::vector<uint8_t> header = UsbmonHeader(e, data);
  const uint32_t record[4] = {
      static_cast<uint32_t>(e.timestampUs / 1000000),
      static_cast<uint32_t>(e.timestampUs % 1000000),
      static_cast<uint32_t>(kUsbmonHeaderSize + data),
      static_cast<uint32_t>(kUsbmonHeaderSize + data),
  };
  Put(record, sizeof record);
  Put(header.data(), header.size());
  if (data) Put(e.data, data);
  ++m_events;
}

bool PcapCapture::WriteDescriptorPreamble(DeviceId id) {
  // The stack lookups run before m_lock is taken. The lambda then writes a submission with a
  // standard IN GET_DESCRIPTOR setup, whose wValue high byte is the type and whose wLength is the
  // byte count (18 gives 0x12, 0x00). The completion that follows carries those bytes.
  USB_HANDLE handle = DeviceHandle(id);
  LPCUSB_FUNCS funcs = FunctionTable();
  if (!handle || !funcs || !funcs->lpGetDeviceInfo) return false;
  LPCUSB_DEVICE info = funcs->lpGetDeviceInfo(handle);
  if (!info) return false;

  std::vector<uint8_t> device;
  Append(device, info->Descriptor);
  std::vector<uint8_t> config;
  if (info->lpActiveConfig) config = RebuildConfiguration(*info->lpActiveConfig);

  std::lock_guard<std::mutex> guard(m_lock);
  auto pair = [&](uint8_t type, const std::vector<uint8_t>& bytes) {
    TransferEvent e{};
    e.id = kSyntheticIdBase + m_nextSyntheticId++;
    e.type = 2;
    e.endpoint = 0x80;
    e.deviceAddress = DeviceAddress(id);
    e.bus = 1;  // the stack does not tell a plugged device's bus; 1 is its default
    e.timestampUs = NowUs();
    const uint16_t length = static_cast<uint16_t>(bytes.size());
    const uint8_t setup[8] = {0x80, 0x06, 0x00, type, 0x00, 0x00,
                              static_cast<uint8_t>(length & 0xff), static_cast<uint8_t>(length >> 8)};
    e.event = 'S';
    e.hasSetup = true;
    std::memcpy(e.setup, setup, 8);
    e.status = -115;
    e.length = length;
    WriteLocked(e);
    e.event = 'C';
    e.hasSetup = false;
    e.status = 0;
    e.data = bytes.data();
    e.dataLength = length;
    WriteLocked(e);
  };
  pair(USB_DEVICE_DESCRIPTOR_TYPE, device);
  // With no active configuration, only the device pair is written.
  if (!config.empty()) pair(USB_CONFIGURATION_DESCRIPTOR_TYPE, config);
  return true;
}

namespace {
std::mutex g_captureLock;
std::unique_ptr<PcapCapture> g_capture;
}  // namespace

bool StartCapture(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_captureLock);
  // The running capture is detached before it is destroyed, and its destructor closes the file.
  if (g_capture) {
    SetTransferObserver(nullptr);
    g_capture.reset();
  }
  auto capture = std::make_unique<PcapCapture>();
  // If Open fails, no capture remains and no observer is set.
  if (!capture->Open(path)) return false;
  // Preamble results are ignored. Writing the preamble before the observer is set puts it ahead of
  // every live event.
  for (DeviceId id : Devices()) capture->WriteDescriptorPreamble(id);
  g_capture = std::move(capture);
  SetTransferObserver(g_capture.get());
  return true;
}

bool StopCapture(int* error) {
  std::lock_guard<std::mutex> guard(g_captureLock);
  if (error) *error = 0;
  if (!g_capture) return true;
  SetTransferObserver(nullptr);
  // WriteError is read before reset, because Close leaves it as it was.
  const bool written = g_capture->Close();
  if (error) *error = g_capture->WriteError();
  g_capture.reset();
  return written;
}

}  // namespace usbhost
