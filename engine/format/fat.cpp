// FAT12/16 and FAT32 builders.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "engine/format/builders.h"
#include "engine/format/format_buffer.h"
#include "engine/format/format_label.h"
#include "platform/kernel/le.h"
#include "platform/kernel/ke.h"

namespace {

constexpr std::uint64_t kFatMinimumSize = 1536;
constexpr std::uint64_t kFatMaximumSize = 0x80000000;        // 2 GiB
constexpr std::uint64_t kFat32MinimumSize = 0x2000000;       // 32 MiB
constexpr std::uint64_t kFat32MaximumSize = 0x20000000000;   // 2 TiB
constexpr std::uint32_t kRootEntries = 512;
constexpr std::uint32_t kDirectoryEntryBytes = 32;
constexpr std::uint32_t kFat12MaximumClusters = 4084;
constexpr std::uint32_t kFat16MaximumClusters = 65524;
constexpr std::uint32_t kFat32MinimumClusters = 65536;
constexpr std::uint32_t kFat32MaximumClusters = 0x0FFFFFF5;
constexpr std::uint32_t kFat32ReservedSectors = 32;
constexpr std::uint32_t kMaximumSectorsPerCluster = 128;
constexpr std::uint32_t kMaximumClusterBytes = 32 * 1024;
constexpr std::uint32_t kClearChunk = 1 << 20;

constexpr std::uint64_t MiB(std::uint64_t n) { return n << 20; }
constexpr std::uint64_t GiB(std::uint64_t n) { return n << 30; }

bool IsPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Sector sizes a FAT volume can describe: powers of two from 512 bytes.
bool FatSectorSizeValid(std::uint16_t sectorSize) { return sectorSize >= 512 && IsPowerOfTwo(sectorSize); }

// Sectors per cluster from an explicit cluster size, 0 when the size is not 1 to 128
// whole sectors, a power of two, or is above 32 KiB (larger clusters break common FAT
// drivers, which keep the cluster's byte count in 16 bits).
std::uint32_t ExplicitSectorsPerCluster(std::uint16_t sectorSize, std::uint32_t clusterSize) {
  if (clusterSize % sectorSize != 0 || clusterSize > kMaximumClusterBytes) return 0;
  const std::uint32_t sectors = clusterSize / sectorSize;
  if (!IsPowerOfTwo(sectors) || sectors > kMaximumSectorsPerCluster) return 0;
  return sectors;
}

// The default-cluster rule serves 512-byte sectors only.
NTSTATUS CheckDefaultSectorSize(std::uint16_t sectorSize) {
  if (sectorSize > 512) return STATUS_VOLMGR_DISK_SECTOR_SIZE_INVALID;
  if (sectorSize % 512 != 0) return STATUS_DATATYPE_MISALIGNMENT_ERROR;
  return STATUS_SUCCESS;
}

std::uint32_t DefaultFatSectorsPerCluster(std::uint64_t size) {
  if (size <= MiB(32)) return 1;
  if (size <= MiB(64)) return 2;
  if (size <= MiB(128)) return 4;
  if (size <= MiB(256)) return 8;
  if (size <= MiB(512)) return 16;
  if (size <= GiB(1)) return 32;
  return 64;
}

std::uint32_t DefaultFat32SectorsPerCluster(std::uint64_t size) {
  if (size <= MiB(64)) return 1;
  if (size <= MiB(128)) return 2;
  if (size <= MiB(256)) return 4;
  if (size <= GiB(8)) return 8;
  if (size <= GiB(16)) return 16;
  return 32;
}

// ---- FAT12/16 geometry ---------------------------------------------------------------

struct FatLayout {
  std::uint32_t TotalSectors;
  std::uint32_t SectorsPerCluster;
  std::uint32_t RootSectors;
  std::uint32_t FatSectors;
  std::uint32_t Clusters;
  bool Fat16;
};

std::uint32_t FatSectorsForEntries(std::uint64_t entries, bool fat16, std::uint32_t sectorSize) {
  const std::uint64_t bytes = fat16 ? entries * 2 : (entries * 3 + 1) / 2;
  return static_cast<std::uint32_t>((bytes + sectorSize - 1) / sectorSize);
}

// Clusters that fit behind the boot sector, a FAT of fatSectors and the root directory;
// 0 when no cluster fits.
std::uint32_t ClustersBehind(const FatLayout& layout, std::uint32_t fatSectors) {
  const std::uint64_t metadata = 1ull + layout.RootSectors + fatSectors;
  if (metadata >= layout.TotalSectors) return 0;
  return static_cast<std::uint32_t>((layout.TotalSectors - metadata) / layout.SectorsPerCluster);
}

// The smallest FAT that holds an entry for every cluster left behind it (plus the two
// reserved entries). The FAT only shrinks the data area, so the need falls as the FAT
// grows: start from the need of an empty FAT and step down while a smaller one still fits.
bool SizeFat(FatLayout* layout, bool fat16, std::uint32_t sectorSize) {
  layout->Fat16 = fat16;
  const auto need = [&](std::uint32_t fatSectors) {
    return FatSectorsForEntries(ClustersBehind(*layout, fatSectors) + 2ull, fat16, sectorSize);
  };
  std::uint32_t fatSectors = need(0);
  while (fatSectors > 1 && need(fatSectors - 1) <= fatSectors - 1) --fatSectors;
  layout->FatSectors = fatSectors;
  layout->Clusters = ClustersBehind(*layout, fatSectors);
  return layout->Clusters != 0;
}

// Grows the FAT until no more than maximum clusters remain behind it; the FAT then holds
// more entries than there are clusters, which every reader accepts.
void CapClusters(FatLayout* layout, std::uint32_t maximum) {
  const std::uint64_t dataSectorsAllowed = static_cast<std::uint64_t>(maximum + 1) * layout->SectorsPerCluster - 1;
  const std::uint64_t fatSectors = layout->TotalSectors - 1ull - layout->RootSectors - dataSectorsAllowed;
  if (fatSectors <= layout->FatSectors) return;
  layout->FatSectors = static_cast<std::uint32_t>(fatSectors);
  layout->Clusters = ClustersBehind(*layout, layout->FatSectors);
}

// Chooses FAT12 or FAT16 from the real cluster count. TooManyClusters: even FAT16
// cannot address them (the caller may grow the cluster); NoRoom: not one cluster fits.
enum class LayoutResult { Fits, TooManyClusters, NoRoom };

LayoutResult LayOutFat(FatLayout* layout, std::uint32_t sectorSize) {
  if (!SizeFat(layout, false, sectorSize)) return LayoutResult::NoRoom;
  if (layout->Clusters <= kFat12MaximumClusters) return LayoutResult::Fits;
  FatLayout fat16 = *layout;
  if (!SizeFat(&fat16, true, sectorSize)) return LayoutResult::NoRoom;
  if (fat16.Clusters > kFat16MaximumClusters) return LayoutResult::TooManyClusters;
  if (fat16.Clusters > kFat12MaximumClusters) {
    *layout = fat16;
    return LayoutResult::Fits;
  }
  // Between the two: FAT12 has too many clusters, the larger FAT16 table too few. Keep
  // FAT12 and let its table grow until the cluster count is a FAT12 one.
  CapClusters(layout, kFat12MaximumClusters);
  return LayoutResult::Fits;
}

// ---- Shared records -----------------------------------------------------------------

void PutCommonBootFields(std::uint8_t* boot, const std::uint8_t jump[3], std::uint16_t sectorSize,
                         std::uint32_t sectorsPerCluster) {
  std::memcpy(boot, jump, 3);
  std::memcpy(boot + 3, "MSWIN4.1", 8);
  le::Put16(boot + 11, sectorSize);
  boot[13] = static_cast<std::uint8_t>(sectorsPerCluster);
  boot[21] = 0xF8;
  le::Put16(boot + 24, 32);
  le::Put16(boot + 26, 2);
  boot[510] = 0x55;
  boot[511] = 0xAA;
}

// The volume-label entry of the root directory: the 11-byte name, attribute 0x08.
void PutLabelEntry(std::uint8_t* entry, const ANSI_STRING* label) {
  PutLabelName(entry, label);
  entry[11] = 0x08;
}

// ---- FAT32 serial --------------------------------------------------------------------

// Built from the local date and time of the format, as FAT formatters do.
std::uint32_t Fat32VolumeSerial() {
  constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000;
  const std::int64_t now = KeQuerySystemTime();
  const std::time_t seconds = static_cast<std::time_t>((now - kUnixEpochIn100ns) / 10000000);
  const auto milliseconds = static_cast<std::uint32_t>((now / 10000) % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  const std::uint32_t year = static_cast<std::uint32_t>(local.tm_year + 1900);
  const std::uint32_t month = static_cast<std::uint32_t>(local.tm_mon + 1);
  const auto low = static_cast<std::uint16_t>((month + static_cast<std::uint32_t>(local.tm_sec)) * 256 +
                                              milliseconds / 10 + static_cast<std::uint32_t>(local.tm_mday));
  const auto high = static_cast<std::uint16_t>(static_cast<std::uint32_t>(local.tm_hour) * 256 + year +
                                               static_cast<std::uint32_t>(local.tm_min));
  return static_cast<std::uint32_t>(high) << 16 | low;
}

NTSTATUS ClearSectors(const FormatTarget& target, std::uint64_t bytes) {
  const FormatBuffer zeros(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kClearChunk)));
  if (!zeros) return STATUS_INSUFFICIENT_RESOURCES;
  for (std::uint64_t done = 0; done < bytes;) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes - done, zeros.size()));
    const NTSTATUS status = target.Write(done, zeros.data(), piece);
    if (!NT_SUCCESS(status)) return status;
    done += piece;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS BuildFat(std::uint16_t sectorSize, std::uint32_t clusterSize, const FormatTarget& target,
                  std::uint64_t size, const ANSI_STRING* label) {
  if (sectorSize == 0) return STATUS_INVALID_PARAMETER;
  if (size < kFatMinimumSize || size > kFatMaximumSize) return STATUS_INVALID_PARAMETER;
  if (size % sectorSize != 0) return STATUS_INVALID_PARAMETER;
  if (LabelTooLong(label)) return STATUS_INVALID_PARAMETER;
  const bool defaultCluster = clusterSize == 0;
  std::uint32_t sectorsPerCluster = 0;
  if (defaultCluster) {
    const NTSTATUS status = CheckDefaultSectorSize(sectorSize);
    if (!NT_SUCCESS(status)) return status;
    sectorsPerCluster = DefaultFatSectorsPerCluster(size);
  } else {
    if (!FatSectorSizeValid(sectorSize)) return STATUS_INVALID_PARAMETER;
    sectorsPerCluster = ExplicitSectorsPerCluster(sectorSize, clusterSize);
    if (sectorsPerCluster == 0) return STATUS_INVALID_PARAMETER;
  }

  FatLayout layout{};
  layout.TotalSectors = static_cast<std::uint32_t>(size / sectorSize);
  layout.RootSectors = (kRootEntries * kDirectoryEntryBytes + sectorSize - 1) / sectorSize;
  for (layout.SectorsPerCluster = sectorsPerCluster;; layout.SectorsPerCluster *= 2) {
    const LayoutResult result = LayOutFat(&layout, sectorSize);
    if (result == LayoutResult::Fits) break;
    // A default cluster grows until the clusters fit FAT16; an explicit one is refused.
    if (result == LayoutResult::NoRoom || !defaultCluster) return STATUS_INVALID_PARAMETER;
    if (layout.SectorsPerCluster * 2 * sectorSize > kMaximumClusterBytes) {
      // Already at the largest cluster (only the last few hundred KiB below 2 GiB get
      // here): the FAT16 table grows until the cluster count fits.
      SizeFat(&layout, true, sectorSize);
      CapClusters(&layout, kFat16MaximumClusters);
      break;
    }
  }

  const FormatBuffer sector(sectorSize < 512 ? 512 : sectorSize);
  if (!sector) return STATUS_INSUFFICIENT_RESOURCES;
  std::uint8_t* boot = sector.data();
  static constexpr std::uint8_t kJump[3] = {0xEB, 0x3C, 0x90};
  PutCommonBootFields(boot, kJump, sectorSize, layout.SectorsPerCluster);
  le::Put16(boot + 14, 1);
  boot[16] = 1;
  le::Put16(boot + 17, kRootEntries);
  if (layout.TotalSectors < 65536) {
    le::Put16(boot + 19, static_cast<std::uint16_t>(layout.TotalSectors));
  } else {
    le::Put32(boot + 32, layout.TotalSectors);
  }
  le::Put16(boot + 22, static_cast<std::uint16_t>(layout.FatSectors));
  boot[38] = 0x29;
  le::Put32(boot + 39, 0x12345678);
  PutLabelField(boot + 43, label);
  std::memcpy(boot + 54, layout.Fat16 ? "FAT16   " : "FAT12   ", 8);
  NTSTATUS status = target.Write(0, boot, 512);
  if (!NT_SUCCESS(status)) return status;

  sector.Clear();
  std::uint8_t* fat = sector.data();
  fat[0] = 0xF8;
  fat[1] = 0xFF;
  fat[2] = 0xFF;
  if (layout.Fat16) fat[3] = 0xFF;
  status = target.Write(sectorSize, fat, sectorSize);
  if (!NT_SUCCESS(status)) return status;

  sector.Clear();
  PutLabelEntry(sector.data(), label);
  return target.Write(static_cast<std::uint64_t>(1 + layout.FatSectors) * sectorSize, sector.data(), 23);
}

