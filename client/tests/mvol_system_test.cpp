// libmvol against a real host with the engine loaded: one host and one library instance
// for the whole program, as a process has.
#include "client/mvol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/ioctl.h"
#include "platform/kernel/le.h"
#include "platform/user/win32.h"
#include "tests/support/host_process.h"
#include "tests/support/drive_wait.h"

namespace {

// System tests that drive libmvol against a running host process with the engine driver loaded. A
// global gtest environment starts one host and initializes the library once with FirstRoutine,
// which records every engine event in the shared EventLog; if the engine image is missing, every
// Mvol test skips. Each Mvol test clears the log first and, in TearDown, unmounts whatever is
// still listed and waits for each destroyed event, so the next test starts without volumes. Many
// steps wait for an event before acting, because the library's table is updated from those events.
constexpr uint64_t kMiB = 1 << 20;
// Error codes compared against MvolGetErrorCode; a successful call can still leave
// kAlreadyAssigned behind, and several tests check for that.
constexpr uint32_t kObjectNotFound = 4312;
constexpr uint32_t kAlreadyAssigned = 85;
constexpr uint32_t kInvalidParameter = 87;

// Every event the engine delivered, and for event 2 whether the volume had already left
// the library's table when the routine ran.
struct EventLog {
  std::mutex lock;
  std::condition_variable arrived;
  // A multiset keeps repeated deliveries of the same pair; WaitFor only asks whether at least one
  // is present.
  std::multiset<std::pair<uint64_t, uint32_t>> seen;
  // Result of FirstRoutine's table probe for each handle that reached MVOL_EVENT_DESTROYING.
  std::map<uint64_t, bool> goneAtDestroying;
  // Atomic because SecondRoutine increments it without taking the lock.
  std::atomic<int> secondRoutineCalls{0};

  // Returns false after 30 seconds without the pair; the predicate is checked before the first
  // wait, so an event that came earlier is found at once.
  bool WaitFor(uint64_t handle, uint32_t event) {
    std::unique_lock guard(lock);
    return arrived.wait_for(guard, std::chrono::seconds(30),
                            [&] { return seen.count({handle, event}) > 0; });
  }
};
// Shared by the routine the library calls and by the test bodies, which read it under its mutex.
EventLog* events = new EventLog();

// Event routine registered once in EngineHost::SetUp; records the event and wakes every WaitFor
// caller.
void FirstRoutine(uint64_t handle, uint32_t event) {
  bool gone = false;
  // Deleting the link of a volume without a letter only looks the handle up in the table.
  if (event == MVOL_EVENT_DESTROYING) gone = !MvolDeleteLink(handle, -1) && MvolGetErrorCode() == kObjectNotFound;
  std::lock_guard guard(events->lock);
  events->seen.insert({handle, event});
  if (event == MVOL_EVENT_DESTROYING) events->goneAtDestroying[handle] = gone;
  events->arrived.notify_all();
}

// Registered by a later MvolInitialize; the count must stay 0 because the library keeps its first
// routine.
void SecondRoutine(uint64_t, uint32_t) { events->secondRoutineCalls++; }

std::string EngineImage() { return HostProcess::BinDir() + "/morve.sys"; }

HostProcess* host = nullptr;
bool engineLoaded = false;

// Global environment: runs once before all tests and once after, giving the whole program one host
// and one initialized library.
class EngineHost : public ::testing::Environment {
 public:
  void SetUp() override {
    // The host registers and starts the drivers built beside it.
    host = new HostProcess();
    std::string error;
    ASSERT_TRUE(host->Start(&error)) << error;
    // Without the engine image the library is never initialized, engineLoaded stays false and each
    // Mvol test skips; the HostBroadcasts test still runs against the host.
    if (!std::filesystem::exists(EngineImage())) return;
    ASSERT_TRUE(MvolInitialize(&FirstRoutine)) << MvolGetErrorCode();
    engineLoaded = true;
  }
  void TearDown() override {
    if (host) host->Stop();
  }
};
// Registered during static initialization, before main; gtest owns and deletes the environment.
const auto* environment = ::testing::AddGlobalTestEnvironment(new EngineHost);

class Mvol : public ::testing::Test {
 protected:
  // The skip happens before the log is touched, so skipped tests leave it as it was.
  void SetUp() override {
    if (!engineLoaded) GTEST_SKIP() << "the engine driver " << EngineImage() << " is not built yet";
    // Handles of destroyed volumes come back for new ones: forget the earlier tests' events.
    std::lock_guard guard(events->lock);
    events->seen.clear();
    events->goneAtDestroying.clear();
  }

  // Whatever a test left mounted goes, so the next one starts without volumes.
  void TearDown() override {
    // Nothing was initialized, so there is nothing to unmount.
    if (!engineLoaded) return;
    const auto left = Volumes();
    if (left.empty()) return;
    // The first argument is the same one Remove passes to MvolUnmount; waiting on each destroyed
    // event afterwards keeps a volume from outliving its test.
    EXPECT_TRUE(MvolUnmountAll(1, 0, nullptr)) << MvolGetErrorCode();
    for (const uint64_t handle : left) EXPECT_TRUE(events->WaitFor(handle, MVOL_EVENT_DESTROYED));
  }

