// Drive letters with real file systems: a real host with the test volume driver, images
// made with mkfs, the file-system drivers mounting them, users writing through the mounts.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/drive_mounts.h"
#include "platform/kernel/io.h"
#include "platform/user/win32.h"
#include "tests/support/drive_wait.h"
#include "tests/support/host_process.h"

namespace {

constexpr DWORD kAssignLetter = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kRemoveLetter = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kFsControl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kFlush = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kCompressRoot = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kMakeFolder = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kFsctlLockVolume = 0x00090018;
constexpr DWORD kFsctlUnlockVolume = 0x0009001C;
constexpr DWORD kFsctlDismountVolume = 0x00090020;
constexpr unsigned kUserA = 65534;  // nobody
constexpr unsigned kUserB = 54321;

bool Control(DWORD code, const void* input, DWORD length) {
  HANDLE h = CreateFileW(u"\\\\.\\MountTest", GENERIC_READ_ACCESS | GENERIC_WRITE_ACCESS, 0, nullptr, 3, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, code, input, length, nullptr, 0, &returned, nullptr);
  CloseHandle(h);
  return ok;
}

bool Letter(DWORD code, char letter, bool sessionOnly) {
  const std::uint8_t input[3] = {static_cast<std::uint8_t>(letter), 0, static_cast<std::uint8_t>(sessionOnly)};
  return Control(code, input, sizeof input);
}

bool FsControl(DWORD fsctl) {
  std::uint8_t input[4];
  for (int i = 0; i < 4; ++i) input[i] = static_cast<std::uint8_t>(fsctl >> (8 * i));
  return Control(kFsControl, input, sizeof input);
}

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Writes a small tree under root and reads it back; 0 when all came back.
int WriteAndReadTree(const std::string& root) {
  std::error_code error;
  std::filesystem::create_directories(root + "/docs/deep", error);
  if (error) return 1;
  for (int i = 0; i < 20; ++i) {
    std::ofstream out(root + "/docs/deep/file" + std::to_string(i) + ".txt", std::ios::binary);
    out << std::string(1000 + i * 333, static_cast<char>('a' + i));
    if (!out) return 2;
  }
  for (int i = 0; i < 20; ++i) {
    std::ifstream in(root + "/docs/deep/file" + std::to_string(i) + ".txt", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (content.str() != std::string(1000 + i * 333, static_cast<char>('a' + i))) return 3;
  }
  return 0;
}

// The status lines of the driver process serving the mount at dir: the one whose command
// line ends with that folder. Empty when there is none.
std::map<std::string, std::string> DriverStatus(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream commandLine(entry.path() / "cmdline", std::ios::binary);
    std::string argument;
    std::string last;
    while (std::getline(commandLine, argument, '\0')) last = argument;
    if (last != dir) continue;
    std::map<std::string, std::string> status;
    std::ifstream lines(entry.path() / "status");
    std::string line;
    while (std::getline(lines, line)) {
      const auto colon = line.find(':');
      const auto value = line.find_first_not_of(" \t", colon + 1);
      if (colon != std::string::npos && value != std::string::npos) status[line.substr(0, colon)] = line.substr(value);
    }
    return status;
  }
  return {};
}

// The driver keeps only what mounting at dir needs of root's privileges, and cannot gain more.
void ExpectDriverIsNarrowed(const std::string& dir) {
  const std::map<std::string, std::string> status = DriverStatus(dir);
  ASSERT_FALSE(status.empty()) << "no driver process serves " << dir;
  char expected[32];
  std::snprintf(expected, sizeof expected, "%016llx",
                (1ull << CAP_SYS_ADMIN) | (1ull << CAP_DAC_READ_SEARCH) | (1ull << CAP_SETGID));
  EXPECT_EQ(status.at("CapEff"), expected);
  EXPECT_EQ(status.at("CapBnd"), expected);
  EXPECT_EQ(status.at("CapInh"), "0000000000000000");
  EXPECT_EQ(status.at("NoNewPrivs"), "1");
}

struct FileSystemCase {
  const char* name;
  const char* fileSystemName;  // what the drive root reports
  const char* mkfs;   // %s is the image
  const char* fsck;   // empty: checked by a remount instead
};

class DriveMount : public ::testing::TestWithParam<FileSystemCase> {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("qvdrive-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    image_ = (folder_ / "volume.img").string();
    { std::ofstream(image_).close(); }
    std::filesystem::resize_file(image_, 64 << 20);
    std::string mkfs = GetParam().mkfs;
    mkfs.replace(mkfs.find("%s"), 2, image_);
    ASSERT_EQ(Shell(mkfs), 0) << mkfs;
    host_ = std::make_unique<HostProcess>(
        std::vector<std::string>{"--driver", "mounttest=" + HostProcess::BinDir() + "/mounttest.sys"},
        std::vector<std::string>{"MOUNTTEST_IMAGE=" + image_});
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
  }
  void TearDown() override {
    host_.reset();
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  std::string Drive(char letter) const { return host_->RunDir() + "/drives/" + letter; }
  std::string DeviceFile() const { return host_->RunDir() + "/devices/MountTestVolume"; }

  std::filesystem::path folder_;
  std::string image_;
  std::unique_ptr<HostProcess> host_;
};

}  // namespace

TEST_P(DriveMount, AUserWritesThroughTheLetterAndTheVolumeStaysClean) {
  ASSERT_TRUE(Letter(kAssignLetter, 'R', false));
  const std::string drive = Drive('R');
  ASSERT_TRUE(IsMountPoint(drive)) << drive;
  ExpectDriverIsNarrowed(drive);

  // What programs see of the drive.
  EXPECT_EQ(GetLogicalDrives() & ((1u << ('R' - 'A')) | (1u << ('C' - 'A'))), (1u << ('R' - 'A')) | (1u << ('C' - 'A')));
  char16_t name[16] = {};
  ASSERT_TRUE(GetVolumeInformationW(u"R:\\", nullptr, 0, nullptr, nullptr, nullptr, name, 16));
  EXPECT_EQ(std::u16string(name), std::u16string(GetParam().fileSystemName, GetParam().fileSystemName + std::strlen(GetParam().fileSystemName)));
  std::uint64_t available = 0;
  std::uint64_t total = 0;
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"R:", &available, &total, nullptr));
  // fusefat answers no file-system statistics: its sizes read as zero.
  const bool sized = std::string(GetParam().name) != "Fat32";
  if (sized) {
    EXPECT_GT(total, 32u << 20);
    EXPECT_LE(total, 64u << 20);
    EXPECT_LE(available, total);
  }

  static std::string root;
  root = drive;
  EXPECT_EQ(RunAsUser(kUserA, kUserA, [](void*) { return WriteAndReadTree(root); }, nullptr), 0);
  std::uint64_t availableAfter = 0;
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"R:", &availableAfter, nullptr, nullptr));
  if (sized) {
    EXPECT_LT(availableAfter, available);
  }

  // Folders made below the volume's name appear on the mount; compression is NTFS's alone.
  EXPECT_TRUE(Control(kMakeFolder, nullptr, 0));
  EXPECT_TRUE(std::filesystem::is_directory(drive + "/made"));
  EXPECT_EQ(Control(kCompressRoot, nullptr, 0), std::string(GetParam().name) == "Ntfs");
  if (std::string(GetParam().name) == "Ntfs") {
    std::uint8_t attributes[4] = {};
    ASSERT_EQ(getxattr(drive.c_str(), "system.ntfs_attrib", attributes, 4), 4);
    EXPECT_TRUE(attributes[1] & 0x08) << "the root must carry the compressed attribute";
  }

  // The lock waits for every file on the mount to be closed.
  const int held = open((drive + "/docs/deep/file3.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  EXPECT_FALSE(FsControl(kFsctlLockVolume));
  close(held);
  EXPECT_TRUE(FsControl(kFsctlLockVolume));
  EXPECT_TRUE(FsControl(kFsctlUnlockVolume));
  // After a flush the volume alone holds a sound file system with the files, while mounted.
  EXPECT_TRUE(Control(kFlush, nullptr, 0));
  if (*GetParam().fsck) {
    const std::string snapshot = (folder_ / "snapshot.img").string();
    std::filesystem::copy_file(DeviceFile(), snapshot, std::filesystem::copy_options::overwrite_existing);
    if (std::string(GetParam().name) == "Fat32") {
      // A mounted FAT32 carries its "in use" mark (the clean bit 27 of the second table
      // entry is clear): the copy is taken while mounted, so the mark is set before the check.
      std::fstream image(snapshot, std::ios::in | std::ios::out | std::ios::binary);
      std::uint8_t boot[40] = {};
      image.read(reinterpret_cast<char*>(boot), sizeof boot);
      const std::streamoff sectorBytes = boot[11] | boot[12] << 8;
      const std::streamoff tableBytes = (boot[36] | boot[37] << 8 | boot[38] << 16) * sectorBytes;
      for (int table = 0; table < boot[16]; ++table) {
        const std::streamoff entry = (boot[14] | boot[15] << 8) * sectorBytes + table * tableBytes + 4 + 3;
        image.seekg(entry);
        const int high = image.get();
        image.seekp(entry);
        image.put(static_cast<char>(high | 0x08));
      }
    }
    EXPECT_EQ(Shell(std::string(GetParam().fsck) + " " + snapshot), 0) << "flushed volume is not clean";
  }

  ASSERT_TRUE(Letter(kRemoveLetter, 'R', false));
  EXPECT_FALSE(IsMountPoint(drive));
  EXPECT_EQ(GetLogicalDrives() & (1u << ('R' - 'A')), 0u);
  if (*GetParam().fsck) {
    EXPECT_EQ(Shell(std::string(GetParam().fsck) + " " + DeviceFile()), 0);
  }
  // Mounted again under another letter, the files are there.
  ASSERT_TRUE(Letter(kAssignLetter, 'T', false));
  ASSERT_TRUE(IsMountPoint(Drive('T')));
  std::ifstream in(Drive('T') + "/docs/deep/file19.txt", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), std::string(1000 + 19 * 333, 't'));
  in.close();
  // A dismount without the lock detaches the tree at once; an open file stays readable.
  const int open = ::open((Drive('T') + "/docs/deep/file2.txt").c_str(), O_RDONLY);
  ASSERT_GE(open, 0);
  EXPECT_TRUE(FsControl(kFsctlDismountVolume));
  EXPECT_FALSE(IsMountPoint(Drive('T')));
  char first = 0;
  EXPECT_EQ(read(open, &first, 1), 1);
  EXPECT_EQ(first, 'c');
  close(open);
  ASSERT_TRUE(Letter(kRemoveLetter, 'T', false));
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, DriveMount,
    ::testing::Values(FileSystemCase{"Fat32", "FAT32", "mkfs.fat -F 32 -n QVTEST %s", "fsck.fat -n"},
                      FileSystemCase{"ExFat", "exFAT", "mkfs.exfat -L QVTEST %s", "fsck.exfat -n"},
                      FileSystemCase{"Ntfs", "NTFS", "mkntfs -F -Q -q -L QVTEST %s", ""}),
    [](const ::testing::TestParamInfo<FileSystemCase>& info) { return std::string(info.param.name); });

