// The file-system builders, the format entry and the partition table writer.
//
// Every builder takes the sector size of the volume, the cluster size in bytes (0 = the
// builder's default), the target range, the length of the range in bytes and the label
// (ANSI, may be null = empty), writes an empty file system through the target and returns
// an NT status.
#pragma once

#include <cstdint>

#include "engine/format/format_target.h"
#include "platform/kernel/ntstatus.h"
#include "platform/kernel/ntstring.h"

NTSTATUS BuildFat(std::uint16_t sectorSize, std::uint32_t clusterSize, const FormatTarget& target,
                  std::uint64_t size, const ANSI_STRING* label);
NTSTATUS BuildFat32(std::uint16_t sectorSize, std::uint32_t clusterSize, const FormatTarget& target,
                    std::uint64_t size, const ANSI_STRING* label);
NTSTATUS BuildExFat(std::uint16_t sectorSize, std::uint32_t clusterSize, const FormatTarget& target,
                    std::uint64_t size, const ANSI_STRING* label);
NTSTATUS BuildNtfs(std::uint16_t sectorSize, std::uint32_t clusterSize, const FormatTarget& target,
                   std::uint64_t size, const ANSI_STRING* label);

// File-system kinds: the low 16 bits of a file-system type. The high 16 bits hold the
// base-2 logarithm of the cluster size (0 = default).
constexpr std::uint32_t FS_KIND_NONE = 0;
constexpr std::uint32_t FS_KIND_FAT = 1;
constexpr std::uint32_t FS_KIND_FAT32 = 2;
constexpr std::uint32_t FS_KIND_NTFS = 3;
constexpr std::uint32_t FS_KIND_EXFAT = 4;

// FormatVolume flags.
constexpr std::uint32_t FORMAT_VOLUME_CLEAR = 0x1;  // zero the whole range before building

// Formats [offset, offset + length) of the storage (length 0 = to the end) with the kind
// and cluster size that fileSystemType names. The storage is in its formatting state
// while this runs.
NTSTATUS FormatVolume(FormatStorage* storage, std::uint32_t flags, std::uint32_t fileSystemType,
                      const ANSI_STRING* label, std::uint64_t offset, std::uint64_t length);

// One primary partition of an MBR partition table.
struct PartitionEntry {
  std::uint64_t Offset;  // bytes from the start of the disk
  std::uint64_t Length;  // bytes
  bool Active;
  std::uint8_t Type;
};

constexpr std::uint32_t MAX_PARTITION_ENTRIES = 4;

// Fills the 512-byte buffer with an MBR holding the disk signature and the entries
// (at most four); offsets and lengths are stored in sectors of sectorSize bytes.
NTSTATUS BuildPartitionTable(std::uint8_t* buffer, std::uint16_t sectorSize, std::uint32_t diskSignature,
                             const PartitionEntry* entries, std::uint32_t count);