  // Uses EXPECT rather than ASSERT so it can return a value; on failure the test goes on with
  // whatever handle the engine wrote, 0 when none.
  uint64_t CreateMemory(uint32_t algorithm, uint64_t size) {
    VV_MOUNT_INFORMATION mount{};
    EXPECT_TRUE(MvolCreateMemoryVolume(algorithm, size, nullptr, nullptr, 0, &mount)) << MvolGetErrorCode();
    EXPECT_EQ(+mount.Status, 0u);
    EXPECT_EQ(+mount.OpenImageResult, 0u);
    EXPECT_NE(+mount.VolumeHandle, 0u);
    return mount.VolumeHandle;
  }

  // Copies the library's array and releases it with MvolFree, which takes the pointer's address; a
  // count of 0 gives an empty vector.
  static std::vector<uint64_t> Volumes() {
    uint32_t count = 0;
    uint64_t* handles = nullptr;
    EXPECT_TRUE(MvolGetVolumes(&count, &handles)) << MvolGetErrorCode();
    std::vector<uint64_t> out(handles, handles + count);
    MvolFree(&handles);
    return out;
  }

  static bool Listed(uint64_t handle) {
    const auto all = Volumes();
    return std::find(all.begin(), all.end(), handle) != all.end();
  }

  // Unmounts and waits until the engine has destroyed the volume.
  static void Remove(uint64_t handle) {
    ASSERT_TRUE(MvolUnmount(handle, 1)) << MvolGetErrorCode();
    EXPECT_TRUE(events->WaitFor(handle, MVOL_EVENT_DESTROYED));
  }

