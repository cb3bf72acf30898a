#include "engine/save.h"

#include <algorithm>

#include "engine/image.h"
#include "engine/protocol.h"
#include "engine/storage.h"
#include "engine/volume.h"
#include "kernel-support/ks.h"
#include "kernel-support/ks_files.h"
#include "platform/kernel/le.h"
#include "platform/kernel/se.h"

namespace {

constexpr std::uint32_t kRunBufferTag = PoolTag("Xsav");
constexpr std::uint32_t kRunBufferBytes = 0x2000000;
constexpr std::uint64_t kRunPortionSectors = kRunBufferBytes / STORAGE_SECTOR_SIZE;
// Files are written through the host's cache and flushed once at the end: the save is on
// the disk when it reports success, as with writing through, at the speed of a copy.
constexpr std::uint32_t kSaveOpenOptions = FILE_SYNCHRONOUS_IO_NONALERT;

// One save at a time: two saves of a volume would each end the other's hold on volume
// writes, and the later one would clear changes the earlier one never wrote.
class SaveSerializer {
 public:
  SaveSerializer() { KeWaitForSingleObject(&Mutex(), nullptr); }
  ~SaveSerializer() { KeReleaseMutex(&Mutex()); }
  SaveSerializer(const SaveSerializer&) = delete;
  SaveSerializer& operator=(const SaveSerializer&) = delete;

 private:
  static KMUTEX& Mutex() {
    static struct Holder {
      Holder() { KeInitializeMutex(&mutex); }
      KMUTEX mutex;
    } holder;
    return holder.mutex;
  }
};

bool IsRaw(const StorageObject* store) { return (store->flags.load() & SF_RAW) != 0; }

// ---- File system ---------------------------------------------------------------------------------

// Makes the file system on the volume write what it holds: a flush request to the top of
// the volume device's stack, where a mounted file system answers it. A volume without
// file system knows no flush request, and then there is nothing to write.
NTSTATUS FlushFileSystem(VOLUME* volume) {
  DEVICE_OBJECT* device = volume->device.load();
  if (!device) return STATUS_SUCCESS;
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(device);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, top, nullptr, 0, 0, &event, &ioStatus);
  const NTSTATUS status = irp ? IoCallDriverAndWait(top, irp, &event, &ioStatus) : STATUS_INSUFFICIENT_RESOURCES;
  ObDereferenceObject(top);
  return status == STATUS_INVALID_DEVICE_REQUEST ? STATUS_SUCCESS : status;
}

// ---- The file a save writes -------------------------------------------------------------------------

struct SaveFile {
  HANDLE handle = nullptr;
  bool opened = false;    // opened for this save, closed at its end
  bool ownImage = false;  // the volume's own image
};

// Host file names are case-sensitive: a name that differs in case names another file.
bool SamePath(const UNICODE_STRING* a, const UNICODE_STRING* b) { return a && b && StringView(*a) == StringView(*b); }

// The store's open image file when the save goes to the own image and the store holds it;
// otherwise the target (or the own image path) opened for writing.
NTSTATUS OpenSaveFile(StorageObject* store, const UNICODE_STRING* target, std::uint32_t disposition,
                      bool forceAccessCheck, SaveFile* file) {
  file->ownImage = !target || SamePath(target, store->path);
  if (file->ownImage && store->fileHandle) {
    file->handle = store->fileHandle;
    return STATUS_SUCCESS;
  }
  const UNICODE_STRING* path = target ? target : store->path;
  if (!path) return STATUS_INVALID_DEVICE_STATE;
  const NTSTATUS status = KsCreateFile(&file->handle, path, FILE_ALL_ACCESS, FILE_SHARE_READ, disposition,
                                       kSaveOpenOptions, nullptr, nullptr, forceAccessCheck);
  file->opened = NT_SUCCESS(status);
  return status;
}

void CloseSaveFile(SaveFile* file) {
  if (file->opened) ZwClose(file->handle);
  *file = SaveFile{};
}

