// The engine requests the library sends and the records it reads back, built and read
// field by field; pure functions, so they can be checked without an engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/mvol.h"

namespace mvol {

using Bytes = std::vector<std::uint8_t>;

// "\??\" in front of a path without a leading backslash; false for an empty path.
bool NormalisePath(const char16_t* path, std::u16string* normalised);

// Length of a NUL-terminated string, 0 for null.
std::size_t Length(const char16_t* text);
std::size_t Length(const char* text);

Bytes CreateImageInput(std::uint32_t algId, std::uint8_t imageKind, std::uint64_t imageSize, bool overwrite,
                       std::uint32_t fileSystem, const std::u16string& path, const char16_t* password,
                       const char* label);
Bytes MountImageInput(std::uint32_t flags, const std::u16string& path, const char16_t* password);
Bytes CreateMemoryVolumeInput(std::uint32_t algId, std::uint64_t size, std::uint32_t flags, std::uint32_t numaNode,
                              std::uint32_t fileSystem, std::uint32_t formatFlags, const std::u16string& path,
                              const char16_t* password, const char* label);
Bytes UnmountInput(std::uint64_t handle, bool force, bool wipe);
Bytes SaveImageInput(std::uint64_t handle, std::uint32_t flags, const std::u16string& path);
Bytes HandleInput(std::uint64_t handle);
// The handle and two 32-bit values (properties and flush state).
Bytes HandleValuesInput(std::uint64_t handle, std::uint32_t first, std::uint32_t second);
Bytes FormatInput(std::uint64_t handle, std::int32_t partition, std::uint32_t formatFlags, std::uint32_t fileSystem,
                  const char* label);

struct LinkRequest {
  char16_t letter = 0;
  std::uint64_t logonId = 0;
  bool sessionOnly = false;
  std::uint32_t operation = 0;
  std::uint64_t handle = 0;
  std::int32_t partition = 0;
  std::uint8_t additionalCount = 0;
  const char16_t* additionalLetters = nullptr;
};
constexpr std::uint32_t kLinkCreate = 1;
constexpr std::uint32_t kLinkDelete = 2;
constexpr std::uint32_t kLinkDropSession = 3;
Bytes LinkInput(const LinkRequest& request);

void ReadMountInformation(const std::uint8_t* reply, VV_MOUNT_INFORMATION* information);
// Fills the record from a 100-byte query reply; additional letters beyond the count keep
// what the caller had there.
void ReadVolumeQuery(const std::uint8_t* reply, std::uint64_t handle, VV_VOLUME_INFORMATION* information);

// The text of a name reply (16-bit byte count and UTF-16 text) as a new NUL-terminated
// heap string; null when the reply is too short or the memory is missing.
char16_t* NameReplyToString(const std::uint8_t* reply, std::size_t length);

// A boot-time volume record; false for a folder that is null, shorter than 2
// characters, does not start with one backslash or starts with two.
struct AutoVolumeDefinition {
  char16_t letter = 0;
  const char16_t* additionalLetters = nullptr;
  std::uint8_t additionalCount = 0;
  std::uint32_t mountFlags = 0;
  std::uint32_t numaNode = 0;
  std::uint32_t properties = 0;
  std::uint64_t volumeSize = 0;
  std::uint32_t fileSystem = 0;
  const char* label = nullptr;
  const char16_t* imagePath = nullptr;
  const char16_t* const* folders = nullptr;
  std::uint32_t folderCount = 0;
  std::uint32_t flushFlags = 0;
  std::uint32_t flushPeriod = 0;
};
bool AutoVolumeRecord(const AutoVolumeDefinition& definition, Bytes* record);

// Field access on a boot-time volume record in memory.
std::uint32_t AutoVolumeSize(const std::uint8_t* record);
const std::uint8_t* AutoVolumeLabel(const std::uint8_t* record, std::uint16_t* length);
const std::uint8_t* AutoVolumeImagePath(const std::uint8_t* record, std::uint16_t* length);
const std::uint8_t* AutoVolumeFolders(const std::uint8_t* record, std::uint32_t* length);

}  // namespace mvol