  std::string TempPath(const std::string& name) {
    // One directory per process id, for example mvol-system-4242 under the temp directory, so runs
    // in separate processes do not share files.
    const auto dir = std::filesystem::temp_directory_path() / ("mvol-system-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return (dir / name).string();
  }
};

// Each byte becomes one UTF-16 unit, which is right only for ASCII text such as the temp paths
// these tests build.
std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The image path of a boot-time record as the engine keeps it, behind the label.
std::u16string StoredImagePath(const VV_AUTO_VOLUME_DATA* record) {
  // The path bytes follow the fixed struct and the label, so the label size is the offset past the
  // struct.
  const auto* at = reinterpret_cast<const uint8_t*>(record) + sizeof(VV_AUTO_VOLUME_DATA) + record->VolumeLabelSize;
  std::u16string path;
  // Reads little-endian 16-bit units; i + 1 < size drops an odd trailing byte. A 24-byte path
  // gives 12 characters.
  for (uint16_t i = 0; i + 1 < record->ImageFilePathSize; i += 2) path += static_cast<char16_t>(le::Get16(at + i));
  return path;
}

TEST_F(Mvol, InitializeAgainKeepsTheFirstRoutineAndTheConnection) {
  // A second initialization succeeds but keeps FirstRoutine; one with a null routine fails.
  EXPECT_TRUE(MvolInitialize(&SecondRoutine));
  EXPECT_FALSE(MvolInitialize(nullptr));
  const uint64_t handle = CreateMemory(MVOL_ALG_NULL, 4 * kMiB);
  EXPECT_TRUE(events->WaitFor(handle, MVOL_EVENT_CREATED));
  // The created event still reached FirstRoutine, so the first connection and routine are in use.
  EXPECT_TRUE(Listed(handle)) << "the connection stays";
  Remove(handle);
  EXPECT_EQ(events->secondRoutineCalls.load(), 0);
}

TEST_F(Mvol, MemoryVolumeQueriesAndProperties) {
  const uint64_t handle = CreateMemory(MVOL_ALG_NULL, 8 * kMiB);
  EXPECT_TRUE(Listed(handle));

  VV_VOLUME_INFORMATION info{};
  ASSERT_TRUE(MvolQueryVolumeInformation(handle, &info));
  // The query succeeded, yet the error code reads kAlreadyAssigned; the test pins that value.
  EXPECT_EQ(MvolGetErrorCode(), kAlreadyAssigned);
  EXPECT_EQ(+info.Handle, handle);
  EXPECT_NE(info.State & VS_MEMORY, 0u);
  EXPECT_EQ(+info.VolumeSize, 8 * kMiB);
  EXPECT_EQ(+info.AlgId, 1u);
  EXPECT_EQ(+info.KeySize, 1u);
  EXPECT_EQ(+info.BlockSize, 1u);
  EXPECT_EQ(+info.Letter, 0);
  // Preset to a non-zero value so the test can tell that the call wrote 0 for a volume without a
  // letter.
  MVOL_WCHAR letter = u'?';
  ASSERT_TRUE(MvolQueryVolumeLetter(handle, &letter));
  EXPECT_EQ(letter, 0);

  MVOL_WCHAR* name = nullptr;
  ASSERT_TRUE(MvolGetDeviceName(handle, &name)) << MvolGetErrorCode();
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(std::u16string(name).starts_with(u"\\Device\\"));
  MvolFree(&name);
  // Preset to a non-null address so the test sees the call write nullptr rather than leave the
  // pointer alone.
  MVOL_WCHAR* path = reinterpret_cast<MVOL_WCHAR*>(&letter);
  ASSERT_TRUE(MvolGetImageFilePath(handle, &path)) << MvolGetErrorCode();
  EXPECT_EQ(path, nullptr) << "a memory volume without image has no path";

  // Setting 3 and then passing 1 as the second argument leaves 2, which fits the second argument
  // clearing bits: 3 with bit value 1 removed is 2.
  ASSERT_TRUE(MvolSetProperties(handle, 3, 0)) << MvolGetErrorCode();
  ASSERT_TRUE(MvolQueryVolumeInformation(handle, &info));
  EXPECT_EQ(+info.Properties, 3u);
  ASSERT_TRUE(MvolSetProperties(handle, 0, 1));
  ASSERT_TRUE(MvolQueryVolumeInformation(handle, &info));
  EXPECT_EQ(+info.Properties, 2u);

  // With 5 where the other tests pass 0x000C0003, the engine refuses the format with
  // kInvalidParameter.
  EXPECT_FALSE(MvolFormatVolume(handle, -1, 0, 5, nullptr));
  EXPECT_EQ(MvolGetErrorCode(), kInvalidParameter);
  Remove(handle);
}

TEST_F(Mvol, QueriesOfUnknownHandlesReachTheEngine) {
  VV_VOLUME_INFORMATION info{};
  // The library does not reject handles missing from its table here; the engine answers with error
  // 6, and handle 0 gets the same answer.
  EXPECT_FALSE(MvolQueryVolumeInformation(0x1234, &info));
  EXPECT_EQ(MvolGetErrorCode(), 6u);
  EXPECT_FALSE(MvolQueryVolumeInformation(0, &info)) << "handle 0 goes to the engine, which refuses it";
  EXPECT_EQ(MvolGetErrorCode(), 6u);
  MVOL_WCHAR* name = nullptr;
  EXPECT_FALSE(MvolGetDeviceName(0x1234, &name));
  EXPECT_EQ(MvolGetErrorCode(), 6u);
  // A failed lookup leaves the output pointer null.
  EXPECT_EQ(name, nullptr);
}

// The engine checks a request's length before its handle: an unknown handle coming back
// as the invalid-handle error shows that the request had the length the engine wants.
TEST_F(Mvol, RequestsWithAHandlePassTheEnginesLengthChecks) {
  // A handle no test creates, so each call gets past the length check and fails only on the
  // handle.
  constexpr uint64_t kUnknown = 0x5A5A5A5A5A5A5A5A;
  MVOL_WCHAR* text = nullptr;
  // The two text calls share one output pointer by reference; each call fails, so nothing needs
  // freeing.
  const std::vector<std::pair<const char*, std::function<MVOL_BOOL()>>> calls = {
      {"SaveImage", [] { return MvolSaveImage(kUnknown, 1); }},
      {"SaveImageEx", [] { return MvolSaveImageEx(kUnknown, 2, u"C:\\tmp\\copy.img"); }},
      {"SetProperties", [] { return MvolSetProperties(kUnknown, 1, 2); }},
      {"SetFlushState", [] { return MvolSetFlushState(kUnknown, 60, 1); }},
      {"FormatVolume", [] { return MvolFormatVolume(kUnknown, -1, 1, 0x000C0003, "LABEL"); }},
      {"GetDeviceName", [&] { return MvolGetDeviceName(kUnknown, &text); }},
      {"GetImageFilePath", [&] { return MvolGetImageFilePath(kUnknown, &text); }},
  };
  for (const auto& [what, call] : calls) {
    EXPECT_FALSE(call()) << what;
    EXPECT_EQ(MvolGetErrorCode(), 6u) << what;
  }
}

// Requests without a handle: the engine carries them out, and the boot-time definitions
// come back as the record helpers read them.
TEST_F(Mvol, RequestsWithoutAHandlePassTheEnginesLengthChecks) {
  const MVOL_WCHAR* folders[] = {u"\\Temp", u"\\Data\\Sub"};
  // Two extra letters passed with an explicit count of 2, not as a terminated string; they come
  // back uppercase.
  const MVOL_WCHAR more[] = {u's', u't'};
  ASSERT_TRUE(MvolAddAutoVolumeEx(u'S', more, 2, 8, 0, 1, 16 * kMiB, 1, "AUTO", u"/tmp/auto.img", folders, 2, 1, 60))
      << MvolGetErrorCode();
  ASSERT_TRUE(MvolAddAutoVolume(u'T', 8, 0, 32 * kMiB, 3, "PLAIN", u"C:\\t.img")) << MvolGetErrorCode();
  PVV_AUTO_VOLUME_DATA first = nullptr;
  uint32_t count = 0;
  ASSERT_TRUE(MvolGetAutoVolumes(&first, &count)) << MvolGetErrorCode();
  ASSERT_EQ(count, 2u);
  std::map<char16_t, PVV_AUTO_VOLUME_DATA> byLetter;
  PVV_AUTO_VOLUME_DATA record = first;
  for (uint32_t i = 0; i < count; ++i) {
    byLetter[record->Letter] = record;
    // Moves to the next record only while another remains, so MvolGetNextAutoVolume is never asked
    // for the one after the last.
    if (i + 1 < count) record = MvolGetNextAutoVolume(record);
  }
  // Both letters must be present before byLetter is indexed; a missing one would insert a null
  // record.
  ASSERT_EQ(byLetter.count(u'S') + byLetter.count(u'T'), 2u);
  const PVV_AUTO_VOLUME_DATA s = byLetter[u'S'];
  EXPECT_EQ(+s->MountFlags, 8u);
  EXPECT_EQ(+s->Properties, 1u);
  EXPECT_EQ(+s->VolumeSize, 16 * kMiB);
  EXPECT_EQ(+s->FileSystemType, 1u);
  EXPECT_EQ(+s->AutoFlushFlags, 1u);
  EXPECT_EQ(+s->AutoFlushPeriod, 60u);
  ASSERT_EQ(+s->AdditionalLetterCount, 2);
  EXPECT_EQ(+s->AdditionalLetters[0], u'S');
  EXPECT_EQ(+s->AdditionalLetters[1], u'T');
  char* label = MvolGetAutoVolumeLabel(s);
  EXPECT_STREQ(label, "AUTO");
  MvolFree(&label);
  MVOL_WCHAR* path = MvolGetAutoVolumeImagePath(s);
  ASSERT_NE(path, nullptr);
  // The helper hands back the path without the prefix the engine stores in front of it.
  EXPECT_EQ(std::u16string(path), u"/tmp/auto.img") << "stored as \\??\\/tmp/auto.img";
  MvolFree(&path);
  MVOL_WCHAR** list = nullptr;
  uint32_t folderCount = 0;
  ASSERT_TRUE(MvolGetInitialFolders(s, &list, &folderCount));
  ASSERT_EQ(folderCount, 2u);
  EXPECT_EQ(std::u16string(list[0]), u"\\Temp");
  EXPECT_EQ(std::u16string(list[1]), u"\\Data\\Sub");
  MvolFree(&list);
  const PVV_AUTO_VOLUME_DATA t = byLetter[u'T'];
  path = MvolGetAutoVolumeImagePath(t);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::u16string(path), u"C:\\t.img");
  MvolFree(&path);
  EXPECT_EQ(MvolGetAutoVolumeSize(t), 95u + 5 + 2 * 12);
  // Paths without a leading backslash reach the engine with the NT prefix in front.
  EXPECT_EQ(StoredImagePath(t), u"\\??\\C:\\t.img");
  EXPECT_EQ(StoredImagePath(s), u"\\??\\/tmp/auto.img");
  MvolFree(&first);

