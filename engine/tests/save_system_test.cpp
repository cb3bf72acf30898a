// Saves at system shutdown in a real drvhost: SIGTERM is the system's shutdown, and the
// volumes whose properties ask for it are saved into their images before the host ends.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/mvol.h"
#include "tests/support/host_process.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kHeaderBlock = 4096;
constexpr std::uint32_t kSaveAtShutdown = 1;
constexpr std::uint32_t kFat = 1;

std::vector<std::uint8_t> ReadFile(const std::string& path, std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  const ssize_t got = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

void WriteFile(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

void IgnoreEvents(std::uint64_t, std::uint32_t) {}

TEST(SaveAtShutdown, HostStoppedWithSigtermSavesVolumesWhosePropertiesAskForIt) {
  if (!std::filesystem::exists(HostProcess::BinDir() + "/morve.sys")) GTEST_SKIP() << "the engine driver is not built";
  char pattern[] = "/tmp/qvshutdownXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  HostProcess host;
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  ASSERT_TRUE(MvolInitialize(&IgnoreEvents)) << MvolGetErrorCode();

  // Two formatted images loaded into RAM volumes; only the first asks to be saved.
  const std::string images[] = {dir + "/saved.img", dir + "/left.img"};
  std::vector<std::uint8_t> formatted;
  for (int i = 0; i < 2; ++i) {
    const std::u16string path(images[i].begin(), images[i].end());  // the folder name is ASCII
    ASSERT_TRUE(MvolCreateImage(path.c_str(), 0, 1, 4 * kMiB, u"", MVOL_ALG_NULL, kFat, "SAVE")) << MvolGetErrorCode();
    VV_MOUNT_INFORMATION mount{};
    ASSERT_TRUE(MvolCreateMemoryVolume(MVOL_ALG_NULL, 0, path.c_str(), u"", 0, &mount)) << MvolGetErrorCode();
    ASSERT_EQ(+mount.Status, 0u);
    ASSERT_EQ(+mount.OpenImageResult, 0u);
    if (i == 0) {
      ASSERT_TRUE(MvolSetProperties(mount.VolumeHandle, kSaveAtShutdown, 0)) << MvolGetErrorCode();
      formatted = ReadFile(images[i], kHeaderBlock, 4 * kMiB);
      ASSERT_EQ(formatted.size(), 4 * kMiB);
    }
    // The files change behind the volumes' backs; a save puts the volume's data back.
    WriteFile(images[i], kHeaderBlock, std::vector<std::uint8_t>(4 * kMiB, 0xA5));
  }

  EXPECT_EQ(host.Stop(), 0);
  EXPECT_EQ(ReadFile(images[0], kHeaderBlock, 4 * kMiB), formatted);
  EXPECT_EQ(std::filesystem::file_size(images[0]), 4 * kMiB + 2 * kHeaderBlock);
  EXPECT_EQ(ReadFile(images[0], 0x80, 4), (std::vector<std::uint8_t>{kSaveAtShutdown, 0, 0, 0}));
  EXPECT_EQ(ReadFile(images[1], kHeaderBlock, 4 * kMiB), std::vector<std::uint8_t>(4 * kMiB, 0xA5));
  std::filesystem::remove_all(dir);
}

}  // namespace
