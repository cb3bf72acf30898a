// The real memdrivec against a real host with the engine loaded: disks added and removed
// from the command line, what a user then sees at the mount point, and the exact output
// and exit code of each complaint.
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/mvol.h"
#include "model/open_volumes.h"
#include "platform/user/win32.h"
#include "tests/support/engine_host.h"

namespace {

namespace fs = std::filesystem;

// One mebibyte, 1048576 bytes, so 64M is 64 × 1048576 = 67108864 bytes.
constexpr std::uint64_t kMiB = 1 << 20;
constexpr unsigned kUnprivilegedUser = 65534;

void IgnoreEvent(std::uint64_t, std::uint32_t) {}

// Registered at static initialisation, so the engine host is prepared once before any test and
// shared by all of them; the pointer is kept only to force that registration.
const auto* environment = ::testing::AddGlobalTestEnvironment(new EngineHostEnvironment(&IgnoreEvent));

// exitCode stays -1 when the pipes cannot be made or the child does not end by a normal exit.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Reads until end of file or a read error, then closes the descriptor; end of file comes only
// after every write end of the pipe is closed.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// Runs the built memdrivec with the arguments; extraEnvironment entries are NAME=VALUE.
Outcome RunTool(std::vector<std::string> arguments, std::vector<std::string> extraEnvironment = {}) {
  const std::string program = HostProcess::BinDir() + "/memdrivec";
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  // In the child, standard output and error go into the pipes, the read ends are closed and the
  // extra entries join this process's environment only, which execv then hands to the tool.
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    for (std::string& e : extraEnvironment) putenv(e.data());
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit ends the child without running the test process's exit
    // handlers, and 127 is the usual status for a program that could not be run.
    _exit(127);
  }
  // The parent must close its copies of the write ends, or ReadAll would never see end of file.
  close(out[1]);
  close(err[1]);
  Outcome outcome;
  outcome.out = ReadAll(out[0]);
  outcome.err = ReadAll(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// The engine volume on a letter, or null.
std::unique_ptr<TOpenVolume> VolumeOn(char16_t letter) {
  // Letters are compared exactly, so callers pass upper case; the volume returned is opened anew
  // on the handle because the list is a local that ends on return.
  TOpenVolumeList volumes(etAll);
  for (int i = 0; i < volumes.Count(); ++i) {
    if (volumes.GetItem(i)->Letter() == letter) return std::make_unique<TOpenVolume>(volumes.GetItem(i)->VolumeHandle());
  }
  return nullptr;
}

// Each mounted letter appears as a folder under the host's run folder, with its file system name
// in a file named after that folder plus ".fs".
std::string DriveFolder(char letter) { return EngineHostEnvironment::Host().RunDir() + "/drives/" + letter; }

std::string FileSystemOf(char letter) {
  std::string name;
  std::ifstream(DriveFolder(letter) + ".fs") >> name;
  return name;
}

// The host file behind a volume's device.
std::string DeviceFile(std::uint64_t handle) {
  MVOL_WCHAR* name = nullptr;
  if (!MvolGetDeviceName(handle, &name) || !name) return {};
  std::u16string text(name);
  MvolFree(&name);
  std::string leaf;
  // Keeps the text after the last backslash; with none, rfind gives npos and npos + 1 wraps to 0,
  // so the whole name is kept. Each UTF-16 unit is narrowed to one char.
  for (char16_t c : text.substr(text.rfind(u'\\') + 1)) leaf += static_cast<char>(c);
  return EngineHostEnvironment::Host().RunDir() + "/devices/" + leaf;
}

std::vector<std::uint8_t> ReadBytes(const std::string& file, std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  const int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) return {};
  const ssize_t n = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  close(fd);
  // A short read returns fewer bytes and a failed open or read returns none, so callers check the
  // size.
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

// Little-endian value of width bytes (at most 4) at offset, built from the highest byte down:
// bytes 00 02 at 0x0B give 0x0200 = 512.
std::uint32_t Le(const std::vector<std::uint8_t>& bytes, std::size_t offset, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
  return value;
}

class Memdrivec : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EngineHostEnvironment::EngineLoaded()) GTEST_SKIP() << "the engine driver is not built yet";
  }
  // Whatever a test left goes, so the next one starts without volumes.
  void TearDown() override {
    if (EngineHostEnvironment::EngineLoaded()) MvolUnmountAll(1, 0, nullptr);
  }
};

