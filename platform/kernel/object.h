// The object manager: reference-counted kernel objects, the object namespace
// (directories, named objects, symbolic links) and kernel handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kernel/ntstatus.h"
#include "platform/kernel/ntstring.h"

using HANDLE = void*;

enum class ObjectType : std::uint8_t {
  Directory,
  SymbolicLink,
  Device,
  Driver,
  File,
  Process,
  Thread,
  Token,
  Event,
  Mutex,
  Timer,
  Section,
  Key,
};

// Base of every kernel object. Objects are created with a reference count of 1 and
// deleted when the last reference goes.
class KObject {
 public:
  explicit KObject(ObjectType type) : type_(type) {}
  KObject(const KObject&) = delete;
  KObject& operator=(const KObject&) = delete;
  virtual ~KObject() = default;

  ObjectType Type() const { return type_; }
  void Reference() { references_.fetch_add(1, std::memory_order_relaxed); }
  void Dereference();
  std::int64_t ReferenceCount() const { return references_.load(); }
  // Full namespace name ("\Device\Foo"), empty for unnamed objects.
  std::u16string Name() const;

 protected:
  // Runs when the last reference goes; deletes the object. An object that must talk to
  // its owner first (a file object closing its open) takes a new reference, does so,
  // and drops it again.
  virtual void LastReferenceGone() { delete this; }

 private:
  friend class ObjectNamespace;
  ObjectType type_;
  std::atomic<std::int64_t> references_{1};
  std::u16string name_;  // full path while inserted in the namespace
};

void ObReferenceObject(void* object);
void ObDereferenceObject(void* object);

// Inserts an object under a full path ("\Device\QuorvantineVolume"). The parent
// directories must exist. The namespace holds its own reference until removal.
NTSTATUS ObInsertObject(KObject* object, std::u16string_view path);
// Removes the object's name; the namespace's reference is dropped.
void ObRemoveObjectName(KObject* object);
NTSTATUS ObCreateDirectory(std::u16string_view path);
// Looks a path up, following symbolic links in any component. Returns a referenced
// object, or the failure status.
NTSTATUS ObLookupObject(std::u16string_view path, KObject** object);
// Resolves only the links of the path; the result need not exist.
std::u16string ObResolvePath(std::u16string_view path);
// The object's namespace name as a pool-allocated string (RtlFreeUnicodeString).
NTSTATUS ObQueryNameString(void* object, UNICODE_STRING* name);
// Names directly inside a directory.
NTSTATUS ObListDirectory(std::u16string_view path, std::basic_string<char16_t>* namesSeparatedByZero);

// Symbolic links: the link object's name and its target path.
NTSTATUS IoCreateSymbolicLink(const UNICODE_STRING* linkName, const UNICODE_STRING* target);
NTSTATUS IoDeleteSymbolicLink(const UNICODE_STRING* linkName);
NTSTATUS ObQuerySymbolicLinkTarget(std::u16string_view linkName, std::u16string* target);
// Told of every link made or deleted, after the fact and outside the namespace's lock,
// with the link's full name (parent folders' links resolved) and its target. One
// observer at a time; null removes it.
using ObLinkObserver = void (*)(std::u16string_view linkName, std::u16string_view target, bool created,
                                void* context);
void ObSetLinkObserver(ObLinkObserver observer, void* context);

// Kernel handles: a process-wide table of referenced objects.
NTSTATUS ObOpenObjectByPointer(void* object, HANDLE* handle);
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ObjectType type, void** object);
// Any type.
NTSTATUS ObReferenceObjectByHandleAnyType(HANDLE handle, void** object);
NTSTATUS ZwClose(HANDLE handle);

// Object attributes: how a Zw open or create names its object (a full path, or a path
// relative to RootDirectory) and how the name is compared.
constexpr std::uint32_t OBJ_INHERIT = 0x00000002;
constexpr std::uint32_t OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr std::uint32_t OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
  std::uint32_t Length = sizeof(OBJECT_ATTRIBUTES);
  HANDLE RootDirectory = nullptr;
  UNICODE_STRING* ObjectName = nullptr;
  std::uint32_t Attributes = 0;
  void* SecurityDescriptor = nullptr;
  void* SecurityQualityOfService = nullptr;
};

inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* attributes, UNICODE_STRING* name, std::uint32_t flags,
                                       HANDLE root, void* securityDescriptor) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = root;
  attributes->ObjectName = name;
  attributes->Attributes = flags;
  attributes->SecurityDescriptor = securityDescriptor;
  attributes->SecurityQualityOfService = nullptr;
}
