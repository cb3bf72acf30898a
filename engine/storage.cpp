/*
 * Holds a volume's bytes either in RAM or in an image file. RAM is allocated as page sets of
 * locked pages and mapped into system space as an ordered chain of segments. A file-backed store
 * is read and written at sector-aligned offsets. Reads and writes pass through TransformBuffer
 * when the context changes bytes. Unaligned writes become read-modify-write of whole sectors, and
 * each successful write marks sectors in a changed-sector bitmap guarded by a fast mutex. Walks
 * hold SF_LOCKED, hand the volume chunk by chunk to a callback and write back chunks it marks
 * modified; loading, zero fill and wipe are walks, and StorageRelease undoes what creation built.
 */
#include "engine/storage.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/kernel/le.h"
#include "engine/protocol.h"
#include "kernel-support/ks.h"
#include "kernel-support/ks_files.h"
#include "platform/kernel/mm.h"

namespace {

constexpr std::uint32_t kStoreTag = PoolTag("Xsto");
constexpr std::uint32_t kPageSetTag = PoolTag("Xpgs");
constexpr std::uint32_t kSegmentTag = PoolTag("Xseg");
constexpr std::uint32_t kHeaderTag = PoolTag("Xhdr");
constexpr std::uint32_t kMapTag = PoolTag("Xmap");
constexpr std::uint32_t kWindowTag = PoolTag("Xwin");
constexpr std::uint32_t kTempTag = PoolTag("Xtmp");
constexpr std::uint32_t kChunkTag = PoolTag("Xchn");
constexpr std::uint64_t kOneMiB = 1024 * 1024;

// Called by StorageRelease while the store is still intact; atomic so that setting and reading it
// from different threads is well defined.
std::atomic<STORAGE_RELEASE_OBSERVER> releaseObserver{nullptr};

bool IsMemory(const StorageObject* store) { return (store->flags.load() & SF_MEMORY) != 0; }

// When false, reads and writes skip the temporary buffer and the TransformBuffer call entirely.
bool NeedsTransform(const StorageObject* store) { return TransformChangesBytes(store->context); }

// ---- Page sets and segments -----------------------------------------------------------

void FreePageSet(PAGE_SET* pageSet) {
  // Tolerates a null array and null entries, so a page set whose allocation stopped partway can be
  // freed. Each MDL's pages are freed before the MDL itself.
  for (std::uint32_t i = 0; pageSet->mdls && i < pageSet->count; ++i) {
    if (!pageSet->mdls[i]) continue;
    MmFreePagesFromMdl(pageSet->mdls[i]);
    IoFreeMdl(pageSet->mdls[i]);
  }
  KsRelease(&pageSet->mdls);
  // Resetting the count makes a second call do nothing.
  pageSet->count = 0;
}

// Segments are appended at the tail so list order matches page-set byte order. RamCopy and
// MapWindow find an offset by summing lengths along the list.
NTSTATUS AppendSegment(StorageObject* store, MDL* mdl, void* address, std::uint32_t length, std::uint32_t flags) {
  auto* segment = static_cast<STORAGE_SEGMENT*>(KsAllocate(sizeof(STORAGE_SEGMENT), kSegmentTag));
  if (!segment) return STATUS_INSUFFICIENT_RESOURCES;
  *segment = STORAGE_SEGMENT{mdl, static_cast<std::uint8_t*>(address), length, flags, nullptr};
  STORAGE_SEGMENT** tail = &store->segments;
  while (*tail) tail = &(*tail)->next;
  *tail = segment;
  ++store->segmentCount;
  return STATUS_SUCCESS;
}

void* MapInSystemSpace(MDL* mdl) {
  // The no-execute mapping flag is only requested on systems KsIsLaterThan61 reports. With no
  // bugcheck on failure, a failed mapping returns null, which callers test.
  const std::uint32_t priority = NormalPagePriority | (KsIsLaterThan61() ? MdlMappingNoExecute : 0);
  return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, false, priority);
}

// A page set that cannot be mapped whole is mapped in pieces that shrink by 1 MiB
// whenever a mapping fails for want of address space.
NTSTATUS MapInPieces(StorageObject* store, MDL* mdl) {
  // Pieces shrink in 1 MiB steps, so a set under 1 MiB has nothing smaller to try.
  if (mdl->ByteCount < kOneMiB) return STATUS_INSUFFICIENT_RESOURCES;
  std::uint64_t done = 0;
  // Starts at the largest transfer size, capped to the set. Example: largest 64 MiB, set 100 MiB:
  // if 64 MiB fails, 63 MiB is tried; after it succeeds the next piece is min(63, 37) = 37 MiB.
  std::uint64_t piece = std::min<std::uint64_t>(KsLargestTransfer(), mdl->ByteCount);
  while (done < mdl->ByteCount) {
    // Trims only the last piece to the end of the set; a piece that shrank never grows back.
    piece = std::min<std::uint64_t>(piece, mdl->ByteCount - done);
    auto* start = static_cast<std::uint8_t*>(MmGetMdlVirtualAddress(mdl)) + done;
    // The partial MDL describes a sub-range of the page-set MDL and borrows its pages.
    MDL* partial = IoAllocateMdl(start, static_cast<std::uint32_t>(piece), false, false, nullptr);
    if (!partial) return STATUS_INSUFFICIENT_RESOURCES;
    IoBuildPartialMdl(mdl, partial, start, static_cast<std::uint32_t>(piece));
    void* address = MapInSystemSpace(partial);
    if (!address) {
      IoFreeMdl(partial);
      if (piece <= kOneMiB) return STATUS_INSUFFICIENT_RESOURCES;
      piece -= kOneMiB;
      continue;
    }
    // SEGMENT_PARTIAL tells UnmapSegments to free this MDL, which only the segment owns. Segments
    // appended before a failure stay listed, and the caller unmaps them.
    const NTSTATUS status = AppendSegment(store, partial, address, static_cast<std::uint32_t>(piece), SEGMENT_PARTIAL);
    if (!NT_SUCCESS(status)) {
      MmUnmapLockedPages(address, partial);
      IoFreeMdl(partial);
      return status;
    }
    done += piece;
  }
  return STATUS_SUCCESS;
}

