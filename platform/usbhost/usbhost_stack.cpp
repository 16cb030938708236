// The USB host stack stand-in: devices on a simulated bus, their records,
// pipes and transfers, the function table and the host controls.
//
// One mutex (g_mu) guards all bookkeeping. It is never held while a model
// operation, a completion routine, a notification routine, the observer or
// a driver's USBDeviceAttach runs, nor while the stack lets go of a model
// (whose destructor may take the lock it holds when it calls the host), so
// any of those may call back into the stack. A paced device's worker
// carries its bus frame by frame (see BusSpeed in usbhost_host.h). Each device has one worker thread that makes every model call and
// runs every routine of that device, so a model sees one call at a time and
// a routine never runs inside the issue call that created its transfer.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "platform/ceddk/ceddk_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "platform/usbhost/usbhost_internal.h"

namespace usbhost {
namespace {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

constexpr uintptr_t kTagDevice = 1;
constexpr uintptr_t kTagPipe = 2;
constexpr uintptr_t kTagTransfer = 3;
constexpr uint64_t kFirstCounter = 0x100;
constexpr size_t kMaxRecords = 65536;
constexpr size_t kKeptGoneDevices = 8;  // gone devices whose records stay readable

// The paced bus: frame length, bulk packets a frame carries and their size.
constexpr auto kFullSpeedFrame = std::chrono::microseconds(1000);
constexpr auto kHighSpeedFrame = std::chrono::microseconds(125);
constexpr uint32_t kFullSpeedSlots = 19;
constexpr uint32_t kHighSpeedSlots = 13;
constexpr size_t kFullSpeedPacket = 64;
constexpr size_t kHighSpeedPacket = 512;
// A worker that fell behind catches up at most this much bus time at once;
// beyond that the frames are lost, as if the bus had been busy elsewhere.
constexpr auto kMaxLag = std::chrono::milliseconds(20);

struct Device;
struct Pipe;
struct Endpoint;

enum class TState { Queued, Completed, Cancelled };

struct Transfer {
  uint64_t id = 0;
  uintptr_t handle = 0;  // 0: the stack's own (enumeration)
  std::shared_ptr<Device> dev;
  std::shared_ptr<Pipe> pipe;  // null: default pipe through a device entry
  std::shared_ptr<Endpoint> ep;
  uint8_t usbType = USB_ENDPOINT_TYPE_CONTROL;
  uint8_t endpoint = 0;  // queue key; 0 for the default pipe
  bool in = false;
  DWORD flags = 0;
  DWORD size = 0;
  uint8_t* buffer = nullptr;  // where the data goes: the physical address's mapping when given
  ULONG phys = 0;
  bool hasSetup = false;
  uint8_t setup[8] = {};
  std::vector<DWORD> frameLengths;
  LPTRANSFER_NOTIFY_ROUTINE routine = nullptr;
  void* context = nullptr;
  std::function<void()> internalDone;
  std::vector<uint8_t> data;  // OUT: copy made at issue; IN: bytes received
  size_t outOffset = 0;
  bool outStarted = false;
  TState state = TState::Queued;
  bool held = false;
  bool never = false;
  bool timed = false;
  Clock::time_point releaseAt{};
  bool forced = false;
  FaultAction forcedAction = FaultAction::Fail;
  DWORD forcedError = 0;
  DWORD error = USB_NOT_COMPLETE_ERROR;
  DWORD bytes = 0;
  std::vector<DWORD> frameBytes;
  std::vector<DWORD> frameErrors;
  size_t isoNext = 0;  // paced bus: isochronous frames done so far
  bool closed = false;
  bool routineRunning = false;
  std::thread::id routineThread;
  bool delivered = false;
  bool byStack = false;
  uint64_t recordSeq = 0;
  uint32_t interval = 0;
};

struct Endpoint {
  USB_ENDPOINT_DESCRIPTOR desc{};
  bool present = false;  // in an active alternate setting
  bool halted = false;   // device side of a halt
  bool outBusy = false;  // the model answered Busy; waits for OutReady
  std::deque<std::shared_ptr<Transfer>> queue;
};

struct Pipe {
  uintptr_t handle = 0;
  std::shared_ptr<Device> dev;
  USB_ENDPOINT_DESCRIPTOR desc{};
  bool hostHalted = false;  // host side of a halt, cleared by ResetPipe
};

struct FaultEntry {
  uint32_t ruleId;
  FaultRule rule;
  uint32_t skipLeft;
  uint32_t applied = 0;
};

class HostLink;

// A device's transfer records. Data kept in them is bounded per transfer
// and in total (g_recordLimits); the oldest records lose theirs first.
struct RecordBook {
  std::deque<TransferRecord> records;
  uint64_t firstSeq = 1;      // seq of records.front()
  uint64_t nextSeq = 1;
  uint64_t firstWithData = 1; // records before it hold no data
  size_t dataBytes = 0;
};

// A device's bus when paced. Frame k spans [base + k*period, base +
// (k+1)*period); the worker carries frame k's packets once it has ended,
// so whatever crossed in it completes at its end.
struct Bus {
  BusSpeed speed = BusSpeed::Unpaced;  // Full, High or Unpaced once decided
  Clock::duration period{};
  uint32_t slots = 0;   // bulk packets of 'unit' bytes per frame
  size_t unit = 0;
  Clock::time_point base{};
  uint64_t next = 0;    // the next frame to carry
  bool idle = true;     // nothing was left to do after the last frame
  uint32_t debt = 0;    // slots that control transfers took from frames to come
  // The frame being carried.
  uint64_t frame = 0;
  uint32_t left = 0;
  uint32_t bulkInFrame = 0;
  uint32_t slotsInFrame = 0;
  bool carried = false;
  BusStats stats{};
  size_t logLimit = 0;
  std::deque<BusPacket> log;
};

std::atomic<size_t> g_deviceObjects{0};

// Lives while the stack or a client holds it: from plug-in until the unplug
// is done and the last pipe and transfer handle on it are closed.
struct Device {
  Device() { g_deviceObjects++; }
  ~Device() { g_deviceObjects--; }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  DeviceId id = 0;
  uintptr_t handle = 0;
  uint8_t address = 0;
  uint16_t bus = 1;
  std::shared_ptr<sim::DeviceModel> model;
  HostLink* host = nullptr;  // kept by the stack for the life of the process
  Bus wire;
  bool gone = false;
  bool stop = false;
  std::thread worker;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::deque<std::shared_ptr<Transfer>> completions;
  std::deque<uint8_t> service;
  std::array<bool, 256> inService{};

  // The records handed to clients; pointers between them stay valid for the
  // life of this object.
  USB_DEVICE info{};
  std::vector<std::vector<uint8_t>> configBytes;
  std::vector<USB_CONFIGURATION> configs;
  std::vector<std::vector<USB_INTERFACE>> interfaces;      // per configuration
  std::vector<std::vector<USB_ENDPOINT>> endpointRecords;  // per interface record
  std::map<uint8_t, uint8_t> activeAlt;
  std::map<uint8_t, std::shared_ptr<Endpoint>> endpoints;  // never shrinks
  std::shared_ptr<Endpoint> ep0;

