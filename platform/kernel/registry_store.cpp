/*
 * Keeps a hive in an SQLite database: persistent keys and values live in the "main" tables, and
 * volatile ones live in an in-memory "vol" schema that is attached each time the hive is opened.
 * Volatile keys take ids from nextVolatileId_, which counts down, so the sign of a KeyId picks the
 * schema (see Schema and Sql). Hive::Open opens the file and runs Prepare, which sets WAL and full
 * sync, creates the tables on a new file, attaches vol and removes keys marked for deletion. The
 * public methods lock lock_, check that the key still exists and run cached statements through
 * Statement; changes run inside a Transaction that rolls back on any early return. Names are
 * stored twice, as given and folded, so lookups, sibling uniqueness and enumeration order ignore
 * case.
 */
#include "platform/kernel/registry_store.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>

#include "platform/kernel/ntstring.h"

namespace registry {

namespace {

// "QVRG": marks a database as a registry hive.
constexpr int kApplicationId = 0x51565247;
// Written to user_version when a hive file is first created.
constexpr int kSchemaVersion = 1;

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;

// Current time as a FILETIME count of 100 ns units: Unix time 0 gives 116444736000000000, and one
// second later adds 10000000.
std::int64_t Now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpochAsFileTime + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

// Masks extended result codes down to their primary code, so SQLITE_IOERR_READ (0x10A) becomes
// SQLITE_IOERR (0x0A) and falls to the default. ROW and DONE count as success so that callers can
// pass a Step result straight through.
NTSTATUS FromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return STATUS_SUCCESS;
    case SQLITE_NOMEM:
      return STATUS_INSUFFICIENT_RESOURCES;
    case SQLITE_FULL:
      return STATUS_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return STATUS_REGISTRY_CORRUPT;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return STATUS_ACCESS_DENIED;
    default:
      return STATUS_REGISTRY_IO_FAILED;
  }
}

// Names are stored as UTF-16LE bytes, exactly as given.
std::string NameBytes(std::u16string_view name) {
  // For example, u"Ab" becomes the bytes 41 00 62 00, which Statement::Name turns back into the
  // same string.
  std::string bytes;
  bytes.reserve(name.size() * 2);
  for (const char16_t c : name) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// The comparison form: upper-cased and big-endian, so that the database's byte order of
// these blobs is the order of the upper-cased UTF-16 code units.
std::string FoldedBytes(std::u16string_view name) {
  // For example, "ab" folds to 00 41 00 42. With little-endian bytes, U+0100 (00 01) would sort
  // before U+0041 (41 00); big-endian keeps the code-unit order.
  std::string bytes;
  bytes.reserve(name.size() * 2);
  for (const char16_t c : name) {
    const char16_t upper = RtlUpcaseUnicodeChar(c);
    bytes.push_back(static_cast<char>(upper >> 8));
    bytes.push_back(static_cast<char>(upper & 0xFF));
  }
  return bytes;
}

// Ids above zero are persistent rows in main; zero and negative ids are looked up in the in-memory
// vol schema.
const char* Schema(KeyId key) { return key > 0 ? "main" : "vol"; }

// Replaces every '@' with the schema name, so "SELECT 1 FROM @.keys" for key -3 becomes "SELECT 1
// FROM vol.keys". The result is also the statement cache key, so each template is prepared at most
// once per schema.
std::string Sql(const char* text, KeyId key) {
  std::string sql(text);
  const std::string schema = Schema(key);
  for (std::size_t at = sql.find('@'); at != std::string::npos; at = sql.find('@', at)) sql.replace(at, 1, schema);
  return sql;
}

// A key name is a single path component: it must be non-empty, must contain no backslash separator
// and may be at most kMaxKeyNameLength UTF-16 units long.
bool ValidKeyName(std::u16string_view name) {
  return !name.empty() && name.size() <= kMaxKeyNameLength && name.find(u'\\') == std::u16string_view::npos;
}

}  // namespace

