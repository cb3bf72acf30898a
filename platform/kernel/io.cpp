/*
 * Models the I/O manager: MDLs that only record an address and length, IRPs whose stack locations
 * are walked downward by IoCallDriver and upward by IoCompleteRequest, and builders for requests
 * that the I/O manager owns. A built request fills the next stack location and is sent with
 * IoCallDriver. On completion it copies buffered output back, stores the status in the caller's
 * IO_STATUS_BLOCK, frees the IRP and signals the caller's event. Drivers and devices are inserted
 * into the object namespace, stacked through AttachedDevice/lowerDevice links and listed for
 * shutdown. Device opens send IRP_MJ_CREATE down the stack, and closes send IRP_MJ_CLEANUP then
 * IRP_MJ_CLOSE.
 */
#include "platform/kernel/io.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"

namespace {

// Pool tag for the system buffers allocated by IoBuildDeviceIoControlRequest.
constexpr std::uint32_t kIoTag = PoolTag("IoBf");

// Allocated on first use and never freed, so the lock stays usable for calls made during static
// destruction. IoCancelIrp holds it while a cancel routine runs.
std::mutex& CancelLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Devices that asked for IRP_MJ_SHUTDOWN; the list holds one reference on each entry.
struct ShutdownList {
  std::mutex lock;
  std::vector<DEVICE_OBJECT*> devices;
};
ShutdownList& Shutdowns() {
  static ShutdownList* list = new ShutdownList;
  return *list;
}

// Counter for FILE_AUTOGENERATED_DEVICE_NAME names: the first such device is \Device\00000001, the
// next \Device\00000002.
std::atomic<std::uint32_t> nextAutoName{1};

// Serializes reading a device's Vpb fields in IoGetDiskDeviceObject.
std::mutex& VpbLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Guards every driver's device list: devices of one driver come and go from many threads.
std::mutex& DeviceListLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Only these device types get an embedded volume parameter block in IoCreateDevice.
bool HasVpb(DEVICE_TYPE type) {
  return type == FILE_DEVICE_DISK || type == FILE_DEVICE_CD_ROM || type == FILE_DEVICE_VIRTUAL_DISK;
}

// Declared here because OpenDevice stores it as a close routine before its definition further
// down.
void CloseOpenedDevice(FILE_OBJECT* file);

}  // namespace

// ---- MDLs ---------------------------------------------------------------------------------

MDL* IoAllocateMdl(void* virtualAddress, std::uint32_t length, bool, bool, IRP* irp) {
  // Only the address and length are recorded, and no pages are described. The MDL becomes the
  // IRP's MdlAddress only when the IRP has none yet, and a second MDL is not chained.
  auto* mdl = new (std::nothrow) MDL;
  if (!mdl) return nullptr;
  mdl->StartVa = virtualAddress;
  mdl->ByteCount = length;
  if (irp && !irp->MdlAddress) irp->MdlAddress = mdl;
  return mdl;
}

void IoFreeMdl(MDL* mdl) { delete mdl; }

// The target takes the given subrange directly; the source MDL is not read.
void IoBuildPartialMdl(MDL*, MDL* target, void* virtualAddress, std::uint32_t length) {
  target->StartVa = virtualAddress;
  target->ByteCount = length;
  target->partial = true;
  target->MdlFlags |= MDL_PARTIAL;
}

// Locking and unlocking only set and clear the flag; no pages are pinned.
void MmProbeAndLockPages(MDL* mdl, KPROCESSOR_MODE, int) { mdl->MdlFlags |= MDL_PAGES_LOCKED; }
void MmUnlockPages(MDL* mdl) { mdl->MdlFlags &= static_cast<std::uint16_t>(~MDL_PAGES_LOCKED); }

// The system address is the caller's own virtual address, since every process shares the host's
// address space.
void* MmGetSystemAddressForMdlSafe(MDL* mdl, std::uint32_t) {
  if (!mdl) return nullptr;
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return mdl->StartVa;
}

