// exFAT builder.
#include <algorithm>
#include <cstring>

#include "engine/format/builders.h"
#include "engine/format/exfat_upcase.h"
#include "engine/format/format_buffer.h"
#include "engine/format/format_label.h"
#include "platform/kernel/le.h"

namespace {

// Limits accepted by BuildExFat. A 1 MiB volume with 512-byte sectors gets 4 KiB clusters, 256 in
// all.
constexpr std::uint64_t kMinimumSize = 0x100000;             // 1 MiB
constexpr std::uint64_t kMaximumSize = 0x2000000000000;      // 512 TiB
constexpr std::uint32_t kMaximumClusterBytes = 32u << 20;    // 32 MiB
// The FAT starts at sector 128. The boot region and its backup take sectors 0 to 23, twelve
// sectors each.
constexpr std::uint32_t kFatOffset = 128;
constexpr std::uint32_t kBootRegionSectors = 12;
constexpr std::uint32_t kEntryBytes = 32;

bool IsPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Floor of the base-2 logarithm: 512 gives 9, 4096 gives 12, and both 0 and 1 give 0.
std::uint8_t HighestBit(std::uint64_t value) {
  std::uint8_t bit = 0;
  while (value >>= 1) ++bit;
  return bit;
}

// Default cluster size in sectors: 8 up to 256 MiB, 64 up to 32 GiB and 256 above that. With
// 512-byte sectors, a 1 GiB volume gets 32 KiB clusters.
std::uint32_t DefaultSectorsPerCluster(std::uint64_t size) {
  if (size <= (256ull << 20)) return 8;
  if (size <= (32ull << 30)) return 64;
  return 256;
}

// Lengths and offsets are counted in sectors. Clusters counts every cluster the whole size would
// hold, while ClusterCount and RootCluster are the values written to the boot sector.
struct ExFatLayout {
  std::uint16_t SectorSize;
  std::uint32_t ClusterSize;
  std::uint32_t SectorsPerCluster;
  std::uint64_t VolumeLength;
  std::uint64_t Clusters;
  std::uint64_t BitmapBytes;
  std::uint64_t BitmapClusters;
  std::uint32_t UpcaseClusters;
  std::uint32_t FatLength;
  std::uint32_t ClusterHeapOffset;
  std::uint32_t ClusterCount;
  std::uint32_t RootCluster;
};

// Fills the layout; false when the system files do not fit in the cluster heap.
bool LayOut(ExFatLayout* layout, std::uint64_t size) {
  // Worked for 1 MiB with 512-byte sectors and 4 KiB clusters: 256 clusters, 32 bitmap bytes in 1
  // cluster, 5836 up-case bytes in 2 clusters, FAT ((256*4+8)>>9)+1 = 3 sectors, heap at sector
  // 131, and 131/8 = 16 clusters before the heap. That gives ClusterCount 256-16-1 = 239 and root
  // cluster 1+2+2 = 5.
  const std::uint8_t sectorShift = HighestBit(layout->SectorSize);
  layout->SectorsPerCluster = layout->ClusterSize / layout->SectorSize;
  layout->VolumeLength = size / layout->SectorSize;
  layout->Clusters = size / layout->ClusterSize;
  layout->BitmapBytes = (layout->Clusters + 7) / 8;
  // Adds one cluster to the integer quotient, so 32 bitmap bytes take one cluster.
  layout->BitmapClusters = layout->BitmapBytes / layout->ClusterSize + 1;
  layout->UpcaseClusters = static_cast<std::uint32_t>(EXFAT_UPCASE_TABLE_BYTES / layout->ClusterSize + 1);
  // Four bytes per cluster plus the two leading entries, shifted down to sectors, with one sector
  // added.
  layout->FatLength = static_cast<std::uint32_t>(((layout->Clusters * 4 + 8) >> sectorShift) + 1);
  layout->ClusterHeapOffset = kFatOffset + layout->FatLength;
  const std::uint64_t heapStartClusters = layout->ClusterHeapOffset / layout->SectorsPerCluster;
  // Rejects sizes whose FAT leaves no heap clusters, so the subtraction below cannot wrap.
  if (layout->Clusters <= heapStartClusters + 1) return false;
  const std::uint64_t clusterCount = layout->Clusters - heapStartClusters - 1;
  const std::uint64_t rootCluster = layout->BitmapClusters + layout->UpcaseClusters + 2;
  // The bitmap, the up-case table and the root directory live in clusters 2 to root.
  if (rootCluster > clusterCount + 1) return false;
  // BuildExFat has already kept the cluster total below 0xFFFFFFFF, so both values fit in 32 bits.
  layout->ClusterCount = static_cast<std::uint32_t>(clusterCount);
  layout->RootCluster = static_cast<std::uint32_t>(rootCluster);
  return true;
}

// Byte offset of a heap cluster, with heap numbering starting at 2. In the example, cluster 5 lies
// at 131*512 + 3*4096 = 79360.
std::uint64_t ClusterOffset(const ExFatLayout& layout, std::uint64_t cluster) {
  return static_cast<std::uint64_t>(layout.ClusterHeapOffset) * layout.SectorSize + (cluster - 2) * layout.ClusterSize;
}

// Fills the main boot sector with the jump code and name, volume length, FAT and heap positions,
// cluster count, root cluster, a random serial, revision 1.0, sector and cluster sizes as shifts,
// one FAT and the signature. The volume flags and percent-in-use stay zero from the cleared
// buffer.
void PutMainBootSector(std::uint8_t* boot, const ExFatLayout& layout) {
  boot[0] = 0xEB;
  boot[1] = 0x76;
  boot[2] = 0x90;
  std::memcpy(boot + 3, "EXFAT   ", 8);
  le::Put64(boot + 64, 1);
  le::Put64(boot + 72, layout.VolumeLength);
  le::Put32(boot + 80, kFatOffset);
  le::Put32(boot + 84, layout.FatLength);
  le::Put32(boot + 88, layout.ClusterHeapOffset);
  le::Put32(boot + 92, layout.ClusterCount);
  le::Put32(boot + 96, layout.RootCluster);
  le::Put32(boot + 100, KsRandom());
  boot[105] = 1;
  boot[108] = HighestBit(layout.SectorSize);
  boot[109] = HighestBit(layout.SectorsPerCluster);
  boot[110] = 1;
  boot[111] = 0x80;
  boot[510] = 0x55;
  boot[511] = 0xAA;
}

// The main boot region: boot sector, eight extended boot sectors, the OEM-parameter and
// reserved sectors, and the checksum sector. The checksum covers sectors 0 to 10
// except the volume flags and the percent-in-use bytes of sector 0.
NTSTATUS WriteBootRegion(const FormatTarget& target, const ExFatLayout& layout, const FormatBuffer& sector) {
  const std::uint16_t sectorSize = layout.SectorSize;
  sector.Clear();
  PutMainBootSector(sector.data(), layout);
  std::uint32_t checksum = 0;
  // Checksums sector 0 one byte at a time so that the three excluded bytes can be skipped.
  for (std::uint32_t i = 0; i < sectorSize; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    checksum = ExFatChecksum(sector.data() + i, 1, checksum);
  }
  NTSTATUS status = target.Write(0, sector.data(), sectorSize);
  if (!NT_SUCCESS(status)) return status;

  // The extended boot sectors carry only the signature at the end. Each is added to the running
  // checksum before it is written.
  sector.Clear();
  sector.data()[510] = 0x55;
  sector.data()[511] = 0xAA;
  for (std::uint32_t i = 1; i <= 8; ++i) {
    checksum = ExFatChecksum(sector.data(), sectorSize, checksum);
    status = target.Write(static_cast<std::uint64_t>(i) * sectorSize, sector.data(), sectorSize);
    if (!NT_SUCCESS(status)) return status;
  }

  // The OEM-parameter and reserved sectors are all zero but still count toward the checksum.
  sector.Clear();
  for (std::uint32_t i = 9; i <= 10; ++i) {
    checksum = ExFatChecksum(sector.data(), sectorSize, checksum);
    status = target.Write(static_cast<std::uint64_t>(i) * sectorSize, sector.data(), sectorSize);
    if (!NT_SUCCESS(status)) return status;
  }

  // Sector 11 holds the checksum repeated through the whole sector; a 512-byte sector takes 128
  // four-byte writes.
  std::uint8_t repeated[4];
  le::Put32(repeated, checksum);
  for (std::uint32_t at = 0; at < sectorSize; at += 4) {
    status = target.Write(11ull * sectorSize + at, repeated, 4);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// Reads back the twelve sectors just written and writes them directly after as the backup region,
// so WriteBootRegion must have finished first.
NTSTATUS CopyBootRegion(const FormatTarget& target, const ExFatLayout& layout) {
  const std::uint32_t bytes = kBootRegionSectors * layout.SectorSize;
  const FormatBuffer region(bytes);
  if (!region) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = target.Read(0, region.data(), bytes);
  if (!NT_SUCCESS(status)) return status;
  return target.Write(bytes, region.data(), bytes);
}

// FAT entries 0 and 1, then the chains of the bitmap, the up-case table and the root
// directory (each cluster points at the next, the last of each ends the chain).
NTSTATUS WriteFat(const FormatTarget& target, const ExFatLayout& layout) {
  // Entry 0 holds the media marker and entry 1 is all ones; the cluster chains start at byte 8.
  const std::uint64_t fatStart = static_cast<std::uint64_t>(kFatOffset) * layout.SectorSize;
  std::uint8_t head[8];
  le::Put32(head, 0xFFFFFFF8);
  le::Put32(head + 4, 0xFFFFFFFF);
  NTSTATUS status = target.Write(fatStart, head, sizeof head);
  if (!NT_SUCCESS(status)) return status;

  // One entry per cluster from 2 to RootCluster. In the example, 4 entries: cluster 2 ends the
  // bitmap, 3 points to 4, 4 ends the up-case table and 5 ends the root directory.
  const std::uint32_t entries = layout.RootCluster - 1;
  const FormatBuffer chain(static_cast<std::size_t>(entries) * 4);
  if (!chain) return STATUS_INSUFFICIENT_RESOURCES;
  const std::uint64_t bitmapLast = 2 + layout.BitmapClusters - 1;
  for (std::uint32_t cluster = 2; cluster <= layout.RootCluster; ++cluster) {
    // The up-case table always ends just before the root directory, which takes a single cluster.
    const bool last = cluster == bitmapLast || cluster == layout.RootCluster - 1 || cluster == layout.RootCluster;
    le::Put32(chain.data() + (cluster - 2) * 4, last ? 0xFFFFFFFF : cluster + 1);
  }
  return target.Write(fatStart + 8, chain.data(), entries * 4);
}

NTSTATUS WriteBitmap(const FormatTarget& target, const ExFatLayout& layout) {
  // Marks clusters 2 to RootCluster as used; bit 0 stands for cluster 2, so the example sets 4
  // bits, giving the byte 0x0F.
  const std::uint32_t used = layout.RootCluster - 1;
  const std::uint32_t bytes = (used + 7) / 8;
  const FormatBuffer bitmap(bytes);
  if (!bitmap) return STATUS_INSUFFICIENT_RESOURCES;
  for (std::uint32_t bit = 0; bit < used; ++bit) bitmap.data()[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
  return target.Write(ClusterOffset(layout, 2), bitmap.data(), bytes);
}

NTSTATUS WriteRootDirectory(const FormatTarget& target, const ExFatLayout& layout, const ANSI_STRING* label) {
  const std::uint64_t root = ClusterOffset(layout, layout.RootCluster);
  std::uint8_t entry[kEntryBytes] = {};

  // 0x03 is a volume-label entry with no label. 0x83 marks one in use, with the character count in
  // byte 1 and UTF-16 characters from byte 2.
  entry[0] = 0x03;
  if (LabelLength(label) != 0) {
    char16_t characters[MAX_LABEL_BYTES] = {};
    UNICODE_STRING unicode{0, sizeof characters, characters};
    // Converts into the fixed stack buffer without allocating; the count is capped at
    // MAX_LABEL_BYTES afterwards.
    const NTSTATUS status = RtlAnsiStringToUnicodeString(&unicode, label, false);
    if (!NT_SUCCESS(status)) return status;
    const std::uint16_t count = std::min<std::uint16_t>(unicode.Length / 2, MAX_LABEL_BYTES);
    entry[0] = 0x83;
    entry[1] = static_cast<std::uint8_t>(count);
    for (std::uint16_t i = 0; i < count; ++i) le::Put16(entry + 2 + 2 * i, characters[i]);
  }
  NTSTATUS status = target.Write(root, entry, kEntryBytes);
  if (!NT_SUCCESS(status)) return status;

  std::memset(entry, 0, sizeof entry);
  // Allocation-bitmap entry: first cluster 2 at byte 20 and the bitmap length in bytes at byte 24.
  entry[0] = 0x81;
  le::Put32(entry + 20, 2);
  le::Put64(entry + 24, layout.BitmapBytes);
  status = target.Write(root + kEntryBytes, entry, kEntryBytes);
  if (!NT_SUCCESS(status)) return status;

  std::memset(entry, 0, sizeof entry);
  // Up-case table entry: the table's checksum at byte 4, its first cluster right after the bitmap,
  // and its length.
  entry[0] = 0x82;
  le::Put32(entry + 4, ExFatChecksum(ExFatUpcaseTable, EXFAT_UPCASE_TABLE_BYTES));
  le::Put32(entry + 20, static_cast<std::uint32_t>(2 + layout.BitmapClusters));
  le::Put64(entry + 24, EXFAT_UPCASE_TABLE_BYTES);
  return target.Write(root + 2 * kEntryBytes, entry, kEntryBytes);
}

}  // namespace

NTSTATUS BuildExFat(std::uint16_t sectorSize, std::uint32_t clusterSize, const FormatTarget& target,
                    std::uint64_t size, const ANSI_STRING* label) {
  // Checked first so that the modulo below never divides by zero.
  if (sectorSize == 0) return STATUS_INVALID_PARAMETER;
  if (size < kMinimumSize || size > kMaximumSize) return STATUS_INVALID_PARAMETER;
  if (size % sectorSize != 0) return STATUS_INVALID_PARAMETER;
  if (LabelTooLong(label)) return STATUS_INVALID_PARAMETER;
  // A defaulted cluster size needs sectors of 512 to 4096 bytes in multiples of 512. For example,
  // 4096-byte sectors on 64 GiB give 1 MiB clusters.
  if (clusterSize == 0) {
    if (sectorSize > 4096) return STATUS_VOLMGR_DISK_SECTOR_SIZE_INVALID;
    if (sectorSize % 512 != 0) return STATUS_DATATYPE_MISALIGNMENT_ERROR;
    clusterSize = DefaultSectorsPerCluster(size) * sectorSize;
  }
  // exFAT describes sectors of 512 to 4096 bytes and clusters of whole sectors up to
  // 32 MiB, both powers of two.
  if (!IsPowerOfTwo(sectorSize) || sectorSize < 512 || sectorSize > 4096) return STATUS_INVALID_PARAMETER;
  if (!IsPowerOfTwo(clusterSize) || clusterSize < sectorSize || clusterSize > kMaximumClusterBytes) {
    return STATUS_INVALID_PARAMETER;
  }
  // Keeps the cluster total within the 32-bit fields of the boot sector.
  if (size / clusterSize >= 0xFFFFFFFF) return STATUS_INVALID_PARAMETER;
  ExFatLayout layout{};
  layout.SectorSize = sectorSize;
  layout.ClusterSize = clusterSize;
  if (!LayOut(&layout, size)) return STATUS_INVALID_PARAMETER;

  // One sector-sized buffer, reused for every sector that WriteBootRegion writes.
  const FormatBuffer sector(sectorSize);
  if (!sector) return STATUS_INSUFFICIENT_RESOURCES;
  // The boot region must be complete before it is copied to the backup. Then come the FAT, the
  // bitmap, the up-case table in the cluster after the bitmap, and the root directory.
  NTSTATUS status = WriteBootRegion(target, layout, sector);
  if (!NT_SUCCESS(status)) return status;
  status = CopyBootRegion(target, layout);
  if (!NT_SUCCESS(status)) return status;
  status = WriteFat(target, layout);
  if (!NT_SUCCESS(status)) return status;
  status = WriteBitmap(target, layout);
  if (!NT_SUCCESS(status)) return status;
  status = target.Write(ClusterOffset(layout, 2 + layout.BitmapClusters), ExFatUpcaseTable,
                        static_cast<std::uint32_t>(EXFAT_UPCASE_TABLE_BYTES));
  if (!NT_SUCCESS(status)) return status;
  return WriteRootDirectory(target, layout, label);
}
