// FormatVolume (validation, clearing, kinds, FAT32 fallback, cluster size, formatting
// state) and BuildPartitionTable.
#include <gtest/gtest.h>

#include "engine/format/builders.h"
#include "engine/format/format_buffer.h"
#include "engine/format/tests/format_test_support.h"
#include "platform/kernel/pool.h"

namespace {

using format_test::Image;
using format_test::Label;
using format_test::TempDir;
using format_test::Text;

using format_test::MiB;

// Passes everything to a file storage and records whether each write and clearing call
// arrived while the storage was in its formatting state.
class RecordingStorage final : public FormatStorage {
 public:
  explicit RecordingStorage(FileFormatStorage* inner) : inner_(inner) {}
  std::uint64_t StorageSize() const override { return inner_->StorageSize(); }
  std::uint16_t StorageSectorSize() const override { return inner_->StorageSectorSize(); }
  // Counts every write and tallies it as outside formatting when the flag is off, then passes the
  // call on unchanged and returns its status.
  NTSTATUS WriteInternal(std::uint64_t offset, const void* buffer, std::uint32_t length) override {
    ++writes;
    if (!formatting) ++writesOutsideFormatting;
    return inner_->WriteInternal(offset, buffer, length);
  }
  NTSTATUS ReadInternal(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* bytesRead) override {
    return inner_->ReadInternal(offset, buffer, length, bytesRead);
  }
  // Counts each call, so a format that switches the state on once and off once leaves stateChanges
  // at 2.
  void SetFormatting(bool value) override {
    formatting = value;
    ++stateChanges;
  }
  // Clearing is counted apart from writes but is held to the same rule: a ZeroRange while
  // formatting is false also adds to writesOutsideFormatting.
  NTSTATUS ZeroRange(std::uint64_t offset, std::uint64_t length) override {
    ++zeroRanges;
    if (!formatting) ++writesOutsideFormatting;
    return inner_->ZeroRange(offset, length);
  }

  // Public so tests read the counters after FormatVolume returns; formatting starts false and is
  // expected to end false.
  bool formatting = false;
  int writes = 0;
  int zeroRanges = 0;
  int stateChanges = 0;
  int writesOutsideFormatting = 0;

