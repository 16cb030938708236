// Enumeration at plug-in: the records built from the model's descriptors,
// the capture observer's view of it and of later transfers, and hostile
// descriptor bytes.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "platform/kernel/kernel_host.h"
#include "platform/usbhost/usbhost_host.h"
#include "sim/scripted_device.h"
#include "tests/platform/usbhost/stack_test_util.h"

using usbtest::Completion;

namespace {

// An observed event plus its own copy of the bytes that e.data pointed at; the stored copy clears
// e.data itself.
struct Event {
  usbhost::TransferEvent e;
  std::vector<uint8_t> data;
};

// Records every event it is given and lets the test body drain them with Take; the mutex guards
// the list between callbacks and Take.
class Capture : public usbhost::TransferObserver {
 public:
  void OnTransferEvent(const usbhost::TransferEvent& e) override {
    std::lock_guard<std::mutex> g(mu);
    // Copy dataLength bytes at callback time, then null the stored pointer so nothing later reads
    // through the observer's pointer.
    Event ev{e, std::vector<uint8_t>(e.data, e.data + e.dataLength)};
    ev.e.data = nullptr;
    events.push_back(ev);
  }
  // Hands back every event since the previous Take and leaves the list empty, so each Take sees
  // only what happened in between.
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Event> v;
    v.swap(events);
    return v;
  }

 private:
  std::mutex mu;
  std::vector<Event> events;
};

// Interface 0 carries a class-specific descriptor after it and after its
// interrupt endpoint.
sim::DeviceSpec SpecWithExtras() {
  sim::DeviceSpec s = usbtest::TestSpec();
  // Five bytes whose first byte is the length 5 and whose second is the type 0x24; the records
  // test reads back both.
  s.interfaces[0].extra = {5, 0x24, 0x00, 0x10, 0x01};
  // These go on endpoints[2], the interrupt endpoint 0x83 of interface 0, and the records test
  // expects them only on that endpoint's record.
  s.interfaces[0].endpoints[2].extra = {4, 0x25, 0x01, 0x02};
  return s;
}

class EnumerationTest : public ::testing::Test {
 protected:
  void SetUp() override { usbhost::Initialize(); }
  // Clear the observer before Shutdown, because the capture is a local of the test body and is
  // already gone when TearDown runs.
  void TearDown() override {
    usbhost::SetTransferObserver(nullptr);
    usbhost::Shutdown();
  }
};

