/*
 * Reads, checks and writes the fixed-size header of image files, and opens or creates the storage
 * objects that volumes run on. An image is a header block, then the data at
 * IMAGE_HEADER_BLOCK_SIZE, then optionally a trailing copy of the header block; ImageReadHeader
 * falls back to that copy and restores the primary from it. ImageOpenStore opens the file, creates
 * the store, gives it a header (a private buffer or a mapped view of the file), and validates it
 * with ImageCheckOpened before RAM, the changed-sector map and loading. ImageCreate sizes a sparse
 * file, builds the header in the mapped view and writes the trailing copy. headerMutex guards
 * store->header wherever it is built or copied.
 */
#include "engine/image.h"

#include <cstring>
#include <string_view>

#include "engine/protocol.h"
#include "kernel-support/ks.h"
#include "kernel-support/ks_files.h"
#include "platform/kernel/le.h"

namespace {

constexpr std::uint32_t kImageTag = PoolTag("Ximg");
constexpr ACCESS_MASK kAllAccess = 0x1F01FF;
// How image files are held open: writes reach the file before they complete. A
// file-backed volume's I/O goes anywhere in the file; a RAM volume only reads or writes
// its image from start to end (load and saves), which the host's read-ahead serves.
constexpr std::uint32_t kImageOpenOptions =
    FILE_NON_DIRECTORY_FILE | FILE_NO_INTERMEDIATE_BUFFERING | FILE_SYNCHRONOUS_IO_NONALERT;

// Rounds up to a multiple of granule: 5000 with 4096 gives 8192, and 0 stays 0.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t granule) { return (value + granule - 1) / granule * granule; }

// An end-of-file status and a short read both become the caller's shortStatus, so each caller
// decides whether truncation means corruption or a data error; any other failure is passed through
// unchanged.
NTSTATUS ReadExactly(HANDLE file, std::uint8_t* buffer, std::uint32_t length, std::int64_t offset,
                     NTSTATUS shortStatus) {
  std::uint32_t done = 0;
  const NTSTATUS status = KsReadFile(file, buffer, length, offset, &done);
  if (status == STATUS_END_OF_FILE) return shortStatus;
  if (!NT_SUCCESS(status)) return status;
  return done == length ? STATUS_SUCCESS : shortStatus;
}

// The properties word lives in the header, which a file-backed store maps from its file.
NTSTATUS MapHeaderView(StorageObject* store) {
  KS_SECTION_WINDOW* window = nullptr;
  // The header view and address are stored only when both steps succeed; on a mapping failure the
  // window is closed and the store is left unchanged.
  NTSTATUS status = KsCreateSectionWindow(&window, store->fileHandle, 0, false);
  if (!NT_SUCCESS(status)) return status;
  void* address = nullptr;
  status = KsMapSectionWindow(window, 0, IMAGE_HEADER_SIZE, &address);
  if (!NT_SUCCESS(status)) {
    KsCloseSectionWindow(&window);
    return status;
  }
  store->headerView = window;
  store->header = static_cast<std::uint8_t*>(address);
  return STATUS_SUCCESS;
}

NTSTATUS ReadPrivateHeader(StorageObject* store) {
  // The buffer is assigned before the read, so it stays attached to the store even when the read
  // fails. A file shorter than the header gives STATUS_FILE_CORRUPT_ERROR.
  store->header = static_cast<std::uint8_t*>(KsAllocate(IMAGE_HEADER_SIZE, kImageTag));
  if (!store->header) return STATUS_INSUFFICIENT_RESOURCES;
  return ReadExactly(store->fileHandle, store->header, IMAGE_HEADER_SIZE, 0, STATUS_FILE_CORRUPT_ERROR);
}

// Folds only ASCII a..z, enough to match device prefixes in any case: "\dosdevices\C:" matches
// "\DosDevices\".
bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char16_t a = text[i];
    char16_t b = prefix[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - u'a' + u'A');
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - u'a' + u'A');
    if (a != b) return false;
  }
  return true;
}

