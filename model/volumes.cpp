/*
 * Turns the settings kept by the volume classes into client-library calls: image creation,
 * memory-volume creation, disk-image mounting, saving, and property and flush changes. Creating
 * and mounting follow one order: check the letter, call the library with wide-text paths and the
 * computed flags, check the returned mount information, mark the volume mounted, then attach the
 * letter. Any library call that reports failure raises EVolumeError, whose message carries the
 * library's last error. The mount information filled in by the library holds the volume handle
 * that every later call passes.
 */
#include "model/volumes.h"

#include <locale.h>
#include <wctype.h>

#include "model/helpers.h"
#include "model/volume_error.h"
#include "platform/user/win32_programs.h"

namespace {

std::u16string Wide(const std::string& text) { return AnsiToWide(text); }

// A path or password for the library: null when empty.
const char16_t* OrNull(const std::u16string& text) { return text.empty() ? nullptr : text.c_str(); }

// Classifies the character with iswalpha_l under the C.UTF-8 locale, which is created once on the
// first call. If that locale cannot be made, only the ASCII letters A–Z and a–z pass, so a letter
// such as 'É' is then refused.
bool IsUnicodeLetter(char16_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  return iswalpha_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace

std::uint32_t AlgorithmId(TAlgorithm algorithm) {
  switch (algorithm) {
    case TAlgorithm::AlgNone: return MVOL_ALG_NONE;
    case TAlgorithm::AlgNull: return MVOL_ALG_NULL;
    case TAlgorithm::AlgXOR: return MVOL_ALG_XOR;
  }
  // Reached only for a value outside the enum's three enumerators, which falls back to the null
  // algorithm.
  return MVOL_ALG_NULL;
}

std::string ImageStatusText(std::uint32_t openImageResult) {
  static const char* const texts[] = {
      "Image load succeeded",
      "Image signature is invalid",
      "Incorrect block size detected",
      "Image header is corrupted or not accessible",
      "Version of the image file does not match current kernel",
      "Key or password is invalid",
      "Unknown algorithm detected",
      "Image file could not be opened",
      "Image was not formatted",
      "Image is too big for the operation",
      "Unknown reason",
  };
  // Statuses 0 through 10 index the table. A larger status, such as 11, is shown as the number in
  // upper-case hex right-aligned in eight characters, so 11 appears as B padded to width eight.
  if (openImageResult < std::size(texts)) return texts[openImageResult];
  return FormatText("%8x", {openImageResult});
}

void TImageCreator::CreateImage() const {
  const std::u16string path = Wide(FileName);
  const std::u16string password = Wide(Password);
  // The disk-mode argument is 2 with HDD emulation and 1 without. The password is passed even when
  // empty, unlike the volume calls, which turn an empty password into null through OrNull.
  if (!MvolCreateImage(path.c_str(), Overwrite ? 1 : 0, HDDEmulation ? 2 : 1, ImageSize, password.c_str(),
                       AlgorithmId(Algorithm), FileSystem, VolumeLabel.c_str())) {
    throw EVolumeError("Creation of image file failed");
  }
}

std::uint32_t TVirtualVolume::GetCreateFlags() const {
  std::uint32_t flags = 0;
  if (FReadOnly) flags |= VV_MOUNT_READ_ONLY;
  if (FRemovable) flags |= VV_MOUNT_REMOVABLE;
  if (FNoSecurity) flags |= VV_MOUNT_NO_SECURITY;
  if (FNoImageLock) flags |= VV_MOUNT_NO_IMAGE_LOCK;
  if (FHDDEmulation) {
    flags |= kHddEmulationFlags;
    // An emulated disk with no image file also asks for a partition; with an image file only
    // kHddEmulationFlags are added.
    if (FImageFile.empty()) flags |= VV_MOUNT_PARTITION;
  }
  // The NUMA flag needs both SpecNuma and Windows 8 or later, the same condition under which
  // GetNumaNode passes a nonzero node.
  if (FSpecNuma && IsWindows8OrLater()) flags |= VV_MOUNT_NUMA;
  return flags;
}

std::uint32_t TVirtualVolume::GetNumaNode() const { return IsWindows8OrLater() ? FNumaNode : 0; }

void TVirtualVolume::CheckLetter() const {
  // The character test comes first, so a digit raises the first error without querying the
  // library.
  if (!IsUnicodeLetter(FLetter)) throw EVolumeError("Incorrect letter character");
  if (MvolIsLetterUsed(FLetter)) {
    // The letter is narrowed back to ANSI text so it can fill the message.
    throw EVolumeError::CreateFmt("Letter %s is already in use", {WideToAnsi(std::u16string(1, FLetter))});
  }
}

void TVirtualVolume::CheckMountResult() const {
  // Both statuses must be zero. Either one nonzero raises, with the NT status shown in hex in
  // eight characters and then as text, followed by the image status text.
  if (FMountInfo.Status == 0 && FMountInfo.OpenImageResult == 0) return;
  const std::uint32_t status = FMountInfo.Status;
  throw EVolumeError::CreateFmt("NT error code = %8x: %s, image status = %s.",
                                {status, std::string(NtStatusText(static_cast<std::int32_t>(status))),
                                 ImageStatusText(FMountInfo.OpenImageResult)});
}

void TVirtualVolume::CreateLink() {
  if (!MvolCreateLink(Handle(), 1, FLetter, FSessionLink ? 1 : 0)) throw EVolumeError("Link creation failed");
  // Runs only after the link succeeds, and its result is not checked.
  SetSystemRestore(FLetter, false);
}

void TVirtualVolume::ClearMountInfo() { FMountInfo = VV_MOUNT_INFORMATION{}; }

void TVirtualVolume::Unmount(bool force, bool wipe) {
  // A volume that is not mounted returns without a library call, so a second Unmount does nothing.
  if (!FMounted) return;
  if (!MvolUnmountEx(Handle(), force ? 1 : 0, wipe ? 1 : 0)) throw EVolumeError("Unmounting volume failed");
  // The handle and the rest of the mount information are cleared only after the library succeeds.
  // A failed unmount keeps the volume marked mounted with its handle.
  ClearMountInfo();
  FMounted = false;
}

void TMemoryVolume::CreateMemoryVolume(std::uint32_t vvFileSystem, std::uint32_t vvFormatFlags,
                                       const std::string& vvVolLabel) {
  // The letter is checked before anything is created, so a bad letter leaves nothing to undo.
  CheckLetter();
  const std::u16string image = Wide(FImageFile);
  const std::u16string password = Wide(FPassword);
  const std::uint32_t flags = GetCreateFlags() | VV_MOUNT_MEMORY;
  // With an image file the size, file system and format come from the image.
  const bool created =
      FImageFile.empty()
          ? MvolCreateMemoryVolumeEx(AlgorithmId(FAlgorithm), FSize, nullptr, OrNull(password), flags, GetNumaNode(),
                                     vvFileSystem, vvFormatFlags, vvVolLabel.c_str(), &FMountInfo)
          : MvolCreateMemoryVolumeEx(AlgorithmId(FAlgorithm), 0, image.c_str(), OrNull(password), flags,
                                     GetNumaNode(), 0, 0, nullptr, &FMountInfo);
  if (!created) throw EVolumeError("Memory volume creation failed");
  CheckMountResult();
  // Set before linking, so that when CreateLink throws, Unmount can still remove the volume.
  FMounted = true;
  CreateLink();
}

void TMemoryVolume::GetVolumeInfo(char16_t letter) {
  std::uint64_t handle = 0;
  // Only the handle is filled in; the rest of FMountInfo keeps whatever it held before.
  if (!MvolFindVolumeByLetter(letter, &handle)) throw EVolumeError("Error reading volume info by letter");
  FMountInfo.VolumeHandle = handle;
  FMounted = true;
}

void TMemoryVolume::SaveTo(const std::string& fileName) {
  if (!FMounted) return;
  if (!fileName.empty()) {
    const std::u16string path = Wide(fileName);
    // A named file uses mode 1 of the extended call. An empty name saves with mode 3 through the
    // plain call instead.
    if (!MvolSaveImageEx(Handle(), 1, path.c_str())) throw EVolumeError::CreateFmt("Saving image to %s failed", {fileName});
  } else if (!MvolSaveImage(Handle(), 3)) {
    throw EVolumeError("Saving image failed");
  }
}

bool TMemoryVolume::AutoSaveOnShutdown() const {
  VV_VOLUME_INFORMATION information{};
  if (!MvolQueryVolumeInformation(Handle(), &information)) return false;
  // Bit 0 of the reported properties is read as the auto-save state. A failed query reads as false
  // rather than raising.
  return (information.Properties & 1) != 0;
}

void TMemoryVolume::SetAutoSaveOnShutdown(bool value) {
  // True passes the pair (1, 0) as the two property arguments; false passes (0, 1).
  if (!MvolSetProperties(Handle(), value ? 1 : 0, value ? 0 : 1)) throw EVolumeError("Setting volume properties failed");
}

void TMemoryVolume::SetAutoFlushTimeSec(std::int32_t seconds) {
  if (!FMounted || FImageFile.empty()) return;
  if (!MvolSetFlushState(Handle(), static_cast<std::uint32_t>(seconds), 3)) {
    throw EVolumeError("Setting image flush state failed");
  }
  // The period is stored only after the library accepts it, so a refused change keeps the old
  // value.
  FAutoFlushPeriodSec = seconds;
}

void TDiskVolume::MountDiskVolume() {
  CheckLetter();
  const std::u16string image = Wide(FImageFile);
  const std::u16string password = Wide(FPassword);
  // Unlike for memory volumes, no size, algorithm or NUMA node is passed; only the image, password
  // and flags go to the library.
  if (!MvolMountImage(image.c_str(), OrNull(password), GetCreateFlags(), &FMountInfo)) {
    throw EVolumeError("Disk image mounting failed");
  }
  CheckMountResult();
  FMounted = true;
  // A failed link is followed by an unmount without force or wipe, and the link error is rethrown.
  // If that unmount itself throws, its error replaces the link error.
  try {
    CreateLink();
  } catch (const EVolumeError&) {
    Unmount(false, false);
    throw;
  }
}
