/*
 * Tests the kernel-support registry wrappers against an in-memory system hive from the test
 * support library. The KsRegistry fixture builds the service key one path part at a time, keeps
 * the handle in service_, and records a pool-block count so that TearDown can require every
 * wrapper to have freed what it allocated. Each test writes raw values with SetValue, calls one
 * wrapper, and compares the returned status, type and bytes with GetValue or expected data. The
 * cases cover case-insensitive names, persistence across Restart, write access on created keys
 * versus read access on opened ones, walk callbacks that stop or delete, argument checks and
 * injected allocation failures.
 */
#include <gtest/gtest.h>

#include <string>

#include "kernel-support/ks_registry.h"
#include "platform/kernel/tests/registry_test_support.h"

using namespace regtest;

namespace {

// The key SetUp creates. Tests open it again by this absolute path to get a second, read-only
// handle.
constexpr const char16_t* kService = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZUZAZadiva";

// A system hive with the engine's service key; every test must leave no pool block behind.
class KsRegistry : public SystemHive {
 protected:
  // The baseline is taken after the hive's own setup, so only allocations made by the fixture and
  // the test are counted.
  void SetUp() override {
    SystemHive::SetUp();
    baseline_ = PoolLiveBlocks(0);
    HANDLE current = nullptr;
    // The first part is absolute with a null parent, and each later part is created under the
    // previous handle. The parent is closed only after its child is open, and the last handle is
    // kept as service_.
    for (const char16_t* part : {u"\\Registry\\Machine\\System", u"CurrentControlSet", u"Services", u"ZUZAZadiva"}) {
      UNICODE_STRING name = U(part);
      HANDLE next = nullptr;
      ASSERT_EQ(KsRegCreateKey(&next, current, &name), STATUS_SUCCESS);
      if (current) KsCloseHandle(&current);
      current = next;
    }
    service_ = current;
  }
  // service_ is closed here only if the test has not already closed it. The pool count is checked
  // after that close, so a leaked handle buffer also fails the test.
  void TearDown() override {
    if (service_) KsCloseHandle(&service_);
    EXPECT_EQ(PoolLiveBlocks(0), baseline_) << "pool blocks leaked";
    SystemHive::TearDown();
  }

  // Creates or opens a key under service_. It uses EXPECT instead of ASSERT because it returns a
  // value, so on failure it returns null. Intermediate keys in a path must already exist.
  HANDLE Sub(const char16_t* path) {
    UNICODE_STRING name = U(path);
    HANDLE key = nullptr;
    EXPECT_EQ(KsRegCreateKey(&key, service_, &name), STATUS_SUCCESS);
    return key;
  }

  HANDLE service_ = nullptr;
  std::int64_t baseline_ = 0;
};

// Byte i is (i*13 + 5) mod 256: 0 gives 5, 1 gives 18, and 20 gives 265 mod 256, which is 9.
// Truncated or shifted copies therefore compare unequal.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return bytes;
}

// Copies the counted string into a std::u16string, so comparisons use its length and not a
// terminator.
std::u16string View(const UNICODE_STRING* s) { return std::u16string(StringView(*s)); }

}  // namespace

