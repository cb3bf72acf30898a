/*
 * Keeps definitions of volumes to mount automatically as registry subkeys named for a drive letter
 * and a colon, and converts them to and from packed little-endian records. AutoVolumeAdd checks a
 * record, upper-cases its additional letters in place, replaces that letter's subkey and writes
 * each field as a typed value. AutoVolumeReadAll walks the subkeys, rebuilds each readable
 * definition as a record and appends it to a list that starts with a 32-bit count;
 * AutoVolumeGetAll copies that list to a caller's buffer or reports its size. Deletion removes one
 * letter subkey or all of them. AutoVolumeConvertLegacy turns older packed values on the key into
 * subkeys through AutoVolumeAdd.
 */
#include "engine/auto_volumes.h"

#include <cstring>

#include "engine/protocol.h"
#include "kernel-support/ks.h"
#include "kernel-support/ks_registry.h"
#include "platform/kernel/le.h"

namespace {

// Pool tag on every block allocated here, including the records and lists handed back to callers.
constexpr std::uint32_t kAutoTag = PoolTag("Xaut");

// The older packed form: letter, flags, properties, size, file system, label and path
// lengths, then the label and the path.
constexpr std::uint32_t kLegacyFixedSize = 26;

// Value names under each letter subkey. MountFlags, NumaNodeIndex, Properties, VolumeSize and
// FileSystem must all be present and correctly typed for a definition to be read back; the two
// autoflush values may be missing.
constexpr char16_t kMountFlags[] = u"MountFlags";
constexpr char16_t kNumaNodeIndex[] = u"NumaNodeIndex";
constexpr char16_t kProperties[] = u"Properties";
constexpr char16_t kVolumeSize[] = u"VolumeSize";
constexpr char16_t kFileSystem[] = u"FileSystem";
constexpr char16_t kAutoflushFlags[] = u"AutoflushFlags";
constexpr char16_t kAutoflushPeriod[] = u"AutoflushPeriod";
constexpr char16_t kVolumeLabel[] = u"VolumeLabel";
constexpr char16_t kImageFilePath[] = u"ImageFilePath";
constexpr char16_t kInitialFolders[] = u"InitialFolders";
constexpr char16_t kAdditionalLetters[] = u"AdditionalLetters";

bool IsLetter(std::uint16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
// Subtracting 0x20 maps a–z onto A–Z, so 'r' (0x72) becomes 'R' (0x52); any other value comes back
// unchanged.
std::uint16_t UpperLetter(std::uint16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<std::uint16_t>(c - 0x20) : c; }

// "X:" for the letter.
struct SubkeyName {
  char16_t text[2];
  UNICODE_STRING name;
  // The letter is upper-cased here, so "r" and "R" both name the subkey "R:" when adding or
  // deleting.
  explicit SubkeyName(std::uint16_t letter) : text{static_cast<char16_t>(UpperLetter(letter)), u':'} {
    name = UnicodeStringOver(std::u16string_view(text, 2));
  }
};

// A definition's subkey: two characters, a letter and a colon.
bool IsDefinitionName(const UNICODE_STRING* name) {
  return name->Length == 4 && IsLetter(name->Buffer[0]) && name->Buffer[1] == u':';
}

NTSTATUS SetValue(HANDLE key, const char16_t* name, std::uint32_t type, const void* data, std::uint32_t length) {
  UNICODE_STRING valueName = UnicodeStringOver(name);
  return ZwSetValueKey(key, &valueName, 0, type, data, length);
}

NTSTATUS SetDword(HANDLE key, const char16_t* name, std::uint32_t value) {
  // REG_DWORD data is little-endian, so the bytes are laid out explicitly rather than copied from
  // the host integer.
  std::uint8_t bytes[4];
  le::Put32(bytes, value);
  return SetValue(key, name, REG_DWORD, bytes, sizeof bytes);
}

NTSTATUS DeleteValue(HANDLE key, const char16_t* name) {
  UNICODE_STRING valueName = UnicodeStringOver(name);
  return KsRegDeleteValue(key, &valueName);
}

// REG_SZ with a terminator, or the value deleted when there are no characters.
NTSTATUS SetStringOrDelete(HANDLE key, const char16_t* name, const void* characters, std::uint16_t bytes) {
  if (bytes == 0) return DeleteValue(key, name);
  // bytes counts bytes, not characters, and the record's text has no terminator of its own; Length
  // and MaximumLength are both set to that count.
  UNICODE_STRING value{bytes, bytes, static_cast<char16_t*>(const_cast<void*>(characters))};
  UNICODE_STRING valueName = UnicodeStringOver(name);
  return KsRegSetString(key, &valueName, &value);
}

NTSTATUS SetBinaryOrDelete(HANDLE key, const char16_t* name, const void* data, std::uint32_t length) {
  if (length == 0) return DeleteValue(key, name);
  return SetValue(key, name, REG_BINARY, data, length);
}

// Checks a record before it is stored and upper-cases its additional letters in place, which is
// why the record is not const. The main letter is left as given; SubkeyName upper-cases it for the
// key name.
NTSTATUS CheckRecord(std::uint8_t* record) {
  AUTO_VOLUME v;
  AutoVolumeParse(record, &v);
  if (!IsLetter(v.letter)) return STATUS_INVALID_PARAMETER;
  // Only the low 16 bits of the file system field are checked: values 0 to 4 pass, whatever the
  // high bits hold.
  if ((v.fileSystemType & 0xFFFF) > 4) return STATUS_INVALID_PARAMETER;
  // A definition needs an image path unless its mount flags ask for a memory volume.
  if (v.imagePath.Length == 0 && !(v.mountFlags & VV_MOUNT_MEMORY)) return STATUS_INVALID_PARAMETER;
  // An odd byte count cannot hold whole UTF-16 units; the folder data on the next line must be
  // even for the same reason.
  if (v.imagePath.Length & 1) return STATUS_OBJECT_PATH_SYNTAX_BAD;
  if (v.foldersSize & 1) return STATUS_INVALID_PARAMETER;
  if (v.additionalCount > AUTO_MAX_ADDITIONAL_LETTERS) return STATUS_INVALID_PARAMETER;
  for (std::uint32_t i = 0; i < v.additionalCount; ++i) {
    std::uint8_t* at = record + AUTO_FIELD_ADDITIONAL_LETTERS + 2 * i;
    if (!IsLetter(le::Get16(at))) return STATUS_INVALID_PARAMETER;
    le::Put16(at, UpperLetter(le::Get16(at)));
  }
  return STATUS_SUCCESS;
}

// Stores the fields as typed values and stops at the first failure, after which AutoVolumeAdd
// deletes the half-written key. The label goes in as binary because it is single-byte text; the
// path goes in as a string.
NTSTATUS WriteDefinition(HANDLE key, const std::uint8_t* record) {
  AUTO_VOLUME v;
  AutoVolumeParse(record, &v);
  NTSTATUS status = SetDword(key, kMountFlags, v.mountFlags);
  if (NT_SUCCESS(status)) status = SetDword(key, kNumaNodeIndex, v.numaNode);
  if (NT_SUCCESS(status)) status = SetDword(key, kProperties, v.properties);
  if (NT_SUCCESS(status)) status = SetDword(key, kFileSystem, v.fileSystemType);
  if (NT_SUCCESS(status)) status = SetDword(key, kAutoflushFlags, v.flushFlags);
  if (NT_SUCCESS(status)) status = SetDword(key, kAutoflushPeriod, v.flushPeriod);
  if (NT_SUCCESS(status)) {
    std::uint8_t size[8];
    le::Put64(size, v.volumeSize);
    status = SetValue(key, kVolumeSize, REG_QWORD, size, sizeof size);
  }
  if (NT_SUCCESS(status)) status = SetStringOrDelete(key, kImageFilePath, v.imagePath.Buffer, v.imagePath.Length);
  if (NT_SUCCESS(status)) status = SetBinaryOrDelete(key, kInitialFolders, v.folders, v.foldersSize);
  if (NT_SUCCESS(status)) status = SetBinaryOrDelete(key, kVolumeLabel, v.label.Buffer, v.label.Length);
  // The subkey was just created, so with no additional letters there is nothing to delete and the
  // value is simply not written.
  if (NT_SUCCESS(status) && v.additionalCount > 0) {
    status = SetStringOrDelete(key, kAdditionalLetters, record + AUTO_FIELD_ADDITIONAL_LETTERS,
                               static_cast<std::uint16_t>(2 * v.additionalCount));
  }
  return status;
}

// ---- Reading ----------------------------------------------------------------------------------

NTSTATUS ReadDword(HANDLE key, const char16_t* name, std::uint32_t* value) {
  std::uint8_t bytes[4];
  UNICODE_STRING valueName = UnicodeStringOver(name);
  // A failed read leaves the output at 0, which is how a missing autoflush value in ReadNumbers
  // reads as 0.
  const NTSTATUS status = KsRegReadTypedValue(key, &valueName, REG_DWORD, bytes, sizeof bytes);
  *value = NT_SUCCESS(status) ? le::Get32(bytes) : 0;
  return status;
}

// The values a definition needs besides its strings.
struct StoredNumbers {
  std::uint32_t mountFlags = 0;
  std::uint32_t numaNode = 0;
  std::uint32_t properties = 0;
  std::uint64_t volumeSize = 0;
  std::uint32_t fileSystemType = 0;
  std::uint32_t flushFlags = 0;
  std::uint32_t flushPeriod = 0;
};

// Reads the required values in order and stops at the first failure, which fails the whole
// definition. VolumeSize must be a REG_QWORD and is decoded as 8 little-endian bytes.
NTSTATUS ReadNumbers(HANDLE key, StoredNumbers* n) {
  NTSTATUS status = ReadDword(key, kMountFlags, &n->mountFlags);
  if (NT_SUCCESS(status)) status = ReadDword(key, kNumaNodeIndex, &n->numaNode);
  if (NT_SUCCESS(status)) status = ReadDword(key, kProperties, &n->properties);
  if (NT_SUCCESS(status)) {
    std::uint8_t size[8];
    UNICODE_STRING valueName = UnicodeStringOver(kVolumeSize);
    status = KsRegReadTypedValue(key, &valueName, REG_QWORD, size, sizeof size);
    if (NT_SUCCESS(status)) n->volumeSize = le::Get64(size);
  }
  if (NT_SUCCESS(status)) status = ReadDword(key, kFileSystem, &n->fileSystemType);
  if (!NT_SUCCESS(status)) return status;
  ReadDword(key, kAutoflushFlags, &n->flushFlags);  // optional: 0 when missing or mistyped
  ReadDword(key, kAutoflushPeriod, &n->flushPeriod);
  return STATUS_SUCCESS;
}

// The variable parts of a definition, each in its own pool block.
struct StoredStrings {
  ANSI_STRING* label = nullptr;
  UNICODE_STRING* path = nullptr;
  void* folders = nullptr;
  std::uint32_t foldersSize = 0;
  UNICODE_STRING* additional = nullptr;

  ~StoredStrings() {
    KsReleaseAnsiString(&label);
    KsReleaseString(&path);
    KsRelease(&folders);
    KsReleaseString(&additional);
  }
};

// Only an image path that exists but cannot be read, or folder data that is not REG_BINARY, fails
// the definition. A missing or unreadable label, a missing path or folder list, and missing or
// unreadable additional letters each leave that part empty.
NTSTATUS ReadStrings(HANDLE key, StoredStrings* s) {
  UNICODE_STRING name = UnicodeStringOver(kVolumeLabel);
  if (!NT_SUCCESS(KsRegReadStringOrBytes(key, &name, &s->label))) s->label = nullptr;  // unreadable: empty
  name = UnicodeStringOver(kImageFilePath);
  NTSTATUS status = KsRegReadString(key, &name, &s->path);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;
  name = UnicodeStringOver(kInitialFolders);
  std::uint32_t type = 0;
  status = KsRegReadValue(key, &name, &type, &s->folders, &s->foldersSize);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    status = STATUS_SUCCESS;
  } else if (NT_SUCCESS(status) && type != REG_BINARY) {
    status = STATUS_OBJECT_TYPE_MISMATCH;
  }
  if (!NT_SUCCESS(status)) return status;
  name = UnicodeStringOver(kAdditionalLetters);
  if (!NT_SUCCESS(KsRegReadString(key, &name, &s->additional))) s->additional = nullptr;  // none
  return STATUS_SUCCESS;
}

// Reads the definition in the subkey into a new record.
NTSTATUS ReadDefinition(HANDLE key, std::uint16_t letter, std::uint8_t** record, std::uint32_t* size) {
  // Builds a record in the layout AutoVolumeParse reads: a fixed part, then the label, path and
  // folder bytes back to back. The letter comes from the subkey name, so it is upper case for keys
  // written by AutoVolumeAdd.
  StoredNumbers n;
  NTSTATUS status = ReadNumbers(key, &n);
  if (!NT_SUCCESS(status)) return status;
  StoredStrings s;
  status = ReadStrings(key, &s);
  if (!NT_SUCCESS(status)) return status;
  const std::uint16_t labelSize = s.label ? s.label->Length : 0;
  const std::uint16_t pathSize = s.path ? s.path->Length : 0;
  // Summed in 64 bits and refused past 32 bits because the size is returned as 32 bits. For
  // example a 10-byte label, a 40-byte path and no folders give AUTO_RECORD_FIXED_SIZE + 50.
  const std::uint64_t total = std::uint64_t{AUTO_RECORD_FIXED_SIZE} + labelSize + pathSize + s.foldersSize;
  if (total > 0xFFFFFFFFu) return STATUS_BUFFER_OVERFLOW;
  auto* out = static_cast<std::uint8_t*>(KsAllocate(static_cast<std::size_t>(total), kAutoTag));
  if (!out) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing the fixed part leaves the unused additional-letter slots, and any field not set below,
  // at 0.
  std::memset(out, 0, AUTO_RECORD_FIXED_SIZE);
  le::Put16(out + AUTO_FIELD_LETTER, letter);
  le::Put32(out + AUTO_FIELD_MOUNT_FLAGS, n.mountFlags);
  le::Put32(out + AUTO_FIELD_NUMA_NODE, n.numaNode);
  le::Put32(out + AUTO_FIELD_PROPERTIES, n.properties);
  le::Put64(out + AUTO_FIELD_VOLUME_SIZE, n.volumeSize);
  le::Put32(out + AUTO_FIELD_FILE_SYSTEM, n.fileSystemType);
  le::Put16(out + AUTO_FIELD_LABEL_SIZE, labelSize);
  le::Put16(out + AUTO_FIELD_PATH_SIZE, pathSize);
  le::Put32(out + AUTO_FIELD_FOLDERS_SIZE, s.foldersSize);
  le::Put32(out + AUTO_FIELD_FLUSH_FLAGS, n.flushFlags);
  le::Put32(out + AUTO_FIELD_FLUSH_PERIOD, n.flushPeriod);
  // A longer stored string is cut to the record's 26 slots.
  std::uint32_t additional = s.additional ? s.additional->Length / 2u : 0;
  if (additional > AUTO_MAX_ADDITIONAL_LETTERS) additional = AUTO_MAX_ADDITIONAL_LETTERS;
  le::Put8(out + AUTO_FIELD_ADDITIONAL_COUNT, static_cast<std::uint8_t>(additional));
  for (std::uint32_t i = 0; i < additional; ++i) {
    le::Put16(out + AUTO_FIELD_ADDITIONAL_LETTERS + 2 * i, s.additional->Buffer[i]);
  }
  std::uint8_t* at = out + AUTO_RECORD_FIXED_SIZE;
  if (labelSize) std::memcpy(at, s.label->Buffer, labelSize);
  at += labelSize;
  if (pathSize) std::memcpy(at, s.path->Buffer, pathSize);
  at += pathSize;
  if (s.foldersSize) std::memcpy(at, s.folders, s.foldersSize);
  *record = out;
  *size = static_cast<std::uint32_t>(total);
  return STATUS_SUCCESS;
}

// The list being gathered: a count followed by the records.
struct Gathered {
  // list starts as a 4-byte little-endian count. status carries a failure out of the walk
  // callback, which can only say continue or stop.
  std::uint8_t* list = nullptr;
  std::uint32_t size = 0;
  NTSTATUS status = STATUS_SUCCESS;
};

// Grows the list by copying it whole into a new block with the record at the end, then bumps the
// count in its first 4 bytes. On failure g->list is left as it was, so AutoVolumeReadAll can still
// release it.
NTSTATUS Append(Gathered* g, const std::uint8_t* record, std::uint32_t size) {
  const std::uint64_t grown = std::uint64_t{g->size} + size;
  if (grown > 0xFFFFFFFFu) return STATUS_BUFFER_OVERFLOW;
  auto* list = static_cast<std::uint8_t*>(KsAllocate(static_cast<std::size_t>(grown), kAutoTag));
  if (!list) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(list, g->list, g->size);
  std::memcpy(list + g->size, record, size);
  le::Put32(list, le::Get32(list) + 1);
  KsRelease(&g->list);
  g->list = list;
  g->size = static_cast<std::uint32_t>(grown);
  return STATUS_SUCCESS;
}

// Walk callback, where true continues with the next subkey. Names that are not a letter and a
// colon, and subkeys that cannot be opened, are skipped.
bool GatherDefinition(void* context, HANDLE parent, const UNICODE_STRING* name, HANDLE) {
  auto* g = static_cast<Gathered*>(context);
  if (!IsDefinitionName(name)) return true;
  HANDLE key = nullptr;
  if (!NT_SUCCESS(KsRegOpenKey(&key, parent, name))) return true;  // gone meanwhile
  std::uint8_t* record = nullptr;
  std::uint32_t size = 0;
  NTSTATUS status = ReadDefinition(key, name->Buffer[0], &record, &size);
  KsCloseHandle(&key);
  // A definition with missing or mistyped values is not listed.
  if (status == STATUS_INSUFFICIENT_RESOURCES) g->status = status;
  // Returning false only for lack of memory ends the walk, and the status recorded above then
  // makes AutoVolumeReadAll fail.
  if (!NT_SUCCESS(status)) return status != STATUS_INSUFFICIENT_RESOURCES;
  g->status = Append(g, record, size);
  KsRelease(&record);
  return NT_SUCCESS(g->status);
}

// Deletes any two-character subkey whose first character is a letter, whatever the second. Only
// the first failure is kept, and the walk goes on so every other definition is still attempted.
bool DeleteDefinitionKey(void* context, HANDLE parent, const UNICODE_STRING* name, HANDLE) {
  auto* firstFailure = static_cast<NTSTATUS*>(context);
  if (name->Length != 4 || !IsLetter(name->Buffer[0])) return true;
  const NTSTATUS status = KsRegDeleteKey(parent, name);
  if (!NT_SUCCESS(status) && NT_SUCCESS(*firstFailure)) *firstFailure = status;
  return true;
}

// Converts one older value; true deletes it.
bool ConvertLegacyValue(void* context, const KS_REG_VALUE* value, bool*) {
  HANDLE autoKey = context;
  const UNICODE_STRING* name = value->Name;
  // Values whose name is not two characters ending in a colon are kept untouched.
  if (name->Length != 4 || name->Buffer[1] != u':') return false;
  // A value too short for the older fixed part is deleted without being converted.
  if (value->Length < kLegacyFixedSize) return true;
  const auto* data = static_cast<const std::uint8_t*>(value->Data);
  const std::uint16_t letter = le::Get16(data);
  // Older layout: letter at 0, mount flags at 2, properties at 6, size at 10, file system at 18,
  // label length at 22, path length at 24, which is 2+4+4+8+4+2+2 = 26 bytes.
  const std::uint32_t fileSystem = le::Get32(data + 18);
  const std::uint16_t labelSize = le::Get16(data + 22);
  const std::uint16_t pathSize = le::Get16(data + 24);
  // An invalid value is deleted rather than converted. Its length must equal the fixed part plus
  // both strings: a 4-byte label and a 20-byte path need 26 + 24 = 50 bytes.
  if (!IsLetter(letter) || (fileSystem & 0xFFFF) > 4 || le::Get64(data + 10) == 0 || (pathSize & 1) ||
      value->Length != kLegacyFixedSize + labelSize + pathSize) {
    return true;
  }
  const std::uint32_t size = AUTO_RECORD_FIXED_SIZE + labelSize + pathSize;
  auto* record = static_cast<std::uint8_t*>(KsAllocate(size, kAutoTag));
  // Without memory the value is kept, so a later conversion can try again.
  if (!record) return false;
  // The older form carries no NUMA node, autoflush settings, folders or additional letters; the
  // zeroed fixed part leaves them at 0.
  std::memset(record, 0, AUTO_RECORD_FIXED_SIZE);
  le::Put16(record + AUTO_FIELD_LETTER, letter);
  le::Put32(record + AUTO_FIELD_MOUNT_FLAGS, le::Get32(data + 2));
  le::Put32(record + AUTO_FIELD_PROPERTIES, le::Get32(data + 6));
  le::Put64(record + AUTO_FIELD_VOLUME_SIZE, le::Get64(data + 10));
  le::Put32(record + AUTO_FIELD_FILE_SYSTEM, fileSystem);
  le::Put16(record + AUTO_FIELD_LABEL_SIZE, labelSize);
  le::Put16(record + AUTO_FIELD_PATH_SIZE, pathSize);
  std::memcpy(record + AUTO_RECORD_FIXED_SIZE, data + kLegacyFixedSize, labelSize + pathSize);
  // Goes through the same checks and key replacement as any other add, so an existing definition
  // for that letter is overwritten.
  const NTSTATUS status = AutoVolumeAdd(autoKey, record, size);
  KsRelease(&record);
  return NT_SUCCESS(status);
}

}  // namespace

