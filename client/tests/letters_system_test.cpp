// Drive letters end to end: libmvol against a real host, real file-system drivers behind
// the letters, and users of their own that the test creates and runs as.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/mvol.h"
#include "platform/user/win32.h"
#include "tests/support/host_process.h"
#include "tests/support/drive_wait.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kFileSystemFat32 = 2;
constexpr uint32_t kFileSystemNtfs = 3;
constexpr uint32_t kFileSystemExFat = 4;
constexpr uint32_t kHasLetter = 0x400;
constexpr const char* kLabel = "QVLETTERS";
constexpr const char* kChildVariable = "QV_LETTERS_CHILD";

// ---- What the test's users run: this program again, told what to do by its environment ------

std::string Argument(int index) {
  const char* value = std::getenv(("QV_LETTERS_ARG" + std::to_string(index)).c_str());
  return value ? value : "";
}

// Writes a tree of files under root and reads it back; 0 when everything came back.
int WriteAndReadTree(const std::string& root) {
  std::error_code error;
  std::filesystem::create_directories(root + "/tree/a/b", error);
  if (error) return 10;
  for (int i = 0; i < 40; ++i) {
    const std::string folder = root + (i % 2 ? "/tree/a/b" : "/tree");
    std::ofstream out(folder + "/file" + std::to_string(i), std::ios::binary);
    out << std::string(3000 + i * 4099, static_cast<char>('A' + i % 26));
    if (!out) return 11;
  }
  for (int i = 0; i < 40; ++i) {
    const std::string folder = root + (i % 2 ? "/tree/a/b" : "/tree");
    std::ifstream in(folder + "/file" + std::to_string(i), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (content.str() != std::string(3000 + i * 4099, static_cast<char>('A' + i % 26))) return 12;
  }
  return 0;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Arguments: drive folder, letter, file-system name, "sized" when the driver reports sizes.
int ChildTree() {
  const int written = WriteAndReadTree(Argument(1));
  if (written) return written;
  const std::u16string root = Wide(Argument(2) + ":\\");
  char16_t label[64] = {};
  char16_t fileSystem[16] = {};
  if (!GetVolumeInformationW(root.c_str(), label, 64, nullptr, nullptr, nullptr, fileSystem, 16)) return 20;
  if (std::u16string(label) != Wide(kLabel)) return 21;
  if (std::u16string(fileSystem) != Wide(Argument(3))) return 22;
  std::uint64_t available = 0;
  std::uint64_t total = 0;
  if (!GetDiskFreeSpaceExW(root.c_str(), &available, &total, nullptr)) return 23;
  if (Argument(4) == "sized" && (total == 0 || available == 0 || available > total)) return 24;
  return 0;
}

void IgnoreEvents(uint64_t, uint32_t) {}

// Arguments: volume handle, letter, run folder, signal file. Gives the volume a letter for
// this logon session, writes a tree there, marks it done and stays until signalled.
int ChildSessionLetter() {
  if (!MvolInitialize(&IgnoreEvents)) return 30;
  const uint64_t handle = std::stoull(Argument(1));
  const char letter = Argument(2)[0];
  if (!MvolCreateLinkEx(handle, 0, -1, static_cast<MVOL_WCHAR>(letter), nullptr, 0, 1, 0)) return 31;
  std::uint64_t logonId = 0;
  if (!GetTokenLogonId(&logonId)) return 32;
  char session[32];
  std::snprintf(session, sizeof session, "%08X-%08X", static_cast<unsigned>(logonId >> 32),
                static_cast<unsigned>(logonId));
  const std::string drive = Argument(3) + "/sessions/" + session + "/" + letter;
  if (const int written = WriteAndReadTree(drive)) return written;
  if (!(GetLogicalDrives() & (1u << (letter - 'A')))) return 33;
  std::ofstream(drive + "/done") << "done";
  for (int i = 0; i < 1200 && !std::filesystem::exists(Argument(4)); ++i) usleep(50000);
  return 0;
}

// Arguments: letter, device file, another user's session drive. None of them may be reachable.
int ChildOtherUser() {
  const char letter = Argument(1)[0];
  if (GetLogicalDrives() & (1u << (letter - 'A'))) return 40;
  const int fd = open(Argument(2).c_str(), O_RDONLY);
  if (fd >= 0) {
    close(fd);
    return 41;
  }
  if (access((Argument(3) + "/tree").c_str(), F_OK) == 0) return 42;
  return 0;
}

// Each 4 KiB block of a stress file carries its slot, generation and block number.
constexpr std::size_t kBlock = 4096;
void FillBlock(char* block, unsigned slot, unsigned generation, unsigned index) {
  std::snprintf(block, kBlock, "%u:%u:%u:", slot, generation, index);
  const std::size_t head = std::strlen(block);
  std::memset(block + head, static_cast<char>('a' + (slot + generation + index) % 26), kBlock - head);
}

// Arguments: folder, stop file. Reads the stress files until told to stop; a file must
// hold one generation, whole blocks, in order. Returns the number of bad files read.
int ChildReader() {
  int bad = 0;
  std::vector<char> buffer(kBlock);
  std::vector<char> expected(kBlock);
  while (!std::filesystem::exists(Argument(2))) {
    for (const auto& entry : std::filesystem::directory_iterator(Argument(1))) {
      if (entry.path().extension() != ".dat") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      unsigned slot = 0, generation = 0, index = 0;
      for (unsigned block = 0; in.read(buffer.data(), kBlock); ++block) {
        if (std::sscanf(buffer.data(), "%u:%u:%u:", &slot, &generation, &index) != 3 || index != block) {
          ++bad;
          break;
        }
        FillBlock(expected.data(), slot, generation, index);
        if (buffer != expected) {
          ++bad;
          break;
        }
      }
    }
  }
  return bad;
}

// Runs before the tests: a child started by the test does its part and ends.
const bool childDone = [] {
  const char* action = std::getenv(kChildVariable);
  if (!action) return false;
  const std::string what = action;
  int code = 99;
  if (what == "tree") code = ChildTree();
  if (what == "session") code = ChildSessionLetter();
  if (what == "other") code = ChildOtherUser();
  if (what == "reader") code = ChildReader();
  std::fflush(nullptr);
  _exit(code);
}();

// Starts this program as the user with an action and its arguments.
pid_t Spawn(uid_t uid, gid_t gid, const std::string& action, const std::vector<std::string>& arguments) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
  setenv(kChildVariable, action.c_str(), 1);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    setenv(("QV_LETTERS_ARG" + std::to_string(i + 1)).c_str(), arguments[i].c_str(), 1);
  }
  char* const argv[] = {const_cast<char*>("letters_child"), nullptr};
  execv("/proc/self/exe", argv);
  _exit(127);
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunChild(uid_t uid, const std::string& action, const std::vector<std::string>& arguments) {
  return Wait(Spawn(uid, uid, action, arguments));
}

// ---- The host, the library and the users -----------------------------------------------------------

struct Events {
  std::mutex lock;
  std::condition_variable arrived;
  std::map<std::pair<uint64_t, uint32_t>, int> seen;

  int Count(uint64_t handle, uint32_t event) {
    std::lock_guard guard(lock);
    return seen[{handle, event}];
  }
  bool WaitFor(uint64_t handle, uint32_t event, int count = 1, int seconds = 60) {
    std::unique_lock guard(lock);
    return arrived.wait_for(guard, std::chrono::seconds(seconds), [&] { return seen[{handle, event}] >= count; });
  }
};
Events* events = new Events();

void Record(uint64_t handle, uint32_t event) {
  std::lock_guard guard(events->lock);
  ++events->seen[{handle, event}];
  events->arrived.notify_all();
}

HostProcess* host = nullptr;

// A user of the test's own, removed at the end.
struct TestUser {
  std::string name;
  uid_t uid = 0;
};
std::vector<TestUser> users;

bool MakeUser(const std::string& name, TestUser* user) {
  std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
  if (std::system(("useradd --system --no-create-home --shell /usr/sbin/nologin " + name + " >/dev/null 2>&1").c_str()) != 0) {
    return false;
  }
  const passwd* entry = getpwnam(name.c_str());
  if (!entry) return false;
  *user = {name, entry->pw_uid};
  users.push_back(*user);
  return true;
}

class LetterHost : public ::testing::Environment {
 public:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run the host and act for other users";
    host = new HostProcess();
    std::string error;
    ASSERT_TRUE(host->Start(&error)) << error;
    // The users must reach the drives below the run folder.
    for (std::filesystem::path p = host->RunDir(); p != p.root_path(); p = p.parent_path()) {
      if (p == std::filesystem::temp_directory_path()) break;
      chmod(p.c_str(), 0755);
    }
    ASSERT_TRUE(MvolInitialize(&Record)) << MvolGetErrorCode();
  }
  void TearDown() override {
    if (host) host->Stop();
    for (const TestUser& user : users) std::system(("userdel " + user.name + " >/dev/null 2>&1").c_str());
  }
};
const auto* environment = ::testing::AddGlobalTestEnvironment(new LetterHost);