  std::vector<std::pair<LPDEVICE_NOTIFY_ROUTINE, void*>> notify;
  RecordBook book;
  std::vector<FaultEntry> faults;
  uint32_t nextRuleId = 1;
  bool infoFails = false;
  BOOL genericResult = TRUE;
  std::vector<GenericDriverCall> genericCalls;
  std::vector<AttachRecord> attaches;
  std::vector<HMODULE> modules;  // libraries that took the device
  std::deque<USB_DRIVER_SETTINGS> attachSettings;
  std::deque<std::u16string> attachIds;
};

std::mutex g_mu;
std::condition_variable g_doneCv;  // a routine returned, a transfer was delivered
// Plugged devices, and gone ones until their unplug is done.
std::map<DeviceId, std::shared_ptr<Device>> g_devices;
std::unordered_map<uintptr_t, std::shared_ptr<Device>> g_devByHandle;
// What the host API still tells of the latest gone devices.
struct GoneDevice {
  DeviceId id;
  uint8_t address;
  RecordBook book;
  std::vector<AttachRecord> attaches;
  std::vector<GenericDriverCall> genericCalls;
};
std::deque<GoneDevice> g_gone;
std::unordered_map<uintptr_t, std::shared_ptr<Pipe>> g_pipes;
std::unordered_map<uintptr_t, std::shared_ptr<Transfer>> g_transfers;
uint64_t g_nextDeviceCounter = kFirstCounter;
uint64_t g_nextPipeCounter = kFirstCounter;
uint64_t g_nextTransferCounter = kFirstCounter;
uint64_t g_nextTransferId = 1;
DeviceId g_nextDeviceId = 1;
uint8_t g_nextAddress = 1;
std::atomic<uint64_t> g_refusals{0};
size_t g_pending = 0;
bool g_initialized = false;
BusSpeed g_defaultSpeed = BusSpeed::Auto;
struct RecordLimits {
  size_t bytesPerTransfer = kDefaultRecordBytesPerTransfer;
  size_t totalBytes = kDefaultRecordTotalBytes;
};
RecordLimits g_recordLimits;
// Kept for the life of the process: a model that calls its host after the
// unplug (or after Shutdown) reaches a link whose device is gone and is ignored.
std::deque<HostLink> g_hostLinks;
thread_local Device* t_worker = nullptr;

std::shared_mutex g_obsMu;
TransferObserver* g_observer = nullptr;

uintptr_t MakeHandle(uint64_t counter, uintptr_t tag) {
  return (uintptr_t)((counter << 4) | tag);
}

// Whether a handle value of the given kind was ever handed out.
bool WasIssued(uintptr_t h, uintptr_t tag, uint64_t next) {
  if ((h & 0xF) != tag) return false;
  uint64_t c = (uint64_t)(h >> 4);
  return c >= kFirstCounter && c < next;
}

size_t MaxPacket(const USB_ENDPOINT_DESCRIPTOR& d) {
  return d.wMaxPacketSize & 0x7FF;
}

bool OnStackThread() { return t_worker != nullptr; }

// ---- refusals and debug lines --------------------------------------------------
void Print(const std::string& line) {
  std::u16string w = internal::Widen(line);
  NKDbgPrintfW(u"%s", w.c_str());
}

std::string Hex(uintptr_t v) {
  char b[32];
  snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

// ---- observer ---------------------------------------------------------------------
uint8_t CaptureType(uint8_t usbType) {
  switch (usbType) {
    case USB_ENDPOINT_TYPE_ISOCHRONOUS: return 0;
    case USB_ENDPOINT_TYPE_INTERRUPT: return 1;
    case USB_ENDPOINT_TYPE_CONTROL: return 2;
    default: return 3;
  }
}

int32_t LinuxStatus(DWORD error) {
  switch (error) {
    case USB_NO_ERROR: return 0;
    case USB_STALL_ERROR: return -32;
    case USB_DEVICE_GONE_ERROR: return -108;
    case USB_CANCELED_ERROR: return -2;
    default: return -71;
  }
}

uint64_t NowUs() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TransferEvent BaseEvent(const Transfer& t, char kind) {
  TransferEvent e{};
  e.id = t.id;
  e.event = kind;
  e.type = CaptureType(t.usbType);
  e.endpoint = t.usbType == USB_ENDPOINT_TYPE_CONTROL ? (uint8_t)(t.in ? 0x80 : 0x00)
                                                      : t.endpoint;
  e.deviceAddress = t.dev->address;
  e.bus = t.dev->bus;
  e.interval = t.interval;
  e.timestampUs = NowUs();
  return e;
}

void Emit(const TransferEvent& e) {
  std::shared_lock<std::shared_mutex> g(g_obsMu);
  if (g_observer) g_observer->OnTransferEvent(e);
}

void EmitSubmit(const Transfer& t) {
  TransferEvent e = BaseEvent(t, 'S');
  e.hasSetup = t.hasSetup;
  memcpy(e.setup, t.setup, 8);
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
  if (t.in && t.state == TState::Completed && t.bytes > 0) {
    e.data = t.data.data();
    e.dataLength = t.bytes;
  }
  Emit(e);
}

// ---- records -----------------------------------------------------------------------
TransferRecord* FindRecord(Device& d, uint64_t seq) {
  RecordBook& b = d.book;
  if (seq < b.firstSeq || seq >= b.nextSeq) return nullptr;
  return &b.records[(size_t)(seq - b.firstSeq)];
}

size_t DataOf(const TransferRecord& r) { return r.outData.size() + r.inData.size(); }

// Keeps the first bytes of a transfer's data in its record.
void KeepData(RecordBook& b, std::vector<uint8_t>& into, const uint8_t* data, size_t n) {
  n = std::min(n, g_recordLimits.bytesPerTransfer);
  into.assign(data, data + n);
  b.dataBytes += n;
}

// Drops the data of the oldest records until the total fits.
void TrimData(RecordBook& b) {
  while (b.dataBytes > g_recordLimits.totalBytes && b.firstWithData < b.nextSeq) {
    if (b.firstWithData >= b.firstSeq) {
      TransferRecord& r = b.records[(size_t)(b.firstWithData - b.firstSeq)];
      b.dataBytes -= DataOf(r);
      std::vector<uint8_t>().swap(r.outData);
      std::vector<uint8_t>().swap(r.inData);
    }
    b.firstWithData++;
  }
}

void PopOldestRecord(RecordBook& b) {
  b.dataBytes -= DataOf(b.records.front());
  b.records.pop_front();
  b.firstSeq++;
  b.firstWithData = std::max(b.firstWithData, b.firstSeq);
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
  t.recordSeq = b.nextSeq++;
  while (b.records.size() > kMaxRecords) PopOldestRecord(b);
  TrimData(b);
}

// ---- device state helpers (g_mu held) -----------------------------------------------
size_t BufferLength(const Transfer& t) {
  if (t.usbType == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
    size_t n = 0;
    for (DWORD l : t.frameLengths) n += l;
    return n;
  }
  return t.size;
}

void MarkService(Device& d, uint8_t ep) {
  if (!d.inService[ep]) {
    d.inService[ep] = true;
    d.service.push_back(ep);
  }
  d.cv.notify_all();
}

void RemoveFromQueue(Transfer& t) {
  if (!t.ep) return;
  auto& q = t.ep->queue;
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (it->get() == &t) {
      q.erase(it);
      return;
    }
  }
}

// Ends a queued transfer with a status; the routine runs later on the worker.
void Complete(Device& d, const std::shared_ptr<Transfer>& t, DWORD error) {
  if (t->state != TState::Queued) return;
  RemoveFromQueue(*t);
  t->state = TState::Completed;
  t->error = error;
  if (t->usbType == USB_ENDPOINT_TYPE_CONTROL) {
    t->bytes = t->in ? (DWORD)t->data.size() : (error == USB_NO_ERROR ? t->size : 0);
  } else if (t->usbType == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
    DWORD sum = 0;
    for (DWORD b : t->frameBytes) sum += b;
    t->bytes = sum;
  } else {
    t->bytes = t->in ? (DWORD)t->data.size() : (DWORD)t->outOffset;
  }
  if (t->in && t->buffer && !t->data.empty()) {
    const size_t n = std::min<size_t>(t->data.size(), t->size);
    // The controller writes by the physical address: a common buffer freed
    // while its transfer was in flight gets nothing (memory that is no
    // longer the client's).
    if (t->phys != 0 && ceddk_host::PhysicalToVirtual(t->phys, BufferLength(*t)) != t->buffer) {
      internal::Refuse("IN data", std::to_string(n) + " bytes for physical address " +
                                      Hex(t->phys) + ", no longer a live common buffer");
    } else {
      memcpy(t->buffer, t->data.data(), n);
    }
  }
  if (g_pending) g_pending--;
  if (TransferRecord* r = FindRecord(d, t->recordSeq)) {
    r->completed = true;
    r->error = t->error;
    r->bytes = t->bytes;
    if (t->in) {
      KeepData(d.book, r->inData, t->data.data(), t->bytes);
      TrimData(d.book);
    }
  }
  d.completions.push_back(t);
  d.cv.notify_all();
}

// Short IN without USB_SHORT_TRANSFER_OK is an error.
DWORD InResult(const Transfer& t) {
  if (t.data.size() < t.size && !(t.flags & USB_SHORT_TRANSFER_OK)) return USB_DATA_UNDERRUN_ERROR;
  return USB_NO_ERROR;
}

void RebuildEndpoints(Device& d) {
  for (auto& [addr, ep] : d.endpoints) ep->present = false;
  if (d.interfaces.empty()) return;
  for (const USB_INTERFACE& rec : d.interfaces[0]) {
    auto a = d.activeAlt.find(rec.Descriptor.bInterfaceNumber);
    if (a == d.activeAlt.end() || a->second != rec.Descriptor.bAlternateSetting) continue;
    for (DWORD i = 0; i < rec.Descriptor.bNumEndpoints; i++) {
      const USB_ENDPOINT_DESCRIPTOR& ed = rec.lpEndpoints[i].Descriptor;
      auto& slot = d.endpoints[ed.bEndpointAddress];
      if (!slot) slot = std::make_shared<Endpoint>();
      if (slot->present) continue;  // first interface that names it wins
      slot->desc = ed;
      slot->present = true;
      slot->halted = false;
      slot->outBusy = false;
    }
  }
}

// ---- the paced bus (g_mu held) --------------------------------------------------------
bool Paced(const Device& d) { return d.wire.speed != BusSpeed::Unpaced; }

void SetSpeed(Device& d, BusSpeed speed) {
  Bus& b = d.wire;
  b.speed = speed;
  b.stats.speed = speed;
  if (speed == BusSpeed::Unpaced) return;
  const bool high = speed == BusSpeed::High;
  b.period = high ? Clock::duration(kHighSpeedFrame) : Clock::duration(kFullSpeedFrame);
  b.slots = high ? kHighSpeedSlots : kFullSpeedSlots;
  b.unit = high ? kHighSpeedPacket : kFullSpeedPacket;
  // Frame numbers go on from where they were: frame 'next' starts now.
  b.base = Clock::now() - b.period * (Clock::rep)b.next;
  b.idle = true;
  d.cv.notify_all();
}

uint64_t FrameAt(const Bus& b, Clock::time_point t) {
  return t <= b.base ? 0 : (uint64_t)((t - b.base) / b.period);
}

Clock::time_point FrameEnd(const Bus& b, uint64_t frame) {
  return b.base + b.period * (Clock::rep)(frame + 1);
}

uint32_t SlotCost(const Bus& b, size_t bytes) {
  return (uint32_t)std::max<size_t>(1, (bytes + b.unit - 1) / b.unit);
}

uint8_t TypeOf(const Device& d, uint8_t addr) {
  if (addr == 0) return USB_ENDPOINT_TYPE_CONTROL;
  auto it = d.endpoints.find(addr);
  return it == d.endpoints.end() ? USB_ENDPOINT_TYPE_BULK
                                 : (uint8_t)(it->second->desc.bmAttributes & USB_ENDPOINT_TYPE_MASK);
}

bool Periodic(uint8_t type) {
  return type == USB_ENDPOINT_TYPE_INTERRUPT || type == USB_ENDPOINT_TYPE_ISOCHRONOUS;
}

// Frames between polls of an interrupt or isochronous endpoint.
uint64_t PollPeriod(const Device& d, uint8_t addr) {
  auto it = d.endpoints.find(addr);
  if (it == d.endpoints.end()) return 1;
  const USB_ENDPOINT_DESCRIPTOR& desc = it->second->desc;
  const unsigned interval = std::max<unsigned>(desc.bInterval, 1);
  if ((desc.bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_INTERRUPT &&
      d.wire.speed == BusSpeed::Full) {
    return interval;
  }
  return 1ull << (std::min(interval, 16u) - 1);
}

// The first frame from the bus's next one in which something waiting for
// service may go.
uint64_t FirstUsefulFrame(const Device& d) {
  const uint64_t from = d.wire.next;
  uint64_t first = UINT64_MAX;
  for (uint8_t a : d.service) {
    if (!Periodic(TypeOf(d, a))) return from;
    const uint64_t p = PollPeriod(d, a);
    first = std::min(first, (from + p - 1) / p * p);
  }
  return first == UINT64_MAX ? from : first;
}

// Whether the bus's next frame has ended, so that the worker carries it now.
bool FrameDue(Device& d, Clock::time_point now) {
  Bus& b = d.wire;
  const uint64_t nowFrame = FrameAt(b, now);
  if (b.idle) {
    // New work after a quiet spell goes in the frame running now.
    b.next = std::max(b.next, nowFrame);
    b.idle = false;
  }
  const uint64_t lag = (uint64_t)(Clock::duration(kMaxLag) / b.period);
  if (nowFrame > b.next + lag) b.next = nowFrame - lag;
  // Frames already over in which only not-yet-due polls waited carried nothing.
  const uint64_t useful = FirstUsefulFrame(d);
  if (useful > b.next) b.next = std::min(useful, nowFrame);
  return b.next < nowFrame;
}

Clock::time_point NextFrameEnd(const Device& d) {
  return FrameEnd(d.wire, std::max(d.wire.next, FirstUsefulFrame(d)));
}

// A packet crossed the bus: counted, and on a paced bus charged to the frame
// being carried (a control transfer that overruns the frame borrows from
// the next ones).
void Crossed(Device& d, uint8_t type, uint8_t addr, size_t bytes) {
  Bus& b = d.wire;
  b.stats.packets[type & 3]++;
  uint64_t frame = 0;
  if (Paced(d)) {
    frame = b.frame;
    const uint32_t cost = SlotCost(b, bytes);
    if (cost > b.left) {
      b.debt += cost - b.left;
      b.left = 0;
    } else {
      b.left -= cost;
    }
    if (type == USB_ENDPOINT_TYPE_BULK) {
      b.bulkInFrame++;
      b.stats.mostBulkInFrame = std::max(b.stats.mostBulkInFrame, b.bulkInFrame);
    }
    if (!b.carried) {
      b.carried = true;
      b.stats.framesCarried++;
    }
  }
  if (b.logLimit) {
    b.log.push_back({frame, type, addr, (uint16_t)bytes});
    while (b.log.size() > b.logLimit) b.log.pop_front();
  }
}

void Unmark(Device& d, uint8_t addr) {
  if (!d.inService[addr]) return;
  d.inService[addr] = false;
  d.service.erase(std::find(d.service.begin(), d.service.end(), addr));
}

void ServiceEndpoint(Device& d, uint8_t addr, Lock& lk);

// Carries the bus's next frame: control transfers first, then the periodic
// endpoints whose poll falls in it, then bulk endpoints in turn, a packet
// each, while the frame has slots.
void CarryFrame(Device& d, Lock& lk) {
  Bus& b = d.wire;
  b.frame = b.next++;
  b.left = b.slots;
  const uint32_t owed = std::min(b.debt, b.left);
  b.debt -= owed;
  b.left -= owed;
  b.bulkInFrame = 0;
  b.carried = false;
  while (b.left > 0 && d.inService[0] && !d.gone) {
    Unmark(d, 0);
    ServiceEndpoint(d, 0, lk);
  }
  std::vector<uint8_t> due;
  for (uint8_t a : d.service) {
    if (a != 0 && Periodic(TypeOf(d, a)) && b.frame % PollPeriod(d, a) == 0) due.push_back(a);
  }
  for (uint8_t a : due) {
    if (d.gone) break;
    if (!d.inService[a]) continue;
    Unmark(d, a);
    ServiceEndpoint(d, a, lk);
  }
  while (!d.gone) {
    auto it = std::find_if(d.service.begin(), d.service.end(),
                           [&](uint8_t a) { return a != 0 && !Periodic(TypeOf(d, a)); });
    if (it == d.service.end()) break;
    const uint8_t a = *it;
    auto ep = d.endpoints.find(a);
    const uint32_t need =
        ep == d.endpoints.end() ? 1 : std::min(b.slots, SlotCost(b, MaxPacket(ep->second->desc)));
    if (need > b.left) break;
    Unmark(d, a);
    ServiceEndpoint(d, a, lk);
  }
  b.idle = d.service.empty();
}

// ---- delivery and the worker ---------------------------------------------------------
void Deliver(Device& d, const std::shared_ptr<Transfer>& t, Lock& lk) {
  (void)d;
  lk.unlock();
  EmitComplete(*t, LinuxStatus(t->error));
  lk.lock();
  if (!t->closed && (t->routine || t->internalDone)) {
    t->routineRunning = true;
    t->routineThread = std::this_thread::get_id();
    lk.unlock();
    if (t->routine) {
      t->routine(t->context);
    } else {
      t->internalDone();
    }
    lk.lock();
    t->routineRunning = false;
  }
  t->delivered = true;
  g_doneCv.notify_all();
}

struct ControlOutcome {
  bool ack = false;
  std::vector<uint8_t> in;
};

sim::SetupPacket ParseSetup(const uint8_t* s) {
  sim::SetupPacket p;
  p.bmRequestType = s[0];
  p.bRequest = s[1];
  p.wValue = (uint16_t)(s[2] | (s[3] << 8));
  p.wIndex = (uint16_t)(s[4] | (s[5] << 8));
  p.wLength = (uint16_t)(s[6] | (s[7] << 8));
  return p;
}

bool HasAlternate(Device& d, uint8_t iface, uint8_t alt) {
  if (d.interfaces.empty()) return false;
  for (const USB_INTERFACE& r : d.interfaces[0]) {
    if (r.Descriptor.bInterfaceNumber == iface && r.Descriptor.bAlternateSetting == alt) return true;
  }
  return false;
}

// Runs one control request against the device; may drop the lock around
// model calls.
ControlOutcome RunControl(Device& d, const sim::SetupPacket& sp, const std::vector<uint8_t>& out,
                          Lock& lk) {
  ControlOutcome o;
  auto model = d.model;
  const uint8_t type = (sp.bmRequestType >> 5) & 3;
  const uint8_t recipient = sp.bmRequestType & 0x1F;
  const bool in = (sp.bmRequestType & 0x80) != 0;
  if (type == 0) {
    if (sp.bRequest == 6 && in && recipient == 0) {  // GET_DESCRIPTOR
      uint8_t dtype = (uint8_t)(sp.wValue >> 8);
      uint8_t index = (uint8_t)(sp.wValue & 0xFF);
      if (dtype == USB_DEVICE_DESCRIPTOR_TYPE || dtype == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        lk.unlock();
        std::vector<uint8_t> bytes;
        bool ok = true;
        if (dtype == USB_DEVICE_DESCRIPTOR_TYPE) {
          bytes = model->DeviceDescriptor();
        } else {
          std::vector<uint8_t> dev = model->DeviceDescriptor();
          if (dev.size() >= 18 && index < dev[17]) {
            bytes = model->ConfigurationDescriptor(index);
          } else {
            ok = false;
          }
        }
        lk.lock();
        o.ack = ok;
        o.in = std::move(bytes);
        return o;
      }
    } else if (sp.bRequest == 0x0B && recipient == 1 && !in) {  // SET_INTERFACE
      uint8_t iface = (uint8_t)sp.wIndex;
      uint8_t alt = (uint8_t)sp.wValue;
      if (!HasAlternate(d, iface, alt)) return o;
      lk.unlock();
      bool ok = model->OnSetInterface(iface, alt);
      lk.lock();
      if (ok) {
        d.activeAlt[iface] = alt;
        RebuildEndpoints(d);
      }
      o.ack = ok;
      return o;
    } else if (sp.bRequest == 1 && !in) {  // CLEAR_FEATURE
      std::shared_ptr<Endpoint> ep;
      if (recipient == 2) {
        auto it = d.endpoints.find((uint8_t)sp.wIndex);
        if ((sp.wIndex & 0x7F) != 0) {
          if (it == d.endpoints.end() || !it->second->present) return o;
          ep = it->second;
        }
      }
      lk.unlock();
      bool ok = model->OnClearFeature(recipient, sp.wValue, sp.wIndex);
      lk.lock();
      if (ok && ep && sp.wValue == USB_FEATURE_ENDPOINT_STALL) {
        ep->halted = false;
        MarkService(d, (uint8_t)sp.wIndex);
      }
      o.ack = ok;
      return o;
    } else if (sp.bRequest == 3 && !in && recipient == 2 && sp.wValue == 0) {  // SET_FEATURE halt
      auto it = d.endpoints.find((uint8_t)sp.wIndex);
      if (it == d.endpoints.end() || !it->second->present || (sp.wIndex & 0x7F) == 0) return o;
      it->second->halted = true;
      MarkService(d, (uint8_t)sp.wIndex);
      o.ack = true;
      return o;
    }
  }
  lk.unlock();
  std::vector<uint8_t> answer;
  sim::ControlStatus st = model->OnControlRequest(
      sp, std::span<const uint8_t>(out.data(), out.size()), answer);
  lk.lock();
  o.ack = st == sim::ControlStatus::Ack;
  o.in = std::move(answer);
  return o;
}

bool StillHead(const Endpoint& ep, const std::shared_ptr<Transfer>& t) {
  return t->state == TState::Queued && !ep.queue.empty() && ep.queue.front() == t;
}

void ServiceControl(Device& d, const std::shared_ptr<Endpoint>& ep,
                    const std::shared_ptr<Transfer>& t, Lock& lk) {
  sim::SetupPacket sp = ParseSetup(t->setup);
  std::vector<uint8_t> out = t->in ? std::vector<uint8_t>() : t->data;
  ControlOutcome o = RunControl(d, sp, out, lk);
  if (!StillHead(*ep, t) || d.gone) return;
  // Setup, data stage and status stage; a stalled request ends after its setup.
  Crossed(d, USB_ENDPOINT_TYPE_CONTROL, 0, 8);
  if (o.ack) {
    const size_t n = t->in ? std::min<size_t>(o.in.size(), t->size) : t->size;
    const size_t mp = ep->desc.wMaxPacketSize ? MaxPacket(ep->desc) : 8;
    if (t->size > 0) {
      size_t sent = 0;
      do {
        const size_t len = std::min(mp, n - sent);
        Crossed(d, USB_ENDPOINT_TYPE_CONTROL, 0, len);
        sent += len;
      } while (sent < n);
    }
    Crossed(d, USB_ENDPOINT_TYPE_CONTROL, 0, 0);
  }
  if (!o.ack) {
    Complete(d, t, USB_STALL_ERROR);
    return;
  }
  if (t->in) {
    if (o.in.size() > t->size) o.in.resize(t->size);
    t->data = std::move(o.in);
    Complete(d, t, InResult(*t));
  } else {
    Complete(d, t, USB_NO_ERROR);
  }
}

void StallHead(Device& d, Endpoint& ep, const std::shared_ptr<Transfer>& t) {
  ep.halted = true;
  if (t->pipe) t->pipe->hostHalted = true;
  Complete(d, t, USB_STALL_ERROR);
}

void ServiceIn(Device& d, uint8_t addr, const std::shared_ptr<Endpoint>& ep,
               const std::shared_ptr<Transfer>& t, Lock& lk) {
  const size_t mp = MaxPacket(ep->desc);
  const size_t room = t->size - t->data.size();
  auto model = d.model;
  std::vector<uint8_t> pkt;
  lk.unlock();
  // A device sends what it has, up to its packet size; it cannot know how
  // much room the host's transfer has left.
  sim::InStatus st = model->PullIn(addr, mp, pkt);
  lk.lock();
  if (!StillHead(*ep, t) || d.gone) {
    MarkService(d, addr);
    return;
  }
  switch (st) {
    case sim::InStatus::Nothing:
      return;  // waits for InAvailable
    case sim::InStatus::Stall:
      StallHead(d, *ep, t);
      break;
    case sim::InStatus::Packet:
      Crossed(d, t->usbType, addr, pkt.size());
      if (pkt.size() > room || pkt.size() > mp) {
        // Babble: the controller keeps what fits and drops the rest of the
        // packet, as on the bus.
        const size_t keep = std::min(room, mp);
        t->data.insert(t->data.end(), pkt.begin(), pkt.begin() + (std::ptrdiff_t)keep);
        Complete(d, t, USB_DATA_OVERRUN_ERROR);
      } else {
        t->data.insert(t->data.end(), pkt.begin(), pkt.end());
        if (pkt.size() < mp || t->data.size() == t->size) Complete(d, t, InResult(*t));
      }
      break;
  }
  MarkService(d, addr);
}

void ServiceOut(Device& d, uint8_t addr, const std::shared_ptr<Endpoint>& ep,
                const std::shared_ptr<Transfer>& t, Lock& lk) {
  if (ep->outBusy) return;
  const size_t mp = std::max<size_t>(MaxPacket(ep->desc), 1);
  const size_t off = t->outOffset;
  const size_t len = std::min(mp, t->data.size() - off);
  auto model = d.model;
  lk.unlock();
  sim::OutStatus st = model->TakeOut(addr, std::span<const uint8_t>(t->data.data() + off, len));
  lk.lock();
  if (!StillHead(*ep, t)) {
    MarkService(d, addr);
    return;
  }
  // A packet the model took has crossed, also when the unplug came
  // meanwhile: the transfer's count must say so when the unplug ends it.
  if (st == sim::OutStatus::Accepted) {
    t->outOffset += len;
    t->outStarted = true;
    Crossed(d, t->usbType, addr, len);
  }
  if (d.gone) {
    MarkService(d, addr);
    return;
  }
  switch (st) {
    case sim::OutStatus::Busy:
      ep->outBusy = true;
      return;
    case sim::OutStatus::Stall:
      StallHead(d, *ep, t);
      break;
    case sim::OutStatus::Accepted:
      if (t->outOffset >= t->data.size()) Complete(d, t, USB_NO_ERROR);
      break;
  }
  MarkService(d, addr);
}

// One frame per packet; an isochronous transfer never waits for data. A
// paced bus moves one of its frames per poll, an unpaced one all at once.
void ServiceIsoch(Device& d, uint8_t addr, const std::shared_ptr<Endpoint>& ep,
                  const std::shared_ptr<Transfer>& t, Lock& lk) {
  auto model = d.model;
  const size_t mp = MaxPacket(ep->desc);
  const size_t first = t->isoNext;
  const size_t last = Paced(d) ? std::min(first + 1, t->frameLengths.size()) : t->frameLengths.size();
  size_t start = 0;
  for (size_t f = 0; f < first; f++) start += t->frameLengths[f];
  std::vector<DWORD> lengths(t->frameLengths.begin() + (std::ptrdiff_t)first,
                             t->frameLengths.begin() + (std::ptrdiff_t)last);
  size_t span = 0;
  for (DWORD l : lengths) span += l;
  std::vector<uint8_t> outData;
  if (!t->in) {
    outData.assign(t->data.begin() + (std::ptrdiff_t)start,
                   t->data.begin() + (std::ptrdiff_t)(start + span));
  }
  std::vector<uint8_t> inData;
  std::vector<DWORD> fb(lengths.size(), 0), fe(lengths.size(), USB_NO_ERROR);
  std::vector<bool> crossed(lengths.size(), false);
  lk.unlock();
  size_t off = 0;
  for (size_t f = 0; f < lengths.size(); f++) {
    if (t->in) {
      std::vector<uint8_t> pkt;
      sim::InStatus st = model->PullIn(addr, mp, pkt);
      inData.resize(off + lengths[f], 0);
      if (st == sim::InStatus::Packet) {
        // A frame's length never exceeds the packet size (checked at issue).
        size_t n = std::min<size_t>(pkt.size(), lengths[f]);
        if (pkt.size() > lengths[f]) fe[f] = USB_DATA_OVERRUN_ERROR;
        memcpy(inData.data() + off, pkt.data(), n);
        fb[f] = (DWORD)n;
        crossed[f] = true;
      } else if (st == sim::InStatus::Stall) {
        fe[f] = USB_STALL_ERROR;
      }
    } else {
      sim::OutStatus st =
          model->TakeOut(addr, std::span<const uint8_t>(outData.data() + off, lengths[f]));
      crossed[f] = true;
      if (st == sim::OutStatus::Accepted) {
        fb[f] = lengths[f];
      } else {
        fe[f] = st == sim::OutStatus::Stall ? USB_STALL_ERROR : USB_DEVICE_NOT_RESPONDING_ERROR;
      }
    }
    off += lengths[f];
  }
  lk.lock();
  if (!StillHead(*ep, t) || d.gone) {
    MarkService(d, addr);
    return;
  }
  if (first == 0) {
    t->frameBytes.clear();
    t->frameErrors.clear();
    if (t->in) t->data.clear();
  }
  for (size_t f = 0; f < lengths.size(); f++) {
    if (crossed[f]) Crossed(d, USB_ENDPOINT_TYPE_ISOCHRONOUS, addr, t->in ? fb[f] : lengths[f]);
  }
  if (t->in) t->data.insert(t->data.end(), inData.begin(), inData.end());
  t->frameBytes.insert(t->frameBytes.end(), fb.begin(), fb.end());
  t->frameErrors.insert(t->frameErrors.end(), fe.begin(), fe.end());
  t->isoNext = last;
  if (last < t->frameLengths.size()) {
    MarkService(d, addr);
    return;
  }
  DWORD err = USB_NO_ERROR;
  for (DWORD e : t->frameErrors) {
    if (e != USB_NO_ERROR) {
      err = e;
      break;
    }
  }
  Complete(d, t, err);
  MarkService(d, addr);
}

// One step of work on an endpoint's queue.
void ServiceEndpoint(Device& d, uint8_t addr, Lock& lk) {
  std::shared_ptr<Endpoint> ep;
  if (addr == 0) {
    ep = d.ep0;
  } else {
    auto it = d.endpoints.find(addr);
    if (it == d.endpoints.end()) return;
    ep = it->second;
  }
  if (!ep || ep->queue.empty()) return;
  std::shared_ptr<Transfer> t = ep->queue.front();
  if (t->held) {
    if (!t->timed || Clock::now() < t->releaseAt) return;
    t->held = false;
  }
  if (t->forced) {
    t->forced = false;
    if (t->forcedAction == FaultAction::Stall) {
      if (t->usbType == USB_ENDPOINT_TYPE_CONTROL) {
        Complete(d, t, USB_STALL_ERROR);
      } else {
        StallHead(d, *ep, t);
      }
    } else {
      Complete(d, t, t->forcedError);
    }
    MarkService(d, addr);
    return;
  }
  if (t->usbType == USB_ENDPOINT_TYPE_CONTROL) {
    ServiceControl(d, ep, t, lk);
    MarkService(d, addr);
    return;
  }
  if (ep->halted || (t->pipe && t->pipe->hostHalted)) {
    StallHead(d, *ep, t);
    MarkService(d, addr);
    return;
  }
  if (!ep->present) {
    Complete(d, t, USB_DEVICE_NOT_RESPONDING_ERROR);
    MarkService(d, addr);
    return;
  }
  if (t->usbType == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
    ServiceIsoch(d, addr, ep, t, lk);
  } else if (t->in) {
    ServiceIn(d, addr, ep, t, lk);
  } else {
    ServiceOut(d, addr, ep, t, lk);
  }
}

// Releases timed holds that are due; gives the next deadline.
Clock::time_point DueHolds(Device& d) {
  Clock::time_point next = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  auto check = [&](uint8_t addr, Endpoint& ep) {
    if (ep.queue.empty()) return;
    Transfer& t = *ep.queue.front();
    if (!t.held || !t.timed) return;
    if (now >= t.releaseAt) {
      MarkService(d, addr);
    } else {
      next = std::min(next, t.releaseAt);
    }
  };
  if (d.ep0) check(0, *d.ep0);
  for (auto& [addr, ep] : d.endpoints) check(addr, *ep);
  return next;
}

void WorkerMain(std::shared_ptr<Device> d) {
  t_worker = d.get();
  Lock lk(g_mu);
  for (;;) {
    if (!d->completions.empty()) {
      auto t = d->completions.front();
      d->completions.pop_front();
      Deliver(*d, t, lk);
      continue;
    }
    if (!d->service.empty()) {
      if (!Paced(*d) || d->gone) {
        uint8_t ep = d->service.front();
        d->service.pop_front();
        d->inService[ep] = false;
        if (!d->gone) ServiceEndpoint(*d, ep, lk);
        continue;
      }
      if (FrameDue(*d, Clock::now())) {
        CarryFrame(*d, lk);
        continue;
      }
    }
    // Posted work runs once the bus has nothing it could move now: a Flush
    // returns after the transfers that can make progress have made it.
    if (!d->jobs.empty() && d->service.empty()) {
      auto job = std::move(d->jobs.front());
      d->jobs.pop_front();
      lk.unlock();
      job();
      lk.lock();
      continue;
    }
    if (d->stop) break;
    Clock::time_point next = d->gone ? Clock::time_point::max() : DueHolds(*d);
    if (!d->service.empty()) {
      if (!Paced(*d) || d->gone) continue;
      next = std::min(next, NextFrameEnd(*d));
    }
    if (next == Clock::time_point::max()) {
      d->cv.wait(lk);
    } else {
      d->cv.wait_until(lk, next);
    }
  }
  t_worker = nullptr;
}

// Runs a job on the device's worker and waits for it (not on a stack thread).
bool RunOnWorker(Device& d, std::function<void()> fn, Lock& lk) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  d.jobs.push_back([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  d.cv.notify_all();
  lk.unlock();
  f.wait();
  lk.lock();
  return true;
}

// ---- the model's link to the stack ------------------------------------------------------
// Small on purpose: one stays for the life of the process per plug-in (a
// model may call its host at any time), and it finds its device by id.
class HostLink final : public sim::DeviceHost {
 public:
  explicit HostLink(usbhost::DeviceId id) : m_id(id) {}
  void InAvailable(uint8_t ep) override {
    std::lock_guard<std::mutex> g(g_mu);
    if (auto d = Live()) MarkService(*d, ep);
  }
  void OutReady(uint8_t ep) override {
    std::lock_guard<std::mutex> g(g_mu);
    auto d = Live();
    if (!d) return;
    auto it = d->endpoints.find(ep);
    if (it != d->endpoints.end()) it->second->outBusy = false;
    MarkService(*d, ep);
  }
  void Halt(uint8_t ep) override {
    std::lock_guard<std::mutex> g(g_mu);
    auto d = Live();
    if (!d) return;
    auto it = d->endpoints.find(ep);
    if (it == d->endpoints.end() || (ep & 0x7F) == 0) return;
    it->second->halted = true;
    MarkService(*d, ep);
  }
  uint32_t DeviceId() const override { return m_id; }

 private:
  Device* Live() {
    auto it = g_devices.find(m_id);
    return it != g_devices.end() && !it->second->gone ? it->second.get() : nullptr;
  }
  usbhost::DeviceId m_id;
};

// ---- lookups (g_mu held) -----------------------------------------------------------------
enum class Found { Live, Gone, Bogus };

Found LookupDevice(USB_HANDLE h, std::shared_ptr<Device>& out) {
  uintptr_t v = (uintptr_t)h;
  auto it = g_devByHandle.find(v);
  if (it != g_devByHandle.end()) {
    out = it->second;
    return out->gone ? Found::Gone : Found::Live;
  }
  return WasIssued(v, kTagDevice, g_nextDeviceCounter) ? Found::Gone : Found::Bogus;
}

// A device entry's lookup: refusal for a bogus handle, quiet failure once gone.
std::shared_ptr<Device> DeviceFor(const char* entry, USB_HANDLE h) {
  std::shared_ptr<Device> d;
  switch (LookupDevice(h, d)) {
    case Found::Live: return d;
    case Found::Gone: return nullptr;
    case Found::Bogus: internal::Refuse(entry, "bogus device handle " + Hex((uintptr_t)h)); return nullptr;
  }
  return nullptr;
}

// A pipe entry's lookup. gone: the pipe is open but its device went.
std::shared_ptr<Pipe> PipeFor(const char* entry, USB_PIPE h, bool* gone) {
  uintptr_t v = (uintptr_t)h;
  *gone = false;
  auto it = g_pipes.find(v);
  if (it == g_pipes.end()) {
    internal::Refuse(entry, (WasIssued(v, kTagPipe, g_nextPipeCounter) ? "closed pipe handle "
                                                                       : "bogus pipe handle ") +
                                Hex(v));
    return nullptr;
  }
  *gone = it->second->dev->gone;
  return it->second;
}

std::shared_ptr<Transfer> TransferFor(const char* entry, USB_TRANSFER h) {
  uintptr_t v = (uintptr_t)h;
  auto it = g_transfers.find(v);
  if (it == g_transfers.end()) {
    internal::Refuse(entry, (WasIssued(v, kTagTransfer, g_nextTransferCounter)
                                 ? "closed transfer handle "
                                 : "bogus transfer handle ") +
                                Hex(v));
    return nullptr;
  }
  return it->second;
}

// ---- issue -----------------------------------------------------------------------------
// A buffer shared with a transfer still in flight on the device is a client
// fault (a ring slot reissued before it was retired).
bool BufferInFlight(Device& d, const uint8_t* b, size_t n) {
  if (!b || n == 0) return false;
  auto overlaps = [&](const Endpoint& ep) {
    for (const auto& t : ep.queue) {
      if (!t->buffer || t->size == 0) continue;
      if (b < t->buffer + t->size && t->buffer < b + n) return true;
    }
    return false;
  };
  if (d.ep0 && overlaps(*d.ep0)) return true;
  for (auto& [a, ep] : d.endpoints) {
    if (overlaps(*ep)) return true;
  }
  return false;
}

// Sets where a transfer's data lives; false after a refusal. The host
// controller moves data by the physical address when one is given, so that
// address decides, whatever the virtual pointer beside it says.
bool PlaceBuffer(const char* entry, Transfer& t, void* buffer, ULONG phys, size_t length) {
  t.phys = phys;
  t.buffer = static_cast<uint8_t*>(buffer);
  if (phys == 0) return true;
  void* mapped = ceddk_host::PhysicalToVirtual(phys, length);
  if (!mapped) {
    internal::Refuse(entry, "physical address " + Hex(phys) + " is not inside a live common buffer"
                            " for " + std::to_string(length) + " bytes");
    return false;
  }
  if (buffer && mapped != buffer) {
    Print(std::string("usbhost: ") + entry + ": buffer " + Hex((uintptr_t)buffer) +
          " is not where physical address " + Hex(phys) + " points (" + Hex((uintptr_t)mapped) +
          "); the data goes by the physical address\r\n");
  }
  t.buffer = static_cast<uint8_t*>(mapped);
  return true;
}

// Picks the fault rule for a transfer at issue; true when it refuses.
bool ApplyFaults(Device& d, Transfer& t) {
  for (FaultEntry& f : d.faults) {
    const FaultRule& r = f.rule;
    if (r.count != 0 && f.applied >= r.count) continue;
    bool match;
    if (r.endpoint == 0xFF) {
      match = true;
    } else if (r.endpoint == 0x00 || r.endpoint == 0x80) {
      match = t.usbType == USB_ENDPOINT_TYPE_CONTROL && t.endpoint == 0;
    } else {
      match = t.usbType != USB_ENDPOINT_TYPE_CONTROL && t.endpoint == r.endpoint;
    }
    if (match && r.request >= 0) {
      match = t.usbType == USB_ENDPOINT_TYPE_CONTROL && t.hasSetup && t.setup[1] == r.request;
    }
    if (!match) continue;
    if (f.skipLeft > 0) {
      f.skipLeft--;
      continue;
    }
    f.applied++;
    switch (r.action) {
      case FaultAction::Refuse: return true;
      case FaultAction::Stall:
      case FaultAction::Fail:
        t.forced = true;
        t.forcedAction = r.action;
        t.forcedError = r.error;
        break;
      case FaultAction::Delay:
        t.held = true;
        if (r.delayMs) {
          t.timed = true;
          t.releaseAt = Clock::now() + std::chrono::milliseconds(r.delayMs);
        }
        break;
      case FaultAction::Never:
        t.held = true;
        t.never = true;
        break;
    }
    return false;
  }
  return false;
}

// The common course of every issue entry, after its own checks:
// t carries device, endpoint, direction and data. The caller holds lk.
USB_TRANSFER Submit(const char* entry, std::shared_ptr<Transfer> t, Lock& lk) {
  Device& d = *t->dev;
  const bool blocking = !(t->flags & USB_NO_WAIT) && !t->byStack;
  if (blocking && OnStackThread()) {
    internal::Refuse(entry, "a transfer without USB_NO_WAIT from a stack thread");
    return nullptr;
  }
  if (!t->byStack && BufferInFlight(d, t->buffer, BufferLength(*t))) {
    internal::Refuse(entry, "buffer in use by a transfer in flight");
    return nullptr;
  }
  t->id = g_nextTransferId++;
  if (!t->byStack && ApplyFaults(d, *t)) {
    lk.unlock();
    EmitSubmitError(*t, -1);
    lk.lock();
    return nullptr;
  }
  lk.unlock();
  EmitSubmit(*t);
  lk.lock();
  if (d.gone || (t->pipe && !g_pipes.count(t->pipe->handle))) {
    // The device went (or the pipe was closed) while the submission was
    // being reported: the transfer never reached the bus.
    t->state = TState::Cancelled;
    lk.unlock();
    TransferEvent e = BaseEvent(*t, 'C');
    e.status = d.gone ? -108 : -2;
    Emit(e);
    lk.lock();
    return nullptr;
  }
  if (!t->byStack) {
    t->handle = MakeHandle(g_nextTransferCounter++, kTagTransfer);
    g_transfers[t->handle] = t;
  }
  AddRecord(d, *t);
  g_pending++;
  t->ep->queue.push_back(t);
  MarkService(d, t->endpoint);
  USB_TRANSFER h = (USB_TRANSFER)t->handle;
  if (blocking) {
    g_doneCv.wait(lk, [&] { return t->delivered || t->closed; });
  }
  return h;
}

std::shared_ptr<Transfer> NewTransfer(const std::shared_ptr<Device>& d,
                                      LPTRANSFER_NOTIFY_ROUTINE routine, void* context,
                                      DWORD flags) {
  auto t = std::make_shared<Transfer>();
  t->dev = d;
  t->routine = routine;
  t->context = context;
  t->flags = flags;
  return t;
}

// Control transfer on the default pipe from its setup bytes.
USB_TRANSFER SubmitDefaultControl(const char* entry, const std::shared_ptr<Device>& d,
                                  std::shared_ptr<Transfer> t, const uint8_t setup[8],
                                  void* buffer, Lock& lk) {
  t->usbType = USB_ENDPOINT_TYPE_CONTROL;
  t->endpoint = 0;
  t->ep = d->ep0;
  t->hasSetup = true;
  memcpy(t->setup, setup, 8);
  t->in = (setup[0] & 0x80) != 0;
  t->size = (DWORD)(setup[6] | (setup[7] << 8));
  if (!PlaceBuffer(entry, *t, buffer, t->phys, t->size)) return nullptr;
  if (!t->in && t->size) t->data.assign(t->buffer, t->buffer + t->size);
  return Submit(entry, std::move(t), lk);
}

// ---- function table entries ------------------------------------------------------------------
void EntryGetVersion(LPDWORD major, LPDWORD minor) {
  if (major) *major = 1;
  if (minor) *minor = 2;
}

BOOL EntryRegisterNotification(USB_HANDLE hDevice, LPDEVICE_NOTIFY_ROUTINE routine, LPVOID ctx) {
  Lock lk(g_mu);
  auto d = DeviceFor("RegisterNotificationRoutine", hDevice);
  if (!d) return FALSE;
  if (!routine) {
    internal::Refuse("RegisterNotificationRoutine", "null routine");
    return FALSE;
  }
  d->notify.emplace_back(routine, ctx);
  return TRUE;
}

BOOL EntryUnRegisterNotification(USB_HANDLE hDevice, LPDEVICE_NOTIFY_ROUTINE routine,
                                 LPVOID ctx) {
  Lock lk(g_mu);
  auto d = DeviceFor("UnRegisterNotificationRoutine", hDevice);
  if (!d) return FALSE;
  auto it = std::find(d->notify.begin(), d->notify.end(), std::make_pair(routine, ctx));
  if (it == d->notify.end()) return FALSE;
  d->notify.erase(it);
  return TRUE;
}

BOOL EntryLoadGenericInterfaceDriver(USB_HANDLE hDevice, LPCUSB_INTERFACE lpInterface) {
  Lock lk(g_mu);
  auto d = DeviceFor("LoadGenericInterfaceDriver", hDevice);
  if (!d) return FALSE;
  bool ours = false;
  for (const auto& cfg : d->interfaces) {
    if (!cfg.empty() && lpInterface >= cfg.data() && lpInterface < cfg.data() + cfg.size()) ours = true;
  }
  if (!ours) {
    internal::Refuse("LoadGenericInterfaceDriver", "not an interface record of the device");
    return FALSE;
  }
  d->genericCalls.push_back(
      {lpInterface->Descriptor.bInterfaceNumber, lpInterface->Descriptor.bAlternateSetting});
  return d->genericResult;
}

LPCUSB_DEVICE EntryGetDeviceInfo(USB_HANDLE hDevice) {
  Lock lk(g_mu);
  auto d = DeviceFor("GetDeviceInfo", hDevice);
  if (!d || d->infoFails) return nullptr;
  return &d->info;
}

USB_TRANSFER EntryIssueVendorTransfer(USB_HANDLE hDevice, LPTRANSFER_NOTIFY_ROUTINE routine,
                                      LPVOID ctx, DWORD flags, LPCUSB_DEVICE_REQUEST setup,
                                      LPVOID buffer, ULONG phys) {
  const char* entry = "IssueVendorTransfer";
  Lock lk(g_mu);
  auto d = DeviceFor(entry, hDevice);
  if (!d) return nullptr;
  if (!setup) {
    internal::Refuse(entry, "null setup packet");
    return nullptr;
  }
  uint8_t raw[8];
  memcpy(raw, setup, 8);
  const bool in = (raw[0] & 0x80) != 0;
  if (((flags & USB_IN_TRANSFER) != 0) != in) {
    internal::Refuse(entry, in ? "IN request without USB_IN_TRANSFER" : "OUT request with USB_IN_TRANSFER");
    return nullptr;
  }
  if (setup->wLength && !buffer) {
    internal::Refuse(entry, "null buffer for a data stage of " + std::to_string(setup->wLength));
    return nullptr;
  }
  auto t = NewTransfer(d, routine, ctx, flags);
  t->phys = phys;
  return SubmitDefaultControl(entry, d, std::move(t), raw, buffer, lk);
}

USB_TRANSFER EntrySetInterface(USB_HANDLE hDevice, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID ctx,
                               DWORD flags, UCHAR iface, UCHAR alt) {
  const char* entry = "SetInterface";
  Lock lk(g_mu);
  auto d = DeviceFor(entry, hDevice);
  if (!d) return nullptr;
  const uint8_t raw[8] = {0x01, 0x0B, alt, 0, iface, 0, 0, 0};
  auto t = NewTransfer(d, routine, ctx, flags);
  return SubmitDefaultControl(entry, d, std::move(t), raw, nullptr, lk);
}

USB_TRANSFER EntryClearFeature(USB_HANDLE hDevice, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID ctx,
                               DWORD flags, WORD feature, UCHAR index) {
  const char* entry = "ClearFeature";
  Lock lk(g_mu);
  auto d = DeviceFor(entry, hDevice);
  if (!d) return nullptr;
  const DWORD recipients = flags & (USB_SEND_TO_DEVICE | USB_SEND_TO_INTERFACE | USB_SEND_TO_ENDPOINT);
  uint8_t recipient;
  if (recipients == USB_SEND_TO_DEVICE) {
    recipient = 0;
  } else if (recipients == USB_SEND_TO_INTERFACE) {
    recipient = 1;
  } else if (recipients == USB_SEND_TO_ENDPOINT) {
    recipient = 2;
  } else {
    internal::Refuse(entry, "flags name no single recipient");
    return nullptr;
  }
  const uint8_t raw[8] = {recipient, 0x01, (uint8_t)feature, (uint8_t)(feature >> 8), index, 0, 0, 0};
  auto t = NewTransfer(d, routine, ctx, flags);
  return SubmitDefaultControl(entry, d, std::move(t), raw, nullptr, lk);
}

USB_PIPE EntryOpenPipe(USB_HANDLE hDevice, LPCUSB_ENDPOINT_DESCRIPTOR lpEndpoint) {
  const char* entry = "OpenPipe";
  Lock lk(g_mu);
  auto d = DeviceFor(entry, hDevice);
  if (!d) return nullptr;
  if (!lpEndpoint) {
    internal::Refuse(entry, "null endpoint descriptor");
    return nullptr;
  }
  USB_ENDPOINT_DESCRIPTOR desc = *lpEndpoint;
  const uint8_t type = desc.bmAttributes & USB_ENDPOINT_TYPE_MASK;
  if ((desc.bEndpointAddress & 0x7F) == 0) {
    if (type != USB_ENDPOINT_TYPE_CONTROL) {
      internal::Refuse(entry, "endpoint 0 is the control pipe");
      return nullptr;
    }
    desc.bEndpointAddress = 0;
    desc.wMaxPacketSize = d->info.Descriptor.bMaxPacketSize0;
  } else {
    auto it = d->endpoints.find(desc.bEndpointAddress);
    if (it == d->endpoints.end() || !it->second->present) {
      internal::Refuse(entry, "no endpoint " + Hex(desc.bEndpointAddress) + " in the active settings");
      return nullptr;
    }
    if ((it->second->desc.bmAttributes & USB_ENDPOINT_TYPE_MASK) != type) {
      internal::Refuse(entry, "endpoint " + Hex(desc.bEndpointAddress) + " has another type");
      return nullptr;
    }
    desc = it->second->desc;
  }
  auto p = std::make_shared<Pipe>();
  p->dev = d;
  p->desc = desc;
  p->handle = MakeHandle(g_nextPipeCounter++, kTagPipe);
  g_pipes[p->handle] = p;
  return (USB_PIPE)p->handle;
}

// Ends what is queued on a pipe with a status (g_mu held).
void EndPipeTransfers(Device& d, const std::shared_ptr<Pipe>& p, DWORD error) {
  std::shared_ptr<Endpoint> ep = d.ep0;
  if (p->desc.bEndpointAddress != 0) {
    auto it = d.endpoints.find(p->desc.bEndpointAddress);
    if (it == d.endpoints.end()) return;
    ep = it->second;
  }
  if (!ep) return;
  std::vector<std::shared_ptr<Transfer>> mine;
  for (auto& t : ep->queue) {
    if (t->pipe == p) mine.push_back(t);
  }
  for (auto& t : mine) Complete(d, t, error);
}

BOOL EntryResetPipe(USB_PIPE hPipe) {
  Lock lk(g_mu);
  bool gone;
  auto p = PipeFor("ResetPipe", hPipe, &gone);
  if (!p || gone) return FALSE;
  p->hostHalted = false;
  EndPipeTransfers(*p->dev, p, USB_CANCELED_ERROR);
  return TRUE;
}

BOOL EntryClosePipe(USB_PIPE hPipe) {
  std::shared_ptr<Pipe> p;  // may hold a gone device's last reference: dropped unlocked
  Lock lk(g_mu);
  bool gone;
  p = PipeFor("ClosePipe", hPipe, &gone);
  if (!p) return FALSE;
  g_pipes.erase(p->handle);
  if (!gone) EndPipeTransfers(*p->dev, p, USB_CANCELED_ERROR);
  lk.unlock();
  return TRUE;
}

BOOL EntryIsPipeHalted(USB_PIPE hPipe, LPBOOL lpbHalted) {
  Lock lk(g_mu);
  bool gone;
  auto p = PipeFor("IsPipeHalted", hPipe, &gone);
  if (!p || gone) return FALSE;
  if (!lpbHalted) {
    internal::Refuse("IsPipeHalted", "null output");
    return FALSE;
  }
  bool halted = p->hostHalted;
  if (p->desc.bEndpointAddress != 0) {
    auto it = p->dev->endpoints.find(p->desc.bEndpointAddress);
    if (it != p->dev->endpoints.end() && it->second->halted) halted = true;
  }
  *lpbHalted = halted ? TRUE : FALSE;
  return TRUE;
}

// The checks shared by the pipe issue entries; null after a refusal or on a
// gone device.
std::shared_ptr<Transfer> PipeTransfer(const char* entry, USB_PIPE hPipe, uint8_t wantType,
                                       LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID ctx,
                                       DWORD flags) {
  bool gone;
  auto p = PipeFor(entry, hPipe, &gone);
  if (!p || gone) return nullptr;
  const uint8_t type = p->desc.bmAttributes & USB_ENDPOINT_TYPE_MASK;
  const uint8_t addr = p->desc.bEndpointAddress;
  static const char* const kNames[] = {"control", "isochronous", "bulk", "interrupt"};
  if (type != wantType) {
    internal::Refuse(entry, std::string("a ") + kNames[wantType] + " transfer on the " +
                                kNames[type] + " endpoint " + Hex(addr));
    return nullptr;
  }
  if (type != USB_ENDPOINT_TYPE_CONTROL &&
      ((flags & USB_IN_TRANSFER) != 0) != ((addr & 0x80) != 0)) {
    internal::Refuse(entry, (addr & 0x80) ? "IN endpoint " + Hex(addr) + " without USB_IN_TRANSFER"
                                          : "OUT endpoint " + Hex(addr) + " with USB_IN_TRANSFER");
    return nullptr;
  }
  auto t = NewTransfer(p->dev, routine, ctx, flags);
  t->pipe = p;
  t->usbType = type;
  t->endpoint = addr;
  t->in = (addr & 0x80) != 0;
  t->interval = p->desc.bInterval;
  if (type != USB_ENDPOINT_TYPE_CONTROL) t->ep = p->dev->endpoints[addr];
  return t;
}

USB_TRANSFER EntryIssueControlTransfer(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE routine,
                                       LPVOID ctx, DWORD flags, LPCVOID setup, DWORD size,
                                       LPVOID buffer, ULONG phys) {
  const char* entry = "IssueControlTransfer";
  Lock lk(g_mu);
  auto t = PipeTransfer(entry, hPipe, USB_ENDPOINT_TYPE_CONTROL, routine, ctx, flags);
  if (!t) return nullptr;
  if (!setup) {
    internal::Refuse(entry, "null setup packet");
    return nullptr;
  }
  uint8_t raw[8];
  memcpy(raw, setup, 8);
  const bool in = (raw[0] & 0x80) != 0;
  const DWORD wLength = (DWORD)(raw[6] | (raw[7] << 8));
  if (((flags & USB_IN_TRANSFER) != 0) != in) {
    internal::Refuse(entry, in ? "IN request without USB_IN_TRANSFER" : "OUT request with USB_IN_TRANSFER");
    return nullptr;
  }
  if (size != wLength) {
    internal::Refuse(entry, "size " + std::to_string(size) + " but wLength " + std::to_string(wLength));
    return nullptr;
  }
  if (size && !buffer) {
    internal::Refuse(entry, "null buffer for " + std::to_string(size) + " bytes");
    return nullptr;
  }
  t->phys = phys;
  auto d = t->dev;
  return SubmitDefaultControl(entry, d, std::move(t), raw, buffer, lk);
}

USB_TRANSFER IssueData(const char* entry, uint8_t type, USB_PIPE hPipe,
                       LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID ctx, DWORD flags, DWORD size,
                       LPVOID buffer, ULONG phys) {
  Lock lk(g_mu);
  auto t = PipeTransfer(entry, hPipe, type, routine, ctx, flags);
  if (!t) return nullptr;
  if (size && !buffer) {
    internal::Refuse(entry, "null buffer for " + std::to_string(size) + " bytes");
    return nullptr;
  }
  t->size = size;
  if (!PlaceBuffer(entry, *t, buffer, phys, size)) return nullptr;
  if (!t->in && size) t->data.assign(t->buffer, t->buffer + size);
  return Submit(entry, std::move(t), lk);
}

USB_TRANSFER EntryIssueBulkTransfer(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID ctx,
                                    DWORD flags, DWORD size, LPVOID buffer, ULONG phys) {
  return IssueData("IssueBulkTransfer", USB_ENDPOINT_TYPE_BULK, hPipe, routine, ctx, flags, size,
                   buffer, phys);
}

USB_TRANSFER EntryIssueInterruptTransfer(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE routine,
                                         LPVOID ctx, DWORD flags, DWORD size, LPVOID buffer,
                                         ULONG phys) {
  return IssueData("IssueInterruptTransfer", USB_ENDPOINT_TYPE_INTERRUPT, hPipe, routine, ctx,
                   flags, size, buffer, phys);
}

USB_TRANSFER EntryIssueIsochTransfer(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE routine,
                                     LPVOID ctx, DWORD flags, DWORD startFrame, DWORD frames,
                                     const DWORD* lengths, LPVOID buffer, ULONG phys) {
  const char* entry = "IssueIsochTransfer";
  Lock lk(g_mu);
  auto t = PipeTransfer(entry, hPipe, USB_ENDPOINT_TYPE_ISOCHRONOUS, routine, ctx, flags);
  if (!t) return nullptr;
  if (frames == 0 || !lengths) {
    internal::Refuse(entry, "no frames");
    return nullptr;
  }
  const size_t mp = MaxPacket(t->ep->desc);
  size_t total = 0;
  for (DWORD f = 0; f < frames; f++) {
    if (lengths[f] > mp) {
      internal::Refuse(entry, "frame of " + std::to_string(lengths[f]) + " bytes over wMaxPacketSize");
      return nullptr;
    }
    total += lengths[f];
  }
  if (total && !buffer) {
    internal::Refuse(entry, "null buffer for " + std::to_string(total) + " bytes");
    return nullptr;
  }
  (void)startFrame;
  t->frameLengths.assign(lengths, lengths + frames);
  t->size = (DWORD)total;
  if (!PlaceBuffer(entry, *t, buffer, phys, total)) return nullptr;
  if (!t->in && total) t->data.assign(t->buffer, t->buffer + total);
  return Submit(entry, std::move(t), lk);
}

BOOL EntryIsTransferComplete(USB_TRANSFER h) {
  Lock lk(g_mu);
  auto t = TransferFor("IsTransferComplete", h);
  if (!t) return FALSE;
  return t->state == TState::Completed ? TRUE : FALSE;
}

BOOL EntryGetTransferStatus(USB_TRANSFER h, LPDWORD bytes, LPDWORD error) {
  Lock lk(g_mu);
  auto t = TransferFor("GetTransferStatus", h);
  if (!t) return FALSE;
  const bool done = t->state == TState::Completed;
  if (bytes) *bytes = done ? t->bytes : 0;
  if (error) *error = done ? t->error : USB_NOT_COMPLETE_ERROR;
  return TRUE;
}

BOOL EntryGetIsochResults(USB_TRANSFER h, DWORD frames, LPDWORD bytes, LPDWORD errors) {
  const char* entry = "GetIsochResults";
  Lock lk(g_mu);
  auto t = TransferFor(entry, h);
  if (!t) return FALSE;
  if (t->usbType != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
    internal::Refuse(entry, "not an isochronous transfer");
    return FALSE;
  }
  if (t->state != TState::Completed || frames > t->frameBytes.size()) return FALSE;
  for (DWORD f = 0; f < frames; f++) {
    if (bytes) bytes[f] = t->frameBytes[f];
    if (errors) errors[f] = t->frameErrors[f];
  }
  return TRUE;
}

BOOL EntryCloseTransfer(USB_TRANSFER h) {
  const char* entry = "CloseTransfer";
  std::shared_ptr<Transfer> t;  // may hold a gone device's last reference: dropped unlocked
  Lock lk(g_mu);
  t = TransferFor(entry, h);
  if (!t) return FALSE;
  // A routine running on the worker finishes first, unless this close is
  // made from inside that very routine.
  if (t->routineRunning && t->routineThread != std::this_thread::get_id()) {
    g_doneCv.wait(lk, [&] { return !t->routineRunning || t->closed; });
    if (t->closed) {
      internal::Refuse(entry, "closed transfer handle " + Hex((uintptr_t)h));
      return FALSE;
    }
  }
  t->closed = true;
  g_transfers.erase(t->handle);
  Device& d = *t->dev;
  if (TransferRecord* r = FindRecord(d, t->recordSeq)) {
    if (t->state == TState::Queued) r->closed = true;
  }
  bool wasQueued = t->state == TState::Queued;
  if (wasQueued) {
    RemoveFromQueue(*t);
    t->state = TState::Cancelled;
    t->error = USB_CANCELED_ERROR;
    if (g_pending) g_pending--;
    if (t->ep && !d.gone) MarkService(d, t->endpoint);  // the next one may go now
  }
  g_doneCv.notify_all();
  lk.unlock();
  if (wasQueued) EmitComplete(*t, -2);
  return TRUE;
}

USB_FUNCS MakeFuncs() {
  USB_FUNCS f{};
  f.dwCount = sizeof(USB_FUNCS);
  f.lpGetUSBDVersion = EntryGetVersion;
  f.lpRegisterNotificationRoutine = EntryRegisterNotification;
  f.lpUnRegisterNotificationRoutine = EntryUnRegisterNotification;
  f.lpLoadGenericInterfaceDriver = EntryLoadGenericInterfaceDriver;
  f.lpGetDeviceInfo = EntryGetDeviceInfo;
  f.lpIssueVendorTransfer = EntryIssueVendorTransfer;
  f.lpSetInterface = EntrySetInterface;
  f.lpClearFeature = EntryClearFeature;
  f.lpOpenPipe = EntryOpenPipe;
  f.lpResetPipe = EntryResetPipe;
  f.lpClosePipe = EntryClosePipe;
  f.lpIsPipeHalted = EntryIsPipeHalted;
  f.lpIssueControlTransfer = EntryIssueControlTransfer;
  f.lpIssueBulkTransfer = EntryIssueBulkTransfer;
  f.lpIssueInterruptTransfer = EntryIssueInterruptTransfer;
  f.lpIssueIsochTransfer = EntryIssueIsochTransfer;
  f.lpIsTransferComplete = EntryIsTransferComplete;
  f.lpGetTransferStatus = EntryGetTransferStatus;
  f.lpGetIsochResults = EntryGetIsochResults;
  f.lpCloseTransfer = EntryCloseTransfer;
  return f;
}

const USB_FUNCS g_funcs = MakeFuncs();

// ---- enumeration -------------------------------------------------------------------------------
// A control IN request of the stack itself, through the normal path (so the
// observer sees it). Not on a stack thread.
bool StackControlIn(const std::shared_ptr<Device>& d, uint8_t request, uint16_t value,
                    uint16_t length, std::vector<uint8_t>& out, Lock& lk) {
  const uint8_t raw[8] = {0x80, request, (uint8_t)value, (uint8_t)(value >> 8), 0, 0,
                          (uint8_t)length, (uint8_t)(length >> 8)};
  std::vector<uint8_t> buffer(length);
  auto t = NewTransfer(d, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK);
  t->byStack = true;
  t->internalDone = [] {};
  std::shared_ptr<Transfer> keep = t;
  SubmitDefaultControl("enumeration", d, t, raw, buffer.data(), lk);
  g_doneCv.wait(lk, [&] { return keep->delivered || keep->state == TState::Cancelled; });
  if (keep->state != TState::Completed || keep->error != USB_NO_ERROR) return false;
  out.assign(buffer.begin(), buffer.begin() + keep->bytes);
  return true;
}

// Parses one configuration into records; false when the bytes are malformed.
bool ParseConfiguration(Device& d, std::vector<uint8_t> bytes, std::string& why) {
  if (bytes.size() < 9 || bytes[0] < 9 || bytes[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    why = "bad configuration descriptor";
    return false;
  }
  const size_t total = (size_t)(bytes[2] | (bytes[3] << 8));
  if (total < bytes[0] || total > bytes.size()) {
    why = "wTotalLength " + std::to_string(total) + " but " + std::to_string(bytes.size()) + " bytes";
    return false;
  }
  bytes.resize(total);
  struct Span {
    size_t off = 0, len = 0;
  };
  struct EpInfo {
    USB_ENDPOINT_DESCRIPTOR desc;
    Span ext;
  };
  struct IfInfo {
    USB_INTERFACE_DESCRIPTOR desc;
    Span ext;
    std::vector<EpInfo> eps;
  };
  std::vector<IfInfo> ifs;
  Span cfgExt;
  size_t pos = bytes[0];
  auto extend = [&](Span& s, size_t off, size_t len) {
    if (s.len == 0) s.off = off;
    if (s.off + s.len == off) s.len += len;  // only a contiguous run counts
  };
  while (pos < total) {
    const size_t len = bytes[pos];
    if (len < 2 || pos + len > total) {
      why = "descriptor at offset " + std::to_string(pos) + " overruns";
      return false;
    }
    const uint8_t type = bytes[pos + 1];
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
      if (len < 9) {
        why = "short interface descriptor";
        return false;
      }
      IfInfo i{};
      memcpy(&i.desc, &bytes[pos], 9);
      i.desc.bLength = 9;
      ifs.push_back(i);
    } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
      if (len < 7 || ifs.empty()) {
        why = "stray endpoint descriptor";
        return false;
      }
      EpInfo e{};
      memcpy(&e.desc, &bytes[pos], 7);
      e.desc.bLength = 7;
      if ((e.desc.bEndpointAddress & 0x7F) == 0 || MaxPacket(e.desc) == 0) {
        why = "bad endpoint descriptor";
        return false;
      }
      ifs.back().eps.push_back(e);
    } else if (ifs.empty()) {
      extend(cfgExt, pos, len);
    } else if (ifs.back().eps.empty()) {
      extend(ifs.back().ext, pos, len);
    } else {
      extend(ifs.back().eps.back().ext, pos, len);
    }
    pos += len;
  }
  for (const IfInfo& i : ifs) {
    if (i.eps.size() != i.desc.bNumEndpoints) {
      why = "interface " + std::to_string(i.desc.bInterfaceNumber) + " lists " +
            std::to_string(i.desc.bNumEndpoints) + " endpoints but has " +
            std::to_string(i.eps.size());
      return false;
    }
  }
  d.configBytes.push_back(std::move(bytes));
  const uint8_t* base = d.configBytes.back().data();
  std::vector<USB_INTERFACE> recs;
  for (const IfInfo& i : ifs) {
    std::vector<USB_ENDPOINT> eps;
    for (const EpInfo& e : i.eps) {
      USB_ENDPOINT r{};
      r.dwCount = sizeof(USB_ENDPOINT);
      r.Descriptor = e.desc;
      r.lpvExtended = e.ext.len ? base + e.ext.off : nullptr;
      r.dwExtendedLength = (DWORD)e.ext.len;
      eps.push_back(r);
    }
    d.endpointRecords.push_back(std::move(eps));
    USB_INTERFACE r{};
    r.dwCount = sizeof(USB_INTERFACE);
    r.Descriptor = i.desc;
    r.lpvExtended = i.ext.len ? base + i.ext.off : nullptr;
    r.dwExtendedLength = (DWORD)i.ext.len;
    r.lpEndpoints = d.endpointRecords.back().empty() ? nullptr : d.endpointRecords.back().data();
    recs.push_back(r);
  }
  d.interfaces.push_back(std::move(recs));
  USB_CONFIGURATION c{};
  c.dwCount = sizeof(USB_CONFIGURATION);
  memcpy(&c.Descriptor, base, 9);
  c.Descriptor.bLength = 9;
  c.lpvExtended = cfgExt.len ? base + cfgExt.off : nullptr;
  c.dwNumInterfaces = (DWORD)d.interfaces.back().size();
  c.lpInterfaces = d.interfaces.back().empty() ? nullptr : d.interfaces.back().data();
  d.configs.push_back(c);
  return true;
}

bool Enumerate(const std::shared_ptr<Device>& d, Lock& lk, std::string& why) {
  std::vector<uint8_t> dev;
  if (!StackControlIn(d, 6, 0x0100, 18, dev, lk)) {
    why = "GET_DESCRIPTOR (device) failed";
    return false;
  }
  if (dev.size() != 18 || dev[0] != 18 || dev[1] != USB_DEVICE_DESCRIPTOR_TYPE || dev[17] == 0 ||
      dev[7] == 0) {
    why = "bad device descriptor";
    return false;
  }
  memcpy(&d->info.Descriptor, dev.data(), 18);
  for (uint8_t i = 0; i < dev[17]; i++) {
    // The full length is asked for at once; the model's bytes say how long.
    auto model = d->model;
    lk.unlock();
    std::vector<uint8_t> bytes = model->ConfigurationDescriptor(i);
    lk.lock();
    const uint16_t total = bytes.size() >= 4 ? (uint16_t)(bytes[2] | (bytes[3] << 8)) : 9;
    std::vector<uint8_t> cfg;
    if (!StackControlIn(d, 6, (uint16_t)(0x0200 | i), total, cfg, lk)) {
      why = "GET_DESCRIPTOR (configuration " + std::to_string(i) + ") failed";
      return false;
    }
    if (!ParseConfiguration(*d, std::move(cfg), why)) return false;
  }
  d->info.dwCount = sizeof(USB_DEVICE);
  d->info.lpConfigs = d->configs.data();
  d->info.lpActiveConfig = d->configs.data();
  for (const USB_INTERFACE& r : d->interfaces[0]) d->activeAlt.emplace(r.Descriptor.bInterfaceNumber, 0);
  RebuildEndpoints(*d);
  return true;
}

// A device whose bulk endpoints take 512-byte packets runs at high speed.
bool HasHighSpeedBulk(const Device& d) {
  for (const auto& cfg : d.interfaces) {
    for (const USB_INTERFACE& r : cfg) {
      for (DWORD i = 0; i < r.Descriptor.bNumEndpoints; i++) {
        const USB_ENDPOINT_DESCRIPTOR& e = r.lpEndpoints[i].Descriptor;
        if ((e.bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_BULK &&
            MaxPacket(e) == 512) {
          return true;
        }
      }
    }
  }
  return false;
}

// ---- matching and attach -------------------------------------------------------------------------
int Specificity(const USB_DRIVER_SETTINGS& s) {
  const DWORD f[9] = {s.dwVendorId, s.dwProductId, s.dwReleaseNumber, s.dwDeviceClass,
                      s.dwDeviceSubClass, s.dwDeviceProtocol, s.dwInterfaceClass,
                      s.dwInterfaceSubClass, s.dwInterfaceProtocol};
  int n = 0;
  for (DWORD v : f) n += v != USB_NO_INFO;
  return n;
}

bool FieldMatches(DWORD want, DWORD have) { return want == USB_NO_INFO || want == have; }

bool DeviceMatches(const USB_DRIVER_SETTINGS& s, const USB_DEVICE_DESCRIPTOR& d) {
  return FieldMatches(s.dwVendorId, d.idVendor) && FieldMatches(s.dwProductId, d.idProduct) &&
         FieldMatches(s.dwReleaseNumber, d.bcdDevice) &&
         FieldMatches(s.dwDeviceClass, d.bDeviceClass) &&
         FieldMatches(s.dwDeviceSubClass, d.bDeviceSubClass) &&
         FieldMatches(s.dwDeviceProtocol, d.bDeviceProtocol);
}

bool InterfaceAny(const USB_DRIVER_SETTINGS& s) {
  return s.dwInterfaceClass == USB_NO_INFO && s.dwInterfaceSubClass == USB_NO_INFO &&
         s.dwInterfaceProtocol == USB_NO_INFO;
}

bool InterfaceMatches(const USB_DRIVER_SETTINGS& s, const USB_INTERFACE_DESCRIPTOR& i) {
  return FieldMatches(s.dwInterfaceClass, i.bInterfaceClass) &&
         FieldMatches(s.dwInterfaceSubClass, i.bInterfaceSubClass) &&
         FieldMatches(s.dwInterfaceProtocol, i.bInterfaceProtocol);
}

// Offers the device (or one interface) to a registered library, on the
// calling thread with no stack lock held.
bool Offer(const std::shared_ptr<Device>& d, const ClientRegistration& reg,
           LPCUSB_INTERFACE iface) {
  AttachRecord rec{reg.library, reg.driverId, iface ? iface->Descriptor.bInterfaceNumber : -1,
                   false, false};
  const USB_DRIVER_SETTINGS* settings;
  const char16_t* id;
  {
    std::lock_guard<std::mutex> g(g_mu);
    d->attachSettings.push_back(reg.settings);
    d->attachIds.push_back(reg.driverId);
    settings = &d->attachSettings.back();
    id = d->attachIds.back().c_str();
  }
  HMODULE m = LoadLibraryW(reg.library.c_str());
  LPUSB_DEVICE_ATTACH attach =
      m ? reinterpret_cast<LPUSB_DEVICE_ATTACH>(
              reinterpret_cast<void (*)()>(GetProcAddressW(m, u"USBDeviceAttach")))
        : nullptr;
  BOOL accept = FALSE;
  if (attach) {
    rec.loaded = true;
    BOOL ok = attach((USB_HANDLE)d->handle, &g_funcs, iface, id, &accept, settings, 0);
    rec.accepted = ok && accept;
  }
  Print("usbhost: device " + std::to_string(d->id) + " offered to " +
        kernel_host::ToUtf8(reg.library) + ": " +
        (!rec.loaded ? "cannot load" : rec.accepted ? "accepted" : "declined") + "\r\n");
  std::lock_guard<std::mutex> g(g_mu);
  if (rec.accepted) {
    d->modules.push_back(m);
  } else if (m) {
    FreeLibrary(m);
  }
  d->attaches.push_back(rec);
  return rec.accepted;
}

void OfferToDrivers(const std::shared_ptr<Device>& d) {
  std::vector<ClientRegistration> regs = internal::SnapshotRegistrations();
  std::stable_sort(regs.begin(), regs.end(), [](const auto& a, const auto& b) {
    return Specificity(a.settings) > Specificity(b.settings);
  });
  std::vector<const USB_INTERFACE*> firstAlts;
  USB_DEVICE_DESCRIPTOR desc;
  {
    std::lock_guard<std::mutex> g(g_mu);
    desc = d->info.Descriptor;
    for (const USB_INTERFACE& r : d->interfaces[0]) {
      if (r.Descriptor.bAlternateSetting == 0) firstAlts.push_back(&r);
    }
  }
  bool wholeTaken = false;
  std::vector<uint8_t> taken;
  for (const ClientRegistration& reg : regs) {
    if (wholeTaken) break;
    if (!DeviceMatches(reg.settings, desc)) continue;
    if (InterfaceAny(reg.settings)) {
      if (taken.empty() && Offer(d, reg, nullptr)) wholeTaken = true;
      continue;
    }
    for (const USB_INTERFACE* r : firstAlts) {
      const uint8_t n = r->Descriptor.bInterfaceNumber;
      if (std::find(taken.begin(), taken.end(), n) != taken.end()) continue;
      if (!InterfaceMatches(reg.settings, r->Descriptor)) continue;
      if (Offer(d, reg, r)) taken.push_back(n);
    }
  }
}

// The unplug order, run on the device's worker.
void UnplugOnWorker(const std::shared_ptr<Device>& d) {
  auto model = d->model;
  model->OnUnplugged();
  Lock lk(g_mu);
  std::vector<std::shared_ptr<Transfer>> inFlight;
  auto collect = [&](Endpoint& ep) {
    for (auto& t : ep.queue) inFlight.push_back(t);
  };
  if (d->ep0) collect(*d->ep0);
  for (auto& [a, ep] : d->endpoints) collect(*ep);
  for (auto& t : inFlight) Complete(*d, t, USB_DEVICE_GONE_ERROR);
  while (!d->completions.empty()) {
    auto t = d->completions.front();
    d->completions.pop_front();
    Deliver(*d, t, lk);
  }
  auto routines = d->notify;
  for (auto& [routine, ctx] : routines) {
    if (std::find(d->notify.begin(), d->notify.end(), std::make_pair(routine, ctx)) ==
        d->notify.end()) {
      continue;  // withdrawn by an earlier routine
    }
    lk.unlock();
    routine(ctx, USB_CLOSE_DEVICE, 0, 0, 0, 0);
    lk.lock();
  }
  d->notify.clear();
  d->stop = true;
  d->cv.notify_all();
}

// Marks gone, runs the unplug order on the worker, stops it, frees the
// libraries. Not on a stack thread; lk held on entry and exit.
void UnplugDevice(const std::shared_ptr<Device>& d, Lock& lk) {
  d->gone = true;
  d->service.clear();
  d->inService.fill(false);
  RunOnWorker(*d, [d] { UnplugOnWorker(d); }, lk);
  std::vector<HMODULE> modules;
  modules.swap(d->modules);
  std::thread worker = std::move(d->worker);
  lk.unlock();
  if (worker.joinable()) worker.join();
  for (HMODULE m : modules) FreeLibrary(m);
  lk.lock();
  // The stack forgets the device; open handles keep the object until they
  // are closed. Its latest records stay readable by id for a while.
  g_devices.erase(d->id);
  g_devByHandle.erase(d->handle);
  g_gone.push_back({d->id, d->address, std::move(d->book), std::move(d->attaches),
                    std::move(d->genericCalls)});
  // An empty book, not a moved-from one: a handle closed later looks its
  // record up here and must find none.
  d->book = RecordBook{};
  std::deque<GoneDevice> dropped;
  while (g_gone.size() > kKeptGoneDevices) {
    dropped.push_back(std::move(g_gone.front()));
    g_gone.pop_front();
  }
  // The model's destructor may take its own lock, which it also holds when
  // it calls the host: never under g_mu.
  std::shared_ptr<sim::DeviceModel> model = std::move(d->model);
  lk.unlock();
  model.reset();
  dropped.clear();
  lk.lock();
}

GoneDevice* GoneById(DeviceId id) {
  for (GoneDevice& g : g_gone) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

std::shared_ptr<Device> ById(DeviceId id) {
  auto it = g_devices.find(id);
  return it == g_devices.end() ? nullptr : it->second;
}

}  // namespace

// ---- internal helpers --------------------------------------------------------------------------
namespace internal {

std::u16string Widen(const std::string& s) {
  return kernel_host::FromUtf8(s);
}

std::u16string Decimal(unsigned long long v) {
  return Widen(std::to_string(v));
}

void Refuse(const char* entry, const std::string& why) {
  g_refusals++;
  Print(std::string("usbhost: refused ") + entry + ": " + why + "\r\n");
}

}  // namespace internal

// ---- host API -----------------------------------------------------------------------------------
BOOL Initialize() {
  Lock lk(g_mu);
  if (!g_initialized) {
    g_initialized = true;
    lk.unlock();
    internal::RegisterUsbdModule();
  }
  return TRUE;
}

void Shutdown() {
  // Whatever the stack lets go of is dropped after the lock.
  std::vector<std::shared_ptr<Device>> unplugged;
  std::map<DeviceId, std::shared_ptr<Device>> devices;
  std::unordered_map<uintptr_t, std::shared_ptr<Device>> byHandle;
  std::unordered_map<uintptr_t, std::shared_ptr<Pipe>> pipes;
  std::unordered_map<uintptr_t, std::shared_ptr<Transfer>> transfers;
  std::deque<GoneDevice> gone;
  Lock lk(g_mu);
  for (;;) {
    std::shared_ptr<Device> live;
    for (auto& [id, d] : g_devices) {
      if (!d->gone) {
        live = d;
        break;
      }
    }
    if (!live) break;
    UnplugDevice(live, lk);
    unplugged.push_back(std::move(live));
  }
  devices.swap(g_devices);
  byHandle.swap(g_devByHandle);
  pipes.swap(g_pipes);
  transfers.swap(g_transfers);
  gone.swap(g_gone);
  g_pending = 0;
  g_refusals = 0;
  g_defaultSpeed = BusSpeed::Auto;
  g_recordLimits = RecordLimits();
  const bool wasInitialized = g_initialized;
  g_initialized = false;
  lk.unlock();
  if (wasInitialized) internal::UnregisterUsbdModule();
  internal::ResetUsbd();
}

DeviceId PlugIn(std::shared_ptr<sim::DeviceModel> model, const PlugOptions& options) {
  if (!model || OnStackThread()) return 0;
  Initialize();
  Lock lk(g_mu);
  auto d = std::make_shared<Device>();
  d->id = g_nextDeviceId++;
  d->handle = MakeHandle(g_nextDeviceCounter++, kTagDevice);
  d->address = g_nextAddress;
  g_nextAddress = g_nextAddress >= 127 ? 1 : (uint8_t)(g_nextAddress + 1);
  d->bus = options.bus;
  d->model = model;
  d->host = &g_hostLinks.emplace_back(d->id);
  const BusSpeed speed = options.speed == BusSpeed::Auto ? g_defaultSpeed : options.speed;
  SetSpeed(*d, speed == BusSpeed::Auto ? BusSpeed::Full : speed);
  d->wire.logLimit = options.busLog;
  d->ep0 = std::make_shared<Endpoint>();
  d->ep0->desc.bLength = 7;
  d->ep0->desc.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
  g_devices[d->id] = d;
  g_devByHandle[d->handle] = d;
  d->worker = std::thread(WorkerMain, d);
  sim::DeviceHost* host = d->host;
  RunOnWorker(*d, [model, host] { model->OnPlugged(host); }, lk);
  std::string why;
  if (!Enumerate(d, lk, why)) {
    Print("usbhost: enumeration of device " + std::to_string(d->id) + " failed: " + why + "\r\n");
    UnplugDevice(d, lk);
    lk.unlock();
    return 0;
  }
  d->ep0->desc.wMaxPacketSize = d->info.Descriptor.bMaxPacketSize0;
  if (speed == BusSpeed::Auto) SetSpeed(*d, HasHighSpeedBulk(*d) ? BusSpeed::High : BusSpeed::Full);
  lk.unlock();
  if (options.attachDriver) OfferToDrivers(d);
  return d->id;
}

BOOL Unplug(DeviceId id) {
  if (OnStackThread()) return FALSE;
  Lock lk(g_mu);
  auto d = ById(id);
  if (!d || d->gone) return FALSE;
  UnplugDevice(d, lk);
  lk.unlock();  // the last reference may go with d
  return TRUE;
}

LPCUSB_FUNCS FunctionTable() { return &g_funcs; }

void SetDefaultBusSpeed(BusSpeed speed) {
  std::lock_guard<std::mutex> g(g_mu);
  g_defaultSpeed = speed;
}

BusSpeed DefaultBusSpeed() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_defaultSpeed;
}

BusStats GetBusStats(DeviceId id) {
  std::lock_guard<std::mutex> g(g_mu);
  auto d = ById(id);
  if (!d || d->gone) return {};
  BusStats st = d->wire.stats;
  if (Paced(*d)) st.frame = FrameAt(d->wire, Clock::now());
  return st;
}

std::vector<BusPacket> BusPackets(DeviceId id) {
  std::lock_guard<std::mutex> g(g_mu);
  auto d = ById(id);
  if (!d || d->gone) return {};
  return std::vector<BusPacket>(d->wire.log.begin(), d->wire.log.end());
}

USB_HANDLE DeviceHandle(DeviceId id) {
  std::lock_guard<std::mutex> g(g_mu);
  auto d = ById(id);
  return d && !d->gone ? (USB_HANDLE)d->handle : nullptr;
}

uint8_t DeviceAddress(DeviceId id) {
  std::lock_guard<std::mutex> g(g_mu);
  if (auto d = ById(id)) return d->address;
  GoneDevice* gone = GoneById(id);
  return gone ? gone->address : 0;
}

std::vector<DeviceId> Devices() {
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<DeviceId> v;
  for (auto& [id, d] : g_devices) {
    if (!d->gone) v.push_back(id);
  }
  return v;
}

BOOL Flush(DeviceId id) {
  if (OnStackThread()) return FALSE;
  Lock lk(g_mu);
  auto d = ById(id);
  if (!d || d->gone || d->stop) return FALSE;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  d->jobs.push_back([done] { done->set_value(); });
  d->cv.notify_all();
  lk.unlock();
  return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? TRUE : FALSE;
}

uint64_t RefusalCount() { return g_refusals; }

size_t DeviceObjectCount() { return g_deviceObjects; }

size_t OpenTransferCount() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_transfers.size();
}

size_t PendingTransferCount() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_pending;
}

size_t OpenPipeCount() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_pipes.size();
}

