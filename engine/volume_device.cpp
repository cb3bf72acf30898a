#include "engine/volume_device.h"

#include <cstring>

#include "engine/protocol.h"
#include "engine/save.h"
#include "engine/volume.h"
#include "kernel-support/ks_queue.h"
#include "platform/kernel/file.h"
#include "platform/kernel/ioctl.h"
#include "platform/kernel/le.h"
#include "platform/kernel/mountmgr.h"

namespace {

constexpr std::uint32_t kVerifyInformationSize = 16;  // starting offset and length
constexpr std::uint32_t kVerifyLengthOffset = 8;
constexpr std::uint32_t kChangeCountSize = 4;
constexpr std::uint32_t kDriveLayoutSize = DRIVE_LAYOUT_INFORMATION_HEADER_SIZE + PARTITION_INFORMATION_SIZE;
constexpr std::uint32_t kOneExtentSize = VOLUME_DISK_EXTENTS_HEADER_SIZE + DISK_EXTENT_SIZE;
constexpr std::uint32_t kNoPartitionNumber = 0xFFFFFFFF;
constexpr std::uint32_t kNoDiskNumber = 0xFFFFFFFF;

VOLUME* VolumeOfDevice(DEVICE_OBJECT* device) { return *static_cast<VOLUME**>(device->DeviceExtension); }

NTSTATUS Complete(IRP* irp, NTSTATUS status, std::uint64_t information) {
  irp->IoStatus.Status = status;
  // Failures carry no data; warnings such as a buffer overflow keep what they wrote.
  irp->IoStatus.Information = NT_ERROR(status) ? 0 : information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// ---- Open and close ---------------------------------------------------------------------------------

// A volume with a global letter is open to everyone the device's security admits, and
// kernel-mode requestors may always open it. Anyone else must be in the terminal session
// and logon session recorded with the volume's letter: a volume that never had a letter
// records neither and so stays closed to user mode.
bool MayOpen(const VOLUME* volume, IRP* irp, const IO_STACK_LOCATION* stack) {
  if ((volume->state.load() & VS_HAS_LETTER) && !volume->sessionOnly) return true;
  if (irp->RequestorMode == KernelMode) return true;
  const IO_SECURITY_CONTEXT* security = stack->Parameters.Create.SecurityContext;
  TOKEN* ownToken = nullptr;
  const TOKEN* token = security ? security->token : nullptr;
  if (!token) token = ownToken = PsReferenceEffectiveToken(PsGetCurrentThread());
  const bool sameLogon =
      token->sessionId == volume->sessionId && token->authenticationId.Value() == volume->logonId;
  if (ownToken) ObDereferenceObject(ownToken);
  return sameLogon;
}

NTSTATUS Create(VOLUME* volume, IRP* irp, const IO_STACK_LOCATION* stack) {
  if (volume->state.load() & VS_FORCE_REMOVED) return Complete(irp, STATUS_INVALID_DEVICE_STATE, 0);
  if (!MayOpen(volume, irp, stack)) return Complete(irp, STATUS_ACCESS_DENIED, 0);
  volume->openCount.fetch_add(1);
  return Complete(irp, STATUS_SUCCESS, FILE_OPENED);
}

NTSTATUS Close(VOLUME* volume, IRP* irp) {
  const std::int32_t remaining = volume->openCount.fetch_sub(1) - 1;
  const bool unused = !(volume->state.load() & (VS_MOUNTED | VS_RELEASED)) && remaining == 0 &&
                      KsIrpQueueCount(volume->requestQueue) == 0;
  if (unused) VolumeSignalBackground();
  return Complete(irp, STATUS_SUCCESS, 0);
}

// ---- Reads and writes -------------------------------------------------------------------------------

// The caller's buffer in system space: the request's MDL, else its system buffer.
NTSTATUS MapBuffer(IRP* irp, std::uint32_t length, void** buffer) {
  *buffer = nullptr;
  if (irp->MdlAddress) {
    // The transfer never reaches past the memory the caller described.
    if (MmGetMdlByteCount(irp->MdlAddress) < length) return STATUS_INVALID_PARAMETER;
    *buffer = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    return *buffer ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  }
  *buffer = irp->AssociatedIrp.SystemBuffer;
  return *buffer ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Serves a read or write from the storage object, which checks offsets and lengths
// against the store. A read found in the queue must deliver every byte it asked for.
NTSTATUS Transfer(VOLUME* volume, IRP* irp, bool queued, std::uint64_t* transferred) {
  const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const bool write = stack->MajorFunction == IRP_MJ_WRITE;
  *transferred = 0;
  if (write && (volume->state.load() & VS_READ_ONLY)) return STATUS_MEDIA_WRITE_PROTECTED;
  StorageObject* storage = volume->storage;
  if (!storage) return STATUS_INVALID_PARAMETER;
  const auto& parameters = write ? stack->Parameters.Write : stack->Parameters.Read;
  const std::uint32_t length = parameters.Length;
  const auto offset = static_cast<std::uint64_t>(parameters.ByteOffset);
  if (length == 0) return STATUS_SUCCESS;
  void* buffer = nullptr;
  NTSTATUS status = MapBuffer(irp, length, &buffer);
  if (!NT_SUCCESS(status)) return status;
  std::uint32_t done = 0;
  status = write ? StorageWrite(storage, 0, buffer, offset, length, &done)
                 : StorageRead(storage, buffer, offset, length, &done);
  *transferred = done;
  if (queued && !write && NT_SUCCESS(status) && done < length) return STATUS_DEVICE_DATA_ERROR;
  return status;
}

NTSTATUS ReadOrWrite(VOLUME* volume, IRP* irp) {
  std::uint64_t transferred = 0;
  const NTSTATUS status = Transfer(volume, irp, false, &transferred);
  return Complete(irp, status, transferred);
}

// ---- Device controls, answered by the worker ----------------------------------------------------------

struct ControlRequest {
  VOLUME* volume;
  DEVICE_OBJECT* device;
  IRP* irp;
  std::uint8_t* buffer;
  std::uint32_t inputLength;
  std::uint32_t outputLength;
  std::uint64_t information;
};

std::uint64_t VolumeSize(const VOLUME* volume) { return volume->storage->size; }

// A fixed-size record: written whole when it fits, else STATUS_BUFFER_TOO_SMALL and nothing.
template <typename Writer>
NTSTATUS ReplyRecord(ControlRequest& r, std::uint32_t size, Writer write) {
  if (r.outputLength < size) return STATUS_BUFFER_TOO_SMALL;
  std::memset(r.buffer, 0, size);
  write(r.buffer);
  r.information = size;
  return STATUS_SUCCESS;
}

// A record whose header ends in a 16-bit payload length (the mount-device records): with
// room for the header only, the header goes back with STATUS_BUFFER_OVERFLOW so the caller
// can size its next buffer; without room for the header, STATUS_BUFFER_TOO_SMALL.
NTSTATUS ReplyPrefixed(ControlRequest& r, std::uint32_t headerSize, const void* payload, std::uint16_t length) {
  if (r.outputLength < headerSize) return STATUS_BUFFER_TOO_SMALL;
  std::memset(r.buffer, 0, headerSize);
  le::Put16(r.buffer + headerSize - 2, length);
  r.information = headerSize;
  if (r.outputLength - headerSize < length) return STATUS_BUFFER_OVERFLOW;
  std::memcpy(r.buffer + headerSize, payload, length);
  r.information += length;
  return STATUS_SUCCESS;
}

PARTITION_INFORMATION WholeVolumePartition(const ControlRequest& r) {
  PARTITION_INFORMATION info;
  info.StartingOffset = r.device->SectorSize;
  info.PartitionLength = static_cast<std::int64_t>(VolumeSize(r.volume));
  info.HiddenSectors = 0;
  info.PartitionNumber = kNoPartitionNumber;
  info.RecognizedPartition = true;
  return info;
}

NTSTATUS Geometry(ControlRequest& r) {
  return ReplyRecord(r, DISK_GEOMETRY_SIZE, [&](std::uint8_t* at) { WriteDiskGeometry(at, r.volume->geometry); });
}

NTSTATUS Verify(ControlRequest& r) {
  if (r.inputLength < kVerifyInformationSize) return STATUS_INVALID_PARAMETER;
  r.information = le::Get32(r.buffer + kVerifyLengthOffset);
  return STATUS_SUCCESS;
}

NTSTATUS PartitionInfoEx(ControlRequest& r) {
  return ReplyRecord(r, PARTITION_INFORMATION_EX_SIZE, [&](std::uint8_t* at) {
    PARTITION_INFORMATION_EX info;
    info.PartitionStyle = PARTITION_STYLE_MBR;
    info.StartingOffset = r.device->SectorSize;
    info.PartitionLength = static_cast<std::int64_t>(VolumeSize(r.volume));
    info.PartitionNumber = kNoPartitionNumber;
    info.MbrRecognizedPartition = true;
    WritePartitionInformationEx(at, info);
  });
}

NTSTATUS PartitionInfo(ControlRequest& r) {
  return ReplyRecord(r, PARTITION_INFORMATION_SIZE,
                     [&](std::uint8_t* at) { WritePartitionInformation(at, WholeVolumePartition(r)); });
}

NTSTATUS DriveLayout(ControlRequest& r) {
  return ReplyRecord(r, kDriveLayoutSize, [&](std::uint8_t* at) {
    le::Put32(at, 1);  // one partition, no signature
    WritePartitionInformation(at + DRIVE_LAYOUT_INFORMATION_HEADER_SIZE, WholeVolumePartition(r));
  });
}

NTSTATUS LengthInfo(ControlRequest& r) {
  return ReplyRecord(r, GET_LENGTH_INFORMATION_SIZE, [&](std::uint8_t* at) { le::Put64(at, VolumeSize(r.volume)); });
}

// The media never changes: a change count of 0 when there is room for it.
NTSTATUS CheckVerify(ControlRequest& r) {
  if (r.outputLength < kChangeCountSize) return STATUS_SUCCESS;
  le::Put32(r.buffer, 0);
  r.information = kChangeCountSize;
  return STATUS_SUCCESS;
}

// The engine does not remove the volume by itself: it tells the registered programs.
NTSTATUS Eject(ControlRequest& r) {
  r.volume->state.fetch_or(VS_EJECT_REQUESTED);
  VolumeNotify(r.volume, ENGINE_EVENT_EJECT, true);
  return STATUS_SUCCESS;
}

NTSTATUS SetVerifyFlag(ControlRequest& r, bool set) {
  if (r.irp->RequestorMode != KernelMode) return STATUS_PRIVILEGE_NOT_HELD;
  KIRQL irql;
  KeAcquireSpinLock(&r.volume->spinLock, &irql);
  if (set) r.device->Flags |= DO_VERIFY_VOLUME;
  else r.device->Flags &= ~DO_VERIFY_VOLUME;
  KeReleaseSpinLock(&r.volume->spinLock, irql);
  return STATUS_SUCCESS;
}

NTSTATUS UniqueId(ControlRequest& r) {
  return ReplyPrefixed(r, MOUNTDEV_NAME_HEADER_SIZE, r.volume->uniqueId, sizeof r.volume->uniqueId);
}

NTSTATUS DeviceName(ControlRequest& r) {
  const UNICODE_STRING* name = r.volume->deviceName;
  if (!name) return STATUS_IO_DEVICE_ERROR;
  return ReplyPrefixed(r, MOUNTDEV_NAME_HEADER_SIZE, name->Buffer, name->Length);
}

// The suggested link record leads with UseOnlyIfThereAreNoOtherLinks, left FALSE.
NTSTATUS SuggestedLinkName(ControlRequest& r) {
  const UNICODE_STRING* name = r.volume->suggestedLinkName;
  if (!name) return STATUS_OBJECT_NAME_NOT_FOUND;
  return ReplyPrefixed(r, MOUNTDEV_SUGGESTED_LINK_NAME_HEADER_SIZE, name->Buffer, name->Length);
}

NTSTATUS DiskExtents(ControlRequest& r) {
  if (r.outputLength < kOneExtentSize) return STATUS_INVALID_PARAMETER;
  WriteVolumeDiskExtents(r.buffer, {DISK_EXTENT{kNoDiskNumber, 0, static_cast<std::int64_t>(VolumeSize(r.volume))}});
  r.information = kOneExtentSize;
  return STATUS_SUCCESS;
}

bool NeedsStorage(std::uint32_t code) {
  switch (code) {
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
    case IOCTL_DISK_GET_PARTITION_INFO:
    case IOCTL_DISK_GET_DRIVE_LAYOUT:
    case IOCTL_DISK_GET_LENGTH_INFO:
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
      return true;
    default:
      return false;
  }
}

NTSTATUS DeviceControl(ControlRequest& r, std::uint32_t code) {
  // The size comes from the storage object; a volume without one cannot answer.
  if (NeedsStorage(code) && !r.volume->storage) return STATUS_IO_DEVICE_ERROR;
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_MEDIA_TYPES:
    case IOCTL_STORAGE_GET_MEDIA_TYPES:
      return Geometry(r);
    case IOCTL_DISK_VERIFY:
      return Verify(r);
    case IOCTL_DISK_IS_WRITABLE:
      return (r.volume->state.load() & VS_READ_ONLY) ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS;
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
      return PartitionInfoEx(r);
    case IOCTL_DISK_GET_PARTITION_INFO:
      return PartitionInfo(r);
    case IOCTL_DISK_GET_DRIVE_LAYOUT:
      return DriveLayout(r);
    case IOCTL_DISK_GET_LENGTH_INFO:
      return LengthInfo(r);
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY2:
      return CheckVerify(r);
    case IOCTL_DISK_MEDIA_REMOVAL:
    case IOCTL_STORAGE_MEDIA_REMOVAL:
      return STATUS_SUCCESS;
    case IOCTL_DISK_EJECT_MEDIA:
    case IOCTL_STORAGE_EJECT_MEDIA:
      return Eject(r);
    case IOCTL_DISK_SET_PARTITION_INFO:
      return r.inputLength > 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case IOCTL_VOLUME_SET_VERIFY_FLAG:
      return SetVerifyFlag(r, true);
    case IOCTL_VOLUME_CLEAR_VERIFY_FLAG:
      return SetVerifyFlag(r, false);
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
      return UniqueId(r);
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
      return DeviceName(r);
    case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME:
      return SuggestedLinkName(r);
    case IOCTL_MOUNTDEV_QUERY_STABLE_GUID:
      return STATUS_NOT_SUPPORTED;
    case IOCTL_MOUNTDEV_LINK_CREATED:
    case IOCTL_MOUNTDEV_LINK_DELETED:
    case IOCTL_VOLUME_ONLINE:
      return STATUS_SUCCESS;
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
      return DiskExtents(r);
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

NTSTATUS QueueDeviceControl(VOLUME* volume, DEVICE_OBJECT* device, IRP* irp) {
  if (volume->state.load() & VS_FORCE_REMOVED) return Complete(irp, STATUS_INVALID_DEVICE_STATE, 0);
  const NTSTATUS status = KsIrpQueueInsert(volume->requestQueue, irp, device, nullptr, false);
  // Not queued (cancelled already, or no memory): the request ends here.
  if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
  KeSetEvent(&volume->workEvent);
  return STATUS_PENDING;
}

// A request taken from the queue by the worker.
void ServeQueued(VOLUME* volume, DEVICE_OBJECT* device, IRP* irp) {
  const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  std::uint64_t information = 0;
  if (irp->Cancel) {
    status = STATUS_CANCELLED;
  } else if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    const auto& parameters = stack->Parameters.DeviceIoControl;
    auto* buffer = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    // Without a system buffer there is nothing to read from or reply into.
    ControlRequest request{volume, device, irp, buffer, buffer ? parameters.InputBufferLength : 0,
                           buffer ? parameters.OutputBufferLength : 0, 0};
    status = DeviceControl(request, parameters.IoControlCode);
    information = request.information;
  } else if (stack->MajorFunction == IRP_MJ_READ || stack->MajorFunction == IRP_MJ_WRITE) {
    status = Transfer(volume, irp, true, &information);
  }
  Complete(irp, status, information);
}

// ---- Plug and Play -------------------------------------------------------------------------------------

// A paging file may only live on a mounted, fixed, writable volume; while one does, the
// device is not power-pageable.
NTSTATUS PagingFileNotification(DEVICE_OBJECT* device, bool added) {
  VOLUME* volume = nullptr;
  if (!NT_SUCCESS(VolumeFindByDevice(device, &volume))) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql;
  KeAcquireSpinLock(&volume->spinLock, &irql);
  const std::uint32_t state = volume->state.load();
  if (added) {
    if (state & VS_READ_ONLY) {
      status = STATUS_MEDIA_WRITE_PROTECTED;
    } else if ((state & VS_REMOVABLE) || !(state & VS_MOUNTED)) {
      status = STATUS_INVALID_DEVICE_STATE;
    } else {
      ++volume->pagingCount;
      device->Flags &= ~DO_POWER_PAGABLE;
    }
  } else if (volume->pagingCount == 0) {
    status = STATUS_INVALID_DEVICE_STATE;
  } else if (--volume->pagingCount == 0) {
    device->Flags |= DO_POWER_PAGABLE;
  }
  KeReleaseSpinLock(&volume->spinLock, irql);
  VolumeRelease(volume);
  return status;
}

NTSTATUS PlugAndPlay(DEVICE_OBJECT* device, IRP* irp, const IO_STACK_LOCATION* stack) {
  const bool paging = stack->MinorFunction == IRP_MN_DEVICE_USAGE_NOTIFICATION &&
                      stack->Parameters.UsageNotification.Type == DeviceUsageTypePaging;
  if (!paging) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  return Complete(irp, PagingFileNotification(device, stack->Parameters.UsageNotification.InPath), 0);
}

// ---- Shutdown ----------------------------------------------------------------------------------------------

// The save a volume's properties ask for; the request succeeds whatever the save gave.
NTSTATUS Shutdown(VOLUME* volume, IRP* irp) {
  SaveAtShutdown(volume);
  return Complete(irp, STATUS_SUCCESS, 0);
}

// With no file system mounted the volume answers the volume-level controls itself, as
// the raw file system would: there is nothing to lock or dismount.
NTSTATUS FileSystemControl(IRP* irp, const IO_STACK_LOCATION* stack) {
  const std::uint32_t code = stack->Parameters.FileSystemControl.FsControlCode;
  const bool volumeLevel = code == FSCTL_LOCK_VOLUME || code == FSCTL_UNLOCK_VOLUME || code == FSCTL_DISMOUNT_VOLUME;
  return Complete(irp, volumeLevel ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST, 0);
}

}  // namespace

NTSTATUS VolumeDeviceDispatch(DEVICE_OBJECT* device, IRP* irp) {
  VOLUME* volume = VolumeOfDevice(device);
  const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
      return Create(volume, irp, stack);
    case IRP_MJ_CLEANUP:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
      return Close(volume, irp);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
      return ReadOrWrite(volume, irp);
    case IRP_MJ_DEVICE_CONTROL:
      return QueueDeviceControl(volume, device, irp);
    case IRP_MJ_FILE_SYSTEM_CONTROL:
      return FileSystemControl(irp, stack);
    case IRP_MJ_PNP:
      return PlugAndPlay(device, irp, stack);
    case IRP_MJ_SHUTDOWN:
      return Shutdown(volume, irp);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

void VolumeDeviceServeQueue(VOLUME* volume) {
  KS_IRP_QUEUE_ENTRY* entry = nullptr;
  while (NT_SUCCESS(KsIrpQueueRemoveNext(volume->requestQueue, nullptr, &entry))) {
    ServeQueued(volume, KsIrpQueueEntryDevice(entry), KsIrpQueueEntryIrp(entry));
    KsIrpQueueReleaseEntry(&entry);
  }
}
