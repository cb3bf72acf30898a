// The boot-time definitions in a real system hive: the checks of an add, how each field
// is stored, what get-all lists, deletes, and the conversion of the older value form.
#include "engine/auto_volumes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/protocol.h"
#include "kernel-support/ks.h"
#include "kernel-support/ks_registry.h"
#include "platform/kernel/le.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/registry_test_support.h"

using namespace regtest;

namespace {

// A definition as a test writes it; Bytes() gives the VV_AUTO_VOLUME_DATA record.
struct Definition {
  // Tests look for the subkey "G:" made from this default letter, or for its absence.
  std::uint16_t letter = u'G';
  std::uint32_t mountFlags = VV_MOUNT_MEMORY;
  std::uint32_t numaNode = 0;
  std::uint32_t properties = 0;
  // 16 << 20 is 16 MiB, and it fits the int the shift is computed in.
  std::uint64_t volumeSize = 16 << 20;
  std::uint32_t fileSystemType = 1;
  std::string label;
  std::u16string path;
  std::vector<std::u16string> folders;
  std::uint32_t flushFlags = 0;
  std::uint32_t flushPeriod = 0;
  std::u16string additional;
  // Overrides of the size fields, to make records that lie about themselves.
  int pathSizeOverride = -1;
  int foldersSizeOverride = -1;
  int additionalCountOverride = -1;

  // Each entry is a 2-byte little-endian byte count followed by that many bytes of the folder's
  // UTF-16 text. For example, a 4-byte folder string gives 0x04 0x00 and then its 4 bytes, 6 bytes
  // in all.
  std::vector<std::uint8_t> FolderList() const {
    std::vector<std::uint8_t> list;
    for (const auto& folder : folders) {
      const auto bytes = Utf16Bytes(folder, false);
      list.push_back(static_cast<std::uint8_t>(bytes.size()));
      list.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
      list.insert(list.end(), bytes.begin(), bytes.end());
    }
    return list;
  }