// Runs a command; its output goes to *output.
int Shell(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) *output += buffer;
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint64_t CreateVolume(uint64_t size, uint32_t fileSystem) {
  VV_MOUNT_INFORMATION mount{};
  EXPECT_TRUE(MvolCreateMemoryVolumeEx(MVOL_ALG_NULL, size, nullptr, nullptr, 0, 0, fileSystem, 0, kLabel, &mount))
      << MvolGetErrorCode();
  EXPECT_EQ(+mount.Status, 0u);
  return mount.VolumeHandle;
}

uint32_t StateOf(uint64_t handle) {
  VV_VOLUME_INFORMATION info{};
  EXPECT_TRUE(MvolQueryVolumeInformation(handle, &info));
  return info.State;
}

std::string DeviceFile(uint64_t handle) {
  MVOL_WCHAR* name = nullptr;
  EXPECT_TRUE(MvolGetDeviceName(handle, &name));
  std::string text;
  for (const MVOL_WCHAR* c = name; c && *c; ++c) text += static_cast<char>(*c);
  MvolFree(&name);
  return host->RunDir() + "/devices/" + text.substr(text.rfind('\\') + 1);
}

std::string Drive(char letter) { return host->RunDir() + "/drives/" + letter; }

// Gives the volume a letter and waits for its event: the library learns from the event
// that the volume has a letter, which deleting the link later relies on.
bool Link(uint64_t handle, char16_t letter, bool sessionOnly = false) {
  const int before = events->Count(handle, MVOL_EVENT_LETTERS);
  if (!MvolCreateLinkEx(handle, 0, -1, letter, nullptr, 0, sessionOnly, 0)) {
    ADD_FAILURE() << "letter " << static_cast<char>(letter) << ": " << MvolGetErrorCode();
    return false;
  }
  return events->WaitFor(handle, MVOL_EVENT_LETTERS, before + 1);
}

