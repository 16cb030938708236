// Shared between the USB host stack stand-in's sources; not for clients.
//
// Locks:
// - g_mu guards all the stack's bookkeeping: every field of Device,
//   Endpoint, Pipe and Transfer below, the handle tables (g_devices,
//   g_devByHandle, g_pipes, g_transfers), g_gone, the counters, g_pending,
//   g_initialized, g_defaultSpeed, g_recordLimits and g_hostLinks. A
//   transfer's setup, OUT data, routine and context are fixed once it is
//   issued, its IN data once it has completed; the worker and the observer
//   read them with g_mu let go.
// - g_mu is never held while a model operation, a completion routine, a
//   notification routine, the observer or a library's USBDeviceAttach runs,
//   while a library is loaded, nor while the stack lets go of a model (whose
//   destructor may take the lock it holds when it calls the host): any of
//   those may call back into the stack. Under g_mu the stack calls the
//   kernel's debug output, the common buffers' address lookup and, for a
//   library that declined the device, FreeLibrary.
// - g_obsMu guards g_observer: taken shared to report an event, exclusive to
//   set the observer; never taken with g_mu held.
// - g_usbdMu (usbhost_usbd.cpp) guards the client registrations; never
//   taken with g_mu held.
// - g_deviceObjects and g_refusals are atomic; t_worker is the calling
//   thread's own.
//
// Threads: each device has one worker (WorkerMain) that makes every model
// call and runs every routine of that device, so a model sees one call at a
// time and a routine never runs inside the issue call that created its
// transfer. A paced device's worker carries its bus frame by frame (see
// BusSpeed in usbhost_host.h). A close off that worker waits for a routine
// of the transfer that is running and for a model call made for it.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/usbhost/usbhost_host.h"

namespace usbhost::internal {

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
  // The transfer the model is being asked about, g_mu let go.
  const Transfer* asking = nullptr;
  // A packet the model sent for a transfer withdrawn meanwhile: the
  // endpoint's next transfer takes it before the model is asked again.
  std::optional<std::vector<uint8_t>> carried;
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

extern std::atomic<size_t> g_deviceObjects;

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
  std::shared_ptr<DeviceModel> model;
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

// Small on purpose: one stays for the life of the process per plug-in (a
// model may call its host at any time), and it finds its device by id.
class HostLink final : public DeviceHost {
 public:
  explicit HostLink(usbhost::DeviceId id) : m_id(id) {}
  void InAvailable(uint8_t ep) override;
  void OutReady(uint8_t ep) override;
  void Halt(uint8_t ep) override;
  uint32_t DeviceId() const override { return m_id; }

