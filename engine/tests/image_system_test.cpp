// Image files opened for a client in a real host: a user who may not open a file cannot
// have the engine mount, load or replace it, while his own images work for him.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/mvol.h"
#include "tests/support/engine_host.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr unsigned kNobody = 65534;
constexpr std::uint32_t kAccessDenied = 0xC0000022;
constexpr std::uint32_t kOpenFailed = 7;

void IgnoreEvents(std::uint64_t, std::uint32_t) {}

// Every client here is a child process that connects on its own.
const auto* environment = ::testing::AddGlobalTestEnvironment(new EngineHostEnvironment(nullptr));

std::u16string Utf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

struct Paths {
  std::string foreign;  // the host's, readable by its owner only
  std::string own;      // made by the client himself
};

// Runs in a child acting as the unprivileged user; the exit code names the first check
// that did not hold.
int TryImagesAsNobody(void* context) {
  const auto* paths = static_cast<const Paths*>(context);
  if (!MvolInitialize(&IgnoreEvents)) return 10;
  const std::u16string foreign = Utf16(paths->foreign);
  VV_MOUNT_INFORMATION mount{};
  if (!MvolMountImage(foreign.c_str(), nullptr, 0, &mount)) return 11;
  if (mount.Status != kAccessDenied || mount.OpenImageResult != kOpenFailed || mount.VolumeHandle != 0) return 12;
  if (!MvolCreateMemoryVolume(0, 0, foreign.c_str(), nullptr, 0, &mount)) return 13;
  if (mount.Status != kAccessDenied || mount.OpenImageResult != kOpenFailed || mount.VolumeHandle != 0) return 14;
  if (!MvolMountRawImage(foreign.c_str(), 0, &mount)) return 15;
  if (mount.Status != kAccessDenied || mount.VolumeHandle != 0) return 16;
  if (MvolCreateImage(foreign.c_str(), 1, 1, kMiB, nullptr, MVOL_ALG_NULL, 0, nullptr)) return 17;
  // His own image, in a folder he may write, is made, mounted and loaded for him.
  const std::u16string own = Utf16(paths->own);
  if (!MvolCreateImage(own.c_str(), 0, 1, kMiB, u"pw", MVOL_ALG_XOR, 1, "MINE")) return 18;
  if (!MvolCreateMemoryVolume(0, 0, own.c_str(), u"pw", 0, &mount) || mount.Status != 0 || mount.VolumeHandle == 0) {
    return 19;
  }
  if (!MvolUnmount(mount.VolumeHandle, 1)) return 20;
  return 0;
}

// Made and used as root, in a child of its own: every client here is a fresh process,
// so that no library connection made as one user serves another.
int MakeImageAsRoot(void* context) {
  const auto* paths = static_cast<const Paths*>(context);
  if (!MvolInitialize(&IgnoreEvents)) return 10;
  return MvolCreateImage(Utf16(paths->foreign).c_str(), 0, 1, kMiB, nullptr, MVOL_ALG_NULL, 1, "ROOT") ? 0 : 11;
}

int MountImageAsRoot(void* context) {
  const auto* paths = static_cast<const Paths*>(context);
  if (!MvolInitialize(&IgnoreEvents)) return 10;
  VV_MOUNT_INFORMATION mount{};
  if (!MvolMountImage(Utf16(paths->foreign).c_str(), nullptr, 0, &mount)) return 11;
  if (mount.Status != 0 || mount.VolumeHandle == 0) return 12;
  return MvolUnmount(mount.VolumeHandle, 1) ? 0 : 13;
}

TEST(ImageFilesInTheHost, AUserCannotHaveTheEngineOpenAFileHeCannotOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  char pattern[] = "/tmp/qvimgsysXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  Paths paths{folder + "/root.img", folder + "/mine.img"};

  ASSERT_EQ(RunAsUser(0, 0, &MakeImageAsRoot, &paths), 0);
  ASSERT_EQ(chmod(paths.foreign.c_str(), 0600), 0);
  const auto sizeBefore = fs::file_size(paths.foreign);
  const auto timeBefore = fs::last_write_time(paths.foreign);

  EXPECT_EQ(RunAsUser(kNobody, kNobody, &TryImagesAsNobody, &paths), 0);

  EXPECT_EQ(fs::file_size(paths.foreign), sizeBefore);
  EXPECT_EQ(fs::last_write_time(paths.foreign), timeBefore);
  struct stat st {};
  ASSERT_EQ(stat(paths.own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  // The owner may still use his image.
  EXPECT_EQ(RunAsUser(0, 0, &MountImageAsRoot, &paths), 0);
  std::error_code error;
  fs::remove_all(folder, error);
}

}  // namespace
