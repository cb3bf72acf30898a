/*
 * Runs the engine's control device and its requests. EngineEntry makes the object directories,
 * starts the volume engine, creates the secured control device with its link, starts letters and
 * routes every handled major function to EngineDispatch; EngineUnload undoes these steps in
 * reverse order. EngineDispatch passes IRPs for other devices to VolumeDeviceDispatch. Device
 * control requests become a Request over the one system buffer that carries both input and reply;
 * Dispatch picks a handler by control code, and CompleteWith finishes the IRP. Most handlers check
 * exact input lengths first, then take a VolumeReference from the masked handle at the start of
 * the buffer.
 */
#include "engine/control.h"

#include <cstring>

#include "engine/auto_volumes.h"
#include "engine/driver_entry.h"
#include "engine/volume_format.h"
#include "platform/kernel/le.h"
#include "engine/image.h"
#include "engine/image_requests.h"
#include "engine/letters.h"
#include "engine/protocol.h"
#include "engine/save.h"
#include "engine/storage.h"
#include "engine/transform.h"
#include "engine/volume.h"
#include "kernel-support/ks.h"
#include "platform/kernel/ioctl.h"

#include "engine/format/builders.h"

namespace {

constexpr std::uint32_t kControlTag = PoolTag("Xctl");
// The lock is tried 10 times. Below DISPATCH_LEVEL there are nine 500 ms pauses between tries,
// about 4.5 s in all; at DISPATCH_LEVEL the tries run back to back.
constexpr int kLockAttempts = 10;
constexpr std::int64_t kLockRetryMilliseconds = 500;
// SDDL with a protected DACL granting generic all access to LocalSystem, built-in Administrators
// and built-in Users.
constexpr char16_t kControlDeviceSecurity[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;BU)";

// Set by EngineEntry and reset to null on a failed start or at unload; EngineDispatch compares
// against it to tell the control device from volume devices.
DEVICE_OBJECT* controlDevice = nullptr;

// One control request: the shared system buffer, the two lengths and the reply length.
struct Request {
  IRP* irp;
  std::uint8_t* buffer;
  std::uint32_t inputLength;
  std::uint32_t outputLength;
  // Bytes of reply to report. ControlDeviceControl passes it on only when the status is not an
  // error.
  std::uint64_t information = 0;
};

// ---- 4: unmount ----------------------------------------------------------------------------------------

NTSTATUS SendLockRequest(DEVICE_OBJECT* device) {
  // The lock goes to the top of the stack attached to the volume device, where a mounted file
  // system sees it; the reference taken here is dropped at the end on every path.
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(device);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  IRP* irp = IoBuildDeviceIoControlRequest(FSCTL_LOCK_VOLUME, top, nullptr, 0, nullptr, 0, false, &event, &ioStatus);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (irp) {
    // The built request is rewritten as a user file system control so that FSCTL_LOCK_VOLUME
    // reaches the file system as a lock request.
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    next->MinorFunction = IRP_MN_USER_FS_REQUEST;
    next->Parameters.FileSystemControl.FsControlCode = FSCTL_LOCK_VOLUME;
    status = IoCallDriverAndWait(top, irp, &event, &ioStatus);
  }
  ObDereferenceObject(top);
  return status;
}

// Takes the volume for exclusive use: the file system on it must agree to be locked.
NTSTATUS LockVolume(VOLUME* volume) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // Waiting is only possible below DISPATCH_LEVEL.
    if (attempt > 0 && KeGetCurrentIrql() < DISPATCH_LEVEL) {
      KeDelayExecutionThread(RelativeMilliseconds(kLockRetryMilliseconds));
    }
    // Re-read on every try, since the volume may lose its device between tries.
    DEVICE_OBJECT* device = volume->device.load();
    if (!device) return STATUS_SUCCESS;  // already gone: nothing left to lock
    if (NT_SUCCESS(SendLockRequest(device))) return STATUS_SUCCESS;
  }
  return STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS Unmount(Request& r) {
  if (r.inputLength != VV_UNMOUNT_INPUT_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  if (!r.buffer) return STATUS_INVALID_USER_BUFFER;
  VolumeReference volume;
  NTSTATUS status = volume.Take(r.buffer);
  if (!NT_SUCCESS(status)) return status;
  // Input: masked handle first, then a force byte at offset 8 and a wipe byte at offset 9.
  const bool force = r.buffer[8] != 0;
  const bool wipe = r.buffer[9] != 0;
  // Without force, a volume whose file system refuses the lock stays mounted.
  if (!force && !NT_SUCCESS(LockVolume(volume.get()))) return STATUS_INVALID_DEVICE_STATE;
  KIRQL irql;
  KeAcquireSpinLock(&volume->spinLock, &irql);
  // A volume holding paging files is never unmounted, even when forced.
  if (volume->pagingCount > 0) {
    KeReleaseSpinLock(&volume->spinLock, irql);
    return STATUS_INVALID_DEVICE_STATE;
  }
  volume->state.fetch_and(~VS_MOUNTED);
  const bool hasLetter = (volume->state.load() & VS_HAS_LETTER) != 0;
  // With a letter, removal waits for the letter's deletion, always forced and with the caller's
  // wipe choice; without a letter it is requested right away.
  if (hasLetter) {
    // The removal runs, forced, when the letter is deleted.
    volume->removalForce = 1;
    volume->removalWipe = wipe ? 1 : 0;
  }
  KeReleaseSpinLock(&volume->spinLock, irql);
  if (hasLetter) return STATUS_SUCCESS;
  return VolumeRequestRemoval(volume.get(), force, wipe);
}

// ---- 6 and 11: names ------------------------------------------------------------------------------------------

// Replies with a VV_NAME_REPLY, or only its length when the reply length is 0.
NTSTATUS ReplyName(Request& r, const UNICODE_STRING* name) {
  // Reply: a 16-bit byte length, then the UTF-16 characters with no terminator. A 40-byte name
  // needs 42 bytes; with a reply length of 0 only 42 is reported.
  const std::uint32_t needed = name->Length + 2u;
  if (r.outputLength == 0) {
    r.information = needed;
    return STATUS_SUCCESS;
  }
  if (r.outputLength < needed) return STATUS_BUFFER_TOO_SMALL;
  le::Put16(r.buffer, name->Length);
  std::memcpy(r.buffer + 2, name->Buffer, name->Length);
  r.information = needed;
  return STATUS_SUCCESS;
}

NTSTATUS GetDeviceName(Request& r) {
  if (r.inputLength != MASKED_HANDLE_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  if (!r.buffer) return STATUS_INVALID_USER_BUFFER;
  VolumeReference volume;
  const NTSTATUS status = volume.Take(r.buffer);
  if (!NT_SUCCESS(status)) return status;
  // A disk volume succeeds with an empty reply.
  if (volume->state.load() & VS_DISK) return STATUS_SUCCESS;
  if (!volume->deviceName) return STATUS_INVALID_DEVICE_STATE;
  return ReplyName(r, volume->deviceName);
}

NTSTATUS GetImagePath(Request& r) {
  if (r.inputLength != MASKED_HANDLE_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  if (!r.buffer) return STATUS_INVALID_USER_BUFFER;
  VolumeReference volume;
  const NTSTATUS status = volume.Take(r.buffer);
  if (!NT_SUCCESS(status)) return status;
  StorageObject* storage = volume->storage;
  if (!storage) return STATUS_INVALID_PARAMETER;
  // A memory store with neither path nor file object also succeeds with an empty reply.
  if (!storage->path && !storage->fileObject && (storage->flags.load() & SF_MEMORY)) return STATUS_SUCCESS;
  UNICODE_STRING* path = nullptr;
  NTSTATUS pathStatus = ImageGetDosPath(storage, &path);
  if (pathStatus == STATUS_NOT_FOUND) return STATUS_INVALID_DEVICE_STATE;
  if (NT_SUCCESS(pathStatus)) pathStatus = ReplyName(r, path);
  // Released on success and on failure, after the reply has copied it.
  KsReleaseString(&path);
  return pathStatus;
}

// ---- 7: register notify -----------------------------------------------------------------------------------------

NTSTATUS RegisterNotify(Request& r) {
  // The requesting thread decides the caller's bitness; the current process is used when the IRP
  // names no thread.
  ETHREAD* requestor = r.irp->Tail.Overlay.Thread;
  EPROCESS* process = requestor ? PsGetThreadProcess(requestor) : PsGetCurrentProcess();
  const bool wow64 = PsIsProcess32Bit(process);
  const std::uint32_t expected = wow64 ? VV_NOTIFY_REGISTRATION_SIZE_32 : VV_NOTIFY_REGISTRATION_SIZE;
  if (r.inputLength != expected) return STATUS_INVALID_BUFFER_SIZE;
  if (!r.buffer) return STATUS_INVALID_USER_BUFFER;
  // 32-bit callers send a 32-bit handle at 0 and routine at 4; 64-bit callers use offsets 0 and 8.
  const std::uint64_t handle = wow64 ? le::Get32(r.buffer) : le::Get64(r.buffer);
  const std::uint64_t routine = wow64 ? le::Get32(r.buffer + 4) : le::Get64(r.buffer + 8);
  if (handle == 0) return STATUS_INVALID_PARAMETER;
  // The handle belongs to the caller: resolved in its handle table with its access mode.
  const ObjectType threadType = ObjectType::Thread;
  void* thread = nullptr;
  const NTSTATUS status = ObReferenceObjectByHandleMode(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)),
                                                        &threadType, r.irp->RequestorMode, &thread);
  if (!NT_SUCCESS(status)) return status;
  return VolumeRegisterNotify(static_cast<ETHREAD*>(thread), routine);
}

// ---- 8: query volume ------------------------------------------------------------------------------------------------

NTSTATUS QueryVolume(Request& r) {
  if (r.inputLength != MASKED_HANDLE_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  // The reply length must match exactly: a larger buffer fails as well.
  if (r.outputLength != VV_VOLUME_QUERY_REPLY_SIZE) return STATUS_BUFFER_TOO_SMALL;
  if (!r.buffer) return STATUS_INVALID_USER_BUFFER;
  VolumeReference volume;
  const NTSTATUS status = volume.Take(r.buffer);
  if (!NT_SUCCESS(status)) return status;
  if (!volume->storage || !volume->context) return STATUS_INVALID_DEVICE_STATE;
  KIRQL irql;
  // Read under the spinlock, as Unmount reads it.
  KeAcquireSpinLock(&volume->spinLock, &irql);
  const std::uint32_t pagingCount = volume->pagingCount;
  KeReleaseSpinLock(&volume->spinLock, irql);
  std::uint8_t* out = r.buffer;
  // The reply overwrites the input handle in the shared buffer; Take has already used it.
  // Additional letters fill offsets 48 to 99.
  std::memset(out, 0, VV_VOLUME_QUERY_REPLY_SIZE);
  le::Put32(out + 0, volume->state.load());
  le::Put32(out + 4, volume->properties.load());
  le::Put64(out + 8, volume->storage->size);
  le::Put16(out + 16, volume->letter);
  le::Put32(out + 18, volume->context->algorithm);
  le::Put32(out + 22, volume->context->keyLength);
  le::Put32(out + 26, volume->context->blockSize);
  le::Put32(out + 30, volume->sessionId);
  le::Put64(out + 34, volume->logonId);
  out[42] = volume->sessionOnly;
  le::Put32(out + 43, pagingCount);
  out[47] = volume->additionalLetterCount;
  for (int i = 0; i < 26; ++i) le::Put16(out + 48 + 2 * i, volume->additionalLetters[i]);
  r.information = VV_VOLUME_QUERY_REPLY_SIZE;
  return STATUS_SUCCESS;
}

// ---- 9: enumerate -----------------------------------------------------------------------------------------------------

NTSTATUS EnumerateVolumes(Request& r) {
  // The snapshot is taken under the table mutex; it may be larger than the reply.
  std::uint32_t capacity = VolumeCount() + 16;
  for (;;) {
    auto* handles = static_cast<std::uint64_t*>(KsAllocate(capacity * sizeof(std::uint64_t), kControlTag));
    if (!handles) return STATUS_INSUFFICIENT_RESOURCES;
    // VolumeEnumerate returns the full count even when it exceeds capacity. With capacity 19 and
    // 25 volumes, the list is reallocated for 41 and taken again.
    const std::uint32_t count = VolumeEnumerate(handles, capacity);
    if (count > capacity) {
      KsRelease(&handles);
      capacity = count + 16;
      continue;
    }
    // Computed in 64 bits, 8 bytes per handle.
    const std::uint64_t needed = std::uint64_t{count} * 8;
    NTSTATUS status = STATUS_SUCCESS;
    if (r.outputLength == 0) {
      r.information = needed;
    } else if (r.outputLength < needed) {
      status = STATUS_BUFFER_TOO_SMALL;
    } else if (!r.buffer) {
      status = STATUS_INVALID_USER_BUFFER;
    } else {
      for (std::uint32_t i = 0; i < count; ++i) le::Put64(r.buffer + 8 * i, handles[i]);
      r.information = needed;
    }
    KsRelease(&handles);
    return status;
  }
}

// ---- 10: link -------------------------------------------------------------------------------------------------------------

NTSTATUS Link(Request& r) { return LinkRequest(r.buffer, r.inputLength, r.irp->RequestorMode); }

// ---- 12: set properties ------------------------------------------------------------------------------------------------------

NTSTATUS SetProperties(Request& r) {
  if (r.inputLength != VV_PROPERTIES_INPUT_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  if (!r.buffer) return STATUS_INVALID_USER_BUFFER;
  VolumeReference volume;
  const NTSTATUS status = volume.Take(r.buffer);
  if (!NT_SUCCESS(status)) return status;
  // Bits at offset 8 are set first, then bits at offset 12 are cleared, so a bit in both ends
  // cleared. From 0101 with set 0010 and clear 0100: 0111, then 0011, which is written to storage.
  volume->properties.fetch_or(le::Get32(r.buffer + 8));
  // The previous value from fetch_and, masked the same way, gives the stored value without a
  // second load.
  const std::uint32_t properties = volume->properties.fetch_and(~le::Get32(r.buffer + 12)) & ~le::Get32(r.buffer + 12);
  return StorageWriteProperties(volume->storage, properties);
}

// ---- 13 to 16: boot-time volumes -------------------------------------------------------------------------------------------------

NTSTATUS AddAutoVolume(Request& r) {
  if (r.inputLength < VV_AUTO_VOLUME_DATA_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  if (!r.buffer) return STATUS_INVALID_USER_BUFFER;
  // The fixed size plus the label size (offset 26), path size (offset 28) and folder-list size
  // (offset 30). Label 6, path 40 and no folders give the fixed size plus 46. Summed in 64 bits so
  // a large folder size cannot wrap, and checked exactly as AutoVolumeAdd requires.
  const std::uint64_t expected = std::uint64_t{VV_AUTO_VOLUME_DATA_SIZE} + le::Get16(r.buffer + 26) +
                                 le::Get16(r.buffer + 28) + le::Get32(r.buffer + 30);
  if (r.inputLength != expected) return STATUS_INVALID_BUFFER_SIZE;
  return AutoVolumeAdd(EngineAutoKey(), r.buffer, r.inputLength);
}

NTSTATUS GetAutoVolumes(Request& r) {
  return AutoVolumeGetAll(EngineAutoKey(), r.buffer, r.outputLength, &r.information);
}

NTSTATUS DeleteAutoVolume(Request& r) {
  // The input is only the 16-bit letter.
  if (r.inputLength != 2) return STATUS_INVALID_BUFFER_SIZE;
  if (!r.buffer) return STATUS_INVALID_USER_BUFFER;
  return AutoVolumeDelete(EngineAutoKey(), le::Get16(r.buffer));
}

NTSTATUS DeleteAllAutoVolumes(Request&) { return AutoVolumeDeleteAll(EngineAutoKey()); }

// ---- 17: format ---------------------------------------------------------------------------------------------------------------------

NTSTATUS Format(Request& r) {
  if (r.inputLength < VV_FORMAT_INPUT_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  if (!r.buffer) return STATUS_INVALID_USER_BUFFER;
  // Input: format flags at 0, masked handle at 4, file system type at 12, label length at 16, a
  // signed 32-bit value at 18, and the label from 22.
  const std::uint16_t labelLength = le::Get16(r.buffer + 16);
  if (r.inputLength != VV_FORMAT_INPUT_SIZE + labelLength) return STATUS_INVALID_BUFFER_SIZE;
  VolumeReference volume;
  NTSTATUS status = volume.Take(r.buffer + 4);
  if (!NT_SUCCESS(status)) return status;
  ANSI_STRING* label = nullptr;
  // The label is copied out of the shared buffer before formatting.
  status = KsCreateAnsiString(&label, r.buffer + 22, labelLength, labelLength);
  if (!NT_SUCCESS(status)) return status;
  const std::uint32_t fileSystemType = le::Get32(r.buffer + 12);
  // Only the low 16 bits, the kind, are range-checked; the high bits pass through to
  // FormatEngineVolume.
  if ((fileSystemType & 0xFFFF) > 4) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    status = FormatEngineVolume(volume.get(), static_cast<std::int32_t>(le::Get32(r.buffer + 18)), le::Get32(r.buffer),
                                fileSystemType, label);
  }
  KsReleaseAnsiString(&label);
  return status;
}

NTSTATUS Dispatch(std::uint32_t code, Request& r) {
  switch (code) {
    // Image and save requests receive the raw buffer and lengths and check them themselves.
    case IOCTL_ENGINE_CREATE_IMAGE: return ImageRequestCreateImage(r.buffer, r.inputLength, r.outputLength, &r.information);
    case IOCTL_ENGINE_MOUNT_IMAGE: return ImageRequestMountImage(r.buffer, r.inputLength, r.outputLength, &r.information);
    case IOCTL_ENGINE_CREATE_MEMORY_VOLUME:
      return ImageRequestCreateMemoryVolume(r.buffer, r.inputLength, r.outputLength, &r.information);
    case IOCTL_ENGINE_UNMOUNT: return Unmount(r);
    case IOCTL_ENGINE_SAVE_IMAGE: return SaveRequestSaveImage(r.buffer, r.inputLength);
    case IOCTL_ENGINE_GET_DEVICE_NAME: return GetDeviceName(r);
    case IOCTL_ENGINE_REGISTER_NOTIFY: return RegisterNotify(r);
    case IOCTL_ENGINE_QUERY_VOLUME: return QueryVolume(r);
    case IOCTL_ENGINE_ENUM_VOLUMES: return EnumerateVolumes(r);
    case IOCTL_ENGINE_LINK: return Link(r);
    case IOCTL_ENGINE_GET_IMAGE_PATH: return GetImagePath(r);
    case IOCTL_ENGINE_SET_PROPERTIES: return SetProperties(r);
    case IOCTL_ENGINE_ADD_AUTO_VOLUME: return AddAutoVolume(r);
    case IOCTL_ENGINE_GET_AUTO_VOLUMES: return GetAutoVolumes(r);
    case IOCTL_ENGINE_DELETE_AUTO_VOLUME: return DeleteAutoVolume(r);
    case IOCTL_ENGINE_DELETE_ALL_AUTO_VOLUMES: return DeleteAllAutoVolumes(r);
    case IOCTL_ENGINE_FORMAT: return Format(r);
    case IOCTL_ENGINE_SET_FLUSH_STATE: return SaveRequestSetFlushState(r.buffer, r.inputLength);
    default: return STATUS_INVALID_DEVICE_REQUEST;
  }
}

// Completes the IRP and returns the same status; the caller must not touch the IRP afterwards.
NTSTATUS CompleteWith(IRP* irp, NTSTATUS status, std::uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS EngineDispatch(DEVICE_OBJECT* device, IRP* irp) {
  // This routine is installed for every device of the driver, so volume devices are sent on before
  // the control device's own handling.
  if (device != controlDevice) return VolumeDeviceDispatch(device, irp);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      // Opening and closing the control device needs no state.
      return CompleteWith(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
      return ControlDeviceControl(irp);
    default:
      return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// An existing directory counts as success.
NTSTATUS EnsureDirectory(std::u16string_view path) {
  const NTSTATUS status = ObCreateDirectory(path);
  return status == STATUS_OBJECT_NAME_COLLISION ? STATUS_SUCCESS : status;
}

}  // namespace

NTSTATUS ControlDeviceControl(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  Request r{irp, static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer),
            stack->Parameters.DeviceIoControl.InputBufferLength, stack->Parameters.DeviceIoControl.OutputBufferLength};
  const NTSTATUS status = Dispatch(stack->Parameters.DeviceIoControl.IoControlCode, r);
  // Warnings keep their reported length; errors report 0 bytes.
  return CompleteWith(irp, status, NT_ERROR(status) ? 0 : r.information);
}

DEVICE_OBJECT* EngineControlDevice() { return controlDevice; }

NTSTATUS EngineEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  // Each step runs only if the earlier ones succeeded. A letters failure deletes the link, a link
  // or letters failure deletes the device, and every failure resets controlDevice and shuts the
  // volume engine down.
  NTSTATUS status = EnsureDirectory(u"\\Device");
  if (NT_SUCCESS(status)) status = EnsureDirectory(u"\\??");
  if (!NT_SUCCESS(status)) return status;
  status = VolumeEngineInitialize(driver);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING name;
  UNICODE_STRING security;
  RtlInitUnicodeString(&name, ENGINE_CONTROL_DEVICE_NAME);
  RtlInitUnicodeString(&security, kControlDeviceSecurity);
  status = IoCreateDeviceSecure(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, false, &security, &controlDevice);
  if (NT_SUCCESS(status)) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, ENGINE_CONTROL_LINK_NAME);
    status = IoCreateSymbolicLink(&link, &name);
    if (NT_SUCCESS(status)) {
      status = LettersStart(controlDevice);
      if (!NT_SUCCESS(status)) IoDeleteSymbolicLink(&link);
    }
    if (!NT_SUCCESS(status)) IoDeleteDevice(controlDevice);
  }
  if (!NT_SUCCESS(status)) {
    controlDevice = nullptr;
    VolumeEngineShutdown();
    return status;
  }
  // The dispatch table is filled only after every start step has succeeded.
  for (const std::uint8_t major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_READ, IRP_MJ_WRITE,
                                   IRP_MJ_DEVICE_CONTROL, IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MJ_PNP, IRP_MJ_SHUTDOWN}) {
    driver->MajorFunction[major] = EngineDispatch;
  }
  driver->DriverUnload = EngineUnload;
  // Cleared last, so the device accepts opens only once the driver is fully set up.
  controlDevice->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void EngineUnload(DRIVER_OBJECT*) {
  // The reverse of EngineEntry: letters stop before the link, the device and the volume engine go
  // away.
  LettersStop();
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, ENGINE_CONTROL_LINK_NAME);
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(controlDevice);
  controlDevice = nullptr;
  VolumeEngineShutdown();
}