// The records: every alternate setting a record in descriptor order, each
// endpoint record and the class-specific bytes found where they were.
TEST_F(EnumerationTest, RecordsFromDescriptors) {
  auto dev = sim::ScriptedDevice::Create(SpecWithExtras());
  usbhost::PlugOptions o;
  // No driver attaches, so only the records built at enumeration are looked at.
  o.attachDriver = false;
  usbhost::DeviceId id = dev->PlugIn(o);
  ASSERT_NE(id, 0u);
  LPCUSB_FUNCS f = usbhost::FunctionTable();
  LPCUSB_DEVICE info = f->lpGetDeviceInfo(usbhost::DeviceHandle(id));
  ASSERT_NE(info, nullptr);
  // dwCount holds the record's own size, and the same check is made below for each record type.
  EXPECT_EQ(info->dwCount, sizeof(USB_DEVICE));
  EXPECT_EQ(info->Descriptor.idVendor, 0x1234);
  EXPECT_EQ(info->Descriptor.idProduct, 0x5678);
  LPCUSB_CONFIGURATION cfg = info->lpActiveConfig;
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->Descriptor.bNumInterfaces, 2);
  // There are two interface numbers but three records, because interface 1 has alternate settings
  // 0 and 1 and each gets a record, in the order of the numbers table.
  ASSERT_EQ(cfg->dwNumInterfaces, 3u);
  const uint8_t numbers[3][2] = {{0, 0}, {1, 0}, {1, 1}};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(cfg->lpInterfaces[i].dwCount, sizeof(USB_INTERFACE));
    EXPECT_EQ(cfg->lpInterfaces[i].Descriptor.bInterfaceNumber, numbers[i][0]);
    EXPECT_EQ(cfg->lpInterfaces[i].Descriptor.bAlternateSetting, numbers[i][1]);
  }
  const USB_INTERFACE& i0 = cfg->lpInterfaces[0];
  ASSERT_EQ(i0.Descriptor.bNumEndpoints, 3);
  ASSERT_NE(i0.lpEndpoints, nullptr);
  const uint8_t addrs[3] = {0x81, 0x02, 0x83};
  for (int e = 0; e < 3; e++) {
    EXPECT_EQ(i0.lpEndpoints[e].dwCount, sizeof(USB_ENDPOINT));
    EXPECT_EQ(i0.lpEndpoints[e].Descriptor.bEndpointAddress, addrs[e]);
  }
  EXPECT_EQ(i0.lpEndpoints[2].Descriptor.bmAttributes, 3);
  EXPECT_EQ(i0.lpEndpoints[2].Descriptor.wMaxPacketSize, 16);
  EXPECT_EQ(i0.lpEndpoints[2].Descriptor.bInterval, 8);
  // The interface's extra bytes come through with their full length 5 and type byte 0x24, while
  // endpoint 0, which had none, gets a null pointer.
  ASSERT_EQ(i0.dwExtendedLength, 5u);
  EXPECT_EQ(((const uint8_t*)i0.lpvExtended)[1], 0x24);
  EXPECT_EQ(i0.lpEndpoints[0].lpvExtended, nullptr);
  ASSERT_EQ(i0.lpEndpoints[2].dwExtendedLength, 4u);
  EXPECT_EQ(((const uint8_t*)i0.lpEndpoints[2].lpvExtended)[1], 0x25);
  // Interface 1 setting 0 has no endpoints, so its array is null rather than empty; setting 1
  // carries endpoint 0x84.
  EXPECT_EQ(cfg->lpInterfaces[1].lpEndpoints, nullptr);
  EXPECT_EQ(cfg->lpInterfaces[2].lpEndpoints[0].Descriptor.bEndpointAddress, 0x84);
}