// Deletes the letter and waits for its event, so that the next letter's event is its own.
bool Unlink(uint64_t handle) {
  const int before = events->Count(handle, MVOL_EVENT_LETTERS);
  if (!MvolDeleteLink(handle, -1)) {
    ADD_FAILURE() << "delete link: " << MvolGetErrorCode();
    return false;
  }
  return events->WaitFor(handle, MVOL_EVENT_LETTERS, before + 1);
}

class Letters : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!host) GTEST_SKIP() << "no host";
  }
};

struct DriveCase {
  const char* name;
  uint32_t fileSystem;
  const char* fileSystemName;
  bool sized;        // fusefat reports no sizes
  const char* fsck;  // empty: no checker on this machine for the kind
};

class LetterDrive : public Letters, public ::testing::WithParamInterface<DriveCase> {};

TEST_P(LetterDrive, AUserWritesThroughTheLetterAndUnmountWaitsForOpenFiles) {
  const DriveCase& c = GetParam();
  TestUser user;
  ASSERT_TRUE(MakeUser(std::string("qvlet") + c.name, &user));
  const uint64_t handle = CreateVolume(256 * kMiB, c.fileSystem);
  ASSERT_TRUE(Link(handle, u'R'));
  EXPECT_TRUE(StateOf(handle) & kHasLetter);
  ASSERT_TRUE(IsMountPoint(Drive('R')));
  EXPECT_TRUE(MvolIsLetterUsed(u'R'));
  EXPECT_EQ(RunChild(user.uid, "tree", {Drive('R'), "R", c.fileSystemName, c.sized ? "sized" : ""}), 0);

  // R held by this volume: another volume cannot have it, and keeps no letter.
  const uint64_t other = CreateVolume(16 * kMiB, 0);
  EXPECT_FALSE(MvolCreateLinkEx(other, 1, -1, u'R', nullptr, 0, 0, 1));
  EXPECT_EQ(MvolGetErrorCode(), RtlNtStatusToDosError(static_cast<std::int32_t>(0xC0000035)));
  EXPECT_FALSE(StateOf(other) & kHasLetter);
  ASSERT_TRUE(MvolUnmount(other, 0)) << MvolGetErrorCode();
  EXPECT_TRUE(IsMountPoint(Drive('R')));

  // An open file keeps the volume from being unmounted without force.
  {
    std::ifstream open(Drive('R') + "/tree/file0", std::ios::binary);
    ASSERT_TRUE(open.is_open());
    EXPECT_FALSE(MvolUnmountEx(handle, 0, 0));
    EXPECT_EQ(MvolGetErrorCode(), RtlNtStatusToDosError(static_cast<std::int32_t>(0xC0000184)));
    EXPECT_TRUE(StateOf(handle) & kHasLetter);
    EXPECT_TRUE(IsMountPoint(Drive('R')));
  }
  // Without the letter the file system is unmounted and left clean on the volume.
  ASSERT_TRUE(Unlink(handle));
  EXPECT_FALSE(IsMountPoint(Drive('R')));
  EXPECT_FALSE(MvolIsLetterUsed(u'R'));
  if (*c.fsck) {
    // Without a letter the device is open to the logon session of its last session-only
    // letter alone: the test's own, made and removed for the check.
    ASSERT_TRUE(Link(handle, u'V', true));
    ASSERT_TRUE(Unlink(handle));
    const std::string device = DeviceFile(handle);
    std::string report;
    EXPECT_EQ(Shell(std::string(c.fsck) + " " + device, &report), 0) << report;
  }

  // Mounted again, a forced unmount goes ahead past an open file and frees the volume
  // once that file is closed.
  ASSERT_TRUE(Link(handle, u'R'));
  ASSERT_TRUE(IsMountPoint(Drive('R')));
  std::ifstream kept(Drive('R') + "/tree/a/b/file1", std::ios::binary);
  ASSERT_TRUE(kept.is_open());
  ASSERT_TRUE(MvolUnmountEx(handle, 1, 1)) << MvolGetErrorCode();
  EXPECT_FALSE(IsMountPoint(Drive('R')));
  char first = 0;
  kept.read(&first, 1);
  EXPECT_EQ(first, 'B');
  kept.close();
  EXPECT_TRUE(events->WaitFor(handle, MVOL_EVENT_DESTROYED));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, LetterDrive,
                         ::testing::Values(DriveCase{"Ntfs", kFileSystemNtfs, "NTFS", true, ""},
                                           DriveCase{"ExFat", kFileSystemExFat, "exFAT", true, "fsck.exfat -n"},
                                           DriveCase{"Fat32", kFileSystemFat32, "FAT32", false, "fsck.fat -n"}),
                         [](const ::testing::TestParamInfo<DriveCase>& info) { return std::string(info.param.name); });