 private:
  Device* Live();  // g_mu held
  usbhost::DeviceId m_id;
};

// What the host API still tells of the latest gone devices.
struct GoneDevice {
  DeviceId id;
  uint8_t address;
  RecordBook book;
  std::vector<AttachRecord> attaches;
  std::vector<GenericDriverCall> genericCalls;
};

struct RecordLimits {
  size_t bytesPerTransfer = kDefaultRecordBytesPerTransfer;
  size_t totalBytes = kDefaultRecordTotalBytes;
};

// ---- the stack's state (usbhost_stack.cpp) ----------------------------------------
extern std::mutex g_mu;
extern std::condition_variable g_doneCv;  // a routine returned, a transfer was delivered
// Plugged devices, and gone ones until their unplug is done.
extern std::map<DeviceId, std::shared_ptr<Device>> g_devices;
extern std::unordered_map<uintptr_t, std::shared_ptr<Device>> g_devByHandle;
extern std::deque<GoneDevice> g_gone;
extern std::unordered_map<uintptr_t, std::shared_ptr<Pipe>> g_pipes;
extern std::unordered_map<uintptr_t, std::shared_ptr<Transfer>> g_transfers;
extern uint64_t g_nextDeviceCounter;
extern uint64_t g_nextPipeCounter;
extern uint64_t g_nextTransferCounter;
extern uint64_t g_nextTransferId;
extern DeviceId g_nextDeviceId;
extern uint8_t g_nextAddress;
extern std::atomic<uint64_t> g_refusals;
extern size_t g_pending;
extern bool g_initialized;
extern BusSpeed g_defaultSpeed;
extern RecordLimits g_recordLimits;
// Kept for the life of the process: a model that calls its host after the
// unplug (or after Shutdown) reaches a link whose device is gone and is ignored.
extern std::deque<HostLink> g_hostLinks;
extern thread_local Device* t_worker;
extern std::shared_mutex g_obsMu;
extern TransferObserver* g_observer;

inline uintptr_t MakeHandle(uint64_t counter, uintptr_t tag) {
  return (uintptr_t)((counter << 4) | tag);
}

// Whether a handle value of the given kind was ever handed out.
inline bool WasIssued(uintptr_t h, uintptr_t tag, uint64_t next) {
  if ((h & 0xF) != tag) return false;
  uint64_t c = (uint64_t)(h >> 4);
  return c >= kFirstCounter && c < next;
}

inline size_t MaxPacket(const USB_ENDPOINT_DESCRIPTOR& d) {
  return d.wMaxPacketSize & 0x7FF;
}

inline bool OnStackThread() { return t_worker != nullptr; }

inline bool Paced(const Device& d) { return d.wire.speed != BusSpeed::Unpaced; }

// ---- debug lines, the observer and the records (usbhost_records.cpp) -----------------
void Print(const std::string& line);
std::string Hex(uintptr_t v);
std::u16string Widen(const std::string& s);
std::u16string Decimal(unsigned long long v);
// The debug line of a refusal, counted.
void Refuse(const char* entry, const std::string& why);

int32_t LinuxStatus(DWORD error);
TransferEvent BaseEvent(const Transfer& t, char kind);
void Emit(const TransferEvent& e);
void EmitSubmit(const Transfer& t);
void EmitSubmitError(const Transfer& t, int32_t status);
void EmitComplete(const Transfer& t, int32_t status);

TransferRecord* FindRecord(Device& d, uint64_t seq);
void KeepData(RecordBook& b, std::vector<uint8_t>& into, const uint8_t* data, size_t n);
void TrimData(RecordBook& b);
void AddRecord(Device& d, Transfer& t);

// ---- device state and delivery (usbhost_device.cpp; g_mu held) -----------------------
size_t BufferLength(const Transfer& t);
void MarkService(Device& d, uint8_t ep);
void RemoveFromQueue(Transfer& t);
void Complete(Device& d, const std::shared_ptr<Transfer>& t, DWORD error);
void RebuildEndpoints(Device& d);
void Deliver(Device& d, const std::shared_ptr<Transfer>& t, Lock& lk);
void ServiceEndpoint(Device& d, uint8_t addr, Lock& lk);

// ---- the bus schedule and the worker (usbhost_worker.cpp) ----------------------------
void SetSpeed(Device& d, BusSpeed speed);
uint64_t FrameAt(const Bus& b, Clock::time_point t);
void Crossed(Device& d, uint8_t type, uint8_t addr, size_t bytes);
void WorkerMain(std::shared_ptr<Device> d);
bool RunOnWorker(Device& d, std::function<void()> fn, Lock& lk);

// ---- lookups and issue (usbhost_issue.cpp; g_mu held) --------------------------------
std::shared_ptr<Device> DeviceFor(const char* entry, USB_HANDLE h);
std::shared_ptr<Pipe> PipeFor(const char* entry, USB_PIPE h, bool* gone);
std::shared_ptr<Transfer> TransferFor(const char* entry, USB_TRANSFER h);
bool PlaceBuffer(const char* entry, Transfer& t, void* buffer, ULONG phys, size_t length);
USB_TRANSFER Submit(const char* entry, std::shared_ptr<Transfer> t, Lock& lk);
std::shared_ptr<Transfer> NewTransfer(const std::shared_ptr<Device>& d,
                                      LPTRANSFER_NOTIFY_ROUTINE routine, void* context,
                                      DWORD flags);
USB_TRANSFER SubmitDefaultControl(const char* entry, const std::shared_ptr<Device>& d,
                                  std::shared_ptr<Transfer> t, const uint8_t setup[8],
                                  void* buffer, Lock& lk);

// ---- the function table (usbhost_entries.cpp) ----------------------------------------
extern const USB_FUNCS g_funcs;

// ---- enumeration (usbhost_enumerate.cpp) ---------------------------------------------
bool Enumerate(const std::shared_ptr<Device>& d, Lock& lk, std::string& why);
bool HasHighSpeedBulk(const Device& d);

// ---- matching, attach and the unplug (usbhost_attach.cpp) ----------------------------
void OfferToDrivers(const std::shared_ptr<Device>& d);
void UnplugDevice(const std::shared_ptr<Device>& d, Lock& lk);

// ---- "USBD.DLL" (usbhost_usbd.cpp) ---------------------------------------------------
// Registration with the kernel's loader, and the stack's list.
void RegisterUsbdModule();
void UnregisterUsbdModule();
void ResetUsbd();  // registrations and knobs
std::vector<ClientRegistration> SnapshotRegistrations();

}  // namespace usbhost::internal