NTSTATUS BuildFat32(std::uint16_t sectorSize, std::uint32_t clusterSize, const FormatTarget& target,
                    std::uint64_t size, const ANSI_STRING* label) {
  if (sectorSize == 0) return STATUS_INVALID_PARAMETER;
  if (clusterSize != 0 && clusterSize % sectorSize != 0) return STATUS_INVALID_PARAMETER;
  if (size < kFat32MinimumSize || size > kFat32MaximumSize) return STATUS_INVALID_PARAMETER;
  if (size % sectorSize != 0) return STATUS_INVALID_PARAMETER;
  if (LabelTooLong(label)) return STATUS_INVALID_PARAMETER;
  std::uint32_t sectorsPerCluster = 0;
  if (clusterSize == 0) {
    const NTSTATUS status = CheckDefaultSectorSize(sectorSize);
    if (!NT_SUCCESS(status)) return status;
    sectorsPerCluster = DefaultFat32SectorsPerCluster(size);
  } else {
    if (!FatSectorSizeValid(sectorSize)) return STATUS_INVALID_PARAMETER;
    sectorsPerCluster = ExplicitSectorsPerCluster(sectorSize, clusterSize);
    if (sectorsPerCluster == 0) return STATUS_INVALID_PARAMETER;
  }
  const std::uint64_t totalSectors64 = size / sectorSize;
  if (totalSectors64 < 65536 || totalSectors64 >= 0xFFFFFFFF) return STATUS_INVALID_PARAMETER;
  const auto totalSectors = static_cast<std::uint32_t>(totalSectors64);

  // The FAT holds an entry for every cluster plus the two reserved entries.
  const std::uint64_t clusterBytes = static_cast<std::uint64_t>(sectorsPerCluster) * sectorSize;
  std::uint64_t fatSize = (static_cast<std::uint64_t>(totalSectors) - kFat32ReservedSectors) * 4 / (clusterBytes + 8) + 1;
  std::uint64_t clusters = 0;
  for (;;) {
    const std::uint64_t metadata = kFat32ReservedSectors + 2 * fatSize;
    if (metadata >= totalSectors) return STATUS_INVALID_PARAMETER;
    clusters = (totalSectors - metadata) / sectorsPerCluster;
    if ((clusters + 2) * 4 <= fatSize * sectorSize) break;
    ++fatSize;
  }
  if (clusters < kFat32MinimumClusters || clusters > kFat32MaximumClusters) return STATUS_INVALID_PARAMETER;

  const FormatBuffer sector(sectorSize < 512 ? 512 : sectorSize);
  if (!sector) return STATUS_INSUFFICIENT_RESOURCES;
  const std::uint64_t metadataBytes = (kFat32ReservedSectors + 2 * fatSize + sectorsPerCluster) * sectorSize;
  NTSTATUS status = ClearSectors(target, metadataBytes);
  if (!NT_SUCCESS(status)) return status;

  std::uint8_t* boot = sector.data();
  static constexpr std::uint8_t kJump[3] = {0xEB, 0x5A, 0x90};
  PutCommonBootFields(boot, kJump, sectorSize, sectorsPerCluster);
  le::Put16(boot + 14, kFat32ReservedSectors);
  boot[16] = 2;
  le::Put32(boot + 32, totalSectors);
  le::Put32(boot + 36, static_cast<std::uint32_t>(fatSize));
  le::Put32(boot + 44, 2);
  le::Put16(boot + 48, 1);
  le::Put16(boot + 50, 6);
  boot[64] = 0x80;
  boot[66] = 0x29;
  le::Put32(boot + 67, Fat32VolumeSerial());
  PutLabelField(boot + 71, label);
  std::memcpy(boot + 82, "FAT32   ", 8);
  if (sectorSize > 512) {
    boot[sectorSize - 2] = 0x55;
    boot[sectorSize - 1] = 0xAA;
  }
  for (const std::uint64_t at : {0u, 6u}) {
    status = target.Write(at * sectorSize, boot, sectorSize);
    if (!NT_SUCCESS(status)) return status;
  }

  sector.Clear();
  std::uint8_t* info = sector.data();
  le::Put32(info, 0x41615252);
  le::Put32(info + 484, 0x61417272);
  le::Put32(info + 488, static_cast<std::uint32_t>(clusters - 1));
  le::Put32(info + 492, 3);
  le::Put32(info + 508, 0xAA550000);
  for (const std::uint64_t at : {1u, 7u}) {
    status = target.Write(at * sectorSize, info, 512);
    if (!NT_SUCCESS(status)) return status;
  }

  sector.Clear();
  std::uint8_t* fat = sector.data();
  le::Put32(fat, 0x0FFFFFF8);
  le::Put32(fat + 4, 0x0FFFFFFF);
  le::Put32(fat + 8, 0x0FFFFFFF);
  for (const std::uint64_t at : {std::uint64_t{kFat32ReservedSectors}, kFat32ReservedSectors + fatSize}) {
    status = target.Write(at * sectorSize, fat, sectorSize);
    if (!NT_SUCCESS(status)) return status;
  }

  if (LabelLength(label) == 0) return STATUS_SUCCESS;
  sector.Clear();
  PutLabelEntry(sector.data(), label);
  return target.Write((kFat32ReservedSectors + 2 * fatSize) * sectorSize, sector.data(), 23);
}
