/*
 * Connects each disk's settings to the memory-volume engine and its boot-time store, and keeps the
 * list of disks. A TUserVolume copies its fields into its own TMemoryVolume and mounts it. A
 * TBootVolume is filled from a stored boot record, and MakeBootRecord turns settings back into
 * such a record, so both sides share the same encoding of file system, cluster size and flags.
 * TUserVolumeList owns the items; for boot disks, Add and Remove change the engine's store first,
 * so a thrown EVolumeError leaves the list unchanged. Each item's mounted state is FMounted, which
 * is set by Mount, Dismount and QueryMountedVolume.
 */
#include "model/user_volumes.h"

#include <bit>
#include <cstring>

#include "model/helpers.h"
#include "model/volume_error.h"
#include "platform/user/win32_programs.h"

namespace {

// Builds a root path; for example, u'R' gives "R:\".
std::u16string DriveRoot(char16_t letter) { return {letter, u':', u'\\'}; }

// Only ASCII a-z are changed; every other character, including letters already upper case, passes
// through unchanged.
char16_t UpperLetter(char16_t letter) { return letter >= u'a' && letter <= u'z' ? letter - u'a' + u'A' : letter; }

// Strips spaces only, not tabs. An empty line, or one of only spaces, gives an empty string.
std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  // The length is last minus first plus one: for "  ab " first is 2 and last is 3, so substr(2, 2)
  // gives "ab".
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string MakeVolumeLabel(TFileSystemType fileSystem, const std::string& label) {
  // The limits below count UTF-16 units of the converted text, not ANSI bytes.
  std::u16string result = AnsiToWide(label);
  for (char16_t& c : result) {
    // Each listed character becomes an underscore; for example, "a.b:c" becomes "a_b_c".
    if (std::u16string_view(u"\"+,./:;<=>?[\\]|").find(c) != std::u16string_view::npos) c = u'_';
  }
  switch (fileSystem) {
    case fsFAT:
    case fsFAT32:
    // substr with a count past the end keeps the whole string, so shorter labels are unchanged.
    case fsExFAT: result = result.substr(0, 11); break;
    case fsNTFS: result = result.substr(0, 32); break;
    case fsRAW: result.clear(); break;
  }
  return WideToAnsi(result);
}

// ---- TUserVolume ------------------------------------------------------------------------------------

TUserVolume::TUserVolume() : FMemoryVolume(std::make_unique<TMemoryVolume>()) {}

void TUserVolume::SetLetter(char16_t value) { FLetter = UpperLetter(value); }

// Works as in this example: FAT32 (2) with a 4096-byte cluster gives bit_width 13, minus 1 is 12,
// so the value is 0x000C0002. A size that is not a power of two is taken as the power of two below
// it.
std::uint32_t TUserVolume::VVFileSystem() const {
  std::uint32_t value = static_cast<std::uint32_t>(FFileSystem);
  if (FClusterSize != 0) value |= static_cast<std::uint32_t>(std::bit_width(FClusterSize) - 1) << 16;
  return value;
}

std::string TUserVolume::FileSystemAsStr() const {
  // Without an image file, the enum value indexes names, which follows the enum's order.
  if (FImageFile.empty()) {
    static const char* const names[] = {"RAW", "FAT", "FAT32", "NTFS", "exFAT"};
    return names[FFileSystem];
  }
  const std::u16string root = DriveRoot(FLetter);
  char16_t name[64] = {};
  // The drive root is queried with a 64-character buffer; if the query fails, the result is an
  // empty string.
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, 64)) return {};
  return WideToAnsi(name);
}

std::uint64_t TUserVolume::SizeForUI() const {
  constexpr std::uint64_t kMiB = 1048576;
  // Integer division truncates, so 1.5 MiB shows as 1.
  return (FImageFile.empty() ? FSize : GetFileSizeByName(FImageFile)) / kMiB;
}

// All the setters run before CreateMemoryVolume, and auto-save is set only after it. FMounted
// becomes true last, so it stays false if an earlier call throws.
void TUserVolume::MountMemory() {
  TMemoryVolume& volume = *FMemoryVolume;
  volume.SetLetter(FLetter);
  volume.SetSize(FSize);
  volume.SetImageFile(FImageFile);
  volume.SetRemovable(FRemovable);
  volume.SetLocalLink(FLocalLink);
  volume.SetSpecNuma(FSpecNuma);
  volume.SetNumaNode(FNumaNode);
  volume.SetHDDEmulation(FHDDEmulation);
  volume.SetNoSecurity(true);
  // Compression is passed as 1 or 0. The label is cleaned for the chosen file system, so RAW gets
  // none.
  volume.CreateMemoryVolume(VVFileSystem(), FCompressed ? 1 : 0, MakeVolumeLabel(FFileSystem, FVolumeLabel));
  volume.SetAutoSaveOnShutdown(FSaveToImage);
  FMounted = true;
}