  // Deleting by lowercase s removes the definition stored as S; the second call finds nothing and
  // still succeeds.
  ASSERT_TRUE(MvolDeleteAutoVolume(u's')) << MvolGetErrorCode();
  ASSERT_TRUE(MvolDeleteAutoVolume(u'S')) << "a letter without definition is no failure";
  ASSERT_TRUE(MvolGetAutoVolumes(&first, &count));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(+first->Letter, u'T');
  MvolFree(&first);
  ASSERT_TRUE(MvolDeleteAllAutoVolumes()) << MvolGetErrorCode();
  ASSERT_TRUE(MvolGetAutoVolumes(&first, &count));
  EXPECT_EQ(count, 0u);
  MvolFree(&first);

  const std::string image = TempPath("length.img");
  // Creating an encrypted image with a password passes the engine's length checks as well; the
  // file appears on the host's disk.
  ASSERT_TRUE(MvolCreateImage(Utf16(image).c_str(), 1, 1, 4 * kMiB, u"pw", MVOL_ALG_XOR, 0, "L"))
      << MvolGetErrorCode();
  EXPECT_TRUE(std::filesystem::exists(image));
  std::filesystem::remove(image);
}

TEST_F(Mvol, FailedCreateReturnsTrueWithTheEnginesStatusAndMakesNoVolume) {
  const auto before = Volumes();
  uint64_t total = 0;
  // The first output may be null; only the total is needed.
  ASSERT_TRUE(MvolGetMemoryInformation(nullptr, &total));
  VV_MOUNT_INFORMATION mount{};
  // Four times the total cannot be allocated: the call itself returns true and the failure shows
  // only in mount.Status, with no handle and an unchanged table.
  ASSERT_TRUE(MvolCreateMemoryVolume(MVOL_ALG_NULL, total * 4, nullptr, nullptr, 0, &mount));
  EXPECT_NE(+mount.Status, 0u);
  EXPECT_EQ(+mount.VolumeHandle, 0u);
  EXPECT_EQ(Volumes(), before);
}

TEST_F(Mvol, UnmountLeavesTheTableWhenTheEngineDestroysTheVolume) {
  const uint64_t handle = CreateMemory(MVOL_ALG_NULL, 4 * kMiB);
  // Succeeds with kAlreadyAssigned left as the error code; the table entry goes later, when the
  // destroy events arrive.
  ASSERT_TRUE(MvolUnmountEx(handle, 0, 1)) << MvolGetErrorCode();
  EXPECT_EQ(MvolGetErrorCode(), kAlreadyAssigned);
  ASSERT_TRUE(events->WaitFor(handle, MVOL_EVENT_DESTROYING));
  ASSERT_TRUE(events->WaitFor(handle, MVOL_EVENT_DESTROYED));
  {
    std::lock_guard guard(events->lock);
    // FirstRoutine's probe at MVOL_EVENT_DESTROYING already found no entry.
    EXPECT_TRUE(events->goneAtDestroying[handle]) << "the entry goes before the routine hears of event 2";
  }
  EXPECT_FALSE(Listed(handle));
  // Unlike the queries, which pass unknown handles to the engine, unmount of a handle that has
  // left the table fails with kObjectNotFound.
  EXPECT_FALSE(MvolUnmount(handle, 0));
  EXPECT_EQ(MvolGetErrorCode(), kObjectNotFound);
}

TEST_F(Mvol, UnmountAllUnmountsEveryVolume) {
  const uint64_t a = CreateMemory(MVOL_ALG_NULL, 4 * kMiB);
  const uint64_t b = CreateMemory(MVOL_ALG_NULL, 4 * kMiB);
  uint64_t failed = 0;
  ASSERT_TRUE(MvolUnmountAll(1, 0, &failed)) << MvolGetErrorCode();
  // On full success the failed-handle output stays 0.
  EXPECT_EQ(failed, 0u);
  EXPECT_TRUE(events->WaitFor(a, MVOL_EVENT_DESTROYED));
  EXPECT_TRUE(events->WaitFor(b, MVOL_EVENT_DESTROYED));
  EXPECT_TRUE(Volumes().empty());
}

TEST_F(Mvol, ImagesWithPasswords) {
  const std::string image = TempPath("pw.img");
  ASSERT_TRUE(MvolCreateImage(Utf16(image).c_str(), 1, 1, 8 * kMiB, u"secret", MVOL_ALG_XOR, 1, "PW"))
      << MvolGetErrorCode();
  ASSERT_TRUE(std::filesystem::exists(image));
  const auto before = Volumes();
  VV_MOUNT_INFORMATION mount{};
  // A wrong password still returns true; the failure is the nonzero OpenImageResult, and no volume
  // is added.
  ASSERT_TRUE(MvolMountImage(Utf16(image).c_str(), u"wrong", 0, &mount));
  EXPECT_EQ(+mount.OpenImageResult, 5u);
  EXPECT_EQ(+mount.VolumeHandle, 0u);
  EXPECT_EQ(Volumes(), before);

  ASSERT_TRUE(MvolMountImage(Utf16(image).c_str(), u"secret", 0, &mount));
  ASSERT_EQ(+mount.Status, 0u);
  ASSERT_EQ(+mount.OpenImageResult, 0u);
  MVOL_WCHAR* path = nullptr;
  ASSERT_TRUE(MvolGetImageFilePath(mount.VolumeHandle, &path));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::u16string(path), Utf16(image));
  MvolFree(&path);
  EXPECT_TRUE(MvolSaveImage(mount.VolumeHandle, 0)) << MvolGetErrorCode();
  // Automatic flushing is for RAM volumes; a file-backed volume writes its file directly.
  EXPECT_FALSE(MvolSetFlushState(mount.VolumeHandle, 60, 0));
  EXPECT_EQ(MvolGetErrorCode(), 22u);
  EXPECT_TRUE(MvolFormatVolume(mount.VolumeHandle, -1, 0, 0x000C0003, "NTFS")) << MvolGetErrorCode();
  Remove(mount.VolumeHandle);

