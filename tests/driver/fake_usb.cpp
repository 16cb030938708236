/*
 * Fakes the USB stack's function table for the driver's tests. Each entry checks its arguments
 * against the state the fake keeps (the device handle, the declared endpoints, the open pipes and
 * transfers), records the call, and notes a refusal when the driver misuses it. Accepted transfers
 * become jobs for one stack thread, which runs completion routines and device notifications in the
 * order posted and outside the fake's mutex. The test drives that thread through Complete,
 * CompleteWhenIssued, Notify and Flush, and reads back Calls, Refusals and Errors; Verify turns
 * leftover refusals and errors into test failures.
 */
#include "tests/driver/fake_usb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace fake {

namespace {
// This is the one fake the table's entries reach. Each new fake takes the place, and its
// destructor hands it back to the fake before it.
FakeUsb* g_current = nullptr;
// This is the only device handle the entries accept; any other handle is refused as bogus.
USB_HANDLE const kDevice = reinterpret_cast<USB_HANDLE>(uintptr_t{0xD0D0});
// Longer than any course of the driver takes; reaching it means a routine
// or notification that does not return.
constexpr auto kStuck = std::chrono::seconds(30);

std::string Hex(uintptr_t value) {
  char text[24];
  // The 24 bytes hold the "0x" prefix, up to sixteen hex digits and the terminator.
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

const char* TypeName(UCHAR type) {
  static const char* const kNames[] = {"control", "isochronous", "bulk", "interrupt"};
  // The mask keeps two bits, so the index is always 0 to 3.
  return kNames[type & USB_ENDPOINT_TYPE_MASK];
}
}  // namespace

template <typename Pred>
void FakeUsb::WaitReporting(Lock& lk, Pred done, const char* what) {
  // Called with lk held. The wait releases the lock and checks done under it each time the
  // condition variable wakes.
  if (!m_changed.wait_for(lk, kStuck, done)) {
    // The stack waits as long as it takes; the test at least says why it hangs.
    ADD_FAILURE() << what << " (waited 30 s, waiting on)";
    m_changed.wait(lk, done);
  }
}

InterfaceSpec ModemInterface(UCHAR number, UCHAR alternate) {
  // Each interface number gets three endpoints. For number 0, base is 1, giving bulk IN 0x81, bulk
  // OUT 0x02 and interrupt IN 0x83; number 1 gives 0x84, 0x05 and 0x86. The endpoint numbers stay
  // distinct only while base + 2 is below 0x80, that is for numbers up to 41.
  UCHAR base = static_cast<UCHAR>(1 + number * 3);
  return InterfaceSpec{number,
                       alternate,
                       {{static_cast<UCHAR>(0x80 | base), 2},
                        {static_cast<UCHAR>(base + 1), 2},
                        {static_cast<UCHAR>(0x80 | (base + 2)), 3}}};
}

// The table's entries: each finds the current fake and does its work under
// the fake's lock, which it never holds while a routine runs.
struct Entries {
  typedef FakeUsb::Lock Lock;
  static FakeUsb& F() { return *FakeUsb::Current(); }

  // Records a refusal for any handle other than kDevice; callers hold m_mutex.
  static bool KnownDevice(FakeUsb& f, USB_HANDLE device, const char* entry) {
    if (device == kDevice) return true;
    f.Refuse(entry, "bogus device handle " + Hex(reinterpret_cast<uintptr_t>(device)));
    return false;
  }

  static BOOL RegisterNotification(USB_HANDLE device, LPDEVICE_NOTIFY_ROUTINE routine,
                                   LPVOID context) {
    const char* entry = "RegisterNotificationRoutine";
    FakeUsb& f = F();
    Call call{Entry::RegisterNotification};
    call.context = context;
    call.routine = reinterpret_cast<LPVOID>(routine);
    Lock lk(f.m_mutex);
    // The call is recorded before any check, so refused registrations also appear in Calls.
    f.m_calls.push_back(call);
    // Once the device is gone, registration fails; MayStart adds a refusal only after the close
    // notification has run.
    if (!KnownDevice(f, device, entry) || !f.MayStart(entry)) return FALSE;
    if (routine == nullptr) {
      f.Refuse(entry, "null routine");
      return FALSE;
    }
    // failRegisterNotification makes registration fail quietly, with no refusal recorded.
    if (f.failRegisterNotification) return FALSE;
    // Only one registration is held, so a second registration replaces the first.
    f.m_notifyRoutine = routine;
    f.m_notifyContext = context;
    return TRUE;
  }

  static BOOL UnRegisterNotification(USB_HANDLE device, LPDEVICE_NOTIFY_ROUTINE routine,
                                     LPVOID context) {
    const char* entry = "UnRegisterNotificationRoutine";
    FakeUsb& f = F();
    Call call{Entry::UnRegisterNotification};
    call.context = context;
    call.routine = reinterpret_cast<LPVOID>(routine);
    Lock lk(f.m_mutex);
    f.m_calls.push_back(call);
    // Once the device is gone, unregistering fails without a refusal.
    if (!KnownDevice(f, device, entry) || f.m_gone) return FALSE;
    // Both the routine and the context must match the registration that is held.
    if (f.m_notifyRoutine != routine || f.m_notifyContext != context) {
      f.Refuse(entry, "routine and context not registered");
      return FALSE;
    }
    f.m_notifyRoutine = nullptr;
    f.m_notifyContext = nullptr;
    return TRUE;
  }

  static BOOL LoadGeneric(USB_HANDLE device, LPCUSB_INTERFACE interface) {
    const char* entry = "LoadGenericInterfaceDriver";
    FakeUsb& f = F();
    Call call{Entry::LoadGenericInterfaceDriver};
    call.interface = interface;
    Lock lk(f.m_mutex);
    f.m_calls.push_back(call);
    if (!KnownDevice(f, device, entry) || !f.MayStart(entry)) return FALSE;
    // Only a pointer into the records built by SetInterfaces counts, so a copy of a record is
    // refused.
    const bool ours = !f.m_interfaces.empty() && interface >= f.m_interfaces.data() &&
                      interface < f.m_interfaces.data() + f.m_interfaces.size();
    if (!ours) {
      f.Refuse(entry, "not an interface record of the device");
      return FALSE;
    }
    return !f.failLoadGeneric;
  }

