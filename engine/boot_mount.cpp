#include "engine/boot_mount.h"

#include <cstring>

#include "engine/auto_volumes.h"
#include "engine/format/builders.h"
#include "engine/image.h"
#include "engine/letters.h"
#include "engine/protocol.h"
#include "engine/save.h"
#include "engine/volume.h"
#include "engine/volume_format.h"
#include "kernel-support/ks.h"
#include "kernel-support/ks_queue.h"
#include "platform/kernel/guid.h"
#include "platform/kernel/le.h"
#include "platform/kernel/psnotify.h"

namespace {

constexpr std::uint32_t kBootTag = PoolTag("Xboo");

// The virtual disk bus's device interface {410BD25B-6960-4D94-A160-DFBC9599C506}.
constexpr GUID kBusInterface{0x410BD25B, 0x6960, 0x4D94, {0xA1, 0x60, 0xDF, 0xBC, 0x95, 0x99, 0xC5, 0x06}};

// Processes created while the stores are made wait for this event.
KEVENT storesReady;

void HoldNewProcess(HANDLE, HANDLE, bool create) {
  if (create) KeWaitForSingleObject(&storesReady, nullptr);
}

// One definition on its way to a volume.
struct BootVolume {
  AUTO_VOLUME definition;
  UNICODE_STRING* imagePath = nullptr;  // an aligned copy of the record's path
  TRANSFORM_CONTEXT* context = nullptr;
  StorageObject* store = nullptr;
};

void ReleaseUnmounted(BootVolume* v) {
  StorageRelease(&v->store, true);
  TransformReleaseContext(&v->context);
  KsReleaseString(&v->imagePath);
}

// The context (no transformation, empty password) and the store of a definition.
NTSTATUS MakeStore(BootVolume* v) {
  const AUTO_VOLUME& d = v->definition;
  NTSTATUS status = STATUS_SUCCESS;
  if (d.imagePath.Length > 0) {
    status = KsCreateString(&v->imagePath, d.imagePath.Buffer, d.imagePath.Length, d.imagePath.Length);
    if (!NT_SUCCESS(status)) return status;
  }
  std::uint32_t cause = 0;
  status = TransformCreateContext(ALG_NULL, nullptr, &v->context, &cause);
  if (!NT_SUCCESS(status)) return status;
  const bool memory = (d.mountFlags & VV_MOUNT_MEMORY) != 0;
  std::uint32_t imageResult = 0;
  return ImageOpenStore(d.mountFlags, memory ? d.numaNode : 0, memory ? d.volumeSize : 0, v->imagePath, v->context,
                        false, &v->store, &imageResult);
}

NTSTATUS FormatBootVolume(VOLUME* volume, const AUTO_VOLUME& d) {
  const std::uint32_t kind = d.fileSystemType & 0xFFFF;
  const std::uint32_t formatFlags = (kind == FS_KIND_NTFS && (d.mountFlags & VV_MOUNT_COMPRESS)) ? 1 : 0;
  const ANSI_STRING* label = d.label.Length ? &d.label : nullptr;
  NTSTATUS status = FormatEngineVolume(volume, -1, formatFlags, d.fileSystemType, label);
  if (!NT_SUCCESS(status) && kind == FS_KIND_FAT32) status = FormatEngineVolume(volume, -1, 0, FS_KIND_FAT, label);
  // Only a FAT32 volume that could not be formatted at all fails; other failures leave
  // the volume as it is.
  return kind == FS_KIND_FAT32 ? status : STATUS_SUCCESS;
}

// A volume loaded from an image keeps the image's contents: formatting it would throw
// away what the last save wrote. Only volumes without an image get a fresh file system.
bool FormatsAtBoot(const AUTO_VOLUME& d) { return d.fileSystemType != 0 && d.imagePath.Length == 0; }

// Everything after the volume exists; a failure here removes the volume.
NTSTATUS CompleteBootVolume(VOLUME* volume, const AUTO_VOLUME& d) {
  NTSTATUS status = STATUS_SUCCESS;
  if (FormatsAtBoot(d)) status = FormatBootVolume(volume, d);
  if (!NT_SUCCESS(status)) return status;
  const std::uint32_t properties = volume->properties.fetch_or(d.properties) | d.properties;
  status = StorageWriteProperties(volume->storage, properties);
  if (!NT_SUCCESS(status)) return status;
  // The letter mounts the file system, and with it the root is marked compressed when
  // the definition asks for compression.
  if (d.letter != 0) {
    status = AssignLetters(volume, -1, static_cast<char16_t>(d.letter), nullptr, 0, false, 0, 0, false);
    if (!NT_SUCCESS(status)) return status;
  }
  CreateInitialFolders(volume, d.folders, d.foldersSize);
  if (d.flushPeriod != 0 && d.imagePath.Length > 0 && (d.mountFlags & VV_MOUNT_MEMORY)) {
    SaveSetFlushState(volume, d.flushPeriod, d.flushFlags);
  }
  return STATUS_SUCCESS;
}

void MountBootVolume(BootVolume* v) {
  const AUTO_VOLUME& d = v->definition;
  std::uint32_t mountFlags = d.mountFlags;
  // An emulated disk gets a fresh partition table to format.
  if (FormatsAtBoot(d)) mountFlags |= VV_MOUNT_PARTITION;
  VOLUME* volume = nullptr;
  if (!NT_SUCCESS(VolumeCreate(v->context, v->store, mountFlags, &volume))) {
    ReleaseUnmounted(v);
    return;
  }
  // The volume owns the store and the context from here on.
  v->store = nullptr;
  v->context = nullptr;
  KsReleaseString(&v->imagePath);
  if (NT_SUCCESS(CompleteBootVolume(volume, d))) return;
  KIRQL irql;
  KeAcquireSpinLock(&volume->spinLock, &irql);
  volume->state.fetch_and(~VS_MOUNTED);
  KeReleaseSpinLock(&volume->spinLock, irql);
  VolumeRequestRemoval(volume, true, true);
  VolumeSignalBackground();
}

// The definitions to mount: the first ones of the list, without those kept for later
// and emulated disks whose bus does not come.
std::uint32_t ChooseDefinitions(const std::uint8_t* list, std::uint32_t size, BootVolume* chosen) {
  const std::uint32_t count = le::Get32(list);
  std::uint32_t taken = 0;
  std::uint32_t at = 4;
  for (std::uint32_t i = 0; i < count && i < BOOT_MOUNT_MAX_DEFINITIONS; ++i) {
    if (size - at < AUTO_RECORD_FIXED_SIZE) break;
    const std::uint8_t* record = list + at;
    at += static_cast<std::uint32_t>(AutoVolumeRecordSize(record));
    AUTO_VOLUME d;
    AutoVolumeParse(record, &d);
    if (d.mountFlags & VV_MOUNT_NOT_AT_BOOT) continue;
    if (d.mountFlags & VV_MOUNT_DISK) {
      bool arrived = false;
      if (!NT_SUCCESS(KsWaitForDeviceInterface(&kBusInterface, &arrived)) || !arrived) continue;
    }
    chosen[taken++].definition = d;
  }
  return taken;
}

void BootMountWork(void* context) { BootMountVolumes(static_cast<HANDLE>(context)); }

}  // namespace

