#include <cstring>
#include <string>

#include "kernel-support/ks_registry.h"
#include "platform/kernel/le.h"

namespace {

constexpr std::uint32_t kBufferTag = PoolTag("Xreg");
constexpr std::uint32_t kFirstValueBuffer = 16;
constexpr std::uint32_t kFirstEnumerationBuffer = 280;
constexpr std::uint32_t kOpenAttributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE;
// Counted strings hold at most 0xFFFE bytes.
constexpr std::uint32_t kLongestCountedString = 0xFFFF;

bool IsNotFound(NTSTATUS status) {
  return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_SYNTAX_BAD;
}

NTSTATUS OpenWithAccess(HANDLE* key, HANDLE parent, const UNICODE_STRING* name, ACCESS_MASK access) {
  if (!key || !name) return STATUS_INVALID_PARAMETER;
  *key = nullptr;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, const_cast<UNICODE_STRING*>(name), kOpenAttributes, parent, nullptr);
  return ZwOpenKey(key, access, &attributes);
}

// Runs a query into a pool buffer that starts at firstSize and grows to the size the
// query reports until the record fits. On success the caller owns *buffer.
template <typename Query>
NTSTATUS QueryGrowing(std::uint32_t firstSize, Query query, std::uint8_t** buffer) {
  *buffer = nullptr;
  std::uint32_t size = firstSize;
  while (true) {
    auto* block = static_cast<std::uint8_t*>(KsAllocate(size, kBufferTag));
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    std::uint32_t needed = 0;
    const NTSTATUS status = query(block, size, &needed);
    if (NT_SUCCESS(status)) {
      *buffer = block;
      return status;
    }
    KsRelease(&block);
    if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) return status;
    if (needed <= size) return status;  // no progress possible
    size = needed;
  }
}

// A copy of a counted string's name from an information record.
NTSTATUS NameFromRecord(const std::uint8_t* record, std::uint32_t nameOffset, std::uint32_t nameLength,
                        UNICODE_STRING** name) {
  if (nameLength >= kLongestCountedString) return STATUS_DATA_OVERRUN;
  const auto length = static_cast<std::uint16_t>(nameLength);
  return KsCreateString(name, record + nameOffset, length, length);
}

// Characters of a REG_SZ value without one terminating zero.
std::uint32_t StringBytesWithoutTerminator(const void* data, std::uint32_t length) {
  length &= ~1u;
  if (length >= 2) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (bytes[length - 2] == 0 && bytes[length - 1] == 0) length -= 2;
  }
  return length;
}

}  // namespace

NTSTATUS KsRegCreateKey(HANDLE* key, HANDLE parent, const UNICODE_STRING* name) {
  if (!key || !name) return STATUS_INVALID_PARAMETER;
  *key = nullptr;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, const_cast<UNICODE_STRING*>(name), kOpenAttributes, parent, nullptr);
  return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

NTSTATUS KsRegOpenKey(HANDLE* key, HANDLE parent, const UNICODE_STRING* name) {
  return OpenWithAccess(key, parent, name, KEY_READ);
}

NTSTATUS KsRegWriteBinary64(HANDLE parent, const UNICODE_STRING* keyName, const UNICODE_STRING* valueName,
                            const void* data) {
  if (!keyName || !valueName || !data) return STATUS_INVALID_PARAMETER;
  HANDLE key = nullptr;
  NTSTATUS status = OpenWithAccess(&key, parent, keyName, KEY_WRITE);
  if (!NT_SUCCESS(status)) return status;
  status = ZwSetValueKey(key, valueName, 0, REG_BINARY, data, KS_REG_BINARY64_LENGTH);
  KsCloseHandle(&key);
  return status;
}

