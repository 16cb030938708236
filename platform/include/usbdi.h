// The USB host stack's client interface: descriptors, the stack's records
// of a device, the function table handed to USBDeviceAttach, and the client
// registration entries of "USBD.DLL".
//
// Records and the function table are plain structs. On a 32-bit build every
// named field sits at the byte offset the platform uses (checked below); on
// the 64-bit host pointer fields widen and nothing else changes.
#pragma once

#include <cstddef>

#include "windows.h"

// ---- handles ----------------------------------------------------------------
// Opaque to clients; null is failure.
struct UsbDeviceHandle_;
struct UsbPipeHandle_;
struct UsbTransferHandle_;
typedef UsbDeviceHandle_* USB_HANDLE;
typedef UsbPipeHandle_* USB_PIPE;
typedef UsbTransferHandle_* USB_TRANSFER;

// ---- standard descriptors (USB 2.0, chapter 9), byte-packed ------------------
#pragma pack(push, 1)
typedef struct _USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;  // bit 7 set: IN
  UCHAR bmAttributes;      // low two bits: 0 control, 1 isochronous, 2 bulk, 3 interrupt
  USHORT wMaxPacketSize;
  UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;
typedef const USB_ENDPOINT_DESCRIPTOR* LPCUSB_ENDPOINT_DESCRIPTOR;

// The 8-byte setup packet of a control transfer.
typedef struct _USB_DEVICE_REQUEST {
  UCHAR bmRequestType;
  UCHAR bRequest;
  USHORT wValue;
  USHORT wIndex;
  USHORT wLength;
} USB_DEVICE_REQUEST, *PUSB_DEVICE_REQUEST;
typedef const USB_DEVICE_REQUEST* LPCUSB_DEVICE_REQUEST;
#pragma pack(pop)

static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(sizeof(USB_DEVICE_REQUEST) == 8);

#define USB_DEVICE_DESCRIPTOR_TYPE 1
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 2
#define USB_STRING_DESCRIPTOR_TYPE 3
#define USB_INTERFACE_DESCRIPTOR_TYPE 4
#define USB_ENDPOINT_DESCRIPTOR_TYPE 5

#define USB_ENDPOINT_DIRECTION_MASK 0x80
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 1
#define USB_ENDPOINT_TYPE_BULK 2
#define USB_ENDPOINT_TYPE_INTERRUPT 3

#define USB_FEATURE_ENDPOINT_STALL 0  // endpoint halt
#define USB_FEATURE_REMOTE_WAKEUP 1

// ---- the stack's records of a device -------------------------------------------
// They belong to the stack and stay valid while the device is attached.
// Every alternate setting of an interface is a record of its own.

// Endpoint record: 20 bytes on a 32-bit build.
typedef struct _USB_ENDPOINT {
  DWORD dwCount;                       // 0: size of the record
  USB_ENDPOINT_DESCRIPTOR Descriptor;  // 4..10
  LPCVOID lpvExtended;                 // 12: class-specific descriptors after it, or null
  DWORD dwExtendedLength;              // 16: their length in bytes
} USB_ENDPOINT, *PUSB_ENDPOINT;
typedef const USB_ENDPOINT* LPCUSB_ENDPOINT;

// Interface record: 28 bytes on a 32-bit build.
typedef struct _USB_INTERFACE {
  DWORD dwCount;                        // 0: size of the record
  USB_INTERFACE_DESCRIPTOR Descriptor;  // 4..12
  LPCVOID lpvExtended;                  // 16: class-specific descriptors, or null
  LPCUSB_ENDPOINT lpEndpoints;          // 20: bNumEndpoints records, or null
  DWORD dwExtendedLength;               // 24: length of lpvExtended in bytes
} USB_INTERFACE, *PUSB_INTERFACE;
typedef const USB_INTERFACE* LPCUSB_INTERFACE;

