/*
 * Composes NTFS on-disk structures field by field into caller buffers, writing multi-byte fields
 * little-endian. An MFT record is built by Begin, then AddResident and AddNonResident calls that
 * each append at next_ where the previous attribute ended, then Finish. Finish must come last,
 * because the update sequence it applies saves and overwrites the tail of each 512-byte stride.
 * NtfsIndexEntries appends directory or view entries at a cursor, and its Size gives the entries
 * total that NtfsPutIndexRootHeader records. Callers must size every buffer for what they append.
 */
#include "engine/format/ntfs_record.h"

#include <cstring>

#include "platform/kernel/le.h"

namespace {

constexpr std::uint16_t kUpdateSequenceNumber = 1;
constexpr std::uint16_t kRecordArrayOffset = 48;
constexpr std::uint16_t kFirstAttribute = 56;
constexpr std::uint32_t kEndMarker = 0xFFFFFFFF;
constexpr std::uint32_t kResidentHeader = 24;
constexpr std::uint32_t kNonResidentHeader = 64;
constexpr std::uint8_t kNamespaceWin32AndDos = 3;

// Fewest little-endian two's-complement bytes that hold a non-negative value.
std::uint32_t SignedBytes(std::uint64_t value) {
  // Stops at the smallest n with value < 2^(8n-1), so the top bit of the highest byte stays clear:
  // 127 needs 1 byte, 128 needs 2, and 0 needs 1.
  std::uint32_t bytes = 1;
  while (bytes < 8 && value >= (1ull << (8 * bytes - 1))) ++bytes;
  return bytes;
}

void PutName(std::uint8_t* at, std::u16string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) le::Put16(at + 2 * i, name[i]);
}

std::uint32_t NameBytes(std::u16string_view name) { return 2 * static_cast<std::uint32_t>(name.size()); }

}  // namespace

// Word 0 of the array gets the sequence number and word k the saved tail of stride k. A 1024-byte
// record has tails at 510 and 1022 and uses 6 array bytes, matching the count of 3 that Begin
// writes. A 4096-byte block uses 18.
void NtfsApplyUpdateSequence(std::uint8_t* block, std::uint32_t size, std::uint16_t arrayOffset) {
  std::uint8_t* array = block + arrayOffset;
  le::Put16(array, kUpdateSequenceNumber);
  for (std::uint32_t stride = 1; stride <= size / 512; ++stride) {
    std::uint8_t* tail = block + 512 * stride - 2;
    array[2 * stride] = tail[0];
    array[2 * stride + 1] = tail[1];
    le::Put16(tail, kUpdateSequenceNumber);
  }
}

std::uint32_t NtfsRunListSize(const NtfsRun& run) {
  // Header byte, length bytes, offset bytes (none when sparse) and the closing zero: a run of 512
  // clusters at cluster 39 takes 1 + 2 + 1 + 1 = 5 bytes.
  const std::uint32_t offsetBytes = run.Sparse ? 0 : SignedBytes(run.FirstCluster);
  return 1 + SignedBytes(run.Clusters) + offsetBytes + 1;
}

std::uint32_t NtfsPutRunList(std::uint8_t* at, const NtfsRun& run) {
  const std::uint32_t lengthBytes = SignedBytes(run.Clusters);
  // A run starting at cluster 0 still needs one byte: no offset bytes would mean sparse.
  const std::uint32_t offsetBytes = run.Sparse ? 0 : SignedBytes(run.FirstCluster);
  // The high nibble counts offset bytes and the low nibble length bytes. For the run above the
  // bytes are 12 00 02 27 00, each value least significant byte first.
  at[0] = static_cast<std::uint8_t>(offsetBytes << 4 | lengthBytes);
  std::uint32_t used = 1;
  for (std::uint32_t i = 0; i < lengthBytes; ++i) at[used++] = static_cast<std::uint8_t>(run.Clusters >> (8 * i));
  for (std::uint32_t i = 0; i < offsetBytes; ++i) at[used++] = static_cast<std::uint8_t>(run.FirstCluster >> (8 * i));
  at[used++] = 0;
  return used;
}

void NtfsPutFileName(std::uint8_t* at, const NtfsFileName& name, std::uint64_t time) {
  le::Put64(at + 0, name.Parent);
  le::Put64(at + 8, time);   // created
  le::Put64(at + 16, time);  // modified
  le::Put64(at + 24, time);  // record changed
  le::Put64(at + 32, time);  // accessed
  le::Put64(at + 40, name.Allocated);
  le::Put64(at + 48, name.Real);
  le::Put32(at + 56, name.Flags);
  le::Put32(at + 60, 0);  // no extended attributes or reparse tag
  at[64] = static_cast<std::uint8_t>(name.Name.size());
  at[65] = kNamespaceWin32AndDos;
  PutName(at + 66, name.Name);
}