  static LPCUSB_DEVICE GetDeviceInfo(USB_HANDLE device) {
    FakeUsb& f = F();
    Lock lk(f.m_mutex);
    f.m_calls.push_back(Call{Entry::GetDeviceInfo});
    // Once the device is gone, the result is null without a refusal. Otherwise it is the fake's
    // own record, which lives as long as the fake and changes with SetInterfaces.
    if (!KnownDevice(f, device, "GetDeviceInfo") || f.m_gone) return nullptr;
    return f.failGetDeviceInfo ? nullptr : &f.m_device;
  }

  static USB_TRANSFER IssueVendor(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE routine,
                                  LPVOID context, DWORD flags, LPCUSB_DEVICE_REQUEST setup,
                                  LPVOID buffer, ULONG physical) {
    const char* entry = "IssueVendorTransfer";
    FakeUsb& f = F();
    Call call{Entry::IssueVendorTransfer};
    call.flags = flags;
    // The call is built from the arguments before the lock is taken. It is recorded later by
    // Rejected or by Submit, exactly once either way.
    if (setup != nullptr) call.setup = *setup;
    call.size = setup != nullptr ? setup->wLength : 0;
    call.buffer = buffer;
    call.physical = physical;
    call.context = context;
    call.routine = reinterpret_cast<LPVOID>(routine);
    Lock lk(f.m_mutex);
    if (!KnownDevice(f, device, entry) || !f.MayStart(entry)) return f.Rejected(call);
    if (setup == nullptr) {
      f.Refuse(entry, "null setup packet");
      return f.Rejected(call);
    }
    // Bit 7 of bmRequestType is the data direction, and the flag must agree with it. For example,
    // request type 0xC0 needs USB_IN_TRANSFER, and 0x40 must not have it.
    const bool in = (setup->bmRequestType & 0x80) != 0;
    if (((flags & USB_IN_TRANSFER) != 0) != in) {
      f.Refuse(entry,
               in ? "IN request without USB_IN_TRANSFER" : "OUT request with USB_IN_TRANSFER");
      return f.Rejected(call);
    }
    // A wLength of zero needs no buffer.
    if (setup->wLength != 0 && buffer == nullptr) {
      f.Refuse(entry, "null buffer for a data stage of " + std::to_string(setup->wLength));
      return f.Rejected(call);
    }
    // Vendor, SetInterface and ClearFeature transfers belong to no pipe, so they are submitted
    // with pipe 0.
    return f.Submit(entry, call, routine, context, 0, lk);
  }

  static USB_TRANSFER SetInterface(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE routine,
                                   LPVOID context, DWORD flags, UCHAR number, UCHAR alternate) {
    const char* entry = "SetInterface";
    FakeUsb& f = F();
    Call call{Entry::SetInterface};
    call.flags = flags;
    call.arg1 = number;
    call.arg2 = alternate;
    call.context = context;
    call.routine = reinterpret_cast<LPVOID>(routine);
    Lock lk(f.m_mutex);
    if (!KnownDevice(f, device, entry) || !f.MayStart(entry)) return f.Rejected(call);
    // The interface number and alternate setting are only recorded; they are not checked against
    // the interface records.
    return f.Submit(entry, call, routine, context, 0, lk);
  }

  static USB_TRANSFER ClearFeature(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE routine,
                                   LPVOID context, DWORD flags, WORD feature, UCHAR index) {
    const char* entry = "ClearFeature";
    FakeUsb& f = F();
    Call call{Entry::ClearFeature};
    call.flags = flags;
    call.arg1 = feature;
    call.arg2 = index;
    call.context = context;
    call.routine = reinterpret_cast<LPVOID>(routine);
    Lock lk(f.m_mutex);
    if (!KnownDevice(f, device, entry) || !f.MayStart(entry)) return f.Rejected(call);
    // Exactly one recipient flag must be set. Device alone, interface alone or endpoint alone
    // passes; no flag, or two flags, fails.
    const DWORD recipients =
        flags & (USB_SEND_TO_DEVICE | USB_SEND_TO_INTERFACE | USB_SEND_TO_ENDPOINT);
    if (recipients != USB_SEND_TO_DEVICE && recipients != USB_SEND_TO_INTERFACE &&
        recipients != USB_SEND_TO_ENDPOINT) {
      f.Refuse(entry, "flags name no single recipient");
      return f.Rejected(call);
    }
    return f.Submit(entry, call, routine, context, 0, lk);
  }

  static USB_PIPE OpenPipe(USB_HANDLE device, LPCUSB_ENDPOINT_DESCRIPTOR descriptor) {
    const char* entry = "OpenPipe";
    FakeUsb& f = F();
    Call call{Entry::OpenPipe};
    // A null descriptor is still recorded, with the endpoint and attributes left at their
    // defaults.
    if (descriptor != nullptr) {
      call.endpoint = descriptor->bEndpointAddress;
      call.arg1 = descriptor->bmAttributes;
    }
    Lock lk(f.m_mutex);
    f.m_calls.push_back(call);
    if (!KnownDevice(f, device, entry) || !f.MayStart(entry)) return nullptr;
    if (descriptor == nullptr) {
      f.Refuse(entry, "null endpoint descriptor");
      return nullptr;
    }
    const UCHAR address = descriptor->bEndpointAddress;
    const UCHAR type = descriptor->bmAttributes & USB_ENDPOINT_TYPE_MASK;
    FakeUsb::PipeState state;
    // Endpoint 0, in either direction, needs no declaration and gets a control pipe with 64-byte
    // packets.
    if ((address & 0x7F) == 0) {
      if (type != USB_ENDPOINT_TYPE_CONTROL) {
        f.Refuse(entry, "endpoint 0 is the control pipe");
        return nullptr;
      }
      state = FakeUsb::PipeState{0, USB_ENDPOINT_TYPE_CONTROL, 64, false};
    } else {
      // Searches every endpoint of every record from SetInterfaces, whatever its alternate
      // setting. The first endpoint with the same address, direction bit included, wins.
      const USB_ENDPOINT* declared = f.DeclaredEndpoint(address);
      if (declared == nullptr) {
        f.Refuse(entry, "no endpoint " + Hex(address) + " in the active settings");
        return nullptr;
      }
      const UCHAR declaredType = declared->Descriptor.bmAttributes & USB_ENDPOINT_TYPE_MASK;
      if (declaredType != type) {
        f.Refuse(entry, "endpoint " + Hex(address) + " is " + TypeName(declaredType) + ", not " +
                            TypeName(type));
        return nullptr;
      }
      state = FakeUsb::PipeState{address, type, declared->Descriptor.wMaxPacketSize, false};
    }
    // failOpenPipe makes the open fail after every check has passed, without a refusal.
    if (f.failOpenPipe) return nullptr;
    // Pipes and transfers take their ids from the same counter, so a pipe handle is never also a
    // transfer handle of this fake.
    uintptr_t id = f.m_nextHandle++;
    f.m_pipes[id] = state;
    // The call pushed above is still the last one, because the lock is held throughout.
    f.m_calls.back().pipe = reinterpret_cast<USB_PIPE>(id);
    return reinterpret_cast<USB_PIPE>(id);
  }

