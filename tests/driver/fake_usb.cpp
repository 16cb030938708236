#include "tests/driver/fake_usb.h"

#include <chrono>

namespace fake {

namespace {
FakeUsb* g_current = nullptr;
USB_HANDLE const kDevice = reinterpret_cast<USB_HANDLE>(uintptr_t{0xD0D0});
}  // namespace

InterfaceSpec ModemInterface(UCHAR number, UCHAR alternate) {
  UCHAR base = static_cast<UCHAR>(1 + number * 3);
  return InterfaceSpec{number,
                       alternate,
                       {{static_cast<UCHAR>(0x80 | base), 2},
                        {static_cast<UCHAR>(base + 1), 2},
                        {static_cast<UCHAR>(0x80 | (base + 2)), 3}}};
}

// The table's entries: each finds the current fake.
struct Entries {
  static FakeUsb& F() { return *FakeUsb::Current(); }

  static void CheckDevice(USB_HANDLE device, const char* entry) {
    if (device != kDevice) F().Error(std::string(entry) + ": unknown device handle");
  }

  static BOOL RegisterNotification(USB_HANDLE device, LPDEVICE_NOTIFY_ROUTINE routine,
                                   LPVOID context) {
    CheckDevice(device, "RegisterNotificationRoutine");
    Call call{Entry::RegisterNotification};
    call.context = context;
    call.routine = reinterpret_cast<LPVOID>(routine);
    F().Record(call);
    if (F().failRegisterNotification) return FALSE;
    std::lock_guard<std::mutex> lock(F().m_mutex);
    F().m_notifyRoutine = routine;
    F().m_notifyContext = context;
    return TRUE;
  }

  static BOOL UnRegisterNotification(USB_HANDLE device, LPDEVICE_NOTIFY_ROUTINE routine,
                                     LPVOID context) {
    CheckDevice(device, "UnRegisterNotificationRoutine");
    Call call{Entry::UnRegisterNotification};
    call.context = context;
    call.routine = reinterpret_cast<LPVOID>(routine);
    F().Record(call);
    std::lock_guard<std::mutex> lock(F().m_mutex);
    if (F().m_notifyRoutine != routine || F().m_notifyContext != context) {
      F().m_errors.push_back("UnRegisterNotificationRoutine: not registered");
      return FALSE;
    }
    F().m_notifyRoutine = nullptr;
    F().m_notifyContext = nullptr;
    return TRUE;
  }

  static BOOL LoadGeneric(USB_HANDLE device, LPCUSB_INTERFACE interface) {
    CheckDevice(device, "LoadGenericInterfaceDriver");
    Call call{Entry::LoadGenericInterfaceDriver};
    call.interface = interface;
    F().Record(call);
    return !F().failLoadGeneric;
  }

  static LPCUSB_DEVICE GetDeviceInfo(USB_HANDLE device) {
    CheckDevice(device, "GetDeviceInfo");
    F().Record(Call{Entry::GetDeviceInfo});
    return F().failGetDeviceInfo ? nullptr : &F().m_device;
  }

  static USB_TRANSFER IssueVendor(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE routine,
                                  LPVOID context, DWORD flags, LPCUSB_DEVICE_REQUEST setup,
                                  LPVOID buffer, ULONG physical) {
    CheckDevice(device, "IssueVendorTransfer");
    Call call{Entry::IssueVendorTransfer};
    call.flags = flags;
    if (setup != nullptr) call.setup = *setup;
    call.size = setup != nullptr ? setup->wLength : 0;
    call.buffer = buffer;
    call.physical = physical;
    return F().Issue(call, routine, context);
  }

  static USB_TRANSFER SetInterface(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE routine,
                                   LPVOID context, DWORD flags, UCHAR number, UCHAR alternate) {
    CheckDevice(device, "SetInterface");
    Call call{Entry::SetInterface};
    call.flags = flags;
    call.arg1 = number;
    call.arg2 = alternate;
    return F().Issue(call, routine, context);
  }

