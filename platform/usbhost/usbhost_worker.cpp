// The paced bus and the device's worker thread: which endpoint may move in
// which frame, and the loop that carries frames, delivers completions and
// runs posted jobs.
#include <windows.h>

#include <algorithm>
#include <future>

#include "platform/usbhost/usbhost_internal.h"

namespace usbhost::internal {

// ---- the paced bus (g_mu held) --------------------------------------------------------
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

namespace {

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

}  // namespace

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

namespace {

void Unmark(Device& d, uint8_t addr) {
  if (!d.inService[addr]) return;
  d.inService[addr] = false;
  d.service.erase(std::find(d.service.begin(), d.service.end(), addr));
}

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

// ---- the worker ---------------------------------------------------------------------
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

}  // namespace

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

}  // namespace usbhost::internal