  std::vector<std::uint8_t> Bytes() const {
    const auto pathBytes = Utf16Bytes(path, false);
    const auto folderBytes = FolderList();
    // The fixed part starts zeroed, so fields and additional-letter slots that are not written
    // below stay 0. The variable parts follow it in this order: label, path, folder list.
    std::vector<std::uint8_t> r(AUTO_RECORD_FIXED_SIZE);
    le::Put16(&r[AUTO_FIELD_LETTER], letter);
    le::Put32(&r[AUTO_FIELD_MOUNT_FLAGS], mountFlags);
    le::Put32(&r[AUTO_FIELD_NUMA_NODE], numaNode);
    le::Put32(&r[AUTO_FIELD_PROPERTIES], properties);
    le::Put64(&r[AUTO_FIELD_VOLUME_SIZE], volumeSize);
    le::Put32(&r[AUTO_FIELD_FILE_SYSTEM], fileSystemType);
    // The label is stored as 8-bit characters, so its size field counts characters and bytes
    // alike. The path size is a byte count of UTF-16 text.
    le::Put16(&r[AUTO_FIELD_LABEL_SIZE], static_cast<std::uint16_t>(label.size()));
    le::Put16(&r[AUTO_FIELD_PATH_SIZE], static_cast<std::uint16_t>(pathBytes.size()));
    le::Put32(&r[AUTO_FIELD_FOLDERS_SIZE], static_cast<std::uint32_t>(folderBytes.size()));
    le::Put32(&r[AUTO_FIELD_FLUSH_FLAGS], flushFlags);
    le::Put32(&r[AUTO_FIELD_FLUSH_PERIOD], flushPeriod);
    le::Put8(&r[AUTO_FIELD_ADDITIONAL_COUNT], static_cast<std::uint8_t>(additional.size()));
    // Each additional letter takes a 16-bit slot, one after another from
    // AUTO_FIELD_ADDITIONAL_LETTERS. The count byte above says how many slots are used.
    for (std::size_t i = 0; i < additional.size(); ++i) le::Put16(&r[AUTO_FIELD_ADDITIONAL_LETTERS + 2 * i], additional[i]);
    r.insert(r.end(), label.begin(), label.end());
    r.insert(r.end(), pathBytes.begin(), pathBytes.end());
    r.insert(r.end(), folderBytes.begin(), folderBytes.end());
    if (pathSizeOverride >= 0) {
      le::Put16(&r[AUTO_FIELD_PATH_SIZE], static_cast<std::uint16_t>(pathSizeOverride));
      r.resize(r.size() - pathBytes.size() + pathSizeOverride);
    }
    // With one folder "\a" the list is 2 + 4 = 6 bytes. An override of 5 writes 5 and cuts the
    // record's last byte.
    if (foldersSizeOverride >= 0) {
      le::Put32(&r[AUTO_FIELD_FOLDERS_SIZE], static_cast<std::uint32_t>(foldersSizeOverride));
      r.resize(r.size() - folderBytes.size() + foldersSizeOverride);
    }
    // Only the count byte changes. The letter slots keep what was written, so the count can claim
    // more letters than there are.
    if (additionalCountOverride >= 0) le::Put8(&r[AUTO_FIELD_ADDITIONAL_COUNT], static_cast<std::uint8_t>(additionalCountOverride));
    return r;
  }
};

// Registry values are compared as raw little-endian bytes, so DWORD and QWORD data are built the
// same way the engine's records are.
std::vector<std::uint8_t> Le32(std::uint32_t v) {
  std::vector<std::uint8_t> b(4);
  le::Put32(b.data(), v);
  return b;
}

std::vector<std::uint8_t> Le64(std::uint64_t v) {
  std::vector<std::uint8_t> b(8);
  le::Put64(b.data(), v);
  return b;
}

// The engine's "Options\Auto" key in a fresh system hive; no test may leave pool blocks.
class AutoVolumes : public SystemHive {
 protected:
  void SetUp() override {
    SystemHive::SetUp();
    // The live pool count is taken after the hive is up, so TearDown measures only what the test
    // and the engine code allocate.
    baseline_ = PoolLiveBlocks(0);
    // Keys are made one level at a time, as the engine's start makes its own.
    Key parent;
    ASSERT_EQ(OpenKey(&parent, nullptr, u"\\Registry\\Machine"), STATUS_SUCCESS);
    // Ends at the Options\Auto key. Each step's key becomes the parent of the next, and the last
    // one is kept in auto_.
    for (const char16_t* part : {u"System", u"CurrentControlSet", u"Services", u"ZUZAZadiva", u"Options", u"Auto"}) {
      Key next;
      ASSERT_EQ(CreateKey(&next, parent.Get(), part), STATUS_SUCCESS);
      parent = std::move(next);
    }
    auto_ = std::move(parent);
  }
  void TearDown() override {
    // The fixture's key is closed before pool blocks are counted, so the leak check runs with no
    // fixture handle open.
    auto_.Close();
    EXPECT_EQ(PoolLiveBlocks(0), baseline_) << "pool blocks leaked";
    SystemHive::TearDown();
  }

  NTSTATUS Add(const Definition& d) {
    auto bytes = d.Bytes();
    // The engine gets the record bytes and their length exactly as Bytes() produced them,
    // including any lying size fields.
    return AutoVolumeAdd(auto_.Get(), bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }

  bool HasSubkey(const char16_t* name) {
    Key key;
    return OpenKey(&key, auto_.Get(), name) == STATUS_SUCCESS;
  }

  // The records get-all lists.
  std::vector<std::vector<std::uint8_t>> List() {
    // The list is a 4-byte count followed by the records back to back. Records vary in length, so
    // each one's size comes from AutoVolumeRecordSize on its own bytes.
    std::uint8_t* list = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(AutoVolumeReadAll(auto_.Get(), &list, &size), STATUS_SUCCESS);
    std::vector<std::vector<std::uint8_t>> records;
    // A null list is returned with no records and nothing to release.
    if (!list) return records;
    const std::uint32_t count = le::Get32(list);
    std::uint32_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto recordSize = static_cast<std::uint32_t>(AutoVolumeRecordSize(list + at));
      EXPECT_LE(at + recordSize, size);
      records.emplace_back(list + at, list + at + recordSize);
      at += recordSize;
    }
    // The record sizes must add up to the reported size with no gap or trailing bytes.
    EXPECT_EQ(at, size) << "the records fill the list exactly";
    // The list must be freed here, or the pool-block check in TearDown fails.
    KsRelease(&list);
    return records;
  }