  static USB_TRANSFER ClearFeature(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE routine,
                                   LPVOID context, DWORD flags, WORD feature, UCHAR index) {
    CheckDevice(device, "ClearFeature");
    Call call{Entry::ClearFeature};
    call.flags = flags;
    call.arg1 = feature;
    call.arg2 = index;
    return F().Issue(call, routine, context);
  }

  static USB_PIPE OpenPipe(USB_HANDLE device, LPCUSB_ENDPOINT_DESCRIPTOR descriptor) {
    CheckDevice(device, "OpenPipe");
    Call call{Entry::OpenPipe};
    call.endpoint = descriptor->bEndpointAddress;
    call.arg1 = descriptor->bmAttributes;
    std::lock_guard<std::mutex> lock(F().m_mutex);
    F().m_calls.push_back(call);
    if (F().failOpenPipe) return nullptr;
    uintptr_t id = F().m_nextHandle++;
    F().m_pipes[id] = FakeUsb::PipeState{descriptor->bEndpointAddress, false};
    F().m_calls.back().pipe = reinterpret_cast<USB_PIPE>(id);
    return reinterpret_cast<USB_PIPE>(id);
  }

  static Call PipeCall(Entry entry, USB_PIPE pipe, const char* name) {
    Call call{entry};
    call.pipe = pipe;
    std::lock_guard<std::mutex> lock(F().m_mutex);
    if (FakeUsb::PipeState* state = F().FindPipe(pipe, name)) call.endpoint = state->address;
    return call;
  }

  static BOOL ResetPipe(USB_PIPE pipe) {
    F().Record(PipeCall(Entry::ResetPipe, pipe, "ResetPipe"));
    return !F().failResetPipe;
  }

  static BOOL ClosePipe(USB_PIPE pipe) {
    Call call = PipeCall(Entry::ClosePipe, pipe, "ClosePipe");
    F().Record(call);
    std::lock_guard<std::mutex> lock(F().m_mutex);
    auto it = F().m_pipes.find(reinterpret_cast<uintptr_t>(pipe));
    if (it == F().m_pipes.end()) return FALSE;
    it->second.closed = true;
    return TRUE;
  }

  static BOOL IsPipeHalted(USB_PIPE pipe, LPBOOL halted) {
    F().Record(PipeCall(Entry::IsPipeHalted, pipe, "IsPipeHalted"));
    if (F().failHaltedQuery) return FALSE;
    *halted = F().pipeHalted ? TRUE : FALSE;
    return TRUE;
  }

  static USB_TRANSFER IssueControl(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine,
                                   LPVOID context, DWORD flags, LPCVOID setup, DWORD size,
                                   LPVOID buffer, ULONG physical) {
    Call call = PipeCall(Entry::IssueControlTransfer, pipe, "IssueControlTransfer");
    call.flags = flags;
    if (setup != nullptr) call.setup = *static_cast<LPCUSB_DEVICE_REQUEST>(setup);
    call.size = size;
    call.buffer = buffer;
    call.physical = physical;
    return F().Issue(call, routine, context);
  }

  static USB_TRANSFER IssueBulkLike(Entry entry, const char* name, USB_PIPE pipe,
                                    LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID context,
                                    DWORD flags, DWORD size, LPVOID buffer, ULONG physical) {
    Call call = PipeCall(entry, pipe, name);
    call.flags = flags;
    call.size = size;
    call.buffer = buffer;
    call.physical = physical;
    return F().Issue(call, routine, context);
  }

  static USB_TRANSFER IssueBulk(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID context,
                                DWORD flags, DWORD size, LPVOID buffer, ULONG physical) {
    return IssueBulkLike(Entry::IssueBulkTransfer, "IssueBulkTransfer", pipe, routine, context,
                         flags, size, buffer, physical);
  }

  static USB_TRANSFER IssueInterrupt(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine,
                                     LPVOID context, DWORD flags, DWORD size, LPVOID buffer,
                                     ULONG physical) {
    return IssueBulkLike(Entry::IssueInterruptTransfer, "IssueInterruptTransfer", pipe, routine,
                         context, flags, size, buffer, physical);
  }

