// The library's exports without a running host: argument checks, the errors of a
// library that is not connected, and the helpers that need no engine.
#include "client/mvol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/le.h"
#include "platform/user/win32.h"
#include "tests/support/host_process.h"

extern "C" unsigned MvolTestRecordSizesFromC(void);
extern "C" unsigned MvolTestAlgorithmFromC(void);

namespace {

constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kInvalidName = 123;

// A routine that does nothing, of the shape MvolInitialize takes, used only so that the call
// receives a non-null routine.
void Ignore(uint64_t, uint32_t) {}

class NoHost : public ::testing::Test {
 protected:
  // The third argument 1 overwrites any QUORVANTINE_RUN from the environment with a path that does
  // not exist, before each test of the fixture.
  void SetUp() override { setenv("QUORVANTINE_RUN", "/nonexistent-quorvantine-run", 1); }
};

// A null routine is refused with kInvalidParameter before any connection is tried. Only with a
// routine does the call get as far as failing with code 2.
TEST_F(NoHost, InitializeFailsWithFileNotFoundAndNeedsARoutine) {
  EXPECT_FALSE(MvolInitialize(nullptr));
  EXPECT_EQ(MvolGetErrorCode(), kInvalidParameter);
  EXPECT_FALSE(MvolInitialize(&Ignore));
  EXPECT_EQ(MvolGetErrorCode(), 2u);
}

TEST_F(NoHost, EngineExportsFailWithTheInvalidHandleError) {
  VV_MOUNT_INFORMATION mount{};
  VV_VOLUME_INFORMATION info{};
  uint32_t count = 0;
  uint64_t* handles = nullptr;
  MVOL_WCHAR* name = nullptr;
  MVOL_WCHAR letter = 0;
  PVV_AUTO_VOLUME_DATA first = nullptr;
  // Every argument here passes the checks shown in ArgumentChecksComeBeforeAnyRequest: paths are
  // not empty and handles are 1, not 0. Each failure must therefore come from the missing engine.
  // The lambdas that fill out-parameters capture the locals by reference.
  const std::vector<std::pair<const char*, std::function<MVOL_BOOL()>>> calls = {
      {"CreateImage", [] { return MvolCreateImage(u"/tmp/x.img", 0, 1, 1 << 20, nullptr, 1, 0, nullptr); }},
      {"MountImage", [&] { return MvolMountImage(u"/tmp/x.img", nullptr, 0, &mount); }},
      {"MountRawImage", [&] { return MvolMountRawImage(u"/tmp/x.img", 0, &mount); }},
      {"CreateMemoryVolume", [&] { return MvolCreateMemoryVolume(1, 1 << 20, nullptr, nullptr, 0, &mount); }},
      {"CreateMemoryVolumeEx",
       [&] { return MvolCreateMemoryVolumeEx(1, 1 << 20, nullptr, nullptr, 0, 0, 3, 0, "L", &mount); }},
      {"UnmountAll", [] { return MvolUnmountAll(0, 0, nullptr); }},
      {"SaveImage", [] { return MvolSaveImage(1, 0); }},
      {"SaveImageEx", [] { return MvolSaveImageEx(1, 0, u"C:\\y.img"); }},
      {"SetProperties", [] { return MvolSetProperties(1, 1, 0); }},
      {"SetFlushState", [] { return MvolSetFlushState(1, 10, 0); }},
      {"FormatVolume", [] { return MvolFormatVolume(1, -1, 0, 0x000C0003, nullptr); }},
      {"InvalidateBySession", [] { return MvolInvalidateBySession(); }},
      {"QueryVolumeInformation", [&] { return MvolQueryVolumeInformation(1, &info); }},
      {"QueryVolumeLetter", [&] { return MvolQueryVolumeLetter(1, &letter); }},
      {"GetVolumes", [&] { return MvolGetVolumes(&count, &handles); }},
      {"GetDeviceName", [&] { return MvolGetDeviceName(1, &name); }},
      {"GetImageFilePath", [&] { return MvolGetImageFilePath(1, &name); }},
      {"FindVolumeByLetter", [] { return MvolFindVolumeByLetter(u'R', nullptr); }},
      {"IsMemoryVolume", [] { return MvolIsMemoryVolume(u'R'); }},
      {"AddAutoVolume", [] { return MvolAddAutoVolume(u'R', 8, 0, 1 << 20, 1, nullptr, nullptr); }},
      {"DeleteAutoVolume", [] { return MvolDeleteAutoVolume(u'R'); }},
      {"DeleteAllAutoVolumes", [] { return MvolDeleteAllAutoVolumes(); }},
      {"GetAutoVolumes", [&] { return MvolGetAutoVolumes(&first, &count); }},
  };
  for (const auto& [what, call] : calls) {
    // The error code is cleared before each call, so a code left by the previous entry cannot
    // satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(call()) << what;
    EXPECT_EQ(MvolGetErrorCode(), kInvalidHandle) << what;
  }
  // A failed query must leave its out-pointers untouched, so nothing needs freeing.
  EXPECT_EQ(handles, nullptr);
  EXPECT_EQ(name, nullptr);
}

TEST_F(NoHost, ArgumentChecksComeBeforeAnyRequest) {
  VV_MOUNT_INFORMATION mount{};
  // Each case pairs a call with the code its own argument check must give, with no host running.
  // Handle 0 is refused with kInvalidParameter, while handle 1 passes the check and gets 4312 for
  // an unknown volume. "additional letters missing" passes a count of 2 with a null array.
  const std::vector<std::tuple<const char*, std::function<MVOL_BOOL()>, uint32_t>> calls = {
      {"empty image path", [] { return MvolCreateImage(u"", 0, 1, 1 << 20, nullptr, 1, 0, nullptr); }, kInvalidName},
      {"empty mount path", [&] { return MvolMountImage(u"", nullptr, 0, &mount); }, kInvalidName},
      {"empty memory image path",
       [&] { return MvolCreateMemoryVolume(1, 1 << 20, u"", nullptr, 0, &mount); }, kInvalidName},
      {"empty save path", [] { return MvolSaveImageEx(1, 0, u""); }, kInvalidName},
      {"raw flag on mount", [&] { return MvolMountImage(u"C:\\x", nullptr, 0x20, &mount); }, kInvalidParameter},
      {"memory flag on mount", [&] { return MvolMountImage(u"C:\\x", nullptr, 0x08, &mount); }, kInvalidParameter},
      {"no mount record", [] { return MvolMountImage(u"C:\\x", nullptr, 0, nullptr); }, kInvalidParameter},
      {"neither path nor algorithm",
       [&] { return MvolCreateMemoryVolumeEx(0, 1 << 20, nullptr, nullptr, 0, 0, 0, 0, nullptr, &mount); },
       kInvalidParameter},
      {"no create record",
       [] { return MvolCreateMemoryVolume(1, 1 << 20, nullptr, nullptr, 0, nullptr); }, kInvalidParameter},
      {"unmount of handle 0", [] { return MvolUnmount(0, 1); }, kInvalidParameter},
      {"save of handle 0", [] { return MvolSaveImage(0, 0); }, kInvalidParameter},
      {"properties of handle 0", [] { return MvolSetProperties(0, 1, 0); }, kInvalidParameter},
      {"flush state of handle 0", [] { return MvolSetFlushState(0, 1, 0); }, kInvalidParameter},
      {"format of handle 0", [] { return MvolFormatVolume(0, -1, 0, 3, nullptr); }, kInvalidParameter},
      {"file system 5", [] { return MvolFormatVolume(1, -1, 0, 5, nullptr); }, kInvalidParameter},
      {"file system 5 with a cluster size", [] { return MvolFormatVolume(1, -1, 0, 0x000C0005, nullptr); },
       kInvalidParameter},
      {"link to handle 0", [] { return MvolCreateLink(0, 0, u'R', 0); }, kInvalidParameter},
      {"link to a digit", [] { return MvolCreateLink(1, 0, u'1', 0); }, kInvalidParameter},
      {"additional letters missing", [] { return MvolCreateLinkEx(1, 0, -1, u'R', nullptr, 2, 0, 0); },
       kInvalidParameter},
      {"link to an unknown volume", [] { return MvolCreateLink(1, 1, u'R', 0); }, 4312},
      {"unmount of an unknown volume", [] { return MvolUnmount(1, 0); }, 4312},
      {"delete link of an unknown volume", [] { return MvolDeleteLink(1, -1); }, 4312},
      {"delete link of handle 0", [] { return MvolDeleteLink(0, -1); }, kInvalidParameter},
      {"find by a digit", [] { return MvolFindVolumeByLetter(u'3', nullptr); }, kInvalidParameter},
      {"query without record", [] { return MvolQueryVolumeInformation(1, nullptr); }, kInvalidParameter},
      {"volumes without outs", [] { return MvolGetVolumes(nullptr, nullptr); }, kInvalidParameter},
      {"device name without out", [] { return MvolGetDeviceName(1, nullptr); }, kInvalidParameter},
      {"auto volumes without outs", [] { return MvolGetAutoVolumes(nullptr, nullptr); }, kInvalidParameter},
  };
  for (const auto& [what, call, error] : calls) {
    SetLastError(0);
    EXPECT_FALSE(call()) << what;
    EXPECT_EQ(MvolGetErrorCode(), error) << what;
  }
  // Both masks empty: nothing to send, so it succeeds even without an engine.
  EXPECT_TRUE(MvolSetProperties(1, 0, 0));
}

// A folder with a double leading backslash and one without a leading backslash are refused before
// any request is built. Only "\\Temp" gets through to fail for lack of an engine.
TEST_F(NoHost, BootTimeFoldersAreCheckedBeforeTheRequest) {
  const MVOL_WCHAR* doubled[] = {u"\\\\share"};
  const MVOL_WCHAR* relative[] = {u"Temp"};
  const MVOL_WCHAR* good[] = {u"\\Temp"};
  EXPECT_FALSE(MvolAddAutoVolumeEx(u'R', nullptr, 0, 8, 0, 0, 1 << 20, 1, nullptr, nullptr, doubled, 1, 0, 0));
  EXPECT_EQ(MvolGetErrorCode(), kInvalidParameter);
  EXPECT_FALSE(MvolAddAutoVolumeEx(u'R', nullptr, 0, 8, 0, 0, 1 << 20, 1, nullptr, nullptr, relative, 1, 0, 0));
  EXPECT_EQ(MvolGetErrorCode(), kInvalidParameter);
  EXPECT_FALSE(MvolAddAutoVolumeEx(u'R', nullptr, 0, 8, 0, 0, 1 << 20, 1, nullptr, nullptr, good, 1, 0, 0));
  EXPECT_EQ(MvolGetErrorCode(), kInvalidHandle) << "a good folder list reaches the (absent) engine";
}

TEST(Helpers, TheHeaderServesCCallers) {
  // Expects 16108095, the numbers 16, 108 and 95 packed as decimal fields. These are the sizes
  // that requests_test asserts for VV_MOUNT_INFORMATION, VV_VOLUME_INFORMATION and
  // VV_AUTO_VOLUME_DATA.
  EXPECT_EQ(MvolTestRecordSizesFromC(), 16u * 1000000u + 108u * 1000u + 95u);
  EXPECT_EQ(MvolTestAlgorithmFromC(), 2u);
}

// id starts at 99, so the test can see that a successful lookup writes it. "NuLL" maps to 1 and
// "XOR" to 2, while an unknown name fails with kInvalidName. A null out-pointer fails with
// kInvalidParameter even for a known name.
TEST(Helpers, AlgorithmNamesIgnoreCase) {
  uint32_t id = 99;
  EXPECT_TRUE(MvolGetAlgorithmIdByName(u"NuLL", &id));
  EXPECT_EQ(id, 1u);
  EXPECT_TRUE(MvolGetAlgorithmIdByName(u"XOR", &id));
  EXPECT_EQ(id, 2u);
  EXPECT_FALSE(MvolGetAlgorithmIdByName(u"aes", &id));
  EXPECT_EQ(MvolGetErrorCode(), kInvalidName);
  EXPECT_FALSE(MvolGetAlgorithmIdByName(u"xor", nullptr));
  EXPECT_EQ(MvolGetErrorCode(), kInvalidParameter);
}

// Characters that are not letters pass through MvolLetterToUpper unchanged and never count as
// used. MvolGetMemoryInformation accepts null for both outs and still succeeds.
TEST(Helpers, LettersAndMemory) {
  EXPECT_EQ(MvolLetterToUpper(u'e'), u'E');
  EXPECT_EQ(MvolLetterToUpper(u'E'), u'E');
  EXPECT_EQ(MvolLetterToUpper(u'1'), u'1');
  EXPECT_FALSE(MvolIsLetterUsed(u'1'));
  EXPECT_TRUE(MvolIsLetterUsed(u'c')) << "C: is the host's root";
  uint64_t available = 0;
  uint64_t total = 0;
  ASSERT_TRUE(MvolGetMemoryInformation(&available, &total));
  EXPECT_GT(total, 0u);
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, total);
  EXPECT_TRUE(MvolGetMemoryInformation(nullptr, nullptr));
}

