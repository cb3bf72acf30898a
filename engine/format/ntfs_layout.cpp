/*
 * Validates the requested geometry and derives every size and position of an NTFS volume's system
 * areas without touching storage. NtfsComputeLayout runs CheckInputs first, which also picks a
 * default cluster size from the volume size when none is given. It then fills a local NtfsLayout
 * with the derived counts and only then calls PlaceAreas, which needs LogClusters, BitmapBytes,
 * MftBitmapClusters and MftClusters already set. The caller's layout is written only after every
 * check passes, so a failing call leaves it untouched.
 */
#include "engine/format/ntfs_layout.h"

namespace {

constexpr std::uint64_t kMinimumSize = 0x500000;          // 5 MiB
constexpr std::uint64_t kMaximumSize = 0x2000000000000;   // 512 TiB
constexpr std::uint32_t kLargestCluster = 0x10000;        // 64 KiB
constexpr std::uint64_t kTiB = 1ull << 40;

constexpr bool IsPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

constexpr std::uint64_t CeilDiv(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit; }

// The bounds are inclusive: exactly 16 TiB still gets 4096-byte clusters, while 16 TiB plus one
// 512-byte sector gets 8192.
std::uint32_t DefaultClusterSize(std::uint64_t size) {
  if (size <= 16 * kTiB) return 4096;
  if (size <= 32 * kTiB) return 8192;
  if (size <= 64 * kTiB) return 16384;
  if (size <= 128 * kTiB) return 32768;
  return 65536;
}

NTSTATUS CheckInputs(std::uint16_t sectorSize, std::uint32_t clusterSize, std::uint64_t size,
                     const ANSI_STRING* label, std::uint32_t* cluster) {
  if (sectorSize < 512 || sectorSize > 4096) return STATUS_INVALID_PARAMETER;
  if (clusterSize != 0) {
    if (clusterSize % sectorSize != 0) return STATUS_INVALID_PARAMETER;
    // Larger clusters no longer fit the fixed sizes of the system files, and NTFS
    // geometry needs a power of two.
    if (clusterSize > kLargestCluster || !IsPowerOfTwo(clusterSize)) return STATUS_INVALID_PARAMETER;
  }
  if (size < kMinimumSize || size > kMaximumSize) return STATUS_INVALID_PARAMETER;
  if (size % sectorSize != 0) return STATUS_INVALID_PARAMETER;
  if (label && label->Length >= 33) return STATUS_INVALID_PARAMETER;
  if (clusterSize == 0) {
    if (sectorSize % 512 != 0) return STATUS_DATATYPE_MISALIGNMENT_ERROR;
    // 1536, 2560, ... bytes: no default cluster is a multiple of such a sector.
    if (!IsPowerOfTwo(sectorSize)) return STATUS_INVALID_PARAMETER;
    clusterSize = DefaultClusterSize(size);
  }
  *cluster = clusterSize;
  return STATUS_SUCCESS;
}

// Lays the areas end to end from cluster 0 in the order written. With 4096-byte clusters: Boot
// 0-1, Mirror 2, UpCase 3-34, RootSecurity 35-36, RootIndex 37-38, and the log starts at 39.
void PlaceAreas(NtfsLayout& l) {
  const std::uint64_t c = l.ClusterSize;
  std::uint64_t next = 0;
  const auto place = [&next](NtfsArea& area, std::uint64_t clusters) {
    area = NtfsArea{next, clusters};
    next += clusters;
  };
  place(l.Boot, 2);
  place(l.Mirror, CeilDiv(4096, c));
  place(l.UpCase, 0x20000 / c);
  place(l.RootSecurity, CeilDiv(8192, c));
  place(l.RootIndex, CeilDiv(8192, c));
  place(l.LogFile, l.LogClusters);
  place(l.Sds, CeilDiv(0x41000, c));
  place(l.AttrDef, CeilDiv(0xA00, c));
  place(l.Bitmap, CeilDiv(l.BitmapBytes, c));
  place(l.MftBitmap, l.MftBitmapClusters);
  place(l.Mft, l.MftClusters);
}

}  // namespace

NTSTATUS NtfsComputeLayout(std::uint16_t sectorSize, std::uint32_t clusterSize, std::uint64_t size,
                           const ANSI_STRING* label, NtfsLayout* layout) {
  std::uint32_t cluster = 0;
  const NTSTATUS status = CheckInputs(sectorSize, clusterSize, size, label, &cluster);
  if (!NT_SUCCESS(status)) return status;

  NtfsLayout l{};
  const std::uint64_t c = cluster;
  l.SectorSize = sectorSize;
  l.ClusterSize = cluster;
  l.RangeBytes = size;
  l.VolumeBytes = size / c * c;
  l.SectorsPerCluster = static_cast<std::uint8_t>(c / sectorSize);
  // Clusters of up to 1024 bytes store how many of them make one 1024-byte record, e.g. 2 for
  // 512-byte clusters; larger clusters store the fixed byte 0xF6 instead. Index blocks follow the
  // same pattern at 4096 bytes.
  l.ClustersPerFileRecord = c <= 1024 ? static_cast<std::uint8_t>(1024 / c) : 0xF6;
  l.ClustersPerIndexBlock = c <= 4096 ? static_cast<std::uint8_t>(4096 / c) : 0xF4;
  l.IndexBlockUnits = c <= 4096 ? static_cast<std::uint8_t>(CeilDiv(4096, c)) : 8;
  l.IndexBlockSize = 4096;
  // Clusters never exceed 64 KiB here, so this is always 256 KiB: 256 records, in 64 clusters of
  // 4096 bytes.
  l.MftBytes = c > 0x40000 ? c : 0x40000;
  l.MftClusters = CeilDiv(l.MftBytes, c);
  l.MftRecords = l.MftBytes / 1024;
  l.MirrorRecords = c > 4096 ? c / 1024 : 4;
  // For 64 MiB with 512-byte sectors and 4096-byte clusters: (67108864 - 512) / 4096 = 16383
  // clusters. The bitmap then takes 2048 bytes: the bit count rounded up to bytes, then up to a
  // multiple of 8.
  l.ClusterLimit = (l.VolumeBytes - sectorSize) / c;
  const std::uint64_t bitmapBytes = CeilDiv(CeilDiv(l.ClusterLimit, 8), 8) * 8;
  // Small explicit clusters on a huge range: the volume bitmap would not fit its 32-bit
  // length.
  if (bitmapBytes > 0xFFFFFFFF) return STATUS_INVALID_PARAMETER;
  l.BitmapBytes = static_cast<std::uint32_t>(bitmapBytes);
  l.BitmapRule = CeilDiv(l.VolumeBytes / 8, c);
  l.MftBitmapClusters = CeilDiv((l.BitmapRule * c + 1023) / 8192, c);
  // One 256th of the volume, but at least 2 MiB: 64 MiB gives 256 KiB, which is raised to 512
  // clusters of 4096 bytes; 1 GiB gives 1024 clusters.
  l.LogClusters = (l.VolumeBytes / 256) / c;
  if (l.LogClusters * c < 0x200000) l.LogClusters = 0x200000 / c;
  PlaceAreas(l);
  *layout = l;
  return STATUS_SUCCESS;
}