void BootMountVolumes(HANDLE autoKey) {
  KeInitializeEvent(&storesReady, NotificationEvent, false);
  const bool holding = NT_SUCCESS(PsSetCreateProcessNotifyRoutine(HoldNewProcess, false));
  std::uint8_t* list = nullptr;
  std::uint32_t size = 0;
  BootVolume* volumes = nullptr;
  std::uint32_t count = 0;
  if (NT_SUCCESS(AutoVolumeReadAll(autoKey, &list, &size))) {
    volumes = static_cast<BootVolume*>(KsAllocate(sizeof(BootVolume) * BOOT_MOUNT_MAX_DEFINITIONS, kBootTag));
    if (volumes) {
      std::memset(static_cast<void*>(volumes), 0, sizeof(BootVolume) * BOOT_MOUNT_MAX_DEFINITIONS);
      count = ChooseDefinitions(list, size, volumes);
    }
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!NT_SUCCESS(MakeStore(&volumes[i]))) ReleaseUnmounted(&volumes[i]);
  }
  KeSetEvent(&storesReady);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (volumes[i].store) MountBootVolume(&volumes[i]);
  }
  if (holding) PsSetCreateProcessNotifyRoutine(HoldNewProcess, true);
  KsRelease(&volumes);
  KsRelease(&list);
}

NTSTATUS BootMountQueue(HANDLE autoKey) { return KsQueueWorkItem(BootMountWork, autoKey); }
