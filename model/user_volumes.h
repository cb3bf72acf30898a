// The disks of a user's list: logon disks that the program creates in memory for the
// user, boot disks that the engine mounts at system start from its store, and the list
// that holds both.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/mvol.h"
#include "model/volumes.h"

enum TFileSystemType { fsRAW, fsFAT, fsFAT32, fsNTFS, fsExFAT };

// A label fit for a new volume: the characters " + , . / : ; < = > ? [ \ ] | become
// underscores; cut to 11 characters for FAT, FAT32 and exFAT and to 32 for NTFS; empty
// for a volume without file system.
std::string MakeVolumeLabel(TFileSystemType fileSystem, const std::string& label);

class TUserVolume {
 public:
  TUserVolume();
  virtual ~TUserVolume() = default;
  TUserVolume(const TUserVolume&) = delete;
  TUserVolume& operator=(const TUserVolume&) = delete;

  // Whether dismounting wipes the memory.
  virtual bool GetWipeOnDismount() const = 0;
  // Mounted when the letter holds a memory volume, which this object then stands for.
  virtual void QueryMountedVolume();
  // Creates the memory volume, formats and links it, prepares its root and folders and
  // sets its flush period.
  virtual void Mount();

  void Dismount(bool force);
  void Save();
  void UpdateMountInfo() { QueryMountedVolume(); }

  bool HDDEmulation() const { return FHDDEmulation; }
  void SetHDDEmulation(bool value) { FHDDEmulation = value; }
  // Folders to create on a new volume, one relative path a line.
  std::vector<std::string>& CreateFolders() { return FCreateFolders; }
  const std::vector<std::string>& CreateFolders() const { return FCreateFolders; }
  bool Compressed() const { return FCompressed; }
  void SetCompressed(bool value) { FCompressed = value; }
  TFileSystemType FileSystem() const { return FFileSystem; }
  void SetFileSystem(TFileSystemType value) { FFileSystem = value; }
  std::uint32_t ClusterSize() const { return FClusterSize; }
  void SetClusterSize(std::uint32_t value) { FClusterSize = value; }
  const std::string& ImageFile() const { return FImageFile; }
  void SetImageFile(const std::string& value) { FImageFile = value; }
  const std::string& VolumeLabel() const { return FVolumeLabel; }
  void SetVolumeLabel(const std::string& value) { FVolumeLabel = value; }
  char16_t Letter() const { return FLetter; }
  // Stores a-z as A-Z.
  void SetLetter(char16_t value);
  bool LocalLink() const { return FLocalLink; }
  void SetLocalLink(bool value) { FLocalLink = value; }
  TMemoryVolume& MemoryVolume() { return *FMemoryVolume; }
  bool Mounted() const { return FMounted; }
  bool SaveToImage() const { return FSaveToImage; }
  void SetSaveToImage(bool value) { FSaveToImage = value; }
  std::uint64_t Size() const { return FSize; }
  void SetSize(std::uint64_t value) { FSize = value; }
  std::uint32_t AutoFlushTimeMin() const { return FAutoFlushTimeMin; }
  void SetAutoFlushTimeMin(std::uint32_t value) { FAutoFlushTimeMin = value; }
  bool AutoFlushEnabled() const { return FAutoFlushEnabled; }
  void SetAutoFlushEnabled(bool value) { FAutoFlushEnabled = value; }
  std::chrono::system_clock::time_point LastFlush() const { return FLastFlush; }
  void SetLastFlush(std::chrono::system_clock::time_point value) { FLastFlush = value; }
  bool Removable() const { return FRemovable; }
  void SetRemovable(bool value) { FRemovable = value; }
  std::uint32_t NumaNode() const { return FNumaNode; }
  void SetNumaNode(std::uint32_t value) { FNumaNode = value; }
  bool SpecNuma() const { return FSpecNuma; }
  void SetSpecNuma(bool value) { FSpecNuma = value; }
  bool Mountable() const { return FMountable; }
  void SetMountable(bool value) { FMountable = value; }

  // The file-system value of the library: the type in the low 16 bits, the base-2
  // logarithm of a nonzero cluster size in the high 16 bits.
  std::uint32_t VVFileSystem() const;
  // The name the system reports for the drive of a disk with image file, else the name of
  // the file system to format with.
  std::string FileSystemAsStr() const;
  // Size in MiB: the image file's for a disk with image file, else Size.
  std::uint64_t SizeForUI() const;
  std::uint64_t VolumeHandle() const { return FMemoryVolume->Handle(); }

