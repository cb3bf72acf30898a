/*
 * Encodes and decodes the fixed-offset records carried by disk, storage and volume control
 * requests, with each Write function filling a caller-supplied buffer and each Read function
 * rebuilding the struct from one. Every field goes through the le Put/Get helpers at an explicit
 * byte offset, so the in-memory struct layout never matters. The fixed-size codecs take no length
 * and assume the buffer holds the full record. Only the two variable-length readers,
 * ReadDriveLayoutEx and ReadVolumeDiskExtents, take a size, and they check the stated count
 * against it before reading any entry.
 */
#include "platform/kernel/ioctl.h"

using le::Get16;
using le::Get32;
using le::Get64;
using le::Get8;
using le::Put16;
using le::Put32;
using le::Put64;
using le::Put8;

// Writes 24 bytes: the cylinder count as 64 bits at 0, then four 32-bit fields at 8, 12, 16 and
// 20.
void WriteDiskGeometry(std::uint8_t* at, const DISK_GEOMETRY& geometry) {
  Put64(at, static_cast<std::uint64_t>(geometry.Cylinders));
  Put32(at + 8, geometry.MediaType);
  Put32(at + 12, geometry.TracksPerCylinder);
  Put32(at + 16, geometry.SectorsPerTrack);
  Put32(at + 20, geometry.BytesPerSector);
}

// The media type is cast back without checking it against the MEDIA_TYPE enumerators, so any
// stored number reaches the caller unchanged.
DISK_GEOMETRY ReadDiskGeometry(const std::uint8_t* at) {
  DISK_GEOMETRY geometry;
  geometry.Cylinders = static_cast<std::int64_t>(Get64(at));
  geometry.MediaType = static_cast<MEDIA_TYPE>(Get32(at + 8));
  geometry.TracksPerCylinder = Get32(at + 12);
  geometry.SectorsPerTrack = Get32(at + 16);
  geometry.BytesPerSector = Get32(at + 20);
  return geometry;
}

// Writes only the 32-byte fixed part, the geometry at 0 and the disk size at 24; bytes after
// offset 32 keep whatever the buffer already held.
void WriteDiskGeometryEx(std::uint8_t* at, const DISK_GEOMETRY& geometry, std::int64_t diskSize) {
  WriteDiskGeometry(at, geometry);
  Put64(at + 24, static_cast<std::uint64_t>(diskSize));
}

// Takes the start of the record, not of the size field; the geometry part is read with
// ReadDiskGeometry on the same pointer.
std::int64_t ReadDiskGeometryExSize(const std::uint8_t* at) { return static_cast<std::int64_t>(Get64(at + 24)); }

// Three 32-bit fields at 0, 4 and 8, 12 bytes in all.
void WriteStorageDeviceNumber(std::uint8_t* at, const STORAGE_DEVICE_NUMBER& number) {
  Put32(at, number.DeviceType);
  Put32(at + 4, number.DeviceNumber);
  Put32(at + 8, number.PartitionNumber);
}

STORAGE_DEVICE_NUMBER ReadStorageDeviceNumber(const std::uint8_t* at) {
  return STORAGE_DEVICE_NUMBER{Get32(at), Get32(at + 4), Get32(at + 8)};
}

// Each flag takes one byte at 24 to 27, with a bool stored as 0 or 1, and the last 4 bytes are
// zeroed so all 32 bytes are defined.
void WritePartitionInformation(std::uint8_t* at, const PARTITION_INFORMATION& info) {
  Put64(at, static_cast<std::uint64_t>(info.StartingOffset));
  Put64(at + 8, static_cast<std::uint64_t>(info.PartitionLength));
  Put32(at + 16, info.HiddenSectors);
  Put32(at + 20, info.PartitionNumber);
  Put8(at + 24, info.PartitionType);
  Put8(at + 25, info.BootIndicator);
  Put8(at + 26, info.RecognizedPartition);
  Put8(at + 27, info.RewritePartition);
  Put32(at + 28, 0);
}

// Any nonzero flag byte reads back as true, and the trailing 4 bytes at 28 are not read.
PARTITION_INFORMATION ReadPartitionInformation(const std::uint8_t* at) {
  PARTITION_INFORMATION info;
  info.StartingOffset = static_cast<std::int64_t>(Get64(at));
  info.PartitionLength = static_cast<std::int64_t>(Get64(at + 8));
  info.HiddenSectors = Get32(at + 16);
  info.PartitionNumber = Get32(at + 20);
  info.PartitionType = Get8(at + 24);
  info.BootIndicator = Get8(at + 25) != 0;
  info.RecognizedPartition = Get8(at + 26) != 0;
  info.RewritePartition = Get8(at + 27) != 0;
  return info;
}

