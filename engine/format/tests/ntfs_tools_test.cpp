// Volumes built by BuildNtfs checked by real NTFS tools: ntfsinfo, ntfsls, ntfsfix,
// ntfsresize, ntfssecaudit and 7z read them without complaint, and ntfs-3g mounts them, stores a tree
// of files and a large file, and reads everything back in a later session.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/format/builders.h"
#include "engine/format/file_format_storage.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// Exit is -1 when the command could not be started or did not exit normally.
struct ToolResult {
  int Exit;
  std::string Output;
};

ToolResult RunTool(const std::string& command) {
  ToolResult result{-1, ""};
  // 2>&1 puts the tools' error messages into Output, where the tests search for them.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.Output.append(chunk, got);
  const int status = ::pclose(pipe);
  result.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Wraps the path in single quotes for the shell; the paths here come from mkdtemp and fixed names.
std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (fs::temp_directory_path() / "ntfs-tools-XXXXXX").string();
    // mkdtemp fills in XXXXXX in place in pattern's buffer; on failure path_ stays empty, which
    // every test asserts against.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDirectory() {
    // The error_code overload keeps the destructor from throwing while it removes the image and
    // mount points.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// An ntfs-3g mount, unmounted when it goes out of scope whatever happened in between.
class NtfsMount {
 public:
  NtfsMount(const fs::path& image, const fs::path& point) : point_(point) {
    fs::create_directories(point);
    const ToolResult result = RunTool("ntfs-3g " + Quote(image) + " " + Quote(point));
    // Mounted only when ntfs-3g exits with 0; its output is kept as the failure message.
    mounted_ = result.Exit == 0;
    error_ = result.Output;
  }
  // Runs even when an ASSERT leaves the scope early, so a failing test still unmounts.
  ~NtfsMount() { Unmount(); }
  NtfsMount(const NtfsMount&) = delete;
  NtfsMount& operator=(const NtfsMount&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }
  // Unmounts and waits for ntfs-3g to write everything back.
  bool Unmount() {
    if (!mounted_) return true;
    // Cleared before unmounting, so a later call, such as the destructor's after an explicit
    // Unmount, returns true at once.
    mounted_ = false;
    if (RunTool("umount " + Quote(point_)).Exit == 0) return true;
    ::umount2(point_.c_str(), MNT_DETACH);
    return false;
  }

 private:
  fs::path point_;
  bool mounted_ = false;
  std::string error_;
};

// Size, Sector and Cluster are in bytes; a Cluster of 0 lets BuildNtfs choose, and an empty Label
// gives a volume without a name.
struct ToolCase {
  const char* Name;
  std::uint64_t Size;
  std::uint16_t Sector;
  std::uint32_t Cluster;
  std::string Label;
};

// Exactly 32 characters long.
std::string Label32() { return "Quorvantine-RAM-Disk-label-32-ch"; }

// Lets gtest print a parameter by its Name.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.Name; }

// File contents derived from a number, so that they can be checked without keeping them.
std::string Contents(std::uint32_t seed, std::size_t size) {
  // Seeding makes the output repeatable: the same seed and size always give the same bytes.
  std::mt19937 generator(seed);
  std::string text(size, '\0');
  // Each byte is the low 8 bits of one 32-bit draw.
  for (char& c : text) c = static_cast<char>(generator());
  return text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Returns an empty string when the file cannot be opened, so a missing file fails the
  // comparison.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Reports the stream state after the write.
  return static_cast<bool>(out);
}

// 10 × 10 folders with 10 files each; sizes from empty to a few clusters.
struct TreeFile {
  fs::path Relative;
  std::uint32_t Seed;
  std::size_t Size;
};
std::vector<TreeFile> Tree() {
  std::vector<TreeFile> files;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    // i / 100 picks dir0 to dir9 and i / 10 % 10 picks sub0 to sub9; for example i = 537 gives
    // tree/dir5/sub3/file 537.bin.
    const fs::path relative = fs::path("tree") / ("dir" + std::to_string(i / 100)) /
                              ("sub" + std::to_string(i / 10 % 10)) / ("file " + std::to_string(i) + ".bin");
    // Seeds run 1 to 1000; sizes are (i × 7919) mod 9000, so i = 0 is empty, i = 1 is 7919 bytes
    // and i = 2 is 15838 mod 9000 = 6838.
    files.push_back({relative, i + 1, (i * 7919u) % 9000u});
  }
  return files;
}

constexpr std::uint32_t kLargeSeed = 4242;
// The extra 123 bytes keep the length from being a whole number of clusters, so the last cluster
// is only partly used.
constexpr std::size_t kLargeSize = 24 * kMiB + 123;

