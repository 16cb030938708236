// Enumeration at plug-in: the descriptors read through the default pipe
// and parsed into the records clients get.
#include <windows.h>

#include <cstring>

#include "platform/usbhost/usbhost_internal.h"

namespace usbhost::internal {

namespace {

// A control IN request of the stack itself, through the normal path (so the
// observer sees it). Not on a stack thread.
bool StackControlIn(const std::shared_ptr<Device>& d, uint8_t request, uint16_t value,
                    uint16_t length, std::vector<uint8_t>& out, Lock& lk) {
  // Standard device-to-host setup packet with wIndex 0, wValue and wLength little-endian; for
  // value 0x0100 and length 18 it is {0x80, request, 0x00, 0x01, 0, 0, 18, 0}.
  const uint8_t raw[8] = {0x80, request, (uint8_t)value, (uint8_t)(value >> 8), 0, 0,
                          (uint8_t)length, (uint8_t)(length >> 8)};
  std::vector<uint8_t> buffer(length);
  // Short packets are allowed, so a device that returns fewer than length bytes still completes,
  // and the count it gives is used at the copy below.
  auto t = NewTransfer(d, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK);
  t->byStack = true;
  t->internalDone = [] {};
  std::shared_ptr<Transfer> keep = t;
  SubmitDefaultControl("enumeration", d, t, raw, buffer.data(), lk);
  // The wait releases lk until the transfer is delivered or cancelled, so the caller must hold lk
  // and must not be the worker that runs the transfer.
  g_doneCv.wait(lk, [&] { return keep->delivered || keep->state == TState::Cancelled; });
  if (keep->state != TState::Completed || keep->error != USB_NO_ERROR) return false;
  // Only the bytes the transfer reports are kept, which may be fewer than length.
  out.assign(buffer.begin(), buffer.begin() + keep->bytes);
  return true;
}

// Parses one configuration into records; false when the bytes are malformed.
bool ParseConfiguration(Device& d, std::vector<uint8_t> bytes, std::string& why) {
  if (bytes.size() < 9 || bytes[0] < 9 || bytes[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    why = "bad configuration descriptor";
    return false;
  }
  // wTotalLength, little-endian; any bytes beyond it are dropped by the resize below.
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
  // Attaches a descriptor that is neither interface nor endpoint to the record in effect: the
  // configuration before the first interface, then the latest interface until it has an endpoint,
  // then the latest endpoint. A span grows only over bytes directly after it, so a non-adjacent
  // descriptor is left out.
  auto extend = [&](Span& s, size_t off, size_t len) {
    if (s.len == 0) s.off = off;
    if (s.off + s.len == off) s.len += len;  // only a contiguous run counts
  };
  // Walks descriptors by bLength; with a 9-byte configuration, an interface at 9 and an endpoint
  // at 18, pos goes 9, 18, 25.
  while (pos < total) {
    const size_t len = bytes[pos];
    // A bLength below 2 would stall or misread the walk, and one past total would read beyond the
    // descriptor set.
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
      // Only the standard 9 bytes are copied and bLength is forced to 9, so a longer descriptor
      // cannot spill into the record.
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
      // Endpoint number 0 belongs to the default pipe, and a wMaxPacketSize of 0 could never move
      // data.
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
  // Each alternate setting is its own entry here, so its bNumEndpoints must equal the endpoints
  // that followed it.
  for (const IfInfo& i : ifs) {
    if (i.eps.size() != i.desc.bNumEndpoints) {
      why = "interface " + std::to_string(i.desc.bInterfaceNumber) + " lists " +
            std::to_string(i.desc.bNumEndpoints) + " endpoints but has " +
            std::to_string(i.eps.size());
      return false;
    }
  }
  // The records built below point into this stored copy through base, so it must stay in d as long
  // as they do.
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

}  // namespace

bool Enumerate(const std::shared_ptr<Device>& d, Lock& lk, std::string& why) {
  std::vector<uint8_t> dev;
  // Request 6 is GET_DESCRIPTOR; wValue 0x0100 is descriptor type 1, index 0.
  if (!StackControlIn(d, 6, 0x0100, 18, dev, lk)) {
    why = "GET_DESCRIPTOR (device) failed";
    return false;
  }
  // Byte 17 is bNumConfigurations and byte 7 is bMaxPacketSize0; neither may be 0.
  if (dev.size() != 18 || dev[0] != 18 || dev[1] != USB_DEVICE_DESCRIPTOR_TYPE || dev[17] == 0 ||
      dev[7] == 0) {
    why = "bad device descriptor";
    return false;
  }
  memcpy(&d->info.Descriptor, dev.data(), 18);
  for (uint8_t i = 0; i < dev[17]; i++) {
    // The full length is asked for at once; the model's bytes say how long.
    auto model = d->model;
    // The model is called without the lock, through a copy of the pointer taken while it was held.
    lk.unlock();
    std::vector<uint8_t> bytes = model->ConfigurationDescriptor(i);
    lk.lock();
    // With model bytes 0x20 0x00 at offsets 2 and 3 the request asks 32 bytes; a model giving
    // fewer than 4 bytes gets a 9-byte request.
    const uint16_t total = bytes.size() >= 4 ? (uint16_t)(bytes[2] | (bytes[3] << 8)) : 9;
    std::vector<uint8_t> cfg;
    if (!StackControlIn(d, 6, (uint16_t)(0x0200 | i), total, cfg, lk)) {
      why = "GET_DESCRIPTOR (configuration " + std::to_string(i) + ") failed";
      return false;
    }
    // On failure, configurations parsed before this one stay in d.
    if (!ParseConfiguration(*d, std::move(cfg), why)) return false;
  }
  d->info.dwCount = sizeof(USB_DEVICE);
  d->info.lpConfigs = d->configs.data();
  // The first configuration is taken as active.
  d->info.lpActiveConfig = d->configs.data();
  // emplace keeps an existing entry, so an interface listed with several alternate settings keeps
  // setting 0.
  for (const USB_INTERFACE& r : d->interfaces[0]) d->activeAlt.emplace(r.Descriptor.bInterfaceNumber, 0);
  RebuildEndpoints(*d);
  return true;
}

// A device whose bulk endpoints take 512-byte packets runs at high speed.
bool HasHighSpeedBulk(const Device& d) {
  for (const auto& cfg : d.interfaces) {
    for (const USB_INTERFACE& r : cfg) {
      // bNumEndpoints was checked against the parsed endpoints, so lpEndpoints has this many
      // entries.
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

}  // namespace usbhost::internal