  // A pipe entry's call record and lookup (m_mutex held).
  static FakeUsb::PipeState* PipeCall(FakeUsb& f, Call& call, USB_PIPE pipe, const char* entry) {
    call.pipe = pipe;
    // FindPipe records a refusal for an unknown or closed pipe.
    FakeUsb::PipeState* state = f.FindPipe(pipe, entry);
    if (state != nullptr) call.endpoint = state->address;
    return state;
  }

  static BOOL ResetPipe(USB_PIPE pipe) {
    const char* entry = "ResetPipe";
    FakeUsb& f = F();
    Call call{Entry::ResetPipe};
    Lock lk(f.m_mutex);
    FakeUsb::PipeState* state = PipeCall(f, call, pipe, entry);
    // The call is recorded after the lookup, so the record carries the endpoint address.
    f.m_calls.push_back(call);
    if (state == nullptr || !f.MayStart(entry) || f.failResetPipe) return FALSE;
    // The reset ends what is still queued on the pipe.
    f.EndPipeTransfers(reinterpret_cast<uintptr_t>(pipe), USB_CANCELED_ERROR);
    return TRUE;
  }

  static BOOL ClosePipe(USB_PIPE pipe) {
    FakeUsb& f = F();
    Call call{Entry::ClosePipe};
    Lock lk(f.m_mutex);
    FakeUsb::PipeState* state = PipeCall(f, call, pipe, "ClosePipe");
    f.m_calls.push_back(call);
    // Closing does not go through MayStart, so pipes can still be closed after the device is gone.
    if (state == nullptr) return FALSE;
    state->closed = true;
    // When the device is gone, Notify has already posted device-gone completions for every open
    // transfer, so no cancel is posted on top of them.
    if (!f.m_gone) f.EndPipeTransfers(reinterpret_cast<uintptr_t>(pipe), USB_CANCELED_ERROR);
    return TRUE;
  }

  static BOOL IsPipeHalted(USB_PIPE pipe, LPBOOL halted) {
    const char* entry = "IsPipeHalted";
    FakeUsb& f = F();
    Call call{Entry::IsPipeHalted};
    Lock lk(f.m_mutex);
    FakeUsb::PipeState* state = PipeCall(f, call, pipe, entry);
    f.m_calls.push_back(call);
    if (state == nullptr || f.m_gone) return FALSE;
    if (halted == nullptr) {
      f.Refuse(entry, "null output");
      return FALSE;
    }
    if (f.failHaltedQuery) return FALSE;
    *halted = f.pipeHalted ? TRUE : FALSE;
    return TRUE;
  }

  // The checks of every pipe issue entry: the pipe, its type and, but on a
  // control pipe, the direction flag against the endpoint address.
  static FakeUsb::PipeState* PipeIssue(FakeUsb& f, Call& call, USB_PIPE pipe, const char* entry,
                                       UCHAR wantType) {
    FakeUsb::PipeState* state = PipeCall(f, call, pipe, entry);
    if (state == nullptr || !f.MayStart(entry)) return nullptr;
    if (state->type != wantType) {
      f.Refuse(entry, std::string(TypeName(wantType)) + " transfer on the " +
                          TypeName(state->type) + " endpoint " + Hex(state->address));
      return nullptr;
    }
    // Control pipes take their direction from the setup packet, which IssueControl checks. Other
    // pipes must match bit 7 of the endpoint address; for example, 0x81 needs USB_IN_TRANSFER.
    if (wantType != USB_ENDPOINT_TYPE_CONTROL &&
        ((call.flags & USB_IN_TRANSFER) != 0) != ((state->address & 0x80) != 0)) {
      f.Refuse(entry, (state->address & 0x80) ? "IN endpoint " + Hex(state->address) +
                                                    " without USB_IN_TRANSFER"
                                              : "OUT endpoint " + Hex(state->address) +
                                                    " with USB_IN_TRANSFER");
      return nullptr;
    }
    return state;
  }

