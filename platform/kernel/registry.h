// The configuration manager: registry keys and typed values under "\Registry", reached
// through the Zw key calls with kernel handles. Hives (registry_store.h) are mounted at
// "\Registry\Machine" (the system hive) and "\Registry\User\<SID>" (per-user hives).
// Names are compared without regard to case. Information records are written field by
// field at the offsets the kernel interface defines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kernel/ntstatus.h"
#include "platform/kernel/ntstring.h"
#include "platform/kernel/object.h"
#include "platform/kernel/se.h"

// ---- Access rights, options, dispositions ---------------------------------------------------

constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
constexpr ACCESS_MASK KEY_CREATE_LINK = 0x0020;
constexpr ACCESS_MASK KEY_READ = 0x00020019;
constexpr ACCESS_MASK KEY_WRITE = 0x00020006;
constexpr ACCESS_MASK KEY_EXECUTE = KEY_READ;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003F;

constexpr std::uint32_t REG_OPTION_NON_VOLATILE = 0x0;
constexpr std::uint32_t REG_OPTION_VOLATILE = 0x1;

constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

// ---- Value types ------------------------------------------------------------------------------

constexpr std::uint32_t REG_NONE = 0;
constexpr std::uint32_t REG_SZ = 1;
constexpr std::uint32_t REG_EXPAND_SZ = 2;
constexpr std::uint32_t REG_BINARY = 3;
constexpr std::uint32_t REG_DWORD = 4;
constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
constexpr std::uint32_t REG_LINK = 6;
constexpr std::uint32_t REG_MULTI_SZ = 7;
constexpr std::uint32_t REG_QWORD = 11;

// ---- Information classes and their records (offsets in bytes) ---------------------------------

enum KEY_INFORMATION_CLASS : std::uint32_t {
  KeyBasicInformation = 0,
  KeyNodeInformation = 1,
  KeyFullInformation = 2,
  KeyNameInformation = 3,
  KeyCachedInformation = 4,
};

enum KEY_VALUE_INFORMATION_CLASS : std::uint32_t {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
  KeyValueFullInformationAlign64 = 3,
  KeyValuePartialInformationAlign64 = 4,
};

// KEY_BASIC_INFORMATION: LastWriteTime 64 at 0, TitleIndex 32 at 8, NameLength 32 at 12, Name at 16.
constexpr std::uint32_t KEY_BASIC_INFORMATION_NAME = 16;
// KEY_NODE_INFORMATION: LastWriteTime at 0, TitleIndex at 8, ClassOffset at 12, ClassLength
// at 16, NameLength at 20, Name at 24.
constexpr std::uint32_t KEY_NODE_INFORMATION_NAME = 24;
// KEY_FULL_INFORMATION: LastWriteTime at 0, TitleIndex at 8, ClassOffset at 12, ClassLength
// at 16, SubKeys at 20, MaxNameLen at 24, MaxClassLen at 28, Values at 32, MaxValueNameLen
// at 36, MaxValueDataLen at 40, Class at 44.
constexpr std::uint32_t KEY_FULL_INFORMATION_CLASS = 44;
// KEY_NAME_INFORMATION: NameLength 32 at 0, Name (the full path) at 4.
constexpr std::uint32_t KEY_NAME_INFORMATION_NAME = 4;
// KEY_CACHED_INFORMATION: LastWriteTime at 0, TitleIndex at 8, SubKeys at 12, MaxNameLen at
// 16, Values at 20, MaxValueNameLen at 24, MaxValueDataLen at 28, NameLength at 32.
constexpr std::uint32_t KEY_CACHED_INFORMATION_SIZE = 36;

