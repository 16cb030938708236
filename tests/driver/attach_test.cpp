// Interface selection, attach, the close-device notification and the
// device object's lifetime.
#include <strsafe.h>

#include <vector>

#include "driver/usbserdevice.h"
#include "tests/driver/driver_test.h"

using fake::Entry;
using fake::InterfaceSpec;
using fake::ModemInterface;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char16_t kDriverId[] = u"KAVOR_USBSER";

std::u16string PortKey(int i) {
  return u"Drivers\\USB\\ClientDrivers\\KAVOR_USBSER" + std::u16string(1, char16_t(u'0' + i));
}

InterfaceSpec MassStorage(UCHAR number, UCHAR alternate) {
  return InterfaceSpec{number, alternate, {{0x8A, 2}, {0x0B, 2}}, 0x08, 0x06, 0x50};
}

std::vector<std::u16string> ActivatedKeys() {
  std::vector<std::u16string> keys;
  for (const fake_devmgr::Activation& a : fake_devmgr::Activations()) keys.push_back(a.key);
  return keys;
}

class DriverAttachTest : public DriverTest {
 protected:
  // A device object as the attach export builds it; the test owns the
  // notification's reference until Notify or Release.
  UsbSerClientDevice* NewDevice(LPCUSB_INTERFACE given = nullptr, LPCWSTR id = kDriverId) {
    return new UsbSerClientDevice(usb.Device(), usb.Funcs(), given, id);
  }
};

struct InterfaceCase {
  const char* name;
  InterfaceSpec spec;
  bool accepted;
};
// Cases print as their name.
void PrintTo(const InterfaceCase& c, std::ostream* os) { *os << c.name; }


class DriverInterfaceTest : public DriverTest, public ::testing::WithParamInterface<InterfaceCase> {};

}  // namespace

