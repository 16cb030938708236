// The whole-system fixtures' end-of-run check, against runs that leave one
// thing behind each: it must name that thing and nothing else, and once the
// thing is undone (or allowed) the fixture's own teardown finds the run
// clean again.
#include <ceddk.h>

#include <cctype>
#include <functional>

#include "tests/e2e/com_fixture.h"

namespace {

using namespace e2e;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a case left behind, for its undo.
struct Scratch {
  // The fixture's own checks, held by reference, so that an Allow call made by an undo still
  // counts when the teardown runs its check.
  SystemChecks& checks;
  // The modem's device id, copied from m_id. The test sets m_id to 0 at the unplug, so the case
  // steps take the id from here.
  usbhost::DeviceId id = 0;
  HANDLE event = nullptr;
  HKEY key = nullptr;
  HMODULE library = nullptr;
  USB_PIPE pipe = nullptr;
  USB_TRANSFER transfer = nullptr;
  PVOID buffer = nullptr;
  // Filled in by HalAllocateCommonBuffer. It goes back to HalFreeCommonBuffer together with the
  // virtual address in buffer.
  PHYSICAL_ADDRESS physical{};
  // The reply buffer of the no-wait GET_LINE_CODING transfer. It must stay alive until the undo
  // closes that transfer, which happens at the end of the test body.
  BYTE data[8] = {};
};

LPCUSB_FUNCS Usb() { return usbhost::FunctionTable(); }

// Builds a new adapter description on each call. Allocating and freeing a common buffer then pass
// equal fields, even though they are separate objects.
DMA_ADAPTER_OBJECT Adapter() {
  DMA_ADAPTER_OBJECT adapter{};
  adapter.ObjectSize = sizeof(adapter);
  adapter.InterfaceType = Internal;
  return adapter;
}

// The completion routine given to the no-wait transfer. It does nothing, because that transfer is
// only ever closed by the undo.
DWORD Ignore(LPVOID) { return 0; }

// A class request to an interface the modem does not have: it complains.
void RequestToMissingInterface(Scratch& s) {
  USB_DEVICE_REQUEST request{};
  // 0x21 is a class request sent host to device with an interface as recipient. wIndex then names
  // interface 9, and the expected complaint names that same interface.
  request.bmRequestType = 0x21;
  request.bRequest = 0x22;  // SET_CONTROL_LINE_STATE
  request.wIndex = 9;
  USB_TRANSFER t = Usb()->lpIssueVendorTransfer(usbhost::DeviceHandle(s.id), nullptr, nullptr, 0,
                                                &request, nullptr, 0);
  ASSERT_NE(t, nullptr);
  // The transfer is closed at once, so the only thing left for the check is the modem's complaint
  // and not an open transfer.
  Usb()->lpCloseTransfer(t);
}

// The test takes one case through these steps in order: whilePlugged, unplug, afterUnplug, the
// check, then undo.
struct CheckCase {
  const char* name;
  std::function<void(Scratch&)> whilePlugged;  // null: nothing
  std::function<void(Scratch&)> afterUnplug;   // null: nothing
  const char* leak;                            // the one line the check gives, in part
  // Every entry in kCases sets undo. It either releases the leftover or declares it on purpose
  // through Allow, so the teardown's check passes.
  std::function<void(Scratch&)> undo;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

const CheckCase kCases[] = {
    {"kernel handle",
     nullptr,
     [](Scratch& s) { s.event = CreateEventW(nullptr, FALSE, FALSE, nullptr); },
     "kernel handles open",
     [](Scratch& s) { CloseHandle(s.event); }},
    {"kernel misuse",
     nullptr,
     [](Scratch&) {
       HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
       CloseHandle(e);
       // Closing the same handle a second time is the misuse this case expects the check to name.
       CloseHandle(e);
     },
     "kernel: misuse CloseHandle",
     [](Scratch& s) { s.checks.Allow(Signal::kMisuse, "CloseHandle", "closed twice on purpose"); }},
    {"registry key",
     nullptr,
     [](Scratch& s) {
       ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\ClientDrivers", 0, 0, &s.key),
                 ERROR_SUCCESS);
     },
     "1 registry key handle(s) left open",
     [](Scratch& s) { RegCloseKey(s.key); }},
    {"driver library",
     nullptr,
     [](Scratch& s) { s.library = LoadLibraryW(u"hallicor.dll"); },
     "libhallicor.so is still mapped",
     [](Scratch& s) { FreeLibrary(s.library); }},
    {"stack refusal",
     [](Scratch&) { Usb()->lpCloseTransfer(reinterpret_cast<USB_TRANSFER>(0x77)); },
     nullptr,
     "usbhost: refused CloseTransfer",
     [](Scratch& s) {
       s.checks.Allow(Signal::kRefusal, "CloseTransfer", "a bogus handle on purpose");
     }},
    {"stack refusal cleared from the output",
     [](Scratch&) { Usb()->lpCloseTransfer(reinterpret_cast<USB_TRANSFER>(0x77)); },
     [](Scratch&) { kernel_host::ClearDebugOutput(); },
     "1 USB stack refusal(s) counted, 0 still in the debug output",
     [](Scratch&) { usbhost::ResetCounters(); }},
    {"allowance that never came",
     nullptr,
     [](Scratch& s) { s.checks.Allow(Signal::kRefusal, "CloseTransfer", "said, not done"); },
     "allowed USB stack refusal \"CloseTransfer\" (said, not done) never came",
     [](Scratch&) { Usb()->lpCloseTransfer(reinterpret_cast<USB_TRANSFER>(0x77)); }},
    {"modem complaint",
     RequestToMissingInterface,
     nullptr,
     "modem complaint: class request 0x22 for interface 9",
     [](Scratch& s) {
       s.checks.Allow(Signal::kComplaint, "for interface 9", "a request to no interface");
     }},
    {"pipe",
     [](Scratch& s) {
       USB_ENDPOINT_DESCRIPTOR ep0{};
       // The descriptor is seven bytes long. Its endpoint address is left at 0.
       ep0.bLength = 7;
       ep0.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
       ep0.wMaxPacketSize = 64;
       s.pipe = Usb()->lpOpenPipe(usbhost::DeviceHandle(s.id), &ep0);
       ASSERT_NE(s.pipe, nullptr);
     },
     nullptr,
     "1 USB pipe(s) left open",
     [](Scratch& s) { Usb()->lpClosePipe(s.pipe); }},
    {"transfer",
     [](Scratch& s) {
       USB_DEVICE_REQUEST request{};
       // 0xA1 is a class request sent device to host with an interface as recipient. The 7 bytes
       // asked for fit in the 8-byte data buffer.
       request.bmRequestType = 0xA1;
       request.bRequest = 0x21;  // GET_LINE_CODING of COM2's interface
       request.wLength = 7;
       s.transfer = Usb()->lpIssueVendorTransfer(usbhost::DeviceHandle(s.id), Ignore, nullptr,
                                                 USB_IN_TRANSFER | USB_NO_WAIT, &request, s.data,
                                                 0);
       // USB_NO_WAIT makes the call return with the transfer still open. The undo's
       // lpCloseTransfer is what closes it.
       ASSERT_NE(s.transfer, nullptr);
     },
     nullptr,
     "1 USB transfer(s) left open",
     [](Scratch& s) { Usb()->lpCloseTransfer(s.transfer); }},
    {"common buffer",
     nullptr,
     [](Scratch& s) {
       DMA_ADAPTER_OBJECT adapter = Adapter();
       s.buffer = HalAllocateCommonBuffer(&adapter, 4096, &s.physical, FALSE);
       ASSERT_NE(s.buffer, nullptr);
     },
     "1 common buffer(s) never released",
     [](Scratch& s) {
       DMA_ADAPTER_OBJECT adapter = Adapter();
       HalFreeCommonBuffer(&adapter, 4096, s.physical, s.buffer, FALSE);
     }},
    {"refused release",
     nullptr,
     [](Scratch& s) {
       DMA_ADAPTER_OBJECT adapter = Adapter();
       s.buffer = HalAllocateCommonBuffer(&adapter, 4096, &s.physical, FALSE);
       ASSERT_NE(s.buffer, nullptr);
       // The length 8192 differs from the 4096 that was allocated, so this release is refused. The
       // release that follows frees the buffer, which leaves only the refusal and no buffer still
       // held.
       HalFreeCommonBuffer(&adapter, 8192, s.physical, s.buffer, FALSE);
       HalFreeCommonBuffer(&adapter, 4096, s.physical, s.buffer, FALSE);
     },
     "HalFreeCommonBuffer: refused release",
     [](Scratch& s) {
       s.checks.Allow(Signal::kRefusedRelease, "HalFreeCommonBuffer: refused", "wrong length");
     }},
};

// The ComPortTest fixture plugs the modem in before the test and runs the end-of-run check in its
// teardown.
class SystemChecksTest : public ComPortTest, public ::testing::WithParamInterface<CheckCase> {};

// Guards the check itself: each kind of leftover, made after a clean run,
// is the one line it reports (so a check that reads nothing, or reads the
// wrong counter, fails here), and the teardown's check passes once the
// case undid it or said that it came on purpose.
TEST_P(SystemChecksTest, NamesWhatTheRunLeftBehind) {
  const CheckCase& c = GetParam();
  Scratch s{m_checks};
  s.id = m_id;
  if (c.whilePlugged) {
    ASSERT_NO_FATAL_FAILURE(c.whilePlugged(s));
  }
  // The unplug happens between the two case steps, so a case can leave something behind either
  // with the device present or after it is gone.
  ASSERT_TRUE(usbhost::Unplug(m_id));
  m_id = 0;
  if (c.afterUnplug) {
    ASSERT_NO_FATAL_FAILURE(c.afterUnplug(s));
  }
  std::vector<std::string> leaks = m_checks.Leaks();
  // The unload check's line, if there is one, joins the list. A driver left mapped next to another
  // leftover then breaks the one-element match.
  if (std::string unload = m_checks.UnloadLeak(); !unload.empty()) leaks.push_back(unload);
  // Exactly one line must be reported, and it must contain c.leak. A check that reads nothing
  // produces an empty list, and one that reads the wrong counter produces a different line, so
  // both fail here.
  EXPECT_THAT(leaks, ElementsAre(HasSubstr(c.leak)));
  // The undo runs after the match, so that the fixture's teardown, which runs later, finds the run
  // clean.
  c.undo(s);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, SystemChecksTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             // Each character that is not alphanumeric becomes '_', so "kernel
                             // handle" turns into "kernel_handle". The cast to unsigned char keeps
                             // isalnum defined for negative char values.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

}  // namespace