// Summed in 64 bits so large sizes cannot wrap; AutoVolumeAdd compares the sum with a 32-bit
// length, so parts that add up past 4 GiB never match.
std::uint64_t AutoVolumeRecordSize(const std::uint8_t* record) {
  return std::uint64_t{AUTO_RECORD_FIXED_SIZE} + le::Get16(record + AUTO_FIELD_LABEL_SIZE) +
         le::Get16(record + AUTO_FIELD_PATH_SIZE) + le::Get32(record + AUTO_FIELD_FOLDERS_SIZE);
}

// Decodes the fixed part and points label, imagePath and folders into the record's variable part
// without copying them, so they stay valid only while the record does. The record must really hold
// the fixed part and the sizes it claims.
void AutoVolumeParse(const std::uint8_t* record, AUTO_VOLUME* v) {
  v->letter = le::Get16(record + AUTO_FIELD_LETTER);
  v->mountFlags = le::Get32(record + AUTO_FIELD_MOUNT_FLAGS);
  v->numaNode = le::Get32(record + AUTO_FIELD_NUMA_NODE);
  v->properties = le::Get32(record + AUTO_FIELD_PROPERTIES);
  v->volumeSize = le::Get64(record + AUTO_FIELD_VOLUME_SIZE);
  v->fileSystemType = le::Get32(record + AUTO_FIELD_FILE_SYSTEM);
  const std::uint16_t labelSize = le::Get16(record + AUTO_FIELD_LABEL_SIZE);
  const std::uint16_t pathSize = le::Get16(record + AUTO_FIELD_PATH_SIZE);
  v->foldersSize = le::Get32(record + AUTO_FIELD_FOLDERS_SIZE);
  v->flushFlags = le::Get32(record + AUTO_FIELD_FLUSH_FLAGS);
  v->flushPeriod = le::Get32(record + AUTO_FIELD_FLUSH_PERIOD);
  v->additionalCount = le::Get8(record + AUTO_FIELD_ADDITIONAL_COUNT);
  for (std::uint32_t i = 0; i < AUTO_MAX_ADDITIONAL_LETTERS; ++i) {
    v->additionalLetters[i] = le::Get16(record + AUTO_FIELD_ADDITIONAL_LETTERS + 2 * i);
  }
  auto* variable = const_cast<std::uint8_t*>(record + AUTO_RECORD_FIXED_SIZE);
  v->label = ANSI_STRING{labelSize, labelSize, reinterpret_cast<char*>(variable)};
  v->imagePath = UNICODE_STRING{pathSize, pathSize, reinterpret_cast<char16_t*>(variable + labelSize)};
  v->folders = variable + labelSize + pathSize;
}

