/*
 * Exposes the volumes the engine currently holds. TOpenVolume queries one handle's information
 * once, at construction, and answers from that copy. FileName, ImageFile and FileSystem ask the
 * library or the system again on each call. TOpenVolumeList asks the engine for all handles,
 * builds a TOpenVolume for each and keeps those matching its kind. Refresh replaces the contents,
 * while Enumerate alone appends.
 */
#include "model/open_volumes.h"

#include "model/volume_error.h"
#include "platform/user/win32_programs.h"

namespace {

// The image path, or false when the query fails; empty when the volume has none.
bool QueryImagePath(std::uint64_t handle, std::string* path) {
  // A successful query may return a null text, which means the volume has no image. The returned
  // text is freed through MvolFree after conversion.
  MVOL_WCHAR* text = nullptr;
  if (!MvolGetImageFilePath(handle, &text)) return false;
  *path = text ? WideToAnsi(text) : std::string();
  MvolFree(&text);
  return true;
}

}  // namespace

TOpenVolume::TOpenVolume(std::uint64_t volumeHandle) {
  // The handle kept is the one inside the queried information, read back by VolumeHandle.
  if (!MvolQueryVolumeInformation(volumeHandle, &FMountInfo)) throw EVolumeError("Querying volume information failed");
}

void TOpenVolume::Dismount(bool force) {
  if (!MvolUnmount(VolumeHandle(), force ? 1 : 0)) throw EVolumeError("Unmounting volume failed");
}

std::string TOpenVolume::FileName() const {
  std::string path;
  // A failed query and a missing image both come back as an empty string here.
  return QueryImagePath(VolumeHandle(), &path) ? path : std::string();
}

std::string TOpenVolume::ImageFile() const {
  std::string path;
  if (!QueryImagePath(VolumeHandle(), &path)) return "Getting mounted image file name failed";
  // Unlike FileName, this keeps the query's failure visible to the user.
  return path.empty() ? "None" : path;
}

std::string TOpenVolume::FileSystem() const {
  const char16_t root[] = {Letter(), u':', u'\\', 0};
  char16_t name[64] = {};
  // With no letter the system is not asked at all. A failed query also reports "RAW", and the name
  // buffer holds 64 characters.
  if (!Letter() || !GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, name, 64)) return "RAW";
  return WideToAnsi(name);
}

TOpenVolumeList::TOpenVolumeList(TOpenVolumeEnumType enumType) : FEnumType(enumType) { Enumerate(); }

void TOpenVolumeList::Enumerate() {
  std::uint32_t count = 0;
  std::uint64_t* handles = nullptr;
  // The library allocates the handle array, which must go back through MvolFree.
  if (!MvolGetVolumes(&count, &handles)) throw EVolumeError("Enumerating open volumes failed");
  // Frees the array on every way out of this function, including when a TOpenVolume constructor
  // throws midway.
  struct HandlesOwner {
    std::uint64_t* handles;
    ~HandlesOwner() { MvolFree(&handles); }
  } owner{handles};
  // Every handle is queried, even those the kind filters out. A failed query raises out of the
  // loop, and the volumes added so far stay in the list.
  for (std::uint32_t i = 0; i < count; ++i) {
    auto volume = std::make_unique<TOpenVolume>(handles[i]);
    // etMemory keeps volumes with the memory state bit, and etFile keeps those without it.
    if (FEnumType == etAll || (FEnumType == etMemory && volume->InMemory()) ||
        (FEnumType == etFile && !volume->InMemory())) {
      items_.push_back(std::move(volume));
    }
  }
}

// Enumerate only appends, so the list is cleared first to avoid duplicates.
void TOpenVolumeList::Refresh() {
  items_.clear();
  Enumerate();
}