  static USB_TRANSFER IssueControl(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine,
                                   LPVOID context, DWORD flags, LPCVOID setup, DWORD size,
                                   LPVOID buffer, ULONG physical) {
    const char* entry = "IssueControlTransfer";
    FakeUsb& f = F();
    Call call{Entry::IssueControlTransfer};
    call.flags = flags;
    // The packet is copied before the lock is taken, and every later check reads the copy rather
    // than the caller's packet.
    if (setup != nullptr) call.setup = *static_cast<LPCUSB_DEVICE_REQUEST>(setup);
    call.size = size;
    call.buffer = buffer;
    call.physical = physical;
    call.context = context;
    call.routine = reinterpret_cast<LPVOID>(routine);
    Lock lk(f.m_mutex);
    if (PipeIssue(f, call, pipe, entry, USB_ENDPOINT_TYPE_CONTROL) == nullptr) {
      return f.Rejected(call);
    }
    if (setup == nullptr) {
      f.Refuse(entry, "null setup packet");
      return f.Rejected(call);
    }
    const bool in = (call.setup.bmRequestType & 0x80) != 0;
    if (((flags & USB_IN_TRANSFER) != 0) != in) {
      f.Refuse(entry,
               in ? "IN request without USB_IN_TRANSFER" : "OUT request with USB_IN_TRANSFER");
      return f.Rejected(call);
    }
    // The size of the data stage must equal wLength exactly, for example 8 and 8; a size of 0
    // needs a wLength of 0.
    if (size != call.setup.wLength) {
      f.Refuse(entry, "size " + std::to_string(size) + " but wLength " +
                          std::to_string(call.setup.wLength));
      return f.Rejected(call);
    }
    if (size != 0 && buffer == nullptr) {
      f.Refuse(entry, "null buffer for " + std::to_string(size) + " bytes");
      return f.Rejected(call);
    }
    return f.Submit(entry, call, routine, context, reinterpret_cast<uintptr_t>(pipe), lk);
  }

  static USB_TRANSFER IssueData(Entry which, const char* entry, UCHAR type, USB_PIPE pipe,
                                LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID context, DWORD flags,
                                DWORD size, LPVOID buffer, ULONG physical) {
    FakeUsb& f = F();
    Call call{which};
    call.flags = flags;
    call.size = size;
    call.buffer = buffer;
    call.physical = physical;
    call.context = context;
    call.routine = reinterpret_cast<LPVOID>(routine);
    Lock lk(f.m_mutex);
    // Bulk and interrupt transfers share these checks; only the wanted endpoint type differs.
    if (PipeIssue(f, call, pipe, entry, type) == nullptr) return f.Rejected(call);
    if (size != 0 && buffer == nullptr) {
      f.Refuse(entry, "null buffer for " + std::to_string(size) + " bytes");
      return f.Rejected(call);
    }
    return f.Submit(entry, call, routine, context, reinterpret_cast<uintptr_t>(pipe), lk);
  }

  static USB_TRANSFER IssueBulk(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID context,
                                DWORD flags, DWORD size, LPVOID buffer, ULONG physical) {
    return IssueData(Entry::IssueBulkTransfer, "IssueBulkTransfer", USB_ENDPOINT_TYPE_BULK, pipe,
                     routine, context, flags, size, buffer, physical);
  }

  static USB_TRANSFER IssueInterrupt(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine,
                                     LPVOID context, DWORD flags, DWORD size, LPVOID buffer,
                                     ULONG physical) {
    return IssueData(Entry::IssueInterruptTransfer, "IssueInterruptTransfer",
                     USB_ENDPOINT_TYPE_INTERRUPT, pipe, routine, context, flags, size, buffer,
                     physical);
  }

  static USB_TRANSFER IssueIsoch(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine,
                                 LPVOID context, DWORD flags, DWORD first, DWORD frames,
                                 const DWORD* lengths, LPVOID buffer, ULONG physical) {
    const char* entry = "IssueIsochTransfer";
    FakeUsb& f = F();
    Call call{Entry::IssueIsochTransfer};
    call.flags = flags;
    call.arg1 = first;
    call.arg2 = frames;
    call.buffer = buffer;
    call.physical = physical;
    call.context = context;
    call.routine = reinterpret_cast<LPVOID>(routine);
    Lock lk(f.m_mutex);
    FakeUsb::PipeState* state = PipeIssue(f, call, pipe, entry, USB_ENDPOINT_TYPE_ISOCHRONOUS);
    if (state == nullptr) return f.Rejected(call);
    // At least one frame and a length array are required.
    if (frames == 0 || lengths == nullptr) {
      f.Refuse(entry, "no frames");
      return f.Rejected(call);
    }
    DWORD total = 0;
    for (DWORD i = 0; i < frames; ++i) {
      // Each frame is limited by the pipe's wMaxPacketSize. For example, with a limit of 16,
      // lengths {8, 16, 0} pass and give a total of 24.
      if (lengths[i] > state->maxPacket) {
        f.Refuse(entry, "frame of " + std::to_string(lengths[i]) + " bytes over wMaxPacketSize");
        return f.Rejected(call);
      }
      total += lengths[i];
    }
    // The total becomes the transfer's size. It is used by the buffer-overlap check and as the
    // byte count of an automatic completion.
    call.size = total;
    if (total != 0 && buffer == nullptr) {
      f.Refuse(entry, "null buffer for " + std::to_string(total) + " bytes");
      return f.Rejected(call);
    }
    return f.Submit(entry, call, routine, context, reinterpret_cast<uintptr_t>(pipe), lk);
  }

  static BOOL IsTransferComplete(USB_TRANSFER transfer) {
    FakeUsb& f = F();
    Call call{Entry::IsTransferComplete};
    call.transfer = transfer;
    Lock lk(f.m_mutex);
    f.m_calls.push_back(call);
    FakeUsb::TransferState* state = f.Find(transfer, "IsTransferComplete");
    // An unknown or closed handle is refused and reads as not complete.
    return state != nullptr && state->complete;
  }

  static BOOL GetTransferStatus(USB_TRANSFER transfer, LPDWORD bytes, LPDWORD error) {
    FakeUsb& f = F();
    Call call{Entry::GetTransferStatus};
    call.transfer = transfer;
    Lock lk(f.m_mutex);
    f.m_calls.push_back(call);
    FakeUsb::TransferState* state = f.Find(transfer, "GetTransferStatus");
    if (state == nullptr) return FALSE;
    // Before completion, the byte count reads 0 and the error reads USB_NOT_COMPLETE_ERROR.
    if (bytes != nullptr) *bytes = state->complete ? state->bytes : 0;
    if (error != nullptr) *error = state->complete ? state->error : USB_NOT_COMPLETE_ERROR;
    return TRUE;
  }