  static USB_TRANSFER IssueIsoch(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine,
                                 LPVOID context, DWORD flags, DWORD first, DWORD frames,
                                 const DWORD* lengths, LPVOID buffer, ULONG physical) {
    Call call = PipeCall(Entry::IssueIsochTransfer, pipe, "IssueIsochTransfer");
    call.flags = flags;
    call.arg1 = first;
    call.arg2 = frames;
    call.size = (lengths != nullptr && frames != 0) ? lengths[0] : 0;
    call.buffer = buffer;
    call.physical = physical;
    return F().Issue(call, routine, context);
  }

  static BOOL IsTransferComplete(USB_TRANSFER transfer) {
    Call call{Entry::IsTransferComplete};
    call.transfer = transfer;
    F().Record(call);
    std::lock_guard<std::mutex> lock(F().m_mutex);
    FakeUsb::TransferState* state = F().Find(transfer, "IsTransferComplete");
    return state != nullptr && state->complete;
  }

  static BOOL GetTransferStatus(USB_TRANSFER transfer, LPDWORD bytes, LPDWORD error) {
    Call call{Entry::GetTransferStatus};
    call.transfer = transfer;
    F().Record(call);
    std::lock_guard<std::mutex> lock(F().m_mutex);
    FakeUsb::TransferState* state = F().Find(transfer, "GetTransferStatus");
    if (state == nullptr) return FALSE;
    *bytes = state->bytes;
    *error = state->error;
    return TRUE;
  }

  static BOOL GetIsochResults(USB_TRANSFER transfer, DWORD frames, LPDWORD bytes,
                              LPDWORD errors) {
    Call call{Entry::GetIsochResults};
    call.transfer = transfer;
    call.arg1 = frames;
    F().Record(call);
    std::lock_guard<std::mutex> lock(F().m_mutex);
    FakeUsb::TransferState* state = F().Find(transfer, "GetIsochResults");
    if (state == nullptr || frames == 0) return FALSE;
    bytes[0] = state->bytes;
    errors[0] = state->error;
    return TRUE;
  }