using SessionDrive = DriveMount;

TEST_P(SessionDrive, ASessionLetterIsClosedToOthersAndEndsWithItsLogon) {
  std::uint64_t auditSession = 0;
  std::ifstream("/proc/self/sessionid") >> auditSession;
  if (auditSession != 0xFFFFFFFF) GTEST_SKIP() << "logins are audited here: the test's users share its session";
  // User A gives the volume a letter for its own logon session and writes there.
  const int made = RunAsUser(kUserA, kUserA, [](void*) { return Letter(kAssignLetter, 'S', true) ? 0 : 1; }, nullptr);
  ASSERT_EQ(made, 0);
  std::string sessionDir;
  for (const auto& entry : std::filesystem::directory_iterator(host_->RunDir() + "/sessions")) {
    sessionDir = entry.path().string();
  }
  ASSERT_FALSE(sessionDir.empty());
  const std::string drive = sessionDir + "/S";
  ASSERT_TRUE(IsMountPoint(drive));
  ExpectDriverIsNarrowed(drive);
  struct stat st {};
  ASSERT_EQ(stat(sessionDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUserA);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(Drive('S')));

  static std::string root;
  root = drive;
  EXPECT_EQ(RunAsUser(kUserA, kUserA, [](void*) { return WriteAndReadTree(root); }, nullptr), 0);
  static std::string deviceFile;
  deviceFile = DeviceFile();
  const int other = RunAsUser(
      kUserB, kUserB,
      [](void*) {
        const bool sees = access((root + "/docs").c_str(), F_OK) == 0;
        const int fd = open(deviceFile.c_str(), O_RDONLY);
        if (fd >= 0) close(fd);
        return sees || fd >= 0 ? 1 : 0;
      },
      nullptr);
  EXPECT_EQ(other, 0) << "another user must neither see the session's drive nor open its device";

  // A's processes are gone: the host ends the logon session, and its letter with it.
  EXPECT_TRUE(Eventually([&] { return !IsMountPoint(drive); }, 10));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SessionDrive,
                         ::testing::Values(FileSystemCase{"ExFat", "exFAT", "mkfs.exfat -L QVTEST %s", "fsck.exfat -n"}),
                         [](const ::testing::TestParamInfo<FileSystemCase>& info) { return std::string(info.param.name); });