  static BOOL GetIsochResults(USB_TRANSFER transfer, DWORD frames, LPDWORD bytes,
                              LPDWORD errors) {
    const char* entry = "GetIsochResults";
    FakeUsb& f = F();
    Call call{Entry::GetIsochResults};
    call.transfer = transfer;
    call.arg1 = frames;
    Lock lk(f.m_mutex);
    f.m_calls.push_back(call);
    FakeUsb::TransferState* state = f.Find(transfer, entry);
    if (state == nullptr) return FALSE;
    if (state->entry != Entry::IssueIsochTransfer) {
      f.Refuse(entry, "not an isochronous transfer");
      return FALSE;
    }
    // One frame's results are kept: the whole transfer's.
    if (!state->complete || frames != 1) return FALSE;
    if (bytes != nullptr) bytes[0] = state->bytes;
    if (errors != nullptr) errors[0] = state->error;
    return TRUE;
  }

  static BOOL CloseTransfer(USB_TRANSFER transfer) {
    const char* entry = "CloseTransfer";
    FakeUsb& f = F();
    Call call{Entry::CloseTransfer};
    call.transfer = transfer;
    Lock lk(f.m_mutex);
    f.m_calls.push_back(call);
    FakeUsb::TransferState* state = f.Find(transfer, entry);
    if (state == nullptr) return FALSE;
    // A routine running on the stack thread finishes first, unless this
    // close comes from inside it.
    if (state->inRoutine && state->routineThread != std::this_thread::get_id()) {
      // The wait ends when the routine returns or when another thread closes the handle first.
      f.WaitReporting(lk, [&] { return !state->inRoutine || state->closed; },
                      "CloseTransfer waits for a completion routine that does not return");
      // Another thread closed the handle during the wait, which makes this the second close.
      if (state->closed) {
        f.Refuse(entry, "closed transfer handle " + Hex(reinterpret_cast<uintptr_t>(transfer)));
        return FALSE;
      }
    }
    // One still in progress is withdrawn: its routine is not called.
    state->closed = true;
    // Wakes a blocking Submit waiting on this transfer. It also wakes the stack thread, because
    // the completion of a closed transfer is ready to be dropped.
    f.m_changed.notify_all();
    return TRUE;
  }
};

FakeUsb::FakeUsb() {
  // Saves the current fake so the destructor can restore it when fakes nest.
  m_previous = g_current;
  g_current = this;
  // dwCount carries the size of the table.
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
  // Starts with no interfaces, so the device reports an empty configuration until the test calls
  // SetInterfaces.
  SetInterfaces({});
  // The stack thread is started last, once the table and the records are in place.
  m_stackThread = std::thread([this] { StackThreadMain(); });
  m_stackThreadId = m_stackThread.get_id();
}

FakeUsb::~FakeUsb() {
  // Leftover refusals and errors are reported before the stack thread stops.
  Verify();
  {
    Lock lk(m_mutex);
    // The stack thread stops at its next wake, and jobs still queued are marked done without
    // running.
    m_stop = true;
    m_changed.notify_all();
  }
  m_stackThread.join();
  // The previous fake is restored only if no later fake has taken the place.
  if (g_current == this) g_current = m_previous;
}

FakeUsb* FakeUsb::Current() { return g_current; }

USB_HANDLE FakeUsb::Device() const { return kDevice; }

void FakeUsb::SetInterfaces(const std::vector<InterfaceSpec>& interfaces) {
  Lock lk(m_mutex);
  // Every earlier record is replaced, so pointers the driver took before no longer describe the
  // old set.
  m_endpoints.clear();
  m_interfaces.clear();
  for (const InterfaceSpec& spec : interfaces) {
    std::vector<USB_ENDPOINT> endpoints;
    for (const EndpointSpec& endpoint : spec.endpoints) {
      endpoints.push_back(Endpoint(endpoint.address, endpoint.attributes, endpoint.maxPacket));
    }
    m_endpoints.push_back(endpoints);
  }
  // Interface records point into m_endpoints, which the first loop has already built in full. The
  // configuration points into m_interfaces only after its last push. So no pointer is taken into
  // storage that later moves.
  for (size_t i = 0; i < interfaces.size(); ++i) {
    const InterfaceSpec& spec = interfaces[i];
    USB_INTERFACE record{};
    record.dwCount = sizeof(USB_INTERFACE);
    record.Descriptor.bLength = sizeof(USB_INTERFACE_DESCRIPTOR);
    record.Descriptor.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
    record.Descriptor.bInterfaceNumber = spec.number;
    record.Descriptor.bAlternateSetting = spec.alternate;
    // A negative numEndpoints means the real count. A non-negative value is declared as given,
    // even when it differs from the size of the endpoint array.
    record.Descriptor.bNumEndpoints = static_cast<UCHAR>(
        spec.numEndpoints >= 0 ? spec.numEndpoints : static_cast<int>(spec.endpoints.size()));
    record.Descriptor.bInterfaceClass = spec.cls;
    record.Descriptor.bInterfaceSubClass = spec.subclass;
    record.Descriptor.bInterfaceProtocol = spec.protocol;
    // An interface with no endpoints gets a null array.
    record.lpEndpoints = m_endpoints[i].empty() ? nullptr : m_endpoints[i].data();
    m_interfaces.push_back(record);
  }
  m_config = USB_CONFIGURATION{};
  m_config.dwCount = sizeof(USB_CONFIGURATION);
  m_config.dwNumInterfaces = static_cast<DWORD>(m_interfaces.size());
  m_config.lpInterfaces = m_interfaces.empty() ? nullptr : m_interfaces.data();
  m_device = USB_DEVICE{};
  m_device.dwCount = sizeof(USB_DEVICE);
  // The single configuration is both the only configuration and the active one.
  m_device.lpConfigs = &m_config;
  m_device.lpActiveConfig = &m_config;
}

// at throws std::out_of_range for an index past the last record.
LPCUSB_INTERFACE FakeUsb::Interface(size_t index) const { return &m_interfaces.at(index); }

USB_ENDPOINT FakeUsb::Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacket) {
  USB_ENDPOINT record{};
  record.dwCount = sizeof(USB_ENDPOINT);
  record.Descriptor.bLength = sizeof(USB_ENDPOINT_DESCRIPTOR);
  record.Descriptor.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
  record.Descriptor.bEndpointAddress = address;
  record.Descriptor.bmAttributes = attributes;
  record.Descriptor.wMaxPacketSize = maxPacket;
  // Interrupt endpoints (type 3) get an interval of 8; every other type gets 0.
  record.Descriptor.bInterval = (attributes & 3) == 3 ? 8 : 0;
  return record;
}