// The names created in a watched folder since the last call, one per line.
std::string NamesCreated(int watch) {
  std::string names;
  alignas(inotify_event) char buffer[4096];
  ssize_t length;
  while ((length = read(watch, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len) names += std::string(event->name) + "\n";
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return names;
}

TEST_F(Letters, ASessionLetterIsClosedToOthersAndGoesWithItsLogonSession) {
  std::uint64_t auditSession = 0;
  std::ifstream("/proc/self/sessionid") >> auditSession;
  if (auditSession != 0xFFFFFFFF) GTEST_SKIP() << "logins are audited here: the test's users share its logon session";
  TestUser a;
  TestUser b;
  ASSERT_TRUE(MakeUser("qvletsessa", &a));
  ASSERT_TRUE(MakeUser("qvletsessb", &b));
  const uint64_t handle = CreateVolume(64 * kMiB, kFileSystemExFat);
  const std::string signals = std::filesystem::temp_directory_path() / ("qvletters-" + std::to_string(getpid()));
  std::filesystem::create_directories(signals);
  chmod(signals.c_str(), 0777);
  const std::string leave = signals + "/leave";

  // The engine first checks the letter under its global name; that name is never mounted,
  // where every user could open the drive.
  const int globalDrives = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(globalDrives, (host->RunDir() + "/drives").c_str(), IN_CREATE), 0);
  const int lettersBefore = events->Count(handle, MVOL_EVENT_LETTERS);
  const pid_t owner = Spawn(a.uid, a.uid, "session", {std::to_string(handle), "S", host->RunDir(), leave});
  char session[32];
  std::snprintf(session, sizeof session, "%08X-%08X", 2u, static_cast<unsigned>(a.uid));
  const std::string drive = host->RunDir() + "/sessions/" + session + "/S";
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(drive + "/done"); }, 60)) << drive;
  EXPECT_TRUE(IsMountPoint(drive));
  EXPECT_FALSE(std::filesystem::exists(Drive('S')));
  EXPECT_EQ(NamesCreated(globalDrives), "");
  close(globalDrives);
  EXPECT_TRUE(events->WaitFor(handle, MVOL_EVENT_LETTERS, lettersBefore + 1));

  EXPECT_EQ(RunChild(b.uid, "other", {"S", DeviceFile(handle), drive}), 0)
      << "another user must neither see the letter nor open the volume's device";

  // A's last process ends: so does its logon session, and its letter with it.
  std::ofstream(leave) << "leave";
  EXPECT_EQ(Wait(owner), 0);
  EXPECT_TRUE(events->WaitFor(handle, MVOL_EVENT_LETTERS, lettersBefore + 2));
  EXPECT_TRUE(Eventually([&] { return !IsMountPoint(drive); }));
  EXPECT_FALSE(StateOf(handle) & kHasLetter);
  ASSERT_TRUE(MvolUnmount(handle, 0)) << MvolGetErrorCode();
  EXPECT_TRUE(events->WaitFor(handle, MVOL_EVENT_DESTROYED));
  std::filesystem::remove_all(signals);
}

