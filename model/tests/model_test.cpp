// The object model's rules, in process: labels, file-system values, the boot-record
// mapping both ways, creation flags, image-status texts and the error text. No engine is
// running: library calls that need one fail as they do before the engine is reached.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/mvol.h"
#include "model/helpers.h"
#include "model/open_volumes.h"
#include "model/user_volumes.h"
#include "model/volume_error.h"
#include "model/volumes.h"
#include "platform/user/win32.h"
#include "platform/user/win32_programs.h"

namespace {

// A run folder where no host listens and no drive exists.
class NoHost : public ::testing::Test {
 protected:
  // Each process gets its own empty temporary folder. The run-folder variable points at it, so no
  // host and no drive can be found there.
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("model-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    setenv("QUORVANTINE_RUN", folder_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

// Reserved characters become '_'. FAT, FAT32 and exFAT labels are cut to 11 characters, NTFS
// labels to 32, and RAW keeps no label. The cut counts characters: the kept 11 characters of the
// last case take 12 bytes.
TEST(MakeVolumeLabel, ReplacesReservedCharactersAndCutsToTheFileSystemsLength) {
  const std::string forty(40, 'x');
  struct Case {
    TFileSystemType fileSystem;
    std::string label;
    std::string expected;
  } const cases[] = {
      {fsFAT, "a/b:c", "a_b_c"},
      {fsNTFS, "\"+,./:;<=>?[\\]|", "_______________"},
      {fsFAT32, "Data 1", "Data 1"},
      {fsFAT, forty, std::string(11, 'x')},
      {fsFAT32, forty, std::string(11, 'x')},
      {fsExFAT, forty, std::string(11, 'x')},
      {fsNTFS, forty, std::string(32, 'x')},
      {fsRAW, "Data", ""},
      {fsFAT, "D\xC3\xA4ta-Disk-Long", "D\xC3\xA4ta-Disk-L"},  // cut by characters, not bytes
  };
  for (const Case& c : cases) EXPECT_EQ(MakeVolumeLabel(c.fileSystem, c.label), c.expected) << c.label;
}

// The low part holds the type (FAT 1, FAT32 2, NTFS 3, exFAT 4, RAW 0) and the bits from 16 up
// hold the floor of the cluster size's base-2 logarithm. 4096 gives 12 and 32 << 20 gives 25. 3000
// lies between 2048 and 4096 and gives 11. Size 0 adds nothing.
TEST(TUserVolume, VVFileSystemCarriesTheClusterSizesLogarithmAboveTheType) {
  struct Case {
    TFileSystemType fileSystem;
    std::uint32_t clusterSize;
    std::uint32_t expected;
  } const cases[] = {
      {fsNTFS, 4096, 3 | 12u << 16}, {fsNTFS, 0, 3},          {fsFAT, 512, 1 | 9u << 16},
      {fsExFAT, 32 << 20, 4 | 25u << 16}, {fsFAT32, 3000, 2 | 11u << 16}, {fsRAW, 0, 0},
  };
  for (const Case& c : cases) {
    TLogonVolume volume;
    volume.SetFileSystem(c.fileSystem);
    volume.SetClusterSize(c.clusterSize);
    EXPECT_EQ(volume.VVFileSystem(), c.expected) << c.clusterSize;
  }
}

// A lower-case letter is stored upper-case. A fresh volume is RAW, mountable and not mounted, and
// wiping on dismount is off until set.
TEST(TUserVolume, LetterIsStoredInUpperCaseAndDefaultsFollowTheKind) {
  TLogonVolume logon;
  logon.SetLetter(u'r');
  EXPECT_EQ(logon.Letter(), u'R');
  EXPECT_EQ(logon.FileSystem(), fsRAW);
  EXPECT_TRUE(logon.Mountable());
  EXPECT_FALSE(logon.Mounted());
  TBootVolume boot;
  EXPECT_TRUE(boot.Mountable());
  EXPECT_FALSE(boot.GetWipeOnDismount());
  logon.SetWipeOnDismount(true);
  EXPECT_TRUE(logon.GetWipeOnDismount());
}

// A boot-time record as the engine's store holds it: the fixed part, then the label, the
// image path and the folders (each its byte count and characters).
std::vector<std::uint8_t> RecordBytes(const TBootRecord& fields) {
  // The label size is its byte count as held in the std::string, and the path size is its
  // characters times two.
  VV_AUTO_VOLUME_DATA header{};
  header.Letter = fields.Letter;
  header.MountFlags = fields.MountFlags;
  header.NumaNodeIndex = fields.NumaNodeIndex;
  header.Properties = fields.Properties;
  header.VolumeSize = fields.VolumeSize;
  header.FileSystemType = fields.FileSystemType;
  header.VolumeLabelSize = static_cast<std::uint16_t>(fields.Label.size());
  header.ImageFilePathSize = static_cast<std::uint16_t>(fields.ImagePath.size() * 2);
  std::vector<std::uint8_t> folders;
  for (const std::u16string& folder : fields.Folders) {
    const std::uint16_t bytes = static_cast<std::uint16_t>(folder.size() * 2);
    // Each folder's byte count goes in low byte first, then the high byte, before its UTF-16
    // characters.
    folders.push_back(static_cast<std::uint8_t>(bytes));
    folders.push_back(static_cast<std::uint8_t>(bytes >> 8));
    const auto* characters = reinterpret_cast<const std::uint8_t*>(folder.data());
    folders.insert(folders.end(), characters, characters + bytes);
  }
  header.InitialFoldersSize = static_cast<std::uint32_t>(folders.size());
  header.AutoFlushFlags = fields.AutoFlushFlags;
  header.AutoFlushPeriod = fields.AutoFlushPeriod;
  // The parts after the header start at offset 95, so the header must keep exactly that size.
  static_assert(sizeof header == 95);
  // One allocation, filled part by part: the record, the label, the path, the folders.
  const std::size_t pathBytes = fields.ImagePath.size() * 2;
  std::vector<std::uint8_t> bytes(sizeof header + fields.Label.size() + pathBytes + folders.size());
  std::uint8_t* at = bytes.data();
  std::memcpy(at, &header, sizeof header);
  at += sizeof header;
  std::memcpy(at, fields.Label.data(), fields.Label.size());
  at += fields.Label.size();
  std::memcpy(at, fields.ImagePath.data(), pathBytes);
  at += pathBytes;
  // Skips the copy when there are no folders, since an empty vector's data pointer need not point
  // anywhere.
  if (!folders.empty()) std::memcpy(at, folders.data(), folders.size());
  return bytes;
}

// The record only views the bytes, so the vector must outlive every use of the result.
const VV_AUTO_VOLUME_DATA* AsRecord(const std::vector<std::uint8_t>& bytes) {
  return reinterpret_cast<const VV_AUTO_VOLUME_DATA*>(bytes.data());
}

TEST_F(NoHost, BootRecordOfADiskWithoutImageCarriesItsFlagsFoldersAndLabel) {
  TBootVolume volume;
  volume.SetLetter(u'e');
  volume.SetSize(64 << 20);
  volume.SetFileSystem(fsNTFS);
  volume.SetClusterSize(4096);
  volume.SetCompressed(true);
  volume.SetRemovable(true);
  volume.SetHDDEmulation(true);
  volume.SetSpecNuma(true);
  volume.SetNumaNode(1);
  volume.SetMountable(false);
  volume.SetSaveToImage(true);
  volume.SetVolumeLabel("My/Disk");
  volume.SetAutoFlushEnabled(true);
  volume.SetAutoFlushTimeMin(5);
  volume.CreateFolders() = {"Temp", "Data\\Sub"};
  const TBootRecord record = MakeBootRecord(volume);
  EXPECT_EQ(record.Letter, u'E');
  // The label loses its '/', each folder gains a leading backslash, and NTFS with 4096-byte
  // clusters gives 3 | 12 << 16. The flag set expected here is the one the test fixes for these
  // settings.
  EXPECT_EQ(record.MountFlags, 0x08u | 0x04u | 0x40u | 0x02u | 0x30280u | 0x80000u | 0x100u | 0x400u);
  EXPECT_EQ(record.Properties, 1u);
  EXPECT_EQ(record.NumaNodeIndex, 1u);
  EXPECT_EQ(record.VolumeSize, 64u << 20);
  EXPECT_EQ(record.FileSystemType, 3u | 12u << 16);
  EXPECT_EQ(record.Label, "My_Disk");
  EXPECT_TRUE(record.ImagePath.empty());
  EXPECT_EQ(record.Folders, (std::vector<std::u16string>{u"\\Temp", u"\\Data\\Sub"}));
  // Flushing belongs to disks with an image file.
  EXPECT_EQ(record.AutoFlushFlags, 0u);
  EXPECT_EQ(record.AutoFlushPeriod, 0u);
}

TEST_F(NoHost, BootRecordOfADiskWithImageCarriesThePathAndTheFlushPeriodButNoFolders) {
  TBootVolume volume;
  volume.SetLetter(u'F');
  volume.SetImageFile("/srv/disk.img");
  volume.SetHDDEmulation(true);
  volume.CreateFolders() = {"Temp"};
  volume.SetAutoFlushTimeMin(5);
  TBootRecord record = MakeBootRecord(volume);
  // Compared with the case without an image, 0x80000 is missing, which matches GetCreateFlags
  // dropping it once an image file is set.
  EXPECT_EQ(record.MountFlags, 0x08u | 0x04u | 0x30280u);
  EXPECT_EQ(record.ImagePath, u"/srv/disk.img");
  EXPECT_TRUE(record.Folders.empty());
  // The flush flag is set as soon as there is an image. The period is 0 while flushing is disabled
  // and 5 minutes times 60 = 300 seconds once it is enabled.
  EXPECT_EQ(record.AutoFlushFlags, 1u);
  EXPECT_EQ(record.AutoFlushPeriod, 0u);  // disabled
  volume.SetAutoFlushEnabled(true);
  record = MakeBootRecord(volume);
  EXPECT_EQ(record.AutoFlushPeriod, 300u);
}

TEST_F(NoHost, BootVolumeReadsEverySettingBackFromItsRecord) {
  TBootRecord fields;
  fields.Letter = u'G';
  fields.MountFlags = 0x08 | 0x04 | 0x40 | 0x02 | 0x80 | 0x100 | 0x400;
  fields.NumaNodeIndex = 2;
  fields.Properties = 1;
  fields.VolumeSize = 1ull << 30;
  fields.FileSystemType = 3 | 12u << 16;
  fields.Label = "Backup";
  fields.ImagePath = u"\\??\\/srv/g.img";
  fields.Folders = {u"\\Temp", u"\\Data\\Sub"};
  fields.AutoFlushFlags = 1;
  fields.AutoFlushPeriod = 150;
  const auto bytes = RecordBytes(fields);
  // The volume is built straight from the record's bytes.
  const TBootVolume volume(AsRecord(bytes));
  EXPECT_EQ(volume.Letter(), u'G');
  EXPECT_EQ(volume.FileSystem(), fsNTFS);
  EXPECT_EQ(volume.ClusterSize(), 4096u);
  EXPECT_TRUE(volume.SaveToImage());
  EXPECT_EQ(volume.Size(), 1ull << 30);
  EXPECT_EQ(volume.ImageFile(), "/srv/g.img");
  EXPECT_EQ(volume.VolumeLabel(), "Backup");
  EXPECT_EQ(volume.CreateFolders(), (std::vector<std::string>{"Temp", "Data\\Sub"}));
  EXPECT_TRUE(volume.Compressed());
  EXPECT_TRUE(volume.Removable());
  EXPECT_FALSE(volume.Mountable());
  EXPECT_TRUE(volume.HDDEmulation());
  EXPECT_TRUE(volume.SpecNuma());
  EXPECT_EQ(volume.NumaNode(), 2u);
  EXPECT_TRUE(volume.AutoFlushEnabled());
  // 150 seconds is 2.5 minutes, kept as 2.
  EXPECT_EQ(volume.AutoFlushTimeMin(), 2u);  // whole minutes
  EXPECT_FALSE(volume.Mounted());            // no memory volume has the letter
}

// Writing a record and reading it back must give the same settings. An unset cluster size stays 0
// and the mount flags come out identical.
TEST_F(NoHost, BootRecordRoundTripKeepsTheSettings) {
  TBootVolume original;
  original.SetLetter(u'H');
  original.SetSize(100 << 20);
  original.SetFileSystem(fsFAT32);
  original.SetVolumeLabel("Data");
  original.SetRemovable(true);
  original.CreateFolders() = {"Temp"};
  const auto bytes = RecordBytes(MakeBootRecord(original));
  const TBootVolume copy(AsRecord(bytes));
  EXPECT_EQ(copy.Letter(), u'H');
  EXPECT_EQ(copy.Size(), 100u << 20);
  EXPECT_EQ(copy.FileSystem(), fsFAT32);
  EXPECT_EQ(copy.ClusterSize(), 0u);
  EXPECT_EQ(copy.VolumeLabel(), "Data");
  EXPECT_TRUE(copy.Removable());
  EXPECT_TRUE(copy.Mountable());
  EXPECT_FALSE(copy.HDDEmulation());
  EXPECT_FALSE(copy.AutoFlushEnabled());
  EXPECT_EQ(copy.CreateFolders(), std::vector<std::string>{"Temp"});
  EXPECT_EQ(MakeBootRecord(copy).MountFlags, MakeBootRecord(original).MountFlags);
}

// A fresh volume has no flags. HDD emulation without an image gives 0x30280 | 0x80000, and with an
// image only 0x30280. Read-only, removable, no-security and no-image-lock together give 0x17, and
// the specific NUMA node adds 0x100.
TEST(TVirtualVolume, CreationFlagsFollowTheSettings) {
  TMemoryVolume volume;
  EXPECT_EQ(volume.GetCreateFlags(), 0u);
  volume.SetHDDEmulation(true);
  EXPECT_EQ(volume.GetCreateFlags(), 0x30280u | 0x80000u);
  // A memory volume is created with these and the memory flag.
  EXPECT_EQ(volume.GetCreateFlags() | VV_MOUNT_MEMORY, 0x30280u | 0x80000u | 0x08u);
  volume.SetImageFile("/srv/disk.img");
  EXPECT_EQ(volume.GetCreateFlags(), 0x30280u);
  volume.SetHDDEmulation(false);
  volume.SetReadOnly(true);
  volume.SetRemovable(true);
  volume.SetNoSecurity(true);
  volume.SetNoImageLock(true);
  EXPECT_EQ(volume.GetCreateFlags(), 0x17u);
  volume.SetNumaNode(3);
  EXPECT_EQ(volume.GetNumaNode(), 3u);
  volume.SetSpecNuma(true);
  EXPECT_EQ(volume.GetCreateFlags(), 0x117u);
}

// Statuses 0, 5, 8 and 10 have names. Any other status is written in upper-case hexadecimal,
// right-aligned in 8 columns with spaces: 11 becomes seven spaces and "B".
TEST(ImageStatusText, NamesTheKnownStatusesAndShowsOthersInHexadecimal) {
  EXPECT_EQ(ImageStatusText(0), "Image load succeeded");
  EXPECT_EQ(ImageStatusText(5), "Key or password is invalid");
  EXPECT_EQ(ImageStatusText(8), "Image was not formatted");
  EXPECT_EQ(ImageStatusText(10), "Unknown reason");
  EXPECT_EQ(ImageStatusText(11), "       B");
  EXPECT_EQ(ImageStatusText(0x1234ABCD), "1234ABCD");
}

// The code is the thread's last error, taken when the error is built. The message is the operation
// text, a blank line, then "Win32 error code = " with the code, a space and the system's text.
TEST(EVolumeError, MessageIsTheOperationThenTheWin32CodeAndItsText) {
  SetLastError(ERROR_ACCESS_DENIED);
  const EVolumeError error("Creation of image file failed");
  EXPECT_EQ(error.ErrorCode(), 5u);
  EXPECT_STREQ(error.what(), "Creation of image file failed\r\n\r\nWin32 error code = 5 Access is denied.");
}

// The format applies to the operation text only: "%8x" writes 0xAB as six spaces and "AB". The
// system's text for 317 keeps its own %1 and %2 untouched.
TEST(EVolumeError, CreateFmtFillsTheOperationsTextOnly) {
  SetLastError(ERROR_MR_MID_NOT_FOUND);  // its system text holds %1 and %2
  const EVolumeError error = EVolumeError::CreateFmt("Letter %s is already in use; %8x", {std::string("R"), 0xABu});
  EXPECT_EQ(error.ErrorCode(), 317u);
  EXPECT_EQ(std::string(error.what()),
            std::string("Letter R is already in use;       AB\r\n\r\nWin32 error code = 317 ") +
                Win32ErrorText(ERROR_MR_MID_NOT_FOUND));
}

// Sets the result of a create or mount as the engine would have replied.
class MountResult : public TMemoryVolume {
 public:
  MountResult(std::uint32_t status, std::uint32_t imageResult) {
    FMountInfo.Status = status;
    FMountInfo.OpenImageResult = imageResult;
  }
};

// Status 0 with image status 0 passes. A non-zero image status raises even with status 0, and the
// first line shows the status in eight hexadecimal columns, its text and the image status text.
// The Win32 part comes from the last error set before, 85.
TEST(TVirtualVolume, CheckMountResultReportsTheStatusAndTheImageStatus) {
  EXPECT_NO_THROW(MountResult(0, 0).CheckMountResult());
  SetLastError(ERROR_ALREADY_ASSIGNED);
  try {
    MountResult(0, 5).CheckMountResult();
    FAIL() << "no error raised";
  } catch (const EVolumeError& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.substr(0, text.find("\r\n")),
              std::string("NT error code =        0: ") + NtStatusText(0) + ", image status = Key or password is invalid.");
    EXPECT_EQ(text.substr(text.find("\r\n")), "\r\n\r\nWin32 error code = 85 The local device name is already in use.");
  }
  try {
    // A failing status with image status 0 also raises, and its first line starts with the status
    // and its text.
    MountResult(0xC000009A, 0).CheckMountResult();
    FAIL() << "no error raised";
  } catch (const EVolumeError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("NT error code = C000009A: Insufficient system resources", 0), 0u)
        << error.what();
  }
}

// A character that is not a letter is refused before any use check. C always exists on the host,
// and R does not exist in the empty run folder.
TEST_F(NoHost, CheckLetterRefusesWhatIsNoLetterAndLettersInUse) {
  TMemoryVolume volume;
  volume.SetLetter(u'1');
  try {
    volume.CheckLetter();
    FAIL() << "no error raised";
  } catch (const EVolumeError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Incorrect letter character\r\n\r\n", 0), 0u);
  }
  volume.SetLetter(u'C');  // the host's root is always there
  try {
    volume.CheckLetter();
    FAIL() << "no error raised";
  } catch (const EVolumeError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Letter C is already in use\r\n\r\n", 0), 0u);
  }
  volume.SetLetter(u'R');
  EXPECT_NO_THROW(volume.CheckLetter());
}

TEST_F(NoHost, CreateMemoryVolumeWithALetterThatIsNoLetterSendsNothing) {
  TMemoryVolume volume;
  volume.SetLetter(u'1');
  volume.SetSize(1 << 20);
  // Clearing the last error keeps an earlier code out of the raised error.
  SetLastError(0);
  EXPECT_THROW(volume.CreateMemoryVolume(0, 0, ""), EVolumeError);
  EXPECT_FALSE(volume.Mounted());
  // The refusal happens before anything is sent, so neither a handle nor a mount results.
  EXPECT_EQ(volume.Handle(), 0u);
}

// Without a mount, saving and unmounting do nothing and raise nothing. The flush period is not
// kept, so 60 reads back as 0.
TEST_F(NoHost, UnmountedVolumesSaveNothingAndKeepNoFlushPeriod) {
  TMemoryVolume volume;
  EXPECT_NO_THROW(volume.SaveTo("/srv/other.img"));
  EXPECT_NO_THROW(volume.Save());
  EXPECT_NO_THROW(volume.Unmount(true, false));
  volume.SetAutoFlushTimeSec(60);
  EXPECT_EQ(volume.AutoFlushTimeSec(), 0);
  EXPECT_FALSE(volume.AutoSaveOnShutdown());
}

// With no engine the enumeration fails, and the error carries ERROR_INVALID_HANDLE as its code.
TEST_F(NoHost, OpenVolumeListWithoutTheEngineRaisesTheEnumerationError) {
  try {
    TOpenVolumeList volumes(etAll);
    FAIL() << "no error raised";
  } catch (const EVolumeError& error) {
    EXPECT_EQ(error.ErrorCode(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(std::string(error.what()).rfind("Enumerating open volumes failed\r\n\r\n", 0), 0u);
  }
}

// Letters are compared without regard to case, and a missing letter gives -1. Removing the first
// entry moves the next one to index 0.
TEST_F(NoHost, UserVolumeListFindsLettersWithoutRegardToCaseAndCountsMountedDisks) {
  TUserVolumeList list;
  for (const char16_t letter : {u'r', u'S'}) {
    auto volume = std::make_unique<TLogonVolume>();
    volume->SetLetter(letter);
    list.Add(std::move(volume));
  }
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.IndexOfLetter(u'R'), 0);
  EXPECT_EQ(list.IndexOfLetter(u's'), 1);
  EXPECT_EQ(list.IndexOfLetter(u'T'), -1);
  EXPECT_TRUE(list.Exists(u'r'));
  EXPECT_EQ(list.GetItemByLetter(u's'), list.GetItem(1));
  EXPECT_EQ(list.GetTotalMountedCount(), 0);
  EXPECT_EQ(list.GetDismountableCount(), 0);
  // Neither letter holds a memory volume: nothing mounted, nothing to dismount.
  static_cast<TLogonVolume*>(list.GetItem(0))->QueryMountedVolume();
  EXPECT_FALSE(static_cast<TLogonVolume*>(list.GetItem(0))->ExternalMount());
  list.Remove(list.GetItem(0));
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.IndexOfLetter(u'S'), 0);
  // The boot store cannot be reached: the list stays as it was.
  list.ReadBootVolumes(false);
  EXPECT_EQ(list.Count(), 1);
}

// The expected text comes from the build as QV_EXPECTED_VERSION.
TEST(Helpers, ProgramVersionComesFromTheVersionResource) { EXPECT_EQ(GetProgramVersion(), QV_EXPECTED_VERSION); }

TEST(Helpers, EnvironmentVariablesAreExpanded) {
  setenv("QV_MODEL_TEST_HOME", "/home/tester", 1);
  unsetenv("QV_MODEL_TEST_MISSING");
  // A defined variable is replaced. An undefined one stays as written, and a lone '%' stays as
  // text.
  EXPECT_EQ(ExpandEnvVars("%QV_MODEL_TEST_HOME%\\Temp"), "/home/tester\\Temp");
  EXPECT_EQ(ExpandEnvVars("%QV_MODEL_TEST_MISSING%\\Temp"), "%QV_MODEL_TEST_MISSING%\\Temp");
  EXPECT_EQ(ExpandEnvVars("100% sure"), "100% sure");
}

TEST_F(NoHost, FileSizeByNameFindsWildcardsAndGivesZeroWithoutAFile) {
  std::ofstream(folder_ / "disk.img") << std::string(3000, 'x');
  // Wildcards '*' and '?' in the last part find the same file, and a missing file gives 0.
  EXPECT_EQ(GetFileSizeByName((folder_ / "disk.img").string()), 3000u);
  EXPECT_EQ(GetFileSizeByName((folder_ / "d*.i?g").string()), 3000u);
  EXPECT_EQ(GetFileSizeByName((folder_ / "none.img").string()), 0u);
}

TEST(Helpers, SystemRestoreHasNoMeaningHereAndFails) {
  // Setting System Restore fails on this platform layer, and the layer reports version 6.2 or
  // later.
  EXPECT_FALSE(SetSystemRestore(u'R', false));
  EXPECT_TRUE(IsWindows8OrLater());
}

}  // namespace