void ResetCounters() { g_refusals = 0; }

std::vector<TransferRecord> Transfers(DeviceId id) {
  std::lock_guard<std::mutex> g(g_mu);
  const RecordBook* b = nullptr;
  if (auto d = ById(id)) {
    b = &d->book;
  } else if (GoneDevice* g = GoneById(id)) {
    b = &g->book;
  }
  if (!b) return {};
  return std::vector<TransferRecord>(b->records.begin(), b->records.end());
}

std::vector<TransferRecord> ControlRequests(DeviceId id) {
  std::vector<TransferRecord> all = Transfers(id);
  std::vector<TransferRecord> v;
  for (auto& r : all) {
    if (r.type == USB_ENDPOINT_TYPE_CONTROL) v.push_back(std::move(r));
  }
  return v;
}

void SetRecordLimits(size_t bytesPerTransfer, size_t totalBytes) {
  std::lock_guard<std::mutex> g(g_mu);
  g_recordLimits.bytesPerTransfer = bytesPerTransfer;
  g_recordLimits.totalBytes = totalBytes;
}

size_t RecordDataBytes(DeviceId id) {
  std::lock_guard<std::mutex> g(g_mu);
  if (auto d = ById(id)) return d->book.dataBytes;
  GoneDevice* gone = GoneById(id);
  return gone ? gone->book.dataBytes : 0;
}

