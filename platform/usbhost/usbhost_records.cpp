// What the stack tells of itself: debug lines and refusals, the events a
// capture observer sees, and each device's transfer records.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/kernel/kernel_host.h"
#include "platform/usbhost/usbhost_internal.h"

namespace usbhost::internal {

// ---- refusals and debug lines --------------------------------------------------
void Print(const std::string& line) {
  // Widens the UTF-8 line and passes it as a %s argument, so any % in the text is printed as it is
  // rather than read as a format.
  std::u16string w = Widen(line);
  NKDbgPrintfW(u"%s", w.c_str());
}

std::string Hex(uintptr_t v) {
  char b[32];
  snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

std::u16string Widen(const std::string& s) {
  return kernel_host::FromUtf8(s);
}

std::u16string Decimal(unsigned long long v) {
  return Widen(std::to_string(v));
}

void Refuse(const char* entry, const std::string& why) {
  // Every refusal is counted in g_refusals and printed with its entry name and reason.
  g_refusals++;
  Print(std::string("usbhost: refused ") + entry + ": " + why + "\r\n");
}

// ---- observer ---------------------------------------------------------------------
namespace {

// Maps to the usbmon transfer type numbers; bulk and any other type give 3.
uint8_t CaptureType(uint8_t usbType) {
  switch (usbType) {
    case USB_ENDPOINT_TYPE_ISOCHRONOUS: return 0;
    case USB_ENDPOINT_TYPE_INTERRUPT: return 1;
    case USB_ENDPOINT_TYPE_CONTROL: return 2;
    default: return 3;
  }
}

// Wall-clock microseconds since the epoch, not the steady Clock used for pacing.
uint64_t NowUs() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Negative Linux errno values as usbmon reports them: -32 EPIPE for a stall, -108 ESHUTDOWN, -2
// ENOENT, and -71 EPROTO for any other error.
int32_t LinuxStatus(DWORD error) {
  switch (error) {
    case USB_NO_ERROR: return 0;
    case USB_STALL_ERROR: return -32;
    case USB_DEVICE_GONE_ERROR: return -108;
    case USB_CANCELED_ERROR: return -2;
    default: return -71;
  }
}

TransferEvent BaseEvent(const Transfer& t, char kind) {
  TransferEvent e{};
  e.id = t.id;
  e.event = kind;
  e.type = CaptureType(t.usbType);
  // Control transfers report endpoint 0 with the direction bit taken from the transfer, so an IN
  // control read gives 0x80.
  e.endpoint = t.usbType == USB_ENDPOINT_TYPE_CONTROL ? (uint8_t)(t.in ? 0x80 : 0x00)
                                                      : t.endpoint;
  e.deviceAddress = t.dev->address;
  e.bus = t.dev->bus;
  e.interval = t.interval;
  e.timestampUs = NowUs();
  return e;
}

void Emit(const TransferEvent& e) {
  // Taken shared, so several workers can report at once; setting the observer takes it exclusive
  // and waits for them.
  std::shared_lock<std::shared_mutex> g(g_obsMu);
  if (g_observer) g_observer->OnTransferEvent(e);
}

void EmitSubmit(const Transfer& t) {
  TransferEvent e = BaseEvent(t, 'S');
  e.hasSetup = t.hasSetup;
  memcpy(e.setup, t.setup, 8);
  // -115 is -EINPROGRESS, the status usbmon gives a submission.
  e.status = -115;
  e.length = t.size;
  if (!t.in && !t.data.empty()) {
    e.data = t.data.data();
    e.dataLength = (uint32_t)t.data.size();
  }
  Emit(e);
}

void EmitSubmitError(const Transfer& t, int32_t status) {
  TransferEvent e = BaseEvent(t, 'E');
  e.hasSetup = t.hasSetup;
  memcpy(e.setup, t.setup, 8);
  e.status = status;
  e.length = t.size;
  Emit(e);
}

void EmitComplete(const Transfer& t, int32_t status) {
  TransferEvent e = BaseEvent(t, 'C');
  e.status = status;
  e.length = t.bytes;
  // IN data is attached only to a completed transfer that received bytes; e.length always carries
  // the byte count.
  if (t.in && t.state == TState::Completed && t.bytes > 0) {
    e.data = t.data.data();
    e.dataLength = t.bytes;
  }
  Emit(e);
}

// ---- records -----------------------------------------------------------------------
namespace {

size_t DataOf(const TransferRecord& r) { return r.outData.size() + r.inData.size(); }

void PopOldestRecord(RecordBook& b) {
  b.dataBytes -= DataOf(b.records.front());
  b.records.pop_front();
  b.firstSeq++;
  // Keeps firstWithData from pointing before the first record still held.
  b.firstWithData = std::max(b.firstWithData, b.firstSeq);
}

}  // namespace

TransferRecord* FindRecord(Device& d, uint64_t seq) {
  RecordBook& b = d.book;
  // Seqs are contiguous: with firstSeq 5 and nextSeq 9 the deque holds four records, and seq 7 is
  // index 2.
  if (seq < b.firstSeq || seq >= b.nextSeq) return nullptr;
  return &b.records[(size_t)(seq - b.firstSeq)];
}

// Keeps the first bytes of a transfer's data in its record.
void KeepData(RecordBook& b, std::vector<uint8_t>& into, const uint8_t* data, size_t n) {
  n = std::min(n, g_recordLimits.bytesPerTransfer);
  into.assign(data, data + n);
  b.dataBytes += n;
}

// Drops the data of the oldest records until the total fits.
void TrimData(RecordBook& b) {
  // Walks forward from the oldest record that may still hold data; with a 100-byte total and 120
  // bytes kept, it clears records until at most 100 remain or none are left.
  while (b.dataBytes > g_recordLimits.totalBytes && b.firstWithData < b.nextSeq) {
    if (b.firstWithData >= b.firstSeq) {
      TransferRecord& r = b.records[(size_t)(b.firstWithData - b.firstSeq)];
      b.dataBytes -= DataOf(r);
      // Swapping with an empty vector frees the capacity as well as the size.
      std::vector<uint8_t>().swap(r.outData);
      std::vector<uint8_t>().swap(r.inData);
    }
    b.firstWithData++;
  }
}

void AddRecord(Device& d, Transfer& t) {
  TransferRecord r{};
  r.id = t.id;
  r.type = t.usbType;
  r.endpoint = t.usbType == USB_ENDPOINT_TYPE_CONTROL ? (uint8_t)(t.in ? 0x80 : 0x00)
                                                      : t.endpoint;
  r.flags = t.flags;
  r.size = t.size;
  r.physicalAddress = t.phys;
  r.hasSetup = t.hasSetup;
  memcpy(r.setup, t.setup, 8);
  RecordBook& b = d.book;
  if (!t.in) KeepData(b, r.outData, t.data.data(), t.data.size());
  r.byStack = t.byStack;
  r.error = USB_NOT_COMPLETE_ERROR;
  b.records.push_back(std::move(r));
  // recordSeq lets FindRecord locate this record while it is still held.
  t.recordSeq = b.nextSeq++;
  while (b.records.size() > kMaxRecords) PopOldestRecord(b);
  TrimData(b);
}

}  // namespace usbhost::internal
