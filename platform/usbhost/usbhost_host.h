// Host-side controls of the USB host stack stand-in (library ceusbhost), for
// tests and tools. Nothing in driver/ or dialer/ includes this header.
//
// The stack in one paragraph: PlugIn puts a device model (device_model.h)
// on the bus; the stack enumerates it with GET_DESCRIPTOR (device, 18 bytes)
// and GET_DESCRIPTOR (configuration, full length) on the default pipe, builds
// its records (usbdi.h), matches the client registrations made through
// "USBD.DLL" and calls the matching library's USBDeviceAttach on the thread
// that called PlugIn. Each device has one worker thread of the stack: it
// talks to the model and runs every completion routine and the close-device
// notification of that device. Issue entries never run a routine on the
// issuing thread.
//
// Client registration ("USBD.DLL", registered as a built-in module by
// Initialize):
// - client keys: HKEY_LOCAL_MACHINE "Drivers\USB\ClientDrivers\<id>";
// - each RegisterClientSettings is mirrored in the registry (for dumps) as
//   HKEY_LOCAL_MACHINE "Drivers\USB\LoadClients\<g1>\<g2>\<g3>\<id>" with
//   "DLL" (REG_SZ, the library name) and "Settings" (REG_BINARY, the 40-byte
//   record). g1 is vendor_product_release, g2 device class_subclass_protocol,
//   g3 interface class_subclass_protocol: decimal numbers joined by '_', a
//   field of 0xFFFFFFFF written as '*', trailing '*' fields dropped, and a
//   group with no field given written "Default" (the modem:
//   "Drivers\USB\LoadClients\7531_65516\Default\Default\KAVOR_USBSER").
//   The stack matches from its own list of registrations, not from the keys.
//
// Matching at plug-in: registrations are tried from the most specific (most
// fields given) to the least, registration order breaking ties. One whose
// interface fields are all 0xFFFFFFFF is offered the whole device (interface
// record null); one with an interface field given is offered each matching
// interface (its alternate-setting-0 record) not yet taken. An accepted offer
// keeps the library loaded until the device is unplugged (after its close
// notification); a declined one frees it at once.
//
// Entry behaviour the host side should know:
// - Refusals (a bogus or closed handle, direction flag that does not match,
//   issue entry of the wrong endpoint type, null buffer with a size, a missing
//   setup packet, a blocking call from a stack thread, ...) print a line
//   beginning "usbhost: refused" to the debug output and count in
//   RefusalCount(). The issue entries return null, the others FALSE.
// - On a gone device (after Unplug) every entry fails quietly (no refusal),
//   except the ones that only end or read what exists: CloseTransfer,
//   ClosePipe, IsTransferComplete, GetTransferStatus and GetIsochResults
//   still work on handles that are open.
// - A transfer without USB_NO_WAIT blocks until it completed (its routine
//   has run) and then returns its handle.
// - IsPipeHalted gives TRUE while either side of the halt stands: the pipe
//   (cleared by ResetPipe) or the device's endpoint (cleared by
//   CLEAR_FEATURE ENDPOINT_HALT). ResetPipe and ClosePipe also end the
//   transfers still queued on the pipe with USB_CANCELED_ERROR (their
//   routines run; the transfer handles stay open until closed).
// - Closing a transfer in flight withdraws it (IN data that the model handed
//   over for it is lost); its routine is not called, and when the routine
//   already runs on another thread the close waits for it to return.
// - The default pipe can also be opened with OpenPipe: a descriptor of
//   address 0 and type control.
// - Physical addresses: an issue entry given one (non-zero) moves the data
//   by it, as the host controller does: OUT data is read from, and IN data
//   written to, the common buffer it names (ceddk_host::PhysicalToVirtual),
//   and the virtual pointer beside it is not touched. Where the two
//   disagree the physical address wins; the issue goes on and a line
//   "usbhost: <entry>: buffer ... is not where physical address ... points"
//   goes to the debug output (not counted). A physical address whose
//   [address, address + transfer length) is not inside one live common
//   buffer is refused. The virtual pointer is still required where the
//   transfer has a size. IN data that arrives after the common buffer was
//   freed is dropped and counted as a refusal ("usbhost: refused IN data").
// - Babble: the stack asks a model for a packet of up to the endpoint's
//   wMaxPacketSize, whatever room the transfer has left. A packet larger
//   than that room (or than wMaxPacketSize) ends the transfer with
//   USB_DATA_OVERRUN_ERROR; it keeps the bytes that fitted and the rest of
//   that packet is lost, as on the bus. So a client that reads a stream
//   issues IN transfers of whole packets.
#pragma once

