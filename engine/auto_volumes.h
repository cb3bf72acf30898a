// Boot-time volume definitions: one subkey of "Options\Auto" per drive letter, named by
// the upper-case letter and a colon, holding the fields of a VV_AUTO_VOLUME_DATA record as
// typed values. User mode adds, lists and deletes them through control requests; the
// engine mounts them at start.
#pragma once

#include <cstdint>

#include "platform/kernel/io.h"
#include "platform/kernel/ntstring.h"

// VV_AUTO_VOLUME_DATA: byte offsets of the fixed part (little-endian, packed); the label,
// the image path and the folder list follow it in this order.
constexpr std::uint32_t AUTO_FIELD_LETTER = 0;                   // 16-bit
constexpr std::uint32_t AUTO_FIELD_MOUNT_FLAGS = 2;              // 32-bit
constexpr std::uint32_t AUTO_FIELD_NUMA_NODE = 6;                // 32-bit
constexpr std::uint32_t AUTO_FIELD_PROPERTIES = 10;              // 32-bit
constexpr std::uint32_t AUTO_FIELD_VOLUME_SIZE = 14;             // 64-bit
constexpr std::uint32_t AUTO_FIELD_FILE_SYSTEM = 22;             // 32-bit
constexpr std::uint32_t AUTO_FIELD_LABEL_SIZE = 26;              // 16-bit
constexpr std::uint32_t AUTO_FIELD_PATH_SIZE = 28;               // 16-bit
constexpr std::uint32_t AUTO_FIELD_FOLDERS_SIZE = 30;            // 32-bit
constexpr std::uint32_t AUTO_FIELD_FLUSH_FLAGS = 34;             // 32-bit
constexpr std::uint32_t AUTO_FIELD_FLUSH_PERIOD = 38;            // 32-bit
constexpr std::uint32_t AUTO_FIELD_ADDITIONAL_COUNT = 42;        // 8-bit
constexpr std::uint32_t AUTO_FIELD_ADDITIONAL_LETTERS = 43;      // 26 x 16-bit
constexpr std::uint32_t AUTO_RECORD_FIXED_SIZE = 95;
constexpr std::uint32_t AUTO_MAX_ADDITIONAL_LETTERS = 26;

// One definition read out of a record; the strings and the folder list point into it.
struct AUTO_VOLUME {
  std::uint16_t letter;
  std::uint32_t mountFlags;
  std::uint32_t numaNode;
  std::uint32_t properties;
  std::uint64_t volumeSize;
  std::uint32_t fileSystemType;
  ANSI_STRING label;
  UNICODE_STRING imagePath;
  const std::uint8_t* folders;
  std::uint32_t foldersSize;
  std::uint32_t flushFlags;
  std::uint32_t flushPeriod;
  std::uint8_t additionalCount;
  std::uint16_t additionalLetters[AUTO_MAX_ADDITIONAL_LETTERS];
};

// The size of the record at `record`: the fixed part and its three variable parts.
std::uint64_t AutoVolumeRecordSize(const std::uint8_t* record);
void AutoVolumeParse(const std::uint8_t* record, AUTO_VOLUME* volume);

// Stores the record (exactly `length` bytes, already checked to be its size) as the
// definition of its letter, replacing an existing one. The additional letters are
// upper-cased in place. A failed add leaves no subkey behind.
NTSTATUS AutoVolumeAdd(HANDLE autoKey, std::uint8_t* record, std::uint32_t length);
// Every readable definition as a new pool block: a 32-bit count followed by the records
// back to back (*size bytes in all). Release it with KsRelease.
NTSTATUS AutoVolumeReadAll(HANDLE autoKey, std::uint8_t** list, std::uint32_t* size);
// The get-all request: with a reply length of 0 only the needed length is reported.
NTSTATUS AutoVolumeGetAll(HANDLE autoKey, std::uint8_t* reply, std::uint32_t replyLength, std::uint64_t* information);
// Deletes the definition of the letter; a letter without one is success.
NTSTATUS AutoVolumeDelete(HANDLE autoKey, std::uint16_t letter);
// Deletes every subkey named by two characters of which the first is a letter.
NTSTATUS AutoVolumeDeleteAll(HANDLE autoKey);
// Turns the values of an older form ("X:" values holding a packed record) into
// definitions; values that fail their checks are deleted, values whose add fails stay.
void AutoVolumeConvertLegacy(HANDLE autoKey);
