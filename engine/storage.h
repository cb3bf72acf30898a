// The storage object: where a volume's bytes live. A RAM store holds the whole volume in
// locked page sets; file-backed stores come with image files. Reads and writes go by byte
// offset; a walk visits the store chunk by chunk while ordinary transfers are refused.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/format/format_target.h"
#include "engine/transform.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"

// Storage flags.
constexpr std::uint32_t SF_LOCKED = 0x1;     // a walk runs: ordinary reads and writes fail
constexpr std::uint32_t SF_READ_ONLY = 0x2;  // a save or format runs: ordinary writes fail
constexpr std::uint32_t SF_MEMORY = 0x4;     // RAM-backed
constexpr std::uint32_t SF_RAW = 0x8;        // image without header

// Write modes.
constexpr std::uint32_t STORAGE_WRITE_INTERNAL = 0x1;     // skips the lock and read-only checks
constexpr std::uint32_t STORAGE_WRITE_TRANSFORMED = 0x2;  // the data is already transformed

// Chunk flags a walk callback returns.
constexpr std::uint32_t CHUNK_MODIFIED = 0x2;
constexpr std::uint32_t CHUNK_TRANSFORMED = 0x4;

// Walk flags.
constexpr std::uint32_t WALK_NO_FILE_READ = 0x1;

// Segment flags.
constexpr std::uint32_t SEGMENT_PARTIAL = 0x1;
constexpr std::uint32_t SEGMENT_USER_SPACE = 0x2;

constexpr std::uint32_t PAGE_SET_CHUNK = 0xFFFFE000;  // bytes one page-set MDL covers at most
constexpr std::uint32_t STORAGE_DATA_OFFSET = 4096;
constexpr std::uint32_t STORAGE_SECTOR_SIZE = 512;
constexpr std::uint32_t STORAGE_WALK_CHUNK_LIMIT = 0x2000000;

// Store creation failures with image files.
constexpr NTSTATUS STATUS_HOST_SECTOR_SIZE_MISMATCH = NtStatus(0xC03A001D);  // host sector not a multiple of 512
constexpr NTSTATUS STATUS_RAW_IMAGE_SIZE_MISMATCH = NtStatus(0xC038001D);    // raw size not a sector multiple

// The image header record kept with every store.
constexpr std::uint32_t IMAGE_HEADER_SIZE = 132;
constexpr std::uint32_t IMAGE_SIGNATURE = 0x1D475F3E;
constexpr std::uint32_t IMAGE_HEADER_PROPERTIES = 0x80;

// A mapped piece of the page set.
struct STORAGE_SEGMENT {
  MDL* mdl;
  std::uint8_t* address;
  std::uint32_t length;
  std::uint32_t flags;
  STORAGE_SEGMENT* next;
};

struct PAGE_SET {
  MDL** mdls;
  std::uint32_t count;
};

class StorageObject;
// Walk callback: gets one chunk, may change it and say so in *chunkFlags.
using STORAGE_WALK_CALLBACK = NTSTATUS (*)(void* context, StorageObject* store, std::uint32_t* chunkFlags,
                                           std::uint8_t* buffer, std::uint32_t length);

class StorageObject final : public FormatStorage {
 public:
  std::atomic<std::uint32_t> flags{0};
  std::uint64_t size = 0;
  HANDLE fileHandle = nullptr;
  FILE_OBJECT* fileObject = nullptr;
  UNICODE_STRING* path = nullptr;
  std::uint16_t sectorSize = STORAGE_SECTOR_SIZE;
  std::uint16_t hostSectorSize = STORAGE_SECTOR_SIZE;
  std::uint32_t dataOffset = STORAGE_DATA_OFFSET;
  void* headerView = nullptr;
  std::uint8_t* header = nullptr;
  TRANSFORM_CONTEXT* context = nullptr;
  // Changed-sector map: one bit per sector, guarded by its own fast mutex.
  std::uint64_t* changedMap = nullptr;
  std::uint64_t changedBits = 0;
  FAST_MUTEX changedLock;
  PAGE_SET pageSet{};
  // The walk window: a view over [windowStart, windowStart + windowLength) of the page set.
  std::uint8_t* windowBuffer = nullptr;  // bounce buffer for ranges that span two page sets
  std::uint8_t* windowAddress = nullptr;
  std::uint64_t windowStart = 0;
  std::uint64_t windowLength = 0;
  STORAGE_SEGMENT* segments = nullptr;
  std::uint32_t segmentCount = 0;
  KMUTEX headerMutex;

