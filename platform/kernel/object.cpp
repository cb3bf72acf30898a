/*
 * Keeps the object namespace: a sorted map from each upper-cased full path to its object, guarded
 * by one mutex. Insert checks that the parent exists and is a directory, and takes a reference
 * that lasts until Remove or RemoveLink. Lookups are case-insensitive and follow symbolic links by
 * splicing each link's target into the path until no link prefix remains. Link creation and
 * deletion are reported to a single observer after the namespace lock is released. A separate
 * handle table maps handle values to objects, each entry holding its own reference that ZwClose
 * drops.
 */
#include "platform/kernel/object.h"

#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/kernel/pool.h"

namespace {

// Only objects of this type may be the parent of an inserted name.
class DirectoryObject final : public KObject {
 public:
  DirectoryObject() : KObject(ObjectType::Directory) {}
};

// The target is fixed at construction; resolution splices it in place of the link's path.
class SymbolicLinkObject final : public KObject {
 public:
  explicit SymbolicLinkObject(std::u16string target) : KObject(ObjectType::SymbolicLink), target(std::move(target)) {}
  const std::u16string target;
};

// Caps how many link replacements one resolution may make. A link whose target leads back to
// itself hits the cap and fails with STATUS_OBJECT_PATH_INVALID.
constexpr int kMaxLinkDepth = 32;

}  // namespace

// The namespace: every named object under its upper-cased full path.
class ObjectNamespace {
 public:
  static ObjectNamespace& Get() {
    static ObjectNamespace* instance = new ObjectNamespace;  // lives as long as the process
    return *instance;
  }