class NtfsTools : public ::testing::TestWithParam<ToolCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.Path().empty());
    image_ = temp_.Path() / "volume.img";
    const ToolCase& c = GetParam();
    // Each test builds a fresh image; storage lives only inside SetUp, so it is gone before any
    // tool opens the image.
    FileFormatStorage storage;
    ASSERT_EQ(storage.Open(image_.c_str(), c.Size, c.Sector), STATUS_SUCCESS);
    // Length, MaximumLength and Buffer; const_cast is needed because Buffer is not const, and an
    // empty label gives length 0.
    const ANSI_STRING label{static_cast<std::uint16_t>(c.Label.size()), static_cast<std::uint16_t>(c.Label.size()),
                            const_cast<char*>(c.Label.data())};
    ASSERT_EQ(BuildNtfs(c.Sector, c.Cluster, FormatTarget{&storage, 0}, c.Size, &label), STATUS_SUCCESS);
  }

  void ExpectToolsClean() {
    const std::string image = Quote(image_);
    // The search for "rror" matches both "Error" and "error".
    const ToolResult info = RunTool("ntfsinfo -m " + image);
    EXPECT_EQ(info.Exit, 0) << info.Output;
    EXPECT_FALSE(Contains(info.Output, "rror")) << info.Output;
    // The trailing newline makes the label match in full, not as a prefix; an empty label must
    // show as an empty name.
    EXPECT_TRUE(Contains(info.Output, "Volume Name: " + GetParam().Label + "\n")) << info.Output;

    const ToolResult list = RunTool("ntfsls -a -s " + image);
    EXPECT_EQ(list.Exit, 0) << list.Output;
    // Each system file must appear on its own line.
    for (const char* name : {"$AttrDef", "$Extend", "$MFTMirr", "$Secure", "$UpCase", "$Volume"}) {
      EXPECT_TRUE(Contains(list.Output, std::string(name) + "\n")) << name << "\n" << list.Output;
    }

    // -n checks without writing anything, so later tools see the same image.
    const ToolResult fix = RunTool("ntfsfix -n " + image);
    EXPECT_EQ(fix.Exit, 0) << fix.Output;
    EXPECT_TRUE(Contains(fix.Output, "Checking the alternate boot sector... OK")) << fix.Output;
    EXPECT_TRUE(Contains(fix.Output, "processed successfully")) << fix.Output;

    // Walks every record and compares the cluster bitmap with what the files use.
    const ToolResult resize = RunTool("ntfsresize -i -f -v " + image);
    EXPECT_EQ(resize.Exit, 0) << resize.Output;
    EXPECT_TRUE(Contains(resize.Output, "Accounting clusters")) << resize.Output;
    EXPECT_FALSE(Contains(resize.Output, "rror")) << resize.Output;
    EXPECT_FALSE(Contains(resize.Output, "ncomplete")) << resize.Output;

    const ToolResult audit = RunTool("ntfssecaudit -a " + image);
    EXPECT_EQ(audit.Exit, 0) << audit.Output;
    EXPECT_TRUE(Contains(audit.Output, "No errors were found")) << audit.Output;
  }

  fs::path MountPoint(const char* name) const { return temp_.Path() / name; }

  TempDirectory temp_;
  fs::path image_;
};

TEST_P(NtfsTools, ToolsReportNoError) {
  ExpectToolsClean();
  if (GetParam().Sector != 512) return;  // 7z reads NTFS with 512-byte sectors only
  ToolResult list = RunTool("7z l " + Quote(image_));
  EXPECT_EQ(list.Exit, 0) << list.Output;
  // The volume ends at its last whole cluster; 7z notes the sectors after it.
  const std::uint32_t cluster = GetParam().Cluster != 0 ? GetParam().Cluster : 4096;
  // For example NotClusterMultiple, 64 MiB + 1536 bytes, leaves 1536 bytes after its last
  // 4096-byte cluster; 5 MiB divides exactly, so no warning is expected.
  if (GetParam().Size % cluster != 0) {
    const std::string tail = "WARNINGS:\nThere are data after the end of archive\n";
    const std::size_t at = list.Output.find(tail);
    EXPECT_NE(at, std::string::npos) << list.Output;
    // The expected warning and its count are removed so that the checks below fail on any other
    // warning.
    if (at != std::string::npos) list.Output.erase(at, tail.size());
    const std::string count = "Warnings: 1\n";
    const std::size_t countAt = list.Output.find(count);
    EXPECT_NE(countAt, std::string::npos) << list.Output;
    if (countAt != std::string::npos) list.Output.erase(countAt, count.size());
  }
  for (const char* name : {"[SYSTEM]/$MFT\n", "[SYSTEM]/$LogFile\n", "[SYSTEM]/$Extend/$Reparse\n"}) {
    EXPECT_TRUE(Contains(list.Output, name)) << name << "\n" << list.Output;
  }
  EXPECT_FALSE(Contains(list.Output, "ERROR")) << list.Output;
  EXPECT_FALSE(Contains(list.Output, "Warning")) << list.Output;
}