void ClearRecords(DeviceId id) {
  std::lock_guard<std::mutex> g(g_mu);
  RecordBook* found = nullptr;
  if (auto d = ById(id)) {
    found = &d->book;
  } else if (GoneDevice* gone = GoneById(id)) {
    found = &gone->book;
  }
  if (found) {
    RecordBook& b = *found;
    b.firstSeq += b.records.size();
    b.firstWithData = b.firstSeq;
    b.records.clear();
    b.dataBytes = 0;
  }
}

std::vector<GenericDriverCall> GenericDriverCalls(DeviceId id) {
  std::lock_guard<std::mutex> g(g_mu);
  if (auto d = ById(id)) return d->genericCalls;
  GoneDevice* gone = GoneById(id);
  return gone ? gone->genericCalls : std::vector<GenericDriverCall>();
}

void SetGenericDriverResult(DeviceId id, BOOL result) {
  std::lock_guard<std::mutex> g(g_mu);
  if (auto d = ById(id)) d->genericResult = result;
}

std::vector<AttachRecord> Attaches(DeviceId id) {
  std::lock_guard<std::mutex> g(g_mu);
  if (auto d = ById(id)) return d->attaches;
  GoneDevice* gone = GoneById(id);
  return gone ? gone->attaches : std::vector<AttachRecord>();
}