NTSTATUS StringOf(std::u16string_view text, UNICODE_STRING** result) {
  // UNICODE_STRING lengths are 16-bit byte counts: 32767 characters (65534 bytes) fit, while 32768
  // are refused.
  if (text.size() * 2 > 0xFFFE) return STATUS_NAME_TOO_LONG;
  const auto bytes = static_cast<std::uint16_t>(text.size() * 2);
  return KsCreateString(result, text.data(), bytes, bytes);
}

}  // namespace

// ---- Headers ------------------------------------------------------------------------------------

NTSTATUS ImageBuildHeader(std::uint8_t* header, const TRANSFORM_CONTEXT* context, std::uint64_t dataSize) {
  if (!header || !context) return STATUS_INVALID_PARAMETER;
  // The key check is computed before the header is cleared, so a failure leaves the caller's
  // header untouched.
  std::uint8_t check[IMAGE_KEY_CHECK_SIZE];
  const NTSTATUS status = TransformKeyCheck(context, check);
  if (!NT_SUCCESS(status)) return status;
  // Clearing first leaves every field not set below as zero.
  std::memset(header, 0, IMAGE_HEADER_SIZE);
  le::Put32(header + IMAGE_FIELD_SIGNATURE, IMAGE_SIGNATURE);
  le::Put32(header + IMAGE_FIELD_VERSION, IMAGE_VERSION);
  le::Put32(header + IMAGE_FIELD_ALGORITHM, context->algorithm);
  le::Put32(header + IMAGE_FIELD_KEY_LENGTH, context->keyLength);
  le::Put32(header + IMAGE_FIELD_BLOCK_SIZE, context->blockSize);
  std::memcpy(header + IMAGE_FIELD_KEY_CHECK, check, sizeof check);
  // Data always starts one header block into the file.
  le::Put32(header + IMAGE_FIELD_DATA_OFFSET, IMAGE_HEADER_BLOCK_SIZE);
  le::Put64(header + IMAGE_FIELD_DATA_SIZE, dataSize);
  le::Put64(header + IMAGE_FIELD_CREATION_TIME, static_cast<std::uint64_t>(KeQuerySystemTime()));
  return STATUS_SUCCESS;
}

std::uint32_t ImageCheckHeader(const std::uint8_t* header) {
  // Checks signature, then version, then algorithm, and reports the first that fails; only
  // ALG_NULL and ALG_XOR are known here. Sizes and the key are checked elsewhere.
  if (le::Get32(header + IMAGE_FIELD_SIGNATURE) != IMAGE_SIGNATURE) return IMAGE_RESULT_BAD_SIGNATURE;
  if (le::Get32(header + IMAGE_FIELD_VERSION) != IMAGE_VERSION) return IMAGE_RESULT_BAD_VERSION;
  const std::uint32_t algorithm = le::Get32(header + IMAGE_FIELD_ALGORITHM);
  if (algorithm != ALG_NULL && algorithm != ALG_XOR) return IMAGE_RESULT_UNKNOWN_ALGORITHM;
  return IMAGE_RESULT_OK;
}

NTSTATUS ImageCopyHeader(StorageObject* store, std::uint8_t* header) {
  if (!store || !header) return STATUS_INVALID_PARAMETER;
  if (!store->header) return STATUS_INVALID_DEVICE_STATE;
  // Copying under the mutex keeps a header that is being rebuilt from being seen half-written.
  KeWaitForSingleObject(&store->headerMutex, nullptr);
  std::memcpy(header, store->header, IMAGE_HEADER_SIZE);
  KeReleaseMutex(&store->headerMutex);
  return STATUS_SUCCESS;
}

NTSTATUS ImageWriteHeaderBlock(HANDLE file, std::int64_t offset, const std::uint8_t* header) {
  if (!file || !header) return STATUS_INVALID_PARAMETER;
  // Writes a whole zero-padded block with the header at its start. A short write counts as a
  // device error, and the temporary buffer is released on every path.
  auto* block = static_cast<std::uint8_t*>(KsAllocate(IMAGE_HEADER_BLOCK_SIZE, kImageTag));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(block, 0, IMAGE_HEADER_BLOCK_SIZE);
  std::memcpy(block, header, IMAGE_HEADER_SIZE);
  std::uint32_t written = 0;
  NTSTATUS status = KsWriteFile(file, block, IMAGE_HEADER_BLOCK_SIZE, offset, &written);
  if (NT_SUCCESS(status) && written != IMAGE_HEADER_BLOCK_SIZE) status = STATUS_IO_DEVICE_ERROR;
  KsRelease(&block);
  return status;
}

