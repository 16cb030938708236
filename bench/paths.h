// The ways bytes go out and come back that the throughput benchmark
// compares. Each path is one client: one thread may write while another
// reads, and neither call is made from two threads at once.
//
// - DriverPath: "COM2:" of the driver, opened with CreateFileW, RTS
//   handshake on both sides (AT&K3), a data call dialled on the simulated
//   modem, which loops the bytes back.
// - BarePath: the same modem and call, bulk transfers issued straight on
//   interface 0's pipes through the USB host stand-in, no driver: one OUT
//   transfer at a time, and one IN transfer always waiting on the bus (the
//   next one is issued as soon as one ends, before its bytes are handed
//   on), as a plain client that wants its bytes soon would do it.
// - PtyPath: a Linux pseudo-terminal pair in raw mode, bytes written on
//   the master and read on the slave; with echo, Write also takes them off
//   the slave and writes them back there, and Read takes them on the
//   master (a loopback with no thread of its own in between).
//
// Every call that waits gives up after kStallMs without progress, so a path
// that stops moving bytes fails the run instead of hanging it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usbhost/usbhost_host.h"
#include "sim/modem/modem_device.h"

namespace bench {

constexpr DWORD kStallMs = 5000;

struct PathSetup {
  uint16_t packetSize = 64;  // the modem's bulk wMaxPacketSize (64 or 512)
  bool paced = true;         // paced bus at the speed the packet size implies
  bool echo = false;         // pty only: the slave sends back what it gets
};

class Path {
 public:
  virtual ~Path() = default;
  // FALSE with 'why' empty: the path is not there to measure (not a fault).
  virtual bool Open(const PathSetup& setup, std::string& why) = 0;
  // All 'size' bytes, or false with writeError saying why.
  virtual bool Write(const uint8_t* data, size_t size) = 0;
  // What has arrived, at most 'size' bytes: > 0 the count, 0 nothing came
  // within kStallMs, -1 an error.
  virtual long Read(uint8_t* data, size_t size) = 0;

  // What the path's parts hold right now, for the message of a run that
  // stalled.
  virtual std::string State() { return {}; }

  // Set by the writing thread only; read once it is done.
  std::string writeError;
};

class BarePath final : public Path {
 public:
  ~BarePath() override;
  bool Open(const PathSetup& setup, std::string& why) override;
  bool Write(const uint8_t* data, size_t size) override;
  long Read(uint8_t* data, size_t size) override;
  std::string State() override;

 private:
  enum class Moved { Done, Failed, Stalled };
  Moved Send(const uint8_t* data, DWORD size, DWORD& bytes, DWORD& error);
  bool IssueIn();

  static constexpr DWORD kInRoom = 64 * 1024;  // a multiple of both packet sizes

  LPCUSB_FUNCS m_f = usbhost::FunctionTable();
  std::shared_ptr<sim::ModemDevice> m_modem;
  usbhost::DeviceId m_id = 0;
  USB_PIPE m_in = nullptr;
  USB_PIPE m_out = nullptr;
  // One per direction: the writer and the reader wait apart.
  HANDLE m_inDone = nullptr;
  HANDLE m_outDone = nullptr;
  // Reader side: the IN transfer on the bus fills m_inBuf[m_filling];
  // m_inBuf[m_filled] holds [m_pos, m_have), not yet handed on.
  USB_TRANSFER m_inTransfer = nullptr;
  std::vector<uint8_t> m_inBuf[2];
  int m_filling = 0;
  int m_filled = 1;
  DWORD m_pos = 0;
  DWORD m_have = 0;
};

class DriverPath final : public Path {
 public:
  ~DriverPath() override;
  bool Open(const PathSetup& setup, std::string& why) override;
  bool Write(const uint8_t* data, size_t size) override;
  long Read(uint8_t* data, size_t size) override;
  std::string State() override;

 private:
  HMODULE m_driver = nullptr;
  std::shared_ptr<sim::ModemDevice> m_modem;
  LPUSB_UNINSTALL_DRIVER m_uninstall = nullptr;
  usbhost::DeviceId m_id = 0;
  HANDLE m_port = INVALID_HANDLE_VALUE;
};

class PtyPath final : public Path {
 public:
  ~PtyPath() override;
  bool Open(const PathSetup& setup, std::string& why) override;
  bool Write(const uint8_t* data, size_t size) override;
  long Read(uint8_t* data, size_t size) override;

 private:
  int m_master = -1;
  int m_slave = -1;
  bool m_echo = false;
};

// The usbhost speed for a setup: Auto lets the packet size pick the bus
// (512: high speed, else full speed).
usbhost::BusSpeed SpeedOf(const PathSetup& setup);

}  // namespace bench