// ---- Objects --------------------------------------------------------------------------------

DEVICE_OBJECT::~DEVICE_OBJECT() { std::free(DeviceExtension); }

// Releases the device reference that OpenDevice obtained from IoGetAttachedDeviceReference.
FILE_OBJECT::~FILE_OBJECT() {
  if (DeviceObject) DeviceObject->Dereference();
}

// With a close routine, the routine is cleared first so it runs once. A reference is retaken so
// the object survives while the routine sends its cleanup and close IRPs. The final Dereference
// then re-enters here with no routine and deletes the object.
void FILE_OBJECT::LastReferenceGone() {
  void (*routine)(FILE_OBJECT*) = closeRoutine;
  if (!routine) {
    delete this;
    return;
  }
  closeRoutine = nullptr;
  Reference();  // held while the open ends
  routine(this);
  Dereference();
}

// The VPB spin lock is a process-wide mutex. The IRQL reported is always DISPATCH_LEVEL, and the
// release ignores it.
void IoAcquireVpbSpinLock(KIRQL* irql) {
  VpbLock().lock();
  *irql = DISPATCH_LEVEL;
}

void IoReleaseVpbSpinLock(KIRQL) { VpbLock().unlock(); }

// ---- IRPs ------------------------------------------------------------------------------------

IRP* IoAllocateIrp(std::int8_t stackSize, bool) {
  // Locations are numbered 1..StackCount. CurrentLocation starts one past the top so the first
  // IoCallDriver lands on the top location. For example, stackSize 2 gives CurrentLocation 3, and
  // the first call moves it to 2, which is stack[1].
  if (stackSize < 1) return nullptr;
  auto* irp = new (std::nothrow) IRP;
  if (!irp) return nullptr;
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<std::int8_t>(stackSize + 1);
  irp->stack.resize(static_cast<std::size_t>(stackSize));
  return irp;
}

// Frees only what the IRP owns: a builder's system buffer, a builder's MDL, and the thread
// reference taken by NewRequest.
void IoFreeIrp(IRP* irp) {
  if (!irp) return;
  if (irp->ownsSystemBuffer) ExFreePool(irp->AssociatedIrp.SystemBuffer);
  if (irp->ownsMdl) IoFreeMdl(irp->MdlAddress);
  if (irp->Tail.Overlay.Thread) irp->Tail.Overlay.Thread->Dereference();
  delete irp;
}

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) {
  // Null before the IRP has been sent, or once completion has moved past the top location.
  if (irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount) return nullptr;
  return &irp->stack[static_cast<std::size_t>(irp->CurrentLocation - 1)];
}

IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) {
  // The next location is zero-based index CurrentLocation-2. Before the first call on a
  // two-location IRP, CurrentLocation is 3, giving stack[1].
  if (irp->CurrentLocation < 2) std::abort();  // no stack location left for the next driver
  return &irp->stack[static_cast<std::size_t>(irp->CurrentLocation - 2)];
}

// After the skip, the next IoCallDriver decrements back onto this same location, so the lower
// driver sees unchanged parameters.
void IoSkipCurrentIrpStackLocation(IRP* irp) { ++irp->CurrentLocation; }

void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
  IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  *next = *current;
  // The lower copy must not inherit this driver's completion routine or its pending mark.
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->completionControl = 0;
  next->Control = 0;
}

void IoSetCompletionRoutine(IRP* irp, IO_COMPLETION_ROUTINE routine, void* context, bool onSuccess, bool onError,
                            bool onCancel) {
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  // Bit 1 runs the routine on success, bit 2 on failure and bit 4 on cancel; IoCompleteRequest
  // tests these bits.
  next->completionControl = static_cast<std::uint8_t>((onSuccess ? 1 : 0) | (onError ? 2 : 0) | (onCancel ? 4 : 0));
}

