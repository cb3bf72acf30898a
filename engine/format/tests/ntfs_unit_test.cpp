// The NTFS builder's exact numbers: layout, boot sector, records, bitmaps, up-case table,
// security streams and the root index, read back from the bytes it writes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel/le.h"
#include "engine/format/builders.h"
#include "engine/format/ntfs_content.h"
#include "engine/format/ntfs_layout.h"
#include "kernel-support/ks.h"

namespace {

// Byte sizes used to build the volume sizes in the tables below; kGiB and kTiB are 64-bit shifts
// so that multiples such as 512 * kTiB do not overflow.
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kTiB = 1ull << 40;
// Pool tag under which the builder's allocations are counted: the failure tests inject allocation
// failures and count live blocks by this tag.
constexpr std::uint32_t kTag = PoolTag("Xfmt");

// Storage that keeps only the 4 KiB pages written to; everything else reads as zero.
class SparseMemoryStorage : public FormatStorage {
 public:
  // Starts with no pages, so every read returns zeros until a write touches that page.
  SparseMemoryStorage(std::uint64_t size, std::uint16_t sectorSize) : size_(size), sectorSize_(sectorSize) {}

  std::uint64_t StorageSize() const override { return size_; }
  std::uint16_t StorageSectorSize() const override { return sectorSize_; }
  // Every call is counted, including the one made to fail and one refused for range. A write is
  // split at 4096-byte page boundaries: offset 4000 with length 200 puts 96 bytes at 4000 in page
  // 0 and 104 bytes at 0 in page 1.
  NTSTATUS WriteInternal(std::uint64_t offset, const void* buffer, std::uint32_t length) override {
    ++writes_;
    // Counting is 1-based and failAtWrite_ of 0 never fails; the failing write stores nothing.
    if (failAtWrite_ != 0 && writes_ == failAtWrite_) return STATUS_IO_DEVICE_ERROR;
    if (offset + length > size_) return STATUS_INVALID_PARAMETER;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    for (std::uint32_t i = 0; i < length;) {
      const std::uint64_t at = offset + i;
      std::vector<std::uint8_t>& page = pages_[at / kPage];
      // resize zero-fills, so the untouched bytes of a written page read as zero, just like pages
      // never written.
      if (page.empty()) page.resize(kPage);
      const std::uint32_t within = static_cast<std::uint32_t>(at % kPage);
      const std::uint32_t piece = std::min(kPage - within, length - i);
      std::memcpy(page.data() + within, bytes + i, piece);
      i += piece;
    }
    return STATUS_SUCCESS;
  }
  // Uses the same page split as WriteInternal, fills missing pages with zeros, does no range check
  // and always reports the full length as read.
  NTSTATUS ReadInternal(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* bytesRead) override {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::uint32_t i = 0; i < length;) {
      const std::uint64_t at = offset + i;
      const std::uint32_t within = static_cast<std::uint32_t>(at % kPage);
      const std::uint32_t piece = std::min(kPage - within, length - i);
      const auto page = pages_.find(at / kPage);
      if (page == pages_.end()) std::memset(bytes + i, 0, piece);
      else std::memcpy(bytes + i, page->second.data() + within, piece);
      i += piece;
    }
    *bytesRead = length;
    return STATUS_SUCCESS;
  }
  void SetFormatting(bool) override {}
  // Zeroing is refused, so any zeros read back come from written bytes or from pages never
  // touched.
  NTSTATUS ZeroRange(std::uint64_t, std::uint64_t) override { return STATUS_NOT_IMPLEMENTED; }

  // Test helper that ignores the read status and count; reads past the written data simply give
  // zeros.
  std::vector<std::uint8_t> Bytes(std::uint64_t offset, std::uint32_t length) {
    std::vector<std::uint8_t> out(length);
    std::uint32_t read = 0;
    ReadInternal(offset, out.data(), length, &read);
    return out;
  }
  // Tests use this count to prove that refused inputs write nothing and that a failed write is the
  // last one attempted.
  std::uint32_t Writes() const { return writes_; }
  void FailAtWrite(std::uint32_t n) { failAtWrite_ = n; }

 private:
  static constexpr std::uint32_t kPage = 4096;
  std::uint64_t size_;
  std::uint16_t sectorSize_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> pages_;
  std::uint32_t writes_ = 0;
  std::uint32_t failAtWrite_ = 0;
};

// The build status paired with a layout computed separately for the same inputs, so tests can
// locate areas in the written image.
struct Built {
  NTSTATUS Status;
  NtfsLayout Layout;
};

// Wraps the string without copying: the ANSI_STRING points into text's buffer, so text must
// outlive it. Length and MaximumLength are both the byte count, and an empty string gives zero.
ANSI_STRING Label(const std::string& text) {
  return ANSI_STRING{static_cast<std::uint16_t>(text.size()), static_cast<std::uint16_t>(text.size()),
                     const_cast<char*>(text.data())};
}

