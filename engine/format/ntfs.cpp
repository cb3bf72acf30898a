// BuildNtfs: an empty NTFS 3.1 volume. Every record and stream is composed field by
// field in a pool buffer, its update sequence applied there, and written whole; nothing
// is read back. What the builder does not write must read as zero.
#include "engine/format/builders.h"

#include <algorithm>
#include <cstring>

#include "engine/format/format_buffer.h"
#include "platform/kernel/le.h"
#include "engine/format/ntfs_content.h"
#include "engine/format/ntfs_layout.h"
#include "engine/format/ntfs_record.h"
#include "kernel-support/ks.h"
#include "platform/kernel/ke.h"

namespace {

// File attributes.
constexpr std::uint32_t kHiddenSystem = 0x06;
constexpr std::uint32_t kHiddenSystemArchive = 0x26;
constexpr std::uint32_t kDirectory = 0x10000000;
constexpr std::uint32_t kViewIndex = 0x20000000;

// Record flags.
constexpr std::uint16_t kInUse = 0x01;
constexpr std::uint16_t kIsDirectory = 0x02;
constexpr std::uint16_t kInExtend = 0x04;
constexpr std::uint16_t kIsViewIndex = 0x08;

// Collation rules.
constexpr std::uint32_t kCollateFileName = 0x01;
constexpr std::uint32_t kCollateUlong = 0x10;
constexpr std::uint32_t kCollateSid = 0x11;
constexpr std::uint32_t kCollateSecurityHash = 0x12;
constexpr std::uint32_t kCollateUlongs = 0x13;

// These ids appear both in standard information and as the keys of the $SDS, $SDH and $SII
// entries, so each pair must stay equal.
constexpr std::uint32_t kSecurityIdDefault = 0x100;
constexpr std::uint32_t kSecurityIdFull = 0x101;
// The second copy of the $SDS entries starts this many bytes into the stream, as written by
// WriteSecurityStreams.
constexpr std::uint32_t kSdsMirrorOffset = 0x40000;
// Recorded as the real size of the $SDS stream; the allocated size comes from the Sds area.
constexpr std::uint64_t kSdsBytes = 0x400FC;
constexpr std::uint64_t kQuotaChangeTime = 0x01CAA1F7DC63C300;
// One buffer for the up-case table, the index block, descriptors and the $LogFile fill.
constexpr std::uint32_t kWorkBytes = kNtfsUpcaseBytes;
constexpr std::uint32_t kFillChunk = kWorkBytes;

// Records 0 to 11 are the fixed system files, 12 to 23 are reserved, and 24 to 26 are the children
// of $Extend.
enum SystemRecord : std::uint32_t {
  kMft = 0, kMftMirr, kLogFile, kVolume, kAttrDef, kRoot, kBitmap, kBoot, kBadClus, kSecure, kUpCase, kExtend,
  kFirstReserved = 12, kQuota = 24, kObjId, kReparse
};

// Records 2 to 11 get their own number as sequence number; all others get 1. For example, kRoot
// (5) has sequence 5, while kMft and kQuota have 1.
constexpr std::uint16_t SequenceOf(std::uint32_t record) {
  return record >= kLogFile && record <= kExtend ? static_cast<std::uint16_t>(record) : 1;
}
// The reference every parent pointer and index entry uses, so it must match the sequence that
// BeginRecord writes.
constexpr std::uint64_t ReferenceOf(std::uint32_t record) { return NtfsFileReference(record, SequenceOf(record)); }

// Returns the first failing status from the enclosing function; the underscore keeps the local
// from clashing with a caller's status.
#define NTFS_RETURN_IF_FAILED(expression)      \
  do {                                         \
    const NTSTATUS status_ = (expression);     \
    if (!NT_SUCCESS(status_)) return status_;  \
  } while (false)

// Composes and writes every record and stream of the volume. The bitmap and mirror buffers collect
// state across the writers and are flushed only at the end of Run.
class NtfsBuilder {
 public:
  // One timestamp is taken here and reused, so every record and index entry carries the same time.
  // Each FormatBuffer starts zeroed.
  NtfsBuilder(const FormatTarget& target, const NtfsLayout& layout, const UNICODE_STRING& label)
      : target_(target),
        l_(layout),
        label_(label),
        time_(static_cast<std::uint64_t>(KeQuerySystemTime())),
        bitmap_(layout.BitmapBytes),
        record_(kNtfsRecordBytes),
        mirror_(layout.MirrorRecords * kNtfsRecordBytes),
        work_(kWorkBytes) {
    // Sixteen random bytes shared by $Volume's object id attribute and the $ObjId index key.
    for (int i = 0; i < 4; ++i) le::Put32(objectId_ + 4 * i, KsRandom());
  }

  // Every buffer is taken before the first write.
  bool Allocated() const { return bitmap_ && record_ && mirror_ && work_; }
  // Must run only after Allocated() returned true.
  NTSTATUS Run();