NTSTATUS KsRegReadValue(HANDLE key, const UNICODE_STRING* name, std::uint32_t* type, void** data,
                        std::uint32_t* length) {
  if (!key || !name || !type || !data || !length) return STATUS_INVALID_PARAMETER;
  *data = nullptr;
  *length = 0;
  std::uint8_t* record = nullptr;
  NTSTATUS status = QueryGrowing(
      kFirstValueBuffer,
      [&](std::uint8_t* buffer, std::uint32_t size, std::uint32_t* needed) {
        return ZwQueryValueKey(key, name, KeyValuePartialInformation, buffer, size, needed);
      },
      &record);
  if (!NT_SUCCESS(status)) return status;
  const std::uint32_t dataLength = le::Get32(record + 8);
  void* copy = nullptr;
  if (dataLength != 0) {
    copy = KsAllocate(dataLength, KS_REG_VALUE_TAG);
    if (!copy) {
      KsRelease(&record);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, record + KEY_VALUE_PARTIAL_INFORMATION_DATA, dataLength);
  }
  *type = le::Get32(record + 4);
  *data = copy;
  *length = dataLength;
  KsRelease(&record);
  return STATUS_SUCCESS;
}

NTSTATUS KsRegReadTypedValue(HANDLE key, const UNICODE_STRING* name, std::uint32_t type, void* buffer,
                             std::uint32_t length) {
  if (!buffer && length != 0) return STATUS_INVALID_PARAMETER;
  std::uint32_t actualType = 0;
  void* data = nullptr;
  std::uint32_t actualLength = 0;
  NTSTATUS status = KsRegReadValue(key, name, &actualType, &data, &actualLength);
  if (!NT_SUCCESS(status)) return status;
  if (actualType != type) {
    status = STATUS_OBJECT_TYPE_MISMATCH;
  } else if (actualLength != length) {
    status = STATUS_INVALID_BUFFER_SIZE;
  } else if (length != 0) {
    std::memcpy(buffer, data, length);
  }
  KsRelease(&data);
  return status;
}

NTSTATUS KsRegReadString(HANDLE key, const UNICODE_STRING* name, UNICODE_STRING** result) {
  if (!result) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  std::uint32_t type = 0;
  void* data = nullptr;
  std::uint32_t length = 0;
  NTSTATUS status = KsRegReadValue(key, name, &type, &data, &length);
  if (!NT_SUCCESS(status)) return status;
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    status = STATUS_OBJECT_TYPE_MISMATCH;
  } else if (length >= kLongestCountedString) {
    status = STATUS_DATA_OVERRUN;
  } else {
    // A stray odd byte at the end is not part of any character.
    const auto bytes = static_cast<std::uint16_t>(StringBytesWithoutTerminator(data, length));
    status = KsCreateString(result, data, bytes, bytes);
  }
  KsRelease(&data);
  return status;
}

NTSTATUS KsRegReadStringOrBytes(HANDLE key, const UNICODE_STRING* name, ANSI_STRING** result) {
  if (!result) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  std::uint32_t type = 0;
  void* data = nullptr;
  std::uint32_t length = 0;
  NTSTATUS status = KsRegReadValue(key, name, &type, &data, &length);
  if (!NT_SUCCESS(status)) return status;
  if (type == REG_BINARY) {
    status = length >= kLongestCountedString
                 ? STATUS_DATA_OVERRUN
                 : KsCreateAnsiString(result, data, static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(length));
  } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
    if ((length & 1) != 0) {
      status = STATUS_INVALID_BUFFER_SIZE;
    } else {
      const std::uint32_t bytes = StringBytesWithoutTerminator(data, length);
      const std::string text =
          Utf16ToUtf8(std::u16string_view(static_cast<const char16_t*>(data), bytes / sizeof(char16_t)));
      status = text.size() >= kLongestCountedString
                   ? STATUS_DATA_OVERRUN
                   : KsCreateAnsiString(result, text.data(), static_cast<std::uint16_t>(text.size()),
                                        static_cast<std::uint16_t>(text.size()));
    }
  } else {
    status = STATUS_OBJECT_TYPE_MISMATCH;
  }
  KsRelease(&data);
  return status;
}

NTSTATUS KsRegQueryValueInfo(HANDLE key, const UNICODE_STRING* name, std::uint32_t* type, std::uint32_t* length) {
  if (!key || !name || !type || !length) return STATUS_INVALID_PARAMETER;
  std::uint8_t record[kFirstValueBuffer];
  std::uint32_t needed = 0;
  const NTSTATUS status = ZwQueryValueKey(key, name, KeyValuePartialInformation, record, sizeof record, &needed);
  if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) return status;
  *type = le::Get32(record + 4);
  *length = le::Get32(record + 8);
  return STATUS_SUCCESS;
}

