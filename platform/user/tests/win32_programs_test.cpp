// The Win32 pieces the programs use, on host files named by POSIX paths.
#include "platform/user/win32_programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder under the system temporary directory, named with the process id
// so parallel test processes do not share it, and removes it afterwards.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("win32-programs-" + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Converts the POSIX path to UTF-16 with AnsiToWide, so the Win32 calls under test receive host
  // paths.
  std::u16string Path(const std::string& relative) const { return AnsiToWide((folder_ / relative).string()); }
  fs::path folder_;
};

TEST(AnsiText, Utf8AndUtf16ConvertBothWays) {
  const std::u16string wide = u"D\u00E4ta \u20AC \U0001F600";
  const std::string ansi = "D\xC3\xA4ta \xE2\x82\xAC \xF0\x9F\x98\x80";
  // The euro sign takes three UTF-8 bytes, and the emoji four UTF-8 bytes against a surrogate pair
  // in UTF-16.
  EXPECT_EQ(WideToAnsi(wide), ansi);
  EXPECT_TRUE(AnsiToWide(ansi) == wide);
  // Bytes that are no UTF-8 and a lone surrogate become the replacement character.
  EXPECT_TRUE(AnsiToWide("a\xFF" "b\xC3") == u"a\uFFFDb\uFFFD");
  EXPECT_EQ(WideToAnsi(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

TEST_F(HostFiles, FolderChainsAreCreatedWithEveryMissingParent) {
  const std::u16string chain = Path("a/b/c");
  EXPECT_EQ(SHCreateDirectoryExW(chain.c_str()), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_directory(folder_ / "a/b/c"));
  // A second call on an existing chain reports ERROR_ALREADY_EXISTS, and a chain running through a
  // regular file reports ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(SHCreateDirectoryExW(chain.c_str()), ERROR_ALREADY_EXISTS);
  std::ofstream(folder_ / "file") << "x";
  const std::u16string belowFile = Path("file/sub");
  EXPECT_EQ(SHCreateDirectoryExW(belowFile.c_str()), ERROR_PATH_NOT_FOUND);
}

TEST_F(HostFiles, UsersAccessAddsGroupAndOtherBitsAndKeepsTheOwners) {
  fs::create_directories(folder_ / "root");
  // Starting from 0700, read plus execute adds r-x for group and others, giving 0755, and adding
  // write gives 0777, while the owner's rwx stays.
  ASSERT_EQ(chmod((folder_ / "root").c_str(), 0700), 0);
  const std::u16string root = Path("root");
  ASSERT_TRUE(GrantUsersAccess(root.c_str(), USERS_READ | USERS_EXECUTE));
  struct stat st {};
  ASSERT_EQ(stat((folder_ / "root").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(GrantUsersAccess(root.c_str(), USERS_READ | USERS_WRITE | USERS_EXECUTE));
  ASSERT_EQ(stat((folder_ / "root").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  const std::u16string missing = Path("missing");
  EXPECT_FALSE(GrantUsersAccess(missing.c_str(), USERS_READ));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(HostFiles, AttributeWordsNeedAFileSystemThatKeepsThem) {
  // The temporary folder's file system keeps no Windows attributes.
  const std::u16string folder = Path("");
  EXPECT_FALSE(SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(HostFiles, SearchesMatchWildcardsInTheLastPart) {
  std::ofstream(folder_ / "one.img") << std::string(10, 'x');
  std::ofstream(folder_ / "two.img") << std::string(20, 'x');
  std::ofstream(folder_ / "two.txt") << "x";
  const std::u16string pattern = Path("*.img");
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // Only the two .img files match, so the sizes add to 10 + 20 = 30 and two.txt is left out.
  std::uint64_t total = found.nFileSize;
  while (FindNextFileW(search, &found)) total += found.nFileSize;
  // The loop ends when FindNextFileW fails, and that failure must be because the matches ran out.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(total, 30u);
  EXPECT_TRUE(FindClose(search));
  const std::u16string none = Path("*.vhd");
  EXPECT_EQ(FindFirstFileW(none.c_str(), &found), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Environment, VariablesAreExpandedAndTheNeededSizeIsReported) {
  setenv("QV_PROGRAMS_TEST", "value", 1);
  unsetenv("QV_PROGRAMS_MISSING");
  char16_t buffer[64];
  // The count includes the terminator: avalueb has 7 characters, so 8.
  EXPECT_EQ(ExpandEnvironmentStringsW(u"a%QV_PROGRAMS_TEST%b", buffer, 64), 8u);
  EXPECT_TRUE(std::u16string(buffer) == u"avalueb");
  // An unset variable stays as written: the 21 characters of %QV_PROGRAMS_MISSING% plus value make
  // 26, and the terminator 27.
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%QV_PROGRAMS_MISSING%%QV_PROGRAMS_TEST%", buffer, 64), 27u);
  EXPECT_TRUE(std::u16string(buffer) == u"%QV_PROGRAMS_MISSING%value");
  // The return is then the size needed, 5 characters of value plus the terminator.
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%QV_PROGRAMS_TEST%", buffer, 3), 6u);  // too small: nothing written
}

TEST(ProgramVersion, AProgramWithoutVersionResourceHasNone) {
  // versionMS starts at 1 so the test can see that a failed lookup leaves it untouched.
  DWORD versionMS = 1;
  EXPECT_FALSE(GetProgramFileVersion(&versionMS, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(versionMS, 1u);
}

TEST(NtStatusText, KnowsTheEnginesStatusesAndNothingElse) {
  // The status is passed as a raw number cast to the signed parameter type and expects the
  // insufficient-resources text; an unlisted status gives an empty string.
  EXPECT_STREQ(NtStatusText(static_cast<std::int32_t>(0xC000009A)),
               "Insufficient system resources exist to complete the API.");
  EXPECT_STREQ(NtStatusText(0x12345), "");
}

}  // namespace