std::uint32_t NtfsStandardInformationSize(std::uint32_t securityId) {
  return securityId == kNtfsNoSecurityId ? 48 : 72;
}

void NtfsPutStandardInformation(std::uint8_t* at, std::uint64_t time, std::uint32_t attributes,
                                std::uint32_t securityId) {
  // Clears exactly the form that will be written, so the caller must provide 48 bytes without a
  // security id or 72 with one; fields not set stay zero.
  std::memset(at, 0, NtfsStandardInformationSize(securityId));
  le::Put64(at + 0, time);
  le::Put64(at + 8, time);
  le::Put64(at + 16, time);
  le::Put64(at + 24, time);
  le::Put32(at + 32, attributes);
  // Maximum versions, version, class id stay 0.
  if (securityId == kNtfsNoSecurityId) return;
  le::Put32(at + 48, 0);  // owner id
  le::Put32(at + 52, securityId);
  le::Put64(at + 56, 0);  // quota charged
  le::Put64(at + 64, 0);  // update sequence number
}

// The update sequence array at 48 holds one number plus one word per 512-byte stride, 3 words in
// all, so the first attribute fits at 56, the first 8-aligned offset after byte 54. Bytes in use
// are left for Finish, and resetting next_ lets one object compose several records in turn.
void NtfsRecord::Begin(std::uint32_t recordNumber, std::uint16_t sequence, std::uint16_t links,
                       std::uint16_t flags, std::uint16_t nextInstance) {
  std::memset(buffer_, 0, kNtfsRecordBytes);
  std::memcpy(buffer_, "FILE", 4);
  le::Put16(buffer_ + 4, kRecordArrayOffset);
  le::Put16(buffer_ + 6, kNtfsRecordBytes / 512 + 1);
  le::Put64(buffer_ + 8, 0);  // log sequence number
  le::Put16(buffer_ + 16, sequence);
  le::Put16(buffer_ + 18, links);
  le::Put16(buffer_ + 20, kFirstAttribute);
  le::Put16(buffer_ + 22, flags);
  le::Put32(buffer_ + 28, kNtfsRecordBytes);
  le::Put64(buffer_ + 32, 0);  // base record
  le::Put16(buffer_ + 40, nextInstance);
  le::Put32(buffer_ + 44, recordNumber);
  next_ = kFirstAttribute;
}

// Callers pass a length already rounded to 8, so next_ and every later attribute stay 8-aligned.
// The name goes right after the fixed header, before the value or run list.
std::uint8_t* NtfsRecord::AddHeader(std::uint32_t type, std::u16string_view name, std::uint16_t instance,
                                    bool nonResident, std::uint32_t length, std::uint32_t nameOffset) {
  std::uint8_t* attribute = buffer_ + next_;
  le::Put32(attribute + 0, type);
  le::Put32(attribute + 4, length);
  attribute[8] = nonResident ? 1 : 0;
  attribute[9] = static_cast<std::uint8_t>(name.size());
  le::Put16(attribute + 10, static_cast<std::uint16_t>(nameOffset));
  le::Put16(attribute + 12, 0);  // neither compressed nor sparse
  le::Put16(attribute + 14, instance);
  PutName(attribute + nameOffset, name);
  next_ += length;
  return attribute;
}

std::uint8_t* NtfsRecord::AddResident(std::uint32_t type, std::u16string_view name, std::uint16_t instance,
                                      std::uint32_t valueLength, bool indexed) {
  // Unnamed, the value starts at 24; a four-character name moves it to 32. Unnamed, a 72-byte
  // value gives length 96 and a 74-byte file name gives 104.
  const std::uint32_t valueOffset = NtfsAlign8(kResidentHeader + NameBytes(name));
  const std::uint32_t length = NtfsAlign8(valueOffset + valueLength);
  std::uint8_t* attribute = AddHeader(type, name, instance, false, length, kResidentHeader);
  le::Put32(attribute + 16, valueLength);
  le::Put16(attribute + 20, static_cast<std::uint16_t>(valueOffset));
  attribute[22] = indexed ? 1 : 0;
  return attribute + valueOffset;
}

