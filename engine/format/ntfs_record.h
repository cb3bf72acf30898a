// Generic writers of NTFS on-disk structures: MFT record header, resident and
// non-resident attributes, $STANDARD_INFORMATION and $FILE_NAME values, index entries
// and the update sequence. Each composes into a caller's buffer field by field.
#pragma once

#include <cstdint>
#include <string_view>

constexpr std::uint32_t kNtfsRecordBytes = 1024;
constexpr std::uint32_t kNtfsIndexBlockBytes = 4096;

constexpr std::uint32_t kAttrStandardInformation = 0x10;
constexpr std::uint32_t kAttrFileName = 0x30;
constexpr std::uint32_t kAttrObjectId = 0x40;
constexpr std::uint32_t kAttrSecurityDescriptor = 0x50;
constexpr std::uint32_t kAttrVolumeName = 0x60;
constexpr std::uint32_t kAttrVolumeInformation = 0x70;
constexpr std::uint32_t kAttrData = 0x80;
constexpr std::uint32_t kAttrIndexRoot = 0x90;
constexpr std::uint32_t kAttrIndexAllocation = 0xA0;
constexpr std::uint32_t kAttrBitmap = 0xB0;

constexpr std::uint64_t NtfsFileReference(std::uint64_t record, std::uint16_t sequence) {
  return record | static_cast<std::uint64_t>(sequence) << 48;
}

constexpr std::uint32_t NtfsAlign8(std::uint32_t value) { return (value + 7) & ~7u; }

// Saves the last two bytes of every 512-byte stride into the update sequence array at
// arrayOffset and replaces them by the update sequence number 1.
void NtfsApplyUpdateSequence(std::uint8_t* block, std::uint32_t size, std::uint16_t arrayOffset);

// A run of clusters; a sparse run has no clusters behind it.
struct NtfsRun {
  std::uint64_t FirstCluster;
  std::uint64_t Clusters;
  bool Sparse;
};

// Writes the mapping pairs of one run and the terminating zero; returns the bytes used.
std::uint32_t NtfsPutRunList(std::uint8_t* at, const NtfsRun& run);
std::uint32_t NtfsRunListSize(const NtfsRun& run);

// The $FILE_NAME value of a system file, also used as its key in directory indexes.
struct NtfsFileName {
  std::uint64_t Parent;  // file reference
  std::uint64_t Allocated;
  std::uint64_t Real;
  std::uint32_t Flags;
  std::u16string_view Name;
  std::uint32_t Size() const { return 66 + 2 * static_cast<std::uint32_t>(Name.size()); }
};
void NtfsPutFileName(std::uint8_t* at, const NtfsFileName& name, std::uint64_t time);

// The 48-byte form without, or the 72-byte form with a security id.
constexpr std::uint32_t kNtfsNoSecurityId = 0;
std::uint32_t NtfsStandardInformationSize(std::uint32_t securityId);
void NtfsPutStandardInformation(std::uint8_t* at, std::uint64_t time, std::uint32_t attributes,
                                std::uint32_t securityId);

// One MFT record composed in a kNtfsRecordBytes buffer.
class NtfsRecord {
 public:
  explicit NtfsRecord(std::uint8_t* buffer) : buffer_(buffer) {}

  // Clears the buffer and writes the header; recordNumber is the value of the record
  // number field.
  void Begin(std::uint32_t recordNumber, std::uint16_t sequence, std::uint16_t links, std::uint16_t flags,
             std::uint16_t nextInstance);
  // Appends a resident attribute and returns its (zeroed) value.
  std::uint8_t* AddResident(std::uint32_t type, std::u16string_view name, std::uint16_t instance,
                            std::uint32_t valueLength, bool indexed = false);
  // Appends a non-resident attribute holding one run.
  void AddNonResident(std::uint32_t type, std::u16string_view name, std::uint16_t instance, const NtfsRun& run,
                      std::uint64_t allocated, std::uint64_t real, std::uint64_t initialized);
  // Writes the end marker and the bytes in use, then applies the update sequence.
  void Finish();

  std::uint8_t* Bytes() const { return buffer_; }

 private:
  std::uint8_t* AddHeader(std::uint32_t type, std::u16string_view name, std::uint16_t instance, bool nonResident,
                          std::uint32_t length, std::uint32_t nameOffset);

  std::uint8_t* buffer_;
  std::uint32_t next_ = 0;  // offset of the next attribute
};

// Index entries composed one after the other at a cursor; used for index roots and
// index blocks.
class NtfsIndexEntries {
 public:
  explicit NtfsIndexEntries(std::uint8_t* at) : at_(at) {}

  // A directory entry: file reference, the file's $FILE_NAME value as key.
  void AddFile(std::uint64_t fileReference, const NtfsFileName& name, std::uint64_t time);
  // A view entry: key, then data at dataOffset; tail is the 32-bit value written right
  // after the data; entryLength is the whole entry.
  void AddView(const std::uint8_t* key, std::uint16_t keyLength, const std::uint8_t* data,
               std::uint16_t dataLength, std::uint32_t tail, std::uint16_t entryLength);
  // The last entry: 16 bytes, or 24 with the VCN of a subnode.
  void AddLast();
  void AddLastWithSubnode(std::uint64_t vcn);

  std::uint32_t Size() const { return used_; }

 private:
  std::uint8_t* at_;
  std::uint32_t used_ = 0;
};

// Index root value header: indexed attribute type, collation, block size, block units,
// then the node header over `entriesSize` bytes of entries. Returns where entries go.
constexpr std::uint32_t kNtfsIndexRootHeader = 32;
std::uint8_t* NtfsPutIndexRootHeader(std::uint8_t* value, std::uint32_t indexedType, std::uint32_t collation,
                                     std::uint8_t blockUnits, std::uint32_t entriesSize, std::uint8_t flags);