  NTSTATUS Insert(KObject* object, std::u16string_view givenPath) {
    // Rejects empty names, names that do not start with a backslash, and names ending in one, "\"
    // included. The parent part is then canonicalized through links, so the object is stored under
    // its parent's resolved path.
    if (givenPath.empty() || givenPath[0] != u'\\' || givenPath.back() == u'\\') return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard guard(lock_);
    const std::u16string path = CanonicalLocked(givenPath);
    const std::u16string key = UpcaseString(path);
    if (entries_.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    // For example, inserting "\A\B" needs "\A" to exist and be a directory. A top-level name has
    // "\" as parent, which always exists.
    const auto parent = ParentOf(key);
    if (!parent.empty()) {
      const auto it = entries_.find(parent);
      if (it == entries_.end()) return STATUS_OBJECT_PATH_NOT_FOUND;
      if (it->second->Type() != ObjectType::Directory) return STATUS_OBJECT_PATH_INVALID;
    }
    // The reference is taken only after every check passes, so a failed insert leaves the count
    // unchanged. name_ keeps the canonical path in its given case.
    object->Reference();
    object->name_ = std::u16string(path);
    entries_.emplace(key, object);
    return STATUS_SUCCESS;
  }

  void Remove(KObject* object) {
    {
      std::lock_guard guard(lock_);
      // An empty name means the object is not in the namespace, so a second Remove is a no-op.
      if (object->name_.empty()) return;
      entries_.erase(UpcaseString(object->name_));
      object->name_.clear();
    }
    // Dropped after unlocking, so whatever the last reference triggers runs without the namespace
    // lock held.
    object->Dereference();
  }

  NTSTATUS Lookup(std::u16string_view path, KObject** object) {
    std::lock_guard guard(lock_);
    std::u16string resolved;
    // The path is resolved fully, so a path naming a link yields the object the link leads to, not
    // the link itself. The caller receives a reference it must drop.
    const NTSTATUS status = ResolveLocked(path, &resolved);
    if (!NT_SUCCESS(status)) return status;
    const auto it = entries_.find(UpcaseString(resolved));
    if (it == entries_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    it->second->Reference();
    *object = it->second;
    return STATUS_SUCCESS;
  }

  std::u16string Resolve(std::u16string_view path) {
    std::lock_guard guard(lock_);
    std::u16string resolved;
    // When resolution fails, from bad syntax or a loop, the path is returned as given.
    if (!NT_SUCCESS(ResolveLocked(path, &resolved))) return std::u16string(path);
    return resolved;
  }

  NTSTATUS List(std::u16string_view path, std::u16string* names) {
    std::lock_guard guard(lock_);
    // Works on the stored keys without following links. The map is sorted, so every name under the
    // prefix sits in one run starting at lower_bound.
    std::u16string prefix = UpcaseString(path);
    if (prefix != u"\\") {
      const auto it = entries_.find(prefix);
      if (it == entries_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
      prefix += u'\\';
    }
    names->clear();
    for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
      // Upcasing keeps length, so the key's prefix length also cuts the stored name. Names with a
      // further backslash are grandchildren and are skipped. For example, listing "\A" with "\A\B"
      // and "\A\B\C" gives "B" and a zero unit.
      const std::u16string_view rest = std::u16string_view(it->second->name_).substr(prefix.size());
      if (rest.find(u'\\') != std::u16string_view::npos) continue;
      names->append(rest);
      names->push_back(0);
    }
    return STATUS_SUCCESS;
  }

  NTSTATUS RemoveLink(std::u16string_view name, std::u16string* fullName, std::u16string* target) {
    KObject* link = nullptr;
    {
      std::lock_guard guard(lock_);
      // Canonicalized like Insert, so either spelling of the parent finds the link. Only the link
      // itself is removed; its target is untouched.
      const auto it = entries_.find(UpcaseString(CanonicalLocked(name)));
      if (it == entries_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
      if (it->second->Type() != ObjectType::SymbolicLink) return STATUS_OBJECT_TYPE_MISMATCH;
      link = it->second;
      *fullName = link->name_;
      *target = static_cast<SymbolicLinkObject*>(link)->target;
      link->name_.clear();
      entries_.erase(it);
    }
    // Dropped after unlocking, for the same reason as in Remove.
    link->Dereference();
    return STATUS_SUCCESS;
  }

  NTSTATUS LinkTarget(std::u16string_view name, std::u16string* target) {
    std::lock_guard guard(lock_);
    // Only parent folders are resolved; the named link itself is read, not followed.
    const auto it = entries_.find(UpcaseString(CanonicalLocked(name)));
    if (it == entries_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (it->second->Type() != ObjectType::SymbolicLink) return STATUS_OBJECT_TYPE_MISMATCH;
    *target = static_cast<SymbolicLinkObject*>(it->second)->target;
    return STATUS_SUCCESS;
  }

 private:
  // The root is placed directly, with the map holding its creating reference; Insert cannot add it
  // because "\" fails the trailing-backslash check.
  ObjectNamespace() {
    auto* root = new DirectoryObject;
    root->name_ = u"\\";
    entries_.emplace(u"\\", root);
  }

  // "\A\B" gives "\A", "\A" gives "\", and "\" gives an empty string, meaning no parent.
  static std::u16string ParentOf(const std::u16string& key) {
    const auto slash = key.rfind(u'\\');
    if (slash == 0) return key.size() > 1 ? u"\\" : u"";
    return key.substr(0, slash);
  }

  // The name with the links of its parent folders resolved: "\\DosDevices\\X:" is "\\??\\X:".
  std::u16string CanonicalLocked(std::u16string_view path) {
    const auto slash = path.rfind(u'\\');
    // Top-level names, and names without any backslash, have no parent to resolve and come back
    // unchanged, as does any path whose parent fails to resolve.
    if (slash == 0 || slash == std::u16string_view::npos) return std::u16string(path);
    std::u16string parent;
    if (!NT_SUCCESS(ResolveLocked(path.substr(0, slash), &parent))) return std::u16string(path);
    return parent + std::u16string(path.substr(slash));
  }

  // Replaces the longest prefix that names a symbolic link by its target, repeatedly.
  NTSTATUS ResolveLocked(std::u16string_view path, std::u16string* resolved) {
    // Each pass tests growing prefixes from the left and splices in the target of the first link
    // it meets. For example, with a link "\L" to "\D", "\L\X" becomes "\D\X", and the next pass
    // finds no link and returns it.
    std::u16string current(path);
    if (current.empty() || current[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
      bool replaced = false;
      std::size_t end = 1;
      while (end <= current.size()) {
        const std::size_t next = current.find(u'\\', end);
        const std::size_t componentEnd = next == std::u16string::npos ? current.size() : next;
        const auto it = entries_.find(UpcaseString(std::u16string_view(current).substr(0, componentEnd)));
        // The first unknown prefix ends the scan, since nothing below it can be a known link.
        if (it == entries_.end()) break;  // the rest is below a name the namespace does not know
        if (it->second->Type() == ObjectType::SymbolicLink) {
          current = static_cast<SymbolicLinkObject*>(it->second)->target + current.substr(componentEnd);
          replaced = true;
          break;
        }
        if (next == std::u16string::npos) break;
        end = next + 1;
      }
      if (!replaced) {
        *resolved = current;
        return STATUS_SUCCESS;
      }
    }
    return STATUS_OBJECT_PATH_INVALID;  // link loop
  }

  std::mutex lock_;
  std::map<std::u16string, KObject*> entries_;
};

void KObject::Dereference() {
  // fetch_sub returns the previous count, so 1 means this call removed the last reference.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) LastReferenceGone();
}

std::u16string KObject::Name() const {
  return name_;
}

// The void pointers must point at KObjects; they are cast without a check.
void ObReferenceObject(void* object) { reinterpret_cast<KObject*>(object)->Reference(); }
void ObDereferenceObject(void* object) { reinterpret_cast<KObject*>(object)->Dereference(); }

NTSTATUS ObInsertObject(KObject* object, std::u16string_view path) { return ObjectNamespace::Get().Insert(object, path); }
void ObRemoveObjectName(KObject* object) { ObjectNamespace::Get().Remove(object); }

NTSTATUS ObCreateDirectory(std::u16string_view path) {
  auto* directory = new DirectoryObject;
  const NTSTATUS status = ObInsertObject(directory, path);
  // The creating reference is dropped whether or not insertion succeeded. On success the
  // namespace's own reference keeps the directory.
  directory->Dereference();  // the namespace keeps it
  return status;
}

NTSTATUS ObLookupObject(std::u16string_view path, KObject** object) {
  if (!object) return STATUS_INVALID_PARAMETER;
  *object = nullptr;
  return ObjectNamespace::Get().Lookup(path, object);
}

std::u16string ObResolvePath(std::u16string_view path) { return ObjectNamespace::Get().Resolve(path); }

NTSTATUS ObListDirectory(std::u16string_view path, std::u16string* names) {
  return ObjectNamespace::Get().List(path, names);
}

NTSTATUS ObQueryNameString(void* object, UNICODE_STRING* name) {
  if (!object || !name) return STATUS_INVALID_PARAMETER;
  const std::u16string text = reinterpret_cast<KObject*>(object)->Name();
  const std::size_t bytes = text.size() * 2;
  // The name is copied into a new pool buffer with a terminator. An object without a name gets an
  // empty string in a 2-byte buffer. The buffer goes back through ExFreePool, as
  // RtlFreeUnicodeString does.
  name->Buffer = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, bytes + 2, PoolTag("ObNm")));
  if (!name->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::copy(text.begin(), text.end(), name->Buffer);
  name->Buffer[text.size()] = 0;
  name->Length = static_cast<std::uint16_t>(bytes);
  name->MaximumLength = static_cast<std::uint16_t>(bytes + 2);
  return STATUS_SUCCESS;
}

namespace {

// One observer for the whole process; setting a new one replaces the old.
struct LinkObserverSlot {
  std::mutex lock;
  ObLinkObserver observer = nullptr;
  void* context = nullptr;
};

LinkObserverSlot& LinkObserverOf() {
  static LinkObserverSlot* slot = new LinkObserverSlot;
  return *slot;
}

void TellLinkObserver(std::u16string_view linkName, std::u16string_view target, bool created) {
  LinkObserverSlot& slot = LinkObserverOf();
  ObLinkObserver observer = nullptr;
  void* context = nullptr;
  {
    // The pair is copied under the slot lock and called outside it, so an observer may call
    // ObSetLinkObserver without deadlocking.
    std::lock_guard guard(slot.lock);
    observer = slot.observer;
    context = slot.context;
  }
  if (observer) observer(linkName, target, created, context);
}

}  // namespace

// Passing nullptr stops all reporting.
void ObSetLinkObserver(ObLinkObserver observer, void* context) {
  LinkObserverSlot& slot = LinkObserverOf();
  std::lock_guard guard(slot.lock);
  slot.observer = observer;
  slot.context = context;
}

NTSTATUS IoCreateSymbolicLink(const UNICODE_STRING* linkName, const UNICODE_STRING* target) {
  if (!linkName || !target) return STATUS_INVALID_PARAMETER;
  // The target text is copied. The stored name is read back after insertion, so the observer
  // receives the canonical full name rather than the spelling the caller passed.
  auto* link = new SymbolicLinkObject(std::u16string(StringView(*target)));
  const NTSTATUS status = ObInsertObject(link, StringView(*linkName));
  const std::u16string fullName = link->Name();
  link->Dereference();
  if (NT_SUCCESS(status)) TellLinkObserver(fullName, StringView(*target), true);
  return status;
}

NTSTATUS IoDeleteSymbolicLink(const UNICODE_STRING* linkName) {
  if (!linkName) return STATUS_INVALID_PARAMETER;
  std::u16string fullName;
  std::u16string target;
  // The observer receives the name and target as they were stored.
  const NTSTATUS status = ObjectNamespace::Get().RemoveLink(StringView(*linkName), &fullName, &target);
  if (NT_SUCCESS(status)) TellLinkObserver(fullName, target, false);
  return status;
}

NTSTATUS ObQuerySymbolicLinkTarget(std::u16string_view linkName, std::u16string* target) {
  if (!target) return STATUS_INVALID_PARAMETER;
  return ObjectNamespace::Get().LinkTarget(linkName, target);
}

namespace {

// Values start at 4 and grow by 4 without ever being reused.
struct HandleTable {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, KObject*> entries;
  std::uintptr_t next = 4;
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;
  return *table;
}

// Kernel handles have the top bit set, as on the system this models.
constexpr std::uintptr_t kKernelHandleBit = std::uintptr_t{1} << 63;

}  // namespace

NTSTATUS ObOpenObjectByPointer(void* object, HANDLE* handle) {
  if (!object || !handle) return STATUS_INVALID_PARAMETER;
  auto* o = reinterpret_cast<KObject*>(object);
  o->Reference();
  HandleTable& t = Handles();
  std::lock_guard guard(t.lock);
  // The top bit is added to each value, so the first handle is 0x8000000000000004. The handle's
  // reference is taken before the table is locked.
  const std::uintptr_t value = t.next | kKernelHandleBit;
  t.next += 4;
  t.entries.emplace(value, o);
  *handle = reinterpret_cast<HANDLE>(value);
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandleAnyType(HANDLE handle, void** object) {
  if (!object) return STATUS_INVALID_PARAMETER;
  *object = nullptr;
  HandleTable& t = Handles();
  std::lock_guard guard(t.lock);
  const auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == t.entries.end()) return STATUS_INVALID_HANDLE;
  // The caller gets a reference of its own, separate from the handle's, and must drop it.
  it->second->Reference();
  *object = it->second;
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ObjectType type, void** object) {
  const NTSTATUS status = ObReferenceObjectByHandleAnyType(handle, object);
  if (!NT_SUCCESS(status)) return status;
  auto* o = reinterpret_cast<KObject*>(*object);
  if (o->Type() != type) {
    // On a type mismatch the reference just taken is dropped, and the output is set to null.
    o->Dereference();
    *object = nullptr;
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
  KObject* object = nullptr;
  {
    HandleTable& t = Handles();
    std::lock_guard guard(t.lock);
    const auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(handle));
    // Once erased, the handle is gone, so closing it again returns STATUS_INVALID_HANDLE. The
    // handle's reference is dropped after unlocking.
    if (it == t.entries.end()) return STATUS_INVALID_HANDLE;
    object = it->second;
    t.entries.erase(it);
  }
  object->Dereference();
  return STATUS_SUCCESS;
}
