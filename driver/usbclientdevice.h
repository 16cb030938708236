// The driver's object for one attached USB device, and the copies it keeps
// of the interfaces it prepared.
//
// Threads: the attach export constructs the object and calls Attach on the
// stack's attach thread. The stack calls NotifyThunk and DeviceTransferNotify
// on threads of its own. Ports call the device-level requests from the
// threads that change their line settings, pipes call ClearFeatureSync from
// their resets.
//
// Locks: m_lock (recursive) serialises Attach, every device-level request
// from its issue to the end of its wait, CloseDeviceTransfer, the gone mark,
// DeactivatePorts' use of the handle slots and the destructor. A request
// holds it while it waits, so requests never overlap and the one event and
// transfer handle serve them all. Callers may hold a ring lock (a pipe
// reset) or the framework's hardware lock (line setters) when they come
// here; never call out of here into a pipe. The completion routine takes no
// lock and only sets m_event.
//
// Removal: the close-device notification marks the object gone under the
// lock (a request in flight finishes first), and from then on every
// device-level request fails at once. Only then are the ports taken down,
// with the lock released: the device manager waits there for the calls
// still inside the port, and those may be waiting for this lock.
//
// Ownership: after a successful Attach the object owns itself: one reference
// belongs to the close-device notification, and each port started from the
// device takes one more (AddRef when it is built, Release when it is
// deleted). The last Release destroys the object, so a port the platform
// stops late still finds its device. After a failed Attach nothing else
// holds a reference and the attach export releases it at once.
#pragma once

#include <usbdi.h>
#include <windows.h>

#define USB_CLIENT_MAX_PORTS 10

// Every device-level request the driver makes waits this long.
#define USB_DEVICE_REQUEST_TIMEOUT 2000

class UsbClientEndpoint {
 public:
  UsbClientEndpoint(UsbClientEndpoint* next, const USB_ENDPOINT& record)
      : m_next(next), m_record(record) {}
  // No destructor of its own: the interface frees endpoint objects as plain
  // memory, so nothing here may need destruction.
  virtual BOOL Init();

  UsbClientEndpoint* m_next;  // next endpoint of the interface's list
  USB_ENDPOINT m_record;      // copy of the stack's record
};

class UsbClientInterface {
 public:
  UsbClientInterface(const USB_INTERFACE& record, UsbClientInterface* next)
      : m_record(record), m_endpointList(nullptr), m_next(next) {}
  // Frees every endpoint object of the list.
  virtual ~UsbClientInterface();
  // Builds the endpoint list from the record's endpoint records (newest
  // first). FALSE only for a record without endpoints.
  virtual BOOL Init();

  USB_INTERFACE m_record;               // its endpoint pointer still points into the stack's records
  UsbClientEndpoint* m_endpointList;    // owned
  UsbClientInterface* m_next;           // next interface of the device's list; not owned here
};

class UsbClientDevice {
 public:
  UsbClientDevice(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs, LPCUSB_INTERFACE lpInterface,
                  LPCWSTR szUniqueDriverId);
  // Not virtual: subclasses add plain data only, so the base destructor
  // completes any device object. Use Release, never delete.
  ~UsbClientDevice();

  // Virtual operations, in this order.
  // Chooses and prepares the interfaces, registers for the stack's device
  // notifications and activates one port per chosen interface (at most 10).
  // TRUE when at least one port was activated.
  virtual BOOL Attach();
  // The subclass's interface test; records each interface it accepts.
  virtual BOOL IsSupportedInterface(LPCUSB_INTERFACE lpInterface) = 0;
  virtual BOOL HasSupportedInterface() = 0;
  // A new interface object (Init not called yet), or null.
  virtual UsbClientInterface* CreateInterface(USB_INTERFACE record, UsbClientInterface* next);
  virtual BOOL SelectInterfaces();
  // Takes the handles out of their slots under the lock and deactivates
  // them with it released. Always TRUE.
  virtual BOOL DeactivatePorts();
  // Code USB_CLOSE_DEVICE: marks the object gone, deactivates the ports and
  // drops the notification's reference. Always TRUE. The object may be
  // freed after it.
  virtual BOOL OnNotify(DWORD dwCode, DWORD_PTR dwInfo1, DWORD_PTR dwInfo2, DWORD_PTR dwInfo3,
                        DWORD_PTR dwInfo4);
  virtual BOOL OnDeviceTransferDone();

  // Device-level requests on the default pipe. TRUE only when the transfer
  // completed within the time-out and its status reads without a USB
  // error: a stall or any other error is FALSE. A request that fails
  // because the device is gone (marked gone, ended with
  // USB_DEVICE_GONE_ERROR, or refused by a stack that no longer knows the
  // device) sets the last error to ERROR_DEVICE_REMOVED; other failures
  // leave the last error alone. A class request leaves its transfer open:
  // the caller calls CloseDeviceTransfer after it, whatever the result. The
  // other two close their transfer before returning.
  BOOL ClassRequestSync(DWORD dwFlags, LPCUSB_DEVICE_REQUEST lpSetup, LPVOID lpBuffer,
                        ULONG uPhysicalAddress, DWORD dwTimeout);
  BOOL SetInterfaceSync(UCHAR bInterfaceNumber, UCHAR bAlternateSetting, DWORD dwTimeout);
  // hAbort, when not null, is an event whose set ends the wait at once (the
  // request fails, its transfer closed). The receive and status threads pass
  // their stop event: a stop must never find one of them waiting here,
  // inside the device lock, where a forced end would leave the lock owned for
  // good. (The transmit thread clears inside its ring lock, which the stop
  // takes before it waits for the thread, so its clear always ends first.)
  BOOL ClearFeatureSync(WORD wFeature, UCHAR bIndex, DWORD dwTimeout, HANDLE hAbort = nullptr);
  BOOL CloseDeviceTransfer();

  // References of the notification and of each started port.
  void AddRef();
  void Release();

  static BOOL NotifyThunk(LPVOID lpvNotifyParameter, DWORD dwCode, DWORD_PTR dwInfo1,
                          DWORD_PTR dwInfo2, DWORD_PTR dwInfo3, DWORD_PTR dwInfo4);

  // Fields, in this order. Pipes and transfers read m_usbFuncs and
  // m_usbDevice; the rest belongs to this object.
  LPCUSB_FUNCS m_usbFuncs;              // not owned
  CRITICAL_SECTION m_lock;              // the device lock, recursive
  LPCUSB_INTERFACE m_givenInterface;    // handed to attach, or null for the whole device
  LPWSTR m_driverId;                    // owned copy, or null
  USB_HANDLE m_usbDevice;
  HANDLE m_portHandles[USB_CLIENT_MAX_PORTS];  // filled from the front, 0 = empty
  DWORD m_portCount;                    // activated and not yet deactivated
  DWORD m_selectedCount;                // accepted by the interface test
  UsbClientInterface* m_interfaceList;  // owned, newest first
  HANDLE m_event;                       // manual-reset; set while no request is in progress
  USB_TRANSFER m_transfer;              // current device-level transfer, or null
  LONG m_refCount;                      // guarded by m_lock
  BOOL m_fGone;                         // the close-device notification came; guarded by m_lock

 private:
  BOOL BeginRequest();
  BOOL WaitDeviceTransfer(DWORD dwTimeout, HANDLE hAbort = nullptr);
  BOOL PrepareInterface(LPCUSB_INTERFACE lpInterface);
  void Destroy();
};

// Completion routine of every device-level transfer; the context is the
// device object.
DWORD DeviceTransferNotify(LPVOID lpvNotifyParameter);