TEST(MemdrivecHelp, NoArgumentsPrintsTheHelpText) {
  // The whole expected output, with the version fixed at build time by the macro; nothing may
  // appear on standard error.
  const std::string expected =
      "RAM Disk Console " QV_EXPECTED_VERSION "\n"
      "\n"
      "Syntax: \n"
      " memdrivec /add:driveletter /param:value,...\n"
      " memdrivec /del:driveletter /param:value,...\n"
      "\n"
      "Options for adding a RAM Disk\n"
      "=============================\n"
      " /fs \tDisk file system FAT, FAT32, exFAT, NTFS or NTFSC (compressed).\n"
      " /size\tDisk size as a number followed by a multiplier, e.g. 10M, or 1G.\n"
      " /label\tOptional volume label. Valid when a file system is created.\n"
      " /csize\tOptional cluster size. Valid when a file system is created.\n"
      " /hdd\tEnable Hard Disk Drive emulation (slower).\n"
      " /rem\tMount the disk as a removable device.\n"
      " /numa\tAllocate memory in the specified NUMA node.\n"
      "\n"
      "Examples:\n"
      " memdrivec /add:R /size:100m /fs:fat32\n"
      " memdrivec /add:K /size:1g /fs:ntfsc /label:MyCompressedDisk\n"
      "\n"
      "Options for deleting a RAM Disk\n"
      "===============================\n"
      " /force\tForced deletion even if the disk has open files.\n"
      "\n"
      "Examples:\n"
      " memdrivec /del:R\n"
      " memdrivec /del:K /force\n"
      "\n";
  const Outcome outcome = RunTool({});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.out, expected);
  EXPECT_EQ(outcome.err, "");
}

TEST(MemdrivecNoHost, WithoutTheEngineTheLibraryCannotBeInitialised) {
  const std::string empty = fs::temp_directory_path() / ("memdrivec-nohost-" + std::to_string(getpid()));
  fs::create_directories(empty);
  // Points the tool's environment at an empty folder, so it finds no engine there.
  const Outcome outcome = RunTool({"/add:R", "/size:1M"}, {"QUORVANTINE_RUN=" + empty});
  fs::remove_all(empty);
  EXPECT_EQ(outcome.out,
            "Volume error: Cannot initialise library\r\n\r\nWin32 error code = 2 The system cannot find the file "
            "specified.\n");
  // This 2 is the Win32 code carried by the volume error, which ExitCodeOf passes through because
  // it lies in 1..255; it only coincides with the general-error status.
  EXPECT_EQ(outcome.exitCode, 2);
}