// Computes the layout (its status is not checked here) and then builds over the whole storage at
// offset 0 with the same sector size, cluster and label.
Built Build(SparseMemoryStorage& storage, std::uint32_t cluster, const std::string& label = "") {
  Built built{};
  const ANSI_STRING text = Label(label);
  NtfsComputeLayout(storage.StorageSectorSize(), cluster, storage.StorageSize(), &text, &built.Layout);
  built.Status = BuildNtfs(storage.StorageSectorSize(), cluster, FormatTarget{&storage, 0}, storage.StorageSize(),
                           &text);
  return built;
}

// Undoes the update sequence of a record or index block; false when a stride does not
// carry the sequence number.
bool Unfix(std::vector<std::uint8_t>& block) {
  // The update sequence array's offset is at byte 4 and its entry count at byte 6.
  const std::uint16_t arrayOffset = le::Get16(block.data() + 4);
  const std::uint16_t count = le::Get16(block.data() + 6);
  // The count is one more than the number of 512-byte strides: 3 for a 1024-byte record, 9 for a
  // 4096-byte index block.
  if (count != block.size() / 512 + 1) return false;
  // The array's first entry is the sequence number that the end of each stride must carry. Entry k
  // holds the real last two bytes of stride k.
  const std::uint16_t number = le::Get16(block.data() + arrayOffset);
  for (std::uint32_t stride = 1; stride < count; ++stride) {
    std::uint8_t* tail = block.data() + 512 * stride - 2;
    if (le::Get16(tail) != number) return false;
    std::memcpy(tail, block.data() + arrayOffset + 2 * stride, 2);
  }
  return true;
}

// Reads the 1024-byte record and undoes its update sequence. A failed check is reported through
// EXPECT, but the bytes are still returned to the caller.
std::vector<std::uint8_t> Record(SparseMemoryStorage& storage, const NtfsLayout& l, std::uint64_t number) {
  std::vector<std::uint8_t> record = storage.Bytes(l.RecordOffset(number), 1024);
  EXPECT_TRUE(Unfix(record)) << "record " << number;
  return record;
}

// Offset of the attribute with this type (and name) in a record, 0 when absent.
std::uint32_t FindAttribute(const std::vector<std::uint8_t>& record, std::uint32_t type,
                            const std::u16string& name = u"") {
  // The first attribute's offset is the 16-bit value at record byte 20, and each attribute's total
  // length is at +4. Type 0xFFFFFFFF ends the list, and 0 can mean "absent" because no attribute
  // starts at offset 0.
  for (std::uint32_t at = le::Get16(record.data() + 20); at + 8 <= record.size();) {
    const std::uint32_t found = le::Get32(record.data() + at);
    if (found == 0xFFFFFFFF) return 0;
    std::u16string attributeName;
    // The name length in UTF-16 units is at +9 and the name's offset within the attribute is at
    // +10; an unnamed attribute matches the default empty name.
    for (int i = 0; i < record[at + 9]; ++i) {
      attributeName += static_cast<char16_t>(le::Get16(record.data() + at + le::Get16(record.data() + at + 10) + 2 * i));
    }
    if (found == type && attributeName == name) return at;
    at += le::Get32(record.data() + at + 4);
  }
  return 0;
}

// Bits are numbered least significant first within each byte: n = 10 is bit 2 of byte 1.
bool BitSet(const std::vector<std::uint8_t>& bitmap, std::uint64_t n) { return (bitmap[n / 8] >> (n % 8)) & 1; }

// The hash as every NTFS reader computes it, written independently of the builder.
std::uint32_t StandardHash(const std::uint8_t* bytes, std::uint32_t length) {
  // Rotates the running hash left by 3 and adds each whole little-endian 32-bit word; trailing
  // bytes beyond a multiple of 4 are ignored. Words 1 then 2 give 1, then (1 << 3) + 2 = 10.
  std::uint32_t hash = 0;
  for (std::uint32_t i = 0; i + 4 <= length; i += 4) {
    // Only the top byte is cast, because a byte promoted to int and shifted by 24 could exceed
    // int's range when it is 0x80 or above.
    const std::uint32_t word = bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24;
    hash = (hash << 3 | hash >> 29) + word;
  }
  return hash;
}

// In a file-name key, byte 64 holds the name length in UTF-16 units and the name starts at byte
// 66.
std::u16string KeyName(const std::uint8_t* key) {
  std::u16string name;
  for (int i = 0; i < key[64]; ++i) name += static_cast<char16_t>(le::Get16(key + 66 + 2 * i));
  return name;
}

// ---- Layout ---------------------------------------------------------------------------