NTSTATUS KsRegSetString(HANDLE key, const UNICODE_STRING* name, const UNICODE_STRING* value) {
  if (!key || !name) return STATUS_INVALID_PARAMETER;
  const std::uint32_t characters = value && value->Buffer ? value->Length & ~1u : 0;
  const std::uint32_t size = characters + sizeof(char16_t);
  auto* data = static_cast<std::uint8_t*>(KsAllocate(size, kBufferTag));
  if (!data) return STATUS_INSUFFICIENT_RESOURCES;
  if (characters) std::memcpy(data, value->Buffer, characters);
  data[characters] = 0;
  data[characters + 1] = 0;
  const NTSTATUS status = ZwSetValueKey(key, name, 0, REG_SZ, data, size);
  KsRelease(&data);
  return status;
}

NTSTATUS KsRegDeleteValue(HANDLE key, const UNICODE_STRING* name) {
  if (!key || !name) return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = ZwDeleteValueKey(key, name);
  return IsNotFound(status) ? STATUS_SUCCESS : status;
}

NTSTATUS KsRegDeleteKey(HANDLE parent, const UNICODE_STRING* name) {
  if (!name) return STATUS_INVALID_PARAMETER;
  HANDLE key = nullptr;
  NTSTATUS status = OpenWithAccess(&key, parent, name, DELETE);
  if (IsNotFound(status)) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;
  status = ZwDeleteKey(key);
  KsCloseHandle(&key);
  return status;
}

NTSTATUS KsRegEnumerateValue(HANDLE key, std::uint32_t index, UNICODE_STRING** name, std::uint32_t* type) {
  if (!key || !name || !type) return STATUS_INVALID_PARAMETER;
  *name = nullptr;
  std::uint8_t* record = nullptr;
  NTSTATUS status = QueryGrowing(
      kFirstEnumerationBuffer,
      [&](std::uint8_t* buffer, std::uint32_t size, std::uint32_t* needed) {
        return ZwEnumerateValueKey(key, index, KeyValueBasicInformation, buffer, size, needed);
      },
      &record);
  if (!NT_SUCCESS(status)) return status;
  status = NameFromRecord(record, KEY_VALUE_BASIC_INFORMATION_NAME, le::Get32(record + 8), name);
  if (NT_SUCCESS(status)) *type = le::Get32(record + 4);
  KsRelease(&record);
  return status;
}

NTSTATUS KsRegEnumerateSubkey(HANDLE key, std::uint32_t index, UNICODE_STRING** name) {
  if (!key || !name) return STATUS_INVALID_PARAMETER;
  *name = nullptr;
  std::uint8_t* record = nullptr;
  NTSTATUS status = QueryGrowing(
      kFirstEnumerationBuffer,
      [&](std::uint8_t* buffer, std::uint32_t size, std::uint32_t* needed) {
        return ZwEnumerateKey(key, index, KeyBasicInformation, buffer, size, needed);
      },
      &record);
  if (!NT_SUCCESS(status)) return status;
  status = NameFromRecord(record, KEY_BASIC_INFORMATION_NAME, le::Get32(record + 12), name);
  KsRelease(&record);
  return status;
}

