// Device interfaces: registration per device and class, enabling and disabling, the list
// of enabled interfaces of a class and arrival/removal notifications.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kernel/guid.h"
#include "platform/kernel/io.h"

// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}
constexpr GUID GUID_DEVINTERFACE_DISK{0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// {53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}
constexpr GUID GUID_DEVINTERFACE_VOLUME{0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// {53F5630A-B6BF-11D0-94F2-00A0C91EFB8B}
constexpr GUID GUID_DEVINTERFACE_PARTITION{0x53F5630A, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// {CB3A4004-46F0-11D0-B08F-00609713053F}
constexpr GUID GUID_DEVICE_INTERFACE_ARRIVAL{0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
// {CB3A4005-46F0-11D0-B08F-00609713053F}
constexpr GUID GUID_DEVICE_INTERFACE_REMOVAL{0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};

// "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"
std::u16string GuidToString(const GUID& guid);

// Registers an interface of the class for the device and returns its symbolic link name
// ("\??\<device name>#{class}", with "\<reference>" when given) as a pool string
// (RtlFreeUnicodeString). Registering the same device, class and reference again returns
// the same name. The interface starts disabled.
NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* physicalDevice, const GUID* interfaceClass,
                                   const UNICODE_STRING* referenceString, UNICODE_STRING* symbolicLinkName);
// Enables or disables the interface; a change sends arrival or removal notifications.
NTSTATUS IoSetDeviceInterfaceState(const UNICODE_STRING* symbolicLinkName, bool enable);
// The enabled interfaces of a class (of one device when given): a pool block of
// zero-terminated names ended by an empty one (ExFreePool).
NTSTATUS IoGetDeviceInterfaces(const GUID* interfaceClass, DEVICE_OBJECT* physicalDevice, std::uint32_t flags,
                               char16_t** symbolicLinkList);
// The device behind an interface name (referenced), or null.
DEVICE_OBJECT* IoReferenceInterfaceDevice(std::u16string_view symbolicLinkName);
// Called when a device goes away: its interfaces are disabled and forgotten.
void IoRemoveDeviceInterfaces(DEVICE_OBJECT* device);

enum IO_NOTIFICATION_EVENT_CATEGORY : std::uint32_t {
  EventCategoryReserved = 0,
  EventCategoryHardwareProfileChange = 1,
  EventCategoryDeviceInterfaceChange = 2,
  EventCategoryTargetDeviceChange = 3,
};
constexpr std::uint32_t PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES = 0x00000001;

struct DEVICE_INTERFACE_CHANGE_NOTIFICATION {
  std::uint16_t Version = 1;
  std::uint16_t Size = 0;
  GUID Event;  // GUID_DEVICE_INTERFACE_ARRIVAL or GUID_DEVICE_INTERFACE_REMOVAL
  GUID InterfaceClassGuid;
  UNICODE_STRING* SymbolicLinkName = nullptr;
};

using DRIVER_NOTIFICATION_CALLBACK_ROUTINE = NTSTATUS (*)(void* notificationStructure, void* context);

// Calls the routine for every arrival and removal of an interface of the class, and, with
// PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES, at once for each enabled one.
// Notifications are delivered one at a time; once unregistration returns, the routine is
// not called again. The routine must not register or unregister notifications itself.
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY category, std::uint32_t flags,
                                        const GUID* eventCategoryData, DRIVER_OBJECT* driver,
                                        DRIVER_NOTIFICATION_CALLBACK_ROUTINE routine, void* context,
                                        void** notificationEntry);
NTSTATUS IoUnregisterPlugPlayNotification(void* notificationEntry);
