/*
 * Serves three requests: create an image file, mount an image file and create a memory volume.
 * Each entry point checks the buffer lengths, reads the little-endian fixed fields, copies the
 * path, password and label into a RequestTexts, then zeroes the whole input buffer before any real
 * work. The helpers share one path: take the algorithm from the image header unless the mount is
 * raw, build a transform context, open or create a store, and hand context and store to
 * VolumeCreate. Mount and memory-volume requests return STATUS_SUCCESS and report the real status,
 * volume handle and image result in the output buffer; create image returns its status directly.
 */
#include "engine/image_requests.h"

#include <cstring>

#include "engine/format/builders.h"
#include "engine/image.h"
#include "engine/protocol.h"
#include "engine/storage.h"
#include "engine/transform.h"
#include "engine/volume.h"
#include "kernel-support/ks.h"
#include "kernel-support/ks_files.h"
#include "platform/kernel/le.h"

namespace {

// The partition type code written into the single entry of an emulated disk's table.
constexpr std::uint8_t kPartitionTypeNtfs = 0x07;

// The texts of a request, copied out of the system buffer so that the buffer can be
// zeroed at once. The password copy is wiped when it goes.
class RequestTexts {
 public:
  RequestTexts() = default;
  RequestTexts(const RequestTexts&) = delete;
  RequestTexts& operator=(const RequestTexts&) = delete;
  // A zero-length password is never copied, so the pointer stays null and the wipe is skipped;
  // otherwise all Length bytes are cleared before the string is released.
  ~RequestTexts() {
    if (password) std::memset(password->Buffer, 0, password->Length);
    KsReleaseString(&password);
    KsReleaseString(&path);
    KsReleaseAnsiString(&label);
  }

  // Zero-length path and password stay null; the label is created even when its length is zero.
  NTSTATUS CopyPath(const std::uint8_t* at, std::uint16_t length) { return Copy(&path, at, length); }
  NTSTATUS CopyPassword(const std::uint8_t* at, std::uint16_t length) { return Copy(&password, at, length); }
  NTSTATUS CopyLabel(const std::uint8_t* at, std::uint16_t length) {
    return KsCreateAnsiString(&label, at, length, length);
  }

  UNICODE_STRING* path = nullptr;
  UNICODE_STRING* password = nullptr;
  ANSI_STRING* label = nullptr;