void IoMarkIrpPending(IRP* irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
  // Moves down one location and records the target device there; dispatch goes by that location's
  // MajorFunction.
  --irp->CurrentLocation;
  if (irp->CurrentLocation < 1) std::abort();  // more drivers than stack locations
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  location->DeviceObject = device;
  DRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[location->MajorFunction];
  // A driver with no handler for the major function gets the IRP completed at once with
  // STATUS_INVALID_DEVICE_REQUEST.
  if (!dispatch) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return dispatch(device, irp);
}

// Setting a cancel routine before completing is treated as fatal; drivers must clear it with
// IoSetCancelRoutine first.
void IoCompleteRequest(IRP* irp, std::int8_t) {
  if (irp->CancelRoutine.load() != nullptr) std::abort();  // completed with a cancel routine set
  // Walk up the stack, calling the completion routine each driver set for the one below.
  while (irp->CurrentLocation <= irp->StackCount) {
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    // Records whether the location being left had been marked pending.
    irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
    ++irp->CurrentLocation;
    const NTSTATUS status = irp->IoStatus.Status;
    const bool invoke = location->CompletionRoutine &&
                        ((NT_SUCCESS(status) && (location->completionControl & 1)) ||
                         (!NT_SUCCESS(status) && (location->completionControl & 2)) ||
                         (irp->Cancel && (location->completionControl & 4)));
    if (!invoke) {
      // With no routine to run, a pending mark is carried up to the location above, so the pending
      // state reaches the original caller.
      if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
      continue;
    }
    // A routine is set by the driver one level up on its next location, so it receives that upper
    // driver's device, or null at the top.
    DEVICE_OBJECT* device =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    // STATUS_MORE_PROCESSING_REQUIRED stops completion here. No output is copied, the IRP is not
    // freed and no event is signalled; the routine's owner must finish or free the IRP.
    if (location->CompletionRoutine(device, irp, location->Context) == STATUS_MORE_PROCESSING_REQUIRED) return;
  }
  // The counter exists only to detect a second completion of the same request.
  if (irp->completions.fetch_add(1) != 0) std::abort();  // a request completed twice
  if (irp->bufferedOutput && irp->UserBuffer && irp->AssociatedIrp.SystemBuffer) {
    // A driver may report more than the caller's buffer holds (a size probe): copy what fits.
    const auto bytes = std::min<std::uint64_t>(irp->IoStatus.Information, irp->userBufferLength);
    std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, static_cast<std::size_t>(bytes));
  }
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  // The event is read before IoFreeIrp, because the IRP's memory is gone afterwards.
  KEVENT* event = irp->UserEvent;
  if (irp->ioManagerOwned) IoFreeIrp(irp);
  if (event) KeSetEvent(event);
}

void IoAcquireCancelSpinLock(KIRQL* irql) {
  CancelLock().lock();
  *irql = DISPATCH_LEVEL;
}

void IoReleaseCancelSpinLock(KIRQL) { CancelLock().unlock(); }

// The exchange hands back the previous routine. A driver that gets null back knows IoCancelIrp has
// already taken the routine and is running it.
DRIVER_CANCEL IoSetCancelRoutine(IRP* irp, DRIVER_CANCEL routine) { return irp->CancelRoutine.exchange(routine); }

// Cancel is set whether or not a routine exists. Without a routine the call returns false and the
// IRP carries on. Otherwise the routine runs with the cancel lock held and CancelIrql set.
bool IoCancelIrp(IRP* irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  irp->Cancel = true;
  const DRIVER_CANCEL routine = irp->CancelRoutine.exchange(nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return false;
  }
  irp->CancelIrql = irql;
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  routine(location ? location->DeviceObject : nullptr, irp);  // releases the cancel lock
  return true;
}

namespace {

// The IRP is sized for the device's stack and marked as I/O-manager owned, so IoCompleteRequest
// frees it. The thread reference taken here is released in IoFreeIrp.
IRP* NewRequest(DEVICE_OBJECT* device, KEVENT* event, IO_STATUS_BLOCK* ioStatus) {
  IRP* irp = IoAllocateIrp(device->StackSize, false);
  if (!irp) return nullptr;
  irp->ioManagerOwned = true;
  irp->UserEvent = event;
  irp->UserIosb = ioStatus;
  irp->RequestorMode = KernelMode;
  ETHREAD* thread = PsGetCurrentThread();
  thread->Reference();
  irp->Tail.Overlay.Thread = thread;
  return irp;
}

}  // namespace