TEST(NtfsLayout, The64MiBExamplePlacesEveryArea) {
  NtfsLayout l{};
  // A cluster argument of 0 asks for the default, which is 4096 bytes for 64 MiB.
  ASSERT_EQ(NtfsComputeLayout(512, 0, 64 * kMiB, nullptr, &l), STATUS_SUCCESS);
  EXPECT_EQ(l.ClusterSize, 4096u);
  EXPECT_EQ(l.SectorsPerCluster, 8);
  // 0xF6 is the signed byte -10, meaning records of 2^10 = 1024 bytes rather than a cluster count.
  EXPECT_EQ(l.ClustersPerFileRecord, 0xF6);
  EXPECT_EQ(l.ClustersPerIndexBlock, 1);
  EXPECT_EQ(l.MftRecords, 256u);
  const std::uint64_t starts[] = {l.Boot.First,    l.Mirror.First, l.UpCase.First,  l.RootSecurity.First,
                                  l.RootIndex.First, l.LogFile.First, l.Sds.First,    l.AttrDef.First,
                                  l.Bitmap.First,  l.MftBitmap.First, l.Mft.First};
  // Start clusters listed in the order of starts. Each area follows the one before it: the up-case
  // table spans 3..34 (32 clusters, the 128 KiB table), the log runs 39..550 (512 clusters), $SDS
  // runs 551..615, and the MFT's 64 clusters (256 records of 1024 bytes) end at 682.
  const std::uint64_t expected[] = {0, 2, 3, 35, 37, 39, 551, 616, 617, 618, 619};
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(starts[i], expected[i]) << "area " << i;
  EXPECT_EQ(l.LogFile.Clusters, 512u);
  // 683 is 619 + 64, the first cluster after the MFT.
  EXPECT_EQ(l.FirstFreeCluster(), 683u);
  // 64 MiB is 16384 clusters; the limit is one less than that count.
  EXPECT_EQ(l.ClusterLimit, 16383u);
  // One bit per cluster: 16384 / 8.
  EXPECT_EQ(l.BitmapBytes, 2048u);
}

// One row per volume shape. PerRecord and PerIndexBlock are boot-sector encodings: a positive
// value counts clusters, while 0xF6 and 0xF4 stand for 1024-byte records and 4096-byte blocks when
// the cluster is larger than those sizes.
struct LayoutCase {
  const char* Name;
  std::uint16_t Sector;
  std::uint32_t Cluster;
  std::uint64_t Size;
  std::uint32_t ExpectedCluster;
  std::uint64_t LogBytes;
  std::uint64_t MftBitmapClusters;
  std::uint8_t PerRecord;
  std::uint8_t PerIndexBlock;
  std::uint8_t IndexUnits;
  std::uint64_t MftClusters;
  std::uint64_t MirrorClusters;
  std::uint64_t MirrorRecords;
};

class NtfsLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(NtfsLayoutTable, FollowsTheFormulas) {
  const LayoutCase& c = GetParam();
  NtfsLayout l{};
  ASSERT_EQ(NtfsComputeLayout(c.Sector, c.Cluster, c.Size, nullptr, &l), STATUS_SUCCESS);
  EXPECT_EQ(l.ClusterSize, c.ExpectedCluster);
  EXPECT_EQ(l.LogFile.Bytes(l.ClusterSize), c.LogBytes);
  EXPECT_EQ(l.MftBitmap.Clusters, c.MftBitmapClusters);
  EXPECT_EQ(l.ClustersPerFileRecord, c.PerRecord);
  EXPECT_EQ(l.ClustersPerIndexBlock, c.PerIndexBlock);
  EXPECT_EQ(l.IndexBlockUnits, c.IndexUnits);
  EXPECT_EQ(l.Mft.Clusters, c.MftClusters);
  EXPECT_EQ(l.Boot.Clusters, 2u);
  EXPECT_EQ(l.Mirror.First, 2u);
  EXPECT_EQ(l.Mirror.Clusters, c.MirrorClusters);
  EXPECT_EQ(l.MirrorRecords, c.MirrorRecords);
  // Whatever the shape, the system areas must end within the volume's clusters.
  EXPECT_LE(l.FirstFreeCluster(), l.ClusterLimit) << "the system areas fit";
}

// With 512-byte clusters a record takes 2 clusters and the 256-record MFT takes 512. With 8 KiB
// clusters it takes 32, and one mirror cluster holds 8 records; with 64 KiB clusters one cluster
// holds 64. A 17 TiB volume defaults to 8 KiB clusters.
INSTANTIATE_TEST_SUITE_P(
    Cases, NtfsLayoutTable,
    ::testing::Values(LayoutCase{"FiveMiB", 512, 0, 5 * kMiB, 4096, 2 * kMiB, 1, 0xF6, 1, 1, 64, 1, 4},
                      LayoutCase{"OneGiB", 512, 0, kGiB, 4096, 4 * kMiB, 4, 0xF6, 1, 1, 64, 1, 4},
                      LayoutCase{"Cluster512", 512, 512, 64 * kMiB, 512, 2 * kMiB, 2, 2, 8, 8, 512, 8, 4},
                      LayoutCase{"Cluster8K", 512, 8192, 64 * kMiB, 8192, 2 * kMiB, 1, 0xF6, 0xF4, 8, 32, 1, 8},
                      LayoutCase{"Cluster64K", 4096, 65536, 64 * kMiB, 65536, 2 * kMiB, 1, 0xF6, 0xF4, 8, 4, 1, 64},
                      LayoutCase{"Default17TiB", 4096, 0, 17 * kTiB, 8192, 17 * kTiB / 256, 34816, 0xF6, 0xF4, 8, 32,
                                 1, 8}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.Name); });

struct StatusCase {
  const char* Name;
  std::uint16_t Sector;
  std::uint32_t Cluster;
  std::uint64_t Size;
  std::uint16_t LabelLength;
  NTSTATUS Expected;
  std::uint32_t ExpectedCluster;
};

class NtfsValidation : public ::testing::TestWithParam<StatusCase> {};

