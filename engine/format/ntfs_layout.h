// Parameters and placement of an NTFS volume: everything BuildNtfs decides before it
// writes a byte. Pure computation, shared with the tests.
#pragma once

#include <cstdint>

#include "platform/kernel/ntstatus.h"
#include "platform/kernel/ntstring.h"

// One system area: a run of clusters.
struct NtfsArea {
  std::uint64_t First;
  std::uint64_t Clusters;
  std::uint64_t End() const { return First + Clusters; }
  std::uint64_t Bytes(std::uint32_t clusterSize) const { return Clusters * clusterSize; }
};

struct NtfsLayout {
  std::uint16_t SectorSize;
  std::uint32_t ClusterSize;  // C
  std::uint64_t RangeBytes;   // the size asked for (a multiple of the sector size)
  std::uint64_t VolumeBytes;  // RangeBytes rounded down to a multiple of C
  std::uint8_t SectorsPerCluster;
  std::uint8_t ClustersPerFileRecord;
  std::uint8_t ClustersPerIndexBlock;
  std::uint8_t IndexBlockUnits;
  std::uint32_t IndexBlockSize;
  std::uint64_t MftBytes;
  std::uint64_t MftClusters;
  std::uint64_t MftRecords;
  // Records copied into $MFTMirr: four, or one MFT cluster's worth when a cluster holds more.
  std::uint64_t MirrorRecords;
  std::uint64_t ClusterLimit;
  std::uint32_t BitmapBytes;
  std::uint64_t BitmapRule;
  std::uint64_t MftBitmapClusters;
  std::uint64_t LogClusters;

  NtfsArea Boot;
  NtfsArea Mirror;
  NtfsArea UpCase;
  NtfsArea RootSecurity;
  NtfsArea RootIndex;
  NtfsArea LogFile;
  NtfsArea Sds;
  NtfsArea AttrDef;
  NtfsArea Bitmap;
  NtfsArea MftBitmap;
  NtfsArea Mft;

  std::uint64_t FirstFreeCluster() const { return Mft.End(); }
  std::uint64_t ClusterOffset(std::uint64_t cluster) const { return cluster * ClusterSize; }
  std::uint64_t RecordOffset(std::uint64_t record) const { return ClusterOffset(Mft.First) + 1024 * record; }
};

// Checks the inputs in the order BuildNtfs reports them and, when they pass, fills the
// layout. Returns 0 or the validation status.
NTSTATUS NtfsComputeLayout(std::uint16_t sectorSize, std::uint32_t clusterSize, std::uint64_t size,
                           const ANSI_STRING* label, NtfsLayout* layout);