const USB_ENDPOINT* FakeUsb::DeclaredEndpoint(UCHAR address) const {
  for (const std::vector<USB_ENDPOINT>& endpoints : m_endpoints) {
    for (const USB_ENDPOINT& endpoint : endpoints) {
      // Matches on the full address, so 0x81 and 0x01 are different endpoints.
      if (endpoint.Descriptor.bEndpointAddress == address) return &endpoint;
    }
  }
  return nullptr;
}

// Between Notify setting m_gone and the close notification running, starts fail quietly. After the
// notification has run, each start is also refused.
bool FakeUsb::MayStart(const char* entry) {
  if (!m_gone) return true;
  if (m_closeNotified) Refuse(entry, "the device's close-device notification has come");
  return false;
}

void FakeUsb::Refuse(const std::string& entry, const std::string& why) {
  // Refusals stay in the list until TakeRefusals or Verify takes them.
  m_refusals.push_back(entry + ": " + why);
}

// Errors record the test's misuse of the fake, not the driver's.
void FakeUsb::Error(const std::string& text) { m_errors.push_back(text); }

FakeUsb::TransferState* FakeUsb::Find(USB_TRANSFER transfer, const char* entry) {
  const uintptr_t id = reinterpret_cast<uintptr_t>(transfer);
  auto it = m_transfers.find(id);
  if (it == m_transfers.end()) {
    Refuse(entry, "bogus transfer handle " + Hex(id));
    return nullptr;
  }
  // Closed transfers stay in the map, so a closed handle can be told apart from a bogus one.
  if (it->second.closed) {
    Refuse(entry, "closed transfer handle " + Hex(id));
    return nullptr;
  }
  return &it->second;
}

FakeUsb::PipeState* FakeUsb::FindPipe(USB_PIPE pipe, const char* entry) {
  const uintptr_t id = reinterpret_cast<uintptr_t>(pipe);
  auto it = m_pipes.find(id);
  if (it == m_pipes.end()) {
    Refuse(entry, "bogus pipe handle " + Hex(id));
    return nullptr;
  }
  if (it->second.closed) {
    Refuse(entry, "closed pipe handle " + Hex(id));
    return nullptr;
  }
  return &it->second;
}

bool FakeUsb::BufferInFlight(const void* buffer, DWORD size) const {
  if (buffer == nullptr || size == 0) return false;
  const uint8_t* begin = static_cast<const uint8_t*>(buffer);
  for (const auto& [id, state] : m_transfers) {
    // Only transfers still in flight count; closed, complete or empty transfers hold no buffer.
    if (state.closed || state.complete || state.buffer == nullptr || state.size == 0) continue;
    // Half-open ranges overlap when each one begins before the other ends. For example, [100, 110)
    // and [105, 120) overlap, but [100, 105) and [105, 120) do not.
    if (begin < state.buffer + state.size && state.buffer < begin + size) return true;
  }
  return false;
}

USB_TRANSFER FakeUsb::Rejected(Call call) {
  call.transfer = nullptr;
  m_calls.push_back(call);
  // A refused issue still takes its place in the issue order, as a null handle, so WaitForIssue
  // and CompleteWhenIssued count it.
  m_issueOrder.push_back(nullptr);
  // Any pending CompleteWhenIssued rule for this issue number is dropped, since there is no
  // transfer for it to complete.
  m_completeWhen.erase(m_issueOrder.size());
  m_changed.notify_all();
  return nullptr;
}

USB_TRANSFER FakeUsb::Submit(const char* entry, Call call, LPTRANSFER_NOTIFY_ROUTINE routine,
                             LPVOID context, uintptr_t pipe, Lock& lk) {
  const bool blocking = (call.flags & USB_NO_WAIT) == 0;
  // A blocking issue from a routine would wait for the stack thread, which is the caller itself.
  if (blocking && OnStackThread()) {
    Refuse(entry, "a transfer without USB_NO_WAIT from the stack thread");
    return Rejected(call);
  }
  if (BufferInFlight(call.buffer, call.size)) {
    Refuse(entry, "buffer in use by a transfer in flight");
    return Rejected(call);
  }
  // refuse holds a count for each entry. While the count is positive, each issue of that entry is
  // rejected quietly, without a refusal, and the count goes down by one; a count of 2 rejects the
  // next two issues.
  auto refused = refuse.find(call.entry);
  if (refused != refuse.end() && refused->second > 0) {
    --refused->second;
    return Rejected(call);
  }
  const uintptr_t id = m_nextHandle++;
  // The state stays in the map after the transfer is closed, for the closed-handle check.
  TransferState& state = m_transfers[id];
  state.entry = call.entry;
  state.pipe = pipe;
  state.routine = routine;
  state.context = context;
  state.buffer = static_cast<const uint8_t*>(call.buffer);
  state.size = call.size;
  USB_TRANSFER handle = reinterpret_cast<USB_TRANSFER>(id);
  call.transfer = handle;
  m_calls.push_back(call);
  m_issueOrder.push_back(handle);
  // Entries not in manual complete on their own, with the full size and autoError. The job waits
  // in the queue until the entry has returned.
  if (manual.count(call.entry) == 0) {
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Complete;
    job->transfer = id;
    job->bytes = call.size;
    job->error = autoError;
    Post(job);
  }
  // A rule stored by CompleteWhenIssued for this issue number fires now. If the entry also
  // completes on its own, the automatic job is queued first. The rule's job then finds the
  // transfer complete and reports a double completion.
  auto rule = m_completeWhen.find(m_issueOrder.size());
  if (rule != m_completeWhen.end()) {
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Complete;
    job->transfer = id;
    job->bytes = rule->second.first;
    job->error = rule->second.second;
    job->byTest = true;
    Post(job);
    m_completeWhen.erase(rule);
  }
  m_changed.notify_all();
  if (blocking) {
    // Without no-wait the entry returns once the transfer has ended.
    state.returned = true;
    m_changed.notify_all();
    // returned is set first so the queued completion becomes ready. The wait releases the lock,
    // which lets the stack thread run the routine. The wait ends on delivery or on a close.
    WaitReporting(lk, [&] { return state.delivered || state.closed; },
                  "a transfer without USB_NO_WAIT does not end");
    return handle;
  }
  // The stack thread may complete it from here on; the entry's own return
  // is the next thing this thread does.
  state.returned = true;
  m_changed.notify_all();
  return handle;
}