// Parameters go into the next location, which the first IoCallDriver makes current.
IRP* IoBuildDeviceIoControlRequest(std::uint32_t code, DEVICE_OBJECT* device, const void* input,
                                   std::uint32_t inputLength, void* output, std::uint32_t outputLength,
                                   bool internal, KEVENT* event, IO_STATUS_BLOCK* ioStatus) {
  IRP* irp = NewRequest(device, event, ioStatus);
  if (!irp) return nullptr;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  switch (ControlCodeMethod(code)) {
    // A single buffer of max(in, out) bytes is zeroed and then gets the input copied in. For
    // example, input 16 and output 64 give a 64-byte buffer whose first 16 bytes are the input. If
    // completion reports Information 100, only 64 bytes are copied back to output.
    case METHOD_BUFFERED: {
      const std::uint32_t size = std::max(inputLength, outputLength);
      if (size > 0) {
        irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, size, kIoTag);
        if (!irp->AssociatedIrp.SystemBuffer) {
          IoFreeIrp(irp);
          return nullptr;
        }
        irp->ownsSystemBuffer = true;
        std::memset(irp->AssociatedIrp.SystemBuffer, 0, size);
        if (input && inputLength) std::memcpy(irp->AssociatedIrp.SystemBuffer, input, inputLength);
      }
      irp->UserBuffer = output;
      irp->bufferedOutput = output != nullptr;
      irp->userBufferLength = outputLength;
      break;
    }
    // Input is copied into a system buffer, and output is described by an MDL over the caller's
    // memory.
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      if (inputLength > 0) {
        irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, inputLength, kIoTag);
        if (!irp->AssociatedIrp.SystemBuffer) {
          IoFreeIrp(irp);
          return nullptr;
        }
        irp->ownsSystemBuffer = true;
        std::memcpy(irp->AssociatedIrp.SystemBuffer, input, inputLength);
      }
      if (output && outputLength) {
        irp->MdlAddress = IoAllocateMdl(output, outputLength, false, false, nullptr);
        irp->ownsMdl = true;
      }
      break;
    // For neither-I/O methods, the raw pointers reach the driver unchanged.
    default:
      next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
      irp->UserBuffer = output;
      break;
  }
  return irp;
}

IRP* IoBuildSynchronousFsdRequest(std::uint8_t majorFunction, DEVICE_OBJECT* device, void* buffer,
                                  std::uint32_t length, std::int64_t offset, KEVENT* event, IO_STATUS_BLOCK* ioStatus) {
  IRP* irp = NewRequest(device, event, ioStatus);
  if (!irp) return nullptr;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = majorFunction;
  next->Parameters.Read.Length = length;
  next->Parameters.Read.ByteOffset = offset;
  // The Write view is copied from Read, so a driver reads the same length and offset through
  // either member.
  next->Parameters.Write = next->Parameters.Read;  // the two share their layout, as on the modelled system
  irp->UserBuffer = buffer;
  // An MDL is always made for a non-empty buffer. For DO_BUFFERED_IO devices the system buffer is
  // the caller's buffer itself, not a copy, and ownsSystemBuffer stays false, so IoFreeIrp does
  // not free it.
  if (buffer && length) {
    irp->MdlAddress = IoAllocateMdl(buffer, length, false, false, nullptr);
    irp->ownsMdl = true;
    if (device->Flags & DO_BUFFERED_IO) irp->AssociatedIrp.SystemBuffer = buffer;
  }
  return irp;
}