// A capture sees the enumeration first (device descriptor, then the whole
// configuration), then each transfer as a submission and a completion with
// the same id, data travelling in the right direction.
TEST_F(EnumerationTest, ObserverSeesEnumerationAndTransfers) {
  Capture cap;
  usbhost::SetTransferObserver(&cap);
  auto dev = sim::ScriptedDevice::Create(SpecWithExtras());
  usbhost::PlugOptions o;
  o.attachDriver = false;
  // Bus 3 is expected back in the bus field of every enumeration event.
  o.bus = 3;
  usbhost::DeviceId id = dev->PlugIn(o);
  ASSERT_NE(id, 0u);
  // The bytes the model serves, built the same way, to compare with the completion data.
  const std::vector<uint8_t> devDesc = sim::BuildDeviceDescriptor(dev->Spec());
  const std::vector<uint8_t> cfgDesc = sim::BuildConfigurationDescriptor(dev->Spec());

  std::vector<Event> ev = cap.Take();
  // Enumeration makes exactly two requests, each a submission and then a completion: the device
  // descriptor at 0 and 1, the configuration at 2 and 3.
  ASSERT_EQ(ev.size(), 4u);
  const uint8_t getDevice[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  // The configuration request asks for cfgDesc.size() bytes, which is the whole configuration in
  // one read.
  const uint8_t getConfig[8] = {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, (uint8_t)cfgDesc.size(), 0x00};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    // Even indexes are submissions with status -115 and odd ones are completions with status 0.
    EXPECT_EQ(ev[i].e.event, i % 2 ? 'C' : 'S');
    EXPECT_EQ(ev[i].e.type, 2);
    EXPECT_EQ(ev[i].e.endpoint, 0x80);
    EXPECT_EQ(ev[i].e.bus, 3);
    EXPECT_EQ(ev[i].e.deviceAddress, usbhost::DeviceAddress(id));
    EXPECT_EQ(ev[i].e.status, i % 2 ? 0 : -115);
  }
  // Events pair by id: each submission shares its id with its completion, and the two requests
  // have different ids.
  EXPECT_EQ(ev[0].e.id, ev[1].e.id);
  EXPECT_EQ(ev[2].e.id, ev[3].e.id);
  EXPECT_NE(ev[0].e.id, ev[2].e.id);
  EXPECT_TRUE(ev[0].e.hasSetup);
  EXPECT_EQ(memcmp(ev[0].e.setup, getDevice, 8), 0);
  EXPECT_EQ(memcmp(ev[2].e.setup, getConfig, 8), 0);
  // An IN submission carries no bytes, and the descriptor bytes arrive with the completion.
  EXPECT_TRUE(ev[0].data.empty());
  EXPECT_EQ(ev[1].data, devDesc);
  EXPECT_EQ(ev[3].data, cfgDesc);
  EXPECT_EQ(ev[3].e.length, cfgDesc.size());

  LPCUSB_FUNCS f = usbhost::FunctionTable();
  USB_HANDLE h = usbhost::DeviceHandle(id);
  USB_ENDPOINT_DESCRIPTOR out = usbtest::Endpoint(0x02, 2, 64);
  USB_ENDPOINT_DESCRIPTOR in = usbtest::Endpoint(0x81, 2, 64);
  USB_ENDPOINT_DESCRIPTOR irq = usbtest::Endpoint(0x83, 3, 16, 8);
  // Pipes for the bulk OUT, bulk IN and interrupt IN endpoints of interface 0.
  USB_PIPE po = f->lpOpenPipe(h, &out), pi = f->lpOpenPipe(h, &in), pq = f->lpOpenPipe(h, &irq);
  uint8_t data[3] = {'A', 'T', '\r'};
  Completion c1, c2;
  // t1 writes three bytes, and t2 reads up to 64 but, with USB_SHORT_TRANSFER_OK, can complete on
  // the two-byte reply.
  USB_TRANSFER t1 = f->lpIssueBulkTransfer(po, Completion::Routine, &c1, USB_NO_WAIT, 3, data, 0);
  uint8_t buf[64];
  USB_TRANSFER t2 = f->lpIssueBulkTransfer(
      pi, Completion::Routine, &c2, USB_IN_TRANSFER | USB_NO_WAIT | USB_SHORT_TRANSFER_OK, 64, buf, 0);
  // The reply is queued only after t2 is issued, so t2 has to wait for it.
  dev->QueueIn(0x81, {'O', 'K'});
  ASSERT_TRUE(c1.Wait() && c2.Wait());
  // t3 has no callback and nothing is ever queued on 0x83, so it is still pending when it is
  // closed below.
  USB_TRANSFER t3 = f->lpIssueInterruptTransfer(pq, nullptr, nullptr, USB_IN_TRANSFER | USB_NO_WAIT,
                                                16, buf, 0);
  // Closing t3 ends it in flight, while t1 and t2 have already completed by the Wait above.
  f->lpCloseTransfer(t3);
  f->lpCloseTransfer(t1);
  f->lpCloseTransfer(t2);

  ev = cap.Take();
  // Looks events up by kind and endpoint rather than by position, so ordering across endpoints
  // does not matter; it returns the first match or null.
  auto find = [&](char kind, uint8_t ep) -> const Event* {
    for (const Event& x : ev) {
      if (x.e.event == kind && x.e.endpoint == ep) return &x;
    }
    return nullptr;
  };
  const Event* so = find('S', 0x02);
  const Event* co = find('C', 0x02);
  const Event* si = find('S', 0x81);
  const Event* ci = find('C', 0x81);
  const Event* cq = find('C', 0x83);
  ASSERT_TRUE(so && co && si && ci && cq);
  EXPECT_EQ(so->e.type, 3);
  EXPECT_FALSE(so->e.hasSetup);
  // For OUT the bytes travel with the submission, and the completion reports only the length
  // moved.
  EXPECT_EQ(so->data, std::vector<uint8_t>(data, data + 3));
  EXPECT_EQ(co->e.id, so->e.id);
  EXPECT_EQ(co->e.length, 3u);
  EXPECT_TRUE(co->data.empty());
  // For IN it is the reverse: the submission gives the buffer size 64, and the completion carries
  // the two bytes received.
  EXPECT_EQ(si->e.length, 64u);
  EXPECT_TRUE(si->data.empty());
  EXPECT_EQ(ci->data, (std::vector<uint8_t>{'O', 'K'}));
  EXPECT_EQ(ci->e.length, 2u);
  // Closing the pending interrupt transfer yields a completion with status -2, and its interval 8
  // comes from the descriptor passed to lpOpenPipe.
  EXPECT_EQ(cq->e.status, -2) << "closed in flight";
  EXPECT_EQ(cq->e.type, 1);
  EXPECT_EQ(cq->e.interval, 8u);
  for (USB_PIPE p : {po, pi, pq}) f->lpClosePipe(p);
}

