// Shared pieces of the registry tests: a system hive on a temporary folder, key handles
// that close themselves, and small value helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/kernel/registry.h"

namespace regtest {

// Wraps a null-terminated UTF-16 text in a UNICODE_STRING; each helper below builds it and uses it
// within the same call.
inline UNICODE_STRING U(const char16_t* text) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, text);
  return s;
}

// A key handle closed on scope exit.
class Key {
 public:
  Key() = default;
  explicit Key(HANDLE handle) : handle_(handle) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Moving empties the source, so only the new Key closes the handle.
  Key(Key&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  // Swapping hands the handle this Key held to other, which closes it when it is destroyed,
  // instead of closing it here.
  Key& operator=(Key&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Key() { Close(); }
  // Resetting to null after closing keeps a later Close or the destructor from closing the same
  // handle twice.
  void Close() {
    if (handle_) ZwClose(handle_);
    handle_ = nullptr;
  }
  HANDLE Get() const { return handle_; }
  // Gives the Zw calls the slot itself to fill; a handle already held there is overwritten, not
  // closed, so pass an empty Key.
  HANDLE* Out() { return &handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// Creates or opens path below root with case-blind name matching; by default the key is
// non-volatile and opened with full access, and disposition, when given, receives what ZwCreateKey
// reports.
inline NTSTATUS CreateKey(Key* key, HANDLE root, const char16_t* path, std::uint32_t options = REG_OPTION_NON_VOLATILE,
                          std::uint32_t* disposition = nullptr, ACCESS_MASK access = KEY_ALL_ACCESS) {
  UNICODE_STRING name = U(path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  return ZwCreateKey(key->Out(), access, &attributes, 0, nullptr, options, disposition);
}

inline NTSTATUS OpenKey(Key* key, HANDLE root, const char16_t* path, ACCESS_MASK access = KEY_ALL_ACCESS) {
  UNICODE_STRING name = U(path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  return ZwOpenKey(key->Out(), access, &attributes);
}

// Stores the bytes exactly as given, so the caller encodes them, for example with Utf16Bytes for a
// string value.
inline NTSTATUS SetValue(HANDLE key, const char16_t* name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
  UNICODE_STRING valueName = U(name);
  return ZwSetValueKey(key, &valueName, 0, type, data.data(), static_cast<std::uint32_t>(data.size()));
}

// Result of GetValue: type and data stay 0 and empty unless the second query succeeds.
struct ReadBack {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// Reads a value through partial information, sizing the buffer from a first query.
inline ReadBack GetValue(HANDLE key, const char16_t* name) {
  ReadBack result;
  UNICODE_STRING valueName = U(name);
  std::uint32_t needed = 0;
  // The zero-length first query only learns the size in needed; any other status, such as a
  // missing value's, is returned as is.
  result.status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, nullptr, 0, &needed);
  if (result.status != STATUS_BUFFER_TOO_SMALL) return result;
  std::vector<std::uint8_t> buffer(needed);
  result.status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(), needed, &needed);
  if (!NT_SUCCESS(result.status)) return result;
  std::uint32_t type = 0;
  std::uint32_t length = 0;
  // The partial-information record holds type at offset 4, data length at 8 and the data from 12,
  // so a 4-byte value occupies bytes 12 to 15.
  std::memcpy(&type, buffer.data() + 4, 4);
  std::memcpy(&length, buffer.data() + 8, 4);
  result.type = type;
  result.data.assign(buffer.begin() + 12, buffer.begin() + 12 + length);
  return result;
}

// Each UTF-16 unit is written low byte first: with the terminator u"Ab" becomes 41 00 62 00 00 00,
// six bytes, and without it four.
inline std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text, bool terminator = true) {
  std::vector<std::uint8_t> bytes;
  for (const char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  if (terminator) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// memcpy reads the 32-bit value in host byte order at any offset, with no alignment needed.
inline std::uint32_t Get32(const std::vector<std::uint8_t>& buffer, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, buffer.data() + at, 4);
  return value;
}

// bytes is a byte count, so a 10-byte name gives 5 characters.
inline std::u16string NameAt(const std::vector<std::uint8_t>& buffer, std::size_t at, std::uint32_t bytes) {
  std::u16string name(bytes / 2, u'\0');
  std::memcpy(name.data(), buffer.data() + at, bytes);
  return name;
}

// A temporary folder with the system hive mounted from <folder>/registry/system.db.
class SystemHive : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the created folder's name.
    char pattern[] = "/tmp/qvreg.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    file_ = folder_ + "/registry/system.db";
    ASSERT_EQ(RegistryMountSystemHive(file_), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Unmounting comes first so the hive file is not removed while mounted; the error_code
    // overload keeps a failed removal from throwing.
    RegistryUnmountAll();
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  // What a restart of the host does to the hive: unmount, then mount the file again.
  void Restart() {
    ASSERT_EQ(RegistryUnmountHive(kRegistryMachine), STATUS_SUCCESS);
    ASSERT_EQ(RegistryMountSystemHive(file_), STATUS_SUCCESS);
  }

  std::string folder_;
  std::string file_;
};

}  // namespace regtest
