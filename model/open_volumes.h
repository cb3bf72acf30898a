// A read-only view of the volumes the engine holds, whoever mounted them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/mvol.h"

class TOpenVolume {
 public:
  // Reads the volume's information; raises "Querying volume information failed".
  explicit TOpenVolume(std::uint64_t volumeHandle);

  // Raises "Unmounting volume failed".
  void Dismount(bool force);

  std::uint64_t VolumeHandle() const { return FMountInfo.Handle; }
  char16_t Letter() const { return FMountInfo.Letter; }
  std::uint64_t Size() const { return FMountInfo.VolumeSize; }
  bool IsSession() const { return FMountInfo.SessionOnly != 0; }
  bool InMemory() const { return (FMountInfo.State & VS_MEMORY) != 0; }
  bool Removable() const { return (FMountInfo.State & VS_REMOVABLE) != 0; }
  // The image path, empty when there is none.
  std::string FileName() const;
  // The image path for display: "None" without one, or the failure of the query.
  std::string ImageFile() const;
  // The name the system reports for the root of the letter, or "RAW".
  std::string FileSystem() const;

 private:
  VV_VOLUME_INFORMATION FMountInfo{};
};

enum TOpenVolumeEnumType { etAll, etMemory, etFile };

class TOpenVolumeList {
 public:
  explicit TOpenVolumeList(TOpenVolumeEnumType enumType);

  // Adds the engine's volumes of the list's kind in the engine's order; raises
  // "Enumerating open volumes failed".
  void Enumerate();
  void Refresh();

  int Count() const { return static_cast<int>(items_.size()); }
  TOpenVolume* GetItem(int index) const { return items_.at(static_cast<std::size_t>(index)).get(); }

 private:
  TOpenVolumeEnumType FEnumType;
  std::vector<std::unique_ptr<TOpenVolume>> items_;
};