// The length must equal the record's own size before any field is checked. The old subkey is
// deleted first, so values from an earlier definition, such as a label the new one lacks, do not
// survive.
NTSTATUS AutoVolumeAdd(HANDLE autoKey, std::uint8_t* record, std::uint32_t length) {
  if (!autoKey || !record || length < AUTO_RECORD_FIXED_SIZE || AutoVolumeRecordSize(record) != length) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = CheckRecord(record);
  if (!NT_SUCCESS(status)) return status;
  SubkeyName name(le::Get16(record + AUTO_FIELD_LETTER));
  status = KsRegDeleteKey(autoKey, &name.name);
  if (!NT_SUCCESS(status)) return status;
  HANDLE key = nullptr;
  status = KsRegCreateKey(&key, autoKey, &name.name);
  if (!NT_SUCCESS(status)) return status;
  // On failure the new subkey is deleted, so the letter ends with either the whole new definition
  // or none, the earlier one being already gone.
  status = WriteDefinition(key, record);
  if (!NT_SUCCESS(status)) ZwDeleteKey(key);  // gone once closed
  KsCloseHandle(&key);
  return status;
}

// On success the caller owns *list and frees it with KsRelease. An auto key with no definitions
// yields a 4-byte list holding count 0.
NTSTATUS AutoVolumeReadAll(HANDLE autoKey, std::uint8_t** list, std::uint32_t* size) {
  if (!autoKey || !list || !size) return STATUS_INVALID_PARAMETER;
  *list = nullptr;
  *size = 0;
  Gathered g;
  g.list = static_cast<std::uint8_t*>(KsAllocate(4, kAutoTag));
  if (!g.list) return STATUS_INSUFFICIENT_RESOURCES;
  le::Put32(g.list, 0);
  g.size = 4;
  NTSTATUS status = KsRegWalkSubkeys(autoKey, 0, GatherDefinition, &g);
  // A failure of the walk itself takes precedence over one the callback recorded.
  if (NT_SUCCESS(status)) status = g.status;
  if (!NT_SUCCESS(status)) {
    KsRelease(&g.list);
    return status;
  }
  *list = g.list;
  *size = g.size;
  return STATUS_SUCCESS;
}

