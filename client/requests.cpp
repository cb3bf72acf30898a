/*
 * Serialises engine requests into little-endian byte buffers and reads engine replies back into
 * the public records. Each builder starts from a zero-filled fixed header sized by a protocol
 * constant or a literal, writes fields at fixed offsets, then appends the variable text in the
 * order the header lists its lengths. Several builders end with two zero bytes after the text.
 * Boot-time volume records are written by AutoVolumeRecord and read back by the AutoVolume
 * accessors. The accessors find the label, image path and folders by adding up the lengths stored
 * at offsets 26, 28 and 30, so the writer and the readers must keep that layout in step.
 */
#include "client/requests.h"

#include <cstdlib>
#include <cstring>

#include "platform/kernel/le.h"
#include "engine/protocol.h"

namespace mvol {
namespace {

// Nothing is inserted when size is 0, so a null pointer with a zero size is accepted.
void Append(Bytes& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (size) out.insert(out.end(), bytes, bytes + size);
}

// Each UTF-16 unit is written low byte first, matching the little-endian header fields; no
// terminator is added here.
void AppendUtf16(Bytes& out, const char16_t* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(static_cast<std::uint8_t>(text[i]));
    out.push_back(static_cast<std::uint8_t>(text[i] >> 8));
  }
}

// Lengths are stored in bytes and cut to 16 bits: 40000 characters of width 2 give 80000, which is
// stored as 14464.
std::uint16_t ByteLength16(std::size_t characters, std::size_t width) {
  return static_cast<std::uint16_t>(characters * width);
}

}  // namespace

std::size_t Length(const char16_t* text) { return text ? std::char_traits<char16_t>::length(text) : 0; }
std::size_t Length(const char* text) { return text ? std::strlen(text) : 0; }

bool NormalisePath(const char16_t* path, std::u16string* normalised) {
  if (!path || !*path) return false;
  *normalised = path[0] == u'\\' ? std::u16string(path) : u"\\??\\" + std::u16string(path);
  return true;
}

Bytes CreateImageInput(std::uint32_t algId, std::uint8_t imageKind, std::uint64_t imageSize, bool overwrite,
                       std::uint32_t fileSystem, const std::u16string& path, const char16_t* password,
                       const char* label) {
  const std::size_t passwordLength = Length(password);
  const std::size_t labelLength = Length(label);
  Bytes out(VV_CREATE_IMAGE_INPUT_SIZE);
  le::Put32(&out[0], algId);
  out[4] = imageKind;
  // The password's byte count is two bytes per UTF-16 unit; the label's count further down is one
  // byte per char.
  le::Put16(&out[5], ByteLength16(passwordLength, 2));
  le::Put64(&out[7], imageSize);
  out[15] = overwrite ? 1 : 0;
  le::Put32(&out[16], fileSystem);
  le::Put16(&out[20], ByteLength16(labelLength, 1));
  le::Put16(&out[22], ByteLength16(path.size(), 2));
  // Path, password and label follow the header in that order, the same order as their length
  // fields.
  AppendUtf16(out, path.data(), path.size());
  AppendUtf16(out, password, passwordLength);
  Append(out, label, labelLength);
  return out;
}

Bytes MountImageInput(std::uint32_t flags, const std::u16string& path, const char16_t* password) {
  const std::size_t passwordLength = Length(password);
  // The 8-byte header holds the flags, the password byte count and the path byte count; the text
  // follows, then a two-byte zero.
  Bytes out(8);
  le::Put32(&out[0], flags);
  le::Put16(&out[4], ByteLength16(passwordLength, 2));
  le::Put16(&out[6], ByteLength16(path.size(), 2));
  AppendUtf16(out, path.data(), path.size());
  AppendUtf16(out, password, passwordLength);
  out.push_back(0);
  out.push_back(0);
  return out;
}

Bytes CreateMemoryVolumeInput(std::uint32_t algId, std::uint64_t size, std::uint32_t flags, std::uint32_t numaNode,
                              std::uint32_t fileSystem, std::uint32_t formatFlags, const std::u16string& path,
                              const char16_t* password, const char* label) {
  const std::size_t passwordLength = Length(password);
  const std::size_t labelLength = Length(label);
  Bytes out(VV_CREATE_MEMORY_VOLUME_INPUT_SIZE - 2);
  le::Put32(&out[0], algId);
  le::Put64(&out[4], size);
  le::Put32(&out[12], flags);
  le::Put32(&out[16], numaNode);
  le::Put32(&out[20], fileSystem);
  le::Put32(&out[24], formatFlags);
  le::Put16(&out[28], ByteLength16(labelLength, 1));
  le::Put16(&out[30], ByteLength16(passwordLength, 2));
  le::Put16(&out[32], ByteLength16(path.size(), 2));
  AppendUtf16(out, path.data(), path.size());
  AppendUtf16(out, password, passwordLength);
  Append(out, label, labelLength);
  out.push_back(0);
  out.push_back(0);
  return out;
}