void NtfsRecord::AddNonResident(std::uint32_t type, std::u16string_view name, std::uint16_t instance,
                                const NtfsRun& run, std::uint64_t allocated, std::uint64_t real,
                                std::uint64_t initialized) {
  // A four-character name moves the run list from 64 to 72; the 5-byte run list above then gives
  // length 72 unnamed or 80 named.
  const std::uint32_t runsOffset = NtfsAlign8(kNonResidentHeader + NameBytes(name));
  const std::uint32_t length = NtfsAlign8(runsOffset + NtfsRunListSize(run));
  std::uint8_t* attribute = AddHeader(type, name, instance, true, length, kNonResidentHeader);
  le::Put64(attribute + 16, 0);                 // first VCN
  le::Put64(attribute + 24, run.Clusters - 1);  // last VCN
  le::Put16(attribute + 32, static_cast<std::uint16_t>(runsOffset));
  le::Put16(attribute + 34, 0);  // compression unit
  le::Put64(attribute + 40, allocated);
  le::Put64(attribute + 48, real);
  le::Put64(attribute + 56, initialized);
  NtfsPutRunList(attribute + runsOffset, run);
}

// Bytes in use cover the 4-byte end marker, rounded to 8: with next_ at 152 this is 160. The
// update sequence runs last because it saves and replaces bytes 510-511 and 1022-1023.
void NtfsRecord::Finish() {
  le::Put32(buffer_ + next_, kEndMarker);
  le::Put32(buffer_ + 24, NtfsAlign8(next_ + 4));
  NtfsApplyUpdateSequence(buffer_, kNtfsRecordBytes, kRecordArrayOffset);
}

void NtfsIndexEntries::AddFile(std::uint64_t fileReference, const NtfsFileName& name, std::uint64_t time) {
  std::uint8_t* entry = at_ + used_;
  const std::uint32_t keyLength = name.Size();
  const std::uint32_t length = 16 + NtfsAlign8(keyLength);
  std::memset(entry, 0, length);
  le::Put64(entry + 0, fileReference);
  le::Put16(entry + 8, static_cast<std::uint16_t>(length));
  le::Put16(entry + 10, static_cast<std::uint16_t>(keyLength));
  le::Put16(entry + 12, 0);
  NtfsPutFileName(entry + 16, name, time);
  used_ += length;
}

void NtfsIndexEntries::AddView(const std::uint8_t* key, std::uint16_t keyLength, const std::uint8_t* data,
                               std::uint16_t dataLength, std::uint32_t tail, std::uint16_t entryLength) {
  std::uint8_t* entry = at_ + used_;
  // Data follows the key directly. Offsets 0 and 2, where AddFile puts the file reference, hold
  // the data offset and length instead. The tail is written only when its 4 bytes fit inside
  // entryLength.
  const std::uint16_t dataOffset = static_cast<std::uint16_t>(16 + keyLength);
  std::memset(entry, 0, entryLength);
  le::Put16(entry + 0, dataOffset);
  le::Put16(entry + 2, dataLength);
  le::Put16(entry + 8, entryLength);
  le::Put16(entry + 10, keyLength);
  le::Put16(entry + 12, 0);
  std::memcpy(entry + 16, key, keyLength);
  std::memcpy(entry + dataOffset, data, dataLength);
  if (dataOffset + dataLength + 4u <= entryLength) le::Put32(entry + dataOffset + dataLength, tail);
  used_ += entryLength;
}

void NtfsIndexEntries::AddLast() {
  std::uint8_t* entry = at_ + used_;
  std::memset(entry, 0, 16);
  le::Put16(entry + 8, 16);
  // Flag 2 marks the last entry, which carries no key; AddLastWithSubnode sets 3 and puts the
  // subnode VCN in the final 8 bytes.
  le::Put16(entry + 12, 2);
  used_ += 16;
}

void NtfsIndexEntries::AddLastWithSubnode(std::uint64_t vcn) {
  std::uint8_t* entry = at_ + used_;
  std::memset(entry, 0, 24);
  le::Put16(entry + 8, 24);
  le::Put16(entry + 12, 3);
  le::Put64(entry + 16, vcn);
  used_ += 24;
}

// The 16-byte root header and the 16-byte node header make up kNtfsIndexRootHeader. Bytes in use
// and bytes allocated both equal 16 + entriesSize, so a root holding only AddLast's entry reports
// 32. entriesSize must be known beforehand, e.g. from NtfsIndexEntries::Size over entries written
// at value + 32.
std::uint8_t* NtfsPutIndexRootHeader(std::uint8_t* value, std::uint32_t indexedType, std::uint32_t collation,
                                     std::uint8_t blockUnits, std::uint32_t entriesSize, std::uint8_t flags) {
  le::Put32(value + 0, indexedType);
  le::Put32(value + 4, collation);
  le::Put32(value + 8, kNtfsIndexBlockBytes);
  value[12] = blockUnits;
  std::uint8_t* node = value + 16;
  le::Put32(node + 0, 16);  // entries follow the node header
  le::Put32(node + 4, 16 + entriesSize);
  le::Put32(node + 8, 16 + entriesSize);
  node[12] = flags;
  return node + 16;
}