TEST_P(NtfsTools, MountsEmptyWithTheWholeVolume) {
  NtfsMount mount(image_, MountPoint("m"));
  ASSERT_TRUE(mount.Mounted()) << mount.Error();
  EXPECT_TRUE(fs::is_empty(MountPoint("m")));
  struct statvfs info {};
  ASSERT_EQ(::statvfs(MountPoint("m").c_str(), &info), 0);
  // Total size is blocks times fragment size.
  const std::uint64_t total = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
  // For 64 MiB the lower bound is 67108864 − 1048576 − 131072 = 65929216 bytes.
  EXPECT_GT(total, GetParam().Size - GetParam().Size / 64 - 128 * 1024);
  EXPECT_LE(total, GetParam().Size);
  // A write followed by an unmount and a tool run shows the volume stays clean after ntfs-3g
  // changes it.
  ASSERT_TRUE(WriteFile(MountPoint("m") / "probe.txt", "probe"));
  EXPECT_TRUE(mount.Unmount());
  ExpectToolsClean();
}

// The full write test runs on representative cases only.
class NtfsToolsWrite : public NtfsTools {};

TEST_P(NtfsToolsWrite, KeepsATreeAndALargeFileAcrossSessions) {
  const fs::path point = MountPoint("m");
  // Three sessions: write everything, read it all back and change part of it, then check the
  // changes.
  const std::vector<TreeFile> tree = Tree();
  {
    NtfsMount mount(image_, point);
    ASSERT_TRUE(mount.Mounted()) << mount.Error();
    for (const TreeFile& file : tree) {
      // The tree's folders have to exist before their files are written.
      fs::create_directories((point / file.Relative).parent_path());
      ASSERT_TRUE(WriteFile(point / file.Relative, Contents(file.Seed, file.Size))) << file.Relative;
    }
    ASSERT_TRUE(WriteFile(point / "large.bin", Contents(kLargeSeed, kLargeSize)));
    // Asserted so the data has been written back before the tools read the image.
    ASSERT_TRUE(mount.Unmount());
  }
  ExpectToolsClean();
  {
    NtfsMount mount(image_, point);
    ASSERT_TRUE(mount.Mounted()) << mount.Error();
    for (const TreeFile& file : tree) {
      ASSERT_EQ(ReadFile(point / file.Relative), Contents(file.Seed, file.Size)) << file.Relative;
    }
    ASSERT_EQ(ReadFile(point / "large.bin"), Contents(kLargeSeed, kLargeSize));
    // Second read-write session: remove a folder, rewrite a file, add another.
    fs::remove_all(point / "tree" / "dir9");
    // tree[0] was empty and now holds 5000 bytes from seed 7.
    ASSERT_TRUE(WriteFile(point / tree[0].Relative, Contents(7, 5000)));
    ASSERT_TRUE(WriteFile(point / "second.bin", Contents(8, 3 * kMiB)));
    ASSERT_TRUE(mount.Unmount());
  }
  ExpectToolsClean();
  NtfsMount mount(image_, point);
  ASSERT_TRUE(mount.Mounted()) << mount.Error();
  EXPECT_FALSE(fs::exists(point / "tree" / "dir9"));
  EXPECT_EQ(ReadFile(point / tree[0].Relative), Contents(7, 5000));
  // tree[500], in dir5, was not touched in the second session and must still match.
  EXPECT_EQ(ReadFile(point / tree[500].Relative), Contents(tree[500].Seed, tree[500].Size));
  EXPECT_EQ(ReadFile(point / "second.bin"), Contents(8, 3 * kMiB));
  EXPECT_EQ(ReadFile(point / "large.bin"), Contents(kLargeSeed, kLargeSize));
}