 protected:
  void MountMemory();

  bool FHDDEmulation = false;
  std::vector<std::string> FCreateFolders;
  bool FCompressed = false;
  TFileSystemType FFileSystem = fsRAW;
  std::uint32_t FClusterSize = 0;
  std::string FImageFile;
  std::string FVolumeLabel;
  char16_t FLetter = 0;
  bool FLocalLink = false;
  std::unique_ptr<TMemoryVolume> FMemoryVolume;
  bool FMounted = false;
  bool FSaveToImage = false;
  std::uint64_t FSize = 0;
  std::uint32_t FAutoFlushTimeMin = 0;
  bool FAutoFlushEnabled = false;
  std::chrono::system_clock::time_point FLastFlush{};
  bool FRemovable = false;
  std::uint32_t FNumaNode = 0;
  bool FSpecNuma = false;
  bool FMountable = false;
};

class TLogonVolume : public TUserVolume {
 public:
  TLogonVolume() { FMountable = true; }
  bool GetWipeOnDismount() const override { return FWipeOnDismount; }
  // Also records that a volume found mounted is not this program's own.
  void QueryMountedVolume() override;

  bool WipeOnDismount() const { return FWipeOnDismount; }
  void SetWipeOnDismount(bool value) { FWipeOnDismount = value; }
  bool ExternalMount() const { return FExternalMount; }

 private:
  bool FWipeOnDismount = false;
  bool FExternalMount = false;
};

class TBootVolume : public TUserVolume {
 public:
  TBootVolume() { FMountable = true; }
  // The settings of a boot-time record, then whether its letter holds a memory volume.
  explicit TBootVolume(const VV_AUTO_VOLUME_DATA* volumeInfo);
  bool GetWipeOnDismount() const override { return false; }
};

// The fields of a boot-time record that a disk's settings map to.
struct TBootRecord {
  char16_t Letter = 0;
  std::uint32_t MountFlags = 0;
  std::uint32_t NumaNodeIndex = 0;
  std::uint32_t Properties = 0;
  std::uint64_t VolumeSize = 0;
  std::uint32_t FileSystemType = 0;
  std::string Label;  // ANSI
  std::u16string ImagePath;
  std::vector<std::u16string> Folders;  // each with a leading backslash
  std::uint32_t AutoFlushFlags = 0;
  std::uint32_t AutoFlushPeriod = 0;
};
TBootRecord MakeBootRecord(const TUserVolume& volume);

class TUserVolumeList {
 public:
  enum TDiskType { dtLogon, dtBoot, dtBoth };

  // A boot disk is written to the engine's store first; then the list owns the item.
  void Add(std::unique_ptr<TUserVolume> item);
  // A boot disk's entry is deleted from the store first; then the item is freed.
  void Remove(TUserVolume* item);
  // For a boot disk whose letter was previousLetter before an edit: the old entry goes
  // when the letter changed, and the entry is written again.
  void Update(TUserVolume* item, char16_t previousLetter);
  // Mounts each enabled logon disk that is not mounted already by someone else.
  void AutoMount();
  // Saves (when asked) and dismounts the disks of the kind, except logon disks that are
  // not this program's own; stops at the first failure.
  void AutoDismount(TDiskType diskType);
  // Adds a boot disk for each record of the engine's store; nothing when it cannot be read.
  void ReadBootVolumes(bool localLinks);
  void ClearBoot();
  // Empties the list without dismounting anything, then clears the boot store.
  void ClearDisks();
  // Sets every enabled boot disk not to be mounted at system start.
  void DisableBoot();
  int GetTotalMountedCount() const;
  int GetDismountableCount() const;
  int IndexOfLetter(char16_t letter) const;
  bool Exists(char16_t letter) const { return IndexOfLetter(letter) >= 0; }
  TUserVolume* GetItemByLetter(char16_t letter) const;
  TUserVolume* GetItem(int index) const { return items_.at(static_cast<std::size_t>(index)).get(); }
  int Count() const { return static_cast<int>(items_.size()); }

 private:
  void DeleteBootVolume(char16_t letter);
  void SaveBootVolume(const TUserVolume& item);

  std::vector<std::unique_ptr<TUserVolume>> items_;
};