 private:
  static NTSTATUS Copy(UNICODE_STRING** to, const std::uint8_t* at, std::uint16_t length) {
    if (length == 0) return STATUS_SUCCESS;
    return KsCreateString(to, at, length, length);
  }
};

// The defaults describe a request that has not failed yet: success status, unknown image result
// and no volume handle.
struct MountOutcome {
  NTSTATUS status = STATUS_SUCCESS;
  std::uint32_t result = IMAGE_RESULT_UNKNOWN;
  std::uint64_t handle = 0;
};

// Output layout: status at byte 0, masked volume handle at 4, image result at 12, and the reported
// size is always VV_MOUNT_INFORMATION_SIZE.
void WriteMountInformation(std::uint8_t* buffer, const MountOutcome& outcome, std::uint64_t* information) {
  le::Put32(buffer, static_cast<std::uint32_t>(outcome.status));
  le::Put64(buffer + 4, outcome.handle);
  le::Put32(buffer + 12, outcome.result);
  *information = VV_MOUNT_INFORMATION_SIZE;
}

// Out of memory outranks the cause and gives IMAGE_RESULT_UNKNOWN; with no cause the image itself
// was fine, so the result is OK; any cause other than an unknown algorithm also maps to unknown.
std::uint32_t ResultOfContextFailure(NTSTATUS status, std::uint32_t cause) {
  if (status == STATUS_INSUFFICIENT_RESOURCES) return IMAGE_RESULT_UNKNOWN;
  if (cause == CONTEXT_CAUSE_NONE) return IMAGE_RESULT_OK;
  if (cause == CONTEXT_CAUSE_UNKNOWN_ALGORITHM) return IMAGE_RESULT_UNKNOWN_ALGORITHM;
  return IMAGE_RESULT_UNKNOWN;
}

// The algorithm an image names in its header; fills the outcome on failure.
bool AlgorithmOfImage(const UNICODE_STRING* path, std::uint32_t* algorithm, MountOutcome* out) {
  std::uint8_t header[IMAGE_HEADER_SIZE];
  // The header is read with the caller's identity; out->result carries the header check so a
  // failed read reports why.
  out->status = ImageReadHeader(path, true, header, &out->result);
  if (!NT_SUCCESS(out->status)) return false;
  *algorithm = le::Get32(header + IMAGE_FIELD_ALGORITHM);
  return true;
}

// A volume over the store and context, or the outcome of its failure (both released).
MountOutcome MakeVolume(TRANSFORM_CONTEXT* context, StorageObject* storage, std::uint32_t mountFlags) {
  MountOutcome out;
  VOLUME* volume = nullptr;
  out.status = VolumeCreate(context, storage, mountFlags, &volume);
  // The image has already been accepted, so a failed volume creation keeps IMAGE_RESULT_OK and
  // reports the error only in status; store and context are released here because nothing else
  // holds them.
  if (!NT_SUCCESS(out.status)) {
    out.result = IMAGE_RESULT_OK;
    StorageRelease(&storage, false);
    TransformReleaseContext(&context);
    return out;
  }
  out.result = IMAGE_RESULT_OK;
  // On success neither store nor context is released here; the caller gets only the masked handle.
  out.handle = VolumeMaskHandle(volume);
  return out;
}

// Whether the file exists for the requesting user: only an open that finds nothing there
// says no; any other answer leaves the decision to the create itself.
bool ExistsForCaller(const UNICODE_STRING* path) {
  HANDLE file = nullptr;
  const NTSTATUS status = KsCreateFile(&file, path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_ALL, FILE_OPEN, 0,
                                       nullptr, nullptr, true);
  // Any failed open counts as absent, so the request goes on and ImageCreate meets whatever is
  // really there.
  if (NT_SUCCESS(status)) {
    ZwClose(file);
    return true;
  }
  return false;
}

// Partition table first for an image of an emulated disk: one NTFS-type partition over
// everything after the first sector.
NTSTATUS WritePartitionTable(StorageObject* storage) {
  std::uint8_t sector[STORAGE_SECTOR_SIZE];
  // One entry from the second sector to the end; with 512-byte sectors and a 64 MiB store it
  // starts at 512 and spans 67108352 bytes.
  const PartitionEntry entry{storage->sectorSize, storage->size - storage->sectorSize, false, kPartitionTypeNtfs};
  NTSTATUS status = BuildPartitionTable(sector, storage->sectorSize, KsRandom(), &entry, 1);
  // The table is written at offset 0, ahead of the file system that FormatVolume later places one
  // sector in.
  if (NT_SUCCESS(status)) status = storage->WriteInternal(0, sector, sizeof sector);
  return status;
}

// ---- Create image ---------------------------------------------------------------------------------------

struct CreateImageRequest {
  std::uint32_t algorithm;
  std::uint8_t kind;
  std::uint64_t dataSize;
  bool overwrite;
  std::uint32_t fileSystemType;
};

// The existence test comes before the context is built, so a refused create never touches the
// password.
NTSTATUS CreateImageFile(const CreateImageRequest& q, const RequestTexts& texts) {
  if (!q.overwrite && ExistsForCaller(texts.path)) return STATUS_OBJECT_NAME_EXISTS;
  if (q.algorithm == ALG_NONE) return STATUS_INVALID_PARAMETER;
  TRANSFORM_CONTEXT* context = nullptr;
  std::uint32_t cause = 0;
  NTSTATUS status = TransformCreateContext(q.algorithm, texts.password, &context, &cause);
  if (!NT_SUCCESS(status)) return status;
  StorageObject* storage = nullptr;
  status = ImageCreate(texts.path, q.kind, q.dataSize, q.overwrite, context, true, &storage);
  // For every algorithm other than ALG_NULL the store is filled before formatting.
  if (NT_SUCCESS(status) && q.algorithm != ALG_NULL) status = StorageFill(storage);
  std::uint64_t formatOffset = 0;
  if (NT_SUCCESS(status) && q.kind == IMAGE_KIND_DISK) {
    status = WritePartitionTable(storage);
    // The file system starts after the partition table sector, matching the offset of the
    // partition entry.
    formatOffset = storage->sectorSize;
  }
  if (NT_SUCCESS(status)) status = FormatVolume(storage, 0, q.fileSystemType, texts.label, formatOffset, 0);
  // Success keeps the file and only releases the store; failure goes through ImageDiscard, which
  // deletes it. The context is released on both paths.
  if (NT_SUCCESS(status)) StorageRelease(&storage, false);
  else ImageDiscard(&storage);
  TransformReleaseContext(&context);
  return status;
}

// ---- Memory volumes ---------------------------------------------------------------------------------------

struct MemoryVolumeRequest {
  std::uint32_t algorithm;
  std::uint64_t size;
  std::uint32_t mountFlags;
  std::uint32_t numaNode;
  std::uint32_t fileSystemType;
  std::uint32_t formatFlags;
  std::uint16_t labelLength;
  std::uint16_t passwordLength;
  std::uint16_t pathLength;
};

// The request is taken by value because a clearing format adds VV_MOUNT_COMPRESS to its mount
// flags.
MountOutcome MakeMemoryVolume(MemoryVolumeRequest q, const RequestTexts& texts) {
  MountOutcome out;
  const bool hasPath = q.pathLength > 0;
  std::uint32_t algorithm = q.algorithm;
  // A raw mount ignores the requested algorithm; with a path the image header's algorithm replaces
  // it; without a path the request's own algorithm is used.
  if (q.mountFlags & VV_MOUNT_RAW) algorithm = ALG_NULL;
  else if (hasPath && !AlgorithmOfImage(texts.path, &algorithm, &out)) return out;
  if (algorithm == ALG_NONE) return {STATUS_INVALID_PARAMETER, IMAGE_RESULT_OK, 0};
  TRANSFORM_CONTEXT* context = nullptr;
  std::uint32_t cause = 0;
  out.status = TransformCreateContext(algorithm, texts.password, &context, &cause);
  if (!NT_SUCCESS(out.status)) return {out.status, ResultOfContextFailure(out.status, cause), 0};
  // Emulated disks live on the virtual bus, which is not there yet: refuse before
  // taking the memory.
  if (q.mountFlags & VV_MOUNT_DISK) {
    TransformReleaseContext(&context);
    return {STATUS_NOT_IMPLEMENTED, IMAGE_RESULT_OK, 0};
  }
  StorageObject* storage = nullptr;
  out.status = ImageOpenStore(q.mountFlags, q.numaNode, q.size, hasPath ? texts.path : nullptr, context, true,
                              &storage, &out.result);
  // Only a fresh RAM store with no image behind it and a non-null algorithm is filled; a loaded
  // image already holds its stored data.
  if (NT_SUCCESS(out.status) && !hasPath && algorithm != ALG_NULL) {
    out.status = StorageFill(storage);
    if (!NT_SUCCESS(out.status)) out.result = IMAGE_RESULT_NOT_FORMATTED;
  }
  // The low 16 bits of fileSystemType select a format; zero means the store is mounted
  // unformatted.
  if (NT_SUCCESS(out.status) && (q.fileSystemType & 0xFFFF) != 0) {
    // Bit 0 of formatFlags asks for a clearing format and also turns on VV_MOUNT_COMPRESS for the
    // volume.
    const std::uint32_t flags = (q.formatFlags & 1) ? FORMAT_VOLUME_CLEAR : 0;
    out.status = FormatVolume(storage, flags, q.fileSystemType, texts.label, 0, 0);
    if (!NT_SUCCESS(out.status)) out.result = IMAGE_RESULT_NOT_FORMATTED;
    if (q.formatFlags & 1) q.mountFlags |= VV_MOUNT_COMPRESS;
  }
  // Any failure after the store exists releases both store and context here, leaving MakeVolume
  // only for the success path.
  if (!NT_SUCCESS(out.status)) {
    StorageRelease(&storage, false);
    TransformReleaseContext(&context);
    return out;
  }
  return MakeVolume(context, storage, q.mountFlags);
}

// ---- Mount image ---------------------------------------------------------------------------------------

MountOutcome MountImageFile(std::uint32_t mountFlags, const RequestTexts& texts) {
  MountOutcome out;
  // ALG_NULL is the algorithm of a raw mount, since no header is read then.
  std::uint32_t algorithm = ALG_NULL;
  if (!(mountFlags & VV_MOUNT_RAW) && !AlgorithmOfImage(texts.path, &algorithm, &out)) return out;
  if (algorithm == ALG_NONE) return {STATUS_INVALID_PARAMETER, IMAGE_RESULT_OK, 0};
  TRANSFORM_CONTEXT* context = nullptr;
  std::uint32_t cause = 0;
  out.status = TransformCreateContext(algorithm, texts.password, &context, &cause);
  if (!NT_SUCCESS(out.status)) return {out.status, ResultOfContextFailure(out.status, cause), 0};
  StorageObject* storage = nullptr;
  // Node 0 and size 0 are passed because the store's size comes from the image file.
  out.status = ImageOpenStore(mountFlags, 0, 0, texts.path, context, true, &storage, &out.result);
  if (!NT_SUCCESS(out.status)) {
    TransformReleaseContext(&context);
    return out;
  }
  return MakeVolume(context, storage, mountFlags);
}

}  // namespace

