// The object model against a real host with the engine loaded: logon disks with their
// folders and rights, disks someone else mounted, the boot-time store, image files and
// the view of open volumes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "client/mvol.h"
#include "model/open_volumes.h"
#include "model/user_volumes.h"
#include "model/volume_error.h"
#include "model/volumes.h"
#include "tests/support/engine_host.h"

namespace {

namespace fs = std::filesystem;

// One mebibyte, 1 << 20 = 1048576 bytes. Sizes below are multiples of it.
constexpr std::uint64_t kMiB = 1 << 20;

// These tests check the results of calls, not events, so the receiver discards them.
void IgnoreEvent(std::uint64_t, std::uint32_t) {}

// Registering at static initialisation makes gtest start the engine host before any test runs and
// stop it after the last.
const auto* environment = ::testing::AddGlobalTestEnvironment(new EngineHostEnvironment(&IgnoreEvent));

// Returns 0 when the file was created and closed, 1 when it could not be opened and 2 when closing
// failed. The folder arrives as void* because RunAsUser passes its argument through.
int CreateFileIn(void* folder) {
  const std::string file = *static_cast<std::string*>(folder) + "/note.txt";
  FILE* out = std::fopen(file.c_str(), "w");
  if (!out) return 1;
  return std::fclose(out) == 0 ? 0 : 2;
}

class ModelSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the driver every test in the fixture is skipped rather than failed.
    if (!EngineHostEnvironment::EngineLoaded()) GTEST_SKIP() << "the engine driver is not built yet";
  }
  void TearDown() override {
    if (!EngineHostEnvironment::EngineLoaded()) return;
    // Removes every mounted volume and every boot-time record, so each test starts with an empty
    // engine and an empty store.
    MvolUnmountAll(1, 0, nullptr);
    MvolDeleteAllAutoVolumes();
  }
  // The host shows each drive letter as a folder under its run folder, for example ".../drives/S".
  static std::string Drive(char letter) { return EngineHostEnvironment::Host().RunDir() + "/drives/" + letter; }
  static int VolumeCount() { return TOpenVolumeList(etAll).Count(); }
};

// The folder names are trimmed, so "  Data " becomes "Data", and "Temp\Sub" creates both levels.
TEST_F(ModelSystem, MountedLogonDiskHasItsFoldersAndAWritableRoot) {
  TLogonVolume volume;
  volume.SetLetter(u's');
  volume.SetSize(64 * kMiB);
  volume.SetFileSystem(fsFAT32);
  volume.SetVolumeLabel("Work");
  volume.CreateFolders() = {"  Data ", "Temp\\Sub"};
  ASSERT_NO_THROW(volume.Mount());
  EXPECT_TRUE(volume.Mounted());
  EXPECT_NE(volume.VolumeHandle(), 0u);
  EXPECT_TRUE(fs::is_directory(Drive('S') + "/Data"));
  EXPECT_TRUE(fs::is_directory(Drive('S') + "/Temp"));
  EXPECT_TRUE(fs::is_directory(Drive('S') + "/Temp/Sub"));
  // The Users group is every local user: one without privileges writes below the root.
  std::string folder = Drive('S') + "/Data";
  // A 0 result shows the unprivileged account could create and close a file below the root.
  EXPECT_EQ(RunAsUser(65534, 65534, &CreateFileIn, &folder), 0);
  EXPECT_FALSE(volume.MemoryVolume().AutoSaveOnShutdown());
  EXPECT_EQ(volume.FileSystemAsStr(), "FAT32");
  // The size for display is in MiB: 64 MiB reads as 64.
  EXPECT_EQ(volume.SizeForUI(), 64u);

  ASSERT_NO_THROW(volume.Dismount(true));
  EXPECT_FALSE(volume.Mounted());
  // After the forced dismount the engine holds no volume at all.
  EXPECT_EQ(VolumeCount(), 0);
}