// A compressed RAM disk: the root is marked compressed after the first mount, as the
// format request does, and what is written below it is stored compressed.
TEST(NtfsCompressedRoot, StoresCompressedFilesAcrossSessions) {
  TempDirectory temp;
  ASSERT_FALSE(temp.Path().empty());
  const fs::path image = temp.Path() / "volume.img";
  const fs::path point = temp.Path() / "m";
  {
    FileFormatStorage storage;
    ASSERT_EQ(storage.Open(image.c_str(), 64 * kMiB, 512), STATUS_SUCCESS);
    // Cluster 0 and a null label leave both choices to BuildNtfs.
    ASSERT_EQ(BuildNtfs(512, 0, FormatTarget{&storage, 0}, 64 * kMiB, nullptr), STATUS_SUCCESS);
  }
  std::string text;
  // 200000 decimal lines add up to 1288890 bytes of highly repetitive text.
  for (int i = 0; i < 200000; ++i) text += std::to_string(i) + "\n";
  {
    NtfsMount mount(image, point);
    ASSERT_TRUE(mount.Mounted()) << mount.Error();
    constexpr std::uint8_t kDirectoryCompressed[4] = {0x00, 0x00, 0x08, 0x16};  // big-endian attributes
    // Set on the root before anything is created below it.
    ASSERT_EQ(::setxattr(point.c_str(), "system.ntfs_attrib_be", kDirectoryCompressed, 4, 0), 0);
    fs::create_directories(point / "a" / "b");
    ASSERT_TRUE(WriteFile(point / "a" / "b" / "numbers.txt", text));
    // Random data is stored too, so the volume holds both compressible and incompressible files.
    ASSERT_TRUE(WriteFile(point / "random.bin", Contents(3, 2 * kMiB)));
    struct stat info {};
    ASSERT_EQ(::stat((point / "a" / "b" / "numbers.txt").c_str(), &info), 0);
    // st_blocks counts 512-byte units; the limit here is 1288890 × 3 / 4 = 966667 bytes.
    EXPECT_LT(static_cast<std::uint64_t>(info.st_blocks) * 512, text.size() * 3 / 4) << "stored compressed";
    ASSERT_TRUE(mount.Unmount());
  }
  // The checks run on the image after the compressed session has been unmounted.
  const ToolResult fix = RunTool("ntfsfix -n " + Quote(image));
  EXPECT_EQ(fix.Exit, 0) << fix.Output;
  const ToolResult resize = RunTool("ntfsresize -i -f " + Quote(image));
  EXPECT_EQ(resize.Exit, 0) << resize.Output;
  // A new session must read both files back exactly.
  NtfsMount mount(image, point);
  ASSERT_TRUE(mount.Mounted()) << mount.Error();
  EXPECT_EQ(ReadFile(point / "a" / "b" / "numbers.txt"), text);
  EXPECT_EQ(ReadFile(point / "random.bin"), Contents(3, 2 * kMiB));
}

// Gives each instantiated test its case name.
std::string CaseName(const ::testing::TestParamInfo<ToolCase>& info) { return info.param.Name; }

// Covers small and large sizes, every sector size used, explicit cluster sizes, a 32-character
// label and sizes that are not whole clusters.
INSTANTIATE_TEST_SUITE_P(
    Cases, NtfsTools,
    ::testing::Values(ToolCase{"Size5MiB", 5 * kMiB, 512, 0, ""},
                      ToolCase{"Size64MiBLabel32", 64 * kMiB, 512, 0, Label32()},
                      ToolCase{"Cluster512", 64 * kMiB, 512, 512, "c512"},
                      ToolCase{"Cluster2048", 64 * kMiB, 512, 2048, ""},
                      ToolCase{"Cluster8192Sector4096", 64 * kMiB, 4096, 8192, ""},
                      ToolCase{"Cluster65536", 64 * kMiB, 512, 65536, ""},
                      ToolCase{"Size1GiBSector4096", kGiB, 4096, 0, "RAM"},
                      ToolCase{"Size1GiBCluster65536Sector4096", kGiB, 4096, 65536, Label32()},
                      ToolCase{"Size100GiB", 100 * kGiB, 512, 0, "Big"},
                      ToolCase{"NotClusterMultiple", 64 * kMiB + 3 * 512, 512, 0, ""},
                      ToolCase{"NotClusterMultiple64K", 64 * kMiB + 3 * 4096, 4096, 65536, ""},
                      ToolCase{"Size5MiBCluster65536Sector4096", 5 * kMiB, 4096, 65536, ""}),
    CaseName);

// A subset of the cases above, so the 1000-file write test runs only on these.
INSTANTIATE_TEST_SUITE_P(
    Cases, NtfsToolsWrite,
    ::testing::Values(ToolCase{"Size64MiBLabel32", 64 * kMiB, 512, 0, Label32()},
                      ToolCase{"Cluster512", 64 * kMiB, 512, 512, "c512"},
                      ToolCase{"Cluster8192Sector4096", 64 * kMiB, 4096, 8192, ""},
                      ToolCase{"Size1GiBCluster65536Sector4096", kGiB, 4096, 65536, Label32()},
                      ToolCase{"NotClusterMultiple", 64 * kMiB + 3 * 512, 512, 0, ""}),
    CaseName);

}  // namespace
