// Folder creation with every missing folder above, on host paths ("\??\/..."), and the
// paths it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/volume_format.h"

namespace {

namespace fs = std::filesystem;

// Wraps the path in a UNICODE_STRING without copying it and returns the engine's status.
NTSTATUS Create(const std::u16string& path) {
  UNICODE_STRING name = UnicodeStringOver(path);
  return CreateFolderPath(&name);
}

TEST(CreateFolderPath, MakesEveryMissingLevelAndLeavesExistingOnesAlone) {
  char pattern[] = "/tmp/qvfoldersXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::u16string base = u"\\??\\" + std::u16string(root.begin(), root.end());
  ASSERT_EQ(Create(base + u"\\a\\b\\c"), STATUS_SUCCESS);
  EXPECT_TRUE(fs::is_directory(root + "/a/b/c"));
  // A file placed in a/b shows that asking again for an existing folder neither replaces it nor
  // empties it.
  std::ofstream(root + "/a/b/kept.txt") << "kept";
  EXPECT_EQ(Create(base + u"\\a\\b"), STATUS_SUCCESS) << "an existing folder is success";
  EXPECT_TRUE(fs::exists(root + "/a/b/kept.txt"));
  // Only d is new here; a already exists and is reused.
  EXPECT_EQ(Create(base + u"\\a\\d"), STATUS_SUCCESS);
  EXPECT_TRUE(fs::is_directory(root + "/a/d"));
  fs::remove_all(root);
}

TEST(CreateFolderPath, RefusesPathsWithoutAParent) {
  struct Case {
    const char16_t* path;
    NTSTATUS expected;
  };
  // The empty path is refused as an invalid parameter. A rooted name or a bare name whose parent
  // does not resolve is refused as an invalid path.
  for (const Case& c : {Case{u"", STATUS_INVALID_PARAMETER}, Case{u"\\QvNoSuchRoot", STATUS_OBJECT_PATH_INVALID},
                        Case{u"QvNoSuchName", STATUS_OBJECT_PATH_INVALID}}) {
    EXPECT_EQ(Create(c.path), c.expected) << Utf16ToUtf8(c.path);
  }
}

}  // namespace