// Each page-set MDL is mapped whole when possible, else in pieces. On failure the segments already
// appended remain for the caller to undo with UnmapSegments.
NTSTATUS MapPageSet(StorageObject* store) {
  for (std::uint32_t i = 0; i < store->pageSet.count; ++i) {
    MDL* mdl = store->pageSet.mdls[i];
    void* address = MapInSystemSpace(mdl);
    NTSTATUS status;
    if (address) {
      status = AppendSegment(store, mdl, address, MmGetMdlByteCount(mdl), 0);
      if (!NT_SUCCESS(status)) MmUnmapLockedPages(address, mdl);
    } else {
      status = MapInPieces(store, mdl);
    }
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// Only partial MDLs are freed here. Page-set MDLs belong to the page set and are freed by
// FreePageSet, which StorageRelease runs afterwards.
void UnmapSegments(StorageObject* store) {
  while (store->segments) {
    STORAGE_SEGMENT* segment = store->segments;
    store->segments = segment->next;
    MmUnmapLockedPages(segment->address, segment->mdl);
    if (segment->flags & SEGMENT_PARTIAL) IoFreeMdl(segment->mdl);
    KsRelease(&segment);
  }
  store->segmentCount = 0;
}

// Copies between a buffer and the page set at page-set offset `position`.
NTSTATUS RamCopy(StorageObject* store, std::uint64_t position, std::uint8_t* buffer, std::uint64_t length,
                 bool toRam) {
  // `position` is a page-set offset, which includes dataOffset. Example: segments of 64 MiB and 36
  // MiB, position 70 MiB: the first segment is skipped and `within` becomes 6 MiB.
  STORAGE_SEGMENT* segment = store->segments;
  std::uint64_t base = 0;
  while (segment && base + segment->length <= position) {
    base += segment->length;
    segment = segment->next;
  }
  std::uint64_t within = position - base;
  while (length > 0) {
    // A range that runs past the last segment fails here, after the earlier pieces were already
    // copied.
    if (!segment) return STATUS_NOT_FOUND;
    const std::uint64_t piece = std::min<std::uint64_t>(segment->length - within, length);
    std::uint8_t* ram = segment->address + within;
    // A walk writes its window back onto itself: nothing to copy then.
    if (ram != buffer) {
      if (toRam) std::memcpy(ram, buffer, piece);
      else std::memcpy(buffer, ram, piece);
    }
    buffer += piece;
    length -= piece;
    within = 0;
    segment = segment->next;
  }
  return STATUS_SUCCESS;
}

// ---- Image files ---------------------------------------------------------------------------------

// Sector-aligned transfers of stored bytes at volume offsets of a file-backed store.
NTSTATUS FileTransfer(StorageObject* store, std::uint8_t* buffer, std::uint64_t offset, std::uint32_t length,
                      bool write) {
  // Offset and length must be multiples of the store's sectorSize.
  if (offset % store->sectorSize != 0 || length % store->sectorSize != 0 || (length && !buffer)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Compares the length against size minus offset, so the sum cannot overflow.
  if (offset > store->size || length > store->size - offset) return STATUS_END_OF_FILE;
  if (!store->fileHandle) return STATUS_INVALID_DEVICE_STATE;
  // The file position adds the header offset, which StorageFileDataOffset makes 0 for raw images.
  const auto position = static_cast<std::int64_t>(offset + StorageFileDataOffset(store));
  std::uint32_t done = 0;
  if (!write) {
    const NTSTATUS status = KsReadFile(store->fileHandle, buffer, length, position, &done);
    if (!NT_SUCCESS(status)) return status;
    // A file cut short reads as zeros beyond its end.
    if (done < length) std::memset(buffer + done, 0, length - done);
    return STATUS_SUCCESS;
  }
  const NTSTATUS status = KsWriteFile(store->fileHandle, buffer, length, position, &done);
  if (!NT_SUCCESS(status)) return status;
  // A short write counts as failure.
  return done == length ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The file position of the next chunk. It advances by a full chunk per callback, which matches the
// walk's sequential order.
struct LoadPosition {
  std::int64_t next;
};

// Fills each chunk with the next bytes of the image file, stored as they are.
NTSTATUS LoadCallback(void* context, StorageObject* store, std::uint32_t* chunkFlags, std::uint8_t* buffer,
                      std::uint32_t length) {
  auto* position = static_cast<LoadPosition*>(context);
  std::uint32_t done = 0;
  // End of file is tolerated: an image shorter than the volume loads as zeros past its end.
  const NTSTATUS status = KsReadFile(store->fileHandle, buffer, length, position->next, &done);
  if (!NT_SUCCESS(status) && status != STATUS_END_OF_FILE) return status;
  if (done < length) std::memset(buffer + done, 0, length - done);
  position->next += length;
  *chunkFlags |= CHUNK_MODIFIED | CHUNK_TRANSFORMED;
  return STATUS_SUCCESS;
}

// ---- Transfers --------------------------------------------------------------------------------

NTSTATUS ReadBody(StorageObject* store, void* buffer, std::uint64_t offset, std::uint32_t length,
                  std::uint32_t* bytesRead) {
  *bytesRead = 0;
  // The length is clamped to the end of the volume. Example: size 4096, offset 3584, length 1024
  // gives n = 512. An offset at or past the end reports STATUS_END_OF_FILE.
  if (!buffer) return STATUS_INVALID_PARAMETER;
  if (offset >= store->size) return STATUS_END_OF_FILE;
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, store->size - offset));
  if (n == 0) return STATUS_SUCCESS;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  NTSTATUS status = IsMemory(store) ? RamCopy(store, offset + store->dataOffset, bytes, n, false)
                                    : FileTransfer(store, bytes, offset, n, false);
  if (!NT_SUCCESS(status)) return status;
  // The stored bytes go through TransformBuffer into a temporary buffer and are copied back over
  // the caller's buffer. A failed allocation is reported as a data error, like a failed transform.
  if (NeedsTransform(store)) {
    auto* temp = static_cast<std::uint8_t*>(KsAllocate(n, kTempTag));
    if (!temp) return STATUS_DEVICE_DATA_ERROR;
    status = TransformBuffer(store->context, bytes, n, temp, false);
    if (NT_SUCCESS(status)) std::memcpy(bytes, temp, n);
    KsRelease(&temp);
    if (!NT_SUCCESS(status)) return STATUS_DEVICE_DATA_ERROR;
  }
  *bytesRead = n;
  return STATUS_SUCCESS;
}

NTSTATUS WriteAligned(StorageObject* store, std::uint32_t mode, const std::uint8_t* buffer, std::uint64_t offset,
                      std::uint32_t length) {
  std::uint8_t* source = const_cast<std::uint8_t*>(buffer);
  std::uint8_t* temp = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  // The caller's buffer is never changed: transformed bytes go to a temporary buffer.
  // STORAGE_WRITE_TRANSFORMED means the bytes are already in stored form.
  if (!(mode & STORAGE_WRITE_TRANSFORMED) && NeedsTransform(store)) {
    temp = static_cast<std::uint8_t*>(KsAllocate(length, kTempTag));
    if (!temp) return STATUS_INSUFFICIENT_RESOURCES;
    status = TransformBuffer(store->context, buffer, length, temp, false);
    source = temp;
  }
  if (NT_SUCCESS(status)) {
    status = IsMemory(store) ? RamCopy(store, offset + store->dataOffset, source, length, true)
                             : FileTransfer(store, source, offset, length, true);
  }
  KsRelease(&temp);
  if (!NT_SUCCESS(status)) return status;
  // Sectors are marked only after a successful write, with the end rounded up. Example: sectorSize
  // 512, offset 1024, length 1536 gives first 2 and end 5, so three sectors are marked.
  const std::uint64_t first = offset / store->sectorSize;
  const std::uint64_t end = (offset + length + store->sectorSize - 1) / store->sectorSize;
  StorageMarkChanged(store, first, end - first);
  return STATUS_SUCCESS;
}

// Reads the sector at `sectorStart`, patches `length` bytes at `within` and writes it back.
NTSTATUS PatchSector(StorageObject* store, std::uint32_t mode, std::uint8_t* sector, std::uint64_t sectorStart,
                     std::uint32_t within, const std::uint8_t* bytes, std::uint32_t length) {
  std::uint32_t got = 0;
  // Internal writes read through ReadBody, which skips the SF_LOCKED check. During a walk,
  // StorageRead would refuse with a lock conflict.
  NTSTATUS status = (mode & STORAGE_WRITE_INTERNAL) ? ReadBody(store, sector, sectorStart, store->sectorSize, &got)
                                                    : StorageRead(store, sector, sectorStart, store->sectorSize, &got);
  if (!NT_SUCCESS(status)) return status;
  // A short read of the sector would leave the patched sector partly undefined, so it fails.
  if (got < store->sectorSize) return STATUS_DEVICE_DATA_ERROR;
  std::memcpy(sector + within, bytes, length);
  // The sector read back is plain data again, so it is transformed on the way in.
  return WriteAligned(store, mode & ~STORAGE_WRITE_TRANSFORMED, sector, sectorStart, store->sectorSize);
}

// Splits the write into an unaligned head, an aligned middle and a tail. Example: sectorSize 512,
// offset 700, length 1000: head 324 bytes (700 to 1024), middle 512 (to 1536), tail 164 (to 1700).
// `bytesWritten` keeps the progress made before any failure.
NTSTATUS WritePartial(StorageObject* store, std::uint32_t mode, const std::uint8_t* buffer, std::uint64_t offset,
                      std::uint32_t length, std::uint32_t* bytesWritten) {
  const std::uint32_t sectorSize = store->sectorSize;
  auto* sector = static_cast<std::uint8_t*>(KsAllocate(sectorSize, kTempTag));
  if (!sector) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  std::uint64_t position = offset;
  std::uint32_t remaining = length;
  if (position % sectorSize != 0) {
    const auto within = static_cast<std::uint32_t>(position % sectorSize);
    // When the range ends inside its first sector, the head takes all of it and the later steps
    // find nothing left.
    const std::uint32_t piece = std::min(sectorSize - within, remaining);
    status = PatchSector(store, mode, sector, position - within, within, buffer, piece);
    if (NT_SUCCESS(status)) {
      *bytesWritten += piece;
      position += piece;
      buffer += piece;
      remaining -= piece;
    }
  }
  const std::uint32_t whole = remaining - remaining % sectorSize;
  if (NT_SUCCESS(status) && whole > 0) {
    status = WriteAligned(store, mode, buffer, position, whole);
    if (NT_SUCCESS(status)) {
      *bytesWritten += whole;
      position += whole;
      buffer += whole;
      remaining -= whole;
    }
  }
  if (NT_SUCCESS(status) && remaining > 0) {
    status = PatchSector(store, mode, sector, position, 0, buffer, remaining);
    if (NT_SUCCESS(status)) *bytesWritten += remaining;
  }
  KsRelease(&sector);
  return status;
}

// ---- Walk window ---------------------------------------------------------------------------------

// The bytes of [offset, offset + length) of the volume as one buffer: a view straight into
// the page set when the range lies in one segment, else a copy in the window buffer.
NTSTATUS MapWindow(StorageObject* store, std::uint64_t offset, std::uint32_t length, std::uint8_t** buffer) {
  // `start` is a page-set offset. A previous direct view is reused when the range lies wholly
  // inside it. The copy buffer is excluded because it holds only one earlier range.
  const std::uint64_t start = offset + store->dataOffset;
  if (store->windowAddress && store->windowAddress != store->windowBuffer && start >= store->windowStart &&
      start + length <= store->windowStart + store->windowLength) {
    *buffer = store->windowAddress + (start - store->windowStart);
    return STATUS_SUCCESS;
  }
  std::uint64_t base = 0;
  // Finds the segment holding `start`. If the range crosses into the next segment, the loop breaks
  // and the range is copied instead.
  for (STORAGE_SEGMENT* segment = store->segments; segment; segment = segment->next) {
    if (start >= base + segment->length) {
      base += segment->length;
      continue;
    }
    if (start + length <= base + segment->length) {
      store->windowAddress = segment->address;
      store->windowStart = base;
      store->windowLength = segment->length;
      *buffer = segment->address + (start - base);
      return STATUS_SUCCESS;
    }
    break;
  }
  // The copy buffer is allocated once per walk with STORAGE_WALK_CHUNK_LIMIT bytes, which covers
  // any walk chunk, and UnmapWindow frees it. When the chunk is written back, RamCopy copies it
  // across the segments again.
  if (!store->windowBuffer) {
    store->windowBuffer = static_cast<std::uint8_t*>(KsAllocate(STORAGE_WALK_CHUNK_LIMIT, kWindowTag));
    if (!store->windowBuffer) return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NTSTATUS status = RamCopy(store, start, store->windowBuffer, length, false);
  if (!NT_SUCCESS(status)) return status;
  store->windowAddress = store->windowBuffer;
  store->windowStart = start;
  store->windowLength = length;
  *buffer = store->windowBuffer;
  return STATUS_SUCCESS;
}

void UnmapWindow(StorageObject* store) {
  store->windowAddress = nullptr;
  store->windowStart = 0;
  store->windowLength = 0;
  KsRelease(&store->windowBuffer);
}

// Takes the smaller of the largest transfer size and the limit, rounds it down to whole sectors,
// then subtracts dataOffset. Example: 1 MiB, sectorSize 512, dataOffset 4096 gives 1044480.
std::uint32_t WalkChunk(const StorageObject* store) {
  std::uint32_t chunk = std::min<std::uint32_t>(KsLargestTransfer(), STORAGE_WALK_CHUNK_LIMIT);
  chunk -= chunk % store->sectorSize;
  return chunk - store->dataOffset;
}

}  // namespace

// ---- Creation ------------------------------------------------------------------------------------

NTSTATUS StorageAllocateRam(StorageObject* store, std::uint32_t mountFlags, std::uint32_t numaNode) {
  // Sizes whose page-set arithmetic would wrap cannot be had anyway.
  if (store->size > ~std::uint64_t{0} - 2ull * PAGE_SET_CHUNK) return STATUS_INSUFFICIENT_RESOURCES;
  // The page set also holds the dataOffset bytes that come before volume data. Example: a total of
  // 2.5 chunks gives three page sets, the last of half a chunk.
  const std::uint64_t total = store->size + store->dataOffset;
  // More than the machine has can never be allocated; refusing at once spares it from
  // locking most of its memory before the last page set fails.
  MemoryStatus memory;
  if (MmQueryMemoryStatus(&memory) && total > memory.totalBytes) return STATUS_INSUFFICIENT_RESOURCES;
  const auto count = static_cast<std::uint32_t>((total + PAGE_SET_CHUNK - 1) / PAGE_SET_CHUNK);
  store->pageSet.mdls = static_cast<MDL**>(KsAllocate(count * sizeof(MDL*), kPageSetTag));
  if (!store->pageSet.mdls) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(store->pageSet.mdls, 0, count * sizeof(MDL*));
  store->pageSet.count = count;
  // The allocator does not zero the pages, so they are cleared below unless the MDL says they are
  // already zeroed. Fully-required asks for all pages or none; the byte count is still checked.
  std::uint32_t allocationFlags = MM_DONT_ZERO_ALLOCATION | MM_ALLOCATE_FULLY_REQUIRED;
  // A NUMA mount restricts pages to the given node.
  if (mountFlags & VV_MOUNT_NUMA) allocationFlags |= MM_ALLOCATE_FROM_LOCAL_NODE_ONLY;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t part = std::min<std::uint64_t>(PAGE_SET_CHUNK, total - std::uint64_t{i} * PAGE_SET_CHUNK);
    MDL* mdl = MmAllocateNodePagesForMdlEx(0, ~0ull, 0, part, MmCached, numaNode, allocationFlags);
    // Each entry is stored before it is checked, so FreePageSet also frees a short MDL.
    store->pageSet.mdls[i] = mdl;
    if (!mdl || MmGetMdlByteCount(mdl) < part) {
      FreePageSet(&store->pageSet);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  NTSTATUS status = MapPageSet(store);
  if (!NT_SUCCESS(status)) {
    // Segments are unmapped before their pages are freed.
    UnmapSegments(store);
    FreePageSet(&store->pageSet);
    return status;
  }
  // Fresh pages already read as zero; only recycled ones are cleared.
  for (STORAGE_SEGMENT* segment = store->segments; segment; segment = segment->next) {
    if (!(segment->mdl->MdlFlags & MDL_PAGES_ZEROED)) std::memset(segment->address, 0, segment->length);
  }
  // Does nothing in StorageCreateMemory, where the map does not exist yet; it is created
  // afterwards, already zeroed.
  StorageClearChanged(store);
  return STATUS_SUCCESS;
}

NTSTATUS StorageCreate(bool memory, bool raw, const UNICODE_STRING* path, HANDLE file, std::uint64_t size,
                       TRANSFORM_CONTEXT* context, StorageObject** result) {
  // The function owns `file`: every failure path closes it. On success the store holds it until
  // StorageCloseFile.
  if (!result) {
    if (file) ZwClose(file);
    return STATUS_INVALID_PARAMETER;
  }
  *result = nullptr;
  // Uses the sector size of the file's volume, falling back to STORAGE_SECTOR_SIZE when the query
  // fails or reports zero.
  std::uint16_t hostSectorSize = STORAGE_SECTOR_SIZE;
  if (file) {
    FILE_FS_SIZE_INFORMATION volume;
    if (NT_SUCCESS(KsQueryVolumeSize(file, &volume)) && volume.BytesPerSector != 0) {
      hostSectorSize = static_cast<std::uint16_t>(volume.BytesPerSector);
    }
  }
  NTSTATUS status = STATUS_SUCCESS;
  // Without an image file the size is the volume's own: whole sectors.
  if (!file && (size == 0 || size % STORAGE_SECTOR_SIZE != 0)) status = STATUS_INVALID_PARAMETER;
  else if (hostSectorSize % STORAGE_SECTOR_SIZE != 0) status = STATUS_HOST_SECTOR_SIZE_MISMATCH;
  else if (raw && size % STORAGE_SECTOR_SIZE != 0) status = STATUS_RAW_IMAGE_SIZE_MISMATCH;
  // Nothing is allocated until the size checks pass.
  void* block = NT_SUCCESS(status) ? KsAllocate(sizeof(StorageObject), kStoreTag) : nullptr;
  if (NT_SUCCESS(status) && !block) status = STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) {
    if (file) ZwClose(file);
    return status;
  }
  // Zeroed before placement new, so fields the constructor leaves alone start null or zero.
  // StorageRelease depends on this for a partly built store.
  std::memset(block, 0, sizeof(StorageObject));
  auto* store = new (block) StorageObject;
  store->flags = (memory ? SF_MEMORY : 0) | (raw ? SF_RAW : 0);
  store->size = size;
  store->context = context;
  store->hostSectorSize = hostSectorSize;
  store->fileHandle = file;
  ExInitializeFastMutex(&store->changedLock);
  KeInitializeMutex(&store->headerMutex);
  if (file) {
    void* object = nullptr;
    // If referencing fails, StorageRelease below closes the handle through StorageCloseFile.
    status = KsReferenceObjectByHandle(file, &object);
    store->fileObject = static_cast<FILE_OBJECT*>(object);
  }
  if (NT_SUCCESS(status) && path) status = KsDuplicateString(&store->path, path);
  if (!NT_SUCCESS(status)) {
    StorageRelease(&store, false);
    return status;
  }
  *result = store;
  return STATUS_SUCCESS;
}

// Builds an in-memory header with little-endian fields at fixed offsets. Without a context it
// records ALG_NULL and a key length of 1. StorageRelease frees it when there is no header view.
NTSTATUS StorageMakePrivateHeader(StorageObject* store) {
  store->header = static_cast<std::uint8_t*>(KsAllocate(IMAGE_HEADER_SIZE, kHeaderTag));
  if (!store->header) return STATUS_INSUFFICIENT_RESOURCES;
  std::uint8_t* h = store->header;
  std::memset(h, 0, IMAGE_HEADER_SIZE);
  le::Put32(h + 0x00, IMAGE_SIGNATURE);
  le::Put32(h + 0x04, 1);
  le::Put32(h + 0x08, store->context ? store->context->algorithm : ALG_NULL);
  le::Put32(h + 0x0C, store->context ? store->context->keyLength : 1);
  le::Put32(h + 0x10, 1);
  le::Put32(h + 0x54, store->dataOffset);
  le::Put64(h + 0x58, store->size);
  le::Put64(h + 0x60, static_cast<std::uint64_t>(KeQuerySystemTime()));
  return STATUS_SUCCESS;
}

// One bit per STORAGE_SECTOR_SIZE sector, rounded up, packed into 64-bit words. Example: sector
// size 512 and size 1,000,000 give 1954 bits, 31 words, 248 bytes. A previous map is released
// first; size 0 leaves no map, so marks are ignored.
NTSTATUS StorageCreateChangedMap(StorageObject* store) {
  KsRelease(&store->changedMap);
  store->changedBits = (store->size + STORAGE_SECTOR_SIZE - 1) / STORAGE_SECTOR_SIZE;
  const std::uint64_t mapBytes = (store->changedBits + 63) / 64 * 8;
  if (mapBytes == 0) return STATUS_SUCCESS;
  store->changedMap = static_cast<std::uint64_t*>(KsAllocate(mapBytes, kMapTag));
  if (!store->changedMap) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(store->changedMap, 0, mapBytes);
  return STATUS_SUCCESS;
}

NTSTATUS StorageCreateMemory(std::uint64_t size, std::uint32_t mountFlags, std::uint32_t numaNode,
                             TRANSFORM_CONTEXT* context, StorageObject** result) {
  if (!result) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  StorageObject* store = nullptr;
  NTSTATUS status = StorageCreate(true, false, nullptr, nullptr, size, context, &store);
  if (!NT_SUCCESS(status)) return status;
  // The RAM first: a size it refuses would not get a changed-sector map either.
  status = StorageAllocateRam(store, mountFlags, numaNode);
  if (NT_SUCCESS(status)) status = StorageCreateChangedMap(store);
  if (NT_SUCCESS(status)) status = StorageMakePrivateHeader(store);
  // StorageRelease frees everything built so far, including the pages.
  if (!NT_SUCCESS(status)) {
    StorageRelease(&store, false);
    return status;
  }
  *result = store;
  return STATUS_SUCCESS;
}

// A raw image has no header in its file, so its data starts at file offset 0.
std::uint64_t StorageFileDataOffset(const StorageObject* store) {
  return (store->flags.load() & SF_RAW) ? 0 : store->dataOffset;
}

// Reads the whole file into RAM in sequence through LoadCallback. The changed map is cleared even
// when the walk fails.
NTSTATUS StorageLoad(StorageObject* store) {
  if (!store || !IsMemory(store) || !store->fileHandle) return STATUS_INVALID_PARAMETER;
  LoadPosition position{static_cast<std::int64_t>(StorageFileDataOffset(store))};
  const NTSTATUS status = StorageWalk(store, 0, 0, 0, LoadCallback, &position);
  StorageClearChanged(store);
  return status;
}

void StorageCloseFile(StorageObject* store) {
  // The object reference is dropped before the handle is closed. Both are nulled, so a repeated
  // call does nothing.
  if (store->fileObject) ObDereferenceObject(store->fileObject);
  store->fileObject = nullptr;
  if (store->fileHandle) ZwClose(store->fileHandle);
  store->fileHandle = nullptr;
}

// ---- Transfers ----------------------------------------------------------------------------------

NTSTATUS StorageRead(StorageObject* store, void* buffer, std::uint64_t offset, std::uint32_t length,
                     std::uint32_t* bytesRead) {
  if (!store || !bytesRead) return STATUS_INVALID_PARAMETER;
  *bytesRead = 0;
  // Only memory stores refuse reads during a walk. Internal readers call ReadBody directly.
  if (IsMemory(store) && (store->flags.load() & SF_LOCKED)) return STATUS_FILE_LOCK_CONFLICT;
  return ReadBody(store, buffer, offset, length, bytesRead);
}

// Copies stored bytes without transforming them, from RAM only, and ignores SF_LOCKED.
NTSTATUS StorageReadStored(StorageObject* store, void* buffer, std::uint64_t offset, std::uint32_t length) {
  if (!store || (!buffer && length)) return STATUS_INVALID_PARAMETER;
  if (!IsMemory(store)) return STATUS_INVALID_DEVICE_STATE;
  if (offset > store->size || length > store->size - offset) return STATUS_END_OF_FILE;
  return RamCopy(store, offset + store->dataOffset, static_cast<std::uint8_t*>(buffer), length, false);
}

NTSTATUS StorageWrite(StorageObject* store, std::uint32_t mode, const void* buffer, std::uint64_t offset,
                      std::uint32_t length, std::uint32_t* bytesWritten) {
  if (!store || !bytesWritten) return STATUS_INVALID_PARAMETER;
  *bytesWritten = 0;
  // Internal writes skip both checks: walks write while holding SF_LOCKED, and formatting writes
  // while SetFormatting has set SF_READ_ONLY.
  if (!(mode & STORAGE_WRITE_INTERNAL)) {
    const std::uint32_t flags = store->flags.load();
    if (flags & SF_LOCKED) return STATUS_FILE_LOCK_CONFLICT;
    if (flags & SF_READ_ONLY) return STATUS_MEDIA_WRITE_PROTECTED;
  }
  // A zero-length write succeeds before the buffer is checked.
  if (length == 0) return STATUS_SUCCESS;
  if (!buffer) return STATUS_INVALID_PARAMETER;
  if (offset > store->size || length > store->size - offset) return STATUS_END_OF_FILE;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  if (offset % store->sectorSize != 0 || length % store->sectorSize != 0) {
    return WritePartial(store, mode, bytes, offset, length, bytesWritten);
  }
  const NTSTATUS status = WriteAligned(store, mode, bytes, offset, length);
  if (NT_SUCCESS(status)) *bytesWritten = length;
  return status;
}

// ---- Walks ----------------------------------------------------------------------------------------

NTSTATUS StorageWalk(StorageObject* store, std::uint32_t walkFlags, std::uint64_t start, std::uint64_t length,
                     STORAGE_WALK_CALLBACK callback, void* context) {
  // Only file stores need a chunk buffer; memory stores use the window from MapWindow.
  if (!store || !callback) return STATUS_INVALID_PARAMETER;
  const bool memory = IsMemory(store);
  const std::uint32_t chunk = WalkChunk(store);
  std::uint8_t* chunkBuffer = nullptr;
  if (!memory) {
    chunkBuffer = static_cast<std::uint8_t*>(KsAllocate(chunk, kChunkTag));
    if (!chunkBuffer) return STATUS_INSUFFICIENT_RESOURCES;
  }
  // One walk at a time: a second one would clear the first one's lock when it ends.
  if (store->flags.fetch_or(SF_LOCKED) & SF_LOCKED) {
    KsRelease(&chunkBuffer);
    return STATUS_FILE_LOCK_CONFLICT;
  }
  // Length 0, or one running past the end, walks to the end. The min() keeps the subtraction from
  // wrapping when start lies past the end, and then the loop does not run.
  const std::uint64_t end =
      (length == 0 || length > store->size - std::min(start, store->size)) ? store->size : start + length;
  NTSTATUS status = STATUS_SUCCESS;
  for (std::uint64_t position = start; position < end && NT_SUCCESS(status);) {
    // Chunk boundaries fall on multiples of `chunk` in volume offsets, so an unaligned start gives
    // a short first piece. Example: chunk 1044480, start 1000000, end 3000000: pieces end at
    // 1044480, 2088960 and 3000000.
    const std::uint64_t chunkEnd = std::min<std::uint64_t>((position / chunk + 1) * chunk, end);
    const auto piece = static_cast<std::uint32_t>(chunkEnd - position);
    std::uint8_t* buffer = chunkBuffer;
    if (memory) {
      status = MapWindow(store, position, piece, &buffer);
    } else if (!(walkFlags & WALK_NO_FILE_READ)) {
      status = FileTransfer(store, buffer, position, piece, false);
    }
    if (!NT_SUCCESS(status)) break;
    std::uint32_t chunkFlags = 0;
    // The callback receives the bytes in stored form: neither the window nor FileTransfer
    // transforms them.
    status = callback(context, store, &chunkFlags, buffer, piece);
    if (NT_SUCCESS(status) && (chunkFlags & CHUNK_MODIFIED)) {
      const std::uint32_t mode =
          STORAGE_WRITE_INTERNAL | ((chunkFlags & CHUNK_TRANSFORMED) ? STORAGE_WRITE_TRANSFORMED : 0);
      std::uint32_t written = 0;
      // The write must be internal because this walk holds SF_LOCKED.
      status = StorageWrite(store, mode, buffer, position, piece, &written);
    }
    position = chunkEnd;
  }
  // Once the lock is taken, every exit passes here, releasing the window and buffer and then
  // clearing the lock.
  UnmapWindow(store);
  KsRelease(&chunkBuffer);
  store->flags.fetch_and(~SF_LOCKED);
  return status;
}

NTSTATUS StorageFillCallback(void*, StorageObject*, std::uint32_t* chunkFlags, std::uint8_t* buffer,
                             std::uint32_t length) {
  std::memset(buffer, 0, length);
  *chunkFlags |= CHUNK_MODIFIED;
  return STATUS_SUCCESS;
}

NTSTATUS StorageWipeCallback(void*, StorageObject*, std::uint32_t* chunkFlags, std::uint8_t* buffer,
                             std::uint32_t length) {
  std::memset(buffer, 0, length);
  *chunkFlags |= CHUNK_MODIFIED | CHUNK_TRANSFORMED;
  return STATUS_SUCCESS;
}

NTSTATUS StorageFill(StorageObject* store) {
  // Zeroes the whole volume without first reading file chunks.
  return StorageWalk(store, WALK_NO_FILE_READ, 0, 0, StorageFillCallback, nullptr);
}

// ---- Release ----------------------------------------------------------------------------------------

void StorageSetReleaseObserver(STORAGE_RELEASE_OBSERVER observer) { releaseObserver.store(observer); }

void StorageRelease(StorageObject** storePointer, bool wipe) {
  if (!storePointer || !*storePointer) return;
  StorageObject* store = *storePointer;
  // Wiping zeroes the stored bytes, and only when RAM is mapped. The walk's status is not checked.
  if (wipe && IsMemory(store) && store->segments) {
    StorageWalk(store, 0, 0, 0, StorageWipeCallback, nullptr);
  }
  if (const STORAGE_RELEASE_OBSERVER observer = releaseObserver.load()) observer(store);
  // With a header view, the header points into that view, so closing the view is enough. Otherwise
  // the header is its own allocation.
  if (store->headerView) {
    auto* view = static_cast<KS_SECTION_WINDOW*>(store->headerView);
    KsCloseSectionWindow(&view);
    store->headerView = nullptr;
    store->header = nullptr;
  } else {
    KsRelease(&store->header);
  }
  StorageCloseFile(store);
  KsReleaseString(&store->path);
  UnmapWindow(store);
  // Segments are unmapped before FreePageSet frees the pages and MDLs they refer to.
  UnmapSegments(store);
  FreePageSet(&store->pageSet);
  KsRelease(&store->changedMap);
  store->~StorageObject();
  KsRelease(storePointer);
}

// ---- Changed-sector map --------------------------------------------------------------------------------

void StorageMarkChanged(StorageObject* store, std::uint64_t firstSector, std::uint64_t count) {
  // The range is clamped to changedBits. Example: first 60, count 140: bits 60 to 63 one by one,
  // words for 64 to 127 and 128 to 191, then bits 192 to 199.
  if (!store->changedMap) return;
  ExAcquireFastMutex(&store->changedLock);
  const std::uint64_t end = std::min(firstSector + count, store->changedBits);
  for (std::uint64_t bit = firstSector; bit < end; ++bit) {
    if (bit % 64 == 0 && end - bit >= 64) {
      store->changedMap[bit / 64] = ~0ull;
      bit += 63;
      continue;
    }
    store->changedMap[bit / 64] |= 1ull << (bit % 64);
  }
  ExReleaseFastMutex(&store->changedLock);
}

bool StorageNextChangedRun(StorageObject* store, std::uint64_t from, std::uint64_t* start, std::uint64_t* count) {
  // Returns the first run of set bits at or after `from`. A caller resumes at start + count.
  // Example: bits 5 to 9 set and `from` 0 give start 5, count 5.
  if (!store->changedMap) return false;
  auto isSet = [store](std::uint64_t bit) { return (store->changedMap[bit / 64] >> (bit % 64)) & 1; };
  ExAcquireFastMutex(&store->changedLock);
  std::uint64_t bit = from;
  while (bit < store->changedBits && !isSet(bit)) {
    // Whole zero words are skipped, but only from a word boundary.
    if (bit % 64 == 0 && store->changedMap[bit / 64] == 0) bit += 64;
    else ++bit;
  }
  bool found = false;
  if (bit < store->changedBits) {
    std::uint64_t last = bit;
    while (last < store->changedBits && isSet(last)) ++last;
    *start = bit;
    *count = last - bit;
    found = true;
  }
  ExReleaseFastMutex(&store->changedLock);
  return found;
}

void StorageClearChanged(StorageObject* store) {
  if (!store->changedMap) return;
  ExAcquireFastMutex(&store->changedLock);
  std::memset(store->changedMap, 0, (store->changedBits + 63) / 64 * 8);
  ExReleaseFastMutex(&store->changedLock);
}

// ---- Header properties ------------------------------------------------------------------------------------

std::uint32_t StorageReadProperties(StorageObject* store) {
  // Returns 0 when there is no header. The header mutex serialises property reads and writes.
  if (!store || !store->header) return 0;
  KeWaitForSingleObject(&store->headerMutex, nullptr);
  const std::uint32_t properties = le::Get32(store->header + IMAGE_HEADER_PROPERTIES);
  KeReleaseMutex(&store->headerMutex);
  return properties;
}

NTSTATUS StorageWriteProperties(StorageObject* store, std::uint32_t properties) {
  if (!store) return STATUS_INVALID_PARAMETER;
  // Fails when there is no header.
  if (!store->header) return STATUS_INVALID_DEVICE_STATE;
  KeWaitForSingleObject(&store->headerMutex, nullptr);
  le::Put32(store->header + IMAGE_HEADER_PROPERTIES, properties);
  KeReleaseMutex(&store->headerMutex);
  return STATUS_SUCCESS;
}

// ---- FormatStorage ------------------------------------------------------------------------------------------

NTSTATUS StorageObject::WriteInternal(std::uint64_t offset, const void* buffer, std::uint32_t length) {
  std::uint32_t written = 0;
  const NTSTATUS status = StorageWrite(this, STORAGE_WRITE_INTERNAL, buffer, offset, length, &written);
  // A short write is reported as an error.
  if (NT_SUCCESS(status) && written < length) return STATUS_DEVICE_DATA_ERROR;
  return status;
}

NTSTATUS StorageObject::ReadInternal(std::uint64_t offset, void* buffer, std::uint32_t length,
                                     std::uint32_t* bytesRead) {
  if (!bytesRead) return STATUS_INVALID_PARAMETER;
  return ReadBody(this, buffer, offset, length, bytesRead);
}

void StorageObject::SetFormatting(bool formatting) {
  // SF_READ_ONLY refuses external writes while formatting; internal ones still pass.
  if (formatting) flags.fetch_or(SF_READ_ONLY);
  else flags.fetch_and(~SF_READ_ONLY);
}

NTSTATUS StorageObject::ZeroRange(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return STATUS_SUCCESS;
  // Walk flags 0 read file chunks before zeroing them, unlike StorageFill. The fill callback then
  // zeroes each chunk through the transform.
  return StorageWalk(this, 0, offset, length, StorageFillCallback, nullptr);
}
