// Registry hive storage: one hive is one SQLite database file holding a tree of keys
// with typed values. Stored keys survive a restart; every change is one transaction
// (WAL journal, full synchronisation), so a crash loses no committed value and leaves no
// half-written one. Volatile keys live in an in-memory database attached to the same
// connection and are gone when the hive is closed. Keys marked for deletion at the next
// start are removed, with their subtrees, when the hive is opened.
//
// Key and value names are kept as given and compared upper-cased (RtlUpcaseUnicodeChar).
// The kernel registry (registry.h) mounts hives into its namespace; user-mode code may
// open a hive file directly through this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/kernel/ntstatus.h"

struct sqlite3;
struct sqlite3_stmt;

namespace registry {

// Stored keys have positive ids, volatile keys negative ones; ids are never reused
// within a hive, so a handle to a deleted key cannot reach a newer one.
using KeyId = std::int64_t;
constexpr KeyId kRootKey = 1;

// Longest key name component and value name, in characters.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;

struct KeyRecord {
  std::u16string name;          // as stored (empty for the hive's root)
  bool isVolatile = false;
  std::int64_t lastWriteTime = 0;  // 100 ns units since 1601
};

struct KeyCounts {
  std::uint32_t subKeys = 0;
  std::uint32_t maxNameBytes = 0;        // longest subkey name
  std::uint32_t values = 0;
  std::uint32_t maxValueNameBytes = 0;
  std::uint32_t maxValueDataBytes = 0;
};

struct ValueRecord {
  std::u16string name;  // as stored
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

class Hive {
 public:
  // Opens the database file, creating it (not its folder) when missing.
  static NTSTATUS Open(const std::string& path, std::shared_ptr<Hive>* hive);
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;
  ~Hive();

  const std::string& Path() const { return path_; }

  // STATUS_OBJECT_NAME_NOT_FOUND when the parent has no such subkey.
  NTSTATUS FindSubkey(KeyId parent, std::u16string_view name, KeyId* key);
  // Opens the subkey when it exists (created = false), else creates it.
  // A stored key cannot be created under a volatile one.
  NTSTATUS CreateSubkey(KeyId parent, std::u16string_view name, bool isVolatile, KeyId* key, bool* created);
  // Fails with STATUS_CANNOT_DELETE for the root and for a key with subkeys.
  NTSTATUS DeleteKey(KeyId key);
  // The key and its subtree go when the hive is next opened.
  NTSTATUS MarkForDeletion(KeyId key);
  // STATUS_KEY_DELETED when the key no longer exists.
  NTSTATUS QueryKey(KeyId key, KeyRecord* record);
  NTSTATUS CountKey(KeyId key, KeyCounts* counts);
  // Subkeys in the order of their upper-cased names; STATUS_NO_MORE_ENTRIES past the end.
  NTSTATUS SubkeyAt(KeyId key, std::uint32_t index, KeyId* subkey);

  // Values keep the position (and the spelling of the name) they were first set with.
  NTSTATUS SetValue(KeyId key, std::u16string_view name, std::uint32_t type, const void* data, std::uint32_t size);
  NTSTATUS QueryValue(KeyId key, std::u16string_view name, ValueRecord* value);
  NTSTATUS ValueAt(KeyId key, std::uint32_t index, ValueRecord* value);
  NTSTATUS DeleteValue(KeyId key, std::u16string_view name);

  // Moves the journal into the database file.
  NTSTATUS Flush();

 private:
  class Statement;
  class Transaction;
  Hive(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}

  NTSTATUS Prepare();
  NTSTATUS DeleteMarkedKeys();
  sqlite3_stmt* Cached(const std::string& sql);
  NTSTATUS KeyExists(KeyId key);
  NTSTATUS FindSubkeyLocked(KeyId parent, std::u16string_view name, KeyId* key);
  NTSTATUS HasSubkeys(KeyId key, bool* has);
  NTSTATUS TouchKey(KeyId key);
  NTSTATUS ParentOf(KeyId key, KeyId* parent);

  const std::string path_;
  sqlite3* db_;
  std::mutex lock_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  KeyId nextVolatileId_ = -1;
};

}  // namespace registry