// KEY_VALUE_BASIC_INFORMATION: TitleIndex 32 at 0, Type at 4, NameLength at 8, Name at 12.
constexpr std::uint32_t KEY_VALUE_BASIC_INFORMATION_NAME = 12;
// KEY_VALUE_FULL_INFORMATION: TitleIndex at 0, Type at 4, DataOffset at 8, DataLength at 12,
// NameLength at 16, Name at 20; the data follows the name at DataOffset, aligned to 4 bytes
// (8 for the Align64 class).
constexpr std::uint32_t KEY_VALUE_FULL_INFORMATION_NAME = 20;
// KEY_VALUE_PARTIAL_INFORMATION: TitleIndex at 0, Type at 4, DataLength at 8, Data at 12.
constexpr std::uint32_t KEY_VALUE_PARTIAL_INFORMATION_DATA = 12;
// KEY_VALUE_PARTIAL_INFORMATION_ALIGN64: Type at 0, DataLength at 4, Data at 8.
constexpr std::uint32_t KEY_VALUE_PARTIAL_INFORMATION_ALIGN64_DATA = 8;

// ---- Hives ------------------------------------------------------------------------------------

constexpr std::u16string_view kRegistryMachine = u"\\Registry\\Machine";
constexpr std::u16string_view kRegistryUser = u"\\Registry\\User";

// Mounts the hive file (created when missing, its folder too) at a registry path. Keys
// of the hive marked for deletion at start are removed now.
NTSTATUS RegistryMountHive(std::u16string_view registryPath, const std::string& file);
// The host calls this at start with <state>/registry/system.db.
NTSTATUS RegistryMountSystemHive(const std::string& file);
// "\Registry\User\<sid>".
NTSTATUS RegistryMountUserHive(std::u16string_view sid, const std::string& file);
// Handles still open on the hive's keys fail with STATUS_KEY_DELETED from now on; the
// file is closed when the last of them is closed. Volatile keys are gone.
NTSTATUS RegistryUnmountHive(std::u16string_view registryPath);
void RegistryUnmountAll();
// The key and its subtree are deleted when its hive is next mounted (a service deleted
// while the system runs).
NTSTATUS RegistryMarkKeyForDeletion(HANDLE key);

// ---- Key calls ----------------------------------------------------------------------------------

NTSTATUS ZwCreateKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, const OBJECT_ATTRIBUTES* objectAttributes,
                     std::uint32_t titleIndex, const UNICODE_STRING* keyClass, std::uint32_t createOptions,
                     std::uint32_t* disposition);
NTSTATUS ZwOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, const OBJECT_ATTRIBUTES* objectAttributes);
// Needs DELETE access; a key with subkeys cannot be deleted (STATUS_CANNOT_DELETE).
NTSTATUS ZwDeleteKey(HANDLE keyHandle);
NTSTATUS ZwSetValueKey(HANDLE keyHandle, const UNICODE_STRING* valueName, std::uint32_t titleIndex, std::uint32_t type,
                       const void* data, std::uint32_t dataSize);
// Results: STATUS_BUFFER_TOO_SMALL when the buffer cannot take the fixed part (nothing
// written); STATUS_BUFFER_OVERFLOW when it takes the fixed part but not all of the name or
// data (the fixed part and what fits are written). *resultLength is always the full size.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, const UNICODE_STRING* valueName,
                         KEY_VALUE_INFORMATION_CLASS informationClass, void* information, std::uint32_t length,
                         std::uint32_t* resultLength);
NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, const UNICODE_STRING* valueName);
// Subkeys in the order of their upper-cased names; STATUS_NO_MORE_ENTRIES past the end.
NTSTATUS ZwEnumerateKey(HANDLE keyHandle, std::uint32_t index, KEY_INFORMATION_CLASS informationClass,
                        void* information, std::uint32_t length, std::uint32_t* resultLength);
// Values in the order they were first set.
NTSTATUS ZwEnumerateValueKey(HANDLE keyHandle, std::uint32_t index, KEY_VALUE_INFORMATION_CLASS informationClass,
                             void* information, std::uint32_t length, std::uint32_t* resultLength);
NTSTATUS ZwQueryKey(HANDLE keyHandle, KEY_INFORMATION_CLASS informationClass, void* information,
                    std::uint32_t length, std::uint32_t* resultLength);
// Every change is on disk when its call returns; this also folds the journal into the
// hive file.
NTSTATUS ZwFlushKey(HANDLE keyHandle);
