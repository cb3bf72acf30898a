/*
 * Implements the registry key and value calls on top of hives that are mounted at registry paths.
 * MountTable maps each mounted path to a Hive. An open or create turns its object attributes into
 * a Walk, starting either from an existing key handle or from the mount with the longest matching
 * path, and descends one component at a time. The resulting key is wrapped in a KeyObject that
 * carries the mount, the key id, the mapped access and the full path. Every call on a handle goes
 * through ReferenceKey, which checks that the mount is still mounted and that the handle's access
 * covers the right the call needs, before it calls the hive. The query and enumerate calls build a
 * little-endian record in a byte vector, and ReturnRecord copies as much of it as fits.
 */
#include "platform/kernel/registry.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/kernel/le.h"
#include "platform/kernel/registry_store.h"

namespace {

using registry::Hive;
using registry::KeyId;

// Shared by the mount table and every key object opened under the mount, so the hive lives until
// the last of these goes away.
struct Mount {
  std::u16string path;  // as mounted, "\Registry\Machine"
  std::shared_ptr<Hive> hive;
  // Cleared on unmount and read by ReferenceKey without the table lock, hence atomic.
  std::atomic<bool> mounted{true};
};

class MountTable {
 public:
  static MountTable& Get() {
    static MountTable* table = new MountTable;  // lives as long as the process
    return *table;
  }

  NTSTATUS Add(std::shared_ptr<Mount> mount) {
    std::lock_guard guard(lock_);
    for (const auto& m : mounts_) {
      // Paths are compared ignoring case, so "\REGISTRY\MACHINE" collides with
      // "\Registry\Machine".
      if (EqualsIgnoreCase(m->path, mount->path)) return STATUS_OBJECT_NAME_COLLISION;
    }
    mounts_.push_back(std::move(mount));
    return STATUS_SUCCESS;
  }

  NTSTATUS Remove(std::u16string_view path) {
    std::lock_guard guard(lock_);
    const auto it = std::find_if(mounts_.begin(), mounts_.end(),
                                 [&](const std::shared_ptr<Mount>& m) { return EqualsIgnoreCase(m->path, path); });
    if (it == mounts_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    (*it)->mounted = false;
    mounts_.erase(it);
    return STATUS_SUCCESS;
  }

  void RemoveAll() {
    std::lock_guard guard(lock_);
    for (const auto& m : mounts_) m->mounted = false;
    mounts_.clear();
  }

  // The mount whose path is the longest whole-component prefix of the path; *rest gets
  // what follows it (without the separating backslash).
  std::shared_ptr<Mount> Find(std::u16string_view path, std::u16string_view* rest) {
    std::lock_guard guard(lock_);
    std::shared_ptr<Mount> best;
    for (const auto& m : mounts_) {
      const std::size_t n = m->path.size();
      if (path.size() < n || !EqualsIgnoreCase(path.substr(0, n), m->path)) continue;
      // This skips partial components: "\Registry\MachineX" does not match a mount at
      // "\Registry\Machine".
      if (path.size() > n && path[n] != u'\\') continue;
      // The longest match wins. With "\Registry\User" and "\Registry\User\S-1-5-18" both mounted,
      // "\Registry\User\S-1-5-18\Software" picks the second, and *rest becomes "Software".
      if (best && best->path.size() >= n) continue;
      best = m;
    }
    // An exact match gives an empty rest, which stands for the mount's root key.
    if (best) *rest = path.size() > best->path.size() ? path.substr(best->path.size() + 1) : std::u16string_view();
    return best;
  }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<Mount>> mounts_;
};

// Every field is fixed at open. The access is the mapped mask that ReferenceKey compares against
// the right each call needs.
class KeyObject final : public KObject {
 public:
  KeyObject(std::shared_ptr<Mount> mount, KeyId id, ACCESS_MASK access, std::u16string path)
      : KObject(ObjectType::Key), mount(std::move(mount)), id(id), access(access), path(std::move(path)) {}