void TUserVolume::Mount() {
  MountMemory();
  // A RAW volume has no file system, so its root gets no attributes, rights or folders.
  if (FFileSystem != fsRAW) {
    const std::u16string root = DriveRoot(FLetter);
    // The root's attribute and the Users group's rights are set as far as the file
    // system's driver keeps them; what it cannot keep is left as it is.
    SetFileAttributesW(root.c_str(), FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    GrantUsersAccess(root.c_str(), USERS_READ | USERS_WRITE | USERS_EXECUTE);
    for (const std::string& line : FCreateFolders) {
      // Each line is trimmed and appended to the root; for example, " Temp " on R gives "R:\Temp".
      // The results of these calls are not checked.
      const std::u16string folder = root + AnsiToWide(Trimmed(line));
      SHCreateDirectoryExW(folder.c_str());
    }
  }
  // The period is converted from minutes to seconds, so 15 minutes gives 900. A disabled or zero
  // period gives 0.
  FMemoryVolume->SetAutoFlushTimeSec(FAutoFlushEnabled && FAutoFlushTimeMin != 0
                                         ? static_cast<std::int32_t>(FAutoFlushTimeMin * 60)
                                         : 0);
}

void TUserVolume::Dismount(bool force) {
  // Calling this on an unmounted item does nothing. The wipe choice comes from the subclass, and
  // boot disks always answer false.
  if (!FMounted) return;
  FMemoryVolume->Unmount(force, GetWipeOnDismount());
  FMounted = false;
}

void TUserVolume::Save() {
  if (FMounted) FMemoryVolume->Save();
}

void TUserVolume::QueryMountedVolume() {
  // When the engine reports a memory volume on the letter, this object's TMemoryVolume is loaded
  // with that volume's information.
  if (MvolIsMemoryVolume(FLetter)) {
    FMemoryVolume->GetVolumeInfo(FLetter);
    FMounted = true;
  } else {
    FMounted = false;
  }
}

void TLogonVolume::QueryMountedVolume() {
  TUserVolume::QueryMountedVolume();
  // Right after the base call, FMounted only reflects what was found. A mount found here therefore
  // counts as external, so AutoMount does not mount it and AutoDismount leaves it alone.
  FExternalMount = FMounted;
}

// ---- Boot disks -------------------------------------------------------------------------------------

TBootVolume::TBootVolume(const VV_AUTO_VOLUME_DATA* volumeInfo) : TBootVolume() {
  const std::uint32_t fileSystemType = volumeInfo->FileSystemType;
  // This undoes VVFileSystem: the type is in the low 16 bits, and any value past exFAT falls back
  // to RAW. The high bits are a shift, so 12 gives a 4096-byte cluster.
  const std::uint32_t type = fileSystemType & 0xFFFF;
  FFileSystem = type <= fsExFAT ? static_cast<TFileSystemType>(type) : fsRAW;
  if (fileSystemType >> 16) FClusterSize = 1u << (fileSystemType >> 16);
  // Bit 0 of Properties is the same save-to-image bit that MakeBootRecord sets.
  FSaveToImage = (volumeInfo->Properties & 1) != 0;
  FLetter = volumeInfo->Letter;
  FSize = volumeInfo->VolumeSize;
  if (volumeInfo->ImageFilePathSize != 0) {
    // Each buffer from the engine is copied and then released with MvolFree.
    MVOL_WCHAR* path = MvolGetAutoVolumeImagePath(volumeInfo);
    if (path) FImageFile = WideToAnsi(path);
    MvolFree(&path);
  }
  char* label = MvolGetAutoVolumeLabel(volumeInfo);
  if (label) FVolumeLabel = label;
  MvolFree(&label);
  MVOL_WCHAR** folders = nullptr;
  std::uint32_t folderCount = 0;
  if (MvolGetInitialFolders(volumeInfo, &folders, &folderCount)) {
    for (std::uint32_t i = 0; i < folderCount; ++i) {
      const std::u16string folder(folders[i]);
      // Stored folders carry the leading backslash that MakeBootRecord adds, so the first
      // character is dropped. Empty entries stay empty.
      FCreateFolders.push_back(WideToAnsi(folder.empty() ? folder : folder.substr(1)));
    }
  }
  MvolFree(&folders);
  const std::uint32_t mountFlags = volumeInfo->MountFlags;
  FCompressed = (mountFlags & VV_MOUNT_COMPRESS) != 0;
  FRemovable = (mountFlags & VV_MOUNT_REMOVABLE) != 0;
  FMountable = (mountFlags & VV_MOUNT_NOT_AT_BOOT) == 0;
  FHDDEmulation = (mountFlags & VV_MOUNT_DISK) != 0;
  FSpecNuma = (mountFlags & VV_MOUNT_NUMA) != 0;
  FNumaNode = volumeInfo->NumaNodeIndex;
  if (volumeInfo->AutoFlushPeriod != 0) {
    // The stored period is in seconds and is converted to whole minutes, so 900 gives 15. A period
    // under 60 gives 0 minutes, with the flag still set.
    FAutoFlushTimeMin = volumeInfo->AutoFlushPeriod / 60;
    FAutoFlushEnabled = true;
  }
  // Ends by checking whether the letter already holds a memory volume, so Mounted matches the
  // current state.
  QueryMountedVolume();
}

TBootRecord MakeBootRecord(const TUserVolume& volume) {
  TBootRecord record;
  record.Letter = volume.Letter();
  // Every record is a memory volume without security, matching SetNoSecurity(true) in MountMemory.
  record.MountFlags = VV_MOUNT_MEMORY | VV_MOUNT_NO_SECURITY;
  if (volume.Compressed()) record.MountFlags |= VV_MOUNT_COMPRESS;
  if (volume.Removable()) record.MountFlags |= VV_MOUNT_REMOVABLE;
  if (volume.HDDEmulation()) {
    record.MountFlags |= kHddEmulationFlags;
    // The partition flag is added only for HDD emulation without an image file.
    if (volume.ImageFile().empty()) record.MountFlags |= VV_MOUNT_PARTITION;
  }
  if (volume.SpecNuma()) record.MountFlags |= VV_MOUNT_NUMA;
  if (!volume.Mountable()) record.MountFlags |= VV_MOUNT_NOT_AT_BOOT;
  if (volume.SaveToImage()) record.Properties |= 1;
  // The NUMA node is kept only on Windows 8 or later; otherwise 0 is written.
  record.NumaNodeIndex = IsWindows8OrLater() ? volume.NumaNode() : 0;
  record.VolumeSize = volume.Size();
  record.FileSystemType = volume.VVFileSystem();
  record.Label = MakeVolumeLabel(volume.FileSystem(), volume.VolumeLabel());
  // Disks with an image file get auto-flush flag 1 and a period in seconds (10 minutes gives 600).
  // Only disks without an image file get folders.
  if (!volume.ImageFile().empty()) {
    record.ImagePath = AnsiToWide(volume.ImageFile());
    record.AutoFlushFlags = 1;
    record.AutoFlushPeriod = volume.AutoFlushEnabled() ? volume.AutoFlushTimeMin() * 60 : 0;
  } else {
    for (const std::string& line : volume.CreateFolders()) record.Folders.push_back(u"\\" + AnsiToWide(line));
  }
  return record;
}

// ---- TUserVolumeList --------------------------------------------------------------------------------

void TUserVolumeList::DeleteBootVolume(char16_t letter) {
  if (!MvolDeleteAutoVolume(letter)) {
    throw EVolumeError::CreateFmt("Error deleting boot volume by letter '%s'", {WideToAnsi(std::u16string(1, letter))});
  }
}

void TUserVolumeList::SaveBootVolume(const TUserVolume& item) {
  const TBootRecord record = MakeBootRecord(item);
  // These pointers point into record.Folders, which lives until this function returns, past the
  // call that uses them.
  std::vector<const MVOL_WCHAR*> folders;
  for (const std::u16string& folder : record.Folders) folders.push_back(folder.c_str());
  if (!MvolAddAutoVolumeEx(record.Letter, nullptr, 0, record.MountFlags, record.NumaNodeIndex, record.Properties,
                           record.VolumeSize, record.FileSystemType, record.Label.c_str(),
                           record.ImagePath.empty() ? nullptr : record.ImagePath.c_str(), folders.data(),
                           static_cast<std::uint32_t>(folders.size()), record.AutoFlushFlags,
                           record.AutoFlushPeriod)) {
    throw EVolumeError("Error adding/editing boot volume");
  }
}

void TUserVolumeList::Add(std::unique_ptr<TUserVolume> item) {
  // The store is written first. If that throws, the unique_ptr frees the item and it is never
  // added.
  if (dynamic_cast<TBootVolume*>(item.get())) SaveBootVolume(*item);
  items_.push_back(std::move(item));
}

void TUserVolumeList::Remove(TUserVolume* item) {
  if (dynamic_cast<TBootVolume*>(item)) DeleteBootVolume(item->Letter());
  // Erasing destroys the owned object, so item must not be used afterward. A pointer that is not
  // in the list erases nothing.
  std::erase_if(items_, [item](const std::unique_ptr<TUserVolume>& owned) { return owned.get() == item; });
}

void TUserVolumeList::Update(TUserVolume* item, char16_t previousLetter) {
  // Only boot disks have store entries, so logon disks need nothing here.
  if (!dynamic_cast<TBootVolume*>(item)) return;
  // The old letter's entry is removed first, so the store does not keep the disk under both
  // letters.
  if (item->Letter() != previousLetter) DeleteBootVolume(previousLetter);
  SaveBootVolume(*item);
}

void TUserVolumeList::AutoMount() {
  for (const auto& item : items_) {
    auto* logon = dynamic_cast<TLogonVolume*>(item.get());
    if (!logon) continue;
    // The mounted state is refreshed before deciding, so a volume mounted by someone else is
    // skipped.
    logon->QueryMountedVolume();
    if (logon->Mountable() && !logon->ExternalMount()) logon->Mount();
  }
}

void TUserVolumeList::AutoDismount(TDiskType diskType) {
  for (const auto& item : items_) {
    auto* logon = dynamic_cast<TLogonVolume*>(item.get());
    const bool boot = dynamic_cast<TBootVolume*>(item.get()) != nullptr;
    // dtBoth lets every item through. With dtLogon or dtBoot, items of the other kind are skipped.
    if ((diskType == dtLogon && !logon) || (diskType == dtBoot && !boot)) continue;
    if (logon && logon->ExternalMount()) continue;
    // Saving comes before the forced dismount because Save does nothing once FMounted is false.
    if (item->SaveToImage()) item->Save();
    item->Dismount(true);
  }
}

void TUserVolumeList::ReadBootVolumes(bool localLinks) {
  PVV_AUTO_VOLUME_DATA first = nullptr;
  std::uint32_t count = 0;
  // If the engine cannot list its records, the list is left as it was.
  if (!MvolGetAutoVolumes(&first, &count)) return;
  struct BlockOwner {
    PVV_AUTO_VOLUME_DATA block;
    // The engine's block is freed when owner leaves scope, including when Add throws.
    ~BlockOwner() { MvolFree(&block); }
  } owner{first};
  const VV_AUTO_VOLUME_DATA* record = first;
  // The loop stops at the reported count or at a null next record, whichever comes first.
  for (std::uint32_t i = 0; i < count && record; ++i) {
    auto volume = std::make_unique<TBootVolume>(record);
    volume->SetLocalLink(localLinks);
    // Add passes each boot disk to SaveBootVolume, so every record read is also written back to
    // the store.
    Add(std::move(volume));
    record = MvolGetNextAutoVolume(record);
  }
}

void TUserVolumeList::ClearBoot() {
  if (!MvolDeleteAllAutoVolumes()) throw EVolumeError("Error deleting all boot volumes");
}

void TUserVolumeList::ClearDisks() {
  items_.clear();
  ClearBoot();
}

void TUserVolumeList::DisableBoot() {
  for (const auto& item : items_) {
    // Only boot disks still set to mount are changed, and each one is written back to the store.
    if (!dynamic_cast<TBootVolume*>(item.get()) || !item->Mountable()) continue;
    item->SetMountable(false);
    SaveBootVolume(*item);
  }
}

int TUserVolumeList::GetTotalMountedCount() const {
  int count = 0;
  // Counts mounted items of every kind.
  for (const auto& item : items_) count += item->Mounted() ? 1 : 0;
  return count;
}

int TUserVolumeList::GetDismountableCount() const {
  int count = 0;
  for (const auto& item : items_) {
    const auto* logon = dynamic_cast<const TLogonVolume*>(item.get());
    // Counts only logon disks that this program mounted itself.
    count += logon && logon->Mounted() && !logon->ExternalMount() ? 1 : 0;
  }
  return count;
}

int TUserVolumeList::IndexOfLetter(char16_t letter) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // The comparison ignores ASCII case, and the first match wins.
    if (UpperLetter(items_[i]->Letter()) == UpperLetter(letter)) return static_cast<int>(i);
  }
  return -1;
}

TUserVolume* TUserVolumeList::GetItemByLetter(char16_t letter) const {
  const int index = IndexOfLetter(letter);
  return index < 0 ? nullptr : items_[static_cast<std::size_t>(index)].get();
}