// Each refused input must give the same status from BuildNtfs and leave the storage unwritten. The
// storage is always 64 MiB because the build must stop before it is touched.
TEST_P(NtfsValidation, ChecksInputsBeforeWriting) {
  const StatusCase& c = GetParam();
  const std::string label(c.LabelLength, 'L');
  const ANSI_STRING text = Label(label);
  NtfsLayout l{};
  EXPECT_EQ(NtfsComputeLayout(c.Sector, c.Cluster, c.Size, &text, &l), c.Expected);
  if (c.Expected == STATUS_SUCCESS) {
    EXPECT_EQ(l.ClusterSize, c.ExpectedCluster);
    return;
  }
  SparseMemoryStorage storage(64 * kMiB, 512);
  EXPECT_EQ(BuildNtfs(c.Sector, c.Cluster, FormatTarget{&storage, 0}, c.Size, &text), c.Expected);
  EXPECT_EQ(storage.Writes(), 0u) << "nothing is written when the inputs are refused";
}

// Boundaries are covered from both sides. The default cluster is 4096 up to 16 TiB, 8192 above
// that, 16384 at 64 TiB, 32768 at 128 TiB and 65536 above. 128 TiB of 4096-byte clusters is 2^35
// clusters, whose 2^32-byte bitmap is refused; 1 MiB less is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, NtfsValidation,
    ::testing::Values(
        StatusCase{"SectorTooSmall", 256, 0, 64 * kMiB, 0, STATUS_INVALID_PARAMETER, 0},
        StatusCase{"SectorTooLarge", 8192, 0, 64 * kMiB, 0, STATUS_INVALID_PARAMETER, 0},
        StatusCase{"ClusterNotSectorMultiple", 4096, 2048, 64 * kMiB, 0, STATUS_INVALID_PARAMETER, 0},
        StatusCase{"ClusterAbove64KiB", 512, 131072, 64 * kMiB, 0, STATUS_INVALID_PARAMETER, 0},
        StatusCase{"ClusterNotPowerOfTwo", 512, 1536, 64 * kMiB, 0, STATUS_INVALID_PARAMETER, 0},
        StatusCase{"SizeBelow5MiB", 512, 0, 5 * kMiB - 512, 0, STATUS_INVALID_PARAMETER, 0},
        StatusCase{"SizeAbove512TiB", 512, 0, 512 * kTiB + 512, 0, STATUS_INVALID_PARAMETER, 0},
        StatusCase{"SizeNotSectorMultiple", 512, 0, 64 * kMiB + 100, 0, STATUS_INVALID_PARAMETER, 0},
        StatusCase{"Label33", 512, 0, 64 * kMiB, 33, STATUS_INVALID_PARAMETER, 0},
        StatusCase{"MisalignedSector", 1000, 0, 1000 * 65536, 0, STATUS_DATATYPE_MISALIGNMENT_ERROR, 0},
        StatusCase{"SectorNotPowerOfTwo", 1536, 0, 64 * kMiB + 1024, 0, STATUS_INVALID_PARAMETER, 0},
        StatusCase{"Label32", 512, 0, 64 * kMiB, 32, STATUS_SUCCESS, 4096},
        StatusCase{"Exactly5MiB", 512, 0, 5 * kMiB, 0, STATUS_SUCCESS, 4096},
        StatusCase{"Default16TiB", 512, 0, 16 * kTiB, 0, STATUS_SUCCESS, 4096},
        StatusCase{"DefaultAbove16TiB", 512, 0, 16 * kTiB + 512, 0, STATUS_SUCCESS, 8192},
        StatusCase{"Default64TiB", 512, 0, 64 * kTiB, 0, STATUS_SUCCESS, 16384},
        StatusCase{"Default128TiB", 512, 0, 128 * kTiB, 0, STATUS_SUCCESS, 32768},
        StatusCase{"DefaultAbove128TiB", 512, 0, 128 * kTiB + 512, 0, STATUS_SUCCESS, 65536},
        StatusCase{"Exactly512TiB", 512, 65536, 512 * kTiB, 0, STATUS_SUCCESS, 65536},
        StatusCase{"BitmapOf4GiB", 512, 4096, 128 * kTiB, 0, STATUS_INVALID_PARAMETER, 0},
        StatusCase{"BitmapJustBelow4GiB", 512, 4096, 128 * kTiB - kMiB, 0, STATUS_SUCCESS, 4096}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.Name); });

// ---- Written bytes -----------------------------------------------------------------------