  // FormatStorage
  std::uint64_t StorageSize() const override { return size; }
  std::uint16_t StorageSectorSize() const override { return sectorSize; }
  NTSTATUS WriteInternal(std::uint64_t offset, const void* buffer, std::uint32_t length) override;
  NTSTATUS ReadInternal(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* bytesRead) override;
  void SetFormatting(bool formatting) override;
  NTSTATUS ZeroRange(std::uint64_t offset, std::uint64_t length) override;
};

// Makes a store object: RAM-backed with `memory`, without image header with `raw`, over
// the open image file `file` (the store takes the handle and references its file object)
// whose path is recorded (copied), or with neither. Sizes the store from `size` and takes
// the host sector size from the file's volume. The header, the changed-sector map and the
// RAM come in later steps (StorageMakePrivateHeader, StorageCreateChangedMap,
// StorageAllocateRam). On failure the handle is closed.
NTSTATUS StorageCreate(bool memory, bool raw, const UNICODE_STRING* path, HANDLE file, std::uint64_t size,
                       TRANSFORM_CONTEXT* context, StorageObject** store);
// A private header record for the store's size and context.
NTSTATUS StorageMakePrivateHeader(StorageObject* store);
// The changed-sector map for the store's size, all clear.
NTSTATUS StorageCreateChangedMap(StorageObject* store);
// Fills a RAM store from its image file: sequential reads from the data's start, stored
// as read (the file holds transformed bytes).
NTSTATUS StorageLoad(StorageObject* store);
// Closes the store's image file; the recorded path stays.
void StorageCloseFile(StorageObject* store);
// Where volume offset 0 lies in the image file: the data offset, or 0 for raw images.
std::uint64_t StorageFileDataOffset(const StorageObject* store);

// Makes a RAM store of `size` bytes (a multiple of the sector size) with the context:
// allocates and maps the page sets, zeroes them unless fresh, sets up the header record
// and the changed-sector map. The store does not own the context.
NTSTATUS StorageCreateMemory(std::uint64_t size, std::uint32_t mountFlags, std::uint32_t numaNode,
                             TRANSFORM_CONTEXT* context, StorageObject** store);
// Allocates the RAM of a store whose size is set (step of StorageCreateMemory).
NTSTATUS StorageAllocateRam(StorageObject* store, std::uint32_t mountFlags, std::uint32_t numaNode);

NTSTATUS StorageRead(StorageObject* store, void* buffer, std::uint64_t offset, std::uint32_t length,
                     std::uint32_t* bytesRead);
NTSTATUS StorageWrite(StorageObject* store, std::uint32_t mode, const void* buffer, std::uint64_t offset,
                      std::uint32_t length, std::uint32_t* bytesWritten);
// Copies bytes of a RAM store as they are stored (transformed), whatever the store's
// flags: saves read what they write to image files while the volume keeps serving reads.
NTSTATUS StorageReadStored(StorageObject* store, void* buffer, std::uint64_t offset, std::uint32_t length);

// Visits [start, start + length) (length 0: to the end) chunk by chunk with SF_LOCKED set.
NTSTATUS StorageWalk(StorageObject* store, std::uint32_t walkFlags, std::uint64_t start, std::uint64_t length,
                     STORAGE_WALK_CALLBACK callback, void* context);
// Stores the transformation of zeros over the whole store.
NTSTATUS StorageFill(StorageObject* store);
// Wipes (zeros stored as they are) when asked and the store is RAM, then frees everything.
void StorageRelease(StorageObject** store, bool wipe);

// The walk callbacks.
NTSTATUS StorageFillCallback(void* context, StorageObject* store, std::uint32_t* chunkFlags, std::uint8_t* buffer,
                             std::uint32_t length);
NTSTATUS StorageWipeCallback(void* context, StorageObject* store, std::uint32_t* chunkFlags, std::uint8_t* buffer,
                             std::uint32_t length);

// Changed-sector map.
void StorageMarkChanged(StorageObject* store, std::uint64_t firstSector, std::uint64_t count);
// The next run of changed sectors at or after `from`; false when there is none.
bool StorageNextChangedRun(StorageObject* store, std::uint64_t from, std::uint64_t* start, std::uint64_t* count);
void StorageClearChanged(StorageObject* store);

// The properties word of the store's header.
std::uint32_t StorageReadProperties(StorageObject* store);
NTSTATUS StorageWriteProperties(StorageObject* store, std::uint32_t properties);

// Called, when set, with a store whose pages are about to be freed (after any wipe).
// Lets tests look at the bytes a release leaves behind.
using STORAGE_RELEASE_OBSERVER = void (*)(StorageObject* store);
void StorageSetReleaseObserver(STORAGE_RELEASE_OBSERVER observer);