#include <usbdi.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usbhost/device_model.h"

namespace usbhost {

typedef uint32_t DeviceId;  // 0: none

// ---- life of the stack ------------------------------------------------------
// Registers "USBD.DLL" with the kernel's loader. Idempotent: TRUE.
BOOL Initialize();
// Unplugs every device (full unplug order), forgets the registrations and
// every knob, unregisters "USBD.DLL". The registry keys stay.
void Shutdown();

// ---- devices ------------------------------------------------------------------
// How fast a device's bus runs. Paced, the device's worker hands out bus time
// in frames as a host controller does, one bus per device:
// - full speed: 1 ms frames of 19 packet slots of 64 bytes; high speed:
//   125 us microframes of 13 slots of 512 bytes. A packet takes one slot
//   per started slot size (a 512-byte packet on a full-speed bus takes 8);
//   NAKed polls (a model's Nothing or Busy) take none.
// - In each frame control transfers go first (setup, each data packet and
//   the status stage take a slot each; a long one borrows from the frames
//   after it), then the interrupt and isochronous endpoints whose poll is
//   due (frame numbers that are multiples of bInterval at full speed, of
//   2^(bInterval-1) at high speed; one packet per poll), then bulk
//   endpoints in turn, a packet at a time, while slots are left.
// - Frame k's packets are exchanged with the model once frame k has ended
//   on the monotonic clock, and what completed in it completes then: a
//   transfer completes when its last packet has crossed, and its routine
//   runs after the frame (a transfer that a routine issues goes on the bus
//   in a later frame). A worker that falls behind carries the frames it
//   owes back to back (up to 20 ms of them), so the rate holds on average.
// Unpaced, the worker moves packets as fast as the host runs (no frames).
enum class BusSpeed { Auto, Full, High, Unpaced };
struct PlugOptions {
  bool attachDriver = true;  // false: enumerate only, offer to no driver
  uint16_t bus = 1;          // bus number shown to the capture observer
  BusSpeed speed = BusSpeed::Auto;  // Auto: High when the device's bulk endpoints have
                                    // wMaxPacketSize 512, else Full. Unpaced: as fast as the host runs.
                                    // Auto enumerates at full speed and decides after.
  size_t busLog = 0;         // packets kept for BusPackets (the latest ones); 0: none
};
// The speed that PlugIn uses for a device whose options leave it at Auto
// (Auto here: decide from the descriptors). Shutdown puts it back to Auto.
// Whole-system tests about logic and tools turn pacing off with Unpaced.
void SetDefaultBusSpeed(BusSpeed speed);
BusSpeed DefaultBusSpeed();

// What a device's bus carried, counted by the stack.
struct BusStats {
  BusSpeed speed;             // Full, High or Unpaced, as decided at plug-in
  uint64_t frame;             // the frame the bus is at now (0 when unpaced)
  uint64_t framesCarried;     // frames that carried at least one packet
  uint64_t packets[4];        // by USB_ENDPOINT_TYPE_*; control: setup, data and
                              // status stages each count
  uint32_t mostBulkInFrame;   // the most bulk packets one frame carried
  uint32_t mostSlotsInFrame;  // the most slots one frame used (control borrowing
                              // from later frames shows in those)
};
// One packet on the bus, in the order the bus carried them.
struct BusPacket {
  uint64_t frame;     // frame (microframe) number; 0 when unpaced
  uint8_t type;       // USB_ENDPOINT_TYPE_*
  uint8_t endpoint;   // endpoint address; control: 0x00
  uint16_t bytes;     // payload (a setup packet: 8; a status stage: 0)
};
// Zeroes when the id is unknown or gone.
BusStats GetBusStats(DeviceId id);
std::vector<BusPacket> BusPackets(DeviceId id);  // the latest PlugOptions::busLog
// Puts the model on the bus, enumerates it and (by default) offers it to the
// registered drivers; returns after USBDeviceAttach returned. 0 when the
// descriptors cannot be read or parsed (the model then got OnUnplugged).
DeviceId PlugIn(std::shared_ptr<DeviceModel> model, const PlugOptions& options = {});
// The unplug order: the device is marked gone (new work is refused), the
// model gets OnUnplugged, every transfer in flight completes with
// USB_DEVICE_GONE_ERROR (routines run), then each registered notification
// routine gets USB_CLOSE_DEVICE, then a driver library that took the device
// is freed. Returns when all that is done. FALSE for an unknown id or when
// called on a stack thread (a completion routine or notification).
BOOL Unplug(DeviceId id);

// The function table handed to USBDeviceAttach: lets a test act as a client.
LPCUSB_FUNCS FunctionTable();
// The handle that the stack hands to USBDeviceAttach for the device; null
// when the id is unknown or gone.
USB_HANDLE DeviceHandle(DeviceId id);
// Bus address given at enumeration (1..127), 0 when unknown.
uint8_t DeviceAddress(DeviceId id);
std::vector<DeviceId> Devices();  // plugged, not gone

// Waits until the device's worker has done everything posted before this
// call (model calls, completions and their routines); on a paced bus that
// takes the frames that the transfers able to move still need. Transfers
// that wait for data stay pending. FALSE when the id is unknown or on a
// stack thread.
BOOL Flush(DeviceId id);

// ---- counters -------------------------------------------------------------------
uint64_t RefusalCount();           // every "usbhost: refused" line
size_t OpenTransferCount();        // transfer handles not yet closed, all devices
size_t PendingTransferCount();     // issued and not yet completed, all devices
size_t OpenPipeCount();            // pipe handles not yet closed
// Devices the stack holds: plugged ones, and gone ones that an open pipe or
// transfer handle (or a call in progress) still refers to. A gone device is
// freed (its records, worker and descriptors) once the last of those goes.
size_t DeviceObjectCount();
void ResetCounters();              // refusals back to 0

// ---- records ----------------------------------------------------------------------
// One transfer as issued and (later) ended. Kept for every plugged device and
// for the latest 8 gone ones (older gone ids give empty results, as do the
// id's attach and generic-driver records and its address), until
// ClearRecords or Shutdown; at most 65536 per device (the oldest go
// first). A record keeps the first bytes of the transfer's data, not all
// (SetRecordLimits); the capture observer sees every byte.
struct TransferRecord {
  uint64_t id;              // the capture id (TransferEvent::id)
  uint8_t type;             // USB_ENDPOINT_TYPE_CONTROL / _ISOCHRONOUS / _BULK / _INTERRUPT
  uint8_t endpoint;         // endpoint address; control transfers: 0x00 or 0x80 by direction
  DWORD flags;              // as the client passed them (0 for the stack's own)
  DWORD size;               // bytes requested (control: wLength)
  ULONG physicalAddress;    // as passed
  bool hasSetup;
  uint8_t setup[8];         // raw setup packet: bmRequestType, bRequest, wValue, wIndex, wLength
  std::vector<uint8_t> outData;  // the first host-to-device bytes as issued (all of
                                 // them when outData.size() == size)
  bool byStack;             // issued by the stack itself (enumeration)
  bool completed;           // ended with a status (also device gone, reset)
  bool closed;              // closed by the client before it completed
  DWORD error;              // USB error code once completed
  DWORD bytes;              // bytes transferred once completed
  std::vector<uint8_t> inData;  // the first device-to-host bytes received (all of
                                // them when inData.size() == bytes)
  uint16_t wIndex() const { return (uint16_t)(setup[4] | (setup[5] << 8)); }
  uint16_t wValue() const { return (uint16_t)(setup[2] | (setup[3] << 8)); }
  uint8_t bRequest() const { return setup[1]; }
  uint8_t bmRequestType() const { return setup[0]; }
};
std::vector<TransferRecord> Transfers(DeviceId id);        // all, in issue order
std::vector<TransferRecord> ControlRequests(DeviceId id);  // control ones, incl. set-interface
                                                           // and clear-feature; byStack too
void ClearRecords(DeviceId id);
// How much data the records keep: at most bytesPerTransfer bytes of each
// transfer's OUT and of its IN data (the first ones), and at most totalBytes
// of data in one device's records together; past that, the oldest records
// lose their data (they stay, with empty outData and inData). Applies to
// records made from then on; Shutdown puts the defaults back.
constexpr size_t kDefaultRecordBytesPerTransfer = 256;
constexpr size_t kDefaultRecordTotalBytes = 1u << 20;
void SetRecordLimits(size_t bytesPerTransfer, size_t totalBytes);
size_t RecordDataBytes(DeviceId id);  // data the device's records keep now

// LoadGenericInterfaceDriver calls: the interface records passed.
struct GenericDriverCall {
  uint8_t interfaceNumber;
  uint8_t alternateSetting;
};
std::vector<GenericDriverCall> GenericDriverCalls(DeviceId id);
void SetGenericDriverResult(DeviceId id, BOOL result);  // default TRUE

// Drivers offered the device at plug-in, in offer order.
struct AttachRecord {
  std::u16string library;   // registered name, "hallicor.dll"
  std::u16string driverId;  // unique driver id passed
  int interfaceNumber;      // -1: the whole device (interface record null)
  bool loaded;              // library and USBDeviceAttach found
  bool accepted;            // accept flag TRUE
};
std::vector<AttachRecord> Attaches(DeviceId id);

// ---- fault injection (any model) ------------------------------------------------
enum class FaultAction {
  Stall,   // the transfer fails with USB_STALL_ERROR and its endpoint halts
           // (on the default pipe: a protocol stall, nothing halts)
  Fail,    // the transfer fails with 'error', nothing halts
  Delay,   // held at the head of its endpoint's queue (the transfers behind it
           // wait too) for delayMs, or until ReleaseHeld when delayMs is 0;
           // then it proceeds normally
  Never,   // held until closed or the device goes; ReleaseHeld ignores it
  Refuse,  // the issue entry returns null (not counted as a refusal)
};
struct FaultRule {
  uint8_t endpoint = 0;   // endpoint address; 0x00 means the default pipe in
                          // both directions; 0xFF: any endpoint
  int request = -1;       // default pipe only: match bRequest (0x0B SET_INTERFACE,
                          // 0x01 CLEAR_FEATURE, 0x20 ...); -1 any
  FaultAction action = FaultAction::Stall;
  DWORD error = USB_DEVICE_NOT_RESPONDING_ERROR;  // Fail only
  DWORD delayMs = 0;      // Delay only; 0: until ReleaseHeld
  uint32_t skip = 0;      // let this many matching transfers pass first
  uint32_t count = 1;     // then apply to this many (0: every one from then on)
};
// Rules are checked at issue time, in the order added; the first that
// matches (and is not used up) applies. Returns a rule id (never 0).
uint32_t AddFault(DeviceId id, const FaultRule& rule);
void RemoveFault(DeviceId id, uint32_t ruleId);
void ClearFaults(DeviceId id);
// Lets held (Delay) transfers of the endpoint (0xFF: all) proceed. Returns
// how many were released.
size_t ReleaseHeld(DeviceId id, uint8_t endpoint);
// Held transfers right now (Delay and Never).
size_t HeldCount(DeviceId id);
// GetDeviceInfo gives null while set.
void SetDeviceInfoFails(DeviceId id, bool fails);

// ---- "USBD.DLL" knobs -----------------------------------------------------------
enum class UsbdEntry {
  OpenClientRegistryKey,
  RegisterClientDriverID,
  UnRegisterClientDriverID,
  RegisterClientSettings,
  UnRegisterClientSettings,
  GetUSBDVersion,
};
// Missing: GetProcAddress finds no such entry. Failing: the entry does
// nothing and gives FALSE / null.
void SetUsbdEntryMissing(UsbdEntry entry, bool missing);
void SetUsbdEntryFails(UsbdEntry entry, bool fails);
// Calls that reached each entry (also failing ones).
uint32_t UsbdCallCount(UsbdEntry entry);

struct ClientRegistration {
  std::u16string library;
  std::u16string driverId;
  USB_DRIVER_SETTINGS settings;
};
std::vector<ClientRegistration> ClientRegistrations();  // in registration order

// ---- capture observer ---------------------------------------------------------------
struct TransferEvent {            // one submission or completion, for a capture
  uint64_t id;                    // same on a transfer's submission and completion; unique among transfers in flight
  char event;                     // 'S' submission, 'C' completion, 'E' submission error
  uint8_t type;                   // 0 isochronous, 1 interrupt, 2 control, 3 bulk
  uint8_t endpoint;               // number with bit 7 set for IN (control IN: 0x80)
  uint8_t deviceAddress;
  uint16_t bus;
  bool hasSetup;                  // submissions of control transfers
  uint8_t setup[8];
  int32_t status;                 // Linux style: submission -115; completion 0, -32 stall,
                                  // -108 device gone, -2 cancelled (closed), -71 other error;
                                  // 'E': -1, refused by a fault rule (issues that the
                                  // stack refuses as faulty never reach the bus: no event)
  uint32_t length;                // submission: requested; completion: actual
  const uint8_t* data;            // bytes that travel with this event (OUT data on 'S',
  uint32_t dataLength;            // IN data on 'C'), else null and 0; valid during the call only
  uint32_t interval;              // bInterval of interrupt and isochronous endpoints
  uint64_t timestampUs;           // wall clock, microseconds since 1970
};
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  virtual void OnTransferEvent(const TransferEvent& e) = 0;
};
// null: none. Called on the thread where the event happens (submission: the
// issuing thread; completion: the device's worker, before the routine; a
// close in flight: the closing thread), outside the stack's locks. A
// transfer's 'S' always comes before its 'C'. The observer must stay valid
// until it is replaced and the call that replaced it returned.
void SetTransferObserver(TransferObserver* observer);

}  // namespace usbhost