 private:
  // The offset is relative to the formatted range; the length is narrowed to the 32 bits the
  // target takes.
  NTSTATUS Write(std::uint64_t offset, const std::uint8_t* data, std::uint64_t length) const {
    return target_.Write(offset, data, static_cast<std::uint32_t>(length));
  }
  std::uint64_t AreaOffset(const NtfsArea& area) const { return l_.ClusterOffset(area.First); }

  void MarkClusters(const NtfsArea& area);
  NtfsFileName FileNameOf(std::uint32_t record) const;

  // Record composition.
  void BeginRecord(std::uint32_t record, std::uint16_t flags, std::uint16_t nextInstance);
  void AddStandardInformation(std::uint32_t attributes, std::uint32_t securityId);
  void AddFileName(std::uint32_t record, std::uint16_t instance);
  void AddArea(std::uint32_t type, std::u16string_view name, std::uint16_t instance, const NtfsArea& area,
               std::uint64_t real);
  void AddAreaWhole(std::uint32_t type, std::u16string_view name, std::uint16_t instance, const NtfsArea& area) {
    AddArea(type, name, instance, area, area.Bytes(l_.ClusterSize));
  }
  // Finishes the record in record_, writes it into the MFT and keeps the mirror's copy.
  NTSTATUS CommitRecord(std::uint32_t recordNumber);

  NTSTATUS WriteBootSectors();
  NTSTATUS WriteFreeRecords();
  NTSTATUS WriteMft();
  NTSTATUS WriteMftMirr();
  NTSTATUS WriteLogFileRecord();
  NTSTATUS WriteVolume();
  NTSTATUS WriteAttrDef();
  NTSTATUS WriteRoot();
  NTSTATUS WriteBitmapRecord();
  NTSTATUS WriteBootRecord();
  NTSTATUS WriteBadClus();
  NTSTATUS WriteSecure();
  NTSTATUS WriteUpCaseRecord();
  NTSTATUS WriteExtend();
  NTSTATUS WriteReserved(std::uint32_t record);
  NTSTATUS WriteQuota();
  NTSTATUS WriteObjId();
  NTSTATUS WriteReparse();
  NTSTATUS WriteUpCaseTable();
  NTSTATUS WriteRootIndexBlock();
  NTSTATUS WriteLogFileFill();
  NTSTATUS WriteSecurityStreams();