void FakeUsb::EndPipeTransfers(uintptr_t pipe, DWORD error) {
  for (const auto& [id, state] : m_transfers) {
    // Only open, incomplete transfers on this pipe get a job, and those jobs run later, in order,
    // on the stack thread.
    if (state.pipe != pipe || state.closed || state.complete) continue;
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Complete;
    job->transfer = id;
    job->bytes = 0;
    job->error = error;
    Post(job);
  }
}

// ---- the stack thread ---------------------------------------------------------------

void FakeUsb::Post(std::shared_ptr<Job> job) {
  // Callers hold m_mutex, and jobs run strictly in the order posted.
  m_jobs.push_back(std::move(job));
  m_changed.notify_all();
}

bool FakeUsb::Ready(const Job& job) const {
  if (job.kind != Job::Kind::Complete) return true;
  auto it = m_transfers.find(job.transfer);
  // A completion waits until its entry has returned, so no routine runs before the driver holds
  // the handle. Unknown or closed transfers are ready at once and are dropped in Run. Only the
  // front job is checked, so a completion that is not yet ready holds back every job behind it.
  return it == m_transfers.end() || it->second.returned || it->second.closed;
}

void FakeUsb::Run(Job& job, Lock& lk) {
  switch (job.kind) {
    case Job::Kind::Barrier:
      // A barrier only marks the point that Flush waits for.
      return;
    case Job::Kind::Notify: {
      LPDEVICE_NOTIFY_ROUTINE routine = m_notifyRoutine;
      LPVOID context = m_notifyContext;
      job.result = FALSE;
      if (routine != nullptr) {
        // The lock is released so the routine can call the table's entries, which lock the same
        // mutex.
        lk.unlock();
        job.result = routine(context, job.code, 0, 0, 0, 0);
        lk.lock();
      }
      // The registration is cleared after the routine returns, and from then on MayStart refuses
      // starts.
      if (job.code == USB_CLOSE_DEVICE) {
        // The registration ends with the device.
        m_closeNotified = true;
        m_notifyRoutine = nullptr;
        m_notifyContext = nullptr;
      }
      return;
    }
    case Job::Kind::Complete: {
      auto it = m_transfers.find(job.transfer);
      if (it == m_transfers.end() || it->second.closed) return;  // withdrawn meanwhile
      TransferState& state = it->second;
      // A second completion from the test is reported as an error. A second completion from an
      // automatic, reset, close or device-gone job is dropped quietly.
      if (state.complete) {
        if (job.byTest) Error("Complete: transfer " + Hex(job.transfer) + " completed twice");
        return;
      }
      state.complete = true;
      state.bytes = job.bytes;
      state.error = job.error;
      if (state.routine != nullptr) {
        LPTRANSFER_NOTIFY_ROUTINE routine = state.routine;
        LPVOID context = state.context;
        // inRoutine and the thread id let CloseTransfer wait for the routine when called from
        // another thread, and skip the wait when called from inside the routine.
        state.inRoutine = true;
        state.routineThread = std::this_thread::get_id();
        lk.unlock();
        routine(context);
        lk.lock();
        state.inRoutine = false;
      }
      // delivered releases a blocking Submit that is waiting on this transfer.
      state.delivered = true;
      m_changed.notify_all();
      return;
    }
  }
}

void FakeUsb::StackThreadMain() {
  Lock lk(m_mutex);
  for (;;) {
    // Wakes on any notify. The lock is held while a job runs, except inside routines and
    // notifications.
    m_changed.wait(lk, [&] { return m_stop || (!m_jobs.empty() && Ready(*m_jobs.front())); });
    if (m_stop) break;
    std::shared_ptr<Job> job = m_jobs.front();
    m_jobs.pop_front();
    // The shared pointer keeps the job alive after it is popped, so a waiter can still read done
    // and result.
    Run(*job, lk);
    job->done = true;
    m_changed.notify_all();
  }
  // Jobs left at stop are marked done without running, so any WaitDone still waiting can return.
  for (const std::shared_ptr<Job>& job : m_jobs) job->done = true;
  m_jobs.clear();
  m_changed.notify_all();
}

void FakeUsb::WaitDone(const std::shared_ptr<Job>& job, Lock& lk, const char* what) {
  // Unlike WaitReporting, this returns after the time-out, so the test goes on even though the job
  // is not done.
  if (!m_changed.wait_for(lk, kStuck, [&] { return job->done; })) {
    // Reported now, while the test can still go on: a routine or
    // notification that does not return usually waits for the test.
    ADD_FAILURE() << what << ": the stack thread did not get through within 30 s";
  }
}

bool FakeUsb::OnStackThread() const { return std::this_thread::get_id() == m_stackThreadId; }

