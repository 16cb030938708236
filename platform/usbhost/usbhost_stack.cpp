// The USB host stack stand-in: its state, and the host API that plugs and
// unplugs devices and tells tests and tools what happened (usbhost_host.h).
// How the state is locked: usbhost_internal.h.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "platform/usbhost/usbhost_internal.h"

namespace usbhost::internal {

// Atomic so that DeviceObjectCount can read it without taking g_mu.
std::atomic<size_t> g_deviceObjects{0};
std::mutex g_mu;
std::condition_variable g_doneCv;  // a routine returned, a transfer was delivered
// Plugged devices, and gone ones until their unplug is done.
std::map<DeviceId, std::shared_ptr<Device>> g_devices;
// Holds the same Device objects as g_devices, keyed by the value MakeHandle gave them; PlugIn
// fills both maps, and Shutdown swaps both out.
std::unordered_map<uintptr_t, std::shared_ptr<Device>> g_devByHandle;
// Searched one entry at a time by GoneById. DeviceAddress, Transfers, RecordDataBytes,
// ClearRecords, GenericDriverCalls and Attaches fall back to it when an id is no longer in
// g_devices.
std::deque<GoneDevice> g_gone;
std::unordered_map<uintptr_t, std::shared_ptr<Pipe>> g_pipes;
std::unordered_map<uintptr_t, std::shared_ptr<Transfer>> g_transfers;
// These three counters feed MakeHandle together with a kind tag. Shutdown does not reset them, so
// handles keep growing across restarts.
uint64_t g_nextDeviceCounter = kFirstCounter;
uint64_t g_nextPipeCounter = kFirstCounter;
uint64_t g_nextTransferCounter = kFirstCounter;
uint64_t g_nextTransferId = 1;
// Ids start at 1, which leaves 0 free to mean failure in PlugIn and "unknown" in AddFault.
DeviceId g_nextDeviceId = 1;
// Addresses cycle through 1..127 and are never 0, so DeviceAddress can use 0 for an unknown id.
uint8_t g_nextAddress = 1;
// Read and zeroed by RefusalCount and ResetCounters without g_mu, which is why it is atomic;
// Shutdown also zeroes it.
std::atomic<uint64_t> g_refusals{0};
size_t g_pending = 0;
bool g_initialized = false;
BusSpeed g_defaultSpeed = BusSpeed::Auto;
RecordLimits g_recordLimits;
// A deque, because PlugIn keeps a pointer to each element it adds, and emplace_back on a deque
// leaves earlier elements where they are.
std::deque<HostLink> g_hostLinks;
// WorkerMain sets this to the device it serves and clears it when its loop ends.
thread_local Device* t_worker = nullptr;

// A lock of its own, separate from g_mu. SetTransferObserver takes it exclusively to swap
// g_observer.
std::shared_mutex g_obsMu;
TransferObserver* g_observer = nullptr;

}  // namespace usbhost::internal