Bytes UnmountInput(std::uint64_t handle, bool force, bool wipe) {
  Bytes out(VV_UNMOUNT_INPUT_SIZE);
  le::Put64(&out[0], handle);
  out[8] = force ? 1 : 0;
  out[9] = wipe ? 1 : 0;
  return out;
}

Bytes SaveImageInput(std::uint64_t handle, std::uint32_t flags, const std::u16string& path) {
  Bytes out(14);
  le::Put64(&out[0], handle);
  le::Put32(&out[8], flags);
  le::Put16(&out[12], ByteLength16(path.size(), 2));
  AppendUtf16(out, path.data(), path.size());
  out.push_back(0);
  out.push_back(0);
  return out;
}

Bytes HandleInput(std::uint64_t handle) {
  Bytes out(MASKED_HANDLE_SIZE);
  le::Put64(&out[0], handle);
  return out;
}

Bytes HandleValuesInput(std::uint64_t handle, std::uint32_t first, std::uint32_t second) {
  Bytes out(16);
  le::Put64(&out[0], handle);
  le::Put32(&out[8], first);
  le::Put32(&out[12], second);
  return out;
}

Bytes FormatInput(std::uint64_t handle, std::int32_t partition, std::uint32_t formatFlags, std::uint32_t fileSystem,
                  const char* label) {
  const std::size_t labelLength = Length(label);
  Bytes out(VV_FORMAT_INPUT_SIZE);
  le::Put32(&out[0], formatFlags);
  le::Put64(&out[4], handle);
  le::Put32(&out[12], fileSystem);
  le::Put16(&out[16], ByteLength16(labelLength, 1));
  // A negative partition is stored as its two's-complement bit pattern, so -1 becomes 0xFFFFFFFF.
  le::Put32(&out[18], static_cast<std::uint32_t>(partition));
  Append(out, label, labelLength);
  return out;
}

Bytes LinkInput(const LinkRequest& r) {
  Bytes out(VV_LINK_INPUT_SIZE);
  le::Put16(&out[0], r.letter);
  le::Put64(&out[2], r.logonId);
  out[10] = r.sessionOnly ? 1 : 0;
  le::Put32(&out[11], r.operation);
  le::Put64(&out[15], r.handle);
  le::Put32(&out[23], static_cast<std::uint32_t>(r.partition));
  out[27] = r.additionalCount;
  // At most 26 extra letters are written, from offset 28 on, while the count byte at 27 keeps the
  // caller's value even when it is larger.
  for (std::uint8_t i = 0; i < r.additionalCount && i < 26; ++i) le::Put16(&out[28 + 2 * i], r.additionalLetters[i]);
  return out;
}

// The status is read from offset 0, the 64-bit handle from 4 and the image-open result from 12, so
// the reply must hold at least 16 bytes.
void ReadMountInformation(const std::uint8_t* reply, VV_MOUNT_INFORMATION* information) {
  information->Status = le::Get32(reply);
  information->VolumeHandle = le::Get64(reply + 4);
  information->OpenImageResult = le::Get32(reply + 12);
}

void ReadVolumeQuery(const std::uint8_t* reply, std::uint64_t handle, VV_VOLUME_INFORMATION* information) {
  information->Handle = handle;
  information->State = le::Get32(reply + 0);
  information->Properties = le::Get32(reply + 4);
  information->VolumeSize = le::Get64(reply + 8);
  information->Letter = le::Get16(reply + 16);
  information->AlgId = le::Get32(reply + 18);
  information->KeySize = le::Get32(reply + 22);
  information->BlockSize = le::Get32(reply + 26);
  information->SessionId = le::Get32(reply + 30);
  information->LogonId.LowPart = le::Get32(reply + 34);
  information->LogonId.HighPart = static_cast<std::int32_t>(le::Get32(reply + 38));
  information->SessionOnly = reply[42] ? 1 : 0;
  information->NumberOfPagingFiles = le::Get32(reply + 43);
  // A reply count above 26 is clamped to 26, so at most 26 letters are read, starting at offset
  // 48.
  const std::uint8_t count = reply[47] > 26 ? 26 : reply[47];
  information->NumberOfAdditionalLetters = count;
  for (std::uint8_t i = 0; i < count; ++i) information->AdditionalLetters[i] = le::Get16(reply + 48 + 2 * i);
}