// Configuration record: 28 bytes on a 32-bit build.
typedef struct _USB_CONFIGURATION {
  DWORD dwCount;                            // 0: size of the record
  USB_CONFIGURATION_DESCRIPTOR Descriptor;  // 4..12
  LPCVOID lpvExtended;                      // 16
  DWORD dwNumInterfaces;                    // 20: interface records, alternates included
  LPCUSB_INTERFACE lpInterfaces;            // 24: array of dwNumInterfaces records
} USB_CONFIGURATION, *PUSB_CONFIGURATION;
typedef const USB_CONFIGURATION* LPCUSB_CONFIGURATION;

// Device information record: 32 bytes on a 32-bit build.
typedef struct _USB_DEVICE {
  DWORD dwCount;                        // 0: size of the record
  USB_DEVICE_DESCRIPTOR Descriptor;     // 4..21
  LPCUSB_CONFIGURATION lpConfigs;       // 24: bNumConfigurations records
  LPCUSB_CONFIGURATION lpActiveConfig;  // 28: the active configuration
} USB_DEVICE, *PUSB_DEVICE;
typedef const USB_DEVICE* LPCUSB_DEVICE;

// ---- transfer flags, errors, notification codes ----------------------------
#define USB_IN_TRANSFER 0x00000080u        // set for IN endpoints, clear for OUT
#define USB_NO_WAIT 0x00000100u            // issue and return; completion reports the end
#define USB_SHORT_TRANSFER_OK 0x00000200u  // fewer bytes than asked is not an error
#define USB_SEND_TO_DEVICE 0x00001000u     // clear feature: device recipient
#define USB_SEND_TO_INTERFACE 0x00002000u
#define USB_SEND_TO_ENDPOINT 0x00004000u   // clear feature: endpoint recipient

// Error codes of a completed transfer (GetTransferStatus).
#define USB_NO_ERROR 0x00u
#define USB_CRC_ERROR 0x01u
#define USB_STALL_ERROR 0x04u              // the endpoint answered STALL and is halted
#define USB_DEVICE_NOT_RESPONDING_ERROR 0x05u
#define USB_DATA_OVERRUN_ERROR 0x08u       // the device sent more than the buffer holds
#define USB_DATA_UNDERRUN_ERROR 0x09u      // short transfer without USB_SHORT_TRANSFER_OK
#define USB_CANCELED_ERROR 0x101u          // closed before it ended
#define USB_NOT_COMPLETE_ERROR 0x103u      // still in progress
#define USB_CLIENT_BUFFER_ERROR 0x104u
#define USB_DEVICE_GONE_ERROR 0x105u       // the device was unplugged

#define USB_CLOSE_DEVICE 1u  // device notification: the device is gone

// ---- callbacks ----------------------------------------------------------------------
// Completion routine of a transfer: called once, on a thread of the stack,
// with no lock of the stack held.
typedef DWORD (*LPTRANSFER_NOTIFY_ROUTINE)(LPVOID lpvNotifyParameter);
// Device notification routine (code USB_CLOSE_DEVICE and others).
typedef BOOL (*LPDEVICE_NOTIFY_ROUTINE)(LPVOID lpvNotifyParameter, DWORD dwCode,
                                        DWORD_PTR dwInfo1, DWORD_PTR dwInfo2,
                                        DWORD_PTR dwInfo3, DWORD_PTR dwInfo4);

// ---- the function table ----------------------------------------------------------
typedef void (*LPGET_USBD_VERSION)(LPDWORD lpdwMajor, LPDWORD lpdwMinor);
typedef BOOL (*LPREGISTER_NOTIFICATION_ROUTINE)(USB_HANDLE hDevice,
                                                LPDEVICE_NOTIFY_ROUTINE lpNotifyRoutine,
                                                LPVOID lpvNotifyParameter);
typedef BOOL (*LPUNREGISTER_NOTIFICATION_ROUTINE)(USB_HANDLE hDevice,
                                                  LPDEVICE_NOTIFY_ROUTINE lpNotifyRoutine,
                                                  LPVOID lpvNotifyParameter);