NTSTATUS ImageReadHeader(const UNICODE_STRING* path, bool forceAccessCheck, std::uint8_t* header,
                         std::uint32_t* result) {
  if (!path || !header || !result) return STATUS_INVALID_PARAMETER;
  HANDLE file = nullptr;
  NTSTATUS status = KsOpenExistingFile(&file, path, false, FILE_SHARE_READ | FILE_SHARE_WRITE, forceAccessCheck);
  if (!NT_SUCCESS(status)) {
    *result = IMAGE_RESULT_OPEN_FAILED;
    return status;
  }
  std::int64_t size = 0;
  status = KsQueryFileSize(file, &size);
  // A file must hold at least one header block and a whole number of sectors.
  if (NT_SUCCESS(status) && (size < IMAGE_HEADER_BLOCK_SIZE || size % STORAGE_SECTOR_SIZE != 0)) {
    status = STATUS_FILE_CORRUPT_ERROR;
  }
  if (!NT_SUCCESS(status)) {
    ZwClose(file);
    return status;
  }
  // The primary block first.
  status = ReadExactly(file, header, IMAGE_HEADER_SIZE, 0, STATUS_DATA_ERROR);
  const bool primaryReadable = NT_SUCCESS(status);
  if (primaryReadable) {
    *result = ImageCheckHeader(header);
    if (*result == IMAGE_RESULT_OK) {
      ZwClose(file);
      return STATUS_SUCCESS;
    }
  }
  // Then the trailing copy, which needs room for both blocks.
  if (size < 2 * static_cast<std::int64_t>(IMAGE_HEADER_BLOCK_SIZE)) {
    ZwClose(file);
    return STATUS_FILE_CORRUPT_ERROR;
  }
  status = ReadExactly(file, header, IMAGE_HEADER_SIZE, size - IMAGE_HEADER_BLOCK_SIZE, STATUS_DATA_ERROR);
  ZwClose(file);
  if (!NT_SUCCESS(status)) return status;
  *result = ImageCheckHeader(header);
  // When both blocks are bad, *result holds the copy's reason.
  if (*result != IMAGE_RESULT_OK) return STATUS_FILE_CORRUPT_ERROR;
  // A primary that could not be read is not rewritten; only one that was read and failed its
  // checks is restored.
  if (!primaryReadable) return STATUS_SUCCESS;
  // The primary was read but damaged: restore it from the copy.
  status = KsCreateFile(&file, path, FILE_WRITE_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                        FILE_NON_DIRECTORY_FILE, nullptr, nullptr, forceAccessCheck);
  if (!NT_SUCCESS(status)) return status;
  status = ImageWriteHeaderBlock(file, 0, header);
  ZwClose(file);
  return status;
}

// ---- Stores -------------------------------------------------------------------------------------