// MvolFree takes the address of the pointer and sets it to null. A second call on the now-null
// pointer and a call with a null address are both expected to do nothing.
TEST(Helpers, AllocateGivesZeroedMemoryAndFreeClearsThePointer) {
  auto* block = static_cast<uint8_t*>(MvolAllocate(64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0);
  MvolFree(&block);
  EXPECT_EQ(block, nullptr);
  MvolFree(&block);  // a null pointer: nothing to free
  MvolFree(nullptr);
}

TEST(Helpers, FileExistsForFilesNotForDirectoriesAndWhenAccessIsDenied) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("mvol-files-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "closed");
  std::ofstream(dir / "file.img") << "x";
  std::ofstream(dir / "closed" / "inner.img") << "x";
  // Only the owner may enter "closed", while the outer directory stays searchable by others. The
  // user the child runs as can therefore reach the name "closed" but not look inside it.
  chmod((dir / "closed").c_str(), 0700);
  chmod(dir.c_str(), 0755);
  // Widens each byte to one UTF-16 unit, which is correct only for ASCII paths such as the temp
  // paths built here.
  auto utf16 = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
  EXPECT_TRUE(MvolIsFileExists(utf16((dir / "file.img").string()).c_str()));
  // A directory is not a file, so the answer is false even though the path exists.
  EXPECT_FALSE(MvolIsFileExists(utf16(dir.string()).c_str()));
  EXPECT_FALSE(MvolIsFileExists(utf16((dir / "missing.img").string()).c_str()));
  EXPECT_EQ(MvolGetErrorCode(), 2u);
  // With the "C:" prefix, a missing path still gives false.
  EXPECT_FALSE(MvolIsFileExists(utf16("C:" + (dir / "missing" / "x").string()).c_str()));
  EXPECT_TRUE(MvolIsFileExists(utf16("C:" + (dir / "file.img").string()).c_str())) << "C: names the host's root";
  EXPECT_FALSE(MvolIsFileExists(nullptr));
  EXPECT_EQ(MvolGetErrorCode(), kInvalidParameter);
  // A file in a folder the caller may not enter: it may exist, so the answer is yes.
  std::string inner = (dir / "closed" / "inner.img").string();
  // The child must return 0, which it does only if the file is reported as existing and the error
  // code afterwards is 5.
  EXPECT_EQ(RunAsUser(65534, 65534, [](void* p) {
              const std::string& file = *static_cast<std::string*>(p);
              const std::u16string path(file.begin(), file.end());
              return MvolIsFileExists(path.c_str()) && MvolGetErrorCode() == 5 ? 0 : 1;
            }, &inner),
            0);
  std::filesystem::remove_all(dir);
}

// An unknown code gives an empty string rather than null; EXPECT_STREQ would fail on null.
TEST(Helpers, ErrorTextsAndStatusConversion) {
  EXPECT_STREQ(Win32ErrorText(87), "The parameter is incorrect.");
  EXPECT_STREQ(Win32ErrorText(4312), "The object identifier does not represent a valid object.");
  EXPECT_STREQ(Win32ErrorText(85), "The local device name is already in use.");
  EXPECT_STREQ(Win32ErrorText(0xDEAD), "");
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<std::int32_t>(0xC000042B)), 1292u);
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<std::int32_t>(0xC0000008)), 6u);
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<std::int32_t>(0xC0000002)), 1u);
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<std::int32_t>(0xC0000001)), 31u);
}