// The interface test: vendor-specific triple, 2 or 3 endpoints, a bulk IN
// and a bulk OUT; only accepted records go into the table.
TEST_P(DriverInterfaceTest, AcceptsOnlyVendorDataInterfaces) {
  usb.SetInterfaces({GetParam().spec});
  UsbSerClientDevice device(usb.Device(), usb.Funcs(), nullptr, kDriverId);
  EXPECT_EQ(device.IsSupportedInterface(usb.Interface(0)), GetParam().accepted ? TRUE : FALSE);
  EXPECT_EQ(device.m_tableCount, GetParam().accepted ? 1u : 0u);
  EXPECT_EQ(device.m_interfaceTable[0], GetParam().accepted ? usb.Interface(0) : nullptr);
  EXPECT_EQ(device.HasSupportedInterface(), GetParam().accepted ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverInterfaceTest,
    ::testing::Values(
        InterfaceCase{"BulkInBulkOutInterruptIn", ModemInterface(0), true},
        InterfaceCase{"BulkInBulkOut", {0, 0, {{0x81, 2}, {0x02, 2}}}, true},
        InterfaceCase{"BulkOutFirst", {0, 0, {{0x02, 2}, {0x81, 2}}}, true},
        InterfaceCase{"SecondBulkIn", {0, 0, {{0x81, 2}, {0x02, 2}, {0x83, 2}}}, true},
        InterfaceCase{"OneEndpointDeclared", {0, 0, {{0x81, 2}, {0x02, 2}}, 0xFF, 0xFF, 0xFF, 1},
                      false},
        InterfaceCase{"FourEndpoints", {0, 0, {{0x81, 2}, {0x02, 2}, {0x83, 3}, {0x84, 3}}},
                      false},
        InterfaceCase{"SubclassCdc", {0, 0, {{0x81, 2}, {0x02, 2}}, 0xFF, 0x02, 0xFF}, false},
        InterfaceCase{"ClassCdcData", {0, 0, {{0x81, 2}, {0x02, 2}}, 0x0A, 0xFF, 0xFF}, false},
        InterfaceCase{"ProtocolNotVendor", {0, 0, {{0x81, 2}, {0x02, 2}}, 0xFF, 0xFF, 0x01},
                      false},
        InterfaceCase{"TwoBulkInNoBulkOut", {0, 0, {{0x81, 2}, {0x82, 2}, {0x83, 3}}}, false},
        InterfaceCase{"InterruptOutIsNotBulkOut", {0, 0, {{0x81, 2}, {0x02, 3}}}, false},
        InterfaceCase{"IsochronousPair", {0, 0, {{0x81, 1}, {0x02, 1}}}, false},
        InterfaceCase{"NoEndpointRecords", {0, 0, {}, 0xFF, 0xFF, 0xFF, 2}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The modem's configuration: three data interfaces take table entries and
// ports 0, 1, 2 in configuration order; the mass-storage interface goes to
// the generic driver once (its alternate-0 record only).
TEST_F(DriverAttachTest, ModemConfigurationActivatesThreePortsAndLoadsGenericOnce) {
  usb.SetInterfaces({ModemInterface(0), ModemInterface(1), ModemInterface(2), MassStorage(3, 0),
                     MassStorage(3, 1)});
  UsbSerClientDevice* device = NewDevice();
  ASSERT_TRUE(device->Attach());

  EXPECT_EQ(device->m_tableCount, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(device->m_interfaceTable[i], usb.Interface(i));
  EXPECT_EQ(device->m_interfaceTable[3], nullptr);
  EXPECT_EQ(device->m_selectedCount, 3u);

  std::vector<fake::Call> generic = usb.Calls(Entry::LoadGenericInterfaceDriver);
  ASSERT_EQ(generic.size(), 1u);
  EXPECT_EQ(generic[0].interface, usb.Interface(3));

  // Prepared interfaces: newest first, each with its endpoints in reverse
  // record order.
  std::vector<UCHAR> numbers;
  for (UsbClientInterface* i = device->m_interfaceList; i != nullptr; i = i->m_next) {
    numbers.push_back(i->m_record.Descriptor.bInterfaceNumber);
    std::vector<UCHAR> addresses;
    for (UsbClientEndpoint* e = i->m_endpointList; e != nullptr; e = e->m_next) {
      addresses.push_back(e->m_record.Descriptor.bEndpointAddress);
    }
    UCHAR base = static_cast<UCHAR>(1 + i->m_record.Descriptor.bInterfaceNumber * 3);
    EXPECT_THAT(addresses, ElementsAre(0x80 | (base + 2), base + 1, 0x80 | base));
  }
  EXPECT_THAT(numbers, ElementsAre(2, 1, 0));

  EXPECT_THAT(ActivatedKeys(), ElementsAre(PortKey(0), PortKey(1), PortKey(2)));
  for (const fake_devmgr::Activation& a : fake_devmgr::Activations()) {
    EXPECT_EQ(a.clientInfo, static_cast<UsbClientDevice*>(device));
  }
  EXPECT_EQ(device->m_portCount, 3u);

  std::vector<fake::Call> registered = usb.Calls(Entry::RegisterNotification);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].context, static_cast<UsbClientDevice*>(device));
  EXPECT_EQ(usb.Count(Entry::UnRegisterNotification), 0u);
  EXPECT_EQ(usb.Count(Entry::SetInterface), 0u);

  std::vector<HANDLE> handles(device->m_portHandles, device->m_portHandles + 3);
  EXPECT_TRUE(usb.Notify(USB_CLOSE_DEVICE));
  EXPECT_EQ(fake_devmgr::Deactivations(), handles);
}

// A refused interface between accepted ones is skipped, not counted.
TEST_F(DriverAttachTest, RefusedInterfaceBetweenAcceptedOnesKeepsTableInOrder) {
  InterfaceSpec cdc = ModemInterface(1);
  cdc.subclass = 0x02;
  usb.SetInterfaces({ModemInterface(0), cdc, ModemInterface(2), ModemInterface(3)});
  UsbSerClientDevice* device = NewDevice();
  ASSERT_TRUE(device->Attach());
  EXPECT_EQ(device->m_interfaceTable[0], usb.Interface(0));
  EXPECT_EQ(device->m_interfaceTable[1], usb.Interface(2));
  EXPECT_EQ(device->m_interfaceTable[2], usb.Interface(3));
  std::vector<fake::Call> generic = usb.Calls(Entry::LoadGenericInterfaceDriver);
  ASSERT_EQ(generic.size(), 1u);
  EXPECT_EQ(generic[0].interface, usb.Interface(1));
  EXPECT_THAT(ActivatedKeys(), ElementsAre(PortKey(0), PortKey(1), PortKey(2)));
  usb.Notify(USB_CLOSE_DEVICE);
}

// Twelve accepted interfaces: ten table entries and ten port keys, all
// twelve prepared.
TEST_F(DriverAttachTest, MoreThanTenAcceptedInterfacesActivateTenPorts) {
  std::vector<InterfaceSpec> interfaces;
  for (UCHAR i = 0; i < 12; ++i) interfaces.push_back(ModemInterface(i));
  usb.SetInterfaces(interfaces);
  UsbSerClientDevice* device = NewDevice();
  ASSERT_TRUE(device->Attach());
  EXPECT_EQ(device->m_tableCount, 10u);
  EXPECT_EQ(device->m_selectedCount, 12u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(device->m_interfaceTable[i], usb.Interface(i));
  std::vector<std::u16string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back(PortKey(i));
  EXPECT_EQ(ActivatedKeys(), expected);
  int prepared = 0;
  for (UsbClientInterface* i = device->m_interfaceList; i != nullptr; i = i->m_next) ++prepared;
  EXPECT_EQ(prepared, 12);
  EXPECT_EQ(device->m_portCount, 10u);
  usb.Notify(USB_CLOSE_DEVICE);
  EXPECT_EQ(fake_devmgr::Deactivations().size(), 10u);
}

// Nothing accepted: no port, no generic driver, no registration.
TEST_F(DriverAttachTest, NoAcceptedInterfaceFailsWithNothingLeftBehind) {
  usb.SetInterfaces({MassStorage(0, 0)});
  UsbSerClientDevice* device = NewDevice();
  EXPECT_FALSE(device->Attach());
  EXPECT_EQ(usb.Count(Entry::LoadGenericInterfaceDriver), 0u);
  EXPECT_EQ(usb.Count(Entry::RegisterNotification), 0u);
  EXPECT_TRUE(fake_devmgr::Activations().empty());
  device->Release();
}

// Selection failures before any port: no device info, or registration
// refused.
TEST_F(DriverAttachTest, SelectionOrRegistrationFailureActivatesNothing) {
  usb.SetInterfaces({ModemInterface(0)});
  for (int failure = 0; failure < 2; ++failure) {
    SCOPED_TRACE(failure == 0 ? "device info" : "registration");
    fake_devmgr::Reset();
    usb.failGetDeviceInfo = failure == 0;
    usb.failRegisterNotification = failure == 1;
    UsbSerClientDevice* device = NewDevice();
    EXPECT_FALSE(device->Attach());
    EXPECT_TRUE(fake_devmgr::Activations().empty());
    device->Release();
  }
  EXPECT_EQ(usb.Count(Entry::UnRegisterNotification), 0u);
}

// A key that fails to activate is skipped; the next port takes the next
// free slot, and close deactivates exactly the activated ones.
TEST_F(DriverAttachTest, FailedActivationIsSkippedAndSlotsFillFromTheFront) {
  usb.SetInterfaces({ModemInterface(0), ModemInterface(1), ModemInterface(2)});
  fake_devmgr::FailKeys({PortKey(0)});
  UsbSerClientDevice* device = NewDevice();
  ASSERT_TRUE(device->Attach());
  std::vector<fake_devmgr::Activation> activations = fake_devmgr::Activations();
  ASSERT_EQ(activations.size(), 3u);
  EXPECT_EQ(device->m_portCount, 2u);
  EXPECT_EQ(device->m_portHandles[0], activations[1].handle);
  EXPECT_EQ(device->m_portHandles[1], activations[2].handle);
  EXPECT_EQ(device->m_portHandles[2], nullptr);
  usb.Notify(USB_CLOSE_DEVICE);
  EXPECT_THAT(fake_devmgr::Deactivations(), ElementsAre(activations[1].handle, activations[2].handle));
}

// No port at all: the notification routine is withdrawn with the same
// routine and context before the object goes.
TEST_F(DriverAttachTest, AllActivationsFailingWithdrawsTheNotification) {
  usb.SetInterfaces({ModemInterface(0), ModemInterface(1)});
  fake_devmgr::FailKeys({PortKey(0), PortKey(1)});
  UsbSerClientDevice* device = NewDevice();
  EXPECT_FALSE(device->Attach());
  std::vector<fake::Call> registered = usb.Calls(Entry::RegisterNotification);
  std::vector<fake::Call> withdrawn = usb.Calls(Entry::UnRegisterNotification);
  ASSERT_EQ(registered.size(), 1u);
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0].routine, registered[0].routine);
  EXPECT_EQ(withdrawn[0].context, registered[0].context);
  EXPECT_FALSE(usb.Notify(USB_CLOSE_DEVICE)) << "routine still registered";
  device->Release();
}

// Port keys must fit their 70-character buffer: an id of 42 characters
// works, one of 43 is refused before anything is selected or activated; no
// id at all is refused too.
TEST_F(DriverAttachTest, DriverIdWhosePortKeyWouldNotFitIsRefused) {
  usb.SetInterfaces({ModemInterface(0)});
  std::u16string fits(42, u'A');
  std::u16string tooLong(43, u'A');
  struct {
    const char16_t* id;
    bool attached;
  } cases[] = {{fits.c_str(), true}, {tooLong.c_str(), false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id == nullptr ? 0 : std::char_traits<char16_t>::length(c.id));
    fake_devmgr::Reset();
    size_t registrations = usb.Count(Entry::RegisterNotification);
    size_t infos = usb.Count(Entry::GetDeviceInfo);
    UsbSerClientDevice* device = NewDevice(nullptr, c.id);
    EXPECT_EQ(device->Attach(), c.attached ? TRUE : FALSE);
    if (c.attached) {
      ASSERT_EQ(fake_devmgr::Activations().size(), 1u);
      EXPECT_EQ(fake_devmgr::Activations()[0].key,
                u"Drivers\\USB\\ClientDrivers\\" + fits + u"0");
      usb.Notify(USB_CLOSE_DEVICE);
    } else {
      EXPECT_TRUE(fake_devmgr::Activations().empty());
      EXPECT_EQ(usb.Count(Entry::GetDeviceInfo), infos);
      EXPECT_EQ(usb.Count(Entry::RegisterNotification), registrations);
      device->Release();
    }
  }
}

// An accepted interface in a non-zero alternate setting is selected with
// set-interface first; a set-interface that times out (2000 ms) does not
// stop its preparation, and its transfer is closed.
TEST_F(DriverAttachTest, AlternateSettingIsSetBeforePreparationEvenWhenItTimesOut) {
  usb.SetInterfaces({ModemInterface(0, 2)});
  usb.manual.insert(Entry::SetInterface);
  UsbSerClientDevice* device = NewDevice();
  DWORD start = GetTickCount();
  ASSERT_TRUE(device->Attach());
  EXPECT_GE(GetTickCount() - start, 1900u);
  std::vector<fake::Call> set = usb.Calls(Entry::SetInterface);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].arg1, 0u);
  EXPECT_EQ(set[0].arg2, 2u);
  EXPECT_EQ(set[0].flags, USB_NO_WAIT);
  EXPECT_FALSE(usb.IsOpen(set[0].transfer));
  ASSERT_NE(device->m_interfaceList, nullptr);
  EXPECT_EQ(device->m_interfaceList->m_record.Descriptor.bAlternateSetting, 2);
  usb.Notify(USB_CLOSE_DEVICE);
}