  // A subkey with the required values of a RAM definition, written by hand.
  void WriteByHand(const char16_t* name, const std::function<void(HANDLE)>& extra = {}) {
    // Writes only the five required values, with their proper types and a 1 MiB size. The extra
    // callback can then replace or delete values to spoil the definition.
    Key key;
    ASSERT_EQ(CreateKey(&key, auto_.Get(), name), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key.Get(), u"MountFlags", REG_DWORD, Le32(VV_MOUNT_MEMORY)), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key.Get(), u"NumaNodeIndex", REG_DWORD, Le32(0)), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key.Get(), u"Properties", REG_DWORD, Le32(0)), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key.Get(), u"VolumeSize", REG_QWORD, Le64(1 << 20)), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key.Get(), u"FileSystem", REG_DWORD, Le32(1)), STATUS_SUCCESS);
    if (extra) extra(key.Get());
  }

  Key auto_;
  std::int64_t baseline_ = 0;
};

TEST_F(AutoVolumes, AddChecksEveryFieldAndLeavesNoSubkeyOnRefusal) {
  struct Case {
    const char* what;
    std::function<void(Definition&)> change;
    NTSTATUS expected;
  };
  const std::vector<Case> cases = {
      {"lower-case letter", [](Definition& d) { d.letter = u'g'; }, STATUS_SUCCESS},
      {"digit as letter", [](Definition& d) { d.letter = u'1'; }, STATUS_INVALID_PARAMETER},
      {"file system 5", [](Definition& d) { d.fileSystemType = 5; }, STATUS_INVALID_PARAMETER},
      {"NTFS with 4 KiB clusters", [](Definition& d) { d.fileSystemType = 0x000C0003; }, STATUS_SUCCESS},
      {"image volume without path", [](Definition& d) { d.mountFlags = 0; }, STATUS_INVALID_PARAMETER},
      {"image volume with path",
       [](Definition& d) {
         // Clearing VV_MOUNT_MEMORY makes an image-file definition, which the add accepts only
         // together with a path.
         d.mountFlags = 0;
         d.path = u"\\??\\/tmp/boot.img";
       },
       STATUS_SUCCESS},
      {"odd path length", [](Definition& d) { d.path = u"\\??\\/x"; d.pathSizeOverride = 3; },
       STATUS_OBJECT_PATH_SYNTAX_BAD},
      {"odd folder list", [](Definition& d) { d.folders = {u"\\a"}; d.foldersSizeOverride = 5; },
       STATUS_INVALID_PARAMETER},
      {"27 additional letters", [](Definition& d) { d.additionalCountOverride = 27; }, STATUS_INVALID_PARAMETER},
      {"additional digit", [](Definition& d) { d.additional = u"H1"; }, STATUS_INVALID_PARAMETER},
      {"26 additional letters", [](Definition& d) { d.additional = u"abcdefghijklmnopqrstuvwxyz"; }, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the default definition and changes one thing. DeleteAll at the end
    // clears the key, so the cases do not see each other's subkeys.
    Definition d;
    c.change(d);
    EXPECT_EQ(Add(d), c.expected);
    // The subkey is named with the upper-case letter. The lower-case 'g' case therefore also
    // creates "G:", and a refused add leaves no subkey behind.
    EXPECT_EQ(HasSubkey(u"G:"), NT_SUCCESS(c.expected));
    EXPECT_FALSE(HasSubkey(u"1:"));
    ASSERT_EQ(AutoVolumeDeleteAll(auto_.Get()), STATUS_SUCCESS);
  }
}

TEST_F(AutoVolumes, ValuesAreWrittenWithTheirTypesAndEmptyOnesLeftOut) {
  Definition ram;
  ram.letter = u'g';
  ram.properties = 1;
  // Needs more than 32 bits, so it checks that VolumeSize keeps all 64 bits as a REG_QWORD.
  ram.volumeSize = 0x123456789000;
  ram.fileSystemType = 3;
  ram.numaNode = 2;
  ram.flushFlags = 2;
  ram.flushPeriod = 30;
  ASSERT_EQ(Add(ram), STATUS_SUCCESS);
  Key key;
  ASSERT_EQ(OpenKey(&key, auto_.Get(), u"G:"), STATUS_SUCCESS);
  struct Expected {
    const char16_t* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  for (const Expected& e : std::vector<Expected>{{u"MountFlags", REG_DWORD, Le32(VV_MOUNT_MEMORY)},
                                                 {u"NumaNodeIndex", REG_DWORD, Le32(2)},
                                                 {u"Properties", REG_DWORD, Le32(1)},
                                                 {u"VolumeSize", REG_QWORD, Le64(0x123456789000)},
                                                 {u"FileSystem", REG_DWORD, Le32(3)},
                                                 {u"AutoflushFlags", REG_DWORD, Le32(2)},
                                                 {u"AutoflushPeriod", REG_DWORD, Le32(30)}}) {
    const ReadBack value = GetValue(key.Get(), e.name);
    EXPECT_EQ(value.status, STATUS_SUCCESS) << Utf16ToUtf8(e.name);
    EXPECT_EQ(value.type, e.type) << Utf16ToUtf8(e.name);
    EXPECT_EQ(value.data, e.data) << Utf16ToUtf8(e.name);
  }
  // Empty optional fields produce no value at all, not an empty one.
  for (const char16_t* absent : {u"ImageFilePath", u"InitialFolders", u"VolumeLabel", u"AdditionalLetters"}) {
    EXPECT_EQ(GetValue(key.Get(), absent).status, STATUS_OBJECT_NAME_NOT_FOUND) << Utf16ToUtf8(absent);
  }
  key.Close();

  // A full definition for the same letter replaces the first one.
  Definition full = ram;
  full.label = "DATA";
  full.path = u"\\??\\/tmp/data.img";
  full.folders = {u"\\a\\b\\c", u"\\Temp"};
  full.additional = u"hi";
  ASSERT_EQ(Add(full), STATUS_SUCCESS);
  // Registry key names are case-insensitive, so "g:" opens the "G:" subkey.
  ASSERT_EQ(OpenKey(&key, auto_.Get(), u"g:"), STATUS_SUCCESS);
  ReadBack value = GetValue(key.Get(), u"ImageFilePath");
  EXPECT_EQ(value.type, REG_SZ);
  EXPECT_EQ(value.data, Utf16Bytes(u"\\??\\/tmp/data.img"));
  value = GetValue(key.Get(), u"InitialFolders");
  EXPECT_EQ(value.type, REG_BINARY);
  EXPECT_EQ(value.data, full.FolderList());
  value = GetValue(key.Get(), u"VolumeLabel");
  EXPECT_EQ(value.type, REG_BINARY);
  // The label goes in as raw 8-bit bytes (REG_BINARY), not as a UTF-16 string.
  EXPECT_EQ(value.data, std::vector<std::uint8_t>({'D', 'A', 'T', 'A'}));
  value = GetValue(key.Get(), u"AdditionalLetters");
  EXPECT_EQ(value.type, REG_SZ);
  EXPECT_EQ(value.data, Utf16Bytes(u"HI")) << "additional letters are stored upper-cased";
  key.Close();

  // Read back, the record is the one added, with its letters upper-cased.
  Definition expected = full;
  expected.letter = u'G';
  expected.additional = u"HI";
  const auto records = List();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], expected.Bytes());
  AUTO_VOLUME parsed;
  AutoVolumeParse(records[0].data(), &parsed);
  EXPECT_EQ(parsed.letter, u'G');
  EXPECT_EQ(StringView(parsed.label), "DATA");
  // Length is in bytes: the 17-character path gives 34.
  EXPECT_EQ(parsed.imagePath.Length, full.path.size() * 2);
  EXPECT_EQ(parsed.foldersSize, full.FolderList().size());
}

