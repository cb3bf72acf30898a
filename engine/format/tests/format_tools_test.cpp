// FAT12/16, FAT32 and exFAT volumes checked with the real tools: fsck.fat / fsck.exfat,
// fatlabel / exfatlabel, FUSE mounts (fusefat on the image, exfat-fuse on a loop
// device) with a tree written, remounted and read back; a randomised size sweep through
// fsck.fat; the partition table read back by sfdisk.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "engine/format/builders.h"
#include "engine/format/tests/format_test_support.h"
#include "tests/support/drive_wait.h"

// environ is handed to posix_spawnp so the FUSE server inherits the test's environment.
extern char** environ;

namespace {

using format_test::Image;
using format_test::Label;
using format_test::TempDir;

using format_test::GiB;
using format_test::MiB;

struct CommandResult {
  int ExitCode;
  std::string Output;
};

// Runs a shell command line, stdout and stderr together.
CommandResult RunCommand(const std::string& command) {
  // ExitCode stays -1 when popen fails or the shell does not exit normally.
  CommandResult result{-1, {}};
  // Appending 2>&1 puts error messages into Output, where the parsers and failure messages see
  // them.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.Output.append(buffer, got);
  const int status = ::pclose(pipe);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Empty lines are dropped, so blank separators do not upset FsckClean's two-line count.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// fsck reports a clean volume with its version line and one summary line, nothing else.
::testing::AssertionResult FsckClean(bool exfat, const std::string& path) {
  // -n keeps fsck from changing the image it checks.
  const CommandResult r = RunCommand(std::string(exfat ? "fsck.exfat -n " : "fsck.fat -n ") + path);
  const std::vector<std::string> lines = Lines(r.Output);
  // Any extra line, such as a warning or repair note, breaks the count of exactly two lines. The
  // summary wording differs between the two tools.
  const bool summaryOk = lines.size() == 2 && (exfat ? lines[1].find(": clean.") != std::string::npos
                                                     : lines[1].find(" files, ") != std::string::npos);
  if (r.ExitCode == 0 && summaryOk) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fsck exit " << r.ExitCode << ":\n" << r.Output;
}

std::string ReadLabel(bool exfat, const std::string& path) {
  const CommandResult r = RunCommand(std::string(exfat ? "exfatlabel " : "fatlabel ") + path);
  for (const std::string& line : Lines(r.Output)) {
    // fatlabel prints the label alone, so its first non-empty line is taken as is. For exfatlabel
    // the "label: " prefix is stripped, and no match gives an empty string.
    if (!exfat) return line;
    if (line.rfind("label: ", 0) == 0) return line.substr(7);
  }
  return {};
}

std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

// From the mount table rather than stat, so that the mount of a server that died (whose
// stat fails) still counts.
// A FUSE file system served by a child process in the foreground; unmounting waits for
// the child, so everything it wrote is in the image before the next step.
class FuseMount {
 public:
  // The server's stdout and stderr go to /dev/null. The constructor then polls every 50 ms, up to
  // 200 times (10 s), for the mount to appear. It stops early if the child has already exited,
  // leaving pid_ at -1 so that Mounted() is false.
  FuseMount(const std::vector<std::string>& argv, const std::string& mountPoint) : mountPoint_(mountPoint) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; pid_ > 0 && i < 200 && !IsMountPoint(mountPoint_); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~FuseMount() { Unmount(); }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // Mounted() needs both a live server and a visible mount.
  bool Mounted() const { return pid_ > 0 && IsMountPoint(mountPoint_); }

  // Returns true when the file system went away and its server ended by itself. Whatever
  // happened, no mount and no server is left behind.
  bool Unmount() {
    // clean starts true only when a server was running. A failed spawn or an early exit makes
    // Unmount return false.
    bool clean = pid_ > 0;
    // umount2 is retried up to 50 times, 100 ms apart, because it can fail while the mount is
    // still busy.
    for (int i = 0; i < 50 && IsMountPoint(mountPoint_); ++i) {
      if (::umount2(mountPoint_.c_str(), 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // If the server has not ended within WaitForServer's limit, it is killed and reaped, and the
    // result is not clean.
    if (pid_ > 0 && !WaitForServer()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      clean = false;
    }
    // pid_ is reset so that a second call, such as the destructor after an explicit Unmount,
    // neither waits on nor kills the process again.
    pid_ = -1;
    // A mount that remains is detached lazily, and the result counts as not clean.
    if (IsMountPoint(mountPoint_)) {
      ::umount2(mountPoint_.c_str(), MNT_DETACH);
      clean = false;
    }
    return clean;
  }

 private:
  // The child is polled up to 300 times, 50 ms apart (about 15 s), and true is returned once it
  // has been reaped.
  bool WaitForServer() {
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string mountPoint_;
  pid_t pid_ = -1;
};

// A loop device over an image file, detached at the end.
class LoopDevice {
 public:
  // losetup -f --show attaches the first free device and prints its path. On failure device_ stays
  // empty, which the test checks and the destructor skips.
  explicit LoopDevice(const std::string& image) {
    const CommandResult r = RunCommand("losetup -f --show " + image);
    if (r.ExitCode == 0 && !r.Output.empty()) device_ = TrimRight(r.Output);
  }
  ~LoopDevice() {
    if (!device_.empty()) RunCommand("losetup -d " + device_);
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& Device() const { return device_; }

 private:
  std::string device_;
};

// The tree written on every mounted volume: relative path -> content ("" = directory).
std::map<std::string, std::string> TreeFor(std::uint64_t volumeBytes) {
  // The fixed seed gives the same file contents on every run.
  std::mt19937 random(12345);
  const auto bytes = [&random](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  // big is a sixteenth of the volume, capped at 512 KiB. A 1 MiB volume gets 65536 bytes in
  // two.bin and 65536 / 3 + 17 = 21862 in the .dat file; 8 MiB and up gets 524288.
  const std::size_t big = static_cast<std::size_t>(std::min<std::uint64_t>(volumeBytes / 16, 512 * 1024));
  // std::map sorts a directory before its children, since its path is their prefix ("alpha" <
  // "alpha/beta" < "alpha/beta/two.bin"). WriteTree relies on that order to create parents first.
  // Only directories have empty content.
  return {{"alpha", ""},
          {"alpha/beta", ""},
          {"gamma", ""},
          {"readme.txt", "A small text file.\n"},
          {"alpha/one.txt", std::string(3000, 'x') + "end\n"},
          {"alpha/beta/two.bin", bytes(big)},
          {"gamma/Mixed Case Name.dat", bytes(big / 3 + 17)}};
}

bool WriteTree(const std::string& root, const std::map<std::string, std::string>& tree) {
  for (const auto& [path, content] : tree) {
    const std::string full = root + "/" + path;
    if (content.empty()) {
      // mkdir fails on an existing path, so the tree must go onto an empty volume.
      if (::mkdir(full.c_str(), 0755) != 0) return false;
      continue;
    }
    std::ofstream out(full, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // The stream is checked after close, so a failed flush also counts as a failure.
    if (!out) return false;
  }
  return true;
}

::testing::AssertionResult TreeMatches(const std::string& root, const std::map<std::string, std::string>& tree) {
  // Only paths in the tree are checked; extra files on the volume go unnoticed.
  for (const auto& [path, content] : tree) {
    const std::string full = root + "/" + path;
    struct stat info {};
    if (::stat(full.c_str(), &info) != 0) return ::testing::AssertionFailure() << path << " is missing";
    if (content.empty()) {
      if (!S_ISDIR(info.st_mode)) return ::testing::AssertionFailure() << path << " is not a directory";
      continue;
    }
    std::ifstream in(full, std::ios::binary);
    const std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (read != content) return ::testing::AssertionFailure() << path << " differs after the remount";
  }
  return ::testing::AssertionSuccess();
}

// Any value other than the two FAT kinds is named ExFat.
std::string KindName(std::uint32_t kind) {
  switch (kind) {
    case FS_KIND_FAT: return "Fat";
    case FS_KIND_FAT32: return "Fat32";
    default: return "ExFat";
  }
}

// Returns the floor of the base-2 logarithm: Log2(4096) is 12, Log2(1536) is 10 and Log2(0) is 0.
std::uint32_t Log2(std::uint32_t value) {
  std::uint32_t shift = 0;
  while (value >>= 1) ++shift;
  return shift;
}

// ---- The table of cases -------------------------------------------------------------

struct ToolCase {
  std::uint32_t Kind;
  std::uint64_t Size;
  std::uint16_t SectorSize;
  std::uint32_t ClusterSize;  // 0 = default
  bool WithLabel;
  NTSTATUS Expected;
};

// For example, FAT32 at 32 MiB + 512 with 512-byte sectors, default clusters and a label is named
// Fat32_32Mplus512_s512_c0_label.
std::string CaseName(const ToolCase& c) {
  std::ostringstream name;
  name << KindName(c.Kind) << "_" << c.Size / MiB << "M" << (c.Size % MiB ? "plus512" : "") << "_s" << c.SectorSize
       << "_c" << c.ClusterSize << (c.WithLabel ? "_label" : "_nolabel");
  return name.str();
}

// gtest uses this to print a parameter by its case name in failure messages.
void PrintTo(const ToolCase& c, std::ostream* out) { *out << CaseName(c); }

// Explicit cluster sizes that give a layout for the kind and size; each must build clean.
std::vector<std::uint32_t> ExplicitClusters(std::uint32_t kind, std::uint64_t size, std::uint16_t sector) {
  std::vector<std::uint32_t> sizes;
  const auto add = [&](std::uint64_t cluster) {
    // Sizes below one sector or above 128 sectors are skipped, as are FAT sizes above 32 KiB and
    // duplicates.
    if (cluster < sector || cluster > sector * 128ull) return;
    if (kind != FS_KIND_EXFAT && cluster > 32 * 1024) return;
    if (std::find(sizes.begin(), sizes.end(), cluster) == sizes.end()) sizes.push_back(static_cast<std::uint32_t>(cluster));
  };
  if (kind == FS_KIND_FAT) {
    // About 32768 clusters, and one-sector clusters where they stay below the FAT16 limit.
    std::uint64_t cluster = sector;
    while (size / cluster > 40000) cluster *= 2;
    // For FAT12/16 the cluster doubles until size / cluster is at most 40000. At 100 MiB with
    // 512-byte sectors it stops at 4096 (25600 clusters). At 2 GiB it reaches 65536, which add
    // drops, so that size gets no explicit case.
    add(cluster);
    // One-sector clusters are added only below 60000 sectors, as at 16 MiB (32768 sectors) but not
    // at 32 MiB (65536).
    if (size / sector < 60000) add(sector);
  } else if (kind == FS_KIND_FAT32) {
    if (size / sector >= 70000) add(sector);
    // 32 KiB clusters need size / 32768 of at least 70000, about 2.14 GiB, which among the table
    // sizes only 4 GiB reaches.
    if (size / 32768 >= 70000) add(32768);
  } else {
    // exFAT tries one sector and 128 KiB clusters at every size, plus 1 MiB clusters from 64 MiB
    // up.
    add(sector);
    add(128 * 1024);
    if (size >= 64 * MiB) add(1 << 20);
  }
  return sizes;
}

NTSTATUS ExpectedDefault(std::uint32_t kind, std::uint64_t size, std::uint16_t sector) {
  if (kind == FS_KIND_EXFAT) return STATUS_SUCCESS;
  if (kind == FS_KIND_FAT && size > 2 * GiB) return STATUS_INVALID_PARAMETER;
  // For example, FAT32 with 4096-byte sectors expects STATUS_INVALID_PARAMETER at 4 GiB and the
  // sector-size status at 1 GiB.
  if (sector != 512) {
    // FAT32 falls back to FAT12/16, which refuses sizes above 2 GiB before the sector size.
    if (kind == FS_KIND_FAT32 && size > 2 * GiB) return STATUS_INVALID_PARAMETER;
    return STATUS_VOLMGR_DISK_SECTOR_SIZE_INVALID;
  }
  return STATUS_SUCCESS;
}

// Each kind takes every size (exFAT also 64 GiB) with both sector sizes, skipping sizes that are
// not a sector multiple, with and without a label. Each combination gets a default-cluster case
// with its expected status plus successful explicit-cluster cases. FAT12/16 above 2 GiB gets only
// its refused default case.
std::vector<ToolCase> ToolCases() {
  const std::uint64_t sizes[] = {1 * MiB,  2 * MiB,   16 * MiB, 32 * MiB, 32 * MiB + 512,
                                 64 * MiB, 100 * MiB, 1 * GiB,  2 * GiB,  4 * GiB};
  std::vector<ToolCase> cases;
  for (const std::uint32_t kind : {FS_KIND_FAT, FS_KIND_FAT32, FS_KIND_EXFAT}) {
    std::vector<std::uint64_t> kindSizes(std::begin(sizes), std::end(sizes));
    if (kind == FS_KIND_EXFAT) kindSizes.push_back(64 * GiB);
    for (const std::uint64_t size : kindSizes) {
      for (const std::uint16_t sector : {std::uint16_t{512}, std::uint16_t{4096}}) {
        if (size % sector != 0) continue;
        for (const bool label : {false, true}) {
          cases.push_back({kind, size, sector, 0, label, ExpectedDefault(kind, size, sector)});
          if (kind == FS_KIND_FAT && size > 2 * GiB) continue;
          for (const std::uint32_t cluster : ExplicitClusters(kind, size, sector)) {
            cases.push_back({kind, size, sector, cluster, label, STATUS_SUCCESS});
          }
        }
      }
    }
  }
  return cases;
}

constexpr const char* kLabel = "QUORVANTINE";

class FormatToolsTest : public ::testing::TestWithParam<ToolCase> {
 protected:
  TempDir dir_;
};

// Formats through FormatVolume, as the engine does; FAT32 may fall back to FAT12/16.
NTSTATUS Format(Image& image, const ToolCase& c) {
  // An empty string asks for no label, and the test then expects an empty label to read back.
  const ANSI_STRING label = Label(c.WithLabel ? kLabel : "");
  // The cluster size is passed as its logarithm shifted to bit 16 and OR'd with the kind: 32 KiB
  // on FS_KIND_FAT gives FS_KIND_FAT | 15 << 16. Zero keeps the default.
  const std::uint32_t type = c.Kind | (c.ClusterSize ? Log2(c.ClusterSize) << 16 : 0);
  return FormatVolume(&image.Storage(), 0, type, &label, 0, 0);
}

TEST_P(FormatToolsTest, FsckCleanAndLabelReadsBack) {
  const ToolCase& c = GetParam();
  Image image(dir_, "volume.img", c.Size, c.SectorSize);
  // Cases expected to fail end after this status check.
  ASSERT_EQ(Format(image, c), c.Expected);
  if (c.Expected != STATUS_SUCCESS) return;
  // The storage is closed before outside tools open the image.
  image.Close();
  const bool exfat = c.Kind == FS_KIND_EXFAT;
  EXPECT_TRUE(FsckClean(exfat, image.Path()));
  EXPECT_EQ(TrimRight(ReadLabel(exfat, image.Path())), c.WithLabel ? kLabel : "");
}

INSTANTIATE_TEST_SUITE_P(Table, FormatToolsTest, ::testing::ValuesIn(ToolCases()),
                         [](const ::testing::TestParamInfo<ToolCase>& info) { return CaseName(info.param); });

// ---- Mount, write, remount, read back --------------------------------------------------

class MountToolsTest : public ::testing::TestWithParam<ToolCase> {
 protected:
  TempDir dir_;
};

TEST_P(MountToolsTest, TreeSurvivesARemount) {
  const ToolCase& c = GetParam();
  Image image(dir_, "volume.img", c.Size, c.SectorSize);
  ASSERT_EQ(Format(image, c), STATUS_SUCCESS);
  image.Close();
  const bool exfat = c.Kind == FS_KIND_EXFAT;
  const std::string mountPoint = dir_.File("mnt");
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
  const auto tree = TreeFor(c.Size);

  // exFAT is served from a loop device and FAT straight from the image file. The loop device lives
  // through both mounts.
  std::unique_ptr<LoopDevice> loop;
  if (exfat) {
    loop = std::make_unique<LoopDevice>(image.Path());
    ASSERT_FALSE(loop->Device().empty()) << "no loop device";
  }
  // Each server is started so that it stays in the foreground, as FuseMount requires; writable
  // selects the read-write or read-only option.
  const auto mount = [&](bool writable) {
    if (exfat) return std::make_unique<FuseMount>(
        std::vector<std::string>{"mount.exfat-fuse", "-d", "-o", writable ? "rw" : "ro", loop->Device(), mountPoint},
        mountPoint);
    return std::make_unique<FuseMount>(
        std::vector<std::string>{"fusefat", "-f", "-o", writable ? "rw+" : "ro", image.Path(), mountPoint}, mountPoint);
  };
  {
    // Unmount must report clean so that everything written reached the image before the read-only
    // remount.
    auto first = mount(true);
    ASSERT_TRUE(first->Mounted()) << "first mount failed";
    ASSERT_TRUE(WriteTree(mountPoint, tree));
    ASSERT_TRUE(first->Unmount());
  }
  {
    // The remount is read-only, so the comparison cannot alter what fsck checks next.
    auto second = mount(false);
    ASSERT_TRUE(second->Mounted()) << "second mount failed";
    EXPECT_TRUE(TreeMatches(mountPoint, tree));
    ASSERT_TRUE(second->Unmount());
  }
  // The loop device is detached before fsck and the label tool read the image file.
  loop.reset();
  EXPECT_TRUE(FsckClean(exfat, image.Path()));
  EXPECT_EQ(TrimRight(ReadLabel(exfat, image.Path())), c.WithLabel ? kLabel : "");
}

std::vector<ToolCase> BuildingCases() {
  std::vector<ToolCase> cases;
  // The label plays no part in the tree, so the labelled half of the table stands for
  // both; volumes of a handful of clusters have no room for the tree.
  for (const ToolCase& c : ToolCases()) {
    if (c.Expected != STATUS_SUCCESS || !c.WithLabel) continue;
    // An exFAT 1 MiB case with 128 KiB clusters has only 8 clusters, for example, and is left out.
    if (c.ClusterSize == 0 || c.Size / c.ClusterSize >= 64) cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllTable, MountToolsTest, ::testing::ValuesIn(BuildingCases()),
                         [](const ::testing::TestParamInfo<ToolCase>& info) { return CaseName(info.param); });

// ---- Randomised sizes ------------------------------------------------------------------

TEST(FormatSweepTest, RandomSizesPassFsck) {
  TempDir dir;
  // The fixed seed repeats the same 150 sizes each run: whole sectors from 2048 (1 MiB) to 4194304
  // (2 GiB).
  std::mt19937_64 random(20261215);
  std::uniform_int_distribution<std::uint64_t> sectors(MiB / 512, 2 * GiB / 512);
  for (int i = 0; i < 150; ++i) {
    const std::uint64_t size = sectors(random) * 512;
    for (const std::uint32_t kind : {FS_KIND_FAT, FS_KIND_FAT32}) {
      // Each build reuses sweep.img, and Image unlinks it first, so every format starts from an
      // empty sparse file.
      Image image(dir, "sweep.img", size);
      const ANSI_STRING label = Label(kLabel);
      ASSERT_EQ(FormatVolume(&image.Storage(), 0, kind, &label, 0, 0), STATUS_SUCCESS) << kind << " " << size;
      image.Close();
      ASSERT_TRUE(FsckClean(false, image.Path())) << KindName(kind) << " size " << size;
    }
  }
}

// ---- Clearing a used range -------------------------------------------------------------

// A range full of old bytes: with the clearing flag every kind comes out clean, although
// the FAT12/16 and exFAT builders write only what differs from zero.
TEST(FormatClearingToolsTest, ClearedDirtyRangeIsClean) {
  TempDir dir;
  const std::uint64_t size = 48 * MiB;
  for (const std::uint32_t kind : {FS_KIND_FAT, FS_KIND_FAT32, FS_KIND_EXFAT}) {
    Image image(dir, "dirty.img", size);
    const std::vector<std::uint8_t> junk(1 << 20, 0xE5);
    // 48 MiB is filled with 0xE5 in 1 MiB writes. A builder that writes only nonzero bytes would
    // leave these in its metadata unless FormatVolume clears the range.
    for (std::uint64_t at = 0; at < size; at += junk.size()) format_test::WriteFileBytes(image.Path(), at, junk);
    const ANSI_STRING label = Label(kLabel);
    ASSERT_EQ(FormatVolume(&image.Storage(), FORMAT_VOLUME_CLEAR, kind, &label, 0, 0), STATUS_SUCCESS) << kind;
    image.Close();
    EXPECT_TRUE(FsckClean(kind == FS_KIND_EXFAT, image.Path())) << KindName(kind);
  }
}

// ---- Partition table -------------------------------------------------------------------

TEST(PartitionTableToolsTest, SfdiskReadsStartSizeAndType) {
  TempDir dir;
  const std::uint64_t diskSize = 256 * MiB;
  Image disk(dir, "disk.img", diskSize);
  // Entries give a byte start, a byte length, a boot flag and a type: 100 MiB of type 0x07 at 512,
  // bootable, then the rest of the 256 MiB disk as 0x0C.
  const PartitionEntry entries[2] = {{512, 100 * MiB, true, 0x07}, {512 + 100 * MiB, diskSize - 512 - 100 * MiB, false, 0x0C}};
  std::vector<std::uint8_t> mbr(512);
  // The table is built in memory with disk identifier 0x1234ABCD and written to sector 0 through
  // the storage.
  ASSERT_EQ(BuildPartitionTable(mbr.data(), 512, 0x1234ABCD, entries, 2), STATUS_SUCCESS);
  ASSERT_EQ(disk.Storage().WriteInternal(0, mbr.data(), 512), STATUS_SUCCESS);
  // The engine formats its single partition from one sector in.
  const ANSI_STRING label = Label("PART1");
  // FormatVolume gets the first partition's byte offset and length.
  ASSERT_EQ(FormatVolume(&disk.Storage(), 0, FS_KIND_FAT, &label, 512, 100 * MiB), STATUS_SUCCESS);
  disk.Close();

  // sfdisk -d prints the identifier in lowercase hex and each partition's start and size in
  // sectors, with the type in hex without a prefix.
  const CommandResult r = RunCommand("sfdisk -d " + disk.Path());
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_NE(r.Output.find("label-id: 0x1234abcd"), std::string::npos) << r.Output;
  std::vector<std::string> partitions;
  for (const std::string& line : Lines(r.Output)) {
    if (line.find("start=") != std::string::npos) partitions.push_back(line);
  }
  ASSERT_EQ(partitions.size(), 2u) << r.Output;
  // Returns the text after "name=", skipping leading spaces, up to the next comma or space;
  // returns an empty string when the field is absent.
  const auto field = [](const std::string& line, const std::string& name) {
    const std::size_t at = line.find(name + "=");
    if (at == std::string::npos) return std::string();
    std::size_t begin = at + name.size() + 1;
    while (begin < line.size() && line[begin] == ' ') ++begin;
    const std::size_t end = line.find_first_of(", ", begin);
    return line.substr(begin, end - begin);
  };
  // 512 bytes is sector 1 and 100 MiB is 204800 sectors. The second partition starts at 204801 and
  // covers (268435456 − 512 − 104857600) / 512 = 319487 sectors.
  EXPECT_EQ(field(partitions[0], "start"), "1");
  EXPECT_EQ(field(partitions[0], "size"), std::to_string(100 * MiB / 512));
  EXPECT_EQ(field(partitions[0], "type"), "7");
  EXPECT_NE(partitions[0].find("bootable"), std::string::npos);
  EXPECT_EQ(field(partitions[1], "start"), std::to_string(1 + 100 * MiB / 512));
  EXPECT_EQ(field(partitions[1], "size"), std::to_string((diskSize - 512 - 100 * MiB) / 512));
  EXPECT_EQ(field(partitions[1], "type"), "c");
  EXPECT_EQ(partitions[1].find("bootable"), std::string::npos);

  // The partition's file system is clean where the table says it is.
  const CommandResult loop = RunCommand("losetup -f --show -o 512 --sizelimit " + std::to_string(100 * MiB) + " " + disk.Path());
  // The loop device, offset by 512 bytes and limited to 100 MiB, presents only the first partition
  // to fsck.fat and fatlabel.
  ASSERT_EQ(loop.ExitCode, 0) << loop.Output;
  const std::string device = TrimRight(loop.Output);
  // The results are stored first so that the loop device is detached before they are checked.
  const bool clean = FsckClean(false, device);
  const std::string partitionLabel = TrimRight(ReadLabel(false, device));
  RunCommand("losetup -d " + device);
  EXPECT_TRUE(clean);
  EXPECT_EQ(partitionLabel, "PART1");
}

}  // namespace
