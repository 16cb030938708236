// USB capture: writes the host stack's transfer events to a pcap file that
// Wireshark and tshark read (link type 220, USB with the 64-byte Linux
// header). Host-only; nothing in driver/ or dialer/ uses it.
//
// Contract:
// - PcapCapture is a TransferObserver. OnTransferEvent may come from any
//   thread at once (issuing threads, device workers); one lock orders the
//   records in the file.
// - Open writes the file header; Close flushes and closes. Events with no
//   open file are dropped.
// - A write that fails (a full disk, /dev/full) is remembered: Close then
//   gives FALSE and WriteError the first errno.
// - Wireshark learns interface classes from descriptors earlier in the file.
//   Devices plugged after StartCapture bring their own (the stack's
//   enumeration is captured); for devices already plugged StartCapture
//   writes a made-up GET_DESCRIPTOR device/configuration pair each, rebuilt
//   from the stack's records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usbhost/usbhost_host.h"

namespace usbhost {

constexpr uint32_t kPcapLinkTypeUsbLinuxMmapped = 220;
constexpr size_t kUsbmonHeaderSize = 64;

// The 24-byte pcap file header in this machine's byte order.
std::vector<uint8_t> PcapFileHeader(uint32_t snaplen);
// The 64-byte usbmon header of one event (without record header or data).
// dataLength is the number of data bytes that will follow it.
std::vector<uint8_t> UsbmonHeader(const TransferEvent& e, uint32_t dataLength);

class PcapCapture : public TransferObserver {
 public:
  static constexpr uint32_t kSnapLen = 262144;

  PcapCapture() = default;
  ~PcapCapture() override;
  PcapCapture(const PcapCapture&) = delete;
  PcapCapture& operator=(const PcapCapture&) = delete;

  // Creates (truncates) the file and writes its header. FALSE when the file
  // cannot be written; a file already open is closed first.
  bool Open(const std::string& path);
  // FALSE when anything since Open could not be written.
  bool Close();
  bool IsOpen() const;
  // Pushes what was written so far to the file (a reader may look at it).
  void Flush();

  void OnTransferEvent(const TransferEvent& e) override;

  // Writes a GET_DESCRIPTOR (device) and GET_DESCRIPTOR (configuration, full
  // length) submission and completion for the device, built from its records
  // in the stack. FALSE when the stack does not know the device.
  bool WriteDescriptorPreamble(DeviceId id);

  uint64_t EventCount() const;
  // The errno of the first write that failed since Open; 0 when none did.
  int WriteError() const;

 private:
  void WriteLocked(const TransferEvent& e);
  void Put(const void* data, size_t size);


  mutable std::mutex m_lock;
  FILE* m_file = nullptr;
  uint64_t m_events = 0;
  uint64_t m_nextSyntheticId = 0;
  int m_writeError = 0;
};

// Starts capturing every transfer of the stack to 'path' (observer set,
// preamble written for devices already plugged); a capture already running
// is stopped first. FALSE when the file cannot be written.
bool StartCapture(const std::string& path);
// Detaches the observer and closes the file. FALSE when the file lost
// something (*error: the errno of the first failed write). TRUE when none
// runs.
bool StopCapture(int* error = nullptr);

}  // namespace usbhost