TEST(NtfsImage, BootSectorAndBitmapsOfThe64MiBExample) {
  SparseMemoryStorage storage(64 * kMiB, 512);
  const Built built = Build(storage, 0);
  ASSERT_EQ(built.Status, STATUS_SUCCESS);
  const NtfsLayout& l = built.Layout;

  const std::vector<std::uint8_t> boot = storage.Bytes(0, 512);
  // Offset 11 holds bytes per sector, 13 sectors per cluster and 21 the media byte.
  EXPECT_EQ(boot[0], 0xEB);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data() + 3), 8), "NTFS    ");
  EXPECT_EQ(le::Get16(boot.data() + 11), 512);
  EXPECT_EQ(boot[13], 8);
  EXPECT_EQ(boot[21], 0xF8);
  // 64 MiB / 512 = 131072 sectors; the field holds one less than that.
  EXPECT_EQ(le::Get64(boot.data() + 40), 131071u);
  // The MFT starts at cluster 619 and its mirror at cluster 2, as in the layout test.
  EXPECT_EQ(le::Get64(boot.data() + 48), 619u);
  EXPECT_EQ(le::Get64(boot.data() + 56), 2u);
  EXPECT_EQ(boot[64], 0xF6);
  EXPECT_EQ(boot[68], 1);
  // The 64-bit volume serial number at offset 72 is fixed for this builder.
  EXPECT_EQ(le::Get64(boot.data() + 72), 0x1122334455667788u);
  EXPECT_EQ(le::Get16(boot.data() + 510), 0xAA55);
  // A copy of the boot sector occupies the last sector of the 64 MiB.
  EXPECT_EQ(storage.Bytes(64 * kMiB - 512, 512), boot) << "backup boot sector";

  const std::vector<std::uint8_t> bitmap = storage.Bytes(l.ClusterOffset(l.Bitmap.First), l.BitmapBytes);
  // Clusters 0..682 are the system areas and are marked used; 683 onward are free.
  for (std::uint64_t n = 0; n <= 682; ++n) ASSERT_TRUE(BitSet(bitmap, n)) << n;
  for (std::uint64_t n = 683; n < 16383; ++n) ASSERT_FALSE(BitSet(bitmap, n)) << n;
  // The last cluster, 16383, is marked in use even though it lies outside the free range checked
  // above.
  EXPECT_TRUE(BitSet(bitmap, 16383));

  // Read little-endian, 0x0700FFFF marks records 0..15 in use, 16..23 free and 24..26 in use,
  // which leaves 27 as the first free record.
  EXPECT_EQ(le::Get32(storage.Bytes(l.ClusterOffset(l.MftBitmap.First), 4).data()), 0x0700FFFFu);
  const std::vector<std::uint8_t> log = storage.Bytes(l.ClusterOffset(l.LogFile.First), 512 * 4096);
  // The whole 2 MiB log file is filled with 0xFF bytes.
  EXPECT_EQ(std::count(log.begin(), log.end(), 0xFF), 512 * 4096);
}

// Uses 4096-byte sectors, so records are still 1024 bytes while the boot sector grows to 4096.
TEST(NtfsImage, EveryRecordVerifiesAndFreeRecordsAreFixedUp) {
  SparseMemoryStorage storage(64 * kMiB, 4096);
  const Built built = Build(storage, 0);
  ASSERT_EQ(built.Status, STATUS_SUCCESS);
  const NtfsLayout& l = built.Layout;
  for (std::uint64_t n = 0; n < l.MftRecords; ++n) {
    const std::vector<std::uint8_t> record = Record(storage, l, n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data()), 4), "FILE");
    // The record-number field at byte 44 matches the record's index, except for records 16..23,
    // where it reads 0.
    EXPECT_EQ(le::Get32(record.data() + 44), n >= 16 && n <= 23 ? 0u : n) << n;
    EXPECT_LE(le::Get32(record.data() + 24), 1024u);
  }
  const std::vector<std::uint8_t> free = Record(storage, l, 27);
  EXPECT_EQ(le::Get16(free.data() + 16), 1);  // sequence
  EXPECT_EQ(le::Get16(free.data() + 22), 0);  // not in use
  // A free record uses only 64 bytes: its header, with the end marker at byte 56, sequence 1 and
  // flags 0.
  EXPECT_EQ(le::Get32(free.data() + 24), 64u);
  EXPECT_EQ(le::Get32(free.data() + 56), 0xFFFFFFFFu);
  const std::vector<std::uint8_t> boot = storage.Bytes(0, 4096);
  EXPECT_EQ(le::Get16(boot.data() + 510), 0xAA55);
  // With 4096-byte sectors, 0xAA55 appears both at 510 and in the sector's last two bytes.
  EXPECT_EQ(le::Get16(boot.data() + 4094), 0xAA55);
}

TEST(NtfsImage, BootFileRunStartingAtClusterZeroIsNotSparse) {
  SparseMemoryStorage storage(64 * kMiB, 512);
  const Built built = Build(storage, 0);
  ASSERT_EQ(built.Status, STATUS_SUCCESS);
  const std::vector<std::uint8_t> record = Record(storage, built.Layout, 7);
  const std::uint32_t data = FindAttribute(record, 0x80);
  ASSERT_NE(data, 0u);
  // The run list's offset is the 16-bit value at +32 of the non-resident attribute.
  const std::uint8_t* runs = record.data() + data + le::Get16(record.data() + data + 32);
  // The header byte 0x11 means one length byte and one offset byte. The run covers 2 clusters at
  // offset 0, and the 0 after it ends the list. An offset field of size 0 would instead mark a
  // sparse run.
  EXPECT_EQ(runs[0], 0x11) << "one length byte and one offset byte";
  EXPECT_EQ(runs[1], 2);
  EXPECT_EQ(runs[2], 0);
  EXPECT_EQ(runs[3], 0);
}