uint32_t AddFault(DeviceId id, const FaultRule& rule) {
  std::lock_guard<std::mutex> g(g_mu);
  auto d = ById(id);
  if (!d) return 0;
  FaultEntry f{d->nextRuleId++, rule, rule.skip};
  d->faults.push_back(f);
  return f.ruleId;
}

void RemoveFault(DeviceId id, uint32_t ruleId) {
  std::lock_guard<std::mutex> g(g_mu);
  if (auto d = ById(id)) {
    auto& v = d->faults;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const FaultEntry& f) { return f.ruleId == ruleId; }),
            v.end());
  }
}

void ClearFaults(DeviceId id) {
  std::lock_guard<std::mutex> g(g_mu);
  if (auto d = ById(id)) d->faults.clear();
}

size_t ReleaseHeld(DeviceId id, uint8_t endpoint) {
  std::lock_guard<std::mutex> g(g_mu);
  auto d = ById(id);
  if (!d) return 0;
  size_t n = 0;
  auto release = [&](uint8_t addr, Endpoint& ep) {
    if (endpoint != 0xFF && endpoint != addr && !(addr == 0 && endpoint == 0x80)) return;
    for (auto& t : ep.queue) {
      if (t->held && !t->never) {
        t->held = false;
        n++;
      }
    }
    MarkService(*d, addr);
  };
  if (d->ep0) release(0, *d->ep0);
  for (auto& [addr, ep] : d->endpoints) release(addr, *ep);
  return n;
}

size_t HeldCount(DeviceId id) {
  std::lock_guard<std::mutex> g(g_mu);
  auto d = ById(id);
  if (!d) return 0;
  size_t n = 0;
  auto count = [&](Endpoint& ep) {
    for (auto& t : ep.queue) n += t->held;
  };
  if (d->ep0) count(*d->ep0);
  for (auto& [addr, ep] : d->endpoints) count(*ep);
  return n;
}

void SetDeviceInfoFails(DeviceId id, bool fails) {
  std::lock_guard<std::mutex> g(g_mu);
  if (auto d = ById(id)) d->infoFails = fails;
}

void SetTransferObserver(TransferObserver* observer) {
  std::unique_lock<std::shared_mutex> g(g_obsMu);
  g_observer = observer;
}

}  // namespace usbhost