NTSTATUS AutoVolumeGetAll(HANDLE autoKey, std::uint8_t* reply, std::uint32_t replyLength, std::uint64_t* information) {
  std::uint8_t* list = nullptr;
  std::uint32_t size = 0;
  NTSTATUS status = AutoVolumeReadAll(autoKey, &list, &size);
  if (!NT_SUCCESS(status)) return status;
  // A zero length asks only for the size: information gets it and the call succeeds without
  // copying. For example records of 150 and 200 bytes need 4 + 350 = 354 bytes.
  if (replyLength == 0) {
    *information = size;
  } else if (replyLength < size) {
    status = STATUS_BUFFER_TOO_SMALL;
  } else if (!reply) {
    status = STATUS_INVALID_USER_BUFFER;
  } else {
    std::memcpy(reply, list, size);
    *information = size;
  }
  KsRelease(&list);
  return status;
}

NTSTATUS AutoVolumeDelete(HANDLE autoKey, std::uint16_t letter) {
  if (!autoKey) return STATUS_INVALID_PARAMETER;
  // Definitions are only ever stored under letters: any other name has none.
  if (!IsLetter(letter)) return STATUS_SUCCESS;
  // SubkeyName upper-cases the letter, so deleting 'k' removes "K:".
  SubkeyName name(letter);
  return KsRegDeleteKey(autoKey, &name.name);
}

NTSTATUS AutoVolumeDeleteAll(HANDLE autoKey) {
  if (!autoKey) return STATUS_INVALID_PARAMETER;
  NTSTATUS firstFailure = STATUS_SUCCESS;
  // A failure of the walk wins; otherwise the first failed deletion, if there was one, is
  // returned.
  const NTSTATUS status = KsRegWalkSubkeys(autoKey, 0, DeleteDefinitionKey, &firstFailure);
  return NT_SUCCESS(status) ? firstFailure : status;
}

void AutoVolumeConvertLegacy(HANDLE autoKey) {
  if (autoKey) KsRegDeleteValuesIf(autoKey, ConvertLegacyValue, autoKey);
}
