// Image files. An image is a 4096-byte header block (the 132-byte header followed by
// zeros), the volume's data as stored (each byte transformed by the image's algorithm)
// and a trailing copy of the header block; an automatic save leaves the file without the
// trailing copy. A raw image is the data alone, with no header. This unit reads, checks,
// repairs and creates images and opens the stores that volumes are made over.
#pragma once

#include <cstdint>

#include "engine/storage.h"
#include "engine/transform.h"
#include "platform/kernel/file.h"

// Header fields: byte offsets in the 132-byte header, all little-endian.
constexpr std::uint32_t IMAGE_FIELD_SIGNATURE = 0x00;      // 32-bit, IMAGE_SIGNATURE
constexpr std::uint32_t IMAGE_FIELD_VERSION = 0x04;        // 32-bit, IMAGE_VERSION
constexpr std::uint32_t IMAGE_FIELD_ALGORITHM = 0x08;      // 32-bit, ALG_NULL or ALG_XOR
constexpr std::uint32_t IMAGE_FIELD_KEY_LENGTH = 0x0C;     // 32-bit, 1 or 64
constexpr std::uint32_t IMAGE_FIELD_BLOCK_SIZE = 0x10;     // 32-bit, 1
constexpr std::uint32_t IMAGE_FIELD_KEY_CHECK = 0x14;      // 64 bytes
constexpr std::uint32_t IMAGE_FIELD_DATA_OFFSET = 0x54;    // 32-bit, IMAGE_HEADER_BLOCK_SIZE
constexpr std::uint32_t IMAGE_FIELD_DATA_SIZE = 0x58;      // 64-bit
constexpr std::uint32_t IMAGE_FIELD_CREATION_TIME = 0x60;  // 64-bit, 100 ns since 1601 (UTC)
constexpr std::uint32_t IMAGE_FIELD_PROPERTIES = IMAGE_HEADER_PROPERTIES;  // 32-bit

constexpr std::uint32_t IMAGE_VERSION = 1;
constexpr std::uint32_t IMAGE_HEADER_BLOCK_SIZE = 4096;  // also the data offset and size granule
constexpr std::uint32_t IMAGE_KEY_CHECK_SIZE = 64;

// Image kinds of the create request.
constexpr std::uint32_t IMAGE_KIND_VOLUME = 1;
constexpr std::uint32_t IMAGE_KIND_DISK = 2;  // a partition table comes first

// ---- Headers ------------------------------------------------------------------------------

// Fills a fresh header for dataSize bytes stored with the context's algorithm: signature,
// version, algorithm, key length, block size, key check, data offset, data size, the
// current time and zeros (properties 0).
NTSTATUS ImageBuildHeader(std::uint8_t* header, const TRANSFORM_CONTEXT* context, std::uint64_t dataSize);
// The header check: IMAGE_RESULT_BAD_SIGNATURE, IMAGE_RESULT_BAD_VERSION,
// IMAGE_RESULT_UNKNOWN_ALGORITHM or IMAGE_RESULT_OK.
std::uint32_t ImageCheckHeader(const std::uint8_t* header);
// A copy of the store's current header (IMAGE_HEADER_SIZE bytes), taken under the
// store's header mutex. STATUS_INVALID_DEVICE_STATE when the store has no header.
NTSTATUS ImageCopyHeader(StorageObject* store, std::uint8_t* header);
// Writes one header block (the header, then zeros up to IMAGE_HEADER_BLOCK_SIZE bytes) at
// the file offset. A short write gives STATUS_IO_DEVICE_ERROR.
NTSTATUS ImageWriteHeaderBlock(HANDLE file, std::int64_t offset, const std::uint8_t* header);
// Reads the header of the image at path into header (IMAGE_HEADER_SIZE bytes): the
// primary block, else the trailing copy, which then also rewrites a readable but damaged
// primary. *result gets the header check's result when a header was read and checked.
// With forceAccessCheck the opens run with the requesting thread's identity.
NTSTATUS ImageReadHeader(const UNICODE_STRING* path, bool forceAccessCheck, std::uint8_t* header,
                         std::uint32_t* result);

// ---- Stores ---------------------------------------------------------------------------------

// The general store constructor of mount, create memory volume and boot-time volumes.
// With a path the image is opened (all access, share read) and checked against the
// context; a RAM store (VV_MOUNT_MEMORY) is allocated and loaded from it, and with
// VV_MOUNT_NO_IMAGE_LOCK the file is closed afterwards (the path stays recorded). Without
// a path, a RAM store of `size` bytes. *result gets the image status (OpenImageResult).
NTSTATUS ImageOpenStore(std::uint32_t mountFlags, std::uint32_t numaNode, std::uint64_t size,
                        const UNICODE_STRING* path, TRANSFORM_CONTEXT* context, bool forceAccessCheck,
                        StorageObject** store, std::uint32_t* result);
// Validates a store's opened image against its context and takes the data size and data
// offset from the header. *result gets the image status.
NTSTATUS ImageCheckOpened(StorageObject* store, std::uint32_t* result);
// Creates the image at path: a sparse file of the data size rounded up to 4096 plus both
// header blocks, with a fresh header and the trailing copy. Gives a file-backed store
// over it. An existing file is replaced only with overwrite; without it the answer is
// STATUS_OBJECT_NAME_EXISTS and the file is not touched. When a step fails, a file that
// did not exist before is deleted.
NTSTATUS ImageCreate(const UNICODE_STRING* path, std::uint32_t kind, std::uint64_t dataSize, bool overwrite,
                     TRANSFORM_CONTEXT* context, bool forceAccessCheck, StorageObject** store);
// Releases a store made by ImageCreate and deletes its file.
void ImageDiscard(StorageObject** store);

// The DOS form of the store's image path (a new string): the open file's name, else the
// recorded path without its "\??\" or "\DosDevices\" prefix. STATUS_NOT_FOUND when the
// store has no image.
NTSTATUS ImageGetDosPath(StorageObject* store, UNICODE_STRING** path);
