// Helpers shared by the stack's tests.
#pragma once

#include <usbdi.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim/descriptors.h"

namespace usbtest {

// A completion routine that counts its calls and remembers its thread.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::thread::id thread;

  static DWORD Routine(LPVOID p) {
    auto* c = static_cast<Completion*>(p);
    std::lock_guard<std::mutex> g(c->mu);
    c->calls++;
    c->thread = std::this_thread::get_id();
    c->cv.notify_all();
    return 0;
  }
  bool Wait(int n = 1) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(5), [&] { return calls >= n; });
  }
  int Calls() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
};

// Interface 0: bulk IN 0x81, bulk OUT 0x02, interrupt IN 0x83 (all 64-byte
// packets but the interrupt one, 16). Interface 1: alternate 0 without
// endpoints, alternate 1 with isochronous IN 0x84 (32 bytes).
inline sim::DeviceSpec TestSpec() {
  sim::DeviceSpec s;
  s.vendorId = 0x1234;
  s.productId = 0x5678;
  sim::InterfaceSpec i0;
  i0.number = 0;
  i0.endpoints = {{0x81, 2, 64, 0, {}}, {0x02, 2, 64, 0, {}}, {0x83, 3, 16, 8, {}}};
  sim::InterfaceSpec i1a;
  i1a.number = 1;
  i1a.interfaceClass = 1;
  i1a.subClass = 2;
  i1a.protocol = 0;
  sim::InterfaceSpec i1b = i1a;
  i1b.alternate = 1;
  i1b.endpoints = {{0x84, 1, 32, 1, {}}};
  s.interfaces = {i0, i1a, i1b};
  return s;
}

inline USB_ENDPOINT_DESCRIPTOR Endpoint(uint8_t address, uint8_t type, uint16_t maxPacket,
                                        uint8_t interval = 0) {
  USB_ENDPOINT_DESCRIPTOR d{7, 5, address, type, maxPacket, interval};
  return d;
}

}  // namespace usbtest
