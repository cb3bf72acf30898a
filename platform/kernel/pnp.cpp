/*
 * Keeps a table of device interfaces and a list of notification registrations in one heap state.
 * Registration adds a disabled entry keyed by its link name. Enabling or disabling flips the entry
 * and notifies every registration of that class. Device removal drops all of a device's entries
 * and sends removal notices for the enabled ones. The mutex lock guards the tables and
 * deliveryLock serializes delivery with registration changes; every path that takes both takes
 * deliveryLock first.
 */
#include "platform/kernel/pnp.h"

#include <cstdio>
#include <list>
#include <mutex>
#include <vector>

#include "platform/kernel/pool.h"

namespace {

struct Interface {
  std::u16string linkName;
  DEVICE_OBJECT* device;  // not referenced: the device removes its interfaces when deleted
  GUID interfaceClass;
  bool enabled = false;
};

// Its address in the std::list is the entry handed back to the caller, and list nodes stay put
// while others are added or erased.
struct Registration {
  GUID interfaceClass;
  DRIVER_NOTIFICATION_CALLBACK_ROUTINE routine;
  void* context;
};

struct PnpState {
  std::mutex lock;          // guards the tables
  std::mutex deliveryLock;  // held while routines run and while registrations change
  std::vector<Interface> interfaces;
  std::list<Registration> registrations;
};

// Allocated once and never destroyed, so the tables stay usable during static destruction.
PnpState& State() {
  static PnpState* state = new PnpState;
  return *state;
}

// Turns the namespace name into one link component by dropping the leading backslash and turning
// the rest into '#', so "\Device\Foo" gives "Device#Foo"; unnamed devices use "Device#" and the
// pointer as %p prints it.
std::u16string NameOfDevice(DEVICE_OBJECT* device) {
  std::u16string name = device->Name();
  if (name.empty()) {
    char text[32];
    std::snprintf(text, sizeof text, "Device#%p", static_cast<void*>(device));
    return Utf8ToUtf16(text);
  }
  std::u16string flat;
  for (const char16_t c : std::u16string_view(name).substr(1)) flat.push_back(c == u'\\' ? u'#' : c);
  return flat;
}

// UNICODE_STRING lengths are 16-bit byte counts and the terminator must fit too: 32766 characters
// need 65534 bytes and pass, but 32767 need 65536 and fail.
NTSTATUS ToPoolString(std::u16string_view text, UNICODE_STRING* out) {
  const std::size_t bytes = text.size() * 2;
  if (bytes + 2 > 0xFFFF) return STATUS_NAME_TOO_LONG;
  out->Buffer = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, bytes + 2, PoolTag("PnpL")));
  if (!out->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::copy(text.begin(), text.end(), out->Buffer);
  out->Buffer[text.size()] = 0;
  out->Length = static_cast<std::uint16_t>(bytes);
  out->MaximumLength = static_cast<std::uint16_t>(bytes + 2);
  return STATUS_SUCCESS;
}

// With the delivery lock held.
void Deliver(const GUID& event, const GUID& interfaceClass, const std::u16string& linkName) {
  // Runs without the table lock. Registrations change only under deliveryLock, so walking them is
  // stable, and routines may still call functions that take the table lock.
  std::u16string copy = linkName;
  UNICODE_STRING name = UnicodeStringOver(copy);
  DEVICE_INTERFACE_CHANGE_NOTIFICATION notification;
  notification.Size = sizeof notification;
  notification.Event = event;
  notification.InterfaceClassGuid = interfaceClass;
  notification.SymbolicLinkName = &name;
  for (const Registration& registration : State().registrations) {
    if (registration.interfaceClass == interfaceClass) registration.routine(&notification, registration.context);
  }
}

}  // namespace

// The 38 characters plus terminator fit the 40-byte buffer; Data4's first two bytes go before the
// last hyphen.
std::u16string GuidToString(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return Utf8ToUtf16(text);
}

NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* physicalDevice, const GUID* interfaceClass,
                                   const UNICODE_STRING* referenceString, UNICODE_STRING* symbolicLinkName) {
  if (!physicalDevice || !interfaceClass || !symbolicLinkName) return STATUS_INVALID_PARAMETER;
  std::u16string link = u"\\??\\" + NameOfDevice(physicalDevice) + u"#" + GuidToString(*interfaceClass);
  if (referenceString && referenceString->Length) link += u"\\" + std::u16string(StringView(*referenceString));
  PnpState& state = State();
  {
    std::lock_guard guard(state.lock);
    bool known = false;
    // Whole-table scan compared ignoring case, so re-registering under any casing keeps the first
    // entry's device and class, while the caller still gets a fresh pool copy to free.
    for (const Interface& entry : state.interfaces) known = known || EqualsIgnoreCase(entry.linkName, link);
    if (!known) state.interfaces.push_back(Interface{link, physicalDevice, *interfaceClass});
  }
  return ToPoolString(link, symbolicLinkName);
}