struct MirrorCase {
  std::uint16_t Sector;
  std::uint32_t Cluster;
  std::uint64_t Size;
  std::uint64_t MirrorRecords;
};

class NtfsMirror : public ::testing::TestWithParam<MirrorCase> {};

// The sizes include some that are not whole clusters, so the backup boot sector is checked both at
// the last sector of the range and at the last sector of the computed volume.
TEST_P(NtfsMirror, HoldsTheFirstRecordsOfTheMftAndTheBackupBootSectorEndsTheRange) {
  const MirrorCase& c = GetParam();
  SparseMemoryStorage storage(c.Size, c.Sector);
  const Built built = Build(storage, c.Cluster);
  ASSERT_EQ(built.Status, STATUS_SUCCESS);
  const NtfsLayout& l = built.Layout;
  ASSERT_EQ(l.MirrorRecords, c.MirrorRecords);
  EXPECT_EQ(storage.Bytes(l.ClusterOffset(l.Mirror.First), 1024 * c.MirrorRecords),
            storage.Bytes(l.RecordOffset(0), 1024 * c.MirrorRecords));
  const std::vector<std::uint8_t> boot = storage.Bytes(0, c.Sector);
  EXPECT_EQ(storage.Bytes(c.Size - c.Sector, c.Sector), boot) << "last sector of the range";
  EXPECT_EQ(storage.Bytes(l.VolumeBytes - c.Sector, c.Sector), boot) << "last sector of the volume";
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsMirror,
                         ::testing::Values(MirrorCase{512, 512, 64 * kMiB, 4}, MirrorCase{512, 0, 64 * kMiB + 512, 4},
                                           MirrorCase{512, 8192, 64 * kMiB + 4096, 8},
                                           MirrorCase{4096, 65536, 64 * kMiB + 8192, 64}));

TEST(NtfsImage, UpcaseTableChanges636CodePoints) {
  SparseMemoryStorage storage(64 * kMiB, 512);
  const Built built = Build(storage, 0);
  ASSERT_EQ(built.Status, STATUS_SUCCESS);
  // 0x20000 bytes is one 16-bit entry for each of the 65536 code points.
  const std::vector<std::uint8_t> table = storage.Bytes(built.Layout.ClusterOffset(built.Layout.UpCase.First), 0x20000);
  int changed = 0;
  // Counts the entries that differ from the identity mapping.
  for (std::uint32_t c = 0; c < 0x10000; ++c) changed += le::Get16(table.data() + 2 * c) != c;
  EXPECT_EQ(changed, 636);
  const auto upper = [&table](std::uint32_t c) { return le::Get16(table.data() + 2 * c); };
  EXPECT_EQ(upper('a'), 'A');
  EXPECT_EQ(upper(0x00E9), 0x00C9);
  EXPECT_EQ(upper(0x0101), 0x0100);
  EXPECT_EQ(upper(0x00FF), 0x0178);
  EXPECT_EQ(upper(0x0180), 0x0180);
  EXPECT_EQ(upper(0x03C2), 0x03A3);  // final sigma
  EXPECT_EQ(upper(0xFF41), 0xFF21);
}

TEST(NtfsContent, DescriptorsHaveTheirSizesAndHashes) {
  std::uint8_t buffer[kNtfsLargestDescriptor];
  // Both secure descriptors are 104 bytes long, and their hashes must equal the ones the $SDS
  // entries carry.
  EXPECT_EQ(NtfsBuildDescriptor(NtfsDescriptor::SecureDefault, buffer), 104u);
  EXPECT_EQ(StandardHash(buffer, 104), 0xF80312F0u);
  EXPECT_EQ(NtfsBuildDescriptor(NtfsDescriptor::SecureFull, buffer), 104u);
  EXPECT_EQ(StandardHash(buffer, 104), 0x00B32451u);
  EXPECT_EQ(NtfsBuildDescriptor(NtfsDescriptor::Volume, buffer), 100u);
  EXPECT_EQ(le::Get32(buffer + 4), 72u);  // owner
  EXPECT_EQ(le::Get32(buffer + 8), 84u);  // group
  // The root directory descriptor has a 20-byte header followed by a 4096-byte ACL, so its owner
  // sits at 20 + 4096 = 4116 and its group 12 bytes later at 4128.
  EXPECT_EQ(NtfsBuildDescriptor(NtfsDescriptor::RootDirectory, buffer), 4140u);
  EXPECT_EQ(le::Get16(buffer + 20 + 2), 4096);  // ACL size
  EXPECT_EQ(le::Get16(buffer + 20 + 4), 8);     // ACE count
  EXPECT_EQ(le::Get32(buffer + 4), 4116u);
  EXPECT_EQ(le::Get32(buffer + 8), 4128u);
}