typedef BOOL (*LPLOAD_GENERIC_INTERFACE_DRIVER)(USB_HANDLE hDevice,
                                                LPCUSB_INTERFACE lpInterface);
typedef LPCUSB_DEVICE (*LPGET_DEVICE_INFO)(USB_HANDLE hDevice);
// Control transfer on the default pipe; the data stage is setup->wLength bytes.
typedef USB_TRANSFER (*LPISSUE_VENDOR_TRANSFER)(USB_HANDLE hDevice,
                                                LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                                LPVOID lpvNotifyParameter, DWORD dwFlags,
                                                LPCUSB_DEVICE_REQUEST lpControlHeader,
                                                LPVOID lpvBuffer, ULONG uBufferPhysicalAddress);
typedef USB_TRANSFER (*LPSET_INTERFACE)(USB_HANDLE hDevice,
                                        LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                        LPVOID lpvNotifyParameter, DWORD dwFlags,
                                        UCHAR bInterfaceNumber, UCHAR bAlternateSetting);
typedef USB_TRANSFER (*LPCLEAR_FEATURE)(USB_HANDLE hDevice,
                                        LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                        LPVOID lpvNotifyParameter, DWORD dwFlags,
                                        WORD wFeature, UCHAR bIndex);
typedef USB_PIPE (*LPOPEN_PIPE)(USB_HANDLE hDevice, LPCUSB_ENDPOINT_DESCRIPTOR lpEndpoint);
typedef BOOL (*LPRESET_PIPE)(USB_PIPE hPipe);
typedef BOOL (*LPCLOSE_PIPE)(USB_PIPE hPipe);
typedef BOOL (*LPIS_PIPE_HALTED)(USB_PIPE hPipe, LPBOOL lpbHalted);
typedef USB_TRANSFER (*LPISSUE_CONTROL_TRANSFER)(USB_PIPE hPipe,
                                                 LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                                 LPVOID lpvNotifyParameter, DWORD dwFlags,
                                                 LPCVOID lpvControlHeader, DWORD dwBufferSize,
                                                 LPVOID lpvBuffer, ULONG uBufferPhysicalAddress);
typedef USB_TRANSFER (*LPISSUE_BULK_TRANSFER)(USB_PIPE hPipe,
                                              LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                              LPVOID lpvNotifyParameter, DWORD dwFlags,
                                              DWORD dwBufferSize, LPVOID lpvBuffer,
                                              ULONG uBufferPhysicalAddress);
typedef LPISSUE_BULK_TRANSFER LPISSUE_INTERRUPT_TRANSFER;
typedef USB_TRANSFER (*LPISSUE_ISOCH_TRANSFER)(USB_PIPE hPipe,
                                               LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                               LPVOID lpvNotifyParameter, DWORD dwFlags,
                                               DWORD dwStartingFrame, DWORD dwFrames,
                                               const DWORD* lpdwLengths, LPVOID lpvBuffer,
                                               ULONG uBufferPhysicalAddress);
typedef BOOL (*LPIS_TRANSFER_COMPLETE)(USB_TRANSFER hTransfer);
typedef BOOL (*LPGET_TRANSFER_STATUS)(USB_TRANSFER hTransfer, LPDWORD lpdwBytesTransferred,
                                      LPDWORD lpdwError);
typedef BOOL (*LPGET_ISOCH_RESULTS)(USB_TRANSFER hTransfer, DWORD cFrames,
                                    LPDWORD lpdwBytesTransferred, LPDWORD lpdwErrors);
typedef BOOL (*LPCLOSE_TRANSFER)(USB_TRANSFER hTransfer);

