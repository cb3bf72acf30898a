/*
 * Tests the registry API on a mounted system hive through the SystemHive fixture. It covers value
 * types, volatile keys, keys marked for deletion, case folding, buffer sizing of queries,
 * enumeration, access rights, bad input, unmounting, user hives and concurrent use. Keys come from
 * CreateServiceKey and the Key, SetValue and GetValue helpers. Restart() separates writes from
 * reads that must persist. Information buffers are decoded at fixed offsets with Get32 and NameAt,
 * so those offsets encode the layout each information class is expected to have.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/kernel/registry_store.h"
#include "platform/kernel/tests/registry_test_support.h"

using namespace regtest;

namespace {

constexpr const char16_t* kServices = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";

// Creates System\CurrentControlSet\Services\<name> one level at a time, as drivers do.
Key CreateServiceKey(const char16_t* name) {
  // Each level is created relative to the previous handle, so this also exercises relative
  // creation. Failures are only EXPECTed, so a test goes on with whatever handle results.
  Key current;
  EXPECT_EQ(CreateKey(&current, nullptr, u"\\Registry\\Machine\\System"), STATUS_SUCCESS);
  for (const char16_t* part : {u"CurrentControlSet", u"Services", name}) {
    Key next;
    EXPECT_EQ(CreateKey(&next, current.Get(), part), STATUS_SUCCESS);
    // After the move, current holds the deepest key reached so far.
    current = std::move(next);
  }
  return current;
}

// One value to write and later compare with what is read back.
struct TypedValue {
  const char16_t* name;
  std::uint32_t type;
  std::vector<std::uint8_t> data;
};

// One value per type, plus edge cases: empty data, a 70000-byte value, non-ASCII text and the
// default value, whose name is empty.
std::vector<TypedValue> EveryType() {
  std::vector<std::uint8_t> multi = Utf16Bytes(u"first", true);
  const std::vector<std::uint8_t> second = Utf16Bytes(u"second", true);
  multi.insert(multi.end(), second.begin(), second.end());
  // Two zero bytes form the extra UTF-16 null that ends the REG_MULTI_SZ list after the two
  // strings.
  multi.insert(multi.end(), {0, 0});
  std::vector<std::uint8_t> large(70000);
  // The byte pattern i*7+3 varies along the value, so a shifted or truncated read-back shows up as
  // a mismatch rather than passing by chance.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return {
      {u"None", REG_NONE, {}},
      {u"ImagePath", REG_SZ, Utf16Bytes(u"/var/lib/quorvantine/windows/System32/Drivers/morve.sys")},
      {u"Expandable", REG_EXPAND_SZ, Utf16Bytes(u"%SystemRoot%\\System32\\Drivers\\\u00e9t\u00e9.sys")},
      {u"UniqueId", REG_BINARY, std::vector<std::uint8_t>(64, 0xA5)},
      {u"EmptyBinary", REG_BINARY, {}},
      {u"Large", REG_BINARY, large},
      {u"Start", REG_DWORD, {1, 0, 0, 0}},
      {u"VolumeSize", REG_QWORD, {0, 0, 0, 0x40, 0, 0, 0, 0}},
      {u"DependOnService", REG_MULTI_SZ, multi},
      {u"", REG_SZ, Utf16Bytes(u"default value")},
  };
}

}  // namespace

using RegistryHive = SystemHive;

TEST_F(RegistryHive, ValuesOfEveryTypeSurviveARestart) {
  {
    Key service = CreateServiceKey(u"ZUZAZadiva");
    for (const auto& v : EveryType()) ASSERT_EQ(SetValue(service.Get(), v.name, v.type, v.data), STATUS_SUCCESS);
  }
  // The inner scope closed the service handle before Restart, so only state that was stored can be
  // read afterwards.
  Restart();
  Key service;
  ASSERT_EQ(OpenKey(&service, nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZUZAZadiva",
                    KEY_READ),
            STATUS_SUCCESS);
  // EveryType builds the expectations afresh, so the comparison does not depend on anything kept
  // across the restart.
  for (const auto& v : EveryType()) {
    SCOPED_TRACE(Utf16ToUtf8(v.name));
    const ReadBack read = GetValue(service.Get(), v.name);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.type, v.type);
    EXPECT_EQ(read.data, v.data);
  }
}

TEST_F(RegistryHive, VolatileKeysAreGoneAfterARestartStoredOnesStay) {
  {
    Key services = CreateServiceKey(u"Vol");
    Key stored;
    ASSERT_EQ(CreateKey(&stored, services.Get(), u"Stored"), STATUS_SUCCESS);
    Key volatileKey;
    // Counter lives in the volatile key; its value disappears with the key at restart.
    ASSERT_EQ(CreateKey(&volatileKey, services.Get(), u"Volatile", REG_OPTION_VOLATILE), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(volatileKey.Get(), u"Counter", REG_DWORD, {7, 0, 0, 0}), STATUS_SUCCESS);
    Key child;
    // A stored child under a volatile key is refused; only a volatile child is accepted below it.
    ASSERT_EQ(CreateKey(&child, volatileKey.Get(), u"StoredChild"), STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(CreateKey(&child, volatileKey.Get(), u"VolatileChild", REG_OPTION_VOLATILE), STATUS_SUCCESS);
    // While the system runs the volatile key is an ordinary key.
    Key reopened;
    // The lower-case relative path shows that volatile keys match names without case, like stored
    // ones.
    ASSERT_EQ(OpenKey(&reopened, services.Get(), u"volatile\\volatilechild"), STATUS_SUCCESS);
    EXPECT_EQ(GetValue(volatileKey.Get(), u"counter").data, (std::vector<std::uint8_t>{7, 0, 0, 0}));
    // A volatile key cannot take the name of a stored one or the other way round.
    std::uint32_t disposition = 0;
    Key again;
    // Asking for a volatile key under the existing stored name opens the stored key instead, and
    // Stored is still found after the restart below.
    ASSERT_EQ(CreateKey(&again, services.Get(), u"STORED", REG_OPTION_VOLATILE, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  }
  Restart();
  Key vol;
  // The volatile key and its volatile child are both gone after the restart.
  EXPECT_EQ(OpenKey(&vol, nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vol\\Volatile"),
            STATUS_OBJECT_NAME_NOT_FOUND);
  Key stored;
  EXPECT_EQ(OpenKey(&stored, nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vol\\Stored"),
            STATUS_SUCCESS);
}

TEST_F(RegistryHive, KeysMarkedForDeletionGoWithTheirSubtreeAtTheNextStart) {
  {
    Key service = CreateServiceKey(u"DEZIVere");
    Key sub;
    ASSERT_EQ(CreateKey(&sub, service.Get(), u"Enum"), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(sub.Get(), u"Count", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    Key readOnly;
    // An empty relative path opens a second handle to the same key, here with read access only.
    ASSERT_EQ(OpenKey(&readOnly, service.Get(), u"", KEY_READ), STATUS_SUCCESS);
    // A KEY_READ handle cannot mark a key for deletion; the writable handle can.
    EXPECT_EQ(RegistryMarkKeyForDeletion(readOnly.Get()), STATUS_ACCESS_DENIED);
    ASSERT_EQ(RegistryMarkKeyForDeletion(service.Get()), STATUS_SUCCESS);
    // Still there until the restart.
    Key open;
    ASSERT_EQ(OpenKey(&open, nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\DEZIVere\\Enum"),
              STATUS_SUCCESS);
    // A sibling created after the mark must survive the restart, which limits the deletion to the
    // marked subtree.
    Key other = CreateServiceKey(u"Other");
  }
  Restart();
  Key gone;
  EXPECT_EQ(OpenKey(&gone, nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\DEZIVere"),
            STATUS_OBJECT_NAME_NOT_FOUND);
  Key other;
  EXPECT_EQ(OpenKey(&other, nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Other"),
            STATUS_SUCCESS);
  // A new key of the same name starts empty.
  Key fresh = CreateServiceKey(u"DEZIVere");
  Key enumKey;
  EXPECT_EQ(OpenKey(&enumKey, fresh.Get(), u"Enum"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryHive, NamesAreComparedWithoutCaseAndKeptAsGiven) {
  Key service = CreateServiceKey(u"ZUZAZadiva");
  Key options;
  ASSERT_EQ(CreateKey(&options, service.Get(), u"Options"), STATUS_SUCCESS);
  Key autoKey;
  std::uint32_t disposition = 0;
  ASSERT_EQ(CreateKey(&autoKey, options.Get(), u"Auto", REG_OPTION_NON_VOLATILE, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  Key again;
  // A full path in mixed case reaches the key just created, so the disposition says it was opened,
  // not created.
  ASSERT_EQ(CreateKey(&again, nullptr,
                      u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\SERVICES\\zuzazadiva\\OPTIONS\\aUTO",
                      REG_OPTION_NON_VOLATILE, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // Non-ASCII letters fold too.
  Key accented;
  ASSERT_EQ(CreateKey(&accented, autoKey.Get(), u"\u00e9t\u00e9"), STATUS_SUCCESS);
  Key accentedUpper;
  // The upper-case accented letters match the lower-case ones used at creation.
  EXPECT_EQ(OpenKey(&accentedUpper, autoKey.Get(), u"\u00c9T\u00c9"), STATUS_SUCCESS);

  ASSERT_EQ(SetValue(autoKey.Get(), u"MountFlags", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
  // A second handle and a differently cased name overwrite the same value rather than adding one.
  ASSERT_EQ(SetValue(again.Get(), u"MOUNTFLAGS", REG_DWORD, {2, 0, 0, 0}), STATUS_SUCCESS);
  EXPECT_EQ(GetValue(autoKey.Get(), u"mountflags").data, (std::vector<std::uint8_t>{2, 0, 0, 0}));

  // The stored spellings are the first ones given.
  std::vector<std::uint8_t> buffer(512);
  std::uint32_t length = 0;
  // KeyValueBasicInformation holds the name length at offset 8 and the name from 12.
  ASSERT_EQ(ZwEnumerateValueKey(again.Get(), 0, KeyValueBasicInformation, buffer.data(), 512, &length),
            STATUS_SUCCESS);
  EXPECT_EQ(NameAt(buffer, 12, Get32(buffer, 8)), u"MountFlags");
  // Index 1 is past the end, confirming the overwrite added no second value.
  EXPECT_EQ(ZwEnumerateValueKey(again.Get(), 1, KeyValueBasicInformation, buffer.data(), 512, &length),
            STATUS_NO_MORE_ENTRIES);
  // KeyNameInformation holds the length at 0 and the name from 4. The path keeps the case used at
  // creation, not the case of the later CreateKey.
  ASSERT_EQ(ZwQueryKey(again.Get(), KeyNameInformation, buffer.data(), 512, &length), STATUS_SUCCESS);
  EXPECT_EQ(NameAt(buffer, 4, Get32(buffer, 0)),
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZUZAZadiva\\Options\\Auto");
}

// Partial information of a 6-byte value: 12 bytes of fixed part, then the data.
TEST_F(RegistryHive, QueryValueReportsTooSmallAndOverflowAsTheKernelDoes) {
  Key key = CreateServiceKey(u"Sizes");
  const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(SetValue(key.Get(), u"Abc", REG_BINARY, data), STATUS_SUCCESS);
  UNICODE_STRING name = U(u"Abc");

  // required is the byte count the call must report in result on every outcome, including
  // failures.
  struct Case {
    KEY_VALUE_INFORMATION_CLASS informationClass;
    std::uint32_t length;
    NTSTATUS status;
    std::uint32_t required;
  };
  // Full information: 20 bytes of fixed part, 6 of name, data at 28 (aligned to 4) or 32 (8).
  const Case cases[] = {
      {KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, 18},
      {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, 18},
      {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 18},
      {KeyValuePartialInformation, 16, STATUS_BUFFER_OVERFLOW, 18},
      {KeyValuePartialInformation, 18, STATUS_SUCCESS, 18},
      {KeyValuePartialInformationAlign64, 7, STATUS_BUFFER_TOO_SMALL, 14},
      {KeyValuePartialInformationAlign64, 14, STATUS_SUCCESS, 14},
      {KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL, 18},
      {KeyValueBasicInformation, 14, STATUS_BUFFER_OVERFLOW, 18},
      {KeyValueBasicInformation, 18, STATUS_SUCCESS, 18},
      {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, 34},
      {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, 34},
      {KeyValueFullInformation, 33, STATUS_BUFFER_OVERFLOW, 34},
      {KeyValueFullInformation, 34, STATUS_SUCCESS, 34},
      {KeyValueFullInformationAlign64, 38, STATUS_SUCCESS, 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << c.informationClass << " length " << c.length);
    // The buffer is prefilled with 0xEE so bytes the call did not write can be told apart.
    std::vector<std::uint8_t> buffer(64, 0xEE);
    std::uint32_t result = 0;
    EXPECT_EQ(ZwQueryValueKey(key.Get(), &name, c.informationClass, buffer.data(), c.length, &result), c.status);
    EXPECT_EQ(result, c.required);
    if (c.status == STATUS_BUFFER_TOO_SMALL) {
      EXPECT_EQ(buffer[0], 0xEE) << "nothing is written";
      continue;
    }
    // For overflow and success, the byte at index length must stay 0xEE: writing is clipped to the
    // length given.
    EXPECT_EQ(buffer[c.length], 0xEE) << "nothing beyond the buffer";
    // Partial information has the type at 4, the data length at 8 and the data from 12. On
    // overflow only the bytes that fit are compared, for example bytes 12 to 15 at length 16.
    if (c.informationClass == KeyValuePartialInformation) {
      EXPECT_EQ(Get32(buffer, 4), REG_BINARY);
      EXPECT_EQ(Get32(buffer, 8), 6u);
      for (std::uint32_t i = 12; i < c.length; ++i) EXPECT_EQ(buffer[i], data[i - 12]);
    }
    if (c.informationClass == KeyValueFullInformation || c.informationClass == KeyValueFullInformationAlign64) {
      // Full information has the data offset at 8 and both 6-byte lengths at 12 and 16. The fixed
      // part plus name is 20 + 6 = 26, which rounds up to 28, or to 32 for the 64-bit aligned
      // class.
      const std::uint32_t offset = c.informationClass == KeyValueFullInformation ? 28 : 32;
      EXPECT_EQ(Get32(buffer, 8), offset);
      EXPECT_EQ(Get32(buffer, 12), 6u);
      EXPECT_EQ(Get32(buffer, 16), 6u);
      // Name and data are checked only on success, since an overflow may stop before either.
      if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(NameAt(buffer, 20, 6), u"Abc");
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + offset, buffer.begin() + offset + 6), data);
      }
    }
    // The aligned partial layout has no leading field: type at 0, length at 4, data from 8.
    if (c.informationClass == KeyValuePartialInformationAlign64) {
      EXPECT_EQ(Get32(buffer, 0), REG_BINARY);
      EXPECT_EQ(Get32(buffer, 4), 6u);
      EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 8, buffer.begin() + 14), data);
    }
  }
  std::uint32_t result = 0;
  UNICODE_STRING missing = U(u"Abd");
  // A null buffer with zero length is accepted here, so the outcome is the not-found status for
  // the missing name.
  EXPECT_EQ(ZwQueryValueKey(key.Get(), &missing, KeyValuePartialInformation, nullptr, 0, &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryHive, EnumerationOrderCountsAndEnd) {
  Key key = CreateServiceKey(u"Enumerated");
  for (const char16_t* name : {u"b", u"A", u"c"}) {
    Key sub;
    ASSERT_EQ(CreateKey(&sub, key.Get(), name), STATUS_SUCCESS);
  }
  Key volatileSub;
  // Bb is volatile; it must still appear in enumeration and counts alongside the stored subkeys.
  ASSERT_EQ(CreateKey(&volatileSub, key.Get(), u"Bb", REG_OPTION_VOLATILE), STATUS_SUCCESS);
  ASSERT_EQ(SetValue(key.Get(), u"Zeta", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
  ASSERT_EQ(SetValue(key.Get(), u"Alpha", REG_BINARY, std::vector<std::uint8_t>(40, 1)), STATUS_SUCCESS);
  ASSERT_EQ(SetValue(key.Get(), u"Mid", REG_SZ, Utf16Bytes(u"x")), STATUS_SUCCESS);
  // ZETA differs from Zeta only in case, so this overwrites Zeta with a QWORD.
  ASSERT_EQ(SetValue(key.Get(), u"ZETA", REG_QWORD, std::vector<std::uint8_t>(8, 2)), STATUS_SUCCESS);

  std::vector<std::u16string> subkeys;
  std::vector<std::uint8_t> buffer(256);
  std::uint32_t length = 0;
  for (std::uint32_t i = 0;; ++i) {
    // KeyBasicInformation holds the name length at 12 and the name from 16.
    const NTSTATUS status = ZwEnumerateKey(key.Get(), i, KeyBasicInformation, buffer.data(), 256, &length);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(status, STATUS_SUCCESS);
    subkeys.push_back(NameAt(buffer, 16, Get32(buffer, 12)));
  }
  // Subkeys come back sorted without regard to case, whatever the order of creation.
  EXPECT_EQ(subkeys, (std::vector<std::u16string>{u"A", u"b", u"Bb", u"c"}));
  // KeyNodeInformation holds the name length at 20 and the name from 24; index 2 is Bb.
  ASSERT_EQ(ZwEnumerateKey(key.Get(), 2, KeyNodeInformation, buffer.data(), 256, &length), STATUS_SUCCESS);
  EXPECT_EQ(NameAt(buffer, 24, Get32(buffer, 20)), u"Bb");
  // Index 0 is A: 16 fixed bytes plus 2 of name need 18, so 17 overflows and length reports 18.
  EXPECT_EQ(ZwEnumerateKey(key.Get(), 0, KeyBasicInformation, buffer.data(), 17, &length), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(length, 18u);

  std::vector<std::u16string> values;
  for (std::uint32_t i = 0;; ++i) {
    // KeyValueFullInformation holds the name length at 16 and the name from 20.
    const NTSTATUS status = ZwEnumerateValueKey(key.Get(), i, KeyValueFullInformation, buffer.data(), 256, &length);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(status, STATUS_SUCCESS);
    values.push_back(NameAt(buffer, 20, Get32(buffer, 16)));
  }
  // The order of first setting; overwriting Zeta kept its place and took the new type.
  EXPECT_EQ(values, (std::vector<std::u16string>{u"Zeta", u"Alpha", u"Mid"}));
  ASSERT_EQ(ZwEnumerateValueKey(key.Get(), 0, KeyValuePartialInformation, buffer.data(), 256, &length),
            STATUS_SUCCESS);
  // The first value is still Zeta and now reports REG_QWORD.
  EXPECT_EQ(Get32(buffer, 4), REG_QWORD);

  ASSERT_EQ(ZwQueryKey(key.Get(), KeyFullInformation, buffer.data(), 256, &length), STATUS_SUCCESS);
  // The 44-byte result is the fixed part only. Longest subkey name Bb is 2 units, 4 bytes; longest
  // value name Alpha is 5 units, 10 bytes; the largest data is Alpha's 40 bytes.
  EXPECT_EQ(length, 44u);
  EXPECT_EQ(Get32(buffer, 20), 4u);   // subkeys
  EXPECT_EQ(Get32(buffer, 24), 4u);   // longest subkey name, bytes
  EXPECT_EQ(Get32(buffer, 32), 3u);   // values
  EXPECT_EQ(Get32(buffer, 36), 10u);  // longest value name, bytes
  EXPECT_EQ(Get32(buffer, 40), 40u);  // largest data
  // KeyCachedInformation holds the subkey count at 12, the value count at 20 and the name length
  // at 32.
  ASSERT_EQ(ZwQueryKey(key.Get(), KeyCachedInformation, buffer.data(), 256, &length), STATUS_SUCCESS);
  EXPECT_EQ(Get32(buffer, 12), 4u);
  EXPECT_EQ(Get32(buffer, 20), 3u);
  EXPECT_EQ(Get32(buffer, 32), 20u);  // "Enumerated"
  ASSERT_EQ(ZwQueryKey(key.Get(), KeyBasicInformation, buffer.data(), 256, &length), STATUS_SUCCESS);
  EXPECT_EQ(NameAt(buffer, 16, Get32(buffer, 12)), u"Enumerated");
  EXPECT_NE(buffer[0] | buffer[7], 0) << "a last-write time is set";
  // At 43, one byte short of 44, even the fixed part does not fit, so the result is too small
  // rather than overflow.
  EXPECT_EQ(ZwQueryKey(key.Get(), KeyFullInformation, buffer.data(), 43, &length), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(RegistryHive, DeletingKeysAndValues) {
  Key key = CreateServiceKey(u"Deleted");
  Key child;
  ASSERT_EQ(CreateKey(&child, key.Get(), u"Child"), STATUS_SUCCESS);
  // A key that still has a subkey cannot be deleted.
  EXPECT_EQ(ZwDeleteKey(key.Get()), STATUS_CANNOT_DELETE);
  Key readOnly;
  ASSERT_EQ(OpenKey(&readOnly, key.Get(), u"Child", KEY_READ), STATUS_SUCCESS);
  // Deletion needs more than KEY_READ.
  EXPECT_EQ(ZwDeleteKey(readOnly.Get()), STATUS_ACCESS_DENIED);
  ASSERT_EQ(SetValue(child.Get(), u"V", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
  ASSERT_EQ(ZwDeleteKey(child.Get()), STATUS_SUCCESS);
  // Both handles now name a deleted key.
  EXPECT_EQ(GetValue(readOnly.Get(), u"V").status, STATUS_KEY_DELETED);
  EXPECT_EQ(SetValue(child.Get(), u"V", REG_DWORD, {1, 0, 0, 0}), STATUS_KEY_DELETED);
  EXPECT_EQ(ZwDeleteKey(child.Get()), STATUS_KEY_DELETED);
  Key sub;
  EXPECT_EQ(CreateKey(&sub, child.Get(), u"Below"), STATUS_KEY_DELETED);
  // A new key of the old name has none of the old values.
  Key recreated;
  // The lower-case name creates a new key; the old child handle still refers to the deleted one.
  ASSERT_EQ(CreateKey(&recreated, key.Get(), u"child"), STATUS_SUCCESS);
  EXPECT_EQ(GetValue(recreated.Get(), u"V").status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(GetValue(child.Get(), u"V").status, STATUS_KEY_DELETED);

  ASSERT_EQ(SetValue(key.Get(), u"Gone", REG_SZ, Utf16Bytes(u"x")), STATUS_SUCCESS);
  UNICODE_STRING gone = U(u"GONE");
  // Value deletion matches names without case; a second deletion finds nothing.
  EXPECT_EQ(ZwDeleteValueKey(key.Get(), &gone), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteValueKey(key.Get(), &gone), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(GetValue(key.Get(), u"Gone").status, STATUS_OBJECT_NAME_NOT_FOUND);

  Key root;
  ASSERT_EQ(OpenKey(&root, nullptr, u"\\Registry\\Machine"), STATUS_SUCCESS);
  // The root of the machine hive refuses deletion as well.
  EXPECT_EQ(ZwDeleteKey(root.Get()), STATUS_CANNOT_DELETE);
}

TEST_F(RegistryHive, HandlesGetOnlyTheAccessTheyAskedFor) {
  Key key = CreateServiceKey(u"Rights");
  ASSERT_EQ(SetValue(key.Get(), u"V", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
  Key reader;
  // An empty relative path reopens the same key with read access only.
  ASSERT_EQ(OpenKey(&reader, key.Get(), u"", KEY_READ), STATUS_SUCCESS);
  EXPECT_EQ(SetValue(reader.Get(), u"V", REG_DWORD, {2, 0, 0, 0}), STATUS_ACCESS_DENIED);
  UNICODE_STRING v = U(u"V");
  EXPECT_EQ(ZwDeleteValueKey(reader.Get(), &v), STATUS_ACCESS_DENIED);
  EXPECT_EQ(GetValue(reader.Get(), u"V").data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  // Creating below a read handle is refused; opening an existing subkey through create is not.
  Key sub;
  EXPECT_EQ(CreateKey(&sub, reader.Get(), u"New"), STATUS_ACCESS_DENIED);
  ASSERT_EQ(CreateKey(&sub, key.Get(), u"Existing"), STATUS_SUCCESS);
  Key existing;
  std::uint32_t disposition = 0;
  // Creating through a read handle succeeds only because Existing is already there; the
  // disposition shows nothing new was made.
  EXPECT_EQ(CreateKey(&existing, reader.Get(), u"Existing", REG_OPTION_NON_VOLATILE, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  Key writer;
  ASSERT_EQ(OpenKey(&writer, key.Get(), u"", KEY_WRITE), STATUS_SUCCESS);
  EXPECT_EQ(SetValue(writer.Get(), u"V", REG_DWORD, {3, 0, 0, 0}), STATUS_SUCCESS);
  // KEY_WRITE brings no query right, so reading a value and enumerating subkeys fail.
  EXPECT_EQ(GetValue(writer.Get(), u"V").status, STATUS_ACCESS_DENIED);
  std::vector<std::uint8_t> buffer(256);
  std::uint32_t length = 0;
  EXPECT_EQ(ZwEnumerateKey(writer.Get(), 0, KeyBasicInformation, buffer.data(), 256, &length), STATUS_ACCESS_DENIED);
  // The name needs no right.
  EXPECT_EQ(ZwQueryKey(writer.Get(), KeyNameInformation, buffer.data(), 256, &length), STATUS_SUCCESS);
  // Basic information needs read access even though the key name does not.
  EXPECT_EQ(ZwQueryKey(writer.Get(), KeyBasicInformation, buffer.data(), 256, &length), STATUS_ACCESS_DENIED);

  Key generic;
  // GENERIC_READ grants reading only, not setting values.
  ASSERT_EQ(OpenKey(&generic, key.Get(), u"", GENERIC_READ), STATUS_SUCCESS);
  EXPECT_EQ(GetValue(generic.Get(), u"V").status, STATUS_SUCCESS);
  EXPECT_EQ(SetValue(generic.Get(), u"V", REG_DWORD, {3, 0, 0, 0}), STATUS_ACCESS_DENIED);
}

TEST_F(RegistryHive, BadInputIsRefused) {
  Key base = CreateServiceKey(u"Bad");
  Key out;
  UNICODE_STRING odd = U(u"abc");
  // An odd byte length cannot hold whole UTF-16 units.
  odd.Length = 3;
  // The length is set but the buffer is null.
  UNICODE_STRING noBuffer{4, 4, nullptr};
  OBJECT_ATTRIBUTES attributes;

  struct PathCase {
    HANDLE root;
    const char16_t* path;
    NTSTATUS open;
    NTSTATUS create;
  };
  const std::u16string tooLong(256, u'k');
  // Absolute paths need a leading backslash and a null root, and a path relative to a key must not
  // start with a backslash. Empty components and trailing backslashes are invalid, and a 256-unit
  // component is too long while 255 is accepted below.
  const PathCase cases[] = {
      {nullptr, u"Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD, STATUS_OBJECT_PATH_SYNTAX_BAD},
      {nullptr, u"", STATUS_OBJECT_PATH_SYNTAX_BAD, STATUS_OBJECT_PATH_SYNTAX_BAD},
      {base.Get(), u"\\Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD, STATUS_OBJECT_PATH_SYNTAX_BAD},
      {nullptr, u"\\Registry\\Nowhere\\Key", STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND},
      {nullptr, u"\\Registry\\MachineX", STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND},
      {nullptr, u"\\Registry\\Machine\\Missing\\Deeper", STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND},
      {base.Get(), u"a\\\\b", STATUS_OBJECT_NAME_INVALID, STATUS_OBJECT_NAME_INVALID},
      {base.Get(), u"trailing\\", STATUS_OBJECT_NAME_INVALID, STATUS_OBJECT_NAME_INVALID},
      {base.Get(), tooLong.c_str(), STATUS_OBJECT_NAME_INVALID, STATUS_OBJECT_NAME_INVALID},
      {reinterpret_cast<HANDLE>(0x1234), u"x", STATUS_INVALID_HANDLE, STATUS_INVALID_HANDLE},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    EXPECT_EQ(OpenKey(&out, c.root, c.path), c.open);
    // Every failure must leave the output Key empty.
    EXPECT_EQ(out.Get(), nullptr);
    EXPECT_EQ(CreateKey(&out, c.root, c.path), c.create);
    EXPECT_EQ(out.Get(), nullptr);
  }
  Key ok;
  ASSERT_EQ(CreateKey(&ok, base.Get(), std::u16string(255, u'k').c_str()), STATUS_SUCCESS);

  InitializeObjectAttributes(&attributes, &odd, 0, base.Get(), nullptr);
  EXPECT_EQ(ZwOpenKey(out.Out(), KEY_READ, &attributes), STATUS_INVALID_PARAMETER);
  InitializeObjectAttributes(&attributes, &noBuffer, 0, base.Get(), nullptr);
  EXPECT_EQ(ZwOpenKey(out.Out(), KEY_READ, &attributes), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwOpenKey(out.Out(), KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwOpenKey(nullptr, KEY_READ, &attributes), STATUS_INVALID_PARAMETER);
  UNICODE_STRING name = U(u"x");
  InitializeObjectAttributes(&attributes, &name, 0, base.Get(), nullptr);
  // With valid attributes, the create-options value 0x8 alone makes the call fail with invalid
  // parameter.
  EXPECT_EQ(ZwCreateKey(out.Out(), KEY_ALL_ACCESS, &attributes, 0, nullptr, 0x8, nullptr), STATUS_INVALID_PARAMETER);

  // A handle to something that is not a key.
  HANDLE notAKey = nullptr;
  {
    void* object = nullptr;
    // Confirms that base resolves as a key before the same checks are made on a non-key handle.
    ASSERT_EQ(ObReferenceObjectByHandle(base.Get(), ObjectType::Key, &object), STATUS_SUCCESS);
    ObDereferenceObject(object);
  }
  ASSERT_EQ(ObCreateDirectory(u"\\RegistryTestDirectory"), STATUS_SUCCESS);
  KObject* directory = nullptr;
  ASSERT_EQ(ObLookupObject(u"\\RegistryTestDirectory", &directory), STATUS_SUCCESS);
  // A handle to an object directory, used to check that key calls reject other object types.
  ASSERT_EQ(ObOpenObjectByPointer(directory, &notAKey), STATUS_SUCCESS);
  // The handle holds its own reference, so the reference from the lookup is released here.
  directory->Dereference();
  EXPECT_EQ(OpenKey(&out, notAKey, u"x"), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(SetValue(notAKey, u"V", REG_DWORD, {1, 0, 0, 0}), STATUS_OBJECT_TYPE_MISMATCH);
  ZwClose(notAKey);

  std::uint8_t buffer[64];
  std::uint32_t length = 0;
  EXPECT_EQ(ZwSetValueKey(base.Get(), nullptr, 0, REG_DWORD, buffer, 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwSetValueKey(base.Get(), &odd, 0, REG_DWORD, buffer, 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwSetValueKey(base.Get(), &name, 0, REG_DWORD, nullptr, 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwSetValueKey(reinterpret_cast<HANDLE>(0x1234), &name, 0, REG_DWORD, buffer, 4), STATUS_INVALID_HANDLE);
  // One unit over kMaxValueNameLength is refused.
  const std::u16string longValueName(registry::kMaxValueNameLength + 1, u'v');
  UNICODE_STRING longName = U(longValueName.c_str());
  EXPECT_EQ(ZwSetValueKey(base.Get(), &longName, 0, REG_DWORD, buffer, 4), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(ZwSetValueKey(base.Get(), &name, 0, REG_DWORD, buffer, 4), STATUS_SUCCESS);
  // A null result-length pointer and a null buffer with a nonzero length are both refused.
  EXPECT_EQ(ZwQueryValueKey(base.Get(), &name, KeyValuePartialInformation, buffer, 64, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwQueryValueKey(base.Get(), &name, KeyValuePartialInformation, nullptr, 64, &length),
            STATUS_INVALID_PARAMETER);
  // Class value 9 is rejected by both query calls.
  EXPECT_EQ(ZwQueryValueKey(base.Get(), &name, static_cast<KEY_VALUE_INFORMATION_CLASS>(9), buffer, 64, &length),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwQueryKey(base.Get(), static_cast<KEY_INFORMATION_CLASS>(9), buffer, 64, &length),
            STATUS_INVALID_PARAMETER);
  // KeyNameInformation is accepted by ZwQueryKey but not by ZwEnumerateKey.
  EXPECT_EQ(ZwEnumerateKey(base.Get(), 0, KeyNameInformation, buffer, 64, &length), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwFlushKey(reinterpret_cast<HANDLE>(0x1234)), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwFlushKey(base.Get()), STATUS_SUCCESS);
}

TEST_F(RegistryHive, HandlesOfAnUnmountedHiveFail) {
  Key key = CreateServiceKey(u"Unmounted");
  // The mount path is matched without case.
  ASSERT_EQ(RegistryUnmountHive(u"\\REGISTRY\\MACHINE"), STATUS_SUCCESS);
  // A handle opened before the unmount reports the key as deleted.
  EXPECT_EQ(SetValue(key.Get(), u"V", REG_DWORD, {1, 0, 0, 0}), STATUS_KEY_DELETED);
  Key out;
  EXPECT_EQ(OpenKey(&out, nullptr, u"\\Registry\\Machine\\System"), STATUS_OBJECT_NAME_NOT_FOUND);
  // A second unmount finds nothing mounted.
  EXPECT_EQ(RegistryUnmountHive(kRegistryMachine), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(RegistryMountSystemHive(file_), STATUS_SUCCESS);
  // Remounting the same file brings back the earlier key; mounting it again while mounted
  // collides.
  EXPECT_EQ(RegistryMountSystemHive(file_), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(OpenKey(&out, nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Unmounted"),
            STATUS_SUCCESS);
}

TEST_F(RegistryHive, AFileThatIsNotAHiveIsRefused) {
  const std::string other = folder_ + "/not-a-hive.db";
  {
    std::ofstream file(other);
    file << "this is not a database, just some text that is long enough to have a header";
  }
  // A text file is refused as corrupt and an unreachable folder as path not found. A mount path
  // without its leading backslash, or a SID containing a backslash, is an invalid parameter.
  EXPECT_EQ(RegistryMountHive(u"\\Registry\\Other", other), STATUS_REGISTRY_CORRUPT);
  EXPECT_EQ(RegistryMountHive(u"\\Registry\\Other", "/proc/no-such-folder/x.db"), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(RegistryMountHive(u"Registry\\Other", folder_ + "/x.db"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RegistryMountUserHive(u"S-1\\x", folder_ + "/x.db"), STATUS_INVALID_PARAMETER);
}

// A per-user hive is mounted under \Registry\User\<SID>; user-mode code opens the same
// file directly through the store and sees what the kernel side wrote.
TEST_F(RegistryHive, UserHiveIsReachableByPathAndByFile) {
  const std::string userFile = folder_ + "/home/.config/quorvantine/user.db";
  ASSERT_EQ(RegistryMountUserHive(u"S-1-22-1-1000", userFile), STATUS_SUCCESS);
  {
    Key software;
    // SOFTWARE is created directly under the user root.
    ASSERT_EQ(CreateKey(&software, nullptr, u"\\Registry\\User\\S-1-22-1-1000\\SOFTWARE"), STATUS_SUCCESS);
    Key vendor;
    ASSERT_EQ(CreateKey(&vendor, software.Get(), u"Quorvantine"), STATUS_SUCCESS);
    Key product;
    ASSERT_EQ(CreateKey(&product, vendor.Get(), u"RAM Disk"), STATUS_SUCCESS);
    Key general;
    ASSERT_EQ(CreateKey(&general, product.Get(), u"General"), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(general.Get(), u"NoAutoLoad", REG_SZ, Utf16Bytes(u"1")), STATUS_SUCCESS);
  }
  // The machine hive does not see it.
  Key out;
  // The user hive's keys are not visible under the machine hive.
  EXPECT_EQ(OpenKey(&out, nullptr, u"\\Registry\\Machine\\SOFTWARE"), STATUS_OBJECT_NAME_NOT_FOUND);

  std::shared_ptr<registry::Hive> hive;
  // Opens the same file directly through registry::Hive while the kernel mount is still active.
  ASSERT_EQ(registry::Hive::Open(userFile, &hive), STATUS_SUCCESS);
  registry::KeyId key = registry::kRootKey;
  // FindSubkey writes the child's id back into key, so each name descends one level, matched
  // without case.
  for (const char16_t* part : {u"software", u"QUORVANTINE", u"ram disk", u"general"}) {
    ASSERT_EQ(hive->FindSubkey(key, part, &key), STATUS_SUCCESS);
  }
  registry::ValueRecord value;
  ASSERT_EQ(hive->QueryValue(key, u"noautoload", &value), STATUS_SUCCESS);
  // The stored name keeps the spelling given when the value was set.
  EXPECT_EQ(value.name, u"NoAutoLoad");
  EXPECT_EQ(value.type, REG_SZ);
  EXPECT_EQ(value.data, Utf16Bytes(u"1"));
  // And the other way round.
  ASSERT_EQ(hive->SetValue(key, u"Language", REG_SZ, Utf16Bytes(u"English").data(), 16), STATUS_SUCCESS);
  Key general;
  ASSERT_EQ(OpenKey(&general, nullptr, u"\\Registry\\User\\S-1-22-1-1000\\Software\\Quorvantine\\RAM Disk\\General"),
            STATUS_SUCCESS);
  // A value written through the file is visible to a kernel-side read without remounting.
  EXPECT_EQ(GetValue(general.Get(), u"language").data, Utf16Bytes(u"English"));
}

// Requests run concurrently in the host: threads writing and reading their own keys and
// one shared value through separate handles see only whole values.
TEST_F(RegistryHive, ConcurrentWritersAndReaders) {
  Key shared = CreateServiceKey(u"Shared");
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  // Failures from all threads are counted in an atomic and checked once, after every thread has
  // joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Key own;
      const std::u16string name = u"Worker" + Utf8ToUtf16(std::to_string(t));
      // Odd-numbered threads create volatile keys and even-numbered ones stored keys, so both
      // kinds are written concurrently.
      if (CreateKey(&own, shared.Get(), name.c_str(), t % 2 ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE) !=
          STATUS_SUCCESS) {
        ++failures;
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        // Each round's own value has a new length and a fill byte specific to thread and round, so
        // a torn or stale read-back is a mismatch.
        const std::vector<std::uint8_t> data(8 + round, static_cast<std::uint8_t>(t * 16 + round));
        if (SetValue(own.Get(), u"Round", REG_BINARY, data) != STATUS_SUCCESS) ++failures;
        if (GetValue(own.Get(), u"Round").data != data) ++failures;
        // Every thread writes 32 bytes of t+1 to the shared value. A reader may see any thread's
        // write, but a mix of two would show differing bytes.
        const std::vector<std::uint8_t> mine(32, static_cast<std::uint8_t>(t + 1));
        if (SetValue(shared.Get(), u"Last", REG_BINARY, mine) != STATUS_SUCCESS) ++failures;
        const ReadBack last = GetValue(shared.Get(), u"Last");
        const bool whole =
            last.data.size() == 32 && last.data[0] >= 1 && last.data[0] <= kThreads &&
            std::all_of(last.data.begin(), last.data.end(), [&](std::uint8_t b) { return b == last.data[0]; });
        if (!whole) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::uint8_t> buffer(64);
  std::uint32_t length = 0;
  ASSERT_EQ(ZwQueryKey(shared.Get(), KeyFullInformation, buffer.data(), 64, &length), STATUS_SUCCESS);
  // All four Worker subkeys, the volatile ones included, are counted at offset 20.
  EXPECT_EQ(Get32(buffer, 20), static_cast<std::uint32_t>(kThreads));
}