TEST_F(AutoVolumes, GetAllListsOnlyReadableDefinitionsUnderLetterNames) {
  EXPECT_TRUE(List().empty());
  // "ABC", "1:" and "H1" are not a letter followed by a colon, so get-all skips them even though
  // their values are valid.
  WriteByHand(u"ABC");
  WriteByHand(u"1:");
  WriteByHand(u"H1");
  // A required value with the wrong type (a DWORD size), a missing required value (M:) or a
  // wrongly typed path or folder list (N:, P:) drops the whole definition.
  WriteByHand(u"K:", [](HANDLE key) { SetValue(key, u"VolumeSize", REG_DWORD, Le32(1)); });
  WriteByHand(u"M:", [](HANDLE key) {
    UNICODE_STRING name = U(u"Properties");
    ZwDeleteValueKey(key, &name);
  });
  WriteByHand(u"N:", [](HANDLE key) { SetValue(key, u"ImageFilePath", REG_BINARY, {1, 2}); });
  WriteByHand(u"P:", [](HANDLE key) { SetValue(key, u"InitialFolders", REG_SZ, Utf16Bytes(u"\\a")); });
  // Optional values that are mistyped or oversized fall back to their defaults; a text
  // label is converted; a longer additional-letter string is cut to 26.
  WriteByHand(u"Q:", [](HANDLE key) {
    SetValue(key, u"AutoflushPeriod", REG_QWORD, Le64(5));
    SetValue(key, u"VolumeLabel", REG_SZ, Utf16Bytes(u"TEXT"));
    SetValue(key, u"AdditionalLetters", REG_SZ, Utf16Bytes(u"ABCDEFGHIJKLMNOPQRSTUVWXYZAB"));
    SetValue(key, u"ImageFilePath", REG_EXPAND_SZ, Utf16Bytes(u"\\??\\/i"));
  });
  WriteByHand(u"R:", [](HANDLE key) {
    SetValue(key, u"AutoflushPeriod", REG_DWORD, Le32(7));
    SetValue(key, u"VolumeLabel", REG_DWORD, Le32(7));
  });
  const auto records = List();
  // Only Q and R survive, and they are listed in that order.
  ASSERT_EQ(records.size(), 2u);
  AUTO_VOLUME q;
  AutoVolumeParse(records[0].data(), &q);
  EXPECT_EQ(q.letter, u'Q');
  // The QWORD AutoflushPeriod is the wrong type, so the period falls back to 0. The REG_EXPAND_SZ
  // path is accepted, and 6 characters give Length 12.
  EXPECT_EQ(q.flushPeriod, 0u);
  EXPECT_EQ(StringView(q.label), "TEXT");
  // 28 letters are cut to the first 26, so the last one kept is 'Z'.
  EXPECT_EQ(q.additionalCount, 26);
  EXPECT_EQ(q.additionalLetters[25], u'Z');
  EXPECT_EQ(q.imagePath.Length, 12);
  AUTO_VOLUME r;
  AutoVolumeParse(records[1].data(), &r);
  EXPECT_EQ(r.letter, u'R');
  EXPECT_EQ(r.flushPeriod, 7u);
  // A label of the wrong type gives an empty label but does not drop the definition. R's correctly
  // typed period of 7 survives.
  EXPECT_EQ(r.label.Length, 0) << "an unreadable label is empty";
  EXPECT_EQ(r.additionalCount, 0);
}