  // Algorithm 0 and size 0 with an image path load the image into a memory volume with the same
  // password.
  ASSERT_TRUE(MvolCreateMemoryVolume(0, 0, Utf16(image).c_str(), u"secret", 0, &mount));
  ASSERT_EQ(+mount.Status, 0u);
  EXPECT_EQ(+mount.OpenImageResult, 0u);
  Remove(mount.VolumeHandle);
  // Removed first so the existence check below can only see the file the drive-letter call
  // creates.
  std::filesystem::remove(image);

  // A drive-letter path: C: is the host's root, so the file lands at the same place.
  std::string dosPath = "C:" + image;
  std::replace(dosPath.begin(), dosPath.end(), '/', '\\');
  ASSERT_TRUE(MvolCreateImage(Utf16(dosPath).c_str(), 0, 1, 8 * kMiB, nullptr, MVOL_ALG_NULL, 1, nullptr))
      << MvolGetErrorCode();
  EXPECT_TRUE(std::filesystem::exists(image));
  std::filesystem::remove(image);
}

TEST_F(Mvol, BootTimeRequestsReachTheEngine) {
  const MVOL_WCHAR* folders[] = {u"\\Temp"};
  // Lowercase r is stored as R, and a null image path is accepted.
  ASSERT_TRUE(MvolAddAutoVolumeEx(u'r', nullptr, 0, 8, 0, 0, 16 * kMiB, 1, "BOOT", nullptr, folders, 1, 0, 0))
      << MvolGetErrorCode();
  PVV_AUTO_VOLUME_DATA first = nullptr;
  uint32_t count = 0;
  ASSERT_TRUE(MvolGetAutoVolumes(&first, &count)) << MvolGetErrorCode();
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(+first->Letter, u'R');
  char* label = MvolGetAutoVolumeLabel(first);
  EXPECT_STREQ(label, "BOOT");
  MvolFree(&label);
  MVOL_WCHAR** list = nullptr;
  // count is reused here for the folder count.
  ASSERT_TRUE(MvolGetInitialFolders(first, &list, &count));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::u16string(list[0]), u"\\Temp");
  MvolFree(&list);
  MvolFree(&first);
  EXPECT_TRUE(MvolDeleteAutoVolume(u'R'));
  EXPECT_TRUE(MvolDeleteAllAutoVolumes());
}

// A letter for a volume.
#define LINK(handle, letter) \
  ASSERT_TRUE(MvolCreateLinkEx(handle, 0, -1, letter, nullptr, 0, 0, 0)) << MvolGetErrorCode()