// Waits only on STATUS_PENDING. The status then comes from the IO_STATUS_BLOCK that completion
// filled in; otherwise the dispatch routine's return value is used.
NTSTATUS IoCallDriverAndWait(DEVICE_OBJECT* device, IRP* irp, KEVENT* event, IO_STATUS_BLOCK* ioStatus) {
  NTSTATUS status = IoCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(event, nullptr);
    status = ioStatus->Status;
  }
  return status;
}

// ---- Drivers and devices --------------------------------------------------------------------

NTSTATUS IoCreateDriver(std::u16string_view name, DRIVER_INITIALIZE entry, const UNICODE_STRING* registryPath,
                        DRIVER_OBJECT** driver) {
  // Creates the \Driver directory on first use and inserts the object as \Driver\<name>. The entry
  // routine gets a copy of the registry path, or an empty string when none is given. If the entry
  // routine fails, the name is removed and the object released. *driver is set only on success.
  if (!entry || !driver) return STATUS_INVALID_PARAMETER;
  *driver = nullptr;
  auto* object = new DRIVER_OBJECT;
  object->DriverName = u"\\Driver\\" + std::u16string(name);
  KObject* existing = nullptr;
  if (NT_SUCCESS(ObLookupObject(u"\\Driver", &existing))) {
    existing->Dereference();
  } else {
    ObCreateDirectory(u"\\Driver");
  }
  NTSTATUS status = ObInsertObject(object, object->DriverName);
  if (!NT_SUCCESS(status)) {
    object->Dereference();
    return status;
  }
  UNICODE_STRING path = registryPath ? *registryPath : UNICODE_STRING{};
  status = entry(object, &path);
  if (!NT_SUCCESS(status)) {
    ObRemoveObjectName(object);
    object->Dereference();
    return status;
  }
  *driver = object;
  return STATUS_SUCCESS;
}

