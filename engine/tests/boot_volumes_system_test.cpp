// Boot-time volumes in a real host: definitions added through libmvol come up when the
// host starts again, formatted, lettered and with their folders; a RAM volume loaded from
// an image saves its changes on its period and at shutdown and has them after a restart.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "client/mvol.h"
#include "tests/support/drive_wait.h"
#include "tests/support/host_process.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint32_t kMemory = 0x8;
constexpr std::uint32_t kCompress = 0x40;
constexpr std::uint32_t kNotAtBoot = 0x400;
constexpr std::uint32_t kNtfsCompressed = 0x800;
constexpr std::uint32_t kSaveAtShutdown = 1;
constexpr std::uint32_t kFlushFileSystem = 1;
constexpr std::uint32_t kChangedOnly = 2;
constexpr std::uint32_t kFlushPeriodSeconds = 2;

void IgnoreEvents(std::uint64_t, std::uint32_t) {}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  ASSERT_TRUE(out) << path;
}

TEST(BootVolumes, DefinitionsComeUpAtTheNextStartAndTheImageKeepsItsChanges) {
  if (!fs::exists(HostProcess::BinDir() + "/morve.sys")) GTEST_SKIP() << "the engine driver is not built";
  char pattern[] = "/tmp/qvbootXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string image = dir + "/boot.img";
  const std::u16string imagePath(image.begin(), image.end());  // the temporary path is ASCII

  HostProcess host;
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  // This process's library stays bound to the first host: everything it does happens here.
  ASSERT_TRUE(MvolInitialize(&IgnoreEvents)) << MvolGetErrorCode();
  ASSERT_TRUE(MvolCreateImage(imagePath.c_str(), 0, 1, 8 * kMiB, nullptr, MVOL_ALG_NULL, 1, "IMG"))
      << MvolGetErrorCode();
  const MVOL_WCHAR* folders[] = {u"\\a\\b\\c", u"\\Temp"};
  ASSERT_TRUE(MvolAddAutoVolumeEx(u'n', nullptr, 0, kMemory | kCompress, 0, 0, 128 * kMiB, 3, "BOOTNTFS", nullptr, folders, 2, 0, 0))
      << MvolGetErrorCode();
  ASSERT_TRUE(MvolAddAutoVolumeEx(u'F', nullptr, 0, kMemory, 0, 0, 16 * kMiB, 2, "SMALL", nullptr, nullptr, 0, 0, 0))
      << MvolGetErrorCode();
  // Naming a file system for an image-backed volume must not wipe the image at every start.
  ASSERT_TRUE(MvolAddAutoVolumeEx(u'I', nullptr, 0, kMemory, 0, kSaveAtShutdown, 0, 1, "WIPED", imagePath.c_str(),
                                  nullptr, 0, kFlushFileSystem | kChangedOnly, kFlushPeriodSeconds))
      << MvolGetErrorCode();
  ASSERT_TRUE(MvolAddAutoVolumeEx(u'X', nullptr, 0, kMemory | kNotAtBoot, 0, 0, 16 * kMiB, 1, "LATER", nullptr,
                                  nullptr, 0, 0, 0))
      << MvolGetErrorCode();
  // An image that is not there makes no store: the definition is dropped at start.
  const std::u16string missing = imagePath + u".missing";
  ASSERT_TRUE(MvolAddAutoVolumeEx(u'Z', nullptr, 0, kMemory, 0, 0, 0, 0, nullptr, missing.c_str(), nullptr, 0, 0, 0))
      << MvolGetErrorCode();
  PVV_AUTO_VOLUME_DATA list = nullptr;
  std::uint32_t count = 0;
  ASSERT_TRUE(MvolGetAutoVolumes(&list, &count)) << MvolGetErrorCode();
  EXPECT_EQ(count, 5u);
  MvolFree(&list);
  ASSERT_EQ(host.Stop(), 0);

  ASSERT_TRUE(host.Start(&error)) << error;
  const std::string drives = host.RunDir() + "/drives/";
  for (const char* letter : {"N", "F", "I"}) {
    EXPECT_TRUE(Eventually([&] { return IsMountPoint(drives + letter); }, 60)) << letter << " is mounted";
  }
  EXPECT_EQ(FirstLine(drives + "N.fs"), "NTFS");
  std::uint32_t attributes = 0;
  EXPECT_TRUE(Eventually([&] {
    return getxattr((drives + "N").c_str(), "system.ntfs_attrib", &attributes, sizeof attributes) ==
               static_cast<ssize_t>(sizeof attributes) &&
           (attributes & kNtfsCompressed) != 0;
  })) << "the NTFS root is compressed: " << std::hex << attributes;
  EXPECT_EQ(FirstLine(drives + "F.fs"), "FAT") << "FAT32 is too big for 16 MiB: FAT16 instead";
  EXPECT_EQ(FirstLine(drives + "I.fs"), "FAT");
  // The folders follow the letter.
  EXPECT_TRUE(Eventually([&] { return fs::is_directory(drives + "N/a/b/c") && fs::is_directory(drives + "N/Temp"); }));
  EXPECT_FALSE(fs::exists(drives + "X")) << "a definition kept for later is not mounted";
  EXPECT_FALSE(fs::exists(drives + "Z")) << "a definition whose image is missing is dropped";

  // The automatic save writes the changed sectors into the image on its period.
  const std::string periodic = "written before the period ended";
  WriteText(drives + "I/periodic.txt", periodic);
  EXPECT_TRUE(Eventually([&] { return Contents(image).find(periodic) != std::string::npos; }, 30))
      << "the image holds the file's data after an automatic save";
  // What is written just before shutdown is saved by the shutdown save.
  const std::string last = "written just before shutdown";
  WriteText(drives + "I/last.txt", last);
  ASSERT_EQ(host.Stop(), 0);

  ASSERT_TRUE(host.Start(&error)) << error;
  ASSERT_TRUE(Eventually([&] { return IsMountPoint(drives + "I"); }, 60));
  EXPECT_EQ(Contents(drives + "I/periodic.txt"), periodic);
  EXPECT_EQ(Contents(drives + "I/last.txt"), last);
  // Freshly formatted again: the RAM volumes start empty at every start.
  EXPECT_TRUE(Eventually([&] { return fs::is_directory(drives + "N/a/b/c"); }));
  EXPECT_EQ(host.Stop(), 0);
  fs::remove_all(dir);
}

}  // namespace