// The interface handed over alone: tested, traced at level 4 with its own
// text, prepared as the only port.
TEST_F(DriverAttachTest, GivenInterfaceIsTheOnlyCandidate) {
  usb.SetInterfaces({ModemInterface(0), ModemInterface(5, 0)});
  g_dwTraceLevel = TRACE_LEVEL_INFO;
  UsbSerClientDevice* device = NewDevice(usb.Interface(1));
  ASSERT_TRUE(device->Attach());
  EXPECT_EQ(device->m_selectedCount, 1u);
  EXPECT_EQ(device->m_interfaceTable[0], usb.Interface(1));
  EXPECT_EQ(usb.Count(Entry::GetDeviceInfo), 0u);
  EXPECT_THAT(ActivatedKeys(), ElementsAre(PortKey(0)));
  EXPECT_EQ(Output(),
            "(InterfaceOnly): Found Supported Interface (bInterfaceNumber=5,bAlternateSetting=0"
            "\r\n");
  usb.Notify(USB_CLOSE_DEVICE);

  InterfaceSpec refused = ModemInterface(0);
  refused.cls = 0x02;
  usb.SetInterfaces({refused});
  fake_devmgr::Reset();
  device = NewDevice(usb.Interface(0));
  EXPECT_FALSE(device->Attach());
  EXPECT_TRUE(fake_devmgr::Activations().empty());
  device->Release();
}