void IoUnloadDriver(DRIVER_OBJECT* driver) {
  // DriverUnload runs while the driver is still named, and the creation reference is dropped last.
  if (driver->DriverUnload) driver->DriverUnload(driver);
  ObRemoveObjectName(driver);
  driver->Dereference();
}

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, std::uint32_t extensionSize, const UNICODE_STRING* name,
                        DEVICE_TYPE type, std::uint32_t characteristics, bool exclusive, DEVICE_OBJECT** device) {
  if (!driver || !device) return STATUS_INVALID_PARAMETER;
  *device = nullptr;
  auto* object = new DEVICE_OBJECT;
  object->DriverObject = driver;
  object->DeviceType = type;
  object->Characteristics = characteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
  // DO_DEVICE_INITIALIZING makes OpenDevice refuse the device with STATUS_DELETE_PENDING until the
  // flag is cleared.
  object->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  object->StackSize = 1;
  if (HasVpb(type)) {
    // A disk-type device's embedded VPB names the device itself as the real device.
    object->vpb.RealDevice = object;
    object->Vpb = &object->vpb;
  }
  if (extensionSize > 0) {
    object->DeviceExtension = std::calloc(1, extensionSize);
    if (!object->DeviceExtension) {
      object->Dereference();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  std::u16string deviceName;
  if (characteristics & FILE_AUTOGENERATED_DEVICE_NAME) {
    char text[32];
    std::snprintf(text, sizeof text, "\\Device\\%08x", nextAutoName.fetch_add(1));
    deviceName = Utf8ToUtf16(text);
  } else if (name && name->Length) {
    deviceName = std::u16string(StringView(*name));
  }
  if (!deviceName.empty()) {
    const NTSTATUS status = ObInsertObject(object, deviceName);
    if (!NT_SUCCESS(status)) {
      object->Dereference();
      return status;
    }
  }
  {
    std::lock_guard guard(DeviceListLock());
    // New devices go at the head of the driver's list.
    object->NextDevice = driver->DeviceObject;
    driver->DeviceObject = object;
  }
  *device = object;
  return STATUS_SUCCESS;
}

NTSTATUS IoCreateDeviceSecure(DRIVER_OBJECT* driver, std::uint32_t extensionSize, const UNICODE_STRING* name,
                              DEVICE_TYPE type, std::uint32_t characteristics, bool exclusive,
                              const UNICODE_STRING* securityDescriptor, DEVICE_OBJECT** device) {
  SECURITY_DESCRIPTOR descriptor;
  // The descriptor string is parsed first, so a bad string creates no device.
  if (!securityDescriptor ||
      !SeParseSecurityDescriptorString(Utf16ToUtf8(StringView(*securityDescriptor)), &descriptor)) {
    return STATUS_INVALID_PARAMETER;
  }
  const NTSTATUS status = IoCreateDevice(driver, extensionSize, name, type, characteristics, exclusive, device);
  if (NT_SUCCESS(status)) (*device)->security = descriptor;
  return status;
}

void IoDeleteDevice(DEVICE_OBJECT* device) {
  if (!device) return;
  // Setting deletePending first makes new opens fail while the rest of the teardown runs. Dropping
  // the creation reference at the end may leave the object alive for other holders.
  device->deletePending = true;
  IoRemoveDeviceInterfaces(device);
  IoUnregisterShutdownNotification(device);
  ObRemoveObjectName(device);
  // Detaching clears the lower device's AttachedDevice and drops the reference that the attach
  // took on it.
  if (device->lowerDevice) IoDetachDevice(device->lowerDevice);
  DRIVER_OBJECT* driver = device->DriverObject;
  {
    std::lock_guard guard(DeviceListLock());
    for (DEVICE_OBJECT** link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
      if (*link == device) {
        *link = device->NextDevice;
        break;
      }
    }
  }
  device->Dereference();
}

DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  // The source goes on top of whatever is topmost in the target's stack, which may not be the
  // target itself.
  DEVICE_OBJECT* top = target;
  while (top->AttachedDevice) top = top->AttachedDevice;
  // The device below stays while something is stacked on it, even after its own deletion.
  top->Reference();
  top->AttachedDevice = source;
  source->lowerDevice = top;
  // One more location than the device below, so IRPs built for the source have a location for
  // every driver in the stack. For example, a lower StackSize of 1 gives 2.
  source->StackSize = static_cast<std::int8_t>(top->StackSize + 1);
  source->SectorSize = top->SectorSize;
  source->AlignmentRequirement = top->AlignmentRequirement;
  return top;
}

void IoDetachDevice(DEVICE_OBJECT* target) {
  // Here target is the lower device; nothing happens if no device is attached to it.
  if (!target->AttachedDevice) return;
  target->AttachedDevice->lowerDevice = nullptr;
  target->AttachedDevice = nullptr;
  target->Dereference();
}

DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* device) {
  DEVICE_OBJECT* top = device;
  while (top->AttachedDevice) top = top->AttachedDevice;
  // The caller owns the returned reference and must dereference it.
  top->Reference();
  return top;
}

DEVICE_OBJECT* IoGetDeviceAttachmentBaseRef(DEVICE_OBJECT* device) {
  DEVICE_OBJECT* bottom = device;
  while (bottom->lowerDevice) bottom = bottom->lowerDevice;
  bottom->Reference();
  return bottom;
}

// No reference is taken here, unlike IoGetAttachedDeviceReference.
DEVICE_OBJECT* IoGetRelatedDeviceObject(FILE_OBJECT* file) {
  DEVICE_OBJECT* top = file->DeviceObject;
  while (top && top->AttachedDevice) top = top->AttachedDevice;
  return top;
}

NTSTATUS IoGetDiskDeviceObject(DEVICE_OBJECT* fileSystemDevice, DEVICE_OBJECT** diskDevice) {
  if (!fileSystemDevice || !diskDevice) return STATUS_INVALID_PARAMETER;
  *diskDevice = nullptr;
  KIRQL irql;
  IoAcquireVpbSpinLock(&irql);
  VPB* vpb = fileSystemDevice->Vpb;
  // The real device is returned only while the VPB's mounted device is this file-system device,
  // and it comes with a reference.
  DEVICE_OBJECT* real = vpb && vpb->DeviceObject == fileSystemDevice ? vpb->RealDevice : nullptr;
  if (real) real->Reference();
  IoReleaseVpbSpinLock(irql);
  if (!real) return STATUS_INVALID_PARAMETER;
  *diskDevice = real;
  return STATUS_SUCCESS;
}