// Saves the volume with its file system flushed first, unmounts it, and loads the image into
// a new volume with the letter L; 0 on failure.
uint64_t SaveUnmountAndLoad(uint64_t handle, const std::string& image) {
  // Still mounted: what the driver holds reaches the volume before the save reads it.
  if (!MvolSaveImageEx(handle, 1, Wide(image).c_str())) {
    ADD_FAILURE() << "save: " << MvolGetErrorCode();
    return 0;
  }
  if (!MvolUnmountEx(handle, 0, 0)) {
    ADD_FAILURE() << "unmount: " << MvolGetErrorCode();
    return 0;
  }
  if (!events->WaitFor(handle, MVOL_EVENT_DESTROYED)) return 0;
  VV_MOUNT_INFORMATION mount{};
  if (!MvolCreateMemoryVolumeEx(MVOL_ALG_NULL, 0, Wide(image).c_str(), nullptr, 0, 0, 0, 0, nullptr, &mount) ||
      mount.Status != 0 || mount.OpenImageResult != 0) {
    ADD_FAILURE() << "load: " << MvolGetErrorCode() << " " << mount.Status << " " << mount.OpenImageResult;
    return 0;
  }
  return Link(mount.VolumeHandle, u'L') ? mount.VolumeHandle : 0;
}

TEST_F(Letters, ASaveWithTheFileSystemFlushedFirstLoadsIntoANewVolumeWithTheFiles) {
  const uint64_t handle = CreateVolume(64 * kMiB, kFileSystemNtfs);
  ASSERT_TRUE(Link(handle, u'R'));
  ASSERT_EQ(WriteAndReadTree(Drive('R')), 0);
  const std::string image = std::filesystem::temp_directory_path() / ("qvletters-" + std::to_string(getpid()) + ".img");
  std::filesystem::remove(image);
  const uint64_t loaded = SaveUnmountAndLoad(handle, image);
  ASSERT_NE(loaded, 0u);
  std::ifstream in(Drive('L') + "/tree/a/b/file39", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), std::string(3000 + 39 * 4099, static_cast<char>('A' + 39 % 26)));
  in.close();
  ASSERT_TRUE(MvolUnmountEx(loaded, 0, 0)) << MvolGetErrorCode();
  EXPECT_TRUE(events->WaitFor(loaded, MVOL_EVENT_DESTROYED));
  std::filesystem::remove(image);
}