TEST_F(AutoVolumes, GetAllRequestReportsItsSizeAndRefusesShortReplies) {
  std::uint64_t information = 99;
  std::vector<std::uint8_t> reply(256, 0xEE);
  // A zero-length reply still succeeds and reports the size it would need: 4 bytes for the count
  // alone when there are no definitions.
  ASSERT_EQ(AutoVolumeGetAll(auto_.Get(), reply.data(), 0, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 4u);
  ASSERT_EQ(AutoVolumeGetAll(auto_.Get(), reply.data(), 4, &information), STATUS_SUCCESS);
  EXPECT_EQ(le::Get32(reply.data()), 0u) << "no definition: count 0 and nothing else";

  Definition d;
  d.label = "L";
  ASSERT_EQ(Add(d), STATUS_SUCCESS);
  // The count word, the fixed record and the 1-byte label "L".
  const std::uint64_t needed = 4 + AUTO_RECORD_FIXED_SIZE + 1;
  // A null buffer with length 0 works as a pure size query.
  ASSERT_EQ(AutoVolumeGetAll(auto_.Get(), nullptr, 0, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, needed);
  std::fill(reply.begin(), reply.end(), 0xEE);
  // One byte short is refused before anything is copied, which the 0xEE still in reply[0] shows.
  EXPECT_EQ(AutoVolumeGetAll(auto_.Get(), reply.data(), static_cast<std::uint32_t>(needed - 1), &information),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(reply[0], 0xEE) << "nothing written";
  // A null buffer with a nonzero length is refused, and its status differs from the too-small
  // case.
  EXPECT_EQ(AutoVolumeGetAll(auto_.Get(), nullptr, static_cast<std::uint32_t>(needed), &information),
            STATUS_INVALID_USER_BUFFER);
  ASSERT_EQ(AutoVolumeGetAll(auto_.Get(), reply.data(), static_cast<std::uint32_t>(reply.size()), &information),
            STATUS_SUCCESS);
  // The reported size is the bytes used, not the buffer's 256.
  EXPECT_EQ(information, needed);
  EXPECT_EQ(le::Get32(reply.data()), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 4, reply.begin() + needed), d.Bytes());
}

TEST_F(AutoVolumes, DeletesTakeOnlyLetterNamedDefinitions) {
  Definition d;
  ASSERT_EQ(Add(d), STATUS_SUCCESS);
  // Deleting a letter with no definition, or a character that is not a letter, succeeds and leaves
  // G: in place.
  EXPECT_EQ(AutoVolumeDelete(auto_.Get(), u'x'), STATUS_SUCCESS) << "no definition: success";
  EXPECT_EQ(AutoVolumeDelete(auto_.Get(), u'\\'), STATUS_SUCCESS);
  EXPECT_TRUE(HasSubkey(u"G:"));
  // The letter is matched without regard to case, so 'g' removes "G:".
  EXPECT_EQ(AutoVolumeDelete(auto_.Get(), u'g'), STATUS_SUCCESS);
  EXPECT_FALSE(HasSubkey(u"G:"));

  ASSERT_EQ(Add(d), STATUS_SUCCESS);
  WriteByHand(u"H1");
  WriteByHand(u"ABC");
  WriteByHand(u"1:");
  // DeleteAll removes G: and H1 but keeps ABC and 1:.
  ASSERT_EQ(AutoVolumeDeleteAll(auto_.Get()), STATUS_SUCCESS);
  EXPECT_FALSE(HasSubkey(u"G:"));
  EXPECT_FALSE(HasSubkey(u"H1"));
  EXPECT_TRUE(HasSubkey(u"ABC"));
  EXPECT_TRUE(HasSubkey(u"1:"));
}

// The older value is a 26-byte fixed part: letter at 0, mount flags at 2, a word written as 1 at
// 6, size at 10, file system at 18, label size at 22 and path size at 24. The label and path
// follow.
std::vector<std::uint8_t> LegacyValue(std::uint16_t letter, std::uint32_t mountFlags, std::uint64_t size,
                                      std::uint32_t fileSystem, const std::string& label, std::u16string path) {
  const auto pathBytes = Utf16Bytes(path, false);
  std::vector<std::uint8_t> v(26);
  le::Put16(&v[0], letter);
  le::Put32(&v[2], mountFlags);
  le::Put32(&v[6], 1);
  le::Put64(&v[10], size);
  le::Put32(&v[18], fileSystem);
  le::Put16(&v[22], static_cast<std::uint16_t>(label.size()));
  le::Put16(&v[24], static_cast<std::uint16_t>(pathBytes.size()));
  v.insert(v.end(), label.begin(), label.end());
  v.insert(v.end(), pathBytes.begin(), pathBytes.end());
  return v;
}

TEST_F(AutoVolumes, LegacyValuesAreConvertedOrDropped) {
  struct Case {
    const char16_t* name;
    std::vector<std::uint8_t> value;
    bool valueStays;
    bool added;
  };
  // One extra trailing byte makes the total length disagree with the size fields.
  auto wrongLength = LegacyValue(u'C', VV_MOUNT_MEMORY, 1 << 20, 1, "L", u"");
  wrongLength.push_back(0);
  // The 6-character path is 12 bytes. The size is set to 11 and one byte removed, so the length
  // agrees with the sizes but the path size is odd.
  auto oddPath = LegacyValue(u'F', 0, 1 << 20, 1, "", u"\\??\\/p");
  le::Put16(&oddPath[24], 11);
  oddPath.pop_back();
  // valueStays tells whether the value is left after conversion, and added whether a subkey was
  // made. B stays because the add refuses an image definition without a path. "Other" is left
  // alone because its name is not a letter and colon.
  const std::vector<Case> cases = {
      {u"A:", LegacyValue(u'a', VV_MOUNT_MEMORY, 1 << 20, 2, "OLD", u"\\??\\/old.img"), false, true},
      {u"B:", LegacyValue(u'B', 0, 1 << 20, 1, "", u""), true, false},  // the add refuses: kept
      {u"C:", wrongLength, false, false},
      {u"D:", LegacyValue(u'4', VV_MOUNT_MEMORY, 1 << 20, 1, "", u""), false, false},
      {u"E:", LegacyValue(u'E', VV_MOUNT_MEMORY, 1 << 20, 5, "", u""), false, false},
      {u"F:", oddPath, false, false},
      {u"H:", LegacyValue(u'H', VV_MOUNT_MEMORY, 0, 1, "", u""), false, false},
      {u"I:", {1, 2, 3}, false, false},
      {u"Other", {1, 2, 3}, true, false},
  };
  for (const Case& c : cases) ASSERT_EQ(SetValue(auto_.Get(), c.name, REG_BINARY, c.value), STATUS_SUCCESS);
  // Each convertible value becomes a subkey and is removed. A value that cannot be parsed is
  // removed without a subkey.
  AutoVolumeConvertLegacy(auto_.Get());
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    EXPECT_EQ(GetValue(auto_.Get(), c.name).status == STATUS_SUCCESS, c.valueStays);
    EXPECT_EQ(HasSubkey(c.name), c.added);
  }
  // Only A converts. Its record carries properties 1 from the older word at offset 6, and the
  // fields that form lacks take their defaults.
  const auto records = List();
  ASSERT_EQ(records.size(), 1u);
  Definition converted;
  converted.letter = u'A';
  converted.mountFlags = VV_MOUNT_MEMORY;
  converted.properties = 1;
  converted.volumeSize = 1 << 20;
  converted.fileSystemType = 2;
  converted.label = "OLD";
  converted.path = u"\\??\\/old.img";
  EXPECT_EQ(records[0], converted.Bytes());
}

}  // namespace