NTSTATUS ImageCheckOpened(StorageObject* store, std::uint32_t* result) {
  if (!store || !result) return STATUS_INVALID_PARAMETER;
  *result = IMAGE_RESULT_UNKNOWN;
  std::int64_t fileSize = 0;
  NTSTATUS status = KsQueryFileSize(store->fileHandle, &fileSize);
  if (!NT_SUCCESS(status)) return status;
  const auto size = static_cast<std::uint64_t>(fileSize);
  // A raw store has no header: the whole file is data at STORAGE_DATA_OFFSET.
  if (store->flags.load() & SF_RAW) {
    store->dataOffset = STORAGE_DATA_OFFSET;
    store->size = size;
    *result = IMAGE_RESULT_OK;
    return STATUS_SUCCESS;
  }
  if (size < IMAGE_HEADER_SIZE || !store->header) {
    *result = IMAGE_RESULT_BAD_HEADER;
    return STATUS_UNRECOGNIZED_VOLUME;
  }
  std::uint8_t header[IMAGE_HEADER_SIZE];
  status = ImageCopyHeader(store, header);
  if (!NT_SUCCESS(status)) return status;
  *result = ImageCheckHeader(header);
  if (*result != IMAGE_RESULT_OK) return STATUS_FILE_CORRUPT_ERROR;
  const std::uint32_t dataOffset = le::Get32(header + IMAGE_FIELD_DATA_OFFSET);
  const std::uint64_t dataSize = le::Get64(header + IMAGE_FIELD_DATA_SIZE);
  // Only the layout this engine writes is taken: a header that moved the data elsewhere,
  // or a size that is no whole number of sectors, would put the volume beside its bytes.
  const bool layoutKnown = dataOffset == IMAGE_HEADER_BLOCK_SIZE && dataSize % STORAGE_SECTOR_SIZE == 0 &&
                           dataSize <= size;
  // The file must be the data plus one block (no trailing copy) or plus two (with the copy): 1 MiB
  // of data with block B gives a file of 1 MiB + B or 1 MiB + 2B.
  if (!layoutKnown || (size != dataSize + dataOffset && size != dataSize + 2ull * dataOffset)) {
    *result = IMAGE_RESULT_BAD_HEADER;
    return STATUS_FILE_INVALID;
  }
  const TRANSFORM_CONTEXT* context = store->context;
  // The header's algorithm, key length and block size must all match the context the store was
  // opened with.
  if (!context || le::Get32(header + IMAGE_FIELD_ALGORITHM) != context->algorithm ||
      le::Get32(header + IMAGE_FIELD_KEY_LENGTH) != context->keyLength ||
      le::Get32(header + IMAGE_FIELD_BLOCK_SIZE) != context->blockSize) {
    *result = IMAGE_RESULT_UNKNOWN_ALGORITHM;
    return STATUS_WRONG_CREDENTIAL_HANDLE;
  }
  // Block size 0 is refused before the modulo. The data must be a whole number of transform
  // blocks.
  if (context->blockSize == 0 || dataSize % context->blockSize != 0) {
    *result = IMAGE_RESULT_UNKNOWN_ALGORITHM;
    return STATUS_WRONG_CREDENTIAL_HANDLE;
  }
  // Only a keyed algorithm has a key check to compare.
  if (context->algorithm != ALG_NULL) {
    std::uint8_t check[IMAGE_KEY_CHECK_SIZE];
    status = TransformKeyCheck(context, check);
    if (!NT_SUCCESS(status)) {
      *result = IMAGE_RESULT_UNKNOWN;
      return status;
    }
    if (std::memcmp(check, header + IMAGE_FIELD_KEY_CHECK, sizeof check) != 0) {
      *result = IMAGE_RESULT_BAD_KEY;
      return STATUS_ACCESS_DENIED;
    }
  }
  // Offset and size are adopted only after every check has passed.
  store->dataOffset = dataOffset;
  store->size = dataSize;
  *result = IMAGE_RESULT_OK;
  return STATUS_SUCCESS;
}