TEST_F(KsRegistry, CreatedKeysHaveAllAccessAndAreStored) {
  HANDLE options = Sub(u"Options");
  ASSERT_NE(options, nullptr);
  UNICODE_STRING autoName = U(u"Auto");
  HANDLE autoKey = nullptr;
  ASSERT_EQ(KsRegCreateKey(&autoKey, options, &autoName), STATUS_SUCCESS);
  // All access: set, query, enumerate, delete.
  ASSERT_EQ(SetValue(autoKey, u"V", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
  EXPECT_EQ(GetValue(autoKey, u"V").status, STATUS_SUCCESS);
  UNICODE_STRING* name = nullptr;
  // Enumeration allocates the returned name, which KsReleaseString frees so the pool baseline
  // holds.
  EXPECT_EQ(KsRegEnumerateSubkey(options, 0, &name), STATUS_SUCCESS);
  KsReleaseString(&name);
  // Creating again opens the same key.
  HANDLE again = nullptr;
  UNICODE_STRING upper = U(u"AUTO");
  // Names compare case-insensitively: "AUTO" opens the existing key, and "v" finds value "V".
  ASSERT_EQ(KsRegCreateKey(&again, options, &upper), STATUS_SUCCESS);
  EXPECT_EQ(GetValue(again, u"v").status, STATUS_SUCCESS);
  KsCloseHandle(&again);
  KsCloseHandle(&autoKey);
  KsCloseHandle(&options);
  // Every handle, including service_, is closed before Restart, so the reopen below shows what the
  // hive kept, not what open handles still see.
  KsCloseHandle(&service_);

  Restart();
  UNICODE_STRING full = U(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZUZAZadiva\\Options\\Auto");
  HANDLE reopened = nullptr;
  ASSERT_EQ(KsRegOpenKey(&reopened, nullptr, &full), STATUS_SUCCESS);
  EXPECT_EQ(GetValue(reopened, u"V").data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  KsCloseHandle(&reopened);
}

TEST_F(KsRegistry, OpenedKeysAreForReading) {
  ASSERT_EQ(SetValue(service_, u"Start", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
  UNICODE_STRING full = U(kService);
  HANDLE key = nullptr;
  ASSERT_EQ(KsRegOpenKey(&key, nullptr, &full), STATUS_SUCCESS);
  EXPECT_EQ(GetValue(key, u"Start").status, STATUS_SUCCESS);
  // KsRegOpenKey grants read access only, so the query works and the write is denied.
  EXPECT_EQ(SetValue(key, u"Start", REG_DWORD, {2, 0, 0, 0}), STATUS_ACCESS_DENIED);
  KsCloseHandle(&key);
  UNICODE_STRING missing = U(u"Missing");
  EXPECT_EQ(KsRegOpenKey(&key, service_, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
  // A failed open leaves the output handle null.
  EXPECT_EQ(key, nullptr);
}

TEST_F(KsRegistry, WritesA64ByteBinaryValueThroughAWriteOpen) {
  // The target key must exist before the write, so it is created and closed here.
  HANDLE mounted = Sub(u"MountedDevices");
  KsCloseHandle(&mounted);
  const std::vector<std::uint8_t> id = Pattern(100);
  UNICODE_STRING keyName = U(u"MountedDevices");
  UNICODE_STRING valueName = U(u"\\DosDevices\\R:");
  // Only the first 64 of the 100 pattern bytes are stored, as REG_BINARY.
  ASSERT_EQ(KsRegWriteBinary64(service_, &keyName, &valueName, id.data()), STATUS_SUCCESS);
  HANDLE key = nullptr;
  ASSERT_EQ(KsRegOpenKey(&key, service_, &keyName), STATUS_SUCCESS);
  const ReadBack read = GetValue(key, u"\\DosDevices\\R:");
  EXPECT_EQ(read.type, REG_BINARY);
  EXPECT_EQ(read.data, std::vector<std::uint8_t>(id.begin(), id.begin() + 64));
  KsCloseHandle(&key);
  UNICODE_STRING missing = U(u"NoSuchKey");
  // A missing key is reported as not found; it is not created.
  EXPECT_EQ(KsRegWriteBinary64(service_, &missing, &valueName, id.data()), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KsRegistry, ReadValueReturnsTypeDataAndLengthOfAnySize) {
  struct Case {
    const char16_t* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  // 4 bytes fit the first 16-byte buffer; 5 and 1000 need the second query.
  const Case cases[] = {
      {u"Dword", REG_DWORD, {1, 2, 3, 4}},
      {u"Five", REG_BINARY, {1, 2, 3, 4, 5}},
      {u"Large", REG_BINARY, Pattern(1000)},
      {u"Empty", REG_NONE, {}},
  };
  for (const Case& c : cases) ASSERT_EQ(SetValue(service_, c.name, c.type, c.data), STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    UNICODE_STRING name = U(c.name);
    // The outputs start at garbage values so the checks prove that each one was written.
    std::uint32_t type = 99;
    void* data = reinterpret_cast<void*>(1);
    std::uint32_t length = 99;
    ASSERT_EQ(KsRegReadValue(service_, &name, &type, &data, &length), STATUS_SUCCESS);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(length, c.data.size());
    if (c.data.empty()) {
      // An empty value yields a null pointer and no block to release.
      EXPECT_EQ(data, nullptr);
      continue;
    }
    // While the caller holds the data there is exactly one block under the value tag, so the
    // read's internal buffers were already freed.
    EXPECT_EQ(PoolLiveBlocks(KS_REG_VALUE_TAG), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + length),
              c.data);
    KsRelease(&data);
  }
  UNICODE_STRING missing = U(u"Missing");
  std::uint32_t type = 0;
  void* data = nullptr;
  std::uint32_t length = 0;
  EXPECT_EQ(KsRegReadValue(service_, &missing, &type, &data, &length), STATUS_OBJECT_NAME_NOT_FOUND);
  // A missing value leaves the data pointer null.
  EXPECT_EQ(data, nullptr);
}

TEST_F(KsRegistry, ReadTypedValueChecksTypeAndLength) {
  // The eight little-endian bytes put 0x10 at byte 2, so the value is 0x10 << 16, which is
  // 0x100000.
  ASSERT_EQ(SetValue(service_, u"VolumeSize", REG_QWORD, {0, 0, 0x10, 0, 0, 0, 0, 0}), STATUS_SUCCESS);
  UNICODE_STRING name = U(u"VolumeSize");
  std::uint64_t size = 0;
  // The type is checked before the length, so a mismatched type with a large enough buffer still
  // fails.
  EXPECT_EQ(KsRegReadTypedValue(service_, &name, REG_DWORD, &size, 8), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(KsRegReadTypedValue(service_, &name, REG_QWORD, &size, 4), STATUS_INVALID_BUFFER_SIZE);
  // The short-buffer refusal leaves the caller's storage untouched.
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(KsRegReadTypedValue(service_, &name, REG_QWORD, &size, 8), STATUS_SUCCESS);
  EXPECT_EQ(size, 0x100000u);
  UNICODE_STRING missing = U(u"NumaNodeIndex");
  EXPECT_EQ(KsRegReadTypedValue(service_, &missing, REG_DWORD, &size, 4), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KsRegistry, ReadStringAcceptsOnlyStringTypes) {
  struct Case {
    const char16_t* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    NTSTATUS status;
    std::u16string text;
  };
  // 0x7FFE characters take 0xFFFC bytes, and the terminator brings that to 0xFFFE.
  std::vector<std::uint8_t> longest = Utf16Bytes(std::u16string(0x7FFE, u'a'), true);  // 0xFFFE bytes
  std::vector<std::uint8_t> tooLong = longest;
  tooLong.push_back(0);  // 0xFFFF bytes
  // REG_SZ and REG_EXPAND_SZ are accepted with or without a terminator, and an empty value gives
  // an empty string. REG_MULTI_SZ is refused. 0xFFFE bytes is the longest value accepted; one more
  // byte overruns.
  const Case cases[] = {
      {u"Sz", REG_SZ, Utf16Bytes(u"/images/r.img"), STATUS_SUCCESS, u"/images/r.img"},
      {u"Expand", REG_EXPAND_SZ, Utf16Bytes(u"%SystemRoot%"), STATUS_SUCCESS, u"%SystemRoot%"},
      {u"NoTerminator", REG_SZ, Utf16Bytes(u"abc", false), STATUS_SUCCESS, u"abc"},
      {u"EmptySz", REG_SZ, {}, STATUS_SUCCESS, u""},
      {u"Dword", REG_DWORD, {1, 0, 0, 0}, STATUS_OBJECT_TYPE_MISMATCH, u""},
      {u"Binary", REG_BINARY, {'a', 0, 0, 0}, STATUS_OBJECT_TYPE_MISMATCH, u""},
      {u"Multi", REG_MULTI_SZ, Utf16Bytes(u"a"), STATUS_OBJECT_TYPE_MISMATCH, u""},
      {u"Longest", REG_SZ, longest, STATUS_SUCCESS, std::u16string(0x7FFE, u'a')},
      {u"TooLong", REG_SZ, tooLong, STATUS_DATA_OVERRUN, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    ASSERT_EQ(SetValue(service_, c.name, c.type, c.data), STATUS_SUCCESS);
    UNICODE_STRING name = U(c.name);
    UNICODE_STRING* text = nullptr;
    ASSERT_EQ(KsRegReadString(service_, &name, &text), c.status);
    if (c.status != STATUS_SUCCESS) {
      // On every failure the output string stays null.
      EXPECT_EQ(text, nullptr);
      continue;
    }
    EXPECT_EQ(View(text), c.text);
    KsReleaseString(&text);
  }
}

TEST_F(KsRegistry, ReadStringOrBytesGivesAnsiText) {
  struct Case {
    const char16_t* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    NTSTATUS status;
    std::string text;
  };
  // Binary bytes are copied as they are. String values are converted from UTF-16, so é becomes the
  // two bytes C3 A9. A string with an odd byte count, either integer type, or a 0x10000-byte
  // binary value is refused.
  const Case cases[] = {
      {u"Binary", REG_BINARY, {'R', 'A', 'M', 'D', 'I', 'S', 'K'}, STATUS_SUCCESS, "RAMDISK"},
      {u"Sz", REG_SZ, Utf16Bytes(u"Label"), STATUS_SUCCESS, "Label"},
      {u"Expand", REG_EXPAND_SZ, Utf16Bytes(u"Caf\u00e9", false), STATUS_SUCCESS, "Caf\xc3\xa9"},
      {u"Odd", REG_SZ, {'a', 0, 'b'}, STATUS_INVALID_BUFFER_SIZE, ""},
      {u"Dword", REG_DWORD, {1, 0, 0, 0}, STATUS_OBJECT_TYPE_MISMATCH, ""},
      {u"Qword", REG_QWORD, std::vector<std::uint8_t>(8, 0), STATUS_OBJECT_TYPE_MISMATCH, ""},
      {u"HugeBinary", REG_BINARY, std::vector<std::uint8_t>(0x10000, 'x'), STATUS_DATA_OVERRUN, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    ASSERT_EQ(SetValue(service_, c.name, c.type, c.data), STATUS_SUCCESS);
    UNICODE_STRING name = U(c.name);
    ANSI_STRING* text = nullptr;
    ASSERT_EQ(KsRegReadStringOrBytes(service_, &name, &text), c.status);
    if (c.status != STATUS_SUCCESS) {
      EXPECT_EQ(text, nullptr);
      continue;
    }
    EXPECT_EQ(std::string(StringView(*text)), c.text);
    KsReleaseAnsiString(&text);
  }
}

TEST_F(KsRegistry, QueryValueInfoGivesTypeAndLengthOnly) {
  // The 300-byte value is read for its type and length only.
  ASSERT_EQ(SetValue(service_, u"InitialFolders", REG_BINARY, Pattern(300)), STATUS_SUCCESS);
  ASSERT_EQ(SetValue(service_, u"Small", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
  UNICODE_STRING large = U(u"InitialFolders");
  // The lowercase name still finds "Small".
  UNICODE_STRING small = U(u"small");
  UNICODE_STRING missing = U(u"Missing");
  std::uint32_t type = 0;
  std::uint32_t length = 0;
  ASSERT_EQ(KsRegQueryValueInfo(service_, &large, &type, &length), STATUS_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(length, 300u);
  ASSERT_EQ(KsRegQueryValueInfo(service_, &small, &type, &length), STATUS_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(KsRegQueryValueInfo(service_, &missing, &type, &length), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KsRegistry, SetStringWritesTheTerminator) {
  UNICODE_STRING name = U(u"ImageFilePath");
  UNICODE_STRING path = U(u"/images/r.img");
  // The stored data is the characters followed by two zero bytes.
  ASSERT_EQ(KsRegSetString(service_, &name, &path), STATUS_SUCCESS);
  ReadBack read = GetValue(service_, u"ImageFilePath");
  EXPECT_EQ(read.type, REG_SZ);
  EXPECT_EQ(read.data, Utf16Bytes(u"/images/r.img", true));
  // A null string and an empty one both store just the terminator.
  ASSERT_EQ(KsRegSetString(service_, &name, nullptr), STATUS_SUCCESS);
  read = GetValue(service_, u"ImageFilePath");
  EXPECT_EQ(read.data, (std::vector<std::uint8_t>{0, 0}));
  UNICODE_STRING empty{0, 0, nullptr};
  ASSERT_EQ(KsRegSetString(service_, &name, &empty), STATUS_SUCCESS);
  EXPECT_EQ(GetValue(service_, u"ImageFilePath").data, (std::vector<std::uint8_t>{0, 0}));
}

TEST_F(KsRegistry, DeletingWhatIsNotThereSucceeds) {
  ASSERT_EQ(SetValue(service_, u"VolumeLabel", REG_BINARY, {'a'}), STATUS_SUCCESS);
  UNICODE_STRING label = U(u"volumelabel");
  // Deletion matches the name case-insensitively.
  ASSERT_EQ(KsRegDeleteValue(service_, &label), STATUS_SUCCESS);
  EXPECT_EQ(GetValue(service_, u"VolumeLabel").status, STATUS_OBJECT_NAME_NOT_FOUND);
  // Deleting a value that is gone is still a success.
  EXPECT_EQ(KsRegDeleteValue(service_, &label), STATUS_SUCCESS);
  // Other failures pass through: a read-only handle may not delete.
  ASSERT_EQ(SetValue(service_, u"VolumeLabel", REG_BINARY, {'a'}), STATUS_SUCCESS);
  UNICODE_STRING full = U(kService);
  HANDLE reader = nullptr;
  ASSERT_EQ(KsRegOpenKey(&reader, nullptr, &full), STATUS_SUCCESS);
  EXPECT_EQ(KsRegDeleteValue(reader, &label), STATUS_ACCESS_DENIED);
  KsCloseHandle(&reader);

  UNICODE_STRING letterPath = U(u"Options\\F:");
  HANDLE letter = nullptr;
  // A path is not created through a missing parent.
  EXPECT_EQ(KsRegCreateKey(&letter, service_, &letterPath), STATUS_OBJECT_NAME_NOT_FOUND) << "no Options yet";
  HANDLE options = Sub(u"Options");
  HANDLE f = Sub(u"Options\\F:");
  KsCloseHandle(&f);
  UNICODE_STRING optionsName = U(u"Options");
  // A key that still has a subkey cannot be deleted.
  EXPECT_EQ(KsRegDeleteKey(service_, &optionsName), STATUS_CANNOT_DELETE);
  UNICODE_STRING fName = U(u"F:");
  ASSERT_EQ(KsRegDeleteKey(options, &fName), STATUS_SUCCESS);
  HANDLE gone = nullptr;
  EXPECT_EQ(KsRegOpenKey(&gone, options, &fName), STATUS_OBJECT_NAME_NOT_FOUND);
  // A missing key, a missing path and a name with no root handle and no leading backslash are all
  // reported as success.
  EXPECT_EQ(KsRegDeleteKey(options, &fName), STATUS_SUCCESS);
  UNICODE_STRING deeper = U(u"Missing\\Deeper");
  EXPECT_EQ(KsRegDeleteKey(options, &deeper), STATUS_SUCCESS);
  UNICODE_STRING badSyntax = U(u"NoBackslash");
  EXPECT_EQ(KsRegDeleteKey(nullptr, &badSyntax), STATUS_SUCCESS);
  KsCloseHandle(&options);
}

TEST_F(KsRegistry, EnumerationReadsLongNamesAndEndsWithNoMoreEntries) {
  // The 400-character value name also takes more than one buffer.
  const std::u16string longKey(255, u'K');          // 510 bytes: more than the first buffer
  const std::u16string longValue(400, u'v');
  HANDLE sub = Sub(longKey.c_str());
  KsCloseHandle(&sub);
  sub = Sub(u"E:");
  KsCloseHandle(&sub);
  ASSERT_EQ(SetValue(service_, longValue.c_str(), REG_BINARY, {1}), STATUS_SUCCESS);
  ASSERT_EQ(SetValue(service_, u"Start", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);

  UNICODE_STRING* name = nullptr;
  // Subkeys come back sorted, so "E:" comes before the longer name that was created first.
  ASSERT_EQ(KsRegEnumerateSubkey(service_, 0, &name), STATUS_SUCCESS);
  EXPECT_EQ(View(name), u"E:");
  KsReleaseString(&name);
  ASSERT_EQ(KsRegEnumerateSubkey(service_, 1, &name), STATUS_SUCCESS);
  EXPECT_EQ(View(name), longKey);
  KsReleaseString(&name);
  EXPECT_EQ(KsRegEnumerateSubkey(service_, 2, &name), STATUS_NO_MORE_ENTRIES);
  // Past the last index the wrapper returns STATUS_NO_MORE_ENTRIES and leaves the name null.
  EXPECT_EQ(name, nullptr);

  std::uint32_t type = 0;
  // Values come back in the order they were set, not sorted, so the 'v' name precedes "Start".
  ASSERT_EQ(KsRegEnumerateValue(service_, 0, &name, &type), STATUS_SUCCESS);
  EXPECT_EQ(View(name), longValue);
  EXPECT_EQ(type, REG_BINARY);
  KsReleaseString(&name);
  ASSERT_EQ(KsRegEnumerateValue(service_, 1, &name, &type), STATUS_SUCCESS);
  EXPECT_EQ(View(name), u"Start");
  EXPECT_EQ(type, REG_DWORD);
  KsReleaseString(&name);
  EXPECT_EQ(KsRegEnumerateValue(service_, 2, &name, &type), STATUS_NO_MORE_ENTRIES);
}

namespace {

struct SubkeySeen {
  std::vector<std::u16string> names;
  // Filled only when the walk opens subkeys, that is, when it is given a nonzero access mask.
  std::vector<std::uint32_t> sizes;  // "VolumeSize" of each opened subkey
  // RecordSubkey returns false once this many names have been seen, which stops the walk.
  std::size_t stopAfter = 100;
  // When set, each subkey is deleted through its parent while the walk is still running.
  bool deleteEach = false;
};

bool RecordSubkey(void* context, HANDLE parent, const UNICODE_STRING* name, HANDLE subkey) {
  auto* seen = static_cast<SubkeySeen*>(context);
  seen->names.push_back(View(name));
  // subkey is non-null only when the walk was given an access mask. If the read fails, 0 is
  // recorded.
  if (subkey) {
    UNICODE_STRING value = U(u"VolumeSize");
    std::uint32_t size = 0;
    seen->sizes.push_back(NT_SUCCESS(KsRegReadTypedValue(subkey, &value, REG_DWORD, &size, 4)) ? size : 0);
  }
  if (seen->deleteEach) {
    EXPECT_EQ(KsRegDeleteKey(parent, name), STATUS_SUCCESS);
  }
  // With stopAfter at 2, the first call returns 1 < 2, which is true. The second returns 2 < 2,
  // which is false, so the walk stops.
  return seen->names.size() < seen->stopAfter;
}

}  // namespace

TEST_F(KsRegistry, WalkSubkeysOpensWhenAskedStopsAndToleratesDeletion) {
  HANDLE autoKey = Sub(u"Auto");
  for (const char16_t* letter : {u"G:", u"F:", u"H:"}) {
    UNICODE_STRING name = U(letter);
    HANDLE sub = nullptr;
    ASSERT_EQ(KsRegCreateKey(&sub, autoKey, &name), STATUS_SUCCESS);
    // The letter's code is stored as a little-endian DWORD, so 'F' reads back as 'F'.
    ASSERT_EQ(SetValue(sub, u"VolumeSize", REG_DWORD, {static_cast<std::uint8_t>(letter[0]), 0, 0, 0}),
              STATUS_SUCCESS);
    KsCloseHandle(&sub);
  }
  SubkeySeen plain;
  ASSERT_EQ(KsRegWalkSubkeys(autoKey, 0, RecordSubkey, &plain), STATUS_SUCCESS);
  // The keys were created as G, F, H but are walked in sorted order. With access 0, none is
  // opened.
  EXPECT_EQ(plain.names, (std::vector<std::u16string>{u"F:", u"G:", u"H:"}));
  EXPECT_TRUE(plain.sizes.empty());

  SubkeySeen opened;
  opened.stopAfter = 2;
  ASSERT_EQ(KsRegWalkSubkeys(autoKey, KEY_READ, RecordSubkey, &opened), STATUS_SUCCESS);
  EXPECT_EQ(opened.names, (std::vector<std::u16string>{u"F:", u"G:"}));
  EXPECT_EQ(opened.sizes, (std::vector<std::uint32_t>{'F', 'G'}));

  SubkeySeen deleting;
  deleting.deleteEach = true;
  ASSERT_EQ(KsRegWalkSubkeys(autoKey, 0, RecordSubkey, &deleting), STATUS_SUCCESS);
  // All three are visited even though each is deleted as soon as it is seen, and the key is empty
  // afterwards.
  EXPECT_EQ(deleting.names.size(), 3u);
  UNICODE_STRING* name = nullptr;
  EXPECT_EQ(KsRegEnumerateSubkey(autoKey, 0, &name), STATUS_NO_MORE_ENTRIES);

  SubkeySeen none;
  // An empty key calls nothing and still succeeds.
  EXPECT_EQ(KsRegWalkSubkeys(autoKey, KEY_READ, RecordSubkey, &none), STATUS_SUCCESS);
  EXPECT_TRUE(none.names.empty());
  KsCloseHandle(&autoKey);
}

namespace {

struct Purge {
  std::vector<std::uint8_t> uniqueId;
  // Records every value name the filter was shown, which is how the tests count visits.
  std::vector<std::u16string> seen;
  // When set, the first match also ends the walk.
  bool stopAtFirstDeletion = false;
};

// Deletes every REG_BINARY value of 64 bytes equal to the unique id.
bool MatchesUniqueId(void* context, const KS_REG_VALUE* value, bool* stop) {
  // A match needs REG_BINARY, a length of exactly 64, and equal bytes. Returning true asks for the
  // value to be deleted. Setting *stop ends the walk, but the value on which it was set is still
  // deleted.
  auto* purge = static_cast<Purge*>(context);
  purge->seen.push_back(View(value->Name));
  const bool match = value->Type == REG_BINARY && value->Length == 64 &&
                     std::memcmp(value->Data, purge->uniqueId.data(), 64) == 0;
  if (match && purge->stopAtFirstDeletion) *stop = true;
  return match;
}

bool CollectValue(void* context, const KS_REG_VALUE* value) {
  auto* seen = static_cast<std::vector<std::pair<std::u16string, std::uint32_t>>*>(context);
  seen->emplace_back(View(value->Name), value->Length);
  // Records the name and length. It returns false after the second value, so the walk stops there.
  return seen->size() < 2;
}

}  // namespace

TEST_F(KsRegistry, WalkValuesAndDeleteTheOnesTheFilterPicks) {
  HANDLE mounted = Sub(u"MountedDevices");
  Purge purge{Pattern(64)};
  std::vector<std::uint8_t> other = Pattern(64);
  // S: differs only in its last bit. T: is one byte longer, and U: has the same bytes but type
  // REG_SZ. Only R: and Volume{x} match.
  other[63] ^= 1;
  std::vector<std::uint8_t> longer = Pattern(65);
  ASSERT_EQ(SetValue(mounted, u"\\DosDevices\\R:", REG_BINARY, purge.uniqueId), STATUS_SUCCESS);
  ASSERT_EQ(SetValue(mounted, u"\\DosDevices\\S:", REG_BINARY, other), STATUS_SUCCESS);
  ASSERT_EQ(SetValue(mounted, u"\\DosDevices\\T:", REG_BINARY, longer), STATUS_SUCCESS);
  ASSERT_EQ(SetValue(mounted, u"\\DosDevices\\U:", REG_SZ, purge.uniqueId), STATUS_SUCCESS);
  ASSERT_EQ(SetValue(mounted, u"\\??\\Volume{x}", REG_BINARY, purge.uniqueId), STATUS_SUCCESS);

  std::vector<std::pair<std::u16string, std::uint32_t>> firstTwo;
  ASSERT_EQ(KsRegWalkValues(mounted, CollectValue, &firstTwo), STATUS_SUCCESS);
  ASSERT_EQ(firstTwo.size(), 2u);
  EXPECT_EQ(firstTwo[0].first, u"\\DosDevices\\R:");
  // Values are walked in the order they were set, so S: comes second with length 64.
  EXPECT_EQ(firstTwo[1].second, 64u);

  Purge stopping = purge;
  stopping.stopAtFirstDeletion = true;
  ASSERT_EQ(KsRegDeleteValuesIf(mounted, MatchesUniqueId, &stopping), STATUS_SUCCESS);
  // The filter saw only R:. It deleted R: and stopped, so Volume{x} is still there.
  EXPECT_EQ(stopping.seen.size(), 1u);
  EXPECT_EQ(GetValue(mounted, u"\\DosDevices\\R:").status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(GetValue(mounted, u"\\??\\Volume{x}").status, STATUS_SUCCESS);

  ASSERT_EQ(KsRegDeleteValuesIf(mounted, MatchesUniqueId, &purge), STATUS_SUCCESS);
  // The four remaining values are all shown. Only Volume{x} matches, and S:, T: and U: are kept.
  EXPECT_EQ(purge.seen.size(), 4u);
  EXPECT_EQ(GetValue(mounted, u"\\??\\Volume{x}").status, STATUS_OBJECT_NAME_NOT_FOUND);
  for (const char16_t* kept : {u"\\DosDevices\\S:", u"\\DosDevices\\T:", u"\\DosDevices\\U:"}) {
    EXPECT_EQ(GetValue(mounted, kept).status, STATUS_SUCCESS) << Utf16ToUtf8(kept);
  }

  // Deleting needs set-value access; the failure comes back.
  UNICODE_STRING name = U(u"MountedDevices");
  HANDLE reader = nullptr;
  ASSERT_EQ(KsRegOpenKey(&reader, service_, &name), STATUS_SUCCESS);
  ASSERT_EQ(SetValue(mounted, u"\\DosDevices\\V:", REG_BINARY, purge.uniqueId), STATUS_SUCCESS);
  Purge denied{Pattern(64)};
  // The read-only handle cannot delete, and the denial is returned instead of being ignored.
  EXPECT_EQ(KsRegDeleteValuesIf(reader, MatchesUniqueId, &denied), STATUS_ACCESS_DENIED);
  KsCloseHandle(&reader);
  KsCloseHandle(&mounted);
}

TEST_F(KsRegistry, MissingHandlesAndPointersAreInvalidParameters) {
  UNICODE_STRING name = U(u"x");
  HANDLE key = nullptr;
  std::uint32_t type = 0;
  std::uint32_t length = 0;
  void* data = nullptr;
  UNICODE_STRING* text = nullptr;
  ANSI_STRING* ansi = nullptr;
  std::uint8_t bytes[64] = {};
  // All calls run before any check. The streamed index identifies which call failed to return
  // STATUS_INVALID_PARAMETER.
  const NTSTATUS results[] = {
      KsRegCreateKey(nullptr, service_, &name),
      KsRegCreateKey(&key, service_, nullptr),
      KsRegOpenKey(nullptr, service_, &name),
      KsRegOpenKey(&key, service_, nullptr),
      KsRegWriteBinary64(service_, nullptr, &name, bytes),
      KsRegWriteBinary64(service_, &name, nullptr, bytes),
      KsRegWriteBinary64(service_, &name, &name, nullptr),
      KsRegReadValue(nullptr, &name, &type, &data, &length),
      KsRegReadValue(service_, nullptr, &type, &data, &length),
      KsRegReadValue(service_, &name, nullptr, &data, &length),
      KsRegReadValue(service_, &name, &type, nullptr, &length),
      KsRegReadValue(service_, &name, &type, &data, nullptr),
      KsRegReadTypedValue(service_, &name, REG_DWORD, nullptr, 4),
      KsRegReadString(nullptr, &name, &text),
      KsRegReadString(service_, &name, nullptr),
      KsRegReadStringOrBytes(nullptr, &name, &ansi),
      KsRegReadStringOrBytes(service_, &name, nullptr),
      KsRegQueryValueInfo(nullptr, &name, &type, &length),
      KsRegQueryValueInfo(service_, &name, nullptr, &length),
      KsRegSetString(nullptr, &name, &name),
      KsRegSetString(service_, nullptr, &name),
      KsRegDeleteValue(nullptr, &name),
      KsRegDeleteValue(service_, nullptr),
      KsRegDeleteKey(service_, nullptr),
      KsRegEnumerateValue(nullptr, 0, &text, &type),
      KsRegEnumerateValue(service_, 0, nullptr, &type),
      KsRegEnumerateSubkey(nullptr, 0, &text),
      KsRegEnumerateSubkey(service_, 0, nullptr),
      KsRegWalkSubkeys(nullptr, 0, RecordSubkey, nullptr),
      KsRegWalkSubkeys(service_, 0, nullptr, nullptr),
      KsRegWalkValues(nullptr, CollectValue, nullptr),
      KsRegWalkValues(service_, nullptr, nullptr),
      KsRegDeleteValuesIf(nullptr, MatchesUniqueId, nullptr),
      KsRegDeleteValuesIf(service_, nullptr, nullptr),
  };
  for (std::size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], STATUS_INVALID_PARAMETER) << "call " << i;
  // The refused create and open leave the output handle null.
  EXPECT_EQ(key, nullptr);
  // A handle that is not open is the kernel's to refuse.
  EXPECT_EQ(KsRegReadValue(reinterpret_cast<HANDLE>(0x1234), &name, &type, &data, &length), STATUS_INVALID_HANDLE);
}

TEST_F(KsRegistry, AllocationFailuresAreInsufficientResources) {
  ASSERT_EQ(SetValue(service_, u"Large", REG_BINARY, Pattern(500)), STATUS_SUCCESS);
  UNICODE_STRING name = U(u"Large");
  std::uint32_t type = 0;
  std::uint32_t length = 0;
  void* data = nullptr;
  // The first buffer, the grown buffer, the caller's copy.
  for (int skip = 0; skip < 3; ++skip) {
    SCOPED_TRACE(skip);
    PoolInjectFailures(0, skip, 1);
    EXPECT_EQ(KsRegReadValue(service_, &name, &type, &data, &length), STATUS_INSUFFICIENT_RESOURCES);
    PoolInjectFailures(0, 0, 0);
    EXPECT_EQ(data, nullptr);
  }
  UNICODE_STRING* text = nullptr;
  PoolInjectFailures(0, 0, 1);
  // The first allocation of the enumeration fails.
  EXPECT_EQ(KsRegEnumerateSubkey(service_, 0, &text), STATUS_INSUFFICIENT_RESOURCES);
  PoolInjectFailures(0, 0, 0);
  // One subkey is added so the walk has something to allocate for.
  HANDLE sub = Sub(u"Child");
  KsCloseHandle(&sub);
  // The walk's list, then each name.
  for (int skip = 0; skip < 4; ++skip) {
    SCOPED_TRACE(skip);
    SubkeySeen seen;
    PoolInjectFailures(0, skip, 1);
    const NTSTATUS status = KsRegWalkSubkeys(service_, 0, RecordSubkey, &seen);
    PoolInjectFailures(0, 0, 0);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(seen.names.empty());
  }
}
