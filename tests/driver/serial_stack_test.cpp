// The port object under the real serial framework (its COM_ entries) over
// the fake USB table: a transmit notification that comes late must not end
// a write whose transfer still reads the writer's buffer.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "driver/usbserport.h"
#include "platform/registry/registry_host.h"
#include "tests/driver/driver_test.h"

using fake::Entry;

namespace {
SerialPddBase* g_lastPort = nullptr;
}  // namespace

// The framework's call of CreateSerialObject, seen on its way (the link
// wraps the symbol for this program), so that a test reaches the port.
extern "C" SerialPddBase* __real__Z18CreateSerialObjectPKDsPvS1_j(LPCWSTR, LPVOID, LPVOID,
                                                                  DWORD);
extern "C" SerialPddBase* __wrap__Z18CreateSerialObjectPKDsPvS1_j(LPCWSTR path, LPVOID mdd,
                                                                  LPVOID hw, DWORD index) {
  g_lastPort = __real__Z18CreateSerialObjectPKDsPvS1_j(path, mdd, hw, index);
  return g_lastPort;
}

namespace {

const char16_t kActive[] = u"Drivers\\Active\\78";
const char16_t kDeviceKey[] = u"Drivers\\Test\\HallicorPort0";

class SerialStackTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    registry_host::ResetRegistry();
    usb.SetInterfaces({fake::ModemInterface(0)});
    usb.manual = {Entry::IssueBulkTransfer, Entry::IssueInterruptTransfer};
    device = new UsbSerClientDevice(usb.Device(), usb.Funcs(), nullptr, u"KAVOR_USBSER");
    device->m_interfaceTable[0] = usb.Interface(0);
    device->m_tableCount = 1;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kActive, 0, nullptr, 0, 0, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"Key", 0, REG_SZ, reinterpret_cast<const BYTE*>(kDeviceKey),
                   sizeof(kDeviceKey));
    UsbClientDevice* base = device;
    // The address at this build's pointer width, as the device manager writes it.
    const uintptr_t info = reinterpret_cast<uintptr_t>(base);
    RegSetValueExW(key, u"ClientInfo", 0, sizeof(info) == 4 ? REG_DWORD : REG_QWORD,
                   reinterpret_cast<const BYTE*>(&info), sizeof(info));
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDeviceKey, 0, nullptr, 0, 0, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD index = 0;
    RegSetValueExW(key, u"DeviceArrayIndex", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&index),
                   sizeof(index));
    RegCloseKey(key);
  }
  void TearDown() override {
    if (dev != 0) {
      EXPECT_TRUE(COM_Deinit(dev));
    }
    device->Release();
    EXPECT_EQ(usb.OpenTransfers(), 0u);
    registry_host::ResetRegistry();
    DriverTest::TearDown();
  }
  std::vector<fake::Call> BulkOut() {
    std::vector<fake::Call> out;
    for (const fake::Call& c : usb.Calls(Entry::IssueBulkTransfer)) {
      if (c.endpoint == 0x02) out.push_back(c);
    }
    return out;
  }
  template <typename Pred>
  static bool WaitFor(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  UsbSerClientDevice* device = nullptr;
  DWORD_PTR dev = 0;
};

// The write's transfer is in flight when a transmit notification arrives
// (as the open's own one may, late): nothing is confirmed and the write
// goes on; it ends with all its bytes when the transfer completes.
TEST_F(SerialStackTest, LateTransmitNotificationKeepsTheWriteOpen) {
  dev = COM_Init(kActive, nullptr);
  ASSERT_NE(dev, 0u);
  auto* port = static_cast<UsbSerClientDriver*>(g_lastPort);
  ASSERT_NE(port, nullptr);
  DWORD_PTR h = COM_Open(dev, GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(h, 0u);
  // The open's transmit notification has been answered: the pipe is idle.
  ASSERT_TRUE(WaitFor([&] {
    return WaitForSingleObject(port->m_dataOut->m_enableEvent, 0) == WAIT_TIMEOUT;
  }));

  char text[] = "hello";
  std::atomic<DWORD> result{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    result = COM_Write(h, text, 5);
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return BulkOut().size() == 1; }));
  fake::Call call = BulkOut()[0];
  EXPECT_EQ(call.buffer, static_cast<LPVOID>(text)) << "straight from the writer's buffer";
  EXPECT_EQ(call.size, 5u);

  port->NotifyPDDInterrupt(INTR_TX);  // late: the transfer is still in flight
  SERIAL_DEV_STATUS st;
  std::memset(&st, 0xBD, sizeof(st));
  DWORD actual = 0;
  ASSERT_TRUE(COM_IOControl(h, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0,
                            reinterpret_cast<PBYTE>(&st), sizeof(st), &actual));
  EXPECT_EQ(st.ComStat.cbOutQue, 5u) << "nothing confirmed while the transfer reads the buffer";
  EXPECT_FALSE(done);
  EXPECT_TRUE(usb.IsOpen(call.transfer));

  usb.Complete(call.transfer, 5, USB_NO_ERROR);
  writer.join();
  EXPECT_EQ(result.load(), 5u);
  EXPECT_TRUE(COM_Close(h));
}

}  // namespace