NTSTATUS ImageOpenStore(std::uint32_t mountFlags, std::uint32_t numaNode, std::uint64_t size,
                        const UNICODE_STRING* path, TRANSFORM_CONTEXT* context, bool forceAccessCheck,
                        StorageObject** result, std::uint32_t* imageResult) {
  if (!result || !imageResult) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  *imageResult = IMAGE_RESULT_UNKNOWN;
  const bool memory = (mountFlags & VV_MOUNT_MEMORY) != 0;
  const bool raw = (mountFlags & VV_MOUNT_RAW) != 0;
  const bool hasPath = path && path->Length > 0;
  // Any size is allowed with a path; without one, the store must be in memory and have a nonzero
  // size.
  if ((size != 0 && !hasPath && !memory) || (size == 0 && !hasPath)) return STATUS_INVALID_PARAMETER;
  // A raw image has no header to describe a transform, so only the null algorithm is allowed.
  if (raw && (!context || context->algorithm != ALG_NULL)) return STATUS_INVALID_PARAMETER;
  HANDLE file = nullptr;
  std::uint64_t provisional = size;
  if (hasPath) {
    // A RAM volume reads its file in one pass, while a file-backed volume reaches any offset.
    const std::uint32_t access = memory ? FILE_SEQUENTIAL_ONLY : FILE_RANDOM_ACCESS;
    NTSTATUS status = KsCreateFile(&file, path, kAllAccess, FILE_SHARE_READ, FILE_OPEN, kImageOpenOptions | access,
                                   nullptr, nullptr, forceAccessCheck);
    std::int64_t fileSize = 0;
    if (NT_SUCCESS(status)) status = KsQueryFileSize(file, &fileSize);
    // For a RAM volume with a file, a requested size more than 8192 bytes below the file size is
    // refused.
    if (NT_SUCCESS(status) && memory && size != 0 && static_cast<std::int64_t>(size) < fileSize - 8192) {
      status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
      if (file) ZwClose(file);
      *imageResult = IMAGE_RESULT_OPEN_FAILED;
      return status;
    }
    // A provisional size until the header is checked: the whole file for raw, otherwise the file
    // less the header, never below 0.
    provisional = static_cast<std::uint64_t>(raw ? fileSize : std::max<std::int64_t>(fileSize - IMAGE_HEADER_SIZE, 0));
  }
  StorageObject* store = nullptr;
  NTSTATUS status = StorageCreate(memory, raw, hasPath ? path : nullptr, file, provisional, context, &store);
  if (!NT_SUCCESS(status)) {
    *imageResult = IMAGE_RESULT_BAD_BLOCK_SIZE;
    return status;
  }
  // The header's source: a private buffer when there is no file or it is raw, a copy read from the
  // file for a RAM volume, or a mapped view otherwise.
  if (!hasPath || raw) status = StorageMakePrivateHeader(store);
  else if (memory) status = ReadPrivateHeader(store);
  else status = MapHeaderView(store);
  if (NT_SUCCESS(status) && hasPath) {
    status = ImageCheckOpened(store, imageResult);
    // ImageCheckOpened set OK; it is reset so that a failure in the later steps does not report
    // OK.
    if (NT_SUCCESS(status)) *imageResult = IMAGE_RESULT_UNKNOWN;  // until the store is complete
  }
  if (NT_SUCCESS(status) && !hasPath) store->size = size;
  // The RAM before the changed-sector map: a size it refuses would not get a map either.
  if (NT_SUCCESS(status) && memory) {
    status = StorageAllocateRam(store, mountFlags, numaNode);
    if (!NT_SUCCESS(status)) *imageResult = IMAGE_RESULT_BAD_BLOCK_SIZE;  // no memory for it
  }
  if (NT_SUCCESS(status)) status = StorageCreateChangedMap(store);
  if (NT_SUCCESS(status) && memory) {
    if (hasPath) status = StorageLoad(store);
    // With VV_MOUNT_NO_IMAGE_LOCK the file is closed once it has been loaded into RAM.
    if (NT_SUCCESS(status) && hasPath && (mountFlags & VV_MOUNT_NO_IMAGE_LOCK)) StorageCloseFile(store);
  }
  if (!NT_SUCCESS(status)) {
    // Any failure after the store exists releases it, along with whatever it holds.
    StorageRelease(&store, false);
    return status;
  }
  *imageResult = IMAGE_RESULT_OK;
  *result = store;
  return STATUS_SUCCESS;
}