namespace usbhost {

using namespace internal;

namespace {

// The returned pointer points into g_gone, so use it only while g_mu is still held.
GoneDevice* GoneById(DeviceId id) {
  for (GoneDevice& g : g_gone) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

// Returns unplugged devices as well while they are still in the map, so each caller checks d->gone
// itself.
std::shared_ptr<Device> ById(DeviceId id) {
  auto it = g_devices.find(id);
  return it == g_devices.end() ? nullptr : it->second;
}

}  // namespace

// ---- host API -----------------------------------------------------------------------------------
BOOL Initialize() {
  Lock lk(g_mu);
  if (!g_initialized) {
    g_initialized = true;
    // The lock is released before registering USBD.DLL, and only the first call since start or
    // Shutdown registers it; every call returns TRUE.
    lk.unlock();
    RegisterUsbdModule();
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
  // UnplugDevice is handed the lock, so no map iterator is kept across it. The loop rescans from
  // the start each time until no live device is left.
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
  // Settings and counts go back to their start values, but device ids, addresses and handle
  // counters keep counting.
  g_pending = 0;
  g_refusals = 0;
  g_defaultSpeed = BusSpeed::Auto;
  g_recordLimits = RecordLimits();
  const bool wasInitialized = g_initialized;
  g_initialized = false;
  lk.unlock();
  // Unregister only what Initialize registered. ResetUsbd runs either way and clears the USBD
  // knobs and the registration list.
  if (wasInitialized) UnregisterUsbdModule();
  ResetUsbd();
}

DeviceId PlugIn(std::shared_ptr<DeviceModel> model, const PlugOptions& options) {
  // Returns 0 for a null model, on a stack thread, or when enumeration fails; that last device is
  // unplugged again before returning.
  if (!model || OnStackThread()) return 0;
  Initialize();
  Lock lk(g_mu);
  auto d = std::make_shared<Device>();
  d->id = g_nextDeviceId++;
  d->handle = MakeHandle(g_nextDeviceCounter++, kTagDevice);
  d->address = g_nextAddress;
  // For example, after address 127 the next device gets 1, and after 5 it gets 6.
  g_nextAddress = g_nextAddress >= 127 ? 1 : (uint8_t)(g_nextAddress + 1);
  d->bus = options.bus;
  d->model = model;
  d->host = &g_hostLinks.emplace_back(d->id);
  // Auto in the options falls back to the default speed. If that is Auto as well, the device
  // starts at Full, and after enumeration it is raised to High when HasHighSpeedBulk finds a
  // high-speed bulk endpoint.
  const BusSpeed speed = options.speed == BusSpeed::Auto ? g_defaultSpeed : options.speed;
  SetSpeed(*d, speed == BusSpeed::Auto ? BusSpeed::Full : speed);
  d->wire.logLimit = options.busLog;
  d->ep0 = std::make_shared<Endpoint>();
  d->ep0->desc.bLength = 7;
  d->ep0->desc.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
  // The device is in both maps before its worker starts, and the model's OnPlugged runs on that
  // worker before Enumerate.
  g_devices[d->id] = d;
  g_devByHandle[d->handle] = d;
  d->worker = std::thread(WorkerMain, d);
  DeviceHost* host = d->host;
  RunOnWorker(*d, [model, host] { model->OnPlugged(host); }, lk);
  std::string why;
  if (!Enumerate(d, lk, why)) {
    Print("usbhost: enumeration of device " + std::to_string(d->id) + " failed: " + why + "\r\n");
    UnplugDevice(d, lk);
    lk.unlock();
    return 0;
  }
  // Endpoint 0's packet size is known only once enumeration has read the device descriptor.
  d->ep0->desc.wMaxPacketSize = d->info.Descriptor.bMaxPacketSize0;
  if (speed == BusSpeed::Auto) SetSpeed(*d, HasHighSpeedBulk(*d) ? BusSpeed::High : BusSpeed::Full);
  lk.unlock();
  // Drivers are offered the device after g_mu is released.
  if (options.attachDriver) OfferToDrivers(d);
  return d->id;
}

BOOL Unplug(DeviceId id) {
  // FALSE on a stack thread, for an unknown id, or for a device already unplugged.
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
  // On a paced bus the frame number is worked out from the clock at the time of the call, not
  // taken from the stored stats.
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

// Also answers for unplugged devices, from g_devices while they are still there and from g_gone
// after that.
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
  // Refused once the device's worker has been told to stop, since no later job would run.
  if (!d || d->gone || d->stop) return FALSE;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  // The promise is shared with the job, so a job that runs after the wait has timed out still has
  // its promise.
  d->jobs.push_back([done] { done->set_value(); });
  d->cv.notify_all();
  lk.unlock();
  // Returns FALSE when the worker has not reached the job within 10 seconds.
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

// The records are copied while g_mu is held; an id that is neither plugged nor in g_gone gives an
// empty list.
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
  // Transfers takes and releases g_mu itself, so the filtering here works on that copy without the
  // lock.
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
    // firstSeq moves forward by the number of records dropped, so numbering goes on: with firstSeq
    // 10 and 4 records cleared it becomes 14.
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
  // Only devices still in g_devices are changed; an id found only in g_gone is ignored.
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
  // Rule ids come from the device's own counter, so they are unique only within that device. The
  // entry's third field starts at rule.skip.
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
    // 0xFF selects every endpoint, and 0x80 selects endpoint 0 as well as 0x80 itself. Transfers
    // marked never stay held, and each selected endpoint is marked for service even when none of
    // its transfers was released.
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
    // Counts every held transfer, including ones marked never that ReleaseHeld leaves alone.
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
  // Exclusive lock, so anyone reading g_observer under a shared lock sees either the old observer
  // or the new one.
  std::unique_lock<std::shared_mutex> g(g_obsMu);
  g_observer = observer;
}

}  // namespace usbhost
