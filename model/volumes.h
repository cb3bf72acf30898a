// The volume classes: the settings of one volume, created or mounted through the client
// library in a fixed order, with its drive letter attached; every failure an EVolumeError.
#pragma once

#include <cstdint>
#include <string>

#include "client/mvol.h"
#include "engine/protocol.h"

enum class TAlgorithm { AlgNone, AlgNull, AlgXOR };

// The library's algorithm id of an algorithm: 0, 1, 2.
std::uint32_t AlgorithmId(TAlgorithm algorithm);

// The text shown for an image status of a create or mount reply.
std::string ImageStatusText(std::uint32_t openImageResult);

// Disk options of the bus for an emulated disk.
constexpr std::uint32_t kBusDiskOptions = 0x10000 | 0x20000;
// Everything hard-disk emulation asks for.
constexpr std::uint32_t kHddEmulationFlags = VV_MOUNT_DISK | VV_MOUNT_DROP_AUTO_LETTERS | kBusDiskOptions;

class TImageCreator {
 public:
  TAlgorithm Algorithm = TAlgorithm::AlgNull;
  std::string FileName;
  std::string Password;
  bool Overwrite = false;
  std::uint64_t ImageSize = 0;
  std::uint32_t FileSystem = 0;  // type in the low 16 bits, cluster-size exponent in the high 16
  std::string VolumeLabel;
  bool HDDEmulation = false;

  // Creates the empty image file; raises "Creation of image file failed".
  void CreateImage() const;
};

class TVirtualVolume {
 public:
  TVirtualVolume() = default;
  TVirtualVolume(const TVirtualVolume&) = delete;
  TVirtualVolume& operator=(const TVirtualVolume&) = delete;

  bool NoImageLock() const { return FNoImageLock; }
  void SetNoImageLock(bool value) { FNoImageLock = value; }
  bool Removable() const { return FRemovable; }
  void SetRemovable(bool value) { FRemovable = value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  bool NoSecurity() const { return FNoSecurity; }
  void SetNoSecurity(bool value) { FNoSecurity = value; }
  std::uint64_t Size() const { return FSize; }
  void SetSize(std::uint64_t value) { FSize = value; }
  TAlgorithm Algorithm() const { return FAlgorithm; }
  void SetAlgorithm(TAlgorithm value) { FAlgorithm = value; }
  const std::string& ImageFile() const { return FImageFile; }
  void SetImageFile(const std::string& value) { FImageFile = value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& value) { FPassword = value; }
  char16_t Letter() const { return FLetter; }
  void SetLetter(char16_t value) { FLetter = value; }
  bool LocalLink() const { return FSessionLink; }
  void SetLocalLink(bool value) { FSessionLink = value; }
  bool HDDEmulation() const { return FHDDEmulation; }
  void SetHDDEmulation(bool value) { FHDDEmulation = value; }
  std::uint32_t NumaNode() const { return FNumaNode; }
  void SetNumaNode(std::uint32_t value) { FNumaNode = value; }
  bool SpecNuma() const { return FSpecNuma; }
  void SetSpecNuma(bool value) { FSpecNuma = value; }

  std::uint64_t Handle() const { return FMountInfo.VolumeHandle; }
  bool Mounted() const { return FMounted; }
  const VV_MOUNT_INFORMATION& MountInfo() const { return FMountInfo; }

  // The creation flags the settings ask for.
  std::uint32_t GetCreateFlags() const;
  // The NUMA node passed to the library: NumaNode on version 6.2 or later, else 0.
  std::uint32_t GetNumaNode() const;

  // Raises "Incorrect letter character" for a letter that is not a letter and
  // "Letter %s is already in use" for a letter in use.
  void CheckLetter() const;
  // Raises the NT status and image status of the last create or mount unless both are 0.
  void CheckMountResult() const;
  // Attaches the letter (already checked); raises "Link creation failed". System Restore
  // is then turned off for the drive, whatever comes of that.
  void CreateLink();
  void ClearMountInfo();
  // Nothing when not mounted; raises "Unmounting volume failed".
  void Unmount(bool force, bool wipe);

 protected:
  bool FNoImageLock = false;
  bool FRemovable = false;
  bool FReadOnly = false;
  bool FNoSecurity = false;
  std::uint64_t FSize = 0;
  TAlgorithm FAlgorithm = TAlgorithm::AlgNull;
  bool FMounted = false;
  std::string FImageFile;
  std::string FPassword;
  VV_MOUNT_INFORMATION FMountInfo{};
  char16_t FLetter = 0;
  bool FSessionLink = false;
  bool FHDDEmulation = false;
  std::uint32_t FNumaNode = 0;
  bool FSpecNuma = false;
};

class TMemoryVolume : public TVirtualVolume {
 public:
  // Creates the memory volume (from the image file when there is one, else empty with the
  // file system, format flags and ANSI label given), checks the result and links the
  // letter. A failing link leaves the volume mounted.
  void CreateMemoryVolume(std::uint32_t vvFileSystem, std::uint32_t vvFormatFlags, const std::string& vvVolLabel);
  // Takes the volume that has the letter; raises "Error reading volume info by letter".
  void GetVolumeInfo(char16_t letter);
  void Save() { SaveTo({}); }
  // Nothing when not mounted; saves into the named file, or the volume's own image.
  void SaveTo(const std::string& fileName);

  bool AutoSaveOnShutdown() const;
  void SetAutoSaveOnShutdown(bool value);
  std::int32_t AutoFlushTimeSec() const { return FAutoFlushPeriodSec; }
  // Takes effect (and is kept) only for a mounted volume with an image file.
  void SetAutoFlushTimeSec(std::int32_t seconds);

 private:
  std::int32_t FAutoFlushPeriodSec = 0;
};

class TDiskVolume : public TVirtualVolume {
 public:
  // Mounts the image file and links the letter; a failing link unmounts it again.
  void MountDiskVolume();
};