// One step of a cached statement; the statement is reset when this goes out of scope.
class Hive::Statement {
 public:
  // Cached returns null when preparing fails; every member then does nothing and Step returns
  // SQLITE_ERROR, so the failure shows up at the caller's Step check.
  Statement(Hive& hive, const std::string& sql) : stmt_(hive.Cached(sql)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Resetting lets the next Statement built from the same SQL reuse this cached handle. Clearing
  // the bindings drops the pointers bound with SQLITE_STATIC.
  ~Statement() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  bool Prepared() const { return stmt_ != nullptr; }
  Statement& Bind(int index, std::int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // Bytes must stay alive until the statement is done. Empty blobs are zero-length
  // blobs, not NULL.
  Statement& BindBytes(int index, const void* bytes, std::size_t size) {
    if (!stmt_) return *this;
    // A null pointer would bind SQL NULL, which the NOT NULL data and name columns reject; an
    // empty value or name is stored as a zero-length blob.
    if (size == 0) {
      sqlite3_bind_zeroblob(stmt_, index, 0);
    } else {
      // SQLITE_STATIC tells SQLite not to copy the bytes, hence the lifetime rule above.
      sqlite3_bind_blob64(stmt_, index, bytes, size, SQLITE_STATIC);
    }
    return *this;
  }
  Statement& BindBytes(int index, const std::string& bytes) { return BindBytes(index, bytes.data(), bytes.size()); }
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }

  // Int, Bytes and Name are meaningful only after Step has returned SQLITE_ROW.
  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::vector<std::uint8_t> Bytes(int column) const {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    // sqlite3_column_blob gives null for a zero-length blob, which becomes an empty vector.
    return bytes ? std::vector<std::uint8_t>(bytes, bytes + size) : std::vector<std::uint8_t>();
  }
  std::u16string Name(int column) const {
    const std::vector<std::uint8_t> bytes = Bytes(column);
    std::u16string name(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < name.size(); ++i) {
      name[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return name;
  }

 private:
  sqlite3_stmt* stmt_;
};

// A write transaction; rolled back unless committed.
class Hive::Transaction {
 public:
  // BEGIN IMMEDIATE takes the write lock up front, so the existence checks and the writes that
  // follow cannot be split by another connection's write; a busy file waits up to the busy timeout
  // that Prepare sets.
  explicit Transaction(Hive& hive) : db_(hive.db_) {
    begun_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back only a transaction that began and was not committed, so any early return from the
  // caller discards partial changes in both main and vol.
  ~Transaction() {
    if (begun_ == SQLITE_OK && !committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  NTSTATUS Begun() const { return FromSqlite(begun_); }
  NTSTATUS Commit() {
    const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    // If COMMIT fails, committed_ stays false and the destructor rolls back.
    committed_ = rc == SQLITE_OK;
    return FromSqlite(rc);
  }

 private:
  sqlite3* db_;
  int begun_ = SQLITE_ERROR;
  bool committed_ = false;
};

NTSTATUS Hive::Open(const std::string& path, std::shared_ptr<Hive>* hive) {
  if (!hive || path.empty()) return STATUS_INVALID_PARAMETER;
  // Cleared first so that *hive is empty after any failure.
  hive->reset();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when the open fails; it is closed here. The OS errno is
    // read first so that a missing folder maps to STATUS_OBJECT_PATH_NOT_FOUND.
    const int error = db ? sqlite3_system_errno(db) : 0;
    sqlite3_close_v2(db);
    if (error == ENOENT || error == ENOTDIR) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (error == EACCES || error == EPERM) return STATUS_ACCESS_DENIED;
    return rc == SQLITE_CANTOPEN ? STATUS_OBJECT_PATH_NOT_FOUND : FromSqlite(rc);
  }
  std::shared_ptr<Hive> opened(new Hive(path, db));
  const NTSTATUS status = opened->Prepare();
  // On failure the Hive is destroyed here, which finalizes its statements and closes the database.
  if (!NT_SUCCESS(status)) return status;
  *hive = std::move(opened);
  return STATUS_SUCCESS;
}

Hive::~Hive() {
  // Cached statements are finalized before the close, so that the database actually closes instead
  // of being deferred.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

// Prepared statements are kept for the Hive's lifetime, keyed by their SQL text. A failed prepare
// is not cached, so it is tried again on the next call.
sqlite3_stmt* Hive::Cached(const std::string& sql) {
  const auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    return nullptr;
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

NTSTATUS Hive::Prepare() {
  // Waits up to 10 s for locks held by other connections to the same file instead of failing at
  // once with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 10000);
  {
    Statement journal(*this, "PRAGMA journal_mode=WAL");
    if (!journal.Prepared()) return FromSqlite(sqlite3_errcode(db_));
    if (journal.Step() != SQLITE_ROW) return FromSqlite(sqlite3_errcode(db_));
  }
  // In WAL mode, FULL syncs at each commit, so a change is on disk when its call returns.
  int rc = sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return FromSqlite(rc);

  {
    // Checking and creating the schema inside one write transaction stops two processes that open
    // a new file together from both creating it.
    Transaction transaction(*this);
    NTSTATUS status = transaction.Begun();
    if (!NT_SUCCESS(status)) return status;
    std::int64_t applicationId = 0;
    std::int64_t objects = 0;
    {
      Statement id(*this, "PRAGMA application_id");
      if (id.Step() != SQLITE_ROW) return FromSqlite(sqlite3_errcode(db_));
      applicationId = id.Int(0);
      Statement count(*this, "SELECT count(*) FROM main.sqlite_schema");
      if (count.Step() != SQLITE_ROW) return FromSqlite(sqlite3_errcode(db_));
      objects = count.Int(0);
    }
    // An application id of 0 with no schema objects means a new, empty file. An id of 0 with
    // existing objects, or a foreign id, means the file is some other database.
    if (applicationId != 0 && applicationId != kApplicationId) return STATUS_REGISTRY_CORRUPT;
    if (applicationId == 0 && objects != 0) return STATUS_REGISTRY_CORRUPT;
    if (applicationId == 0) {
      // The root key is row 1 with parent 0 and an empty name. AUTOINCREMENT stops the id of a
      // deleted persistent key from being handed out again. UNIQUE on folded names makes sibling
      // keys, and the values of one key, unique regardless of case.
      const std::string create =
          "CREATE TABLE main.keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name BLOB NOT NULL,"
          " folded BLOB NOT NULL, last_write INTEGER NOT NULL, delete_at_start INTEGER NOT NULL DEFAULT 0,"
          " UNIQUE(parent, folded));"
          "CREATE TABLE main.vals(key INTEGER NOT NULL, name BLOB NOT NULL, folded BLOB NOT NULL,"
          " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, folded));"
          "INSERT INTO main.keys(id, parent, name, folded, last_write) VALUES(1, 0, x'', x'', " +
          std::to_string(Now()) + ");" + "PRAGMA main.application_id=" + std::to_string(kApplicationId) + ";" +
          "PRAGMA main.user_version=" + std::to_string(kSchemaVersion) + ";";
      rc = sqlite3_exec(db_, create.c_str(), nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return FromSqlite(rc);
    }
    status = transaction.Commit();
    if (!NT_SUCCESS(status)) return status;
  }

  // vol is attached in memory for this connection only, so volatile keys start empty at each open
  // and are gone once the Hive is closed. Its ids are assigned explicitly, so it needs no
  // AUTOINCREMENT and no delete_at_start column.
  rc = sqlite3_exec(db_,
                    "ATTACH DATABASE ':memory:' AS vol;"
                    "CREATE TABLE vol.keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name BLOB NOT NULL,"
                    " folded BLOB NOT NULL, last_write INTEGER NOT NULL, UNIQUE(parent, folded));"
                    "CREATE TABLE vol.vals(key INTEGER NOT NULL, name BLOB NOT NULL, folded BLOB NOT NULL,"
                    " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, folded));",
                    nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return FromSqlite(rc);
  return DeleteMarkedKeys();
}

NTSTATUS Hive::DeleteMarkedKeys() {
  Transaction transaction(*this);
  const NTSTATUS status = transaction.Begun();
  if (!NT_SUCCESS(status)) return status;
  // Each recursive query collects the marked keys and all their descendants; a marked key 5 with
  // child 9 and grandchild 12 gives {5, 9, 12}. Values are deleted first because the second query
  // needs the key rows to find the descendants.
  const int rc = sqlite3_exec(db_,
                              "WITH RECURSIVE doomed(id) AS (SELECT id FROM main.keys WHERE delete_at_start <> 0"
                              " UNION SELECT k.id FROM main.keys k JOIN doomed d ON k.parent = d.id)"
                              " DELETE FROM main.vals WHERE key IN doomed;"
                              "WITH RECURSIVE doomed(id) AS (SELECT id FROM main.keys WHERE delete_at_start <> 0"
                              " UNION SELECT k.id FROM main.keys k JOIN doomed d ON k.parent = d.id)"
                              " DELETE FROM main.keys WHERE id IN doomed;",
                              nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return FromSqlite(rc);
  return transaction.Commit();
}

NTSTATUS Hive::KeyExists(KeyId key) {
  // Id 0 is only the root's parent and never a key, so it is reported as deleted without a query.
  if (key == 0) return STATUS_KEY_DELETED;
  Statement select(*this, Sql("SELECT 1 FROM @.keys WHERE id = ?1", key));
  const int rc = select.Bind(1, key).Step();
  if (rc == SQLITE_ROW) return STATUS_SUCCESS;
  return rc == SQLITE_DONE ? STATUS_KEY_DELETED : FromSqlite(rc);
}

// For the root this yields 0.
NTSTATUS Hive::ParentOf(KeyId key, KeyId* parent) {
  Statement select(*this, Sql("SELECT parent FROM @.keys WHERE id = ?1", key));
  const int rc = select.Bind(1, key).Step();
  if (rc == SQLITE_DONE) return STATUS_KEY_DELETED;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  *parent = select.Int(0);
  return STATUS_SUCCESS;
}

// Stamps last_write with the current time. A missing row changes nothing and still counts as
// success.
NTSTATUS Hive::TouchKey(KeyId key) {
  Statement update(*this, Sql("UPDATE @.keys SET last_write = ?1 WHERE id = ?2", key));
  return FromSqlite(update.Bind(1, Now()).Bind(2, key).Step());
}

// Callers hold lock_. Both schemas are searched because a persistent key may have volatile
// children.
NTSTATUS Hive::FindSubkeyLocked(KeyId parent, std::u16string_view name, KeyId* key) {
  if (!ValidKeyName(name)) return STATUS_OBJECT_NAME_INVALID;
  const std::string folded = FoldedBytes(name);
  Statement select(*this,
                   "SELECT id FROM main.keys WHERE parent = ?1 AND folded = ?2"
                   " UNION ALL SELECT id FROM vol.keys WHERE parent = ?1 AND folded = ?2");
  const int rc = select.Bind(1, parent).BindBytes(2, folded).Step();
  if (rc == SQLITE_DONE) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  *key = select.Int(0);
  return STATUS_SUCCESS;
}

// Counts children in both schemas, so a volatile child also blocks DeleteKey.
NTSTATUS Hive::HasSubkeys(KeyId key, bool* has) {
  Statement select(*this,
                   "SELECT EXISTS(SELECT 1 FROM main.keys WHERE parent = ?1)"
                   " OR EXISTS(SELECT 1 FROM vol.keys WHERE parent = ?1)");
  const int rc = select.Bind(1, key).Step();
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  *has = select.Int(0) != 0;
  return STATUS_SUCCESS;
}

NTSTATUS Hive::FindSubkey(KeyId parent, std::u16string_view name, KeyId* key) {
  if (!key) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(lock_);
  const NTSTATUS status = KeyExists(parent);
  if (!NT_SUCCESS(status)) return status;
  return FindSubkeyLocked(parent, name, key);
}

// Opens an existing subkey or creates one. An existing key is returned with *created false
// whatever isVolatile asks for.
NTSTATUS Hive::CreateSubkey(KeyId parent, std::u16string_view name, bool isVolatile, KeyId* key, bool* created) {
  if (!key || !created) return STATUS_INVALID_PARAMETER;
  if (!ValidKeyName(name)) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard guard(lock_);
  Transaction transaction(*this);
  NTSTATUS status = transaction.Begun();
  if (!NT_SUCCESS(status)) return status;
  status = KeyExists(parent);
  if (!NT_SUCCESS(status)) return status;
  status = FindSubkeyLocked(parent, name, key);
  if (NT_SUCCESS(status)) {
    *created = false;
    return STATUS_SUCCESS;
  }
  if (status != STATUS_OBJECT_NAME_NOT_FOUND) return status;
  // A volatile parent is lost at unmount, so a persistent child would be left pointing at a parent
  // that no longer exists.
  if (!isVolatile && parent < 0) return STATUS_CHILD_MUST_BE_VOLATILE;

  const std::string nameBytes = NameBytes(name);
  const std::string folded = FoldedBytes(name);
  KeyId id = 0;
  if (isVolatile) {
    // The counter moves only after a successful commit, so a failed attempt reuses the same id
    // next time.
    id = nextVolatileId_;
    Statement insert(*this, "INSERT INTO vol.keys(id, parent, name, folded, last_write) VALUES(?1, ?2, ?3, ?4, ?5)");
    const int rc = insert.Bind(1, id).Bind(2, parent).BindBytes(3, nameBytes).BindBytes(4, folded).Bind(5, Now()).Step();
    if (rc != SQLITE_DONE) return FromSqlite(rc);
  } else {
    Statement insert(*this, "INSERT INTO main.keys(parent, name, folded, last_write) VALUES(?1, ?2, ?3, ?4)");
    const int rc = insert.Bind(1, parent).BindBytes(2, nameBytes).BindBytes(3, folded).Bind(4, Now()).Step();
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    // The rowid of the last insert is per connection, and lock_ keeps other callers on this Hive
    // from inserting in between.
    id = sqlite3_last_insert_rowid(db_);
  }
  // The parent's last_write changes in the same transaction as the insert.
  status = TouchKey(parent);
  if (!NT_SUCCESS(status)) return status;
  status = transaction.Commit();
  if (!NT_SUCCESS(status)) return status;
  if (isVolatile) --nextVolatileId_;
  *key = id;
  *created = true;
  return STATUS_SUCCESS;
}

NTSTATUS Hive::DeleteKey(KeyId key) {
  // Checked before locking because it needs no lookup.
  if (key == kRootKey) return STATUS_CANNOT_DELETE;
  std::lock_guard guard(lock_);
  Transaction transaction(*this);
  NTSTATUS status = transaction.Begun();
  if (!NT_SUCCESS(status)) return status;
  KeyId parent = 0;
  status = ParentOf(key, &parent);
  if (!NT_SUCCESS(status)) return status;
  bool hasSubkeys = false;
  status = HasSubkeys(key, &hasSubkeys);
  if (!NT_SUCCESS(status)) return status;
  if (hasSubkeys) return STATUS_CANNOT_DELETE;
  {
    // Values go first, then the key row, all inside the transaction, so a failure leaves the key
    // and its values as they were.
    Statement values(*this, Sql("DELETE FROM @.vals WHERE key = ?1", key));
    const int rc = values.Bind(1, key).Step();
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    Statement row(*this, Sql("DELETE FROM @.keys WHERE id = ?1", key));
    const int rowRc = row.Bind(1, key).Step();
    if (rowRc != SQLITE_DONE) return FromSqlite(rowRc);
  }
  status = TouchKey(parent);
  if (!NT_SUCCESS(status)) return status;
  return transaction.Commit();
}

NTSTATUS Hive::MarkForDeletion(KeyId key) {
  if (key == kRootKey) return STATUS_CANNOT_DELETE;
  std::lock_guard guard(lock_);
  const NTSTATUS status = KeyExists(key);
  if (!NT_SUCCESS(status)) return status;
  if (key < 0) return STATUS_SUCCESS;  // volatile keys go at the next start anyway
  // Only sets a flag: the key stays usable until DeleteMarkedKeys runs at the next open.
  Statement update(*this, "UPDATE main.keys SET delete_at_start = 1 WHERE id = ?1");
  return FromSqlite(update.Bind(1, key).Step());
}

NTSTATUS Hive::QueryKey(KeyId key, KeyRecord* record) {
  if (!record) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(lock_);
  // The select doubles as the existence check; a missing row, including id 0, reports
  // STATUS_KEY_DELETED.
  Statement select(*this, Sql("SELECT name, last_write FROM @.keys WHERE id = ?1", key));
  const int rc = select.Bind(1, key).Step();
  if (rc == SQLITE_DONE) return STATUS_KEY_DELETED;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  record->name = select.Name(0);
  record->lastWriteTime = select.Int(1);
  record->isVolatile = key < 0;
  return STATUS_SUCCESS;
}

NTSTATUS Hive::CountKey(KeyId key, KeyCounts* counts) {
  if (!counts) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(lock_);
  const NTSTATUS status = KeyExists(key);
  if (!NT_SUCCESS(status)) return status;
  // length() of a blob counts bytes, so the maxima are in bytes: a longest name of "Run" gives 6.
  // Subkeys come from both schemas, while values live in their key's own schema.
  Statement subkeys(*this,
                    "SELECT count(*), coalesce(max(length(name)), 0) FROM (SELECT name FROM main.keys WHERE parent = ?1"
                    " UNION ALL SELECT name FROM vol.keys WHERE parent = ?1)");
  int rc = subkeys.Bind(1, key).Step();
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  Statement values(*this, Sql("SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0)"
                              " FROM @.vals WHERE key = ?1",
                              key));
  rc = values.Bind(1, key).Step();
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  counts->subKeys = static_cast<std::uint32_t>(subkeys.Int(0));
  counts->maxNameBytes = static_cast<std::uint32_t>(subkeys.Int(1));
  counts->values = static_cast<std::uint32_t>(values.Int(0));
  counts->maxValueNameBytes = static_cast<std::uint32_t>(values.Int(1));
  counts->maxValueDataBytes = static_cast<std::uint32_t>(values.Int(2));
  return STATUS_SUCCESS;
}

NTSTATUS Hive::SubkeyAt(KeyId key, std::uint32_t index, KeyId* subkey) {
  if (!subkey) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(lock_);
  const NTSTATUS status = KeyExists(key);
  if (!NT_SUCCESS(status)) return status;
  // Orders the merged children by folded name: "beta", "Alpha" and "gamma" sort as ALPHA, BETA,
  // GAMMA, so index 1 is beta and index 3 gives STATUS_NO_MORE_ENTRIES. Each call reads the
  // current state, so a create or delete between calls shifts the later indexes.
  Statement select(*this,
                   "SELECT id FROM (SELECT id, folded FROM main.keys WHERE parent = ?1"
                   " UNION ALL SELECT id, folded FROM vol.keys WHERE parent = ?1) ORDER BY folded LIMIT 1 OFFSET ?2");
  const int rc = select.Bind(1, key).Bind(2, index).Step();
  if (rc == SQLITE_DONE) return STATUS_NO_MORE_ENTRIES;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  *subkey = select.Int(0);
  return STATUS_SUCCESS;
}

NTSTATUS Hive::SetValue(KeyId key, std::u16string_view name, std::uint32_t type, const void* data,
                        std::uint32_t size) {
  // An empty name is allowed. Null data with size 0 binds as an empty blob.
  if (name.size() > kMaxValueNameLength || (!data && size != 0)) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(lock_);
  Transaction transaction(*this);
  NTSTATUS status = transaction.Begun();
  if (!NT_SUCCESS(status)) return status;
  status = KeyExists(key);
  if (!NT_SUCCESS(status)) return status;
  {
    const std::string nameBytes = NameBytes(name);
    const std::string folded = FoldedBytes(name);
    // On a conflict only type and data change, and the row is updated in place: setting "path"
    // after "Path" keeps the name "Path" and the value's place in rowid order.
    Statement upsert(*this, Sql("INSERT INTO @.vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                                " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data",
                                key));
    const int rc =
        upsert.Bind(1, key).BindBytes(2, nameBytes).BindBytes(3, folded).Bind(4, type).BindBytes(5, data, size).Step();
    if (rc != SQLITE_DONE) return FromSqlite(rc);
  }
  status = TouchKey(key);
  if (!NT_SUCCESS(status)) return status;
  return transaction.Commit();
}

NTSTATUS Hive::QueryValue(KeyId key, std::u16string_view name, ValueRecord* value) {
  if (!value) return STATUS_INVALID_PARAMETER;
  // A name this long cannot have been stored, so it is simply not found.
  if (name.size() > kMaxValueNameLength) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::lock_guard guard(lock_);
  const NTSTATUS status = KeyExists(key);
  if (!NT_SUCCESS(status)) return status;
  const std::string folded = FoldedBytes(name);
  Statement select(*this, Sql("SELECT name, type, data FROM @.vals WHERE key = ?1 AND folded = ?2", key));
  const int rc = select.Bind(1, key).BindBytes(2, folded).Step();
  if (rc == SQLITE_DONE) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  value->name = select.Name(0);
  value->type = static_cast<std::uint32_t>(select.Int(1));
  value->data = select.Bytes(2);
  return STATUS_SUCCESS;
}

NTSTATUS Hive::ValueAt(KeyId key, std::uint32_t index, ValueRecord* value) {
  if (!value) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(lock_);
  const NTSTATUS status = KeyExists(key);
  if (!NT_SUCCESS(status)) return status;
  Statement select(*this,
                   Sql("SELECT name, type, data FROM @.vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2", key));
  const int rc = select.Bind(1, key).Bind(2, index).Step();
  if (rc == SQLITE_DONE) return STATUS_NO_MORE_ENTRIES;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  value->name = select.Name(0);
  value->type = static_cast<std::uint32_t>(select.Int(1));
  value->data = select.Bytes(2);
  return STATUS_SUCCESS;
}

NTSTATUS Hive::DeleteValue(KeyId key, std::u16string_view name) {
  if (name.size() > kMaxValueNameLength) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::lock_guard guard(lock_);
  Transaction transaction(*this);
  NTSTATUS status = transaction.Begun();
  if (!NT_SUCCESS(status)) return status;
  status = KeyExists(key);
  if (!NT_SUCCESS(status)) return status;
  {
    const std::string folded = FoldedBytes(name);
    Statement remove(*this, Sql("DELETE FROM @.vals WHERE key = ?1 AND folded = ?2", key));
    const int rc = remove.Bind(1, key).BindBytes(2, folded).Step();
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    // Nothing deleted means no such value; the return rolls the transaction back, leaving
    // last_write untouched.
    if (sqlite3_changes(db_) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  status = TouchKey(key);
  if (!NT_SUCCESS(status)) return status;
  return transaction.Commit();
}

NTSTATUS Hive::Flush() {
  std::lock_guard guard(lock_);
  // A passive checkpoint copies committed WAL frames into the main file without waiting for
  // readers or writers. The in-memory vol schema has nothing to write back.
  return FromSqlite(sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr));
}

}  // namespace registry