void FakeUsb::Complete(USB_TRANSFER transfer, DWORD bytes, DWORD error) {
  Lock lk(m_mutex);
  const uintptr_t id = reinterpret_cast<uintptr_t>(transfer);
  auto it = m_transfers.find(id);
  // Misuse by the test goes to Errors, which Verify reports.
  if (it == m_transfers.end() || it->second.closed) {
    Error("Complete: " + std::string(it == m_transfers.end() ? "unknown" : "closed") +
          " transfer " + Hex(id));
    return;
  }
  if (it->second.complete) {
    Error("Complete: transfer " + Hex(id) + " completed twice");
    return;
  }
  // More bytes than the transfer's size counts as misuse, for example 65 bytes for a 64-byte read.
  if (bytes > it->second.size) {
    Error("Complete: " + std::to_string(bytes) + " bytes for a transfer of " +
          std::to_string(it->second.size));
    return;
  }
  auto job = std::make_shared<Job>();
  job->kind = Job::Kind::Complete;
  job->transfer = id;
  job->bytes = bytes;
  job->error = error;
  job->byTest = true;
  // The queue cannot be served while a routine runs on the stack thread. So a call from there runs
  // the completion inline, without the readiness check.
  if (OnStackThread()) {
    Run(*job, lk);
    return;
  }
  // Off the stack thread, this waits until the job has run, so the routine has already returned
  // when Complete returns.
  Post(job);
  WaitDone(job, lk, "Complete");
}

void FakeUsb::CompleteWhenIssued(size_t n, DWORD bytes, DWORD error) {
  Lock lk(m_mutex);
  // n counts issues from 1. For example, after two issues, n = 3 is stored; the third Submit fires
  // it, or Rejected drops it if that issue is refused.
  if (m_issueOrder.size() < n) {
    m_completeWhen[n] = {bytes, error};
    return;
  }
  USB_TRANSFER transfer = m_issueOrder[n - 1];
  if (transfer == nullptr) return;  // that issue was refused
  auto job = std::make_shared<Job>();
  job->kind = Job::Kind::Complete;
  job->transfer = reinterpret_cast<uintptr_t>(transfer);
  job->bytes = bytes;
  job->error = error;
  job->byTest = true;
  // The job is posted without waiting; Flush waits for it to run.
  Post(job);
}

USB_TRANSFER FakeUsb::WaitForIssue(size_t n) {
  Lock lk(m_mutex);
  // Refused issues count too, and they give a null handle.
  if (!m_changed.wait_for(lk, std::chrono::seconds(10),
                          [&] { return m_issueOrder.size() >= n; })) {
    Error("WaitForIssue: issue " + std::to_string(n) + " never came");
    return nullptr;
  }
  return m_issueOrder[n - 1];
}

void FakeUsb::Flush() {
  Lock lk(m_mutex);
  // A job posted and waited on from the stack thread would never be reached.
  if (OnStackThread()) {
    Error("Flush: called on the stack thread");
    return;
  }
  auto job = std::make_shared<Job>();
  // The stack thread takes jobs in order, so once this job is done, every job posted before it has
  // run, routines included.
  Post(job);
  WaitDone(job, lk, "Flush");
}

BOOL FakeUsb::Notify(DWORD code) {
  Lock lk(m_mutex);
  if (OnStackThread()) {
    Error("Notify: called on the stack thread");
    return FALSE;
  }
  // Marking the device gone first makes every later start fail.
  if (code == USB_CLOSE_DEVICE) {
    m_gone = true;
    // Each open, incomplete transfer gets a device-gone completion, posted ahead of the
    // notification, so those routines run before the close notification does.
    for (const auto& [id, state] : m_transfers) {
      if (state.closed || state.complete) continue;
      auto job = std::make_shared<Job>();
      job->kind = Job::Kind::Complete;
      job->transfer = id;
      job->error = USB_DEVICE_GONE_ERROR;
      Post(job);
    }
  }
  auto job = std::make_shared<Job>();
  job->kind = Job::Kind::Notify;
  job->code = code;
  Post(job);
  // Returns the notification routine's answer, or FALSE when no routine is registered.
  WaitDone(job, lk, "Notify");
  return job->result;
}

void FakeUsb::Replug() {
  Lock lk(m_mutex);
  // Only the gone flags are reset. The registration cleared by the close notification stays
  // cleared, and pipes and transfers keep their state.
  m_gone = false;
  m_closeNotified = false;
}

std::vector<Call> FakeUsb::Calls() const {
  Lock lk(m_mutex);
  return m_calls;
}

std::vector<Call> FakeUsb::Calls(Entry entry) const {
  Lock lk(m_mutex);
  std::vector<Call> result;
  for (const Call& call : m_calls) {
    if (call.entry == entry) result.push_back(call);
  }
  return result;
}

// Counts by copying the matching calls.
size_t FakeUsb::Count(Entry entry) const { return Calls(entry).size(); }

size_t FakeUsb::OpenTransfers() const {
  Lock lk(m_mutex);
  size_t open = 0;
  for (const auto& [id, state] : m_transfers) {
    // Completed transfers count as open until CloseTransfer closes them.
    if (!state.closed) ++open;
  }
  return open;
}

size_t FakeUsb::OpenPipes() const {
  Lock lk(m_mutex);
  size_t open = 0;
  for (const auto& [id, state] : m_pipes) {
    if (!state.closed) ++open;
  }
  return open;
}

bool FakeUsb::IsOpen(USB_TRANSFER transfer) const {
  Lock lk(m_mutex);
  auto it = m_transfers.find(reinterpret_cast<uintptr_t>(transfer));
  return it != m_transfers.end() && !it->second.closed;
}

std::vector<std::string> FakeUsb::Refusals() const {
  Lock lk(m_mutex);
  return m_refusals;
}

// Taking the refusals a test expects keeps Verify from failing on them.
std::vector<std::string> FakeUsb::TakeRefusals() {
  Lock lk(m_mutex);
  std::vector<std::string> taken;
  taken.swap(m_refusals);
  return taken;
}

std::vector<std::string> FakeUsb::Errors() const {
  Lock lk(m_mutex);
  return m_errors;
}

void FakeUsb::Verify() {
  std::vector<std::string> refusals;
  std::vector<std::string> errors;
  {
    Lock lk(m_mutex);
    // Both lists are swapped out under the lock and reported after it. A second Verify, such as
    // the destructor's after TearDown, finds both lists empty.
    refusals.swap(m_refusals);
    errors.swap(m_errors);
  }
  for (const std::string& refusal : refusals) {
    ADD_FAILURE() << "the USB stack refused, and the test did not expect it: " << refusal;
  }
  for (const std::string& error : errors) {
    ADD_FAILURE() << "the test misused the fake USB stack: " << error;
  }
}

}  // namespace fake