TEST(NtfsImage, SdsEntriesCarryTheStandardHashAndAreMirrored) {
  SparseMemoryStorage storage(64 * kMiB, 512);
  const Built built = Build(storage, 0);
  ASSERT_EQ(built.Status, STATUS_SUCCESS);
  const std::uint64_t sds = built.Layout.ClusterOffset(built.Layout.Sds.First);
  const std::vector<std::uint8_t> primary = storage.Bytes(sds, 0x100);
  // $SDS keeps a second copy of its entries 0x40000 bytes (256 KiB) after the first.
  EXPECT_EQ(storage.Bytes(sds + 0x40000, 0x100), primary);
  const std::uint32_t ids[] = {0x100, 0x101};
  const std::uint32_t hashes[] = {0xF80312F0, 0x00B32451};
  for (int i = 0; i < 2; ++i) {
    // Each entry is a 20-byte header (hash, id, 64-bit offset, length) plus a 104-byte descriptor,
    // 124 bytes in all, placed at 0x80 steps.
    const std::uint8_t* entry = primary.data() + 0x80 * i;
    EXPECT_EQ(le::Get32(entry + 0), hashes[i]);
    EXPECT_EQ(le::Get32(entry + 0), StandardHash(entry + 20, 104));
    EXPECT_EQ(le::Get32(entry + 4), ids[i]);
    EXPECT_EQ(le::Get64(entry + 8), 0x80u * i);
    EXPECT_EQ(le::Get32(entry + 16), 124u);
  }
  const std::vector<std::uint8_t> secure = Record(storage, built.Layout, 9);
  const std::uint32_t data = FindAttribute(secure, 0x80, u"$SDS");
  ASSERT_NE(data, 0u);
  // Allocated size 0x41000 is the 65 clusters of the $SDS area. The data size 0x400FC is 0x40000 +
  // 0x80 + 124, the end of the second entry's copy.
  EXPECT_EQ(le::Get64(secure.data() + data + 40), 0x41000u);
  EXPECT_EQ(le::Get64(secure.data() + data + 48), 0x400FCu);
}

class NtfsRootIndex : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(NtfsRootIndex, BlockListsTheSystemFilesInOrder) {
  SparseMemoryStorage storage(64 * kMiB, 512);
  const Built built = Build(storage, GetParam());
  ASSERT_EQ(built.Status, STATUS_SUCCESS);
  std::vector<std::uint8_t> block = storage.Bytes(built.Layout.ClusterOffset(built.Layout.RootIndex.First), 4096);
  ASSERT_TRUE(Unfix(block));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()), 4), "INDX");
  // The node header starts at 24. Used size 1232 and allocated size 4072 (4096 - 24) are relative
  // to it, and the first entry's offset is at +0.
  EXPECT_EQ(le::Get32(block.data() + 24 + 4), 1232u);
  EXPECT_EQ(le::Get32(block.data() + 24 + 8), 4072u);
  const std::u16string expected[] = {u"$AttrDef", u"$BadClus", u"$Bitmap", u"$Boot",    u"$Extend", u"$LogFile",
                                     u"$MFT",     u"$MFTMirr", u"$Secure", u"$UpCase", u"$Volume", u"."};
  std::uint32_t at = 24 + le::Get32(block.data() + 24);
  for (const std::u16string& name : expected) {
    // Entry flags are at +12; bit 2 marks the end entry, which must not appear before the twelve
    // names.
    ASSERT_EQ(le::Get16(block.data() + at + 12) & 2, 0) << "early end entry";
    EXPECT_EQ(KeyName(block.data() + at + 16), name);
    // Each entry's length is at +8 and its key at +16.
    at += le::Get16(block.data() + at + 8);
  }
  EXPECT_EQ(le::Get16(block.data() + at + 12), 2) << "end entry";
  // The end entry is 16 bytes long and closes the used space exactly at 24 + 1232.
  EXPECT_EQ(at + 16, 24u + 1232u);

  // Each key is the file's $FILE_NAME value exactly as in its record ("." is record 5).
  const std::vector<std::uint8_t> root = Record(storage, built.Layout, 5);
  const std::uint32_t fileName = FindAttribute(root, 0x30);
  ASSERT_NE(fileName, 0u);
  const std::uint8_t* value = root.data() + fileName + le::Get16(root.data() + fileName + 20);
  // The "." entry is 88 bytes long and comes just before the end entry. Its key is compared for 68
  // bytes: 66 bytes of header plus one UTF-16 character.
  const std::uint32_t lastKey = at - 88 + 16;
  EXPECT_EQ(std::memcmp(value, block.data() + lastKey, 68), 0);
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsRootIndex, ::testing::Values(512u, 4096u, 65536u));

class NtfsLabel : public ::testing::TestWithParam<std::string> {};

// 5 MiB is the smallest accepted size. The label must come back as UTF-16 in the 0x60 attribute,
// whose value length is at +16 and value offset at +20.
TEST_P(NtfsLabel, IsStoredAsVolumeName) {
  SparseMemoryStorage storage(5 * kMiB, 512);
  const Built built = Build(storage, 0, GetParam());
  ASSERT_EQ(built.Status, STATUS_SUCCESS);
  const std::vector<std::uint8_t> volume = Record(storage, built.Layout, 3);
  const std::uint32_t name = FindAttribute(volume, 0x60);
  ASSERT_NE(name, 0u);
  const std::uint32_t length = le::Get32(volume.data() + name + 16);
  ASSERT_EQ(length, 2 * GetParam().size());
  const std::uint8_t* text = volume.data() + name + le::Get16(volume.data() + name + 20);
  for (std::size_t i = 0; i < GetParam().size(); ++i) EXPECT_EQ(le::Get16(text + 2 * i), GetParam()[i]);
}