NTSTATUS IoRegisterShutdownNotification(DEVICE_OBJECT* device) {
  // The exchange makes a repeated registration a no-op, so the list never holds a device twice.
  if (device->shutdownRegistered.exchange(true)) return STATUS_SUCCESS;
  ShutdownList& list = Shutdowns();
  std::lock_guard guard(list.lock);
  device->Reference();
  list.devices.push_back(device);
  return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(DEVICE_OBJECT* device) {
  if (!device->shutdownRegistered.exchange(false)) return;
  ShutdownList& list = Shutdowns();
  {
    std::lock_guard guard(list.lock);
    std::erase(list.devices, device);
  }
  device->Dereference();
}

void IoShutdownSystem() {
  // The list is copied under the lock with an extra reference on each device. The IRPs are then
  // sent without holding the lock, and a device that unregisters meanwhile still stays alive.
  std::vector<DEVICE_OBJECT*> devices;
  {
    ShutdownList& list = Shutdowns();
    std::lock_guard guard(list.lock);
    devices = list.devices;
    for (DEVICE_OBJECT* d : devices) d->Reference();
  }
  for (DEVICE_OBJECT* device : devices) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, false);
    IO_STATUS_BLOCK status;
    IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, device, nullptr, 0, 0, &event, &status);
    if (irp) IoCallDriverAndWait(device, irp, &event, &status);
    device->Dereference();
  }
}

// Finds the longest prefix of the resolved path that is a device. For example, \Device\Foo\bar\baz
// tries itself, then \Device\Foo\bar, then \Device\Foo. If \Device\Foo is a device, the remainder
// is \bar\baz. The search stops before a single top-level component, and the returned device
// carries the lookup's reference.
NTSTATUS IoFindNamedDevice(std::u16string_view name, DEVICE_OBJECT** device, std::u16string* remainder) {
  if (!device || !remainder) return STATUS_INVALID_PARAMETER;
  *device = nullptr;
  // The device is the longest prefix of the resolved path that names a device.
  const std::u16string resolved = ObResolvePath(name);
  std::u16string devicePath = resolved;
  KObject* object = nullptr;
  while (!devicePath.empty()) {
    if (NT_SUCCESS(ObLookupObject(devicePath, &object)) && object->Type() == ObjectType::Device) break;
    // An object that was found but is not a device is released before shortening the path.
    if (object) object->Dereference();
    object = nullptr;
    const auto slash = devicePath.rfind(u'\\');
    if (slash == 0 || slash == std::u16string::npos) break;
    devicePath.resize(slash);
  }
  if (!object) return STATUS_OBJECT_NAME_NOT_FOUND;
  *device = static_cast<DEVICE_OBJECT*>(object);
  *remainder = resolved.substr(devicePath.size());
  return STATUS_SUCCESS;
}