// Slots marked reserved are not used by this system's clients; the stand-in
// leaves them null.
typedef struct _USB_FUNCS {
  DWORD dwCount;                                              // 0x00 size of the table
  LPGET_USBD_VERSION lpGetUSBDVersion;                        // 0x04
  void* lpReserved08;                                         // 0x08
  LPREGISTER_NOTIFICATION_ROUTINE lpRegisterNotificationRoutine;  // 0x0c
  LPUNREGISTER_NOTIFICATION_ROUTINE lpUnRegisterNotificationRoutine;  // 0x10
  LPLOAD_GENERIC_INTERFACE_DRIVER lpLoadGenericInterfaceDriver;   // 0x14
  void* lpReserved18;                                         // 0x18
  void* lpReserved1c;                                         // 0x1c
  void* lpReserved20;                                         // 0x20
  void* lpReserved24;                                         // 0x24
  void* lpReserved28;                                         // 0x28
  void* lpReserved2c;                                         // 0x2c
  void* lpReserved30;                                         // 0x30
  LPGET_DEVICE_INFO lpGetDeviceInfo;                          // 0x34
  LPISSUE_VENDOR_TRANSFER lpIssueVendorTransfer;              // 0x38
  void* lpReserved3c;                                         // 0x3c
  LPSET_INTERFACE lpSetInterface;                             // 0x40
  void* lpReserved44;                                         // 0x44
  void* lpReserved48;                                         // 0x48
  void* lpReserved4c;                                         // 0x4c
  LPCLEAR_FEATURE lpClearFeature;                             // 0x50
  void* lpReserved54;                                         // 0x54
  void* lpReserved58;                                         // 0x58
  LPOPEN_PIPE lpOpenPipe;                                     // 0x5c
  void* lpReserved60;                                         // 0x60
  LPRESET_PIPE lpResetPipe;                                   // 0x64
  LPCLOSE_PIPE lpClosePipe;                                   // 0x68
  LPIS_PIPE_HALTED lpIsPipeHalted;                            // 0x6c
  LPISSUE_CONTROL_TRANSFER lpIssueControlTransfer;            // 0x70
  LPISSUE_BULK_TRANSFER lpIssueBulkTransfer;                  // 0x74
  LPISSUE_INTERRUPT_TRANSFER lpIssueInterruptTransfer;        // 0x78
  LPISSUE_ISOCH_TRANSFER lpIssueIsochTransfer;                // 0x7c
  LPIS_TRANSFER_COMPLETE lpIsTransferComplete;                // 0x80
  LPGET_TRANSFER_STATUS lpGetTransferStatus;                  // 0x84
  LPGET_ISOCH_RESULTS lpGetIsochResults;                      // 0x88
  void* lpReserved8c;                                         // 0x8c
  LPCLOSE_TRANSFER lpCloseTransfer;                           // 0x90
} USB_FUNCS, *PUSB_FUNCS;
typedef const USB_FUNCS* LPCUSB_FUNCS;

// ---- client registration ("USBD.DLL") and the client's exports -------------------
#define USB_NO_INFO 0xFFFFFFFFu  // settings field: any

// Driver settings record: 40 bytes, ten 32-bit fields.
typedef struct _USB_DRIVER_SETTINGS {
  DWORD dwCount;  // 40
  DWORD dwVendorId;
  DWORD dwProductId;
  DWORD dwReleaseNumber;
  DWORD dwDeviceClass;
  DWORD dwDeviceSubClass;
  DWORD dwDeviceProtocol;
  DWORD dwInterfaceClass;
  DWORD dwInterfaceSubClass;
  DWORD dwInterfaceProtocol;
} USB_DRIVER_SETTINGS, *PUSB_DRIVER_SETTINGS;
typedef const USB_DRIVER_SETTINGS* LPCUSB_DRIVER_SETTINGS;
static_assert(sizeof(USB_DRIVER_SETTINGS) == 40);