// ---- boot-time records built here, field by field ------------------------------------------------------------

struct RecordSpec {
  // Stored as single-byte characters, and the length field counts them one byte each.
  std::string label;
  std::u16string path;
  // Each folder is written as a 16-bit byte length followed by its UTF-16 text, with no
  // terminator.
  std::vector<std::u16string> folders;
};

void AppendRecord(std::vector<uint8_t>& list, char16_t letter, const RecordSpec& shape) {
  const std::size_t at = list.size();
  std::size_t folderBytes = 0;
  for (const auto& f : shape.folders) folderBytes += 2 + 2 * f.size();
  // New bytes are zero-filled, so every header field not set below reads as zero.
  list.resize(at + 95 + shape.label.size() + 2 * shape.path.size() + folderBytes, 0);
  uint8_t* r = &list[at];
  le::Put16(r, letter);
  le::Put32(r + 2, 8);
  le::Put64(r + 14, 1 << 20);
  le::Put16(r + 26, static_cast<uint16_t>(shape.label.size()));
  le::Put16(r + 28, static_cast<uint16_t>(2 * shape.path.size()));
  // The folder total includes each folder's 2-byte length, matching what the reader must skip.
  le::Put32(r + 30, static_cast<uint32_t>(folderBytes));
  uint8_t* p = r + 95;
  for (char c : shape.label) *p++ = static_cast<uint8_t>(c);
  for (char16_t c : shape.path) {
    le::Put16(p, c);
    p += 2;
  }
  for (const auto& f : shape.folders) {
    le::Put16(p, static_cast<uint16_t>(2 * f.size()));
    p += 2;
    for (char16_t c : f) {
      le::Put16(p, c);
      p += 2;
    }
  }
}

