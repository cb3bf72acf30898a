#include "engine/volume_format.h"

#include <cstring>

#include "engine/format/builders.h"
#include "kernel-support/ks.h"
#include "kernel-support/ks_files.h"
#include "platform/kernel/le.h"

namespace {

constexpr std::uint32_t kFormatTag = PoolTag("Xfmt");
constexpr std::uint32_t kLargestCluster = 0x10000000;

bool FileSystemMountedOn(DEVICE_OBJECT* device) {
  DEVICE_OBJECT* bottom = IoGetDeviceAttachmentBaseRef(device);
  const bool mounted = KsIsFileSystemMounted(bottom);
  ObDereferenceObject(bottom);
  return mounted;
}

// With the volume locked: one cluster of zeros over the start of the mounted file
// system, which is then dismounted. Nothing is mounted on a raw volume.
NTSTATUS InvalidateMountedFileSystem(DEVICE_OBJECT* device, HANDLE handle) {
  if (!FileSystemMountedOn(device)) return STATUS_SUCCESS;
  FILE_FS_SIZE_INFORMATION size;
  NTSTATUS status = KsQueryVolumeSize(handle, &size);
  if (!NT_SUCCESS(status)) return status;
  const std::uint64_t cluster = std::uint64_t{size.SectorsPerAllocationUnit} * size.BytesPerSector;
  if (cluster == 0 || cluster > kLargestCluster) return STATUS_DEVICE_DATA_ERROR;
  auto* zeros = static_cast<std::uint8_t*>(KsAllocate(static_cast<std::size_t>(cluster), kFormatTag, PagedPool));
  if (!zeros) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(zeros, 0, static_cast<std::size_t>(cluster));
  status = KsWriteFile(handle, zeros, static_cast<std::uint32_t>(cluster), 0, nullptr);
  KsRelease(&zeros);
  if (!NT_SUCCESS(status)) return status;
  return KsDismountVolume(handle, true);
}

NTSTATUS SetCompressionBelow(const UNICODE_STRING* deviceName) {
  UNICODE_STRING root = UnicodeStringOver(u"");
  UNICODE_STRING* path = nullptr;
  NTSTATUS status = KsJoinPath(&path, deviceName, &root);
  if (!NT_SUCCESS(status)) return status;
  std::uint8_t format[2];
  le::Put16(format, COMPRESSION_FORMAT_DEFAULT);
  status = KsSetCompression(path, format, sizeof format);
  KsReleaseString(&path);
  return status;
}

}  // namespace

NTSTATUS FormatAttachedVolume(VOLUME* volume, DEVICE_OBJECT* partitionDevice, std::uint32_t formatFlags,
                              std::uint32_t fileSystemType, const ANSI_STRING* label, std::uint64_t offset,
                              std::uint64_t length) {
  if (!volume || !volume->storage) return STATUS_INVALID_PARAMETER;
  DEVICE_OBJECT* device = partitionDevice ? partitionDevice : volume->device.load();
  if (!device) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = KsVolumeOnline(device);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING* name = nullptr;
  status = KsQueryObjectName(device, &name);
  if (!NT_SUCCESS(status)) return status;
  HANDLE handle = nullptr;
  status = KsCreateFile(&handle, name, FILE_ALL_ACCESS, FILE_SHARE_ALL, FILE_OPEN, FILE_NON_DIRECTORY_FILE, nullptr,
                        nullptr, false);
  // The lock comes first: a file system that programs still use is not taken from
  // under them (a dismount without it would leave their driver writing to the volume).
  if (NT_SUCCESS(status)) status = KsLockVolume(handle);
  if (NT_SUCCESS(status)) status = InvalidateMountedFileSystem(device, handle);
  if (NT_SUCCESS(status)) status = FormatVolume(volume->storage, FORMAT_VOLUME_CLEAR, fileSystemType, label, offset, length);
  if (NT_SUCCESS(status)) status = KsDismountVolume(handle, true);
  // Closing the locked handle ends the lock; the system mounts what is on the volume now.
  if (handle) KsCloseHandle(&handle);
  if (NT_SUCCESS(status) && fileSystemType == FS_KIND_NTFS && (formatFlags & 1)) SetCompressionBelow(name);
  KsReleaseString(&name);
  return status;
}

NTSTATUS FormatEngineVolume(VOLUME* volume, std::int32_t, std::uint32_t formatFlags, std::uint32_t fileSystemType,
                            const ANSI_STRING* label) {
  if (!volume || (fileSystemType & 0xFFFF) > FS_KIND_EXFAT) return STATUS_INVALID_PARAMETER;
  // Partitions exist only on emulated disks, which this engine does not make yet.
  if (volume->state.load() & VS_DISK) return STATUS_NOT_IMPLEMENTED;
  return FormatAttachedVolume(volume, nullptr, formatFlags, fileSystemType, label, 0, 0);
}

NTSTATUS CompressVolumeRoot(VOLUME* volume) {
  if (!volume || !volume->deviceName) return STATUS_INVALID_DEVICE_STATE;
  return SetCompressionBelow(volume->deviceName);
}

void CreateInitialFolders(VOLUME* volume, const std::uint8_t* folders, std::uint32_t size) {
  if (!volume || !volume->deviceName || !folders) return;
  std::uint32_t at = 0;
  while (size - at >= 2) {
    const std::uint16_t bytes = le::Get16(folders + at);
    at += 2;
    if (bytes > size - at) return;  // an entry that runs past the list ends it
    UNICODE_STRING* entry = nullptr;
    if (NT_SUCCESS(KsCreateString(&entry, folders + at, static_cast<std::uint16_t>(bytes & ~1u),
                                  static_cast<std::uint16_t>(bytes & ~1u)))) {
      UNICODE_STRING* path = nullptr;
      if (entry->Length > 0 && NT_SUCCESS(KsJoinPath(&path, volume->deviceName, entry))) CreateFolderPath(path);
      KsReleaseString(&path);
      KsReleaseString(&entry);
    }
    at += bytes;
  }
}

NTSTATUS CreateFolderPath(const UNICODE_STRING* path) {
  if (!path || path->Length == 0 || !path->Buffer) return STATUS_INVALID_PARAMETER;
  if (KsPathExists(path)) return STATUS_SUCCESS;
  std::uint16_t cut = path->Length / 2;
  while (cut > 0 && path->Buffer[cut - 1] != u'\\') --cut;
  // The backslash before the last name; none, or only the leading one, leaves no parent.
  if (cut <= 1) return STATUS_OBJECT_PATH_INVALID;
  UNICODE_STRING parent{static_cast<std::uint16_t>((cut - 1) * 2), static_cast<std::uint16_t>((cut - 1) * 2),
                        path->Buffer};
  NTSTATUS status = CreateFolderPath(&parent);
  if (!NT_SUCCESS(status)) return status;
  HANDLE handle = nullptr;
  status = KsCreateFile(&handle, path, SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | FILE_READ_EA,
                        0, FILE_OPEN_IF, FILE_DIRECTORY_FILE, nullptr, nullptr, false);
  if (handle) KsCloseHandle(&handle);
  return status;
}