typedef HKEY (*LPOPEN_CLIENT_REGISTRY_KEY)(LPCWSTR szUniqueDriverId);
typedef BOOL (*LPREGISTER_CLIENT_DRIVER_ID)(LPCWSTR szUniqueDriverId);
typedef BOOL (*LPUN_REGISTER_CLIENT_DRIVER_ID)(LPCWSTR szUniqueDriverId);
typedef BOOL (*LPREGISTER_CLIENT_SETTINGS)(LPCWSTR szDriverLibFile, LPCWSTR szUniqueDriverId,
                                           LPCWSTR szReserved,
                                           LPCUSB_DRIVER_SETTINGS lpDriverSettings);
typedef BOOL (*LPUN_REGISTER_CLIENT_SETTINGS)(LPCWSTR szUniqueDriverId, LPCWSTR szReserved,
                                              LPCUSB_DRIVER_SETTINGS lpDriverSettings);

// Exports of a USB client driver library.
typedef BOOL (*LPUSB_DEVICE_ATTACH)(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs,
                                    LPCUSB_INTERFACE lpInterface, LPCWSTR szUniqueDriverId,
                                    LPBOOL fAcceptControl,
                                    LPCUSB_DRIVER_SETTINGS lpDriverSettings, DWORD dwUnused);
typedef BOOL (*LPUSB_INSTALL_DRIVER)(LPCWSTR szDriverLibFile);
typedef BOOL (*LPUSB_UNINSTALL_DRIVER)(void);

#define USB_CLIENT_REGISTRY_PATH TEXT("Drivers\\USB\\ClientDrivers")

// ---- layout checks for the 32-bit platform ------------------------------------
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(USB_ENDPOINT) == 20);
static_assert(offsetof(USB_ENDPOINT, Descriptor) == 4);
static_assert(sizeof(USB_INTERFACE) == 28);
static_assert(offsetof(USB_INTERFACE, Descriptor) == 4);
static_assert(offsetof(USB_INTERFACE, lpEndpoints) == 20);
static_assert(sizeof(USB_CONFIGURATION) == 28);
static_assert(offsetof(USB_CONFIGURATION, dwNumInterfaces) == 20);
static_assert(offsetof(USB_CONFIGURATION, lpInterfaces) == 24);
static_assert(offsetof(USB_DEVICE, lpActiveConfig) == 28);
static_assert(offsetof(USB_FUNCS, lpRegisterNotificationRoutine) == 0x0c);
static_assert(offsetof(USB_FUNCS, lpUnRegisterNotificationRoutine) == 0x10);
static_assert(offsetof(USB_FUNCS, lpLoadGenericInterfaceDriver) == 0x14);
static_assert(offsetof(USB_FUNCS, lpGetDeviceInfo) == 0x34);
static_assert(offsetof(USB_FUNCS, lpIssueVendorTransfer) == 0x38);
static_assert(offsetof(USB_FUNCS, lpSetInterface) == 0x40);
static_assert(offsetof(USB_FUNCS, lpClearFeature) == 0x50);
static_assert(offsetof(USB_FUNCS, lpOpenPipe) == 0x5c);
static_assert(offsetof(USB_FUNCS, lpResetPipe) == 0x64);
static_assert(offsetof(USB_FUNCS, lpClosePipe) == 0x68);
static_assert(offsetof(USB_FUNCS, lpIsPipeHalted) == 0x6c);
static_assert(offsetof(USB_FUNCS, lpIssueControlTransfer) == 0x70);
static_assert(offsetof(USB_FUNCS, lpIssueBulkTransfer) == 0x74);
static_assert(offsetof(USB_FUNCS, lpIssueInterruptTransfer) == 0x78);
static_assert(offsetof(USB_FUNCS, lpIssueIsochTransfer) == 0x7c);
static_assert(offsetof(USB_FUNCS, lpIsTransferComplete) == 0x80);
static_assert(offsetof(USB_FUNCS, lpGetTransferStatus) == 0x84);
static_assert(offsetof(USB_FUNCS, lpGetIsochResults) == 0x88);
static_assert(offsetof(USB_FUNCS, lpCloseTransfer) == 0x90);
#endif