namespace {

// Refuses devices being deleted or still initializing. A user-mode open with a token is checked
// against the device's security. The create IRP goes to the hint target when given, otherwise to
// the top of the stack, and is sized by that device's StackSize.
NTSTATUS OpenDevice(DEVICE_OBJECT* device, std::u16string_view remainder, ACCESS_MASK access, KPROCESSOR_MODE mode,
                    TOKEN* token, std::uint16_t shareAccess, std::uint32_t options, DEVICE_OBJECT* target,
                    bool closeWithLastReference, FILE_OBJECT** file) {
  if (!device || !file) return STATUS_INVALID_PARAMETER;
  *file = nullptr;
  if (device->deletePending || (device->Flags & DO_DEVICE_INITIALIZING)) return STATUS_DELETE_PENDING;
  if (mode == UserMode && token && !SeAccessCheck(device->security, *token, access)) return STATUS_ACCESS_DENIED;
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(device);
  DEVICE_OBJECT* first = target ? target : top;

  auto* fileObject = new FILE_OBJECT;
  // The reference from IoGetAttachedDeviceReference now belongs to the file object. Every later
  // Dereference on a failure path releases it through the destructor.
  fileObject->DeviceObject = top;  // the file object keeps the reference
  fileObject->FileName = std::u16string(remainder);
  fileObject->grantedAccess = MapGenericFileAccess(access);

  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_CREATE, first, nullptr, 0, 0, &event, &ioStatus);
  if (!irp) {
    fileObject->Dereference();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->RequestorMode = mode;
  // The security context lives in this frame, so the create must have finished by the time
  // IoCallDriverAndWait returns.
  IO_SECURITY_CONTEXT security{access, token};
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Create.SecurityContext = &security;
  next->Parameters.Create.Options = options;
  next->Parameters.Create.ShareAccess = shareAccess;
  next->FileObject = fileObject;
  const NTSTATUS status = IoCallDriverAndWait(first, irp, &event, &ioStatus);
  if (!NT_SUCCESS(status)) {
    fileObject->Dereference();
    return status;
  }
  // Counted on the top device only after a successful create; SendCleanupAndClose decrements it.
  top->openCount.fetch_add(1);
  // Opens from IoOpenDeviceObject close when their last reference goes. IoOpenDevice opens rely on
  // IoCloseDevice instead.
  if (closeWithLastReference) fileObject->closeRoutine = CloseOpenedDevice;
  *file = fileObject;
  return STATUS_SUCCESS;
}

// Sends cleanup, then close, to the file's top device with the file object in the location. An
// allocation failure skips that step, but openCount is decremented either way.
void SendCleanupAndClose(FILE_OBJECT* file) {
  DEVICE_OBJECT* device = file->DeviceObject;
  for (const std::uint8_t major : {IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, false);
    IO_STATUS_BLOCK ioStatus;
    IRP* irp = IoBuildSynchronousFsdRequest(major, device, nullptr, 0, 0, &event, &ioStatus);
    if (!irp) continue;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    IoCallDriverAndWait(device, irp, &event, &ioStatus);
  }
  device->openCount.fetch_sub(1);
}

void CloseOpenedDevice(FILE_OBJECT* file) { SendCleanupAndClose(file); }

}  // namespace

NTSTATUS IoOpenDeviceObject(DEVICE_OBJECT* device, std::u16string_view remainder, ACCESS_MASK access,
                            KPROCESSOR_MODE mode, TOKEN* token, std::uint16_t shareAccess, std::uint32_t options,
                            DEVICE_OBJECT* target, FILE_OBJECT** file) {
  // Opens made here are closed automatically through CloseOpenedDevice when the last reference
  // drops.
  return OpenDevice(device, remainder, access, mode, token, shareAccess, options, target, true, file);
}

NTSTATUS IoOpenDevice(std::u16string_view name, ACCESS_MASK access, KPROCESSOR_MODE mode, TOKEN* token,
                      FILE_OBJECT** file) {
  if (!file) return STATUS_INVALID_PARAMETER;
  *file = nullptr;
  DEVICE_OBJECT* device = nullptr;
  std::u16string remainder;
  NTSTATUS status = IoFindNamedDevice(name, &device, &remainder);
  if (!NT_SUCCESS(status)) return status;
  // Opens with no share access and no options. The lookup's device reference is dropped afterwards
  // because the file object holds its own reference on the top device.
  status = OpenDevice(device, remainder, access, mode, token, 0, 0, nullptr, false, file);
  device->Dereference();
  return status;
}

void IoCloseDevice(FILE_OBJECT* file) {
  if (!file) return;
  // A file with a close routine gets its cleanup and close from LastReferenceGone, so they are not
  // sent twice here.
  if (!file->closeRoutine) SendCleanupAndClose(file);
  file->Dereference();
}