// Selection traces: each accepted interface at level 4, a failed generic
// driver at level 2; the failure does not fail the attach.
TEST_F(DriverAttachTest, SelectionTracesFollowTheLevel) {
  usb.SetInterfaces({ModemInterface(0), MassStorage(1, 0)});
  usb.failLoadGeneric = true;
  const std::string found = "Found Supported Interface (bInterfaceNumber=0,bAlternateSetting=0\r\n";
  const std::string generic = "Error: LoadGenericInterfaceDriver failed .\r\n";
  struct {
    DWORD level;
    std::string output;
  } cases[] = {{0, ""}, {TRACE_LEVEL_ERROR, generic}, {TRACE_LEVEL_INFO, found + generic}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    g_dwTraceLevel = c.level;
    kernel_host::ClearDebugOutput();
    usb.Replug();  // the device of the last round had its close notification
    UsbSerClientDevice* device = NewDevice();
    EXPECT_TRUE(device->Attach());
    EXPECT_EQ(Output(), c.output);
    usb.Notify(USB_CLOSE_DEVICE);
  }
}

// The export: the banner exactly, at any level, the entry and exit traces
// at level 6 only, TRUE always, the accept flag telling the outcome.
TEST_F(DriverAttachTest, ExportPrintsBannerAtAnyLevelAndReportsThroughTheAcceptFlag) {
  const std::string banner =
      "===========================\r\n"
      "kavor usbserial driver version:1.1\r\n"
      "build date: May 27 2008\r\n"
      "zerolengthneeded:0 \r\n"
      "max com port:10 \r\n"
      "===========================\r\n";
  struct {
    DWORD level;
    bool modem;
    std::string output;
    BOOL accepted;
  } cases[] = {
      {0, false, banner, FALSE},
      {TRACE_LEVEL_ERROR, false, banner, FALSE},
      {TRACE_LEVEL_FUNCTION, false, banner + "=>USBDeviceAttach\r\n<=USBDeviceAttach\r\n", FALSE},
      {TRACE_LEVEL_ERROR, true, banner, TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    usb.SetInterfaces(c.modem ? std::vector<InterfaceSpec>{ModemInterface(0)}
                              : std::vector<InterfaceSpec>{MassStorage(0, 0)});
    g_dwTraceLevel = c.level;
    kernel_host::ClearDebugOutput();
    BOOL accept = 0x0BADF00D;
    EXPECT_TRUE(USBDeviceAttach(usb.Device(), usb.Funcs(), nullptr, kDriverId, &accept, nullptr, 0));
    EXPECT_EQ(accept, c.accepted);
    EXPECT_EQ(Output(), c.output);
    if (c.modem) usb.Notify(USB_CLOSE_DEVICE);
  }
  // The declined device object is gone, the accepted one went with its
  // notification: the fixture checks that their events were closed.
}

// Notifications other than close-device leave the device attached.
TEST_F(DriverAttachTest, OtherNotificationCodesChangeNothing) {
  usb.SetInterfaces({ModemInterface(0)});
  UsbSerClientDevice* device = NewDevice();
  ASSERT_TRUE(device->Attach());
  long opened = HandlesOpened();
  EXPECT_TRUE(usb.Notify(2));
  EXPECT_TRUE(fake_devmgr::Deactivations().empty());
  EXPECT_EQ(HandlesOpened(), opened);
  EXPECT_EQ(device->m_portCount, 1u);
  EXPECT_TRUE(usb.Notify(USB_CLOSE_DEVICE));
  EXPECT_EQ(fake_devmgr::Deactivations().size(), 1u);
}

// Ports stopped after the deactivate call returns keep the device object:
// each started port holds a reference, and the object goes with the last.
TEST_F(DriverAttachTest, PortStoppedLateKeepsTheDeviceAlive) {
  usb.SetInterfaces({ModemInterface(0), ModemInterface(1)});
  std::vector<UsbClientDevice*> started;
  std::vector<HANDLE> stopLater;
  // The device manager starts a port inside the activate call; the port
  // takes its reference from "ClientInfo".
  fake_devmgr::OnActivate([&](LPVOID clientInfo) {
    UsbClientDevice* device = static_cast<UsbClientDevice*>(clientInfo);
    device->AddRef();
    started.push_back(device);
  });
  fake_devmgr::OnDeactivate([&](HANDLE handle) { stopLater.push_back(handle); });

  UsbSerClientDevice* device = NewDevice();
  ASSERT_TRUE(device->Attach());
  long opened = HandlesOpened();
  ASSERT_EQ(opened, 1) << "the device's event";
  ASSERT_EQ(started.size(), 2u);

  EXPECT_TRUE(usb.Notify(USB_CLOSE_DEVICE));
  EXPECT_EQ(stopLater.size(), 2u);
  // Still alive: a late port can still make its requests.
  EXPECT_EQ(HandlesOpened(), 1);
  EXPECT_TRUE(started[0]->CloseDeviceTransfer());
  EXPECT_EQ(started[0]->m_portCount, 0u);

  started[0]->Release();
  EXPECT_EQ(HandlesOpened(), 1);
  started[1]->Release();
  EXPECT_EQ(HandlesOpened(), 0) << "the last port's release frees the device";
}