 private:
  // Not owned: the Image that supplies it must outlive this wrapper.
  FileFormatStorage* inner_;
};

class FormatVolumeTest : public ::testing::Test {
 protected:
  // Records how many blocks carry the format pool tag before the test, so TearDown can tell
  // whether format buffers were left allocated, failure paths included.
  void SetUp() override { liveBlocks_ = PoolLiveBlocks(FORMAT_POOL_TAG); }
  void TearDown() override {
    PoolInjectFailures(0, 0, 0);
    EXPECT_EQ(PoolLiveBlocks(FORMAT_POOL_TAG), liveBlocks_) << "format buffers leaked";
  }
  // Writes value in 256 KiB chunks from offset 0 until at reaches size; every size passed here is
  // a multiple of 256 KiB, for example 4 MiB is 16 chunks.
  void Fill(const Image& image, std::uint64_t size, std::uint8_t value) {
    const std::vector<std::uint8_t> bytes(256 * 1024, value);
    for (std::uint64_t at = 0; at < size; at += bytes.size()) format_test::WriteFileBytes(image.Path(), at, bytes);
  }
  static bool AllEqual(const std::vector<std::uint8_t>& bytes, std::uint8_t value) {
    return std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
  }
  TempDir dir_;
  std::int64_t liveBlocks_ = 0;
};

// The image is prefilled with 0x77 so that any byte a refused call wrote would show in the final
// check.
TEST_F(FormatVolumeTest, RefusedRequestsWriteNothing) {
  Image image(dir_, "a.img", 4 * MiB);
  Fill(image, 4 * MiB, 0x77);
  RecordingStorage storage(&image.Storage());
  // Each call breaks one rule: null storage, kind 5, kind 5 with a 4 KiB cluster field in the high
  // half, a 512 + 4 MiB range on a 4 MiB image, and an offset past the end.
  EXPECT_EQ(FormatVolume(nullptr, 0, FS_KIND_FAT, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FormatVolume(&storage, 1, 5, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FormatVolume(&storage, 1, 0x000C0005, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FormatVolume(&storage, 1, FS_KIND_FAT, nullptr, 512, 4 * MiB), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FormatVolume(&storage, 1, FS_KIND_FAT, nullptr, 4 * MiB + 512, 0), STATUS_INVALID_PARAMETER);
  // A zero sum shows the request is refused before the formatting state is entered and before any
  // write or clear.
  EXPECT_EQ(storage.writes + storage.zeroRanges + storage.stateChanges, 0);
  EXPECT_TRUE(AllEqual(image.Read(0, 4 * MiB), 0x77));
}

TEST_F(FormatVolumeTest, KindZeroWithClearingLeavesTheWholeRangeZero) {
  Image image(dir_, "a.img", 4 * MiB);
  Fill(image, 4 * MiB, 0x77);
  // Size 0 means the rest of the storage from the offset, so clearing zeroes all 4 MiB.
  ASSERT_EQ(FormatVolume(&image.Storage(), FORMAT_VOLUME_CLEAR, FS_KIND_NONE, nullptr, 0, 0), STATUS_SUCCESS);
  EXPECT_TRUE(AllEqual(image.Read(0, 4 * MiB), 0));
}

TEST_F(FormatVolumeTest, KindZeroWithoutClearingZeroesOnlyTheFirstSectorOfTheRange) {
  Image image(dir_, "a.img", 4 * MiB);
  Fill(image, 4 * MiB, 0x77);
  // Without clearing, kind none writes one 512-byte zero sector at the offset, bytes 1024 to 1535,
  // and every other byte keeps 0x77.
  ASSERT_EQ(FormatVolume(&image.Storage(), 0, FS_KIND_NONE, nullptr, 1024, 1 * MiB), STATUS_SUCCESS);
  EXPECT_TRUE(AllEqual(image.Read(0, 1024), 0x77));
  EXPECT_TRUE(AllEqual(image.Read(1024, 512), 0));
  EXPECT_TRUE(AllEqual(image.Read(1536, 4 * MiB - 1536), 0x77));
}

TEST_F(FormatVolumeTest, ClearingCoversOnlyTheRange) {
  Image image(dir_, "a.img", 4 * MiB);
  Fill(image, 4 * MiB, 0x77);
  // Clears bytes 1 MiB to 3 MiB; the bytes before and after must keep the fill.
  ASSERT_EQ(FormatVolume(&image.Storage(), FORMAT_VOLUME_CLEAR, FS_KIND_NONE, nullptr, 1 * MiB, 2 * MiB),
            STATUS_SUCCESS);
  EXPECT_TRUE(AllEqual(image.Read(0, 1 * MiB), 0x77));
  EXPECT_TRUE(AllEqual(image.Read(1 * MiB, 2 * MiB), 0));
  EXPECT_TRUE(AllEqual(image.Read(3 * MiB, 1 * MiB), 0x77));
}

TEST_F(FormatVolumeTest, Fat32OnSixteenMebibytesFallsBackToFat16) {
  Image image(dir_, "a.img", 16 * MiB);
  const ANSI_STRING label = Label("FALLBACK");
  // 16 MiB is too small for FAT32, so the FAT12/16 path builds it; offset 54 is the 8-byte type
  // field and offset 43 the 11-byte label padded with spaces.
  ASSERT_EQ(FormatVolume(&image.Storage(), 0, FS_KIND_FAT32, &label, 0, 0), STATUS_SUCCESS);
  const auto boot = image.Read(0, 512);
  EXPECT_EQ(Text(boot, 54, 8), "FAT16   ");
  EXPECT_EQ(Text(boot, 43, 11), "FALLBACK   ");
}

TEST_F(FormatVolumeTest, Fat32FallbackReturnsTheFat12Or16Status) {
  Image image(dir_, "a.img", 16 * MiB);
  const ANSI_STRING label = Label("ABCDEFGHIJKL");
  // The 12-character label does not fit the 11-byte field, and the fallback builder's refusal is
  // what FormatVolume returns.
  EXPECT_EQ(FormatVolume(&image.Storage(), 0, FS_KIND_FAT32, &label, 0, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(FormatVolumeTest, ClusterSizeComesFromTheHighHalf) {
  Image image(dir_, "a.img", 64 * MiB);
  // The kind sits in the low 16 bits and the cluster size is 2 to the power of the high 16 bits:
  // 0x000C is 12, 2^12 = 4096 bytes, which is 8 sectors of 512 bytes at offset 13.
  ASSERT_EQ(FormatVolume(&image.Storage(), 0, 0x000C0001, nullptr, 0, 0), STATUS_SUCCESS);  // 4 KiB
  EXPECT_EQ(image.Read(0, 512)[13], 8);
  // 0x000F gives 2^15 = 32768 bytes with kind 4, built as exFAT; offset 109 stores the sectors per
  // cluster as a power of two, 32768 / 512 = 64 = 2^6.
  ASSERT_EQ(FormatVolume(&image.Storage(), FORMAT_VOLUME_CLEAR, 0x000F0004, nullptr, 0, 0), STATUS_SUCCESS);
  const auto boot = image.Read(0, 512);
  EXPECT_EQ(Text(boot, 3, 8), "EXFAT   ");
  EXPECT_EQ(boot[109], 6);  // 32 KiB of 512-byte sectors
  // 2^(33 mod 32) = 2 bytes: no builder accepts clusters below a sector.
  EXPECT_EQ(FormatVolume(&image.Storage(), 0, 0x00210001, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(FormatVolumeTest, FormatsAtTheOffsetAndRunsInTheFormattingState) {
  // One extra sector makes a volume that starts at 512 with size 0 exactly 8 MiB, that is 16384
  // sectors.
  Image image(dir_, "a.img", 8 * MiB + 512);
  RecordingStorage storage(&image.Storage());
  const ANSI_STRING label = Label("PART");
  ASSERT_EQ(FormatVolume(&storage, FORMAT_VOLUME_CLEAR, FS_KIND_FAT, &label, 512, 0), STATUS_SUCCESS);
  // The boot sector is found at the offset, 512, not at 0; offset 3 holds its OEM name.
  EXPECT_EQ(Text(image.Read(512, 512), 3, 8), "MSWIN4.1");
  EXPECT_EQ(format_test::ParseFatBootSector(image.Read(512, 512)).TotalSectors, 8 * MiB / 512);
  EXPECT_GT(storage.writes, 0);
  // The whole clearing of the range arrives as a single ZeroRange call.
  EXPECT_EQ(storage.zeroRanges, 1);
  EXPECT_EQ(storage.writesOutsideFormatting, 0);
  // One switch on and one switch off, with every write and the clear in between.
  EXPECT_EQ(storage.stateChanges, 2);
  EXPECT_FALSE(storage.formatting);
}

TEST_F(FormatVolumeTest, FormattingStateIsClearedWhenTheBuilderFails) {
  FileFormatStorage full;
  // Every write to /dev/full fails with ENOSPC, which reaches FormatVolume as STATUS_DISK_FULL;
  // the 64 MiB open size gives each kind a volume large enough to build.
  ASSERT_EQ(full.Open("/dev/full", 64 * MiB, 512), STATUS_SUCCESS);
  for (const std::uint32_t kind : {FS_KIND_NONE, FS_KIND_FAT, FS_KIND_FAT32, FS_KIND_EXFAT}) {
    EXPECT_EQ(FormatVolume(&full, 0, kind, nullptr, 0, 0), STATUS_DISK_FULL) << kind;
    // Whatever the kind, the failed format must leave the formatting state off.
    EXPECT_FALSE(full.Formatting());
  }
}

TEST_F(FormatVolumeTest, AllocationFailureIsReported) {
  Image image(dir_, "a.img", 4 * MiB);
  // Makes a format-tagged allocation fail, and is set up again before the second call so the FAT
  // builder path is also checked.
  PoolInjectFailures(FORMAT_POOL_TAG, 0, 1);
  EXPECT_EQ(FormatVolume(&image.Storage(), 0, FS_KIND_NONE, nullptr, 0, 0), STATUS_INSUFFICIENT_RESOURCES);
  PoolInjectFailures(FORMAT_POOL_TAG, 0, 1);
  EXPECT_EQ(FormatVolume(&image.Storage(), 0, FS_KIND_FAT, nullptr, 0, 0), STATUS_INSUFFICIENT_RESOURCES);
  // TearDown's leak check also confirms that neither failed path left a buffer allocated.
  EXPECT_FALSE(image.Storage().Formatting());
}

// ---- Partition table ------------------------------------------------------------------

TEST(PartitionTable, WritesSignatureEntriesAndBootSignature) {
  std::uint8_t mbr[512];
  // The 0xCC prefill shows the builder writes every byte checked below, zeros included.
  std::memset(mbr, 0xCC, sizeof mbr);
  // Each entry is byte offset, byte length, active flag and partition type, as the checks below
  // read them back.
  const PartitionEntry entries[2] = {{512, 100 * MiB, true, 0x07}, {512 + 100 * MiB, 50 * MiB, false, 0x0C}};
  ASSERT_EQ(BuildPartitionTable(mbr, 512, 0xA1B2C3D4, entries, 2), STATUS_SUCCESS);
  // The disk signature sits at 440; 16-byte entries start at 446 and the 0x55 0xAA signature ends
  // the sector.
  EXPECT_EQ(le::Get32(&mbr[440]), 0xA1B2C3D4u);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  EXPECT_EQ(mbr[446], 0x80);
  EXPECT_EQ(mbr[450], 0x07);
  // Start is the byte offset divided by the sector size, 512 / 512 = 1; the count at 458 is 100
  // MiB / 512 = 204800 sectors.
  EXPECT_EQ(le::Get32(&mbr[454]), 1u);
  EXPECT_EQ(le::Get32(&mbr[458]), 100 * MiB / 512);
  EXPECT_EQ(mbr[462], 0x00);
  EXPECT_EQ(mbr[466], 0x0C);
  // The second start is (512 + 100 MiB) / 512 = 204801.
  EXPECT_EQ(le::Get32(&mbr[470]), 1u + 100 * MiB / 512);
  EXPECT_EQ(le::Get32(&mbr[474]), 50 * MiB / 512);
  // Bytes 0 to 439 precede the signature; 478 to 509 are the two unused entries.
  for (int i = 0; i < 440; ++i) ASSERT_EQ(mbr[i], 0) << i;
  for (int i = 478; i < 510; ++i) ASSERT_EQ(mbr[i], 0) << i;
  // The CHS fields of the first entry are left zero.
  for (const int chs : {447, 448, 449, 451, 452, 453}) EXPECT_EQ(mbr[chs], 0) << chs;
}

TEST(PartitionTable, CountsInSectorsOfTheGivenSize) {
  std::uint8_t mbr[512];
  const PartitionEntry entry{4096, 64 * MiB, false, 0x07};
  // With 4096-byte sectors, offset 4096 is sector 1 and 64 MiB is 16384 sectors; the table still
  // fills a 512-byte buffer.
  ASSERT_EQ(BuildPartitionTable(mbr, 4096, 1, &entry, 1), STATUS_SUCCESS);
  EXPECT_EQ(le::Get32(&mbr[454]), 1u);
  EXPECT_EQ(le::Get32(&mbr[458]), 64 * MiB / 4096);
}

TEST(PartitionTable, RefusesWhatItCannotDescribe) {
  std::uint8_t mbr[512];
  const PartitionEntry one{512, MiB, false, 7};
  const PartitionEntry five[5] = {one, one, one, one, one};
  EXPECT_EQ(BuildPartitionTable(nullptr, 512, 0, &one, 1), STATUS_INVALID_PARAMETER);
  // An MBR holds at most four entries.
  EXPECT_EQ(BuildPartitionTable(mbr, 512, 0, five, 5), STATUS_INVALID_PARAMETER);
  // 520 and 0 are both refused as sector sizes.
  EXPECT_EQ(BuildPartitionTable(mbr, 520, 0, &one, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BuildPartitionTable(mbr, 0, 0, &one, 1), STATUS_INVALID_PARAMETER);
  // 2 TiB + 512 bytes is 2^32 + 1 sectors of 512 bytes, past the 32-bit count field.
  const PartitionEntry tooLong{512, (2ull << 40) + 512, false, 7};
  EXPECT_EQ(BuildPartitionTable(mbr, 512, 0, &tooLong, 1), STATUS_INVALID_PARAMETER);
  // Exactly 2 TiB is 2^32 sectors of 512 bytes: one more than the field holds.
  const PartitionEntry twoTiB{512, 2ull << 40, false, 7};
  EXPECT_EQ(BuildPartitionTable(mbr, 512, 0, &twoTiB, 1), STATUS_INVALID_PARAMETER);
  // At 4096 bytes the same 2 TiB is 2^29 sectors and fits.
  EXPECT_EQ(BuildPartitionTable(mbr, 4096, 0, &twoTiB, 1), STATUS_SUCCESS);
}

}  // namespace
