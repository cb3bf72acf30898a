#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "kernel-support/ks_files.h"

namespace {

std::u16string NtPath(const std::string& hostPath) { return u"\\??\\" + Utf8ToUtf16(hostPath); }

// Pool tags that TearDown checks for leaks after every test.
constexpr std::uint32_t kFileTags[] = {PoolTag("Xsct"), PoolTag("X   ")};

class KsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable, and its new
    // contents become the folder name.
    char pattern[] = "/tmp/ksfilesXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing, so the leak check below still
    // runs.
    std::filesystem::remove_all(dir_, error);
    // Any block still allocated under either tag fails the test, with the tag printed in hex.
    for (const std::uint32_t tag : kFileTags) EXPECT_EQ(PoolLiveBlocks(tag), 0) << std::hex << tag;
  }
  std::string Host(const std::string& name) const { return dir_ + "/" + name; }
  // Creates or truncates the host file and writes the whole content in one call, going around the
  // file layer so tests can set up state it did not make.
  void WriteHostFile(const std::string& name, const std::string& content) const {
    const int fd = open(Host(name).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  // Opens dir_/name through KsCreateFile; information, when given, receives the outcome code such
  // as FILE_CREATED, and checked is passed through for the requester-identity test below.
  NTSTATUS Open(const std::string& name, ACCESS_MASK access, std::uint32_t share, std::uint32_t disposition,
                std::uint32_t options, HANDLE* handle, std::uint64_t* information = nullptr, bool checked = false) {
    const std::u16string path = NtPath(Host(name));
    // text only points into path, which stays alive until KsCreateFile returns.
    UNICODE_STRING text = UnicodeStringOver(path);
    return KsCreateFile(handle, &text, access, share, disposition, options, nullptr, nullptr, checked, information);
  }

  std::string dir_;
};

}  // namespace