TEST(FileSystemRecognition, BootSectorsOfEachKind) {
  std::uint8_t sector[512] = {};
  EXPECT_EQ(RecogniseFileSystem(sector, sizeof sector), FileSystemKind::Raw);
  std::memcpy(sector + 3, "NTFS    ", 8);
  EXPECT_EQ(RecogniseFileSystem(sector, sizeof sector), FileSystemKind::Ntfs);
  std::memcpy(sector + 3, "EXFAT   ", 8);
  EXPECT_EQ(RecogniseFileSystem(sector, sizeof sector), FileSystemKind::ExFat);
  std::memcpy(sector + 3, "MSWIN4.1", 8);
  sector[0] = 0xEB;
  sector[11] = 0x00;  // 512 bytes per sector
  sector[12] = 0x02;
  sector[13] = 8;
  sector[14] = 32;
  sector[16] = 2;
  sector[36] = 0x10;  // 32-bit table size, no root entries, no 16-bit table size
  sector[510] = 0x55;
  sector[511] = 0xAA;
  EXPECT_EQ(RecogniseFileSystem(sector, sizeof sector), FileSystemKind::Fat32);
  sector[17] = 0x00;
  sector[18] = 0x02;  // 512 root entries
  sector[22] = 0x20;  // 16-bit table size
  EXPECT_EQ(RecogniseFileSystem(sector, sizeof sector), FileSystemKind::Fat);
  EXPECT_STREQ(FileSystemName(FileSystemKind::Fat), "FAT");
  sector[13] = 3;  // not a power of two
  EXPECT_EQ(RecogniseFileSystem(sector, sizeof sector), FileSystemKind::Raw);
}