NTSTATUS ImageCreate(const UNICODE_STRING* path, std::uint32_t kind, std::uint64_t dataSize, bool overwrite,
                     TRANSFORM_CONTEXT* context, bool forceAccessCheck, StorageObject** result) {
  if (!path || !result) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  if ((kind != IMAGE_KIND_VOLUME && kind != IMAGE_KIND_DISK) || !context || context->blockSize == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  // Data is kept in whole header blocks: a request of 1 byte becomes one block.
  dataSize = RoundUp(dataSize, IMAGE_HEADER_BLOCK_SIZE);
  // A zero request (still 0 after rounding) and anything above 2^62 are refused.
  if (dataSize == 0 || dataSize > (1ull << 62)) return STATUS_INVALID_PARAMETER;
  // Without overwrite the file must be new: an exclusive create decides that atomically.
  HANDLE file = nullptr;
  std::uint64_t information = 0;
  NTSTATUS status = KsCreateFile(&file, path, kAllAccess, FILE_SHARE_READ, overwrite ? FILE_OVERWRITE_IF : FILE_CREATE,
                                 FILE_NON_DIRECTORY_FILE | FILE_RANDOM_ACCESS, nullptr, nullptr, forceAccessCheck,
                                 &information);
  // A collision is reported as "exists" only when overwriting was not requested.
  if (status == STATUS_OBJECT_NAME_COLLISION && !overwrite) return STATUS_OBJECT_NAME_EXISTS;
  if (!NT_SUCCESS(status)) return status;
  // A file made here goes again with its last handle unless every step succeeds.
  const bool created = information == FILE_CREATED;
  // Delete disposition is set first on a new file, so any failing step below leaves no file once
  // the last handle closes.
  if (created) status = KsSetDeleteDisposition(file, true);
  // The file holds the data, the header block at its start and the header's copy at its end.
  const auto fileSize = static_cast<std::int64_t>(dataSize + 2ull * IMAGE_HEADER_BLOCK_SIZE);
  if (NT_SUCCESS(status)) status = KsSetSparse(file);
  if (NT_SUCCESS(status)) status = KsSetEndOfFile(file, fileSize);
  if (!NT_SUCCESS(status)) {
    ZwClose(file);
    return status;
  }
  StorageObject* store = nullptr;
  // The store owns the handle from here on, also when it cannot be made.
  status = StorageCreate(false, false, path, file, dataSize, context, &store);
  if (!NT_SUCCESS(status)) return status;
  status = MapHeaderView(store);
  if (NT_SUCCESS(status)) {
    KeWaitForSingleObject(&store->headerMutex, nullptr);
    status = ImageBuildHeader(store->header, context, dataSize);
    KeReleaseMutex(&store->headerMutex);
  }
  // The primary header is in the mapped view; the copy is written separately to the last block.
  if (NT_SUCCESS(status)) status = ImageWriteHeaderBlock(file, fileSize - IMAGE_HEADER_BLOCK_SIZE, store->header);
  if (NT_SUCCESS(status)) status = StorageCreateChangedMap(store);
  if (NT_SUCCESS(status)) {
    store->size = dataSize;
    store->dataOffset = IMAGE_HEADER_BLOCK_SIZE;
    IO_STATUS_BLOCK ioStatus;
    // The file is flushed before it is kept.
    status = ZwFlushBuffersFile(file, &ioStatus);
  }
  // Clearing delete disposition is the last step, taken only when everything has succeeded.
  if (NT_SUCCESS(status) && created) status = KsSetDeleteDisposition(file, false);
  if (!NT_SUCCESS(status)) {
    StorageRelease(&store, false);
    return status;
  }
  *result = store;
  return STATUS_SUCCESS;
}

void ImageDiscard(StorageObject** store) {
  if (!store || !*store) return;
  // The file is marked for deletion, so releasing the store removes it once its last handle
  // closes.
  if ((*store)->fileHandle) KsSetDeleteDisposition((*store)->fileHandle, true);
  StorageRelease(store, false);
}

// ---- Paths ----------------------------------------------------------------------------------------

NTSTATUS ImageGetDosPath(StorageObject* store, UNICODE_STRING** path) {
  if (!store || !path) return STATUS_INVALID_PARAMETER;
  *path = nullptr;
  // An open host file is named by its own path, which is its DOS form here.
  if (store->fileObject && store->fileObject->fd >= 0 && !store->fileObject->FileName.empty()) {
    return StringOf(store->fileObject->FileName, path);
  }
  // Without an open host file or a recorded path, there is no name to give.
  if (!store->path) return STATUS_NOT_FOUND;
  const std::u16string_view recorded = StringView(*store->path);
  // A path that is empty or does not start with a backslash is returned as it is.
  if (recorded.empty() || recorded[0] != u'\\') return StringOf(recorded, path);
  for (const std::u16string_view prefix : {std::u16string_view(u"\\??\\"), std::u16string_view(u"\\DosDevices\\")}) {
    if (StartsWith(recorded, prefix)) return StringOf(recorded.substr(prefix.size()), path);
  }
  return StringOf(recorded, path);
}