// A save refuses the volume's writes while it reads the volume. The driver's block device
// writes back its cache at each sync, so some of those writes meet a running save.
TEST_F(Letters, WritesTheDriverPushesDuringSavesAreKept) {
  const uint64_t handle = CreateVolume(64 * kMiB, kFileSystemExFat);
  ASSERT_TRUE(Link(handle, u'S'));
  const std::string folder = Drive('S');
  const std::string image = std::filesystem::temp_directory_path() / ("qvsaving-" + std::to_string(getpid()) + ".img");
  std::filesystem::remove(image);
  std::atomic<bool> writing{true};
  auto saver = std::async(std::launch::async, [&] {
    int saves = 0;
    while (writing.load()) {
      if (!MvolSaveImageEx(handle, 0, Wide(image).c_str())) return -static_cast<int>(MvolGetErrorCode());
      ++saves;
    }
    return saves;
  });
  constexpr int kFiles = 150;
  const auto content = [](int i) { return std::string(20000 + 97 * i, static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(folder + "/f" + std::to_string(i), std::ios::binary) << content(i);
    sync();
  }
  writing = false;
  EXPECT_GT(saver.get(), 0);
  const uint64_t loaded = SaveUnmountAndLoad(handle, image);
  ASSERT_NE(loaded, 0u);
  int damaged = 0;
  for (int i = 0; i < kFiles; ++i) {
    std::ifstream in(Drive('L') + "/f" + std::to_string(i), std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    if (read.str() != content(i)) ++damaged;
  }
  EXPECT_EQ(damaged, 0) << "files lost or damaged in the saved image";
  ASSERT_TRUE(MvolUnmountEx(loaded, 0, 0)) << MvolGetErrorCode();
  EXPECT_TRUE(events->WaitFor(loaded, MVOL_EVENT_DESTROYED));
  std::filesystem::remove(image);
}

TEST_F(Letters, OverwritingTwiceTheVolumeWhileAnotherProcessReadsNeitherHangsNorCorrupts) {
  constexpr uint64_t kVolume = 64 * kMiB;
  constexpr unsigned kSlots = 6;
  constexpr unsigned kFileBlocks = (4 * kMiB) / kBlock;
  const uint64_t handle = CreateVolume(kVolume, kFileSystemExFat);
  ASSERT_TRUE(Link(handle, u'W'));
  const std::string folder = Drive('W');
  ASSERT_TRUE(IsMountPoint(folder));
  const std::string stop = folder + "/stop";
  const pid_t reader = Spawn(0, 0, "reader", {folder, stop});

  auto writer = std::async(std::launch::async, [&] {
    std::vector<char> block(kBlock);
    uint64_t written = 0;
    for (unsigned generation = 0; written < 2 * kVolume; ++generation) {
      for (unsigned slot = 0; slot < kSlots && written < 2 * kVolume; ++slot) {
        const std::string temporary = folder + "/slot" + std::to_string(slot) + ".tmp";
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (unsigned i = 0; i < kFileBlocks; ++i) {
          FillBlock(block.data(), slot, generation, i);
          out.write(block.data(), kBlock);
        }
        out.close();
        if (!out) return false;
        std::filesystem::rename(temporary, folder + "/slot" + std::to_string(slot) + ".dat");
        written += kFileBlocks * kBlock;
      }
    }
    return true;
  });
  const bool finished = writer.wait_for(std::chrono::minutes(5)) == std::future_status::ready;
  std::ofstream(stop) << "stop";
  if (!finished) {
    kill(reader, SIGKILL);
    FAIL() << "writing through the mount hung";
  }
  EXPECT_TRUE(writer.get());
  auto readerDone = std::async(std::launch::async, [&] { return Wait(reader); });
  ASSERT_EQ(readerDone.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "the reader hung";
  EXPECT_EQ(readerDone.get(), 0) << "the reader saw damaged files";
  ASSERT_TRUE(MvolUnmountEx(handle, 0, 0)) << MvolGetErrorCode();
  EXPECT_TRUE(events->WaitFor(handle, MVOL_EVENT_DESTROYED));
}

}  // namespace