char16_t* NameReplyToString(const std::uint8_t* reply, std::size_t length) {
  // A byte count larger than the bytes that follow it is cut down to them, and an odd count drops
  // its last byte. For example, length 7 with a count of 10 gives 5 bytes and so 2 characters.
  if (length < 2) return nullptr;
  std::size_t bytes = le::Get16(reply);
  if (bytes > length - 2) bytes = length - 2;
  const std::size_t characters = bytes / 2;
  // calloc zero-fills the buffer, so the extra unit ends the text; the result comes from calloc
  // and is released with free.
  auto* text = static_cast<char16_t*>(std::calloc(characters + 1, sizeof(char16_t)));
  if (!text) return nullptr;
  for (std::size_t i = 0; i < characters; ++i) text[i] = le::Get16(reply + 2 + 2 * i);
  return text;
}

namespace {

// "\data" is accepted, while "\\server", "data" and "\" are rejected.
bool FolderIsValid(const char16_t* folder) {
  return folder && Length(folder) >= 2 && folder[0] == u'\\' && folder[1] != u'\\';
}

}  // namespace

// Every folder is checked before anything is written, so a false result leaves *record unchanged;
// a nonzero folderCount with null folders also returns false.
bool AutoVolumeRecord(const AutoVolumeDefinition& d, Bytes* record) {
  std::size_t foldersSize = 0;
  for (std::uint32_t i = 0; i < d.folderCount; ++i) {
    if (!d.folders || !FolderIsValid(d.folders[i])) return false;
    // Each folder takes a 2-byte length prefix plus its UTF-16 text: "\ab" has 3 characters, which
    // gives 2*3+2 = 8 bytes.
    foldersSize += 2 * Length(d.folders[i]) + 2;
  }
  std::u16string path;
  // A missing or empty image path leaves path empty, which stores an image-path length of 0.
  if (d.imagePath && *d.imagePath) NormalisePath(d.imagePath, &path);
  const std::size_t labelLength = Length(d.label);
  Bytes& out = *record;
  out.assign(VV_AUTO_VOLUME_DATA_SIZE, 0);
  le::Put16(&out[0], d.letter);
  le::Put32(&out[2], d.mountFlags);
  le::Put32(&out[6], d.numaNode);
  le::Put32(&out[10], d.properties);
  le::Put64(&out[14], d.volumeSize);
  le::Put32(&out[22], d.fileSystem);
  le::Put16(&out[26], static_cast<std::uint16_t>(labelLength));
  le::Put16(&out[28], static_cast<std::uint16_t>(2 * path.size()));
  // This 32-bit total covers every folder's prefix and text together, as added up in the check
  // loop above.
  le::Put32(&out[30], static_cast<std::uint32_t>(foldersSize));
  le::Put32(&out[34], d.flushFlags);
  le::Put32(&out[38], d.flushPeriod);
  out[42] = d.additionalCount;
  // As with links, at most 26 extra letters are written, from offset 43 on.
  for (std::uint8_t i = 0; i < d.additionalCount && i < 26; ++i) le::Put16(&out[43 + 2 * i], d.additionalLetters[i]);
  // The label, the image path and then the folders must stay in this order, because the accessors
  // below find each part from the lengths of the parts before it.
  Append(out, d.label, labelLength);
  AppendUtf16(out, path.data(), path.size());
  for (std::uint32_t i = 0; i < d.folderCount; ++i) {
    const std::size_t length = Length(d.folders[i]);
    const std::size_t at = out.size();
    out.resize(at + 2);
    le::Put16(&out[at], static_cast<std::uint16_t>(2 * length));
    AppendUtf16(out, d.folders[i], length);
  }
  return true;
}

// The record's size is the fixed header plus the three stored lengths; a 4-byte label, a 20-byte
// path and 8 bytes of folders give the header plus 32.
std::uint32_t AutoVolumeSize(const std::uint8_t* record) {
  return VV_AUTO_VOLUME_DATA_SIZE + le::Get16(record + 26) + le::Get16(record + 28) + le::Get32(record + 30);
}

const std::uint8_t* AutoVolumeLabel(const std::uint8_t* record, std::uint16_t* length) {
  *length = le::Get16(record + 26);
  return record + VV_AUTO_VOLUME_DATA_SIZE;
}

const std::uint8_t* AutoVolumeImagePath(const std::uint8_t* record, std::uint16_t* length) {
  *length = le::Get16(record + 28);
  return record + VV_AUTO_VOLUME_DATA_SIZE + le::Get16(record + 26);
}

// The folders come after the label and the path, and each entry is a 16-bit byte count followed by
// that many bytes of UTF-16 text.
const std::uint8_t* AutoVolumeFolders(const std::uint8_t* record, std::uint32_t* length) {
  *length = le::Get32(record + 30);
  return record + VV_AUTO_VOLUME_DATA_SIZE + le::Get16(record + 26) + le::Get16(record + 28);
}

}  // namespace mvol