// The pointer refers into the vector's storage, so any later append that grows list invalidates
// it. The tests call At only after all appends.
PVV_AUTO_VOLUME_DATA At(std::vector<uint8_t>& list, std::size_t offset = 0) {
  return reinterpret_cast<PVV_AUTO_VOLUME_DATA>(&list[offset]);
}

TEST(BootTimeRecords, NextAndSizeWalkTheList) {
  std::vector<uint8_t> list;
  AppendRecord(list, u'E', {"ONE", u"\\??\\C:\\a.img", {u"\\x"}});
  const std::size_t second = list.size();
  AppendRecord(list, u'F', {"", u"", {}});
  const std::size_t third = list.size();
  AppendRecord(list, u'G', {"LONGER LABEL", u"\\DosDevices\\d:\\b.img", {u"\\p", u"\\q\\r"}});
  PVV_AUTO_VOLUME_DATA record = At(list);
  // The first record is 128 bytes, so the second starts at 128. The empty second record is exactly
  // the 95-byte header. The third, "LONGER LABEL" with a 40-byte path and folders of 6 and 10
  // bytes, is 163 bytes and runs to the end of the list.
  EXPECT_EQ(MvolGetAutoVolumeSize(record), second);
  record = MvolGetNextAutoVolume(record);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(record), &list[second]);
  EXPECT_EQ(MvolGetAutoVolumeSize(record), 95u);
  record = MvolGetNextAutoVolume(record);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(record), &list[third]);
  EXPECT_EQ(le::Get16(&list[third]), u'G');
  EXPECT_EQ(MvolGetAutoVolumeSize(record), list.size() - third);

  EXPECT_EQ(MvolGetNextAutoVolume(nullptr), nullptr);
  EXPECT_EQ(MvolGetErrorCode(), kInvalidParameter);
  EXPECT_EQ(MvolGetAutoVolumeSize(nullptr), 0u);
  EXPECT_EQ(MvolGetErrorCode(), kInvalidParameter);
}