void WritePartitionInformationEx(std::uint8_t* at, const PARTITION_INFORMATION_EX& info) {
  // Clears all 144 bytes first because each style fills only its own part: the MBR path leaves 40
  // to 143 unwritten, and bytes 4 to 7 and 29 to 31 are written by neither style.
  for (std::uint32_t i = 0; i < PARTITION_INFORMATION_EX_SIZE; ++i) at[i] = 0;
  Put32(at, info.PartitionStyle);
  Put64(at + 8, static_cast<std::uint64_t>(info.StartingOffset));
  Put64(at + 16, static_cast<std::uint64_t>(info.PartitionLength));
  Put32(at + 24, info.PartitionNumber);
  Put8(at + 28, info.RewritePartition);
  // Only GPT takes this branch; MBR, RAW and any unknown style value are written in the MBR form.
  if (info.PartitionStyle == PARTITION_STYLE_GPT) {
    WriteGuid(at + 32, info.GptPartitionType);
    WriteGuid(at + 48, info.GptPartitionId);
    Put64(at + 64, info.GptAttributes);
    // The name is 36 16-bit units at 72, ending exactly at byte 144, and all 36 are copied with no
    // search for a terminator.
    for (int i = 0; i < 36; ++i) Put16(at + 72 + 2 * i, info.GptName[i]);
    return;
  }
  Put8(at + 32, info.MbrPartitionType);
  Put8(at + 33, info.MbrBootIndicator);
  Put8(at + 34, info.MbrRecognizedPartition);
  Put32(at + 36, info.MbrHiddenSectors);
}

// The style decides which half is read. For GPT the MBR fields keep their defaults, and for any
// other style the GPT fields do.
PARTITION_INFORMATION_EX ReadPartitionInformationEx(const std::uint8_t* at) {
  PARTITION_INFORMATION_EX info;
  info.PartitionStyle = static_cast<PARTITION_STYLE>(Get32(at));
  info.StartingOffset = static_cast<std::int64_t>(Get64(at + 8));
  info.PartitionLength = static_cast<std::int64_t>(Get64(at + 16));
  info.PartitionNumber = Get32(at + 24);
  info.RewritePartition = Get8(at + 28) != 0;
  if (info.PartitionStyle == PARTITION_STYLE_GPT) {
    info.GptPartitionType = ReadGuid(at + 32);
    info.GptPartitionId = ReadGuid(at + 48);
    info.GptAttributes = Get64(at + 64);
    for (int i = 0; i < 36; ++i) info.GptName[i] = static_cast<char16_t>(Get16(at + 72 + 2 * i));
    return info;
  }
  info.MbrPartitionType = Get8(at + 32);
  info.MbrBootIndicator = Get8(at + 33) != 0;
  info.MbrRecognizedPartition = Get8(at + 34) != 0;
  info.MbrHiddenSectors = Get32(at + 36);
  return info;
}

// For example, 4 partitions need 48 + 4 * 144 = 624 bytes.
std::uint32_t DriveLayoutExSize(std::uint32_t partitionCount) {
  return DRIVE_LAYOUT_INFORMATION_EX_HEADER_SIZE + partitionCount * PARTITION_INFORMATION_EX_SIZE;
}

void WriteDriveLayoutEx(std::uint8_t* at, const DRIVE_LAYOUT_INFORMATION_EX& layout) {
  // Zeroes only the header, because each entry is cleared by WritePartitionInformationEx itself.
  // The buffer must hold DriveLayoutExSize(PartitionEntry.size()) bytes.
  for (std::uint32_t i = 0; i < DRIVE_LAYOUT_INFORMATION_EX_HEADER_SIZE; ++i) at[i] = 0;
  Put32(at, layout.PartitionStyle);
  Put32(at + 4, static_cast<std::uint32_t>(layout.PartitionEntry.size()));
  if (layout.PartitionStyle == PARTITION_STYLE_GPT) {
    WriteGuid(at + 8, layout.GptDiskId);
    Put64(at + 24, static_cast<std::uint64_t>(layout.GptStartingUsableOffset));
    Put64(at + 32, static_cast<std::uint64_t>(layout.GptUsableLength));
    Put32(at + 40, layout.GptMaxPartitionCount);
  } else {
    // Every style other than GPT, RAW included, stores the MBR signature at 8.
    Put32(at + 8, layout.MbrSignature);
  }
  std::uint8_t* entry = at + DRIVE_LAYOUT_INFORMATION_EX_HEADER_SIZE;
  for (const PARTITION_INFORMATION_EX& partition : layout.PartitionEntry) {
    WritePartitionInformationEx(entry, partition);
    entry += PARTITION_INFORMATION_EX_SIZE;
  }
}

