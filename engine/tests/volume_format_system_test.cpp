// The format request on volumes whose file system the host has mounted behind a drive
// letter: the old file system goes, the new one is mounted again and empty; with a file
// held open the request either does that or fails clearly, and the drive stays mounted.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include "client/mvol.h"
#include "tests/support/drive_wait.h"
#include "tests/support/engine_host.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint32_t kFat = 1;
constexpr std::uint32_t kNtfs = 3;

void IgnoreEvents(std::uint64_t, std::uint32_t) {}

const auto* environment = ::testing::AddGlobalTestEnvironment(new EngineHostEnvironment(&IgnoreEvents));

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// Names in the drive's root that a user made: file systems keep some of their own, and
// the FAT driver shows the volume label as an entry.
std::vector<std::string> UserEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '$' && name != "System Volume Information" && name != "OLD" && name != "NEW") names.push_back(name);
  }
  return names;
}

class Format : public ::testing::Test {
 protected:
  // A RAM volume with the file system, lettered, with a file and a folder on it.
  void MakeLetteredVolume(std::uint32_t fileSystem, char16_t letter) {
    VV_MOUNT_INFORMATION mount{};
    ASSERT_TRUE(MvolCreateMemoryVolumeEx(MVOL_ALG_NULL, 64 * kMiB, nullptr, nullptr, 0, 0, fileSystem, 0, "OLD", &mount))
        << MvolGetErrorCode();
    ASSERT_EQ(+mount.Status, 0u);
    handle_ = mount.VolumeHandle;
    ASSERT_TRUE(MvolCreateLinkEx(handle_, 0, -1, letter, nullptr, 0, 0, 1)) << MvolGetErrorCode();
    drive_ = EngineHostEnvironment::Host().RunDir() + "/drives/" + static_cast<char>(letter);
    ASSERT_TRUE(Eventually([&] { return IsMountPoint(drive_); }));
    std::ofstream(drive_ + "/old.txt") << "old contents";
    fs::create_directory(drive_ + "/olddir");
    ASSERT_EQ(UserEntries(drive_).size(), 2u) << ::testing::PrintToString(UserEntries(drive_));
  }

  void TearDown() override {
    if (handle_) {
      EXPECT_TRUE(MvolUnmount(handle_, 1)) << MvolGetErrorCode();
    }
  }

  std::uint64_t handle_ = 0;
  std::string drive_;
};

TEST_F(Format, AFormattedDriveIsMountedAgainEmptyWithTheNewFileSystem) {
  MakeLetteredVolume(kNtfs, u'K');
  ASSERT_EQ(ReadText(drive_ + ".fs"), "NTFS");
  ASSERT_TRUE(MvolFormatVolume(handle_, -1, 0, kFat, "NEW")) << MvolGetErrorCode();
  ASSERT_TRUE(IsMountPoint(drive_)) << "the new file system is mounted when the request returns";
  EXPECT_EQ(ReadText(drive_ + ".fs"), "FAT");
  EXPECT_TRUE(UserEntries(drive_).empty()) << ::testing::PrintToString(UserEntries(drive_));
  // The new file system takes files.
  std::ofstream(drive_ + "/new.txt") << "new contents";
  EXPECT_EQ(ReadText(drive_ + "/new.txt"), "new contents");
}

TEST_F(Format, AFileHeldOpenEndsInTheNewFileSystemOrAClearFailure) {
  MakeLetteredVolume(kFat, u'L');
  std::ofstream held(drive_ + "/held.txt");
  ASSERT_TRUE(held.is_open());
  held << "in use" << std::flush;
  const auto started = std::chrono::steady_clock::now();
  const bool formatted = MvolFormatVolume(handle_, -1, 0, kNtfs, "NEW");
  const std::uint32_t error = MvolGetErrorCode();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "no hang";
  ASSERT_TRUE(IsMountPoint(drive_)) << "the drive keeps a mounted file system";
  if (formatted) {
    EXPECT_EQ(ReadText(drive_ + ".fs"), "NTFS");
    EXPECT_TRUE(UserEntries(drive_).empty());
  } else {
    EXPECT_NE(error, 0u);
    EXPECT_EQ(ReadText(drive_ + ".fs"), "FAT") << "a refused format leaves the old file system as it was";
    EXPECT_EQ(ReadText(drive_ + "/old.txt"), "old contents");
  }
  held.close();
  // Once the file is closed, the format goes through.
  ASSERT_TRUE(MvolFormatVolume(handle_, -1, 0, kNtfs, "NEW")) << MvolGetErrorCode();
  EXPECT_TRUE(IsMountPoint(drive_));
  EXPECT_EQ(ReadText(drive_ + ".fs"), "NTFS");
  EXPECT_TRUE(UserEntries(drive_).empty());
}

TEST_F(Format, AVolumeWithoutLetterIsFormattedInPlace) {
  VV_MOUNT_INFORMATION mount{};
  ASSERT_TRUE(MvolCreateMemoryVolumeEx(MVOL_ALG_NULL, 16 * kMiB, nullptr, nullptr, 0, 0, 0, 0, nullptr, &mount))
      << MvolGetErrorCode();
  handle_ = mount.VolumeHandle;
  // A FAT32 request on 16 MiB comes out as FAT12/16, as the builder falls back.
  ASSERT_TRUE(MvolFormatVolume(handle_, -1, 0, 2, "PLAIN")) << MvolGetErrorCode();
  ASSERT_TRUE(MvolCreateLinkEx(handle_, 0, -1, u'M', nullptr, 0, 0, 1)) << MvolGetErrorCode();
  drive_ = EngineHostEnvironment::Host().RunDir() + "/drives/M";
  ASSERT_TRUE(Eventually([&] { return IsMountPoint(drive_); }));
  EXPECT_EQ(ReadText(drive_ + ".fs"), "FAT");
  EXPECT_FALSE(MvolFormatVolume(handle_, -1, 0, 5, nullptr)) << "file system 5 is refused";
}

}  // namespace