// A model that hands out fixed descriptor bytes.
class RawModel : public usbhost::DeviceModel {
 public:
  // Serves the same configuration bytes whatever index is asked for, so every configuration
  // request gets the given copy.
  RawModel(std::vector<uint8_t> dev, std::vector<uint8_t> cfg) : m_dev(dev), m_cfg(cfg) {}
  std::vector<uint8_t> DeviceDescriptor() override { return m_dev; }
  std::vector<uint8_t> ConfigurationDescriptor(uint8_t) override { return m_cfg; }

 private:
  std::vector<uint8_t> m_dev, m_cfg;
};

// Hostile descriptor bytes: a plug-in either fails or gives records whose
// endpoint arrays hold exactly bNumEndpoints entries.
TEST_F(EnumerationTest, MalformedDescriptorsAreRefusedOrSound) {
  const sim::DeviceSpec spec = SpecWithExtras();
  const std::vector<uint8_t> dev = sim::BuildDeviceDescriptor(spec);
  const std::vector<uint8_t> cfg = sim::BuildConfigurationDescriptor(spec);

  std::vector<uint8_t> wrongCount = cfg;
  wrongCount[9 + 4] = 4;  // interface 0 claims four endpoints
  std::vector<uint8_t> overrun = cfg;
  // Offset 9 is the first byte after the 9-byte configuration header, which is interface 0's
  // descriptor length, now claiming 200 bytes.
  overrun[9] = 200;
  std::vector<uint8_t> shortTotal = cfg;
  // Byte 2 is the low byte of the configuration's total length, set to ten more than the number of
  // bytes actually served.
  shortTotal[2] = (uint8_t)(cfg.size() + 10);
  for (const auto& bad : {wrongCount, overrun, shortTotal}) {
    // Each of the three must be refused outright, with PlugIn returning 0 under default options.
    EXPECT_EQ(usbhost::PlugIn(std::make_shared<RawModel>(dev, bad)), 0u);
  }

  // The fixed seed makes every run try the same 300 mutations.
  std::mt19937 rng(20080527);
  int plugged = 0;
  for (int round = 0; round < 300; round++) {
    std::vector<uint8_t> c = cfg;
    // Each round overwrites one to four random bytes, and one round in four also truncates the
    // copy to a random shorter length, possibly zero.
    const int flips = 1 + (int)(rng() % 4);
    for (int i = 0; i < flips; i++) c[rng() % c.size()] = (uint8_t)rng();
    if (rng() % 4 == 0) c.resize(rng() % c.size());
    usbhost::PlugOptions o;
    o.attachDriver = false;
    usbhost::DeviceId id = usbhost::PlugIn(std::make_shared<RawModel>(dev, c), o);
    // A refused plug-in is acceptable here, and only accepted devices are checked.
    if (!id) continue;
    plugged++;
    LPCUSB_DEVICE info = usbhost::FunctionTable()->lpGetDeviceInfo(usbhost::DeviceHandle(id));
    ASSERT_NE(info, nullptr);
    const USB_CONFIGURATION* conf = info->lpActiveConfig;
    for (DWORD i = 0; i < conf->dwNumInterfaces; i++) {
      const USB_INTERFACE& r = conf->lpInterfaces[i];
      // A record has an endpoint array exactly when it declares endpoints, and every entry in that
      // array must be an endpoint descriptor.
      ASSERT_EQ(r.lpEndpoints == nullptr, r.Descriptor.bNumEndpoints == 0);
      for (DWORD e = 0; e < r.Descriptor.bNumEndpoints; e++) {
        EXPECT_EQ(r.lpEndpoints[e].Descriptor.bDescriptorType, USB_ENDPOINT_DESCRIPTOR_TYPE);
      }
    }
    // Each accepted device is unplugged so the next round starts without it.
    usbhost::Unplug(id);
  }
  EXPECT_GT(plugged, 0) << "no mutation survived: the check proves nothing";
}

}  // namespace