// One volume mounts T first. The list then holds its own description of T, which must find that
// mount and take its handle without mounting again.
TEST_F(ModelSystem, LogonDiskMountedBySomeoneElseIsNeitherMountedNorDismountedByTheList) {
  TLogonVolume other;
  other.SetLetter(u'T');
  other.SetSize(16 * kMiB);
  ASSERT_NO_THROW(other.Mount());

  TUserVolumeList list;
  auto own = std::make_unique<TLogonVolume>();
  own->SetLetter(u'T');
  own->SetSize(16 * kMiB);
  list.Add(std::move(own));
  ASSERT_NO_THROW(list.AutoMount());
  const auto* found = static_cast<TLogonVolume*>(list.GetItem(0));
  EXPECT_TRUE(found->Mounted());
  EXPECT_TRUE(found->ExternalMount());
  EXPECT_EQ(found->VolumeHandle(), other.VolumeHandle());
  EXPECT_EQ(VolumeCount(), 1);
  // The external mount counts as mounted but not as dismountable, so the logon dismount below
  // leaves it in place.
  EXPECT_EQ(list.GetTotalMountedCount(), 1);
  EXPECT_EQ(list.GetDismountableCount(), 0);
  ASSERT_NO_THROW(list.AutoDismount(TUserVolumeList::dtLogon));
  EXPECT_EQ(VolumeCount(), 1);
}

TEST_F(ModelSystem, BootDisksAreWrittenReadBackMovedAndDisabledInTheEnginesStore) {
  {
    TUserVolumeList list;
    auto boot = std::make_unique<TBootVolume>();
    boot->SetLetter(u'E');
    boot->SetSize(32 * kMiB);
    boot->SetFileSystem(fsNTFS);
    boot->SetClusterSize(4096);
    boot->SetVolumeLabel("Boot:Disk");
    boot->CreateFolders() = {"Temp"};
    ASSERT_NO_THROW(list.Add(std::move(boot)));
    auto disabled = std::make_unique<TBootVolume>();
    disabled->SetLetter(u'G');
    disabled->SetSize(16 * kMiB);
    disabled->SetMountable(false);
    ASSERT_NO_THROW(list.Add(std::move(disabled)));
  }
  TUserVolumeList list;
  ASSERT_NO_THROW(list.ReadBootVolumes(true));
  ASSERT_EQ(list.Count(), 2);
  TUserVolume* boot = list.GetItemByLetter(u'E');
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->Size(), 32 * kMiB);
  EXPECT_EQ(boot->FileSystem(), fsNTFS);
  EXPECT_EQ(boot->ClusterSize(), 4096u);
  // ':' is reserved in labels, so "Boot:Disk" comes back as "Boot_Disk".
  EXPECT_EQ(boot->VolumeLabel(), "Boot_Disk");
  EXPECT_EQ(boot->CreateFolders(), std::vector<std::string>{"Temp"});
  EXPECT_TRUE(boot->LocalLink());
  EXPECT_TRUE(boot->Mountable());
  EXPECT_FALSE(list.GetItemByLetter(u'G')->Mountable());

  boot->SetLetter(u'F');
  // Moves the record from E to F. The reread list then has F and no E, and DisableBoot leaves F
  // not mountable.
  ASSERT_NO_THROW(list.Update(boot, u'E'));
  ASSERT_NO_THROW(list.DisableBoot());
  TUserVolumeList reread;
  reread.ReadBootVolumes(false);
  ASSERT_EQ(reread.Count(), 2);
  EXPECT_FALSE(reread.Exists(u'E'));
  ASSERT_TRUE(reread.Exists(u'F'));
  EXPECT_FALSE(reread.GetItemByLetter(u'F')->Mountable());

  // Removing from the list also removes the record from the store, and ClearDisks empties both, as
  // the final reread of zero shows.
  ASSERT_NO_THROW(reread.Remove(reread.GetItemByLetter(u'G')));
  TUserVolumeList last;
  last.ReadBootVolumes(false);
  EXPECT_EQ(last.Count(), 1);
  ASSERT_NO_THROW(last.ClearDisks());
  EXPECT_EQ(last.Count(), 0);
  TUserVolumeList none;
  none.ReadBootVolumes(false);
  EXPECT_EQ(none.Count(), 0);
}