namespace {

void ReleaseName(void*, void* value) {
  auto* name = static_cast<UNICODE_STRING*>(value);
  KsReleaseString(&name);
}

// The names of every subkey or value, taken before any callback runs.
template <typename Enumerate>
NTSTATUS CollectNames(Enumerate enumerate, KS_LIST** names) {
  NTSTATUS status = KsListCreate(names, ReleaseName, nullptr);
  if (!NT_SUCCESS(status)) return status;
  for (std::uint32_t index = 0;; ++index) {
    UNICODE_STRING* name = nullptr;
    status = enumerate(index, &name);
    if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
    if (NT_SUCCESS(status)) status = KsListInsert(*names, name, true, nullptr);
    if (!NT_SUCCESS(status)) {
      KsReleaseString(&name);
      KsListDestroy(names);
      return status;
    }
  }
}

struct SubkeyWalk {
  HANDLE key;
  ACCESS_MASK openAccess;
  KS_REG_SUBKEY_VISIT visit;
  void* context;
  NTSTATUS status;
};

bool VisitSubkey(void* context, KS_LIST_NODE*, void* value) {
  auto* walk = static_cast<SubkeyWalk*>(context);
  const auto* name = static_cast<const UNICODE_STRING*>(value);
  HANDLE subkey = nullptr;
  if (walk->openAccess != 0) {
    const NTSTATUS status = OpenWithAccess(&subkey, walk->key, name, walk->openAccess);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return true;
    if (!NT_SUCCESS(status)) {
      walk->status = status;
      return false;
    }
  }
  const bool goOn = walk->visit(walk->context, walk->key, name, subkey);
  if (subkey) KsCloseHandle(&subkey);
  return goOn;
}

struct ValueWalk {
  HANDLE key;
  KS_REG_VALUE_VISIT visit;
  KS_REG_VALUE_FILTER filter;
  void* context;
  NTSTATUS status;
};

bool VisitValue(void* context, KS_LIST_NODE*, void* value) {
  auto* walk = static_cast<ValueWalk*>(context);
  const auto* name = static_cast<const UNICODE_STRING*>(value);
  KS_REG_VALUE record{name, 0, nullptr, 0};
  void* data = nullptr;
  NTSTATUS status = KsRegReadValue(walk->key, name, &record.Type, &data, &record.Length);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return true;  // deleted since the names were taken
  if (!NT_SUCCESS(status)) {
    walk->status = status;
    return false;
  }
  record.Data = data;
  bool goOn = true;
  if (walk->visit) {
    goOn = walk->visit(walk->context, &record);
  } else {
    bool stop = false;
    if (walk->filter(walk->context, &record, &stop)) {
      status = KsRegDeleteValue(walk->key, name);
      if (!NT_SUCCESS(status)) walk->status = status;
    }
    goOn = !stop && NT_SUCCESS(status);
  }
  KsRelease(&data);
  return goOn;
}

NTSTATUS WalkValues(ValueWalk* walk) {
  KS_LIST* names = nullptr;
  NTSTATUS status = CollectNames(
      [&](std::uint32_t index, UNICODE_STRING** name) {
        std::uint32_t type = 0;
        return KsRegEnumerateValue(walk->key, index, name, &type);
      },
      &names);
  if (!NT_SUCCESS(status)) return status;
  KsListWalk(names, VisitValue, walk);
  KsListDestroy(&names);
  return walk->status;
}

}  // namespace

NTSTATUS KsRegWalkSubkeys(HANDLE key, ACCESS_MASK openAccess, KS_REG_SUBKEY_VISIT visit, void* context) {
  if (!key || !visit) return STATUS_INVALID_PARAMETER;
  KS_LIST* names = nullptr;
  const NTSTATUS status = CollectNames(
      [&](std::uint32_t index, UNICODE_STRING** name) { return KsRegEnumerateSubkey(key, index, name); }, &names);
  if (!NT_SUCCESS(status)) return status;
  SubkeyWalk walk{key, openAccess, visit, context, STATUS_SUCCESS};
  KsListWalk(names, VisitSubkey, &walk);
  KsListDestroy(&names);
  return walk.status;
}

NTSTATUS KsRegWalkValues(HANDLE key, KS_REG_VALUE_VISIT visit, void* context) {
  if (!key || !visit) return STATUS_INVALID_PARAMETER;
  ValueWalk walk{key, visit, nullptr, context, STATUS_SUCCESS};
  return WalkValues(&walk);
}

NTSTATUS KsRegDeleteValuesIf(HANDLE key, KS_REG_VALUE_FILTER filter, void* context) {
  if (!key || !filter) return STATUS_INVALID_PARAMETER;
  ValueWalk walk{key, nullptr, filter, context, STATUS_SUCCESS};
  return WalkValues(&walk);
}