// Polls 300 times at 100 ms, about 30 seconds, for the host to mount the drive directory.
bool WaitForMount(const std::string& dir) {
  for (int i = 0; i < 300; ++i) {
    if (IsMountPoint(dir)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(Mvol, LetterEventsRefreshTheTableSoTheLetterCanBeDeleted) {
  VV_MOUNT_INFORMATION mount{};
  ASSERT_TRUE(MvolCreateMemoryVolumeEx(MVOL_ALG_NULL, 16 * kMiB, nullptr, nullptr, 0, 0, 1, 0, "LETTER", &mount));
  ASSERT_EQ(+mount.Status, 0u);
  const uint64_t handle = mount.VolumeHandle;
  LINK(handle, u'p');
  // FindVolumeByLetter and the letter checks below rely on the table entry, which gets the letter
  // only from this event.
  ASSERT_TRUE(events->WaitFor(handle, MVOL_EVENT_LETTERS));
  uint64_t found = 0;
  ASSERT_TRUE(MvolFindVolumeByLetter(u'p', &found));
  EXPECT_EQ(found, handle);
  EXPECT_TRUE(MvolIsMemoryVolume(u'P'));
  EXPECT_TRUE(MvolIsLetterUsed(u'P'));
  // The letter's state bit reached the table entry from the event: deleting the link acts.
  ASSERT_TRUE(MvolDeleteLink(handle, -1)) << MvolGetErrorCode();
  EXPECT_EQ(MvolGetErrorCode(), kAlreadyAssigned);
  // The engine keeps the last letter recorded; the state says it is gone.
  MVOL_WCHAR letter = u'?';
  ASSERT_TRUE(MvolQueryVolumeLetter(handle, &letter));
  // Lowercase p was stored as P.
  EXPECT_EQ(letter, u'P');
  VV_VOLUME_INFORMATION info{};
  ASSERT_TRUE(MvolQueryVolumeInformation(handle, &info));
  EXPECT_FALSE(info.State & 0x400);
  // After the link is gone, lookup by letter fails with kObjectNotFound.
  EXPECT_FALSE(MvolFindVolumeByLetter(u'P', &found));
  EXPECT_EQ(MvolGetErrorCode(), kObjectNotFound);
  Remove(handle);
}

TEST_F(Mvol, UnmountAllStopsAtTheFirstVolumeThatRefuses) {
  std::vector<uint64_t> made;
  for (int i = 0; i < 3; ++i) {
    VV_MOUNT_INFORMATION mount{};
    ASSERT_TRUE(MvolCreateMemoryVolumeEx(MVOL_ALG_NULL, 16 * kMiB, nullptr, nullptr, 0, 0, 1, 0, "ALL", &mount));
    ASSERT_EQ(+mount.Status, 0u);
    made.push_back(mount.VolumeHandle);
  }
  // Taken from the library's table: the results below show MvolUnmountAll walks the volumes in
  // this order and stops at the one that refuses.
  const std::vector<uint64_t> order = Volumes();
  ASSERT_EQ(order.size(), 3u);
  const uint64_t refusing = order[1];
  LINK(refusing, u'Q');
  const std::string drive = host->RunDir() + "/drives/Q";
  // The host exposes the Q drive under its run directory; writing there needs the file system
  // mounted.
  ASSERT_TRUE(WaitForMount(drive));
  {
    // An open file keeps the file system from being locked, so the volume refuses.
    std::ofstream busy(drive + "/busy.txt");
    ASSERT_TRUE(busy.is_open());
    uint64_t failed = 0;
    // With 0 as first argument a busy volume refuses; order[0], before it, was already destroyed,
    // and the volume after it is never tried.
    EXPECT_FALSE(MvolUnmountAll(0, 0, &failed));
    EXPECT_EQ(failed, refusing);
    EXPECT_TRUE(events->WaitFor(order[0], MVOL_EVENT_DESTROYED));
    EXPECT_TRUE(Listed(refusing));
    EXPECT_TRUE(Listed(order[2])) << "the volume after the refusing one stays mounted";
  }
  uint64_t failed = 0;
  // The file is closed once busy leaves its scope; passing 1, as TearDown does, removes the rest.
  ASSERT_TRUE(MvolUnmountAll(1, 0, &failed)) << MvolGetErrorCode();
  EXPECT_TRUE(events->WaitFor(refusing, MVOL_EVENT_DESTROYED));
  EXPECT_TRUE(events->WaitFor(order[2], MVOL_EVENT_DESTROYED));
}

// A plain test, not an Mvol test, so it runs even without the engine; it needs only the host.
TEST(HostBroadcasts, DeviceChangeBroadcastsReachEveryProgram) {
  ASSERT_NE(host, nullptr);
  struct Heard {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::pair<DWORD, DWORD>> changes;
  };
  // Static so the captureless callback can reach it without a context pointer.
  static Heard heard;
  ASSERT_TRUE(ListenForDeviceChanges(
      [](DWORD event, DWORD mask, void*) {
        std::lock_guard guard(heard.lock);
        heard.changes.push_back({event, mask});
        heard.arrived.notify_all();
      },
      nullptr));
  // Bit R - A, that is 17, marks drive R; the listener must get back mask 1 << 17 = 131072.
  DEV_BROADCAST_VOLUME header{20, DBT_DEVTYP_VOLUME, 0, 1u << ('R' - 'A'), 0};
  DWORD recipients = BSM_APPLICATIONS;
  ASSERT_GT(BroadcastSystemMessageW(BSF_POSTMESSAGE, &recipients, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &header), 0);
  std::unique_lock guard(heard.lock);
  ASSERT_TRUE(heard.arrived.wait_for(guard, std::chrono::seconds(10), [] { return !heard.changes.empty(); }));
  EXPECT_EQ(heard.changes[0], std::make_pair(DBT_DEVICEARRIVAL, DWORD{1u << 17}));
}

TEST_F(Mvol, ThreadsCreateUnmountAndQueryWhileEventsArrive) {
  // 4 threads of 5 rounds create and unmount 20 volumes in all, each thread touching only its own
  // handles.
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        VV_MOUNT_INFORMATION mount{};
        if (!MvolCreateMemoryVolume(MVOL_ALG_NULL, 2 * kMiB, nullptr, nullptr, 0, &mount) || mount.Status != 0) {
          ADD_FAILURE() << "create " << MvolGetErrorCode() << " " << mount.Status << " " << mount.VolumeHandle;
          continue;
        }
        VV_VOLUME_INFORMATION info{};
        if (!MvolQueryVolumeInformation(mount.VolumeHandle, &info) || info.VolumeSize != 2 * kMiB) {
          ADD_FAILURE() << "query " << MvolGetErrorCode();
        }
        uint32_t count = 0;
        uint64_t* handles = nullptr;
        if (!MvolGetVolumes(&count, &handles) || count == 0) ADD_FAILURE() << "volumes " << MvolGetErrorCode();
        MvolFree(&handles);
        uint64_t found = 0;
        // No volume in this test gets a letter, so lookup by Q must fail with kObjectNotFound and
        // not with another error.
        if (MvolFindVolumeByLetter(u'Q', &found) || MvolGetErrorCode() != kObjectNotFound) {
          ADD_FAILURE() << "find " << MvolGetErrorCode();
        }
        // Unmount does not wait for destruction; the final wait below covers the destroy events.
        if (!MvolUnmount(mount.VolumeHandle, 1)) ADD_FAILURE() << "unmount " << MvolGetErrorCode();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every volume made here was destroyed, and the engine said so.
  std::unique_lock guard(events->lock);
  // Handles can be reused, so sets are compared: each handle with a created event must also have a
  // destroyed one.
  EXPECT_TRUE(events->arrived.wait_for(guard, std::chrono::seconds(30), [] {
    std::set<uint64_t> created;
    std::set<uint64_t> destroyed;
    for (const auto& [handle, event] : events->seen) {
      if (event == MVOL_EVENT_CREATED) created.insert(handle);
      if (event == MVOL_EVENT_DESTROYED) destroyed.insert(handle);
    }
    return created == destroyed;
  }));
}

// An eject request on the volume device (open to user mode once the volume has a global
// letter): the engine only tells the programs, and the volume stays in the library's
// table with its letter.
TEST_F(Mvol, EjectRequestReachesTheRoutineAndTheVolumeStays) {
  VV_MOUNT_INFORMATION mount{};
  ASSERT_TRUE(MvolCreateMemoryVolumeEx(MVOL_ALG_NULL, 16 * kMiB, nullptr, nullptr, 0, 0, 1, 0, "EJECT", &mount));
  ASSERT_EQ(+mount.Status, 0u);
  const uint64_t handle = mount.VolumeHandle;
  ASSERT_TRUE(MvolCreateLinkEx(handle, 0, -1, u'K', nullptr, 0, 0, 0)) << MvolGetErrorCode();
  ASSERT_TRUE(events->WaitFor(handle, MVOL_EVENT_LETTERS));
  MVOL_WCHAR* name = nullptr;
  ASSERT_TRUE(MvolGetDeviceName(handle, &name)) << MvolGetErrorCode();
  // The device is opened by the name the library reports; the volume has a letter by now, since
  // the letters event arrived.
  const HANDLE device = CreateFileW(name, GENERIC_READ_ACCESS, 3, nullptr, 3, 0, nullptr);
  MvolFree(&name);
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(device, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, &returned, nullptr))
      << GetLastError();
  CloseHandle(device);
  // The eject only produces an event; the volume stays listed.
  ASSERT_TRUE(events->WaitFor(handle, MVOL_EVENT_EJECT));
  EXPECT_TRUE(Listed(handle));
  ASSERT_TRUE(MvolDeleteLink(handle, -1)) << MvolGetErrorCode();
  EXPECT_EQ(MvolGetErrorCode(), kAlreadyAssigned);
  VV_VOLUME_INFORMATION info{};
  ASSERT_TRUE(MvolQueryVolumeInformation(handle, &info));
  EXPECT_EQ(info.State & VS_HAS_LETTER, 0u) << "the refreshed entry still knew the letter, so it was deleted";
  Remove(handle);
}

// A RAM volume loaded from an image: a wrong password leaves everything as it was; the
// right one loads it, and the volume is saved on request into its own image and into
// another file, and automatically once a flush period is set, with events 6 and 7.
TEST_F(Mvol, MemoryVolumeFromAnImageSavesOnRequestAndAutomatically) {
  const std::string image = TempPath("ram.img");
  const std::string copy = TempPath("copy.img");
  ASSERT_TRUE(MvolCreateImage(Utf16(image).c_str(), 1, 1, 8 * kMiB, u"key", MVOL_ALG_XOR, 1, "RAM"))
      << MvolGetErrorCode();
  const auto before = Volumes();
  VV_MOUNT_INFORMATION mount{};
  ASSERT_TRUE(MvolCreateMemoryVolume(0, 0, Utf16(image).c_str(), u"other", 0, &mount)) << MvolGetErrorCode();
  // A wrong password yields OpenImageResult 5 and leaves the table as before.
  EXPECT_EQ(+mount.OpenImageResult, 5u);
  EXPECT_EQ(+mount.VolumeHandle, 0u);
  EXPECT_EQ(Volumes(), before);

  ASSERT_TRUE(MvolCreateMemoryVolume(0, 0, Utf16(image).c_str(), u"key", 0, &mount)) << MvolGetErrorCode();
  ASSERT_EQ(+mount.Status, 0u);
  ASSERT_EQ(+mount.OpenImageResult, 0u);
  const uint64_t handle = mount.VolumeHandle;
  VV_VOLUME_INFORMATION info{};
  ASSERT_TRUE(MvolQueryVolumeInformation(handle, &info));
  EXPECT_NE(info.State & VS_MEMORY, 0u);
  EXPECT_EQ(+info.AlgId, 2u);
  EXPECT_EQ(+info.KeySize, 64u);
  EXPECT_EQ(+info.VolumeSize, 8 * kMiB);
  MVOL_WCHAR* path = nullptr;
  ASSERT_TRUE(MvolGetImageFilePath(handle, &path)) << MvolGetErrorCode();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::u16string(path), Utf16(image));
  MvolFree(&path);

  // Saves into the volume's own image; the Ex form writes a full copy to another path, so both
  // files end up the same size.
  EXPECT_TRUE(MvolSaveImage(handle, 1)) << MvolGetErrorCode();
  EXPECT_TRUE(MvolSaveImageEx(handle, 0, Utf16(copy).c_str())) << MvolGetErrorCode();
  ASSERT_TRUE(std::filesystem::exists(copy));
  EXPECT_EQ(std::filesystem::file_size(copy), std::filesystem::file_size(image));

  // A period of 1 starts automatic saving, seen as the save-started and save-ended events; it is
  // set back to 0 before removal.
  ASSERT_TRUE(MvolSetFlushState(handle, 1, 0)) << MvolGetErrorCode();
  EXPECT_TRUE(events->WaitFor(handle, MVOL_EVENT_SAVE_STARTED));
  EXPECT_TRUE(events->WaitFor(handle, MVOL_EVENT_SAVE_ENDED));
  EXPECT_TRUE(MvolSetFlushState(handle, 0, 0)) << MvolGetErrorCode();
  Remove(handle);

  // The copy is a whole image under the same password.
  ASSERT_TRUE(MvolCreateMemoryVolume(0, 0, Utf16(copy).c_str(), u"key", 0, &mount)) << MvolGetErrorCode();
  EXPECT_EQ(+mount.Status, 0u);
  ASSERT_EQ(+mount.OpenImageResult, 0u);
  Remove(mount.VolumeHandle);
  std::filesystem::remove(image);
  std::filesystem::remove(copy);
}

// A raw image has no header and no transformation; a path already in NT form reaches the
// engine unchanged.
TEST_F(Mvol, RawImagesAndPathsInNtForm) {
  const std::string raw = TempPath("raw.img");
  // Creates an empty file and sizes it to 4 MiB, so the raw volume gets exactly that size.
  std::ofstream(raw).close();
  std::filesystem::resize_file(raw, 4 * kMiB);
  VV_MOUNT_INFORMATION mount{};
  // The path already carries the NT prefix; the library reports it back without it.
  ASSERT_TRUE(MvolMountRawImage(Utf16("\\??\\" + raw).c_str(), 0, &mount)) << MvolGetErrorCode();
  ASSERT_EQ(+mount.Status, 0u);
  ASSERT_EQ(+mount.OpenImageResult, 0u);
  VV_VOLUME_INFORMATION info{};
  ASSERT_TRUE(MvolQueryVolumeInformation(mount.VolumeHandle, &info));
  EXPECT_EQ(info.State & VS_MEMORY, 0u);
  EXPECT_EQ(+info.AlgId, 1u);
  EXPECT_EQ(+info.VolumeSize, 4 * kMiB);
  MVOL_WCHAR* path = nullptr;
  ASSERT_TRUE(MvolGetImageFilePath(mount.VolumeHandle, &path)) << MvolGetErrorCode();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::u16string(path), Utf16(raw));
  MvolFree(&path);
  Remove(mount.VolumeHandle);

  // With 0x20 in the flags argument and no password, the raw file loads into a memory volume of
  // the file's size.
  ASSERT_TRUE(MvolCreateMemoryVolumeEx(0, 0, Utf16(raw).c_str(), nullptr, 0x20, 0, 0, 0, nullptr, &mount))
      << MvolGetErrorCode();
  ASSERT_EQ(+mount.Status, 0u);
  ASSERT_EQ(+mount.OpenImageResult, 0u);
  ASSERT_TRUE(MvolQueryVolumeInformation(mount.VolumeHandle, &info));
  EXPECT_NE(info.State & VS_MEMORY, 0u);
  EXPECT_EQ(+info.VolumeSize, 4 * kMiB);
  Remove(mount.VolumeHandle);
  std::filesystem::remove(raw);
}

}  // namespace