// The stored label has only a length and no terminator, so the function must return a terminated
// copy that the caller frees with MvolFree.
TEST(BootTimeRecords, LabelIsACopy) {
  std::vector<uint8_t> list;
  AppendRecord(list, u'E', {"DATA", u"", {}});
  char* label = MvolGetAutoVolumeLabel(At(list));
  ASSERT_NE(label, nullptr);
  EXPECT_STREQ(label, "DATA");
  MvolFree(&label);
  EXPECT_EQ(MvolGetAutoVolumeLabel(nullptr), nullptr);
  EXPECT_EQ(MvolGetErrorCode(), kInvalidParameter);
}

TEST(BootTimeRecords, ImagePathDropsTheDevicePrefixAndUpperCasesTheLetter) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"\\DosDevices\\c:\\x.img", u"C:\\x.img"},
      {u"\\dosdevices\\e:\\z.img", u"E:\\z.img"},
      {u"\\??\\d:\\y.img", u"D:\\y.img"},
      {u"\\??\\/home/u/x.img", u"/home/u/x.img"},
      {u"\\Device\\X\\img", u"\\Device\\X\\img"},
      {u"\\??\\", u""},
      {u"\\??", u"\\??"},
      {u"e:\\plain.img", u"E:\\plain.img"},
  };
  for (const auto& [stored, shown] : cases) {
    std::vector<uint8_t> list;
    AppendRecord(list, u'E', {"L", stored, {}});
    MVOL_WCHAR* path = MvolGetAutoVolumeImagePath(At(list));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::u16string(path), shown);
    MvolFree(&path);
  }
  std::vector<uint8_t> list;
  AppendRecord(list, u'E', {"L", u"", {}});
  // A record with a zero-length path gives null and kInvalidParameter, not an empty string.
  EXPECT_EQ(MvolGetAutoVolumeImagePath(At(list)), nullptr);
  EXPECT_EQ(MvolGetErrorCode(), kInvalidParameter);
  EXPECT_EQ(MvolGetAutoVolumeImagePath(nullptr), nullptr);
}

