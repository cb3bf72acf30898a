// Registry helpers of the kernel support library: how both drivers open keys, read
// values into growing buffers, accept string types, and treat "not found" when deleting.
// Keys are opened case-insensitive as kernel handles, relative to a parent handle or,
// with no parent, by full path; close them with KsCloseHandle. Values read are returned
// in new pool blocks (tag "X   ") owned by the caller and released with KsRelease.
// Missing handles or pointers give STATUS_INVALID_PARAMETER.
#pragma once

#include <cstdint>

#include "kernel-support/ks.h"
#include "platform/kernel/registry.h"

constexpr std::uint32_t KS_REG_VALUE_TAG = PoolTag("X   ");
// Length of the binary values written by KsRegWriteBinary64.
constexpr std::uint32_t KS_REG_BINARY64_LENGTH = 64;

// ZwCreateKey with all key access, non-volatile, under the parent.
NTSTATUS KsRegCreateKey(HANDLE* key, HANDLE parent, const UNICODE_STRING* name);
// ZwOpenKey with read access.
NTSTATUS KsRegOpenKey(HANDLE* key, HANDLE parent, const UNICODE_STRING* name);
// Opens the key with write access and sets a REG_BINARY value of 64 bytes.
NTSTATUS KsRegWriteBinary64(HANDLE parent, const UNICODE_STRING* keyName, const UNICODE_STRING* valueName,
                            const void* data);

// The value's type and a copy of its data (null when it has none) with its length.
NTSTATUS KsRegReadValue(HANDLE key, const UNICODE_STRING* name, std::uint32_t* type, void** data,
                        std::uint32_t* length);
// Copies the value into the caller's buffer when it has this type
// (STATUS_OBJECT_TYPE_MISMATCH) and exactly this length (STATUS_INVALID_BUFFER_SIZE).
NTSTATUS KsRegReadTypedValue(HANDLE key, const UNICODE_STRING* name, std::uint32_t type, void* buffer,
                             std::uint32_t length);
// A REG_SZ or REG_EXPAND_SZ value as a new counted string without its terminating zero
// (KsReleaseString). 0xFFFF bytes or more: STATUS_DATA_OVERRUN.
NTSTATUS KsRegReadString(HANDLE key, const UNICODE_STRING* name, UNICODE_STRING** result);
// REG_SZ and REG_EXPAND_SZ (UTF-16 of even length, converted) or REG_BINARY (taken as
// ANSI bytes) as a new ANSI counted string (KsReleaseAnsiString).
NTSTATUS KsRegReadStringOrBytes(HANDLE key, const UNICODE_STRING* name, ANSI_STRING** result);
// The value's type and data length without its data.
NTSTATUS KsRegQueryValueInfo(HANDLE key, const UNICODE_STRING* name, std::uint32_t* type, std::uint32_t* length);

// REG_SZ: the characters and a terminating zero; a null string writes an empty one.
NTSTATUS KsRegSetString(HANDLE key, const UNICODE_STRING* name, const UNICODE_STRING* value);
// A value or key that is not there counts as deleted.
NTSTATUS KsRegDeleteValue(HANDLE key, const UNICODE_STRING* name);
NTSTATUS KsRegDeleteKey(HANDLE parent, const UNICODE_STRING* name);

// The value at the index: its name as a new counted string and its type.
// STATUS_NO_MORE_ENTRIES past the end.
NTSTATUS KsRegEnumerateValue(HANDLE key, std::uint32_t index, UNICODE_STRING** name, std::uint32_t* type);
// The subkey at the index, its name as a new counted string. STATUS_NO_MORE_ENTRIES past
// the end.
NTSTATUS KsRegEnumerateSubkey(HANDLE key, std::uint32_t index, UNICODE_STRING** name);

// Walks: the names are taken first, so a callback may delete what it is given.
// Return false from a callback to stop the walk.

// subkey is the subkey opened with openAccess, or null when openAccess is 0; the walk
// closes it. A subkey deleted before its turn is skipped.
using KS_REG_SUBKEY_VISIT = bool (*)(void* context, HANDLE parent, const UNICODE_STRING* name, HANDLE subkey);
NTSTATUS KsRegWalkSubkeys(HANDLE key, ACCESS_MASK openAccess, KS_REG_SUBKEY_VISIT visit, void* context);

struct KS_REG_VALUE {
  const UNICODE_STRING* Name;
  std::uint32_t Type;
  const void* Data;  // null when the value has no data
  std::uint32_t Length;
};
using KS_REG_VALUE_VISIT = bool (*)(void* context, const KS_REG_VALUE* value);
NTSTATUS KsRegWalkValues(HANDLE key, KS_REG_VALUE_VISIT visit, void* context);
// Deletes each value for which the filter returns true; *stop ends the walk after it.
// The key needs query and set-value access.
using KS_REG_VALUE_FILTER = bool (*)(void* context, const KS_REG_VALUE* value, bool* stop);
NTSTATUS KsRegDeleteValuesIf(HANDLE key, KS_REG_VALUE_FILTER filter, void* context);