TEST_F(Memdrivec, AddsARawDiskAndRemovesIt) {
  // A lower-case letter and no file system: the disk is then found on upper-case R and stays RAW.
  Outcome outcome = RunTool({"/add:r", "/size:64M"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.out;
  EXPECT_EQ(outcome.out, "");
  const auto volume = VolumeOn(u'R');
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->Size(), 64 * kMiB);
  EXPECT_TRUE(volume->InMemory());
  EXPECT_FALSE(volume->IsSession());
  EXPECT_EQ(volume->FileSystem(), "RAW");
  EXPECT_TRUE(MvolIsLetterUsed(u'R'));

  outcome = RunTool({"/del:R"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.out;
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(VolumeOn(u'R'));
  EXPECT_FALSE(MvolIsLetterUsed(u'R'));
}

// Run by RunAsUser as another user, with the drive folder as argument: 0 when the word written
// reads back, 1 when writing fails, 2 when the text differs.
int WriteAndReadBack(void* folder) {
  const std::string file = *static_cast<std::string*>(folder) + "/written-by-a-user.txt";
  {
    std::ofstream out(file);
    out << "hello";
    if (!out) return 1;
  }
  std::string text;
  std::ifstream(file) >> text;
  return text == "hello" ? 0 : 2;
}

TEST_F(Memdrivec, AddsALabelledFat32DiskThatAnUnprivilegedUserCanWriteTo) {
  const Outcome outcome = RunTool({"/add:R", "/size:100m", "/fs:fat32", "/label:Data"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.out;
  EXPECT_EQ(outcome.out, "");
  const auto volume = VolumeOn(u'R');
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->Size(), 100 * kMiB);
  EXPECT_EQ(volume->FileSystem(), "FAT32");
  EXPECT_EQ(FileSystemOf('R'), "FAT32");

  std::string folder = DriveFolder('R');
  EXPECT_EQ(RunAsUser(kUnprivilegedUser, kUnprivilegedUser, &WriteAndReadBack, &folder), 0);

  // The label in the boot sector and in the root directory's label entry.
  const std::string device = DeviceFile(volume->VolumeHandle());
  const auto boot = ReadBytes(device, 0, 512);
  ASSERT_EQ(boot.size(), 512u) << device;
  // In a FAT32 boot sector the 11-byte volume label starts at 0x47, padded with spaces.
  EXPECT_EQ(std::string(boot.begin() + 0x47, boot.begin() + 0x52), "Data       ");
  const std::uint32_t bytesPerSector = Le(boot, 0x0B, 2);
  const std::uint32_t sectorsPerCluster = boot[0x0D];
  // Data starts after the reserved sectors (0x0E) and every FAT copy (count at 0x10, sectors per
  // FAT at 0x24); for example 32 reserved sectors and 2 FATs of 800 sectors put it at sector 1632.
  const std::uint64_t dataStart = Le(boot, 0x0E, 2) + std::uint64_t{boot[0x10]} * Le(boot, 0x24, 4);
  // Clusters are numbered from 2, so the root cluster read at 0x2C is counted from there and
  // cluster 2 lies at the start of the data area.
  const std::uint64_t rootSector = dataStart + (Le(boot, 0x2C, 4) - 2) * std::uint64_t{sectorsPerCluster};
  const auto root = ReadBytes(device, rootSector * bytesPerSector, bytesPerSector);
  ASSERT_EQ(root.size(), bytesPerSector);
  std::string label;
  for (std::size_t entry = 0; entry + 32 <= root.size(); entry += 32) {
    // Skips free (0) and deleted (0xE5) entries; masking the attribute byte with 0x1F leaves 0x08
    // only for a label entry, so long-name entries, with attributes 0x0F, are passed over.
    if (root[entry] != 0 && root[entry] != 0xE5 && (root[entry + 11] & 0x1F) == 0x08) {
      label.assign(root.begin() + static_cast<long>(entry), root.begin() + static_cast<long>(entry) + 11);
      break;
    }
  }
  EXPECT_EQ(label, "Data       ");
}

// The attribute word of a drive's root as the NTFS driver keeps it.
std::uint32_t RootAttributes(char letter) {
  std::uint32_t attributes = 0;
  const ssize_t read = getxattr(DriveFolder(letter).c_str(), "system.ntfs_attrib", &attributes, sizeof attributes);
  EXPECT_EQ(read, static_cast<ssize_t>(sizeof attributes)) << std::strerror(errno);
  return attributes;
}

TEST_F(Memdrivec, AddsAnNtfsDiskWithValuesAsSeparateArgumentsAndRemovesItByForce) {
  // Each switch name and its value are separate arguments, so FindValue takes the following
  // argument as the value.
  const Outcome outcome = RunTool({"/add", "K", "/size", "1G", "/fs", "ntfsc"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.out;
  EXPECT_EQ(outcome.out, "");
  const auto volume = VolumeOn(u'K');
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->Size(), 1024 * kMiB);
  EXPECT_EQ(volume->FileSystem(), "NTFS");
  EXPECT_NE(RootAttributes('K') & 0x2000u, 0u);  // not content indexed

  const Outcome removed = RunTool({"-del:k", "-force"});
  EXPECT_EQ(removed.exitCode, 0) << removed.out;
  EXPECT_FALSE(VolumeOn(u'K'));
}

TEST_F(Memdrivec, AddsACompressedNtfsDisk) {
  const Outcome outcome = RunTool({"/add:K", "/size:1G", "/fs:ntfsc"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.out;
  EXPECT_NE(RootAttributes('K') & 0x800u, 0u);  // compressed: new files are compressed
}

TEST_F(Memdrivec, DeletingALetterWithoutADiskIsAGeneralError) {
  // The letter is echoed as typed, and the failure is an input error, so the status is 2.
  const Outcome outcome = RunTool({"/del:k"});
  EXPECT_EQ(outcome.out, "General error: No valid disk found on k:\n");
  EXPECT_EQ(outcome.exitCode, 2);
  EXPECT_EQ(outcome.err, "");
}

TEST_F(Memdrivec, CommandLineComplaintsPrintTheirMessageAndExitWith2) {
  // Every row fails during parsing, before anything is mounted. A bare /add followed by a switch
  // gets an empty value, a bare /size reads the same as no size, the C row expects the host to
  // report C in use, and the last row shows add checked before del.
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } const cases[] = {
      {{"/list"}, "No valid command given"},
      {{"R:", "/size:1M"}, "No valid command given"},
      {{"/add:"}, "No drive letter given"},
      {{"/add", "/size:1M"}, "No drive letter given"},
      {{"/add:1"}, "Invalid letter: 1"},
      {{"/add:1:"}, "Invalid letter: 1:"},
      {{"/add:RR:"}, "Invalid letter string: RR:"},
      {{"/del:R:\\"}, "Invalid letter string: R:\\"},
      {{"/add:C", "/size:1M"}, "Letter C: is already in use"},
      {{"/add:R"}, "Size is not given"},
      {{"/add:R", "/size"}, "Size is not given"},
      {{"/add:R", "/size:0"}, "Incorrect size specified"},
      {{"/add:R", "/size:1.5G"}, "Incorrect size specified"},
      {{"/add:R", "/size:1M", "/fs:ext4"}, "Invalid file system: ext4"},
      {{"/add:R", "/size:1M", "/fs:fat", "/csize"}, "Missing cluster size"},
      {{"/add:R", "/size:1M", "/fs:fat", "/csize:4x"}, "Invalid cluster size: 4x"},
      {{"/add:R", "/size:1M", "/fs:fat", "/csize:3000"}, "Cluster size must be a power of 2"},
      {{"/add:R", "/size:1M", "/fs:fat", "/csize:0"}, "Cluster size is not in valid range"},
      {{"/add:R", "/size:1M", "/fs:fat", "/csize:64M"}, "Cluster size is not in valid range"},
      {{"/add:R", "/size:1M", "/numa:x"}, "Invalid NUMA node: x"},
      {{"/del:Q", "/add:1"}, "Invalid letter: 1"},  // add wins
  };
  for (const Case& c : cases) {
    const Outcome outcome = RunTool(c.arguments);
    EXPECT_EQ(outcome.out, "General error: " + c.message + "\n") << c.arguments.front();
    EXPECT_EQ(outcome.exitCode, 2) << c.arguments.front();
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_FALSE(VolumeOn(u'R'));
}

}  // namespace