TEST(BootTimeRecords, InitialFoldersComeAsOneBlock) {
  std::vector<uint8_t> list;
  AppendRecord(list, u'E', {"L", u"\\??\\C:\\a", {u"\\Temp", u"\\a\\bc", u"\\z"}});
  MVOL_WCHAR** folders = nullptr;
  uint32_t count = 0;
  // The folders come back as one allocation, freed with a single MvolFree on the array, and each
  // string is terminated.
  ASSERT_TRUE(MvolGetInitialFolders(At(list), &folders, &count));
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::u16string(folders[0]), u"\\Temp");
  EXPECT_EQ(std::u16string(folders[1]), u"\\a\\bc");
  EXPECT_EQ(std::u16string(folders[2]), u"\\z");
  MvolFree(&folders);
  EXPECT_EQ(folders, nullptr);

  std::vector<uint8_t> none;
  AppendRecord(none, u'E', {"L", u"", {}});
  // folders and count are first set to values that cannot be right, so the test can see that a
  // record without folders overwrites them with null and 0.
  folders = reinterpret_cast<MVOL_WCHAR**>(&count);
  count = 5;
  ASSERT_TRUE(MvolGetInitialFolders(At(none), &folders, &count));
  EXPECT_EQ(folders, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(MvolGetInitialFolders(nullptr, &folders, &count));
  EXPECT_EQ(MvolGetErrorCode(), kInvalidParameter);
}

}  // namespace