class ImageFiles : public ModelSystem {
 protected:
  // The base SetUp may skip the test. The images folder is created under the host's state folder
  // either way.
  void SetUp() override {
    ModelSystem::SetUp();
    folder_ = EngineHostEnvironment::Host().StateDir() + "/images";
    fs::create_directories(folder_);
  }
  std::string folder_;
};

TEST_F(ImageFiles, ImageDiskIsListedAsAFileVolumeWithItsPath) {
  TImageCreator creator;
  creator.FileName = folder_ + "/disk.img";
  creator.ImageSize = 16 * kMiB;
  creator.FileSystem = fsFAT;
  creator.VolumeLabel = "IMAGE";
  ASSERT_NO_THROW(creator.CreateImage());
  ASSERT_TRUE(fs::exists(creator.FileName));

  TDiskVolume disk;
  disk.SetLetter(u'U');
  disk.SetImageFile(creator.FileName);
  ASSERT_NO_THROW(disk.MountDiskVolume());
  EXPECT_TRUE(disk.Mounted());

  // An image-backed disk lacks the memory state bit, so it is listed by etFile and not by
  // etMemory.
  TOpenVolumeList files(etFile);
  ASSERT_EQ(files.Count(), 1);
  EXPECT_EQ(files.GetItem(0)->Letter(), u'U');
  EXPECT_FALSE(files.GetItem(0)->InMemory());
  EXPECT_NE(files.GetItem(0)->ImageFile().find("disk.img"), std::string::npos) << files.GetItem(0)->ImageFile();
  EXPECT_EQ(files.GetItem(0)->FileSystem(), "FAT");
  EXPECT_EQ(TOpenVolumeList(etMemory).Count(), 0);

  ASSERT_NO_THROW(disk.Unmount(false, false));
  EXPECT_FALSE(disk.Mounted());
  // Unmounting also clears the handle.
  EXPECT_EQ(disk.Handle(), 0u);
}

TEST_F(ImageFiles, WrongPasswordIsReportedWithTheImageStatusAndLeavesNothingMounted) {
  TImageCreator creator;
  creator.FileName = folder_ + "/secret.img";
  creator.ImageSize = 16 * kMiB;
  creator.Algorithm = TAlgorithm::AlgXOR;
  creator.Password = "right";
  ASSERT_NO_THROW(creator.CreateImage());

  TMemoryVolume volume;
  volume.SetLetter(u'V');
  volume.SetImageFile(creator.FileName);
  volume.SetAlgorithm(TAlgorithm::AlgXOR);
  volume.SetPassword("wrong");
  // The wrong password must raise with the image status named on the first line, then a blank line
  // and the Win32 code.
  try {
    volume.CreateMemoryVolume(0, 0, "");
    FAIL() << "no error raised";
  } catch (const EVolumeError& error) {
    const std::string text = error.what();
    const std::string firstLine = text.substr(0, text.find("\r\n"));
    EXPECT_EQ(firstLine.rfind("NT error code = ", 0), 0u) << text;
    EXPECT_NE(firstLine.find(", image status = Key or password is invalid."), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n\r\nWin32 error code = "), std::string::npos);
  }
  EXPECT_FALSE(volume.Mounted());
  // The failed load leaves the letter free in the engine.
  EXPECT_FALSE(MvolIsLetterUsed(u'V'));

  // A memory volume loaded from the image with the right password.
  volume.SetPassword("right");
  ASSERT_NO_THROW(volume.CreateMemoryVolume(0, 0, ""));
  EXPECT_TRUE(volume.Mounted());
  EXPECT_EQ(TOpenVolumeList(etMemory).Count(), 1);
  // With the volume mounted the flush period is kept, unlike the unmounted case in the in-process
  // tests.
  ASSERT_NO_THROW(volume.SetAutoFlushTimeSec(60));
  EXPECT_EQ(volume.AutoFlushTimeSec(), 60);
  ASSERT_NO_THROW(volume.SetAutoSaveOnShutdown(true));
  EXPECT_TRUE(volume.AutoSaveOnShutdown());
  ASSERT_NO_THROW(volume.Save());
  ASSERT_NO_THROW(volume.Unmount(true, false));
}

}  // namespace