  const std::shared_ptr<Mount> mount;
  const KeyId id;
  const ACCESS_MASK access;
  const std::u16string path;  // full registry path with the stored spelling of each name
};

// A referenced key object, dereferenced on scope exit.
class KeyReference {
 public:
  KeyReference() = default;
  KeyReference(const KeyReference&) = delete;
  KeyReference& operator=(const KeyReference&) = delete;
  ~KeyReference() {
    if (key_) key_->Dereference();
  }
  KeyObject* operator->() const { return key_; }
  // Lets ReferenceKey store the referenced pointer, so the destructor releases it even when a
  // later check fails.
  KeyObject** Out() { return &key_; }

 private:
  KeyObject* key_ = nullptr;
};

// The key is stored before the checks, so a refused handle is still dereferenced. A needed value
// of 0 checks only the handle and the mount. The mount is checked first, so an unmounted key gives
// STATUS_KEY_DELETED whatever its access.
NTSTATUS ReferenceKey(HANDLE handle, ACCESS_MASK needed, KeyReference* key) {
  void* object = nullptr;
  const NTSTATUS status = ObReferenceObjectByHandle(handle, ObjectType::Key, &object);
  if (!NT_SUCCESS(status)) return status;
  *key->Out() = static_cast<KeyObject*>(object);
  if (!(*key)->mount->mounted) return STATUS_KEY_DELETED;
  if (((*key)->access & needed) != needed) return STATUS_ACCESS_DENIED;
  return STATUS_SUCCESS;
}

// Generic bits and MAXIMUM_ALLOWED are replaced by key rights, and other bits pass through
// unchanged. For example, GENERIC_READ | DELETE becomes KEY_READ | DELETE, and MAXIMUM_ALLOWED
// becomes KEY_ALL_ACCESS.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired) {
  ACCESS_MASK access = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (desired & (GENERIC_READ | GENERIC_EXECUTE)) access |= KEY_READ;
  if (desired & GENERIC_WRITE) access |= KEY_WRITE;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
  return access;
}

// A counted string as a view; null and malformed strings are refused.
NTSTATUS NameView(const UNICODE_STRING* name, std::u16string_view* view) {
  if (!name) return STATUS_INVALID_PARAMETER;
  // Length counts bytes, so it must be even. A null buffer is allowed only for length 0, and an
  // empty name is accepted.
  if ((name->Length & 1) != 0 || (!name->Buffer && name->Length != 0)) return STATUS_INVALID_PARAMETER;
  *view = StringView(*name);
  return STATUS_SUCCESS;
}

std::vector<std::u16string_view> SplitComponents(std::u16string_view path) {
  std::vector<std::u16string_view> components;
  // An empty path gives no components. "a\\b" gives "a" and "b", while "a\\" or a doubled
  // backslash gives an empty component, which StartWalk refuses.
  if (path.empty()) return components;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find(u'\\', start);
    components.push_back(path.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  return components;
}

// Where an open or create starts: a key and the components below it.
struct Walk {
  std::shared_ptr<Mount> mount;
  KeyId key = 0;
  std::u16string path;
  std::vector<std::u16string_view> components;
  ACCESS_MASK rootAccess = KEY_ALL_ACCESS;  // access of the handle the walk starts from
  // Set when the walk starts from RootDirectory; ZwCreateKey then checks rootAccess.
  bool fromHandle = false;
};

// A name relative to RootDirectory must not begin with a backslash, and a name without a root must
// begin with one. A null ObjectName acts as an empty name: with a root handle it stands for that
// key, and without one it is a syntax error.
NTSTATUS StartWalk(const OBJECT_ATTRIBUTES* attributes, Walk* walk) {
  if (!attributes) return STATUS_INVALID_PARAMETER;
  std::u16string_view name;
  if (attributes->ObjectName) {
    const NTSTATUS status = NameView(attributes->ObjectName, &name);
    if (!NT_SUCCESS(status)) return status;
  }
  std::u16string_view rest;
  if (attributes->RootDirectory) {
    if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    KeyReference root;
    // Using a handle as the starting point needs no particular right. Its access is recorded for
    // the create check, and the copied mount keeps the hive after the reference is dropped.
    const NTSTATUS status = ReferenceKey(attributes->RootDirectory, 0, &root);
    if (!NT_SUCCESS(status)) return status;
    walk->mount = root->mount;
    walk->key = root->id;
    walk->path = root->path;
    walk->rootAccess = root->access;
    walk->fromHandle = true;
    rest = name;
  } else {
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    walk->mount = MountTable::Get().Find(name, &rest);
    if (!walk->mount) return STATUS_OBJECT_NAME_NOT_FOUND;
    walk->key = registry::kRootKey;
    walk->path = walk->mount->path;
  }
  walk->components = SplitComponents(rest);
  for (const auto component : walk->components) {
    // A doubled backslash, or a trailing one below the starting key, is refused here.
    if (component.empty()) return STATUS_OBJECT_NAME_INVALID;
  }
  return STATUS_SUCCESS;
}

// Descends one existing level, extending the path with the stored name.
NTSTATUS Descend(Walk* walk, std::u16string_view component) {
  KeyId next = 0;
  // The lookup uses the caller's spelling. The path is then extended with the name the hive has
  // stored, which may be spelled differently.
  NTSTATUS status = walk->mount->hive->FindSubkey(walk->key, component, &next);
  if (!NT_SUCCESS(status)) return status;
  registry::KeyRecord record;
  status = walk->mount->hive->QueryKey(next, &record);
  if (!NT_SUCCESS(status)) return status;
  walk->key = next;
  walk->path += u'\\';
  walk->path += record.name;
  return STATUS_SUCCESS;
}

NTSTATUS OpenHandle(const Walk& walk, ACCESS_MASK access, HANDLE* handle) {
  // The object records walk.mount, so the key keeps that hive alive.
  auto* key = new KeyObject(walk.mount, walk.key, access, walk.path);
  const NTSTATUS status = ObOpenObjectByPointer(key, handle);
  key->Dereference();  // the handle holds the object now
  return status;
}

std::u16string_view LastComponent(std::u16string_view path) {
  // For example, "\Registry\Machine" gives "Machine", and a path without a backslash is returned
  // whole.
  const std::size_t at = path.rfind(u'\\');
  return at == std::u16string_view::npos ? path : path.substr(at + 1);
}

void PutName(std::vector<std::uint8_t>* record, std::size_t at, std::u16string_view name) {
  // Writes each UTF-16 unit as two little-endian bytes from offset at; the caller must have sized
  // the record first.
  for (std::size_t i = 0; i < name.size(); ++i) le::Put16(record->data() + at + 2 * i, name[i]);
}

// Counts two bytes for each unit and no terminator.
std::uint32_t Bytes(std::u16string_view name) { return static_cast<std::uint32_t>(name.size() * 2); }

// Copies as much of the record as the caller's buffer takes, with the status the kernel
// interface gives for each case.
NTSTATUS ReturnRecord(const std::vector<std::uint8_t>& record, std::uint32_t fixedPart, void* information,
                      std::uint32_t length, std::uint32_t* resultLength) {
  *resultLength = static_cast<std::uint32_t>(record.size());
  // *resultLength always gets the full size. Below the fixed part nothing is copied. Otherwise a
  // prefix is copied: for a 40-byte record with a 12-byte fixed part and length 20, 20 bytes are
  // copied, the result is STATUS_BUFFER_OVERFLOW and *resultLength is 40.
  if (length < fixedPart) return STATUS_BUFFER_TOO_SMALL;
  const std::size_t copied = std::min<std::size_t>(length, record.size());
  std::copy_n(record.data(), copied, static_cast<std::uint8_t*>(information));
  return copied < record.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS ValueRecordBytes(KEY_VALUE_INFORMATION_CLASS informationClass, const registry::ValueRecord& value,
                          std::vector<std::uint8_t>* record, std::uint32_t* fixedPart) {
  const std::uint32_t nameBytes = Bytes(value.name);
  const auto dataBytes = static_cast<std::uint32_t>(value.data.size());
  switch (informationClass) {
    case KeyValueBasicInformation:
      *fixedPart = KEY_VALUE_BASIC_INFORMATION_NAME;
      // Bytes 0 to 3 are left zero; only the type, the name length and the name are written.
      record->assign(*fixedPart + nameBytes, 0);
      le::Put32(record->data() + 4, value.type);
      le::Put32(record->data() + 8, nameBytes);
      PutName(record, *fixedPart, value.name);
      return STATUS_SUCCESS;
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
      const std::uint32_t align = informationClass == KeyValueFullInformation ? 4 : 8;
      // The data offset is rounded up to the alignment. A name that ends at byte 26 puts the data
      // at 28 for the plain class and at 32 for Align64.
      const std::uint32_t dataOffset = (KEY_VALUE_FULL_INFORMATION_NAME + nameBytes + align - 1) / align * align;
      *fixedPart = KEY_VALUE_FULL_INFORMATION_NAME;
      record->assign(dataOffset + dataBytes, 0);
      le::Put32(record->data() + 4, value.type);
      le::Put32(record->data() + 8, dataOffset);
      le::Put32(record->data() + 12, dataBytes);
      le::Put32(record->data() + 16, nameBytes);
      PutName(record, *fixedPart, value.name);
      std::copy(value.data.begin(), value.data.end(), record->begin() + dataOffset);
      return STATUS_SUCCESS;
    }
    case KeyValuePartialInformation:
      *fixedPart = KEY_VALUE_PARTIAL_INFORMATION_DATA;
      record->assign(*fixedPart + dataBytes, 0);
      le::Put32(record->data() + 4, value.type);
      le::Put32(record->data() + 8, dataBytes);
      std::copy(value.data.begin(), value.data.end(), record->begin() + *fixedPart);
      return STATUS_SUCCESS;
    case KeyValuePartialInformationAlign64:
      *fixedPart = KEY_VALUE_PARTIAL_INFORMATION_ALIGN64_DATA;
      record->assign(*fixedPart + dataBytes, 0);
      // This layout has no leading zero field, so the type sits at 0 and the length at 4.
      le::Put32(record->data() + 0, value.type);
      le::Put32(record->data() + 4, dataBytes);
      std::copy(value.data.begin(), value.data.end(), record->begin() + *fixedPart);
      return STATUS_SUCCESS;
  }
  // An unknown class is refused after nothing has been written to the caller.
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS ReturnValueRecord(KEY_VALUE_INFORMATION_CLASS informationClass, const registry::ValueRecord& value, void* information,
                        std::uint32_t length, std::uint32_t* resultLength) {
  std::vector<std::uint8_t> record;
  std::uint32_t fixedPart = 0;
  const NTSTATUS status = ValueRecordBytes(informationClass, value, &record, &fixedPart);
  if (!NT_SUCCESS(status)) return status;
  return ReturnRecord(record, fixedPart, information, length, resultLength);
}

// What a key record needs: its name (the last component), full path and counts.
struct KeyFacts {
  std::u16string name;
  std::u16string path;
  std::int64_t lastWriteTime = 0;
  registry::KeyCounts counts;
};

NTSTATUS GatherKeyFacts(const Mount& mount, KeyId key, std::u16string_view path, KeyFacts* facts) {
  registry::KeyRecord record;
  NTSTATUS status = mount.hive->QueryKey(key, &record);
  if (!NT_SUCCESS(status)) return status;
  status = mount.hive->CountKey(key, &facts->counts);
  if (!NT_SUCCESS(status)) return status;
  // The root key takes its name from the mount path, for example "S-1-5-18" for
  // "\Registry\User\S-1-5-18"; other keys use their stored name.
  facts->name = key == registry::kRootKey ? std::u16string(LastComponent(mount.path)) : record.name;
  // ZwEnumerateKey passes an empty path, since it does not produce name information.
  facts->path = std::u16string(path);
  facts->lastWriteTime = record.lastWriteTime;
  return STATUS_SUCCESS;
}

// Written where the class offset goes, because keys here store no class; the class length stays
// zero.
constexpr std::uint32_t kNoClass = 0xFFFFFFFF;

NTSTATUS KeyRecordBytes(KEY_INFORMATION_CLASS informationClass, const KeyFacts& facts,
                        std::vector<std::uint8_t>* record, std::uint32_t* fixedPart) {
  const std::uint32_t nameBytes = Bytes(facts.name);
  const auto time = static_cast<std::uint64_t>(facts.lastWriteTime);
  const registry::KeyCounts& c = facts.counts;
  switch (informationClass) {
    case KeyBasicInformation:
      *fixedPart = KEY_BASIC_INFORMATION_NAME;
      record->assign(*fixedPart + nameBytes, 0);
      le::Put64(record->data(), time);
      le::Put32(record->data() + 12, nameBytes);
      PutName(record, *fixedPart, facts.name);
      return STATUS_SUCCESS;
    case KeyNodeInformation:
      *fixedPart = KEY_NODE_INFORMATION_NAME;
      record->assign(*fixedPart + nameBytes, 0);
      le::Put64(record->data(), time);
      le::Put32(record->data() + 12, kNoClass);
      le::Put32(record->data() + 20, nameBytes);
      PutName(record, *fixedPart, facts.name);
      return STATUS_SUCCESS;
    case KeyFullInformation:
      *fixedPart = KEY_FULL_INFORMATION_CLASS;
      // The full record is only its fixed part, and no name follows it.
      record->assign(*fixedPart, 0);
      le::Put64(record->data(), time);
      le::Put32(record->data() + 12, kNoClass);
      le::Put32(record->data() + 20, c.subKeys);
      le::Put32(record->data() + 24, c.maxNameBytes);
      le::Put32(record->data() + 32, c.values);
      le::Put32(record->data() + 36, c.maxValueNameBytes);
      le::Put32(record->data() + 40, c.maxValueDataBytes);
      return STATUS_SUCCESS;
    case KeyNameInformation:
      *fixedPart = KEY_NAME_INFORMATION_NAME;
      // The name record carries the full path, not just the last component.
      record->assign(*fixedPart + Bytes(facts.path), 0);
      le::Put32(record->data(), Bytes(facts.path));
      PutName(record, *fixedPart, facts.path);
      return STATUS_SUCCESS;
    case KeyCachedInformation:
      *fixedPart = KEY_CACHED_INFORMATION_SIZE;
      record->assign(*fixedPart, 0);
      le::Put64(record->data(), time);
      le::Put32(record->data() + 12, c.subKeys);
      le::Put32(record->data() + 16, c.maxNameBytes);
      le::Put32(record->data() + 20, c.values);
      le::Put32(record->data() + 24, c.maxValueNameBytes);
      le::Put32(record->data() + 28, c.maxValueDataBytes);
      // The cached record reports the name length but holds no name bytes.
      le::Put32(record->data() + 32, nameBytes);
      return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS ReturnKeyRecord(KEY_INFORMATION_CLASS informationClass, const KeyFacts& facts, void* information,
                        std::uint32_t length, std::uint32_t* resultLength) {
  std::vector<std::uint8_t> record;
  std::uint32_t fixedPart = 0;
  const NTSTATUS status = KeyRecordBytes(informationClass, facts, &record, &fixedPart);
  if (!NT_SUCCESS(status)) return status;
  return ReturnRecord(record, fixedPart, information, length, resultLength);
}

NTSTATUS CheckOutput(const void* information, std::uint32_t length, const std::uint32_t* resultLength) {
  // A null buffer is allowed with length 0, so a caller can learn the needed size from
  // *resultLength.
  if (!resultLength || (!information && length != 0)) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

// Takes the value of a filesystem error_code; a value not listed here becomes STATUS_UNSUCCESSFUL.
NTSTATUS StatusFromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return STATUS_ACCESS_DENIED;
    case ENOSPC:
      return STATUS_DISK_FULL;
    case ENOTDIR:
    case ENOENT:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

}  // namespace

// ---- Hives ------------------------------------------------------------------------------------

NTSTATUS RegistryMountHive(std::u16string_view registryPath, const std::string& file) {
  // The path must begin with a backslash, be at least two characters long and not end with one,
  // and the file must be named.
  if (registryPath.size() < 2 || registryPath[0] != u'\\' || registryPath.back() == u'\\' || file.empty()) {
    return STATUS_INVALID_PARAMETER;
  }
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  if (!folder.empty()) {
    std::error_code error;
    // Missing parent folders are created as well; a folder that already exists is not an error.
    std::filesystem::create_directories(folder, error);
    if (error) return StatusFromErrno(error.value());
  }
  auto mount = std::make_shared<Mount>();
  mount->path = std::u16string(registryPath);
  const NTSTATUS status = Hive::Open(file, &mount->hive);
  if (!NT_SUCCESS(status)) return status;
  // If the path is already mounted, the add fails after the hive was opened, and dropping the
  // shared_ptr releases it.
  return MountTable::Get().Add(std::move(mount));
}

NTSTATUS RegistryMountSystemHive(const std::string& file) { return RegistryMountHive(kRegistryMachine, file); }

NTSTATUS RegistryMountUserHive(std::u16string_view sid, const std::string& file) {
  // The sid must be a single component, so "S-1-5-18" mounts at kRegistryUser followed by
  // "\S-1-5-18".
  if (sid.empty() || sid.find(u'\\') != std::u16string_view::npos) return STATUS_INVALID_PARAMETER;
  std::u16string path(kRegistryUser);
  path += u'\\';
  path += sid;
  return RegistryMountHive(path, file);
}

// Handles that are already open keep the hive alive, but their calls then fail with
// STATUS_KEY_DELETED.
NTSTATUS RegistryUnmountHive(std::u16string_view registryPath) { return MountTable::Get().Remove(registryPath); }

void RegistryUnmountAll() { MountTable::Get().RemoveAll(); }

NTSTATUS RegistryMarkKeyForDeletion(HANDLE keyHandle) {
  KeyReference key;
  // Needs DELETE on the handle, the same right as ZwDeleteKey.
  const NTSTATUS status = ReferenceKey(keyHandle, DELETE, &key);
  if (!NT_SUCCESS(status)) return status;
  return key->mount->hive->MarkForDeletion(key->id);
}

// ---- Key calls ----------------------------------------------------------------------------------

NTSTATUS ZwCreateKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, const OBJECT_ATTRIBUTES* objectAttributes,
                     std::uint32_t /*titleIndex*/, const UNICODE_STRING* /*keyClass*/, std::uint32_t createOptions,
                     std::uint32_t* disposition) {
  if (!keyHandle) return STATUS_INVALID_PARAMETER;
  *keyHandle = nullptr;
  // REG_OPTION_VOLATILE is the only option accepted, and any other bit is refused.
  if ((createOptions & ~REG_OPTION_VOLATILE) != 0) return STATUS_INVALID_PARAMETER;
  Walk walk;
  NTSTATUS status = StartWalk(objectAttributes, &walk);
  if (!NT_SUCCESS(status)) return status;
  const ACCESS_MASK access = MapKeyAccess(desiredAccess);
  if (walk.components.empty()) {
    // The name is the starting key itself.
    registry::KeyRecord record;
    // Confirms the starting key still exists before another handle to it is opened.
    status = walk.mount->hive->QueryKey(walk.key, &record);
    if (!NT_SUCCESS(status)) return status;
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return OpenHandle(walk, access, keyHandle);
  }
  // Every component but the last must already exist, because only the last one is created.
  for (std::size_t i = 0; i + 1 < walk.components.size(); ++i) {
    status = Descend(&walk, walk.components[i]);
    if (!NT_SUCCESS(status)) return status;
  }
  const std::u16string_view last = walk.components.back();
  // Creating directly below a handle needs the right to create subkeys there.
  if (walk.fromHandle && walk.components.size() == 1 && (walk.rootAccess & KEY_CREATE_SUB_KEY) == 0) {
    status = Descend(&walk, last);
    // This applies only to one-component names below the handle. A missing key becomes
    // STATUS_ACCESS_DENIED, while an existing key is still opened.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_ACCESS_DENIED;
    if (!NT_SUCCESS(status)) return status;
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return OpenHandle(walk, access, keyHandle);
  }
  KeyId created = 0;
  bool isNew = false;
  // The hive reports whether the key was new, and that decides the disposition.
  status = walk.mount->hive->CreateSubkey(walk.key, last, (createOptions & REG_OPTION_VOLATILE) != 0, &created, &isNew);
  if (!NT_SUCCESS(status)) return status;
  registry::KeyRecord record;
  status = walk.mount->hive->QueryKey(created, &record);
  if (!NT_SUCCESS(status)) return status;
  walk.key = created;
  walk.path += u'\\';
  // As in Descend, the path takes the stored spelling of the name.
  walk.path += record.name;
  if (disposition) *disposition = isNew ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return OpenHandle(walk, access, keyHandle);
}

NTSTATUS ZwOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, const OBJECT_ATTRIBUTES* objectAttributes) {
  if (!keyHandle) return STATUS_INVALID_PARAMETER;
  *keyHandle = nullptr;
  Walk walk;
  NTSTATUS status = StartWalk(objectAttributes, &walk);
  if (!NT_SUCCESS(status)) return status;
  // With no components, this confirms the starting key still exists.
  if (walk.components.empty()) {
    registry::KeyRecord record;
    status = walk.mount->hive->QueryKey(walk.key, &record);
    if (!NT_SUCCESS(status)) return status;
  }
  for (const auto component : walk.components) {
    status = Descend(&walk, component);
    if (!NT_SUCCESS(status)) return status;
  }
  // No access is checked at open; each later call compares its right with the mapped mask.
  return OpenHandle(walk, MapKeyAccess(desiredAccess), keyHandle);
}

NTSTATUS ZwDeleteKey(HANDLE keyHandle) {
  KeyReference key;
  const NTSTATUS status = ReferenceKey(keyHandle, DELETE, &key);
  if (!NT_SUCCESS(status)) return status;
  // The handle stays open after the delete.
  return key->mount->hive->DeleteKey(key->id);
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, const UNICODE_STRING* valueName, std::uint32_t /*titleIndex*/,
                       std::uint32_t type, const void* data, std::uint32_t dataSize) {
  std::u16string_view name;
  NTSTATUS status = NameView(valueName, &name);
  if (!NT_SUCCESS(status)) return status;
  // Null data is accepted only with a size of 0.
  if (!data && dataSize != 0) return STATUS_INVALID_PARAMETER;
  KeyReference key;
  status = ReferenceKey(keyHandle, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  return key->mount->hive->SetValue(key->id, name, type, data, dataSize);
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, const UNICODE_STRING* valueName,
                         KEY_VALUE_INFORMATION_CLASS informationClass, void* information, std::uint32_t length,
                         std::uint32_t* resultLength) {
  std::u16string_view name;
  NTSTATUS status = NameView(valueName, &name);
  if (!NT_SUCCESS(status)) return status;
  // The output is checked before the handle, so bad output arguments fail even when the handle is
  // bad too.
  status = CheckOutput(information, length, resultLength);
  if (!NT_SUCCESS(status)) return status;
  KeyReference key;
  status = ReferenceKey(keyHandle, KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  registry::ValueRecord value;
  status = key->mount->hive->QueryValue(key->id, name, &value);
  if (!NT_SUCCESS(status)) return status;
  return ReturnValueRecord(informationClass, value, information, length, resultLength);
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, const UNICODE_STRING* valueName) {
  std::u16string_view name;
  NTSTATUS status = NameView(valueName, &name);
  if (!NT_SUCCESS(status)) return status;
  KeyReference key;
  status = ReferenceKey(keyHandle, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  return key->mount->hive->DeleteValue(key->id, name);
}

NTSTATUS ZwEnumerateKey(HANDLE keyHandle, std::uint32_t index, KEY_INFORMATION_CLASS informationClass,
                        void* information, std::uint32_t length, std::uint32_t* resultLength) {
  // Only these three classes are served for subkeys, and the rest are refused before the handle is
  // looked at.
  if (informationClass != KeyBasicInformation && informationClass != KeyNodeInformation &&
      informationClass != KeyFullInformation) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = CheckOutput(information, length, resultLength);
  if (!NT_SUCCESS(status)) return status;
  KeyReference key;
  status = ReferenceKey(keyHandle, KEY_ENUMERATE_SUB_KEYS, &key);
  if (!NT_SUCCESS(status)) return status;
  KeyId subkey = 0;
  // An index past the last subkey fails here with the hive's status.
  status = key->mount->hive->SubkeyAt(key->id, index, &subkey);
  if (!NT_SUCCESS(status)) return status;
  KeyFacts facts;
  status = GatherKeyFacts(*key->mount, subkey, {}, &facts);
  if (!NT_SUCCESS(status)) return status;
  return ReturnKeyRecord(informationClass, facts, information, length, resultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE keyHandle, std::uint32_t index, KEY_VALUE_INFORMATION_CLASS informationClass,
                             void* information, std::uint32_t length, std::uint32_t* resultLength) {
  NTSTATUS status = CheckOutput(information, length, resultLength);
  if (!NT_SUCCESS(status)) return status;
  KeyReference key;
  status = ReferenceKey(keyHandle, KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  registry::ValueRecord value;
  status = key->mount->hive->ValueAt(key->id, index, &value);
  if (!NT_SUCCESS(status)) return status;
  return ReturnValueRecord(informationClass, value, information, length, resultLength);
}

NTSTATUS ZwQueryKey(HANDLE keyHandle, KEY_INFORMATION_CLASS informationClass, void* information,
                    std::uint32_t length, std::uint32_t* resultLength) {
  NTSTATUS status = CheckOutput(information, length, resultLength);
  if (!NT_SUCCESS(status)) return status;
  // The name alone needs no access right.
  const ACCESS_MASK needed = informationClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE;
  KeyReference key;
  status = ReferenceKey(keyHandle, needed, &key);
  if (!NT_SUCCESS(status)) return status;
  KeyFacts facts;
  // Uses the path stored in the key object, so KeyNameInformation gives the stored spelling of
  // each name.
  status = GatherKeyFacts(*key->mount, key->id, key->path, &facts);
  if (!NT_SUCCESS(status)) return status;
  return ReturnKeyRecord(informationClass, facts, information, length, resultLength);
}

NTSTATUS ZwFlushKey(HANDLE keyHandle) {
  KeyReference key;
  NTSTATUS status = ReferenceKey(keyHandle, 0, &key);
  if (!NT_SUCCESS(status)) return status;
  registry::KeyRecord record;
  // Confirms the key still exists; the flush then covers the whole hive, not just this key.
  status = key->mount->hive->QueryKey(key->id, &record);
  if (!NT_SUCCESS(status)) return status;
  return key->mount->hive->Flush();
}