  const FormatTarget& target_;
  const NtfsLayout& l_;
  const UNICODE_STRING& label_;
  const std::uint64_t time_;
  std::uint8_t objectId_[16];
  FormatBuffer bitmap_;
  FormatBuffer record_;
  FormatBuffer mirror_;
  FormatBuffer work_;
  // Declared after record_, so record_ is already constructed when rec_ takes its pointer; moving
  // this member above record_ would hand it an unset pointer.
  NtfsRecord rec_{record_.data()};
};

// Sets one bit per cluster from area.First up to area.End(). For example, First 4 and End 7 set
// bits 4, 5 and 6, so byte 0 gains 0x70.
void NtfsBuilder::MarkClusters(const NtfsArea& area) {
  std::uint8_t* bits = bitmap_.data();
  for (std::uint64_t n = area.First; n < area.End(); ++n) bits[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
}

// Supplies the parent, the two sizes, the attributes and the name used both in a record's file
// name attribute and in its directory index entry. Records 24 to 26 have $Extend as parent; an
// unknown record number gives an empty entry.
NtfsFileName NtfsBuilder::FileNameOf(std::uint32_t record) const {
  const std::uint64_t root = ReferenceOf(kRoot);
  const std::uint64_t extend = ReferenceOf(kExtend);
  switch (record) {
    case kMft: return {root, l_.MftBytes, l_.MftBytes, kHiddenSystem, u"$MFT"};
    case kMftMirr: return {root, 4096, 4096, kHiddenSystem, u"$MFTMirr"};
    case kLogFile: {
      const std::uint64_t bytes = l_.LogFile.Bytes(l_.ClusterSize);
      return {root, bytes, bytes, kHiddenSystem, u"$LogFile"};
    }
    case kVolume: return {root, 0, 0, kHiddenSystem, u"$Volume"};
    case kAttrDef: return {root, 4096, kNtfsAttrDefBytes, kHiddenSystem, u"$AttrDef"};
    case kRoot: return {root, 0, 0, kDirectory | kHiddenSystemArchive, u"."};
    case kBitmap: return {root, 4096, l_.BitmapBytes, kHiddenSystem, u"$Bitmap"};
    case kBoot: return {root, 8192, 8192, kHiddenSystem, u"$Boot"};
    case kBadClus: return {root, 0, 0, kHiddenSystem, u"$BadClus"};
    case kSecure: return {root, 0, 0, kViewIndex | kHiddenSystem, u"$Secure"};
    case kUpCase: return {root, kNtfsUpcaseBytes, kNtfsUpcaseBytes, kHiddenSystem, u"$UpCase"};
    case kExtend: return {root, 0, 0, kDirectory | kHiddenSystem, u"$Extend"};
    case kQuota: return {extend, 0, 0, kViewIndex | kHiddenSystemArchive, u"$Quota"};
    case kObjId: return {extend, 0, 0, kViewIndex | kHiddenSystemArchive, u"$ObjId"};
    case kReparse: return {extend, 0, 0, kViewIndex | kHiddenSystemArchive, u"$Reparse"};
    default: return {0, 0, 0, 0, u""};
  }
}

// Every system record is begun with its SequenceOf value, matching the references ReferenceOf
// hands out.
void NtfsBuilder::BeginRecord(std::uint32_t record, std::uint16_t flags, std::uint16_t nextInstance) {
  rec_.Begin(record, SequenceOf(record), 1, flags, nextInstance);
}

void NtfsBuilder::AddStandardInformation(std::uint32_t attributes, std::uint32_t securityId) {
  std::uint8_t* value =
      rec_.AddResident(kAttrStandardInformation, u"", 0, NtfsStandardInformationSize(securityId));
  NtfsPutStandardInformation(value, time_, attributes, securityId);
}

void NtfsBuilder::AddFileName(std::uint32_t record, std::uint16_t instance) {
  const NtfsFileName name = FileNameOf(record);
  // The trailing true is passed only for file name attributes.
  std::uint8_t* value = rec_.AddResident(kAttrFileName, u"", instance, name.Size(), true);
  NtfsPutFileName(value, name, time_);
}

// Maps the area as one run and marks its clusters in the volume bitmap. Allocated size is the
// whole area while the real and initialized sizes are real.
void NtfsBuilder::AddArea(std::uint32_t type, std::u16string_view name, std::uint16_t instance,
                          const NtfsArea& area, std::uint64_t real) {
  rec_.AddNonResident(type, name, instance, NtfsRun{area.First, area.Clusters, false},
                      area.Bytes(l_.ClusterSize), real, real);
  MarkClusters(area);
}

// Only records below MirrorRecords are copied into the mirror image, after Finish so the copy
// carries the applied update sequence. The mirror itself is written once, at the end of Run.
NTSTATUS NtfsBuilder::CommitRecord(std::uint32_t recordNumber) {
  rec_.Finish();
  if (recordNumber < l_.MirrorRecords) {
    std::memcpy(mirror_.data() + kNtfsRecordBytes * recordNumber, record_.data(), kNtfsRecordBytes);
  }
  return Write(l_.RecordOffset(recordNumber), record_.data(), kNtfsRecordBytes);
}

// Builds the boot sector in work_ and writes it at the start, at the last sector of the volume,
// and possibly at the end of the range.
NTSTATUS NtfsBuilder::WriteBootSectors() {
  const std::uint32_t s = l_.SectorSize;
  std::uint8_t* boot = work_.data();
  std::memset(boot, 0, s);
  boot[0] = 0xEB;
  boot[1] = 0x52;
  boot[2] = 0x90;
  std::memcpy(boot + 3, "NTFS    ", 8);
  le::Put16(boot + 11, static_cast<std::uint16_t>(s));
  boot[13] = l_.SectorsPerCluster;
  boot[21] = 0xF8;  // media descriptor: fixed disk
  // The total-sectors field excludes one sector; the copy written at VolumeBytes - s below sits
  // there.
  le::Put64(boot + 40, l_.VolumeBytes / s - 1);
  le::Put64(boot + 48, l_.Mft.First);
  le::Put64(boot + 56, l_.Mirror.First);
  boot[64] = l_.ClustersPerFileRecord;
  boot[68] = l_.ClustersPerIndexBlock;
  le::Put64(boot + 72, 0x1122334455667788);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  if (s > 512) {
    boot[s - 2] = 0x55;
    boot[s - 1] = 0xAA;
  }
  NTFS_RETURN_IF_FAILED(Write(0, boot, s));
  NTFS_RETURN_IF_FAILED(Write(l_.VolumeBytes - s, boot, s));
  // Tools look for the backup in the last sector of the range; when the range is not a
  // whole number of clusters that sector lies past the volume's last cluster.
  if (l_.RangeBytes != l_.VolumeBytes) NTFS_RETURN_IF_FAILED(Write(l_.RangeBytes - s, boot, s));
  return STATUS_SUCCESS;
}

// Every record starts as a free one, update sequence applied like any other record, so
// that readers accept the records no file uses yet.
NTSTATUS NtfsBuilder::WriteFreeRecords() {
  // Every record of the MFT, the mirrored ones included, is first written as a free record. The
  // system writers then overwrite their own records, so this must run before them.
  for (std::uint64_t n = 0; n < l_.MftRecords; ++n) {
    // Free records take sequence 1 and no flags.
    rec_.Begin(static_cast<std::uint32_t>(n), 1, 0, 0, 0);
    NTFS_RETURN_IF_FAILED(CommitRecord(static_cast<std::uint32_t>(n)));
  }
  return STATUS_SUCCESS;
}

NTSTATUS NtfsBuilder::WriteMft() {
  BeginRecord(kMft, kInUse, 4);
  AddStandardInformation(kHiddenSystem, kSecurityIdDefault);
  AddFileName(kMft, 2);
  AddAreaWhole(kAttrData, u"", 1, l_.Mft);
  AddAreaWhole(kAttrBitmap, u"", 3, l_.MftBitmap);
  NTFS_RETURN_IF_FAILED(CommitRecord(kMft));
  // Records 0 to 15 and 24 to 26 are in use; the rest of the MFT bitmap stays zero.
  std::uint8_t bits[4];
  // One 32-bit little-endian word covers records 0 to 31; only these four bytes are written.
  le::Put32(bits, 0x0700FFFF);
  return Write(AreaOffset(l_.MftBitmap), bits, sizeof bits);
}

NTSTATUS NtfsBuilder::WriteMftMirr() {
  BeginRecord(kMftMirr, kInUse, 3);
  AddStandardInformation(kHiddenSystem, kSecurityIdDefault);
  AddFileName(kMftMirr, 2);
  AddAreaWhole(kAttrData, u"", 1, l_.Mirror);
  return CommitRecord(kMftMirr);
}

NTSTATUS NtfsBuilder::WriteLogFileRecord() {
  BeginRecord(kLogFile, kInUse, 3);
  AddStandardInformation(kHiddenSystem, kSecurityIdDefault);
  AddFileName(kLogFile, 2);
  AddAreaWhole(kAttrData, u"", 1, l_.LogFile);
  return CommitRecord(kLogFile);
}

NTSTATUS NtfsBuilder::WriteVolume() {
  BeginRecord(kVolume, kInUse, 7);
  AddStandardInformation(kHiddenSystem, kNtfsNoSecurityId);
  AddFileName(kVolume, 1);
  std::memcpy(rec_.AddResident(kAttrObjectId, u"", 6, sizeof objectId_), objectId_, sizeof objectId_);
  std::uint8_t descriptor[128];
  const std::uint32_t descriptorSize = NtfsBuildDescriptor(NtfsDescriptor::Volume, descriptor);
  std::memcpy(rec_.AddResident(kAttrSecurityDescriptor, u"", 2, descriptorSize), descriptor, descriptorSize);
  std::uint8_t* name = rec_.AddResident(kAttrVolumeName, u"", 4, label_.Length);
  // Copies the UTF-16 label unit by unit so it lands little-endian on any host; an empty label
  // gives an empty volume name attribute.
  for (std::uint32_t i = 0; i < label_.Length / 2u; ++i) le::Put16(name + 2 * i, label_.Buffer[i]);
  std::uint8_t* information = rec_.AddResident(kAttrVolumeInformation, u"", 5, 12);
  information[8] = 3;  // major version
  information[9] = 1;  // minor version
  le::Put16(information + 10, 0);
  // An empty resident unnamed $DATA.
  rec_.AddResident(kAttrData, u"", 3, 0);
  return CommitRecord(kVolume);
}

NTSTATUS NtfsBuilder::WriteAttrDef() {
  BeginRecord(kAttrDef, kInUse, 4);
  AddStandardInformation(kHiddenSystem, kNtfsNoSecurityId);
  AddFileName(kAttrDef, 2);
  AddArea(kAttrData, u"", 1, l_.AttrDef, kNtfsAttrDefBytes);
  NTFS_RETURN_IF_FAILED(CommitRecord(kAttrDef));
  // work_ is reused by several writers; each fills and writes it before the next writer starts.
  NtfsBuildAttrDef(work_.data());
  return Write(AreaOffset(l_.AttrDef), work_.data(), kNtfsAttrDefBytes);
}

NTSTATUS NtfsBuilder::WriteRoot() {
  BeginRecord(kRoot, kInUse | kIsDirectory, 6);
  AddStandardInformation(kHiddenSystemArchive, kNtfsNoSecurityId);
  AddFileName(kRoot, 1);
  // Only the descriptor's size is needed here, as the real size of the area; the descriptor bytes
  // themselves are written later by WriteSecurityStreams.
  std::uint8_t descriptor[kNtfsLargestDescriptor];
  AddArea(kAttrSecurityDescriptor, u"", 2, l_.RootSecurity,
          NtfsBuildDescriptor(NtfsDescriptor::RootDirectory, descriptor));
  // The entries live in index block 0; the root holds only the end entry pointing there.
  std::uint8_t* root = rec_.AddResident(kAttrIndexRoot, u"$I30", 3, kNtfsIndexRootHeader + 24);
  // The trailing 1 here, where every other index root passes 0, goes with the lone end entry that
  // points at subnode block 0 instead of holding entries inline.
  NtfsIndexEntries(NtfsPutIndexRootHeader(root, kAttrFileName, kCollateFileName, l_.IndexBlockUnits, 24, 1))
      .AddLastWithSubnode(0);
  AddAreaWhole(kAttrIndexAllocation, u"$I30", 5, l_.RootIndex);
  // An 8-byte index bitmap with bit 0 set: index block 0, written by WriteRootIndexBlock, is in
  // use.
  rec_.AddResident(kAttrBitmap, u"$I30", 4, 8)[0] = 0x01;
  return CommitRecord(kRoot);
}

NTSTATUS NtfsBuilder::WriteBitmapRecord() {
  BeginRecord(kBitmap, kInUse, 3);
  AddStandardInformation(kHiddenSystem, kSecurityIdDefault);
  AddFileName(kBitmap, 2);
  AddArea(kAttrData, u"", 1, l_.Bitmap, l_.BitmapBytes);
  return CommitRecord(kBitmap);
}

NTSTATUS NtfsBuilder::WriteBootRecord() {
  BeginRecord(kBoot, kInUse, 4);
  AddStandardInformation(kHiddenSystem, kNtfsNoSecurityId);
  AddFileName(kBoot, 2);
  AddAreaWhole(kAttrData, u"", 1, l_.Boot);
  return CommitRecord(kBoot);
}

NTSTATUS NtfsBuilder::WriteBadClus() {
  BeginRecord(kBadClus, kInUse, 4);
  AddStandardInformation(kHiddenSystem, kSecurityIdDefault);
  AddFileName(kBadClus, 3);
  rec_.AddResident(kAttrData, u"", 2, 0);
  const std::uint64_t clusters = l_.VolumeBytes / l_.ClusterSize;
  // $Bad spans every cluster of the volume as a single sparse run with real and initialized sizes
  // 0, so no cluster is listed as bad. It uses AddNonResident directly, so the volume bitmap is
  // left untouched.
  rec_.AddNonResident(kAttrData, u"$Bad", 1, NtfsRun{0, clusters, true}, l_.VolumeBytes, 0, 0);
  return CommitRecord(kBadClus);
}

NTSTATUS NtfsBuilder::WriteSecure() {
  BeginRecord(kSecure, kInUse | kIsViewIndex, 7);
  AddStandardInformation(kViewIndex | kHiddenSystem, kSecurityIdFull);
  AddFileName(kSecure, 1);
  AddArea(kAttrData, u"$SDS", 2, l_.Sds, kSdsBytes);

  std::uint8_t descriptor[128];
  struct Entry {
    std::uint32_t Id;
    std::uint32_t Hash;
    std::uint64_t Offset;
  };
  const std::uint32_t defaultSize = NtfsBuildDescriptor(NtfsDescriptor::SecureDefault, descriptor);
  const Entry byDefault{kSecurityIdDefault, NtfsSecurityHash(descriptor, defaultSize), 0};
  const std::uint32_t fullSize = NtfsBuildDescriptor(NtfsDescriptor::SecureFull, descriptor);
  // The offsets 0 and 0x80 are where WriteSecurityStreams places the two descriptors in $SDS; both
  // places must agree.
  const Entry full{kSecurityIdFull, NtfsSecurityHash(descriptor, fullSize), 0x80};
  // The 20-byte header shared with the $SDS entries: hash, id, offset into $SDS, then header plus
  // descriptor length.
  const auto sdsHeader = [](std::uint8_t* at, const Entry& e, std::uint32_t size) {
    le::Put32(at + 0, e.Hash);
    le::Put32(at + 4, e.Id);
    le::Put64(at + 8, e.Offset);
    le::Put32(at + 16, 20 + size);
  };

  // $SDH: keyed by hash and id, in hash order.
  std::uint8_t sdh[128];
  NtfsIndexEntries sdhEntries(sdh);
  // The loop order is fixed while the hashes are computed, so if a descriptor changes, this order
  // must be rechecked against the new hash values.
  for (const Entry* e : {&full, &byDefault}) {
    std::uint8_t key[8];
    le::Put32(key, e->Hash);
    le::Put32(key + 4, e->Id);
    std::uint8_t data[20];
    sdsHeader(data, *e, e == &full ? fullSize : defaultSize);
    sdhEntries.AddView(key, 8, data, 20, 0x00490049, 48);  // "I" 0 "I" 0 after the data
  }
  sdhEntries.AddLast();
  std::uint8_t* value = rec_.AddResident(kAttrIndexRoot, u"$SDH", 4, kNtfsIndexRootHeader + sdhEntries.Size());
  std::memcpy(NtfsPutIndexRootHeader(value, 0, kCollateSecurityHash, l_.IndexBlockUnits, sdhEntries.Size(), 0),
              sdh, sdhEntries.Size());

  // $SII: keyed by id.
  std::uint8_t sii[128];
  NtfsIndexEntries siiEntries(sii);
  // Ascending id order: 0x100 before 0x101.
  for (const Entry* e : {&byDefault, &full}) {
    std::uint8_t key[4];
    le::Put32(key, e->Id);
    std::uint8_t data[20];
    sdsHeader(data, *e, e == &full ? fullSize : defaultSize);
    siiEntries.AddView(key, 4, data, 20, 0, 40);
  }
  siiEntries.AddLast();
  value = rec_.AddResident(kAttrIndexRoot, u"$SII", 5, kNtfsIndexRootHeader + siiEntries.Size());
  std::memcpy(NtfsPutIndexRootHeader(value, 0, kCollateUlong, l_.IndexBlockUnits, siiEntries.Size(), 0), sii,
              siiEntries.Size());
  return CommitRecord(kSecure);
}

NTSTATUS NtfsBuilder::WriteUpCaseRecord() {
  BeginRecord(kUpCase, kInUse, 4);
  AddStandardInformation(kHiddenSystem, kSecurityIdDefault);
  AddFileName(kUpCase, 1);
  AddArea(kAttrData, u"", 3, l_.UpCase, kNtfsUpcaseBytes);
  return CommitRecord(kUpCase);
}

NTSTATUS NtfsBuilder::WriteExtend() {
  BeginRecord(kExtend, kInUse | kIsDirectory, 3);
  AddStandardInformation(kHiddenSystem, kSecurityIdFull);
  AddFileName(kExtend, 1);
  std::uint8_t entries[512];
  NtfsIndexEntries list(entries);
  // Listed in name order: $ObjId, $Quota, $Reparse.
  for (const std::uint32_t record : {kObjId, kQuota, kReparse}) list.AddFile(ReferenceOf(record), FileNameOf(record), time_);
  list.AddLast();
  std::uint8_t* value = rec_.AddResident(kAttrIndexRoot, u"$I30", 2, kNtfsIndexRootHeader + list.Size());
  std::memcpy(NtfsPutIndexRootHeader(value, kAttrFileName, kCollateFileName, l_.IndexBlockUnits, list.Size(), 0),
              entries, list.Size());
  return CommitRecord(kExtend);
}

// Records 12 to 15 are in use with an empty $DATA; 16 to 23 are not in use and carry a
// record number of 0.
NTSTATUS NtfsBuilder::WriteReserved(std::uint32_t record) {
  const bool inUse = record < 16;
  // Records 12 to 23 carry their own number as sequence number; 16 to 23 pass 0 as the record
  // number and no flags.
  rec_.Begin(inUse ? record : 0, static_cast<std::uint16_t>(record), inUse ? 0 : 1, inUse ? kInUse : 0, 2);
  AddStandardInformation(kHiddenSystem, kNtfsNoSecurityId);
  if (inUse) rec_.AddResident(kAttrData, u"", 1, 0);
  return CommitRecord(record);
}

NTSTATUS NtfsBuilder::WriteQuota() {
  BeginRecord(kQuota, kInUse | kInExtend | kIsViewIndex, 4);
  AddStandardInformation(kViewIndex | kHiddenSystemArchive, kSecurityIdFull);
  AddFileName(kQuota, 1);

  std::uint8_t administrators[16];
  NtfsPutSid(administrators, NtfsSid::Administrators);

  std::uint8_t owners[64];
  NtfsIndexEntries ownerEntries(owners);
  std::uint8_t ownerId[4];
  le::Put32(ownerId, 0x100);
  // $O maps the Administrators SID to owner id 0x100.
  ownerEntries.AddView(administrators, 16, ownerId, 4, 0x00000020, 40);
  ownerEntries.AddLast();
  std::uint8_t* value = rec_.AddResident(kAttrIndexRoot, u"$O", 3, kNtfsIndexRootHeader + ownerEntries.Size());
  std::memcpy(NtfsPutIndexRootHeader(value, 0, kCollateSid, l_.IndexBlockUnits, ownerEntries.Size(), 0), owners,
              ownerEntries.Size());

  std::uint8_t quota[64] = {};
  le::Put32(quota + 0, 2);  // version
  le::Put32(quota + 4, 1);  // flags
  le::Put64(quota + 8, 0);  // bytes used
  le::Put64(quota + 16, kQuotaChangeTime);
  le::Put64(quota + 24, ~0ull);  // warning limit
  le::Put64(quota + 32, ~0ull);  // hard limit
  le::Put64(quota + 40, 0);      // exceeded time
  std::memcpy(quota + 48, administrators, 16);
  std::uint8_t quotas[256];
  NtfsIndexEntries quotaEntries(quotas);
  std::uint8_t key[4];
  le::Put32(key, 1);
  // $Q keys by owner id: entry 1 carries the first 48 bytes only, while entry 0x100 also carries
  // the Administrators SID copied at byte 48.
  quotaEntries.AddView(key, 4, quota, 48, 0x00020000, 72);
  le::Put32(key, 0x100);
  quotaEntries.AddView(key, 4, quota, 64, 0, 88);
  quotaEntries.AddLast();
  value = rec_.AddResident(kAttrIndexRoot, u"$Q", 2, kNtfsIndexRootHeader + quotaEntries.Size());
  std::memcpy(NtfsPutIndexRootHeader(value, 0, kCollateUlong, l_.IndexBlockUnits, quotaEntries.Size(), 0), quotas,
              quotaEntries.Size());
  return CommitRecord(kQuota);
}

NTSTATUS NtfsBuilder::WriteObjId() {
  BeginRecord(kObjId, kInUse | kInExtend | kIsViewIndex, 3);
  AddStandardInformation(kViewIndex | kHiddenSystemArchive, kSecurityIdFull);
  AddFileName(kObjId, 1);
  // Only the reference is set; the three ids stay zero.
  std::uint8_t data[56] = {};  // $Volume's reference, then birth volume, object and domain ids
  le::Put64(data, ReferenceOf(kVolume));
  std::uint8_t entries[128];
  NtfsIndexEntries list(entries);
  // Keyed by the same objectId_ written into $Volume, so the index finds $Volume by its object id.
  list.AddView(objectId_, 16, data, 56, 0, 88);
  list.AddLast();
  std::uint8_t* value = rec_.AddResident(kAttrIndexRoot, u"$O", 2, kNtfsIndexRootHeader + list.Size());
  std::memcpy(NtfsPutIndexRootHeader(value, 0, kCollateUlongs, l_.IndexBlockUnits, list.Size(), 0), entries,
              list.Size());
  return CommitRecord(kObjId);
}

NTSTATUS NtfsBuilder::WriteReparse() {
  BeginRecord(kReparse, kInUse | kInExtend | kIsViewIndex, 3);
  AddStandardInformation(kViewIndex | kHiddenSystemArchive, kSecurityIdFull);
  AddFileName(kReparse, 1);
  std::uint8_t entries[16];
  NtfsIndexEntries list(entries);
  // $R starts empty: only the end entry.
  list.AddLast();
  std::uint8_t* value = rec_.AddResident(kAttrIndexRoot, u"$R", 2, kNtfsIndexRootHeader + list.Size());
  std::memcpy(NtfsPutIndexRootHeader(value, 0, kCollateUlongs, l_.IndexBlockUnits, list.Size(), 0), entries,
              list.Size());
  return CommitRecord(kReparse);
}

NTSTATUS NtfsBuilder::WriteUpCaseTable() {
  NtfsBuildUpcaseTable(work_.data());
  return Write(AreaOffset(l_.UpCase), work_.data(), kNtfsUpcaseBytes);
}

// Index block 0 of the root directory: the twelve system files in collation order.
NTSTATUS NtfsBuilder::WriteRootIndexBlock() {
  constexpr std::uint16_t kArrayOffset = 40;
  constexpr std::uint32_t kNodeHeader = 24;
  constexpr std::uint32_t kEntriesOffset = 40;  // from the node header
  std::uint8_t* block = work_.data();
  std::memset(block, 0, kNtfsIndexBlockBytes);
  std::memcpy(block, "INDX", 4);
  le::Put16(block + 4, kArrayOffset);
  // Update sequence count: one entry per 512 bytes of the block plus one.
  le::Put16(block + 6, kNtfsIndexBlockBytes / 512 + 1);
  le::Put64(block + 8, 0);   // log sequence number
  le::Put64(block + 16, 0);  // VCN
  NtfsIndexEntries list(block + kNodeHeader + kEntriesOffset);
  for (const std::uint32_t record :
       {kAttrDef, kBadClus, kBitmap, kBoot, kExtend, kLogFile, kMft, kMftMirr, kSecure, kUpCase, kVolume, kRoot}) {
    list.AddFile(ReferenceOf(record), FileNameOf(record), time_);
  }
  list.AddLast();
  // The node header sits at byte 24; its offsets are counted from there, so the entries start at
  // byte 64 of the block.
  le::Put32(block + kNodeHeader + 0, kEntriesOffset);
  le::Put32(block + kNodeHeader + 4, kEntriesOffset + list.Size());
  // The allocated size covers the rest of the block after the node header.
  le::Put32(block + kNodeHeader + 8, kNtfsIndexBlockBytes - kNodeHeader);
  block[kNodeHeader + 12] = 0;
  // Applied after every entry is in place, since it rewrites bytes at the end of each 512-byte
  // stride.
  NtfsApplyUpdateSequence(block, kNtfsIndexBlockBytes, kArrayOffset);
  return Write(AreaOffset(l_.RootIndex), block, kNtfsIndexBlockBytes);
}

NTSTATUS NtfsBuilder::WriteLogFileFill() {
  std::uint8_t* fill = work_.data();
  // The $LogFile clusters are filled with 0xFF bytes, not zeros.
  std::memset(fill, 0xFF, kFillChunk);
  const std::uint64_t start = AreaOffset(l_.LogFile);
  const std::uint64_t bytes = l_.LogFile.Bytes(l_.ClusterSize);
  // Writes full chunks and a shorter last one: 2.5 chunks of log take three writes, the last one
  // half a chunk.
  for (std::uint64_t done = 0; done < bytes; done += kFillChunk) {
    NTFS_RETURN_IF_FAILED(Write(start + done, fill, std::min<std::uint64_t>(kFillChunk, bytes - done)));
  }
  return STATUS_SUCCESS;
}

// The root directory's descriptor, and the two $Secure descriptors in $SDS with the
// mirror copy of both 16-byte aligned entries at 0x40000.
NTSTATUS NtfsBuilder::WriteSecurityStreams() {
  std::uint8_t* buffer = work_.data();
  const std::uint32_t rootSize = NtfsBuildDescriptor(NtfsDescriptor::RootDirectory, buffer);
  NTFS_RETURN_IF_FAILED(Write(AreaOffset(l_.RootSecurity), buffer, rootSize));

  // The two 0x80-byte slots are zeroed first, so the padding after each descriptor reads as zero.
  std::memset(buffer, 0, 0x100);
  const auto entry = [buffer](std::uint32_t offset, NtfsDescriptor which, std::uint32_t id) {
    std::uint8_t* at = buffer + offset;
    // The descriptor goes after the 20-byte header and the hash covers only the descriptor,
    // matching the $SDH and $SII data built in WriteSecure.
    const std::uint32_t size = NtfsBuildDescriptor(which, at + 20);
    le::Put32(at + 0, NtfsSecurityHash(at + 20, size));
    le::Put32(at + 4, id);
    le::Put64(at + 8, offset);
    le::Put32(at + 16, 20 + size);
  };
  entry(0, NtfsDescriptor::SecureDefault, kSecurityIdDefault);
  entry(0x80, NtfsDescriptor::SecureFull, kSecurityIdFull);
  NTFS_RETURN_IF_FAILED(Write(AreaOffset(l_.Sds), buffer, 0x100));
  // The same 256 bytes again at the mirror offset within $SDS.
  return Write(AreaOffset(l_.Sds) + kSdsMirrorOffset, buffer, 0x100);
}

NTSTATUS NtfsBuilder::Run() {
  // Clusters from ClusterLimit on hold the backup boot sector or lie beyond the range.
  std::uint8_t* bits = bitmap_.data();
  // Sets every bitmap bit from ClusterLimit to the end of the last byte. For example, ClusterLimit
  // 1000 with 128 bitmap bytes sets bits 1000 to 1023, so padding bits never read as free
  // clusters.
  for (std::uint64_t n = l_.ClusterLimit; n < 8ull * l_.BitmapBytes; ++n) {
    bits[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
  }

  NTFS_RETURN_IF_FAILED(WriteBootSectors());
  NTFS_RETURN_IF_FAILED(WriteFreeRecords());
  NTFS_RETURN_IF_FAILED(WriteMft());
  NTFS_RETURN_IF_FAILED(WriteMftMirr());
  NTFS_RETURN_IF_FAILED(WriteLogFileRecord());
  NTFS_RETURN_IF_FAILED(WriteVolume());
  NTFS_RETURN_IF_FAILED(WriteAttrDef());
  NTFS_RETURN_IF_FAILED(WriteRoot());
  NTFS_RETURN_IF_FAILED(WriteBitmapRecord());
  NTFS_RETURN_IF_FAILED(WriteBootRecord());
  NTFS_RETURN_IF_FAILED(WriteBadClus());
  NTFS_RETURN_IF_FAILED(WriteSecure());
  NTFS_RETURN_IF_FAILED(WriteUpCaseRecord());
  NTFS_RETURN_IF_FAILED(WriteExtend());
  // Records 12 to 23.
  for (std::uint32_t record = kFirstReserved; record < kQuota; ++record) NTFS_RETURN_IF_FAILED(WriteReserved(record));
  NTFS_RETURN_IF_FAILED(WriteQuota());
  NTFS_RETURN_IF_FAILED(WriteObjId());
  NTFS_RETURN_IF_FAILED(WriteReparse());
  NTFS_RETURN_IF_FAILED(WriteUpCaseTable());
  NTFS_RETURN_IF_FAILED(WriteRootIndexBlock());
  NTFS_RETURN_IF_FAILED(WriteLogFileFill());

  // Written only after every AddArea has marked its clusters.
  NTFS_RETURN_IF_FAILED(Write(AreaOffset(l_.Bitmap), bitmap_.data(), l_.BitmapBytes));
  // Written only after the last CommitRecord, so it holds the final copies of the mirrored
  // records.
  NTFS_RETURN_IF_FAILED(Write(AreaOffset(l_.Mirror), mirror_.data(), l_.MirrorRecords * kNtfsRecordBytes));
  return WriteSecurityStreams();
}

}  // namespace

NTSTATUS BuildNtfs(std::uint16_t sectorSize, std::uint32_t clusterSize, const FormatTarget& target,
                   std::uint64_t size, const ANSI_STRING* label) {
  NtfsLayout layout{};
  // Size, sector and cluster checks are done in NtfsComputeLayout, which also receives the label.
  const NTSTATUS status = NtfsComputeLayout(sectorSize, clusterSize, size, label, &layout);
  if (!NT_SUCCESS(status)) return status;

  // At most 32 bytes of label, so at most 32 UTF-16 units.
  char16_t labelBuffer[33] = {};
  UNICODE_STRING labelText{0, sizeof labelBuffer, labelBuffer};
  if (label && label->Length > 0) {
    // With false, the conversion writes into labelBuffer instead of allocating. A null or empty
    // label leaves Length at 0.
    const NTSTATUS converted = RtlAnsiStringToUnicodeString(&labelText, label, false);
    if (!NT_SUCCESS(converted)) return converted;
  }
  NtfsBuilder builder(target, layout, labelText);
  // FormatBuffer signals failed allocation through a null pointer; Run must not start without
  // every buffer.
  if (!builder.Allocated()) return STATUS_INSUFFICIENT_RESOURCES;
  return builder.Run();
}