  static BOOL CloseTransfer(USB_TRANSFER transfer) {
    Call call{Entry::CloseTransfer};
    call.transfer = transfer;
    F().Record(call);
    std::unique_lock<std::mutex> lock(F().m_mutex);
    FakeUsb::TransferState* state = F().Find(transfer, "CloseTransfer");
    if (state == nullptr) return FALSE;
    state->closed = true;
    F().m_routineDone.wait(lock, [&] {
      return !state->inRoutine || state->routineThread == std::this_thread::get_id();
    });
    return TRUE;
  }
};

FakeUsb::FakeUsb() {
  g_current = this;
  m_funcs.dwCount = sizeof(USB_FUNCS);
  m_funcs.lpRegisterNotificationRoutine = Entries::RegisterNotification;
  m_funcs.lpUnRegisterNotificationRoutine = Entries::UnRegisterNotification;
  m_funcs.lpLoadGenericInterfaceDriver = Entries::LoadGeneric;
  m_funcs.lpGetDeviceInfo = Entries::GetDeviceInfo;
  m_funcs.lpIssueVendorTransfer = Entries::IssueVendor;
  m_funcs.lpSetInterface = Entries::SetInterface;
  m_funcs.lpClearFeature = Entries::ClearFeature;
  m_funcs.lpOpenPipe = Entries::OpenPipe;
  m_funcs.lpResetPipe = Entries::ResetPipe;
  m_funcs.lpClosePipe = Entries::ClosePipe;
  m_funcs.lpIsPipeHalted = Entries::IsPipeHalted;
  m_funcs.lpIssueControlTransfer = Entries::IssueControl;
  m_funcs.lpIssueBulkTransfer = Entries::IssueBulk;
  m_funcs.lpIssueInterruptTransfer = Entries::IssueInterrupt;
  m_funcs.lpIssueIsochTransfer = Entries::IssueIsoch;
  m_funcs.lpIsTransferComplete = Entries::IsTransferComplete;
  m_funcs.lpGetTransferStatus = Entries::GetTransferStatus;
  m_funcs.lpGetIsochResults = Entries::GetIsochResults;
  m_funcs.lpCloseTransfer = Entries::CloseTransfer;
  SetInterfaces({});
}

FakeUsb::~FakeUsb() {
  for (std::thread& thread : m_threads) thread.join();
  if (g_current == this) g_current = nullptr;
}

FakeUsb* FakeUsb::Current() { return g_current; }

USB_HANDLE FakeUsb::Device() const { return kDevice; }

void FakeUsb::SetInterfaces(const std::vector<InterfaceSpec>& interfaces) {
  m_endpoints.clear();
  m_interfaces.clear();
  for (const InterfaceSpec& spec : interfaces) {
    std::vector<USB_ENDPOINT> endpoints;
    for (const EndpointSpec& endpoint : spec.endpoints) {
      endpoints.push_back(Endpoint(endpoint.address, endpoint.attributes));
    }
    m_endpoints.push_back(endpoints);
  }
  for (size_t i = 0; i < interfaces.size(); ++i) {
    const InterfaceSpec& spec = interfaces[i];
    USB_INTERFACE record{};
    record.dwCount = sizeof(USB_INTERFACE);
    record.Descriptor.bLength = sizeof(USB_INTERFACE_DESCRIPTOR);
    record.Descriptor.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
    record.Descriptor.bInterfaceNumber = spec.number;
    record.Descriptor.bAlternateSetting = spec.alternate;
    record.Descriptor.bNumEndpoints = static_cast<UCHAR>(
        spec.numEndpoints >= 0 ? spec.numEndpoints : static_cast<int>(spec.endpoints.size()));
    record.Descriptor.bInterfaceClass = spec.cls;
    record.Descriptor.bInterfaceSubClass = spec.subclass;
    record.Descriptor.bInterfaceProtocol = spec.protocol;
    record.lpEndpoints = m_endpoints[i].empty() ? nullptr : m_endpoints[i].data();
    m_interfaces.push_back(record);
  }
  m_config = USB_CONFIGURATION{};
  m_config.dwCount = sizeof(USB_CONFIGURATION);
  m_config.dwNumInterfaces = static_cast<DWORD>(m_interfaces.size());
  m_config.lpInterfaces = m_interfaces.empty() ? nullptr : m_interfaces.data();
  m_device = USB_DEVICE{};
  m_device.dwCount = sizeof(USB_DEVICE);
  m_device.lpConfigs = &m_config;
  m_device.lpActiveConfig = &m_config;
}

LPCUSB_INTERFACE FakeUsb::Interface(size_t index) const { return &m_interfaces.at(index); }

USB_ENDPOINT FakeUsb::Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacket) {
  USB_ENDPOINT record{};
  record.dwCount = sizeof(USB_ENDPOINT);
  record.Descriptor.bLength = sizeof(USB_ENDPOINT_DESCRIPTOR);
  record.Descriptor.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
  record.Descriptor.bEndpointAddress = address;
  record.Descriptor.bmAttributes = attributes;
  record.Descriptor.wMaxPacketSize = maxPacket;
  record.Descriptor.bInterval = (attributes & 3) == 3 ? 8 : 0;
  return record;
}

void FakeUsb::Record(const Call& call) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.push_back(call);
}

void FakeUsb::Error(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_errors.push_back(text);
}

FakeUsb::TransferState* FakeUsb::Find(USB_TRANSFER transfer, const char* entry) {
  auto it = m_transfers.find(reinterpret_cast<uintptr_t>(transfer));
  if (it == m_transfers.end()) {
    m_errors.push_back(std::string(entry) + ": unknown transfer");
    return nullptr;
  }
  if (it->second.closed) {
    m_errors.push_back(std::string(entry) + ": closed transfer");
    return nullptr;
  }
  return &it->second;
}