// Fixed part: algorithm at 0, kind at 4, password length at 5, data size at 7, overwrite at 15,
// file system at 16, label length at 20, path length at 22. Path, password and label follow in
// that order and must fill the input exactly: with 20, 8 and 6 bytes, inputLength is
// VV_CREATE_IMAGE_INPUT_SIZE plus 34.
NTSTATUS ImageRequestCreateImage(std::uint8_t* buffer, std::uint32_t inputLength, std::uint32_t outputLength,
                                 std::uint64_t*) {
  if (inputLength < VV_CREATE_IMAGE_INPUT_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  if (outputLength != 4) return STATUS_BUFFER_TOO_SMALL;
  if (!buffer) return STATUS_INVALID_PARAMETER;
  CreateImageRequest q{};
  q.algorithm = le::Get32(buffer);
  q.kind = buffer[4];
  const std::uint16_t passwordLength = le::Get16(buffer + 5);
  q.dataSize = le::Get64(buffer + 7);
  q.overwrite = buffer[15] != 0;
  q.fileSystemType = le::Get32(buffer + 16);
  const std::uint16_t labelLength = le::Get16(buffer + 20);
  const std::uint16_t pathLength = le::Get16(buffer + 22);
  if (inputLength != VV_CREATE_IMAGE_INPUT_SIZE + pathLength + passwordLength + labelLength) {
    return STATUS_INVALID_BUFFER_SIZE;
  }
  RequestTexts texts;
  const std::uint8_t* at = buffer + VV_CREATE_IMAGE_INPUT_SIZE;
  NTSTATUS status = texts.CopyPath(at, pathLength);
  if (NT_SUCCESS(status)) status = texts.CopyPassword(at + pathLength, passwordLength);
  if (NT_SUCCESS(status)) status = texts.CopyLabel(at + pathLength + passwordLength, labelLength);
  // The wipe runs whether or not the copies succeeded, so the password does not stay in the system
  // buffer.
  std::memset(buffer, 0, inputLength);
  if (!NT_SUCCESS(status)) return status;
  // A path shorter than one UTF-16 character is refused only after the buffer is wiped.
  if (pathLength < 2) return STATUS_OBJECT_PATH_SYNTAX_BAD;
  return CreateImageFile(q, texts);
}

// Fixed part: mount flags at 0, password length at 4, path length at 6, texts from byte 8.
NTSTATUS ImageRequestMountImage(std::uint8_t* buffer, std::uint32_t inputLength, std::uint32_t outputLength,
                                std::uint64_t* information) {
  if (outputLength != VV_MOUNT_INFORMATION_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  if (inputLength < VV_MOUNT_IMAGE_INPUT_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  if (!buffer) return STATUS_INVALID_PARAMETER;
  const std::uint32_t mountFlags = le::Get32(buffer);
  const std::uint16_t passwordLength = le::Get16(buffer + 4);
  const std::uint16_t pathLength = le::Get16(buffer + 6);
  // Texts are copied only when the lengths add up exactly, but the buffer is wiped in every case
  // before the size check answers.
  const bool exact = inputLength == VV_MOUNT_IMAGE_INPUT_SIZE + pathLength + passwordLength;
  RequestTexts texts;
  NTSTATUS copied = STATUS_SUCCESS;
  if (exact) {
    copied = texts.CopyPath(buffer + 8, pathLength);
    if (NT_SUCCESS(copied)) copied = texts.CopyPassword(buffer + 8 + pathLength, passwordLength);
  }
  std::memset(buffer, 0, inputLength);
  // Memory mounts are refused here; they come only through the memory-volume request.
  if (!exact || (mountFlags & VV_MOUNT_MEMORY)) return STATUS_INVALID_PARAMETER;
  MountOutcome outcome;
  // Failures from here on return STATUS_SUCCESS and carry the real status in the output buffer.
  if (!NT_SUCCESS(copied)) outcome = {copied, IMAGE_RESULT_UNKNOWN, 0};
  else if (pathLength < 2) outcome = {STATUS_OBJECT_PATH_SYNTAX_BAD, IMAGE_RESULT_OPEN_FAILED, 0};
  else outcome = MountImageFile(mountFlags, texts);
  WriteMountInformation(buffer, outcome, information);
  return STATUS_SUCCESS;
}

// Fixed part of 34 bytes: algorithm, size, mount flags, NUMA node, file system, format flags, then
// label, password and path lengths; path, password and label follow.
NTSTATUS ImageRequestCreateMemoryVolume(std::uint8_t* buffer, std::uint32_t inputLength, std::uint32_t outputLength,
                                        std::uint64_t* information) {
  if (outputLength != VV_MOUNT_INFORMATION_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  if (inputLength < VV_CREATE_MEMORY_VOLUME_INPUT_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  if (!buffer) return STATUS_INVALID_PARAMETER;
  MemoryVolumeRequest q{};
  q.algorithm = le::Get32(buffer);
  q.size = le::Get64(buffer + 4);
  q.mountFlags = le::Get32(buffer + 12);
  q.numaNode = le::Get32(buffer + 16);
  q.fileSystemType = le::Get32(buffer + 20);
  q.formatFlags = le::Get32(buffer + 24);
  q.labelLength = le::Get16(buffer + 28);
  q.passwordLength = le::Get16(buffer + 30);
  q.pathLength = le::Get16(buffer + 32);
  if (inputLength != VV_CREATE_MEMORY_VOLUME_INPUT_SIZE + q.labelLength + q.passwordLength + q.pathLength) {
    return STATUS_INVALID_USER_BUFFER;
  }
  if (!(q.mountFlags & VV_MOUNT_MEMORY)) {
    std::memset(buffer, 0, inputLength);
    return STATUS_INVALID_PARAMETER;
  }
  RequestTexts texts;
  const std::uint8_t* at = buffer + 34;
  // A path length of 0 means no image; a length of 1 is not copied and is refused below as bad
  // syntax.
  NTSTATUS copied = q.pathLength > 1 ? texts.CopyPath(at, q.pathLength) : STATUS_SUCCESS;
  if (NT_SUCCESS(copied)) copied = texts.CopyPassword(at + q.pathLength, q.passwordLength);
  NTSTATUS labelStatus = STATUS_SUCCESS;
  // The label is copied only when a format is requested.
  if ((q.fileSystemType & 0xFFFF) != 0) {
    labelStatus = texts.CopyLabel(at + q.pathLength + q.passwordLength, q.labelLength);
  }
  std::memset(buffer, 0, inputLength);
  MountOutcome outcome;
  // Copy failures win over path syntax, and path syntax over a failed label copy.
  if (!NT_SUCCESS(copied)) outcome = {copied, IMAGE_RESULT_UNKNOWN, 0};
  else if (q.pathLength == 1) outcome = {STATUS_OBJECT_PATH_SYNTAX_BAD, IMAGE_RESULT_OPEN_FAILED, 0};
  else if (!NT_SUCCESS(labelStatus)) outcome = {labelStatus, IMAGE_RESULT_NOT_FORMATTED, 0};
  else outcome = MakeMemoryVolume(q, texts);
  WriteMountInformation(buffer, outcome, information);
  return STATUS_SUCCESS;
}