// An empty label, a short one, and the longest accepted (32 characters).
INSTANTIATE_TEST_SUITE_P(Labels, NtfsLabel, ::testing::Values("", "RAM", std::string(32, 'x')));

// ---- Failures ------------------------------------------------------------------------------

TEST(NtfsFailure, EveryAllocationFailureIsReportedWithoutLeaks) {
  int failures = 0;
  // Each pass moves the injected failure one allocation later until the build succeeds. Every
  // failed pass must report STATUS_INSUFFICIENT_RESOURCES, leave no live blocks and write nothing.
  for (int skip = 0;; ++skip) {
    SparseMemoryStorage storage(5 * kMiB, 512);
    PoolInjectFailures(kTag, skip, 1);
    const NTSTATUS status = BuildNtfs(512, 0, FormatTarget{&storage, 0}, 5 * kMiB, nullptr);
    // Injection is cleared before checking, so the test's own checks are not affected.
    PoolInjectFailures(kTag, 0, 0);
    EXPECT_EQ(PoolLiveBlocks(kTag), 0) << "after failing allocation " << skip;
    if (status == STATUS_SUCCESS) break;
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(storage.Writes(), 0u) << "buffers are taken before the first write";
    // A cap so that a build that never succeeds ends the test instead of looping.
    ASSERT_LT(++failures, 100);
  }
  EXPECT_GT(failures, 0);
}

TEST(NtfsFailure, AFailedWriteStopsTheBuildWithItsStatus) {
  SparseMemoryStorage complete(5 * kMiB, 512);
  ASSERT_EQ(Build(complete, 0).Status, STATUS_SUCCESS);
  const std::uint32_t total = complete.Writes();
  // Fails the first, a middle and the last write of a complete build. Equal counts show that no
  // write is attempted after the failure.
  for (const std::uint32_t failing : {1u, total / 2, total}) {
    SparseMemoryStorage storage(5 * kMiB, 512);
    storage.FailAtWrite(failing);
    EXPECT_EQ(BuildNtfs(512, 0, FormatTarget{&storage, 0}, 5 * kMiB, nullptr), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(storage.Writes(), failing) << "nothing is written after the failure";
    EXPECT_EQ(PoolLiveBlocks(kTag), 0);
  }
}

TEST(NtfsFailure, ASuccessfulBuildLeavesNoPoolBlocks) {
  SparseMemoryStorage storage(64 * kMiB, 512);
  ASSERT_EQ(Build(storage, 8192, "Leak check").Status, STATUS_SUCCESS);
  EXPECT_EQ(PoolLiveBlocks(kTag), 0);
}

TEST(NtfsImage, WritesOnlyInsideTheRangeAtItsOffset) {
  SparseMemoryStorage storage(64 * kMiB, 512);
  const std::uint64_t base = 1 * kMiB;
  // The range starts at 1 MiB and is 32 MiB long; the bytes before and after it must stay zero.
  ASSERT_EQ(BuildNtfs(512, 0, FormatTarget{&storage, base}, 32 * kMiB, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(storage.Bytes(base + 3, 8).data()), 8), "NTFS    ");
  const std::vector<std::uint8_t> before = storage.Bytes(0, static_cast<std::uint32_t>(base));
  EXPECT_EQ(std::count(before.begin(), before.end(), 0), static_cast<std::ptrdiff_t>(base));
  const std::vector<std::uint8_t> after = storage.Bytes(base + 32 * kMiB, static_cast<std::uint32_t>(base));
  EXPECT_EQ(std::count(after.begin(), after.end(), 0), static_cast<std::ptrdiff_t>(base));
}

// ---- Format entry ----------------------------------------------------------------------------

TEST(NtfsFormatVolume, KindThreeBuildsNtfsWithTheClusterSizeOfTheHighHalf) {
  SparseMemoryStorage storage(64 * kMiB, 512);
  const std::string text = "Entry";
  const ANSI_STRING label = Label(text);
  // The volume starts at 1 MiB and runs to the end of the 64 MiB storage, 63 MiB in all. Its boot
  // sector therefore sits at 1 MiB and records 63 MiB / 512 - 1 sectors.
  ASSERT_EQ(FormatVolume(&storage, 0, 0x00100003, &label, 1 * kMiB, 0), STATUS_SUCCESS);
  const std::vector<std::uint8_t> boot = storage.Bytes(1 * kMiB, 512);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data() + 3), 8), "NTFS    ");
  EXPECT_EQ(boot[13], 128) << "64 KiB clusters of 512-byte sectors";
  EXPECT_EQ(le::Get64(boot.data() + 40), 63 * kMiB / 512 - 1);
  EXPECT_EQ(PoolLiveBlocks(kTag), 0);
}

TEST(NtfsFormatVolume, RefusesClustersAbove64KiB) {
  SparseMemoryStorage storage(64 * kMiB, 512);
  // A high half one step above the 64 KiB case is refused with no write.
  EXPECT_EQ(FormatVolume(&storage, 0, 0x00110003, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(storage.Writes(), 0u);
}

}  // namespace