FakeUsb::PipeState* FakeUsb::FindPipe(USB_PIPE pipe, const char* entry) {
  auto it = m_pipes.find(reinterpret_cast<uintptr_t>(pipe));
  if (it == m_pipes.end() || it->second.closed) {
    m_errors.push_back(std::string(entry) + ": unknown or closed pipe");
    return nullptr;
  }
  return &it->second;
}

USB_TRANSFER FakeUsb::Issue(Call call, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID context) {
  call.context = context;
  call.routine = reinterpret_cast<LPVOID>(routine);
  bool completeNow = false;
  USB_TRANSFER handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto refused = refuse.find(call.entry);
    if (refused != refuse.end() && refused->second > 0) {
      --refused->second;
    } else {
      uintptr_t id = m_nextHandle++;
      handle = reinterpret_cast<USB_TRANSFER>(id);
      TransferState state;
      state.routine = routine;
      state.context = context;
      state.size = call.size;
      if (manual.count(call.entry) == 0) {
        state.complete = true;
        state.bytes = call.size;
        state.error = immediateError;
        completeNow = true;
      }
      m_transfers[id] = state;
    }
    call.transfer = handle;
    m_calls.push_back(call);
    m_issueOrder.push_back(handle);
  }
  m_issued.notify_all();
  if (completeNow && routine != nullptr) routine(context);
  return handle;
}

void FakeUsb::Complete(USB_TRANSFER transfer, DWORD bytes, DWORD error) {
  LPTRANSFER_NOTIFY_ROUTINE routine = nullptr;
  LPVOID context = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    TransferState* state = Find(transfer, "Complete");
    if (state == nullptr) return;
    if (state->complete) {
      m_errors.push_back("Complete: transfer completed twice");
      return;
    }
    state->complete = true;
    state->bytes = bytes;
    state->error = error;
    routine = state->routine;
    context = state->context;
    state->inRoutine = routine != nullptr;
    state->routineThread = std::this_thread::get_id();
  }
  if (routine == nullptr) return;
  routine(context);
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_transfers.find(reinterpret_cast<uintptr_t>(transfer));
  if (it != m_transfers.end()) it->second.inRoutine = false;
  m_routineDone.notify_all();
}

USB_TRANSFER FakeUsb::WaitForIssue(size_t n) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_issued.wait_for(lock, std::chrono::seconds(10),
                         [&] { return m_issueOrder.size() >= n; })) {
    m_errors.push_back("WaitForIssue: issue " + std::to_string(n) + " never came");
    return nullptr;
  }
  return m_issueOrder[n - 1];
}

void FakeUsb::CompleteWhenIssued(size_t n, DWORD bytes, DWORD error) {
  m_threads.emplace_back([this, n, bytes, error] {
    USB_TRANSFER transfer = WaitForIssue(n);
    if (transfer != nullptr) Complete(transfer, bytes, error);
  });
}

BOOL FakeUsb::Notify(DWORD code) {
  LPDEVICE_NOTIFY_ROUTINE routine;
  LPVOID context;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    routine = m_notifyRoutine;
    context = m_notifyContext;
  }
  if (routine == nullptr) return FALSE;
  return routine(context, code, 0, 0, 0, 0);
}

std::vector<Call> FakeUsb::Calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

std::vector<Call> FakeUsb::Calls(Entry entry) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Call> result;
  for (const Call& call : m_calls) {
    if (call.entry == entry) result.push_back(call);
  }
  return result;
}

size_t FakeUsb::Count(Entry entry) const { return Calls(entry).size(); }

size_t FakeUsb::OpenTransfers() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t open = 0;
  for (const auto& [id, state] : m_transfers) {
    if (!state.closed) ++open;
  }
  return open;
}

size_t FakeUsb::OpenPipes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t open = 0;
  for (const auto& [id, state] : m_pipes) {
    if (!state.closed) ++open;
  }
  return open;
}

bool FakeUsb::IsOpen(USB_TRANSFER transfer) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_transfers.find(reinterpret_cast<uintptr_t>(transfer));
  return it != m_transfers.end() && !it->second.closed;
}

std::vector<std::string> FakeUsb::Errors() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_errors;
}

}  // namespace fake