// Runs every create disposition against a present 3-byte file and a missing one. sizeAfter is the
// host size expected afterwards, with -1 meaning the file must not exist. For example,
// FILE_OVERWRITE on a present file gives FILE_OVERWRITTEN and 0 bytes, while on a missing file it
// fails and creates nothing.
TEST_F(KsFiles, DispositionsOnPresentAndMissingFiles) {
  struct Case {
    std::uint32_t disposition;
    bool present;
    NTSTATUS status;
    std::uint64_t information;
    std::int64_t sizeAfter;
  };
  const Case cases[] = {
      {FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, 3},
      {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, -1},
      {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, 0, 3},
      {FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, 0},
      {FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, 3},
      {FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, 0},
      {FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, 0},
      {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, -1},
      {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, 0},
      {FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED, 0},
      {FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, 0},
      {FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh name per case (d0 to d11) keeps one case's file from affecting the next.
    const std::string name = "d" + std::to_string(n++);
    if (c.present) WriteHostFile(name, "abc");
    HANDLE handle = nullptr;
    // 99 is no outcome code, so a success that leaves information unset is caught.
    std::uint64_t information = 99;
    const NTSTATUS status = Open(name, FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, c.disposition,
                                 FILE_NON_DIRECTORY_FILE, &handle, &information);
    SCOPED_TRACE(name);
    EXPECT_EQ(status, c.status);
    if (NT_SUCCESS(status)) {
      EXPECT_EQ(information, c.information);
      // -2 differs from every expected size, so an unwritten result cannot pass.
      std::int64_t size = -2;
      EXPECT_EQ(KsQueryFileSize(handle, &size), STATUS_SUCCESS);
      EXPECT_EQ(size, c.sizeAfter);
      EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
    struct stat st;
    // Checks the host directly: the file's size, or -1 when stat finds nothing.
    EXPECT_EQ(stat(Host(name).c_str(), &st) == 0 ? st.st_size : -1, c.sizeAfter);
  }
  HANDLE handle = nullptr;
  // A missing parent folder gives STATUS_OBJECT_PATH_NOT_FOUND, distinct from the
  // STATUS_OBJECT_NAME_NOT_FOUND of a missing file.
  EXPECT_EQ(Open("missing/x", FILE_GENERIC_WRITE, 0, FILE_CREATE, 0, &handle), STATUS_OBJECT_PATH_NOT_FOUND);
  // Creating dispositions may go without a handle: the file is closed at once.
  EXPECT_EQ(Open("nohandle", FILE_GENERIC_WRITE, 0, FILE_CREATE, 0, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(Exists(Host("nohandle")));
  // Only creating dispositions accept a null handle; FILE_OPEN without one is refused even though
  // the file exists.
  EXPECT_EQ(Open("nohandle", FILE_GENERIC_READ, 0, FILE_OPEN, 0, nullptr), STATUS_INVALID_PARAMETER);
}

// Opens one file twice and checks the second open against the first one's access and share mode:
// each open must share every kind of access the other holds. A reader that shares only reads
// refuses a later writer. DELETE needs FILE_SHARE_DELETE from the other open. FILE_READ_ATTRIBUTES
// passes even with both shares 0.
TEST_F(KsFiles, ShareModesBetweenOpens) {
  struct Case {
    ACCESS_MASK firstAccess;
    std::uint32_t firstShare;
    ACCESS_MASK secondAccess;
    std::uint32_t secondShare;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {FILE_READ_DATA, FILE_SHARE_READ, FILE_READ_DATA, FILE_SHARE_READ, STATUS_SUCCESS},
      {FILE_READ_DATA, FILE_SHARE_READ, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, STATUS_SHARING_VIOLATION},
      {FILE_WRITE_DATA, FILE_SHARE_ALL, FILE_READ_DATA, FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
      {FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
       STATUS_SUCCESS},
      {FILE_READ_DATA, 0, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},
      {FILE_READ_DATA, 0, FILE_READ_DATA, FILE_SHARE_ALL, STATUS_SHARING_VIOLATION},
      {DELETE, FILE_SHARE_ALL, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, STATUS_SHARING_VIOLATION},
      {FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, DELETE, FILE_SHARE_READ, STATUS_SUCCESS},
      {FILE_ALL_ACCESS, FILE_SHARE_ALL, FILE_ALL_ACCESS, FILE_SHARE_ALL, STATUS_SUCCESS},
  };
  WriteHostFile("shared", "x");
  for (const Case& c : cases) {
    HANDLE first = nullptr;
    HANDLE second = nullptr;
    ASSERT_EQ(Open("shared", c.firstAccess, c.firstShare, FILE_OPEN, 0, &first), STATUS_SUCCESS);
    EXPECT_EQ(Open("shared", c.secondAccess, c.secondShare, FILE_OPEN, 0, &second), c.expected)
        << std::hex << c.firstAccess << " " << c.firstShare << " / " << c.secondAccess << " " << c.secondShare;
    // Both handles are closed before the retry, so nothing from the first open remains.
    if (second) ZwClose(second);
    ZwClose(first);
    // With the first open gone, the second always succeeds.
    ASSERT_EQ(Open("shared", c.secondAccess, c.secondShare, FILE_OPEN, 0, &second), STATUS_SUCCESS);
    ZwClose(second);
  }
}

// Checks directory creation, the directory and non-directory options, and the two delete paths:
// FILE_DELETE_ON_CLOSE and a delete disposition set on an open handle.
TEST_F(KsFiles, DirectoryOptionsDeleteOnCloseAndDeleteDisposition) {
  HANDLE handle = nullptr;
  // FILE_OPEN_IF with FILE_DIRECTORY_FILE creates the folder, since it does not exist yet.
  ASSERT_EQ(Open("folder", FILE_LIST_DIRECTORY | SYNCHRONIZE, 0, FILE_OPEN_IF, FILE_DIRECTORY_FILE, &handle),
            STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION standard;
  ASSERT_EQ(KsQueryStandardInformation(handle, &standard), STATUS_SUCCESS);
  EXPECT_TRUE(standard.Directory);
  ZwClose(handle);
  EXPECT_EQ(Open("folder", FILE_READ_DATA, FILE_SHARE_ALL, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &handle),
            STATUS_FILE_IS_A_DIRECTORY);
  WriteHostFile("plain", "p");
  EXPECT_EQ(Open("plain", FILE_READ_DATA, FILE_SHARE_ALL, FILE_OPEN, FILE_DIRECTORY_FILE, &handle),
            STATUS_NOT_A_DIRECTORY);

  // Delete on close needs delete access, and removes the file with the last open.
  EXPECT_EQ(Open("temp", FILE_GENERIC_WRITE, 0, FILE_CREATE, FILE_DELETE_ON_CLOSE, &handle), STATUS_INVALID_PARAMETER);
  // FILE_CREATE succeeds here, which shows the refused open just above left no file behind.
  ASSERT_EQ(Open("temp", FILE_GENERIC_WRITE | DELETE, FILE_SHARE_ALL, FILE_CREATE, FILE_DELETE_ON_CLOSE, &handle),
            STATUS_SUCCESS);
  EXPECT_TRUE(Exists(Host("temp")));
  ZwClose(handle);
  EXPECT_FALSE(Exists(Host("temp")));

  // A pending delete refuses new opens and removes the file when the last open goes.
  ASSERT_EQ(Open("plain", FILE_READ_DATA | DELETE, FILE_SHARE_ALL, FILE_OPEN, 0, &handle), STATUS_SUCCESS);
  HANDLE reader = nullptr;
  ASSERT_EQ(Open("plain", FILE_READ_DATA, FILE_SHARE_ALL, FILE_OPEN, 0, &reader), STATUS_SUCCESS);
  ASSERT_EQ(KsSetDeleteDisposition(handle, true), STATUS_SUCCESS);
  HANDLE late = nullptr;
  EXPECT_EQ(Open("plain", FILE_READ_DATA, FILE_SHARE_ALL, FILE_OPEN, 0, &late), STATUS_DELETE_PENDING);
  ASSERT_EQ(KsQueryStandardInformation(reader, &standard), STATUS_SUCCESS);
  EXPECT_TRUE(standard.DeletePending);
  // Closing the handle that set the disposition does not remove the file while reader is still
  // open.
  ZwClose(handle);
  EXPECT_TRUE(Exists(Host("plain")));
  EXPECT_EQ(KsSetDeleteDisposition(reader, true), STATUS_ACCESS_DENIED);  // no delete access
  ZwClose(reader);
  EXPECT_FALSE(Exists(Host("plain")));
}

// Covers positioned reads and writes, truncation, and the name and volume queries.
TEST_F(KsFiles, ReadAndWriteAtOffsets) {
  HANDLE handle = nullptr;
  ASSERT_EQ(Open("data", FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, FILE_CREATE, 0, &handle), STATUS_SUCCESS);
  std::uint32_t done = 0;
  // Writing 5 bytes at offset 4096 extends the new file to 4096 + 5 = 4101 bytes.
  ASSERT_EQ(KsWriteFile(handle, "hello", 5, 4096, &done), STATUS_SUCCESS);
  EXPECT_EQ(done, 5u);
  std::int64_t size = 0;
  ASSERT_EQ(KsQueryFileSize(handle, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 4101);
  char buffer[16] = {};
  // From 4098 only 4101 - 4098 = 3 bytes remain, so the 16-byte read succeeds with 3 done.
  ASSERT_EQ(KsReadFile(handle, buffer, sizeof buffer, 4098, &done), STATUS_SUCCESS);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(std::string(buffer, 3), "llo");
  // A read starting exactly at the end gives STATUS_END_OF_FILE with 0 bytes done.
  EXPECT_EQ(KsReadFile(handle, buffer, sizeof buffer, 4101, &done), STATUS_END_OF_FILE);
  EXPECT_EQ(done, 0u);
  // The gap before offset 4096 reads back as zeros.
  ASSERT_EQ(KsReadFile(handle, buffer, 4, 0, &done), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer, "\0\0\0\0", 4), 0);
  // KsSetEndOfFile also shrinks: 4101 bytes become 2.
  ASSERT_EQ(KsSetEndOfFile(handle, 2), STATUS_SUCCESS);
  ASSERT_EQ(KsQueryFileSize(handle, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 2);

  UNICODE_STRING* name = nullptr;
  ASSERT_EQ(KsQueryFileName(handle, &name), STATUS_SUCCESS);
  std::u16string expected = Utf8ToUtf16(Host("data"));
  for (char16_t& c : expected) {
    if (c == u'/') c = u'\\';
  }
  EXPECT_EQ(StringView(*name), expected);
  KsReleaseString(&name);
  ZwClose(handle);

  // A read-only open refuses writes.
  ASSERT_EQ(Open("data", FILE_GENERIC_READ, FILE_SHARE_ALL, FILE_OPEN, 0, &handle), STATUS_SUCCESS);
  EXPECT_EQ(KsWriteFile(handle, "x", 1, 0, &done), STATUS_ACCESS_DENIED);
  FILE_FS_SIZE_INFORMATION volume;
  ASSERT_EQ(KsQueryVolumeSize(handle, &volume), STATUS_SUCCESS);
  EXPECT_GT(volume.TotalAllocationUnits, 0);
  EXPECT_GE(volume.SectorsPerAllocationUnit * volume.BytesPerSector, 512u);
  ZwClose(handle);
}

// Sets a 64 MiB end of file on a sparse file and a 4 MiB one on a plain file. The sparse file must
// stay under 1 MiB allocated, while the plain one must have at least its full size allocated.
TEST_F(KsFiles, SparseFilesGrowWithoutAllocation) {
  constexpr std::int64_t kSparseSize = 64 << 20;
  constexpr std::int64_t kDenseSize = 4 << 20;
  HANDLE sparse = nullptr;
  ASSERT_EQ(Open("sparse", FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, FILE_CREATE, 0, &sparse), STATUS_SUCCESS);
  ASSERT_EQ(KsSetSparse(sparse), STATUS_SUCCESS);
  ASSERT_EQ(KsSetEndOfFile(sparse, kSparseSize), STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION info;
  ASSERT_EQ(KsQueryStandardInformation(sparse, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.EndOfFile, kSparseSize);
  EXPECT_LT(info.AllocationSize, 1 << 20);
  ZwClose(sparse);

  HANDLE dense = nullptr;
  ASSERT_EQ(Open("dense", FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, FILE_CREATE, 0, &dense), STATUS_SUCCESS);
  ASSERT_EQ(KsSetEndOfFile(dense, kDenseSize), STATUS_SUCCESS);
  ASSERT_EQ(KsQueryStandardInformation(dense, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.EndOfFile, kDenseSize);
  EXPECT_GE(info.AllocationSize, kDenseSize);
  ZwClose(dense);
}

// A section window maps one view of the file at a time. The view must start at the 64 KiB multiple
// below the requested offset: 70000 gives 65536 and 200000 gives 196608. A request inside the
// current view reuses it, one outside replaces it, and a range past the window's end is refused.
TEST_F(KsFiles, SectionWindowServesInsideRangesAndReplacesItsView) {
  HANDLE file = nullptr;
  ASSERT_EQ(Open("image", FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, FILE_CREATE, 0, &file), STATUS_SUCCESS);
  KS_SECTION_WINDOW* window = nullptr;
  // The window spans 256 << 10 = 262144 bytes; the file, created empty, is that long at the end of
  // the test.
  ASSERT_EQ(KsCreateSectionWindow(&window, file, 256 << 10, true), STATUS_SUCCESS);

  void* address = nullptr;
  ASSERT_EQ(KsMapSectionWindow(window, 70000, 100, &address), STATUS_SUCCESS);
  std::memcpy(address, "window", 6);
  void* base = nullptr;
  std::int64_t viewOffset = -1;
  std::size_t viewLength = 0;
  KsSectionWindowView(window, &base, &viewOffset, &viewLength);
  EXPECT_EQ(viewOffset, 65536);
  // The address is the view base plus 70000 - 65536 = 4464.
  EXPECT_EQ(static_cast<std::uint8_t*>(base) + (70000 - 65536), address);

  void* inside = nullptr;
  // 70002 to 70006 lies in the current view, so the base is kept and the address is 2 past the
  // earlier one, where "window" reads "ndow".
  ASSERT_EQ(KsMapSectionWindow(window, 70002, 4, &inside), STATUS_SUCCESS);
  EXPECT_EQ(inside, static_cast<std::uint8_t*>(address) + 2);
  void* sameBase = nullptr;
  KsSectionWindowView(window, &sameBase, nullptr, nullptr);
  EXPECT_EQ(sameBase, base);
  EXPECT_EQ(std::memcmp(inside, "ndow", 4), 0);

  void* outside = nullptr;
  ASSERT_EQ(KsMapSectionWindow(window, 200000, 100, &outside), STATUS_SUCCESS);
  KsSectionWindowView(window, nullptr, &viewOffset, nullptr);
  EXPECT_EQ(viewOffset, 196608);
  std::memcpy(outside, "far", 3);
  // 250000 + 20000 = 270000 passes the 262144-byte end, so the view size is refused.
  EXPECT_EQ(KsMapSectionWindow(window, 250000, 20000, &outside), STATUS_INVALID_VIEW_SIZE);
  KsCloseSectionWindow(&window);
  EXPECT_EQ(window, nullptr);

  ASSERT_EQ(Open("image", FILE_GENERIC_READ, FILE_SHARE_ALL, FILE_OPEN, 0, &file), STATUS_SUCCESS);
  char text[6] = {};
  std::uint32_t done = 0;
  ASSERT_EQ(KsReadFile(file, text, 6, 70000, &done), STATUS_SUCCESS);
  EXPECT_EQ(std::string(text, 6), "window");
  ASSERT_EQ(KsReadFile(file, text, 3, 200000, &done), STATUS_SUCCESS);
  EXPECT_EQ(std::string(text, 3), "far");
  std::int64_t size = 0;
  ASSERT_EQ(KsQueryFileSize(file, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 256 << 10);
  ZwClose(file);
}

// Runs only as root. With the thread acting for a client whose token has uid and gid 65534,
// checked opens follow that identity's permissions. Unchecked opens keep the host process's
// rights.
TEST_F(KsFiles, CheckedOpenUsesTheRequestersIdentityNotTheHosts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  // 0755 lets other users reach the files inside but not create new ones.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  WriteHostFile("secret", "root only");
  ASSERT_EQ(chmod(Host("secret").c_str(), 0600), 0);
  WriteHostFile("public", "anyone");
  ASSERT_EQ(chmod(Host("public").c_str(), 0644), 0);

  TOKEN* nobody = SeCreateUserToken(65534, 65534, {65534}, false, 0x4242, 1);
  EPROCESS* client = PsCreateClientProcess(31337, nobody);
  PsSetCurrentThreadClient(client, nobody);
  const std::u16string secret = NtPath(Host("secret"));
  const std::u16string publicFile = NtPath(Host("public"));
  UNICODE_STRING secretName = UnicodeStringOver(secret);
  UNICODE_STRING publicName = UnicodeStringOver(publicFile);
  HANDLE handle = nullptr;

  EXPECT_EQ(KsOpenExistingFile(&handle, &secretName, false, FILE_SHARE_READ, true), STATUS_ACCESS_DENIED);
  // public is readable but not writable for others, so uid 65534 is refused when the third
  // argument is true and allowed when it is false.
  EXPECT_EQ(KsOpenExistingFile(&handle, &publicName, true, FILE_SHARE_READ, true), STATUS_ACCESS_DENIED);
  ASSERT_EQ(KsOpenExistingFile(&handle, &publicName, false, FILE_SHARE_READ, true), STATUS_SUCCESS);
  ZwClose(handle);
  // Creating in dir_, which only root may write, is refused and leaves nothing on disk.
  EXPECT_EQ(Open("made-by-nobody", FILE_GENERIC_WRITE, 0, FILE_CREATE, 0, &handle, nullptr, true),
            STATUS_ACCESS_DENIED);
  EXPECT_FALSE(Exists(Host("made-by-nobody")));
  // Without the check the open has the host's rights; the thread's identity came back.
  ASSERT_EQ(KsOpenExistingFile(&handle, &secretName, true, FILE_SHARE_READ, false), STATUS_SUCCESS);
  ZwClose(handle);
  EXPECT_EQ(Open("made-by-host", FILE_GENERIC_WRITE, 0, FILE_CREATE, 0, &handle), STATUS_SUCCESS);
  ZwClose(handle);

  // A file the requester creates in a folder he may write belongs to him.
  ASSERT_EQ(mkdir(Host("drop").c_str(), 0777), 0);
  // mkdir's mode is reduced by the process umask, so chmod sets 0777 explicitly.
  ASSERT_EQ(chmod(Host("drop").c_str(), 0777), 0);
  ASSERT_EQ(Open("drop/mine", FILE_GENERIC_WRITE, 0, FILE_CREATE, 0, &handle, nullptr, true), STATUS_SUCCESS);
  ZwClose(handle);
  struct stat st;
  ASSERT_EQ(stat(Host("drop/mine").c_str(), &st), 0);
  // The new file is owned by uid 65534, not by root.
  EXPECT_EQ(st.st_uid, 65534u);

  // The thread returns to the system process before the test drops its references to the client
  // and the token.
  PsSetCurrentThreadClient(PsInitialSystemProcess(), nullptr);
  client->Dereference();
  nobody->Dereference();
}

// A drive-letter path made of C: plus the host path with backslashes reaches the host file, but
// other letters and relative names do not. KsPathExists answers false whether the file or its
// parent is missing.
TEST_F(KsFiles, PathFormsAndExistence) {
  WriteHostFile("here", "1");
  std::u16string driveForm = u"C:" + Utf8ToUtf16(Host("here"));
  for (char16_t& c : driveForm) {
    if (c == u'/') c = u'\\';
  }
  UNICODE_STRING drive = UnicodeStringOver(driveForm);
  HANDLE handle = nullptr;
  ASSERT_EQ(KsOpenExistingFile(&handle, &drive, false, FILE_SHARE_ALL, false), STATUS_SUCCESS);
  ZwClose(handle);
  EXPECT_TRUE(KsPathExists(&drive));

  UNICODE_STRING otherLetter = UnicodeStringOver(u"Q:\\nothing-here");  // becomes \??\Q:\...: not found
  EXPECT_EQ(KsOpenExistingFile(&handle, &otherLetter, false, 0, false), STATUS_OBJECT_NAME_NOT_FOUND);
  UNICODE_STRING relative = UnicodeStringOver(u"nothing-here");
  // A name with neither prefix nor drive letter is rejected as invalid rather than not found.
  EXPECT_EQ(KsOpenExistingFile(&handle, &relative, false, 0, false), STATUS_OBJECT_NAME_INVALID);

  const std::u16string missing = NtPath(Host("absent"));
  const std::u16string missingParent = NtPath(Host("absent/child"));
  UNICODE_STRING missingName = UnicodeStringOver(missing);
  UNICODE_STRING missingParentName = UnicodeStringOver(missingParent);
  EXPECT_FALSE(KsPathExists(&missingName));
  EXPECT_FALSE(KsPathExists(&missingParentName));
}

// Each entry point refuses a missing required pointer with STATUS_INVALID_PARAMETER, and
// KsPathExists answers false.
TEST_F(KsFiles, MissingPointersAreRefused) {
  UNICODE_STRING path = UnicodeStringOver(u"\\??\\/tmp");
  HANDLE handle = nullptr;
  std::uint32_t done = 0;
  char buffer[4];
  EXPECT_EQ(KsCreateFile(&handle, nullptr, FILE_READ_DATA, 0, FILE_OPEN, 0, nullptr, nullptr, false),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsOpenExistingFile(nullptr, &path, false, 0, false), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsReadFile(nullptr, buffer, 4, 0, &done), STATUS_INVALID_PARAMETER);
  // The handle is non-null here, so the refusal comes from the null buffer.
  EXPECT_EQ(KsWriteFile(reinterpret_cast<HANDLE>(0x8000000000000004), nullptr, 4, 0, &done), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsQueryFileSize(nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsCreateSectionWindow(nullptr, nullptr, 0, false), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsMapSectionWindow(nullptr, 0, 1, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(KsPathExists(nullptr));
}