bool ReadDriveLayoutEx(const std::uint8_t* at, std::uint32_t size, DRIVE_LAYOUT_INFORMATION_EX* layout) {
  if (size < DRIVE_LAYOUT_INFORMATION_EX_HEADER_SIZE) return false;
  const std::uint32_t count = Get32(at + 4);
  // Dividing the remaining bytes by the entry size, instead of multiplying the count, keeps a huge
  // stated count from overflowing the test. For example, size 336 leaves 288 bytes, which is room
  // for 2 entries, so a count of 3 is refused.
  if (count > (size - DRIVE_LAYOUT_INFORMATION_EX_HEADER_SIZE) / PARTITION_INFORMATION_EX_SIZE) return false;
  *layout = DRIVE_LAYOUT_INFORMATION_EX{};
  // Reached only after both checks pass, so a failed read leaves *layout untouched, and the reset
  // above stops a good read from keeping stale entries.
  layout->PartitionStyle = static_cast<PARTITION_STYLE>(Get32(at));
  if (layout->PartitionStyle == PARTITION_STYLE_GPT) {
    layout->GptDiskId = ReadGuid(at + 8);
    layout->GptStartingUsableOffset = static_cast<std::int64_t>(Get64(at + 24));
    layout->GptUsableLength = static_cast<std::int64_t>(Get64(at + 32));
    layout->GptMaxPartitionCount = Get32(at + 40);
  } else {
    layout->MbrSignature = Get32(at + 8);
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    layout->PartitionEntry.push_back(
        ReadPartitionInformationEx(at + DRIVE_LAYOUT_INFORMATION_EX_HEADER_SIZE + i * PARTITION_INFORMATION_EX_SIZE));
  }
  return true;
}

std::uint32_t VolumeDiskExtentsSize(std::uint32_t extentCount) {
  return VOLUME_DISK_EXTENTS_HEADER_SIZE + extentCount * DISK_EXTENT_SIZE;
}

// The header is the count plus 4 zero bytes. Each 24-byte entry likewise pads the disk number to 8
// bytes before the two 64-bit fields. The buffer must hold VolumeDiskExtentsSize(extents.size())
// bytes.
void WriteVolumeDiskExtents(std::uint8_t* at, const std::vector<DISK_EXTENT>& extents) {
  Put32(at, static_cast<std::uint32_t>(extents.size()));
  Put32(at + 4, 0);
  std::uint8_t* entry = at + VOLUME_DISK_EXTENTS_HEADER_SIZE;
  for (const DISK_EXTENT& extent : extents) {
    Put32(entry, extent.DiskNumber);
    Put32(entry + 4, 0);
    Put64(entry + 8, static_cast<std::uint64_t>(extent.StartingOffset));
    Put64(entry + 16, static_cast<std::uint64_t>(extent.ExtentLength));
    entry += DISK_EXTENT_SIZE;
  }
}

// Uses the same bounds rule as ReadDriveLayoutEx: a size of 8 + 24n admits at most n entries, and
// on failure the vector is not cleared.
bool ReadVolumeDiskExtents(const std::uint8_t* at, std::uint32_t size, std::vector<DISK_EXTENT>* extents) {
  if (size < VOLUME_DISK_EXTENTS_HEADER_SIZE) return false;
  const std::uint32_t count = Get32(at);
  if (count > (size - VOLUME_DISK_EXTENTS_HEADER_SIZE) / DISK_EXTENT_SIZE) return false;
  extents->clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = at + VOLUME_DISK_EXTENTS_HEADER_SIZE + i * DISK_EXTENT_SIZE;
    extents->push_back(DISK_EXTENT{Get32(entry), static_cast<std::int64_t>(Get64(entry + 8)),
                                   static_cast<std::int64_t>(Get64(entry + 16))});
  }
  return true;
}

// Writes 20 bytes: the number, then 8 name units at 4 to 19, all copied whatever their content.
void WriteVolumeNumber(std::uint8_t* at, const VOLUME_NUMBER& number) {
  Put32(at, number.VolumeNumber);
  for (int i = 0; i < 8; ++i) Put16(at + 4 + 2 * i, number.VolumeManagerName[i]);
}

VOLUME_NUMBER ReadVolumeNumber(const std::uint8_t* at) {
  VOLUME_NUMBER number;
  number.VolumeNumber = Get32(at);
  for (int i = 0; i < 8; ++i) number.VolumeManagerName[i] = static_cast<char16_t>(Get16(at + 4 + 2 * i));
  return number;
}