NTSTATUS WriteAt(HANDLE file, const void* buffer, std::uint32_t length, std::int64_t offset) {
  std::uint32_t written = 0;
  const NTSTATUS status = KsWriteFile(file, buffer, length, offset, &written);
  if (!NT_SUCCESS(status)) return status;
  return written == length ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS FlushFile(HANDLE file) {
  IO_STATUS_BLOCK ioStatus;
  return ZwFlushBuffersFile(file, &ioStatus);
}

NTSTATUS WriteHeaderBlock(StorageObject* store, HANDLE file, std::int64_t offset) {
  std::uint8_t header[IMAGE_HEADER_SIZE];
  const NTSTATUS status = ImageCopyHeader(store, header);
  if (!NT_SUCCESS(status)) return status;
  return ImageWriteHeaderBlock(file, offset, header);
}

// ---- Data ---------------------------------------------------------------------------------------------

// Writes the changed sectors, as stored, at their offsets from `dataStart` in the file and
// empties the map when all of them are written. Meanwhile writes to the volume fail with
// STATUS_MEDIA_WRITE_PROTECTED, so no change can slip in before the map is cleared; a
// failure leaves the map as it was, so the next save writes the same sectors again.
NTSTATUS WriteChangedSectors(StorageObject* store, HANDLE file, std::int64_t dataStart) {
  if (!(store->flags.load() & SF_MEMORY)) return STATUS_INVALID_DEVICE_STATE;
  auto* buffer = static_cast<std::uint8_t*>(KsAllocate(kRunBufferBytes, kRunBufferTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  store->flags.fetch_or(SF_READ_ONLY);
  NTSTATUS status = STATUS_SUCCESS;
  std::uint64_t from = 0;
  std::uint64_t runStart = 0;
  std::uint64_t runCount = 0;
  while (NT_SUCCESS(status) && StorageNextChangedRun(store, from, &runStart, &runCount)) {
    const std::uint64_t runEnd = runStart + runCount;
    for (std::uint64_t sector = runStart; sector < runEnd && NT_SUCCESS(status);) {
      const std::uint64_t sectors = std::min(kRunPortionSectors, runEnd - sector);
      const std::uint64_t offset = sector * store->sectorSize;
      const auto bytes = static_cast<std::uint32_t>(sectors * store->sectorSize);
      status = StorageReadStored(store, buffer, offset, bytes);
      if (NT_SUCCESS(status)) status = WriteAt(file, buffer, bytes, dataStart + static_cast<std::int64_t>(offset));
      sector += sectors;
    }
    from = runEnd;
  }
  if (NT_SUCCESS(status)) StorageClearChanged(store);
  store->flags.fetch_and(~SF_READ_ONLY);
  KsRelease(&buffer);
  return status;
}

struct FullWrite {
  HANDLE file;
  std::int64_t next;
};

// Writes each chunk of a walk to the file, one after the other.
NTSTATUS FullWriteCallback(void* context, StorageObject*, std::uint32_t*, std::uint8_t* buffer,
                           std::uint32_t length) {
  auto* write = static_cast<FullWrite*>(context);
  const NTSTATUS status = WriteAt(write->file, buffer, length, write->next);
  write->next += length;
  return status;
}

// Writes the whole store as stored from `dataStart` on. The walk makes ordinary reads and
// writes of the volume fail with STATUS_FILE_LOCK_CONFLICT meanwhile.
NTSTATUS WriteWholeStore(StorageObject* store, HANDLE file, std::int64_t dataStart) {
  FullWrite write{file, dataStart};
  return StorageWalk(store, 0, 0, 0, FullWriteCallback, &write);
}

// ---- Saves ----------------------------------------------------------------------------------------------

NTSTATUS SaveIntoFile(StorageObject* store, std::uint32_t flags, const UNICODE_STRING* target, bool forceAccessCheck) {
  SaveSerializer serialized;
  const bool changedOnly = (flags & SAVE_CHANGED_ONLY) != 0;
  SaveFile file;
  NTSTATUS status =
      OpenSaveFile(store, target, changedOnly ? FILE_OPEN_IF : FILE_OVERWRITE_IF, forceAccessCheck, &file);
  if (!NT_SUCCESS(status)) return status;
  const bool raw = IsRaw(store);
  const auto dataStart = static_cast<std::int64_t>(StorageFileDataOffset(store));
  const auto fileSize = static_cast<std::int64_t>(store->size + (raw ? 0 : 2 * IMAGE_HEADER_BLOCK_SIZE));
  status = KsSetEndOfFile(file.handle, fileSize);
  if (NT_SUCCESS(status) && !raw) status = WriteHeaderBlock(store, file.handle, 0);
  if (NT_SUCCESS(status)) {
    status = changedOnly ? WriteChangedSectors(store, file.handle, dataStart)
                         : WriteWholeStore(store, file.handle, dataStart);
  }
  // The own image was emptied when it was opened for a whole save: if that save did not
  // complete, the file holds less than the map says, so the next save writes everything.
  if (!NT_SUCCESS(status) && !changedOnly && file.ownImage && file.opened) {
    StorageMarkChanged(store, 0, store->changedBits);
  }
  if (NT_SUCCESS(status) && !raw) status = WriteHeaderBlock(store, file.handle, fileSize - IMAGE_HEADER_BLOCK_SIZE);
  if (NT_SUCCESS(status)) status = FlushFile(file.handle);
  CloseSaveFile(&file);
  return status;
}

// The automatic save: header block and changed sectors into the own image, opened with
// the system's rights; the file ends after the data, without the trailing header copy.
NTSTATUS SaveAutomatically(VOLUME* volume, std::uint32_t flags) {
  if (flags & SAVE_FLUSH_FILE_SYSTEM) {
    const NTSTATUS status = FlushFileSystem(volume);
    if (!NT_SUCCESS(status)) return status;
  }
  StorageObject* store = volume->storage;
  if (!store) return STATUS_INVALID_PARAMETER;
  if (!store->fileHandle && !store->path) return STATUS_INVALID_DEVICE_STATE;
  SaveSerializer serialized;
  SaveFile file;
  NTSTATUS status = OpenSaveFile(store, nullptr, FILE_OPEN_IF, false, &file);
  if (!NT_SUCCESS(status)) return status;
  const bool raw = IsRaw(store);
  if (!raw) status = WriteHeaderBlock(store, file.handle, 0);
  const auto dataStart = static_cast<std::int64_t>(StorageFileDataOffset(store));
  if (NT_SUCCESS(status)) status = WriteChangedSectors(store, file.handle, dataStart);
  if (NT_SUCCESS(status)) {
    status = KsSetEndOfFile(file.handle, static_cast<std::int64_t>(store->size + (raw ? 0 : IMAGE_HEADER_BLOCK_SIZE)));
  }
  if (NT_SUCCESS(status)) status = FlushFile(file.handle);
  CloseSaveFile(&file);
  return status;
}

// Arms the flush timer for the period; a period too long for the timer stops it. Called
// under the volume mutex.
void ArmFlushTimer(VOLUME* volume) {
  const std::uint64_t milliseconds = std::uint64_t{volume->flushPeriod} * 1000;
  if (milliseconds == 0 || milliseconds > SAVE_TIMER_LIMIT_MILLISECONDS) {
    KeCancelTimer(&volume->flushTimer);
    return;
  }
  KeSetTimer(&volume->flushTimer, RelativeMilliseconds(static_cast<std::int64_t>(milliseconds)));
}

// Work item: events 6 and 7 around the save, then the timer again for the next one, and
// the reference taken at expiry goes.
void AutomaticSaveWorkItem(void* context) {
  auto* volume = static_cast<VOLUME*>(context);
  VolumeNotify(volume, ENGINE_EVENT_SAVE_STARTED, true);
  KeWaitForSingleObject(&volume->volumeMutex, nullptr);
  const std::uint32_t flags = volume->saveFlags;
  KeReleaseMutex(&volume->volumeMutex);
  SaveAutomatically(volume, flags);  // failures are silent: the map keeps what is still unsaved
  VolumeNotify(volume, ENGINE_EVENT_SAVE_ENDED, true);
  KeWaitForSingleObject(&volume->volumeMutex, nullptr);
  ArmFlushTimer(volume);
  KeReleaseMutex(&volume->volumeMutex);
  VolumeRelease(volume);
}

// ---- Requests ------------------------------------------------------------------------------------------------

}  // namespace

NTSTATUS SaveSetFlushState(VOLUME* volume, std::uint32_t periodSeconds, std::uint32_t flags) {
  StorageObject* store = volume->storage;
  if (!store) return STATUS_INVALID_PARAMETER;
  if (!(volume->state.load() & VS_MEMORY) || (!store->fileHandle && !store->path)) return STATUS_INVALID_DEVICE_STATE;
  KeWaitForSingleObject(&volume->volumeMutex, nullptr);
  volume->saveFlags = flags;
  volume->flushPeriod = periodSeconds;
  ArmFlushTimer(volume);
  KeReleaseMutex(&volume->volumeMutex);
  return STATUS_SUCCESS;
}

NTSTATUS SaveVolume(VOLUME* volume, std::uint32_t flags, const UNICODE_STRING* target, bool forceAccessCheck) {
  StorageObject* store = volume->storage;
  if (!store) return STATUS_INVALID_PARAMETER;
  if (!store->fileHandle && !store->path && !target) return STATUS_INVALID_DEVICE_STATE;
  if ((flags & SAVE_FLUSH_FILE_SYSTEM) && !(volume->state.load() & VS_READ_ONLY)) {
    const NTSTATUS status = FlushFileSystem(volume);
    if (!NT_SUCCESS(status)) return status;
  }
  return SaveIntoFile(store, flags, target, forceAccessCheck);
}

void SaveFlushTimerExpired(VOLUME* volume) {
  KeWaitForSingleObject(&volume->volumeMutex, nullptr);
  // A volume on its way to destruction takes no new reference: it is not saved any more.
  if (VolumeAddReference(volume)) {
    KeCancelTimer(&volume->flushTimer);
    ExQueueWorkItem(AutomaticSaveWorkItem, volume, DelayedWorkQueue);
  }
  KeReleaseMutex(&volume->volumeMutex);
}

void SaveAtShutdown(VOLUME* volume) {
  if (!(volume->properties.load() & PROPERTY_SAVE_AT_SHUTDOWN)) return;
  KeWaitForSingleObject(&volume->volumeMutex, nullptr);
  // Shutdown saves flush the file system first, except on emulated disks.
  if (volume->state.load() & VS_DISK) volume->saveFlags &= ~SAVE_FLUSH_FILE_SYSTEM;
  else volume->saveFlags |= SAVE_FLUSH_FILE_SYSTEM;
  const std::uint32_t flags = volume->saveFlags;
  KeReleaseMutex(&volume->volumeMutex);
  SaveVolume(volume, flags, nullptr, false);
}

NTSTATUS SaveRequestSaveImage(std::uint8_t* buffer, std::uint32_t inputLength) {
  if (inputLength < VV_SAVE_IMAGE_INPUT_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  if (!buffer) return STATUS_INVALID_USER_BUFFER;
  const std::uint32_t flags = le::Get32(buffer + 8);
  const std::uint16_t pathLength = le::Get16(buffer + 12);
  if (inputLength != VV_SAVE_IMAGE_INPUT_SIZE + pathLength) return STATUS_INVALID_BUFFER_SIZE;
  if (pathLength == 1) return STATUS_OBJECT_PATH_SYNTAX_BAD;
  VolumeReference volume;
  NTSTATUS status = volume.Take(buffer);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING* target = nullptr;
  if (pathLength > 0) {
    status = KsCreateString(&target, buffer + 14, pathLength, pathLength);
    if (!NT_SUCCESS(status)) return status;
  }
  status = SaveVolume(volume.get(), flags, target, true);
  KsReleaseString(&target);
  return status;
}

NTSTATUS SaveRequestSetFlushState(std::uint8_t* buffer, std::uint32_t inputLength) {
  if (inputLength != VV_FLUSH_STATE_INPUT_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  if (!buffer) return STATUS_INVALID_USER_BUFFER;
  VolumeReference volume;
  const NTSTATUS status = volume.Take(buffer);
  if (!NT_SUCCESS(status)) return status;
  return SaveSetFlushState(volume.get(), le::Get32(buffer + 8), le::Get32(buffer + 12));
}