// Holding deliveryLock across the change and its notice keeps notices for an interface in the
// order of its changes. Setting the state it already has notifies nobody.
NTSTATUS IoSetDeviceInterfaceState(const UNICODE_STRING* symbolicLinkName, bool enable) {
  if (!symbolicLinkName) return STATUS_INVALID_PARAMETER;
  PnpState& state = State();
  std::lock_guard delivery(state.deliveryLock);
  GUID interfaceClass;
  std::u16string link;
  {
    std::lock_guard guard(state.lock);
    Interface* found = nullptr;
    for (Interface& entry : state.interfaces) {
      if (EqualsIgnoreCase(entry.linkName, StringView(*symbolicLinkName))) found = &entry;
    }
    if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (found->enabled == enable) return STATUS_SUCCESS;
    found->enabled = enable;
    interfaceClass = found->interfaceClass;
    link = found->linkName;
  }
  Deliver(enable ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL, interfaceClass, link);
  return STATUS_SUCCESS;
}

// Names "A" and "B" give A\0B\0\0, five characters or ten bytes; with no match the block is a
// single zero. The flags argument is not read.
NTSTATUS IoGetDeviceInterfaces(const GUID* interfaceClass, DEVICE_OBJECT* physicalDevice, std::uint32_t,
                               char16_t** symbolicLinkList) {
  if (!interfaceClass || !symbolicLinkList) return STATUS_INVALID_PARAMETER;
  *symbolicLinkList = nullptr;
  std::u16string names;
  {
    PnpState& state = State();
    std::lock_guard guard(state.lock);
    for (const Interface& entry : state.interfaces) {
      if (!entry.enabled || !(entry.interfaceClass == *interfaceClass)) continue;
      if (physicalDevice && entry.device != physicalDevice) continue;
      names += entry.linkName;
      names.push_back(0);
    }
  }
  names.push_back(0);
  auto* list = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, names.size() * 2, PoolTag("PnpL")));
  if (!list) return STATUS_INSUFFICIENT_RESOURCES;
  std::copy(names.begin(), names.end(), list);
  *symbolicLinkList = list;
  return STATUS_SUCCESS;
}

// Matches enabled and disabled entries alike, and references under the table lock, which removal
// also takes.
DEVICE_OBJECT* IoReferenceInterfaceDevice(std::u16string_view symbolicLinkName) {
  PnpState& state = State();
  std::lock_guard guard(state.lock);
  for (const Interface& entry : state.interfaces) {
    if (!EqualsIgnoreCase(entry.linkName, symbolicLinkName)) continue;
    entry.device->Reference();
    return entry.device;
  }
  return nullptr;
}

// Disabled entries vanish silently; enabled ones get removal notices sent while deliveryLock is
// still held, so no other change can interleave.
void IoRemoveDeviceInterfaces(DEVICE_OBJECT* device) {
  PnpState& state = State();
  std::lock_guard delivery(state.deliveryLock);
  std::vector<Interface> removed;
  {
    std::lock_guard guard(state.lock);
    std::erase_if(state.interfaces, [&](const Interface& entry) {
      if (entry.device != device) return false;
      if (entry.enabled) removed.push_back(entry);
      return true;
    });
  }
  for (const Interface& entry : removed) Deliver(GUID_DEVICE_INTERFACE_REMOVAL, entry.interfaceClass, entry.linkName);
}

// The driver argument is ignored. The new entry and the snapshot of enabled interfaces share one
// table lock, and deliveryLock stays held through the replay, so no arrival or removal falls
// between them.
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY category, std::uint32_t flags,
                                        const GUID* eventCategoryData, DRIVER_OBJECT*,
                                        DRIVER_NOTIFICATION_CALLBACK_ROUTINE routine, void* context,
                                        void** notificationEntry) {
  if (category != EventCategoryDeviceInterfaceChange) return STATUS_NOT_SUPPORTED;
  if (!eventCategoryData || !routine || !notificationEntry) return STATUS_INVALID_PARAMETER;
  PnpState& state = State();
  std::lock_guard delivery(state.deliveryLock);
  Registration* registration;
  std::vector<std::u16string> existing;
  {
    std::lock_guard guard(state.lock);
    state.registrations.push_back(Registration{*eventCategoryData, routine, context});
    registration = &state.registrations.back();
    for (const Interface& entry : state.interfaces) {
      if (entry.enabled && entry.interfaceClass == *eventCategoryData) existing.push_back(entry.linkName);
    }
  }
  *notificationEntry = registration;
  if (!(flags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES)) return STATUS_SUCCESS;
  // Replayed straight to this routine, not through Deliver, so other registrations of the class
  // hear nothing.
  for (const std::u16string& link : existing) {
    std::u16string copy = link;
    UNICODE_STRING name = UnicodeStringOver(copy);
    DEVICE_INTERFACE_CHANGE_NOTIFICATION notification;
    notification.Size = sizeof notification;
    notification.Event = GUID_DEVICE_INTERFACE_ARRIVAL;
    notification.InterfaceClassGuid = *eventCategoryData;
    notification.SymbolicLinkName = &name;
    routine(&notification, context);
  }
  return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotification(void* notificationEntry) {
  if (!notificationEntry) return STATUS_INVALID_PARAMETER;
  PnpState& state = State();
  // Taking deliveryLock waits out any delivery in progress before the entry is erased.
  std::lock_guard delivery(state.deliveryLock);
  std::lock_guard guard(state.lock);
  for (auto it = state.registrations.begin(); it != state.registrations.end(); ++it) {
    if (&*it == notificationEntry) {
      state.registrations.erase(it);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}
