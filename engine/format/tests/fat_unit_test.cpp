// FAT12/16 and FAT32 builders: layout numbers, fields, validation, failures.
#include <gtest/gtest.h>

#include "engine/format/builders.h"
#include "engine/format/format_buffer.h"
#include "engine/format/tests/format_test_support.h"
#include "platform/kernel/pool.h"

namespace {

using format_test::FatBootSector;
using format_test::Image;
using format_test::Label;
using format_test::ParseFatBootSector;
using format_test::TempDir;
using format_test::Text;

using format_test::GiB;
using format_test::MiB;

using FatBuilderTest = format_test::BuilderTest;

// Returns true for an empty vector too. ReadFileBytes returns a shorter vector when the file ends
// early, so callers size each image so that the whole range they read exists.
bool AllZero(const std::vector<std::uint8_t>& bytes) {
  for (const std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// With 512-byte sectors, 1 MiB is 2048 sectors. One reserved sector, one FAT of 6 sectors and 512
// root entries (512 × 32 / 512 = 32 sectors) leave 2048 − 1 − 6 − 32 = 2009 one-sector clusters.
// That is below 4085, so the type is FAT12. Its table needs (2009 + 2) × 1.5 = 3016.5 bytes, which
// 6 sectors (3072 bytes) hold. The FAT ends at sector 6, so the root directory, whose first entry
// is the label, starts at sector 7.
TEST_F(FatBuilderTest, OneMebibyteIsFat12WithSixFatSectorsAndTheLabelEntryAtSectorSeven) {
  Image image(dir_, "a.img", 1 * MiB);
  const ANSI_STRING label = Label("QUORVANTINE");
  ASSERT_EQ(BuildFat(512, 0, image.Target(), 1 * MiB, &label), STATUS_SUCCESS);

  const auto boot = image.Read(0, 512);
  EXPECT_EQ(boot[0], 0xEB);
  EXPECT_EQ(boot[1], 0x3C);
  EXPECT_EQ(boot[2], 0x90);
  EXPECT_EQ(Text(boot, 3, 8), "MSWIN4.1");
  EXPECT_EQ(le::Get16(&boot[11]), 512);
  EXPECT_EQ(boot[13], 1);
  EXPECT_EQ(le::Get16(&boot[14]), 1);
  EXPECT_EQ(boot[16], 1);
  EXPECT_EQ(le::Get16(&boot[17]), 512);
  EXPECT_EQ(le::Get16(&boot[19]), 2048);
  EXPECT_EQ(boot[21], 0xF8);
  EXPECT_EQ(le::Get16(&boot[22]), 6);
  EXPECT_EQ(le::Get16(&boot[24]), 32);
  EXPECT_EQ(le::Get16(&boot[26]), 2);
  // The 32-bit total at offset 32 stays zero because 2048 fits the 16-bit field at offset 19.
  EXPECT_EQ(le::Get32(&boot[32]), 0u);
  // The extended boot signature comes first, then the serial this test expects, the 11-byte label
  // and the type string padded with spaces to 8 bytes.
  EXPECT_EQ(boot[38], 0x29);
  EXPECT_EQ(le::Get32(&boot[39]), 0x12345678u);
  EXPECT_EQ(Text(boot, 43, 11), "QUORVANTINE");
  EXPECT_EQ(Text(boot, 54, 8), "FAT12   ");
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);

  // The first two FAT12 entries pack into three bytes: entry 0 holds the media byte 0xF8 in its
  // low bits and entry 1 is all ones. The zero fourth byte shows that cluster 2 is still free.
  const auto fat = image.Read(512, 4);
  EXPECT_EQ(fat, (std::vector<std::uint8_t>{0xF8, 0xFF, 0xFF, 0x00}));

  const auto entry = image.Read(7 * 512, 32);
  EXPECT_EQ(Text(entry, 0, 11), "QUORVANTINE");
  // 0x08 is the volume-label attribute, which marks this root entry as the label rather than a
  // file.
  EXPECT_EQ(entry[11], 0x08);
}

// 16 MiB is 32768 sectors, which still fits the 16-bit field. Taking one FAT, 32 root sectors and
// one-sector clusters as in the 1 MiB case, 32768 − 1 − 128 − 32 = 32607 clusters need (32607 + 2)
// × 2 = 65218 bytes of FAT16 table, and 128 sectors (65536 bytes) hold that.
TEST_F(FatBuilderTest, SixteenMebibytesIsFat16WithTheSectorCountInTheSixteenBitField) {
  Image image(dir_, "a.img", 16 * MiB);
  ASSERT_EQ(BuildFat(512, 0, image.Target(), 16 * MiB, nullptr), STATUS_SUCCESS);
  const auto boot = image.Read(0, 512);
  EXPECT_EQ(le::Get16(&boot[19]), 32768);
  EXPECT_EQ(le::Get32(&boot[32]), 0u);
  EXPECT_EQ(le::Get16(&boot[22]), 128);
  EXPECT_EQ(Text(boot, 54, 8), "FAT16   ");
  // FAT16 entries are two little-endian bytes each, so entry 0 reads 0xFFF8 and entry 1 reads
  // 0xFFFF.
  EXPECT_EQ(image.Read(512, 4), (std::vector<std::uint8_t>{0xF8, 0xFF, 0xFF, 0xFF}));
}

// With an empty label, the boot sector carries the NO NAME placeholder and the first root entry
// starts with a zero byte, which ends the directory for readers.
TEST_F(FatBuilderTest, EmptyLabelGivesNoNameAndAnEndOfDirectoryEntry) {
  Image image(dir_, "a.img", 1 * MiB);
  const ANSI_STRING empty = Label("");
  ASSERT_EQ(BuildFat(512, 0, image.Target(), 1 * MiB, &empty), STATUS_SUCCESS);
  const auto boot = image.Read(0, 512);
  EXPECT_EQ(Text(boot, 43, 11), "NO NAME    ");
  const auto entry = image.Read(7 * 512, 32);
  EXPECT_EQ(entry[0], 0);
  EXPECT_EQ(entry[11], 0x08);
}

// The label keeps its case, and both copies are padded to 11 bytes with spaces.
TEST_F(FatBuilderTest, ShortLabelIsPaddedWithSpacesInBothPlaces) {
  Image image(dir_, "a.img", 1 * MiB);
  const ANSI_STRING label = Label("Data");
  ASSERT_EQ(BuildFat(512, 0, image.Target(), 1 * MiB, &label), STATUS_SUCCESS);
  EXPECT_EQ(Text(image.Read(0, 512), 43, 11), "Data       ");
  EXPECT_EQ(Text(image.Read(7 * 512, 32), 0, 11), "Data       ");
}

// Size, sector size and requested cluster bytes (0 asks for the default) are the inputs; the last
// two fields are what the builder must arrive at.
struct FatGeometryCase {
  std::uint64_t Size;
  std::uint16_t SectorSize;
  std::uint32_t ClusterSize;
  std::uint32_t SectorsPerCluster;  // expected
  bool Fat16;                       // expected
};

class FatGeometryTest : public FatBuilderTest, public ::testing::WithParamInterface<FatGeometryCase> {};

// The FAT must hold an entry for every cluster plus the two reserved ones, and the
// type must follow from the real cluster count.
TEST_P(FatGeometryTest, FatCoversEveryClusterAndTheTypeFollowsTheClusterCount) {
  const FatGeometryCase& c = GetParam();
  Image image(dir_, "a.img", c.Size, c.SectorSize);
  ASSERT_EQ(BuildFat(c.SectorSize, c.ClusterSize, image.Target(), c.Size, nullptr), STATUS_SUCCESS);
  // Only 512 bytes are read even with 4096-byte sectors, because every field ParseFatBootSector
  // reads lies within them.
  const auto boot = image.Read(0, 512);
  const FatBootSector b = ParseFatBootSector(boot);
  EXPECT_EQ(b.SectorsPerCluster, c.SectorsPerCluster);
  EXPECT_EQ(b.TotalSectors, c.Size / c.SectorSize);
  EXPECT_GE(b.FatEntries(), b.Clusters() + 2ull);
  // The type is recomputed from the cluster count the written fields imply, 4085 or more meaning
  // FAT16. The type string is then checked against that result.
  const bool fat16 = b.Clusters() > 4084;
  EXPECT_EQ(fat16, c.Fat16);
  EXPECT_LE(b.Clusters(), 65524u);
  EXPECT_EQ(Text(boot, 54, 8), fat16 ? "FAT16   " : "FAT12   ");
}

// At 2 MiB + 40 sectors (4136 sectors), a 12-sector FAT12 table would leave 4136 − 1 − 12 − 32 =
// 4091 clusters, which is too many for FAT12. A 16-sector FAT16 table leaves 4087, so FAT16 fits.
// At 4130 sectors neither type fits as is: FAT16 leaves 4081 clusters and a 12-sector FAT12 leaves
// 4085. So the FAT12 table grows to 13 sectors, leaving 4084 clusters, whose 6129 bytes fit in
// 6656. At 1 GiB, 16 KiB clusters would make 65536 clusters, above 65524.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FatGeometryTest,
    ::testing::Values(FatGeometryCase{32 * MiB, 512, 0, 1, true}, FatGeometryCase{32 * MiB + 512, 512, 0, 2, true},
                      // Around 2 MiB the cluster count stays below 4085: FAT12.
                      FatGeometryCase{2 * MiB, 512, 0, 1, false}, FatGeometryCase{2 * MiB + 40 * 512, 512, 0, 1, true},
                      // Between the two types the FAT12 table grows instead of choosing FAT16.
                      FatGeometryCase{4085 * 512 + 33 * 512 + 12 * 512, 512, 0, 1, false},
                      // Exactly 1 GiB with the default 16 KiB clusters would overflow FAT16.
                      FatGeometryCase{1 * GiB, 512, 0, 64, true}, FatGeometryCase{2 * GiB, 512, 0, 64, true}, FatGeometryCase{2 * GiB - 512 * 1024, 512, 0, 64, true},
                      FatGeometryCase{100 * MiB, 512, 0, 4, true}, FatGeometryCase{64 * MiB, 4096, 4096, 1, true},
                      FatGeometryCase{1 * MiB, 4096, 4096, 1, false}, FatGeometryCase{1 * GiB, 512, 32768, 64, true}));

// Name becomes the test name through the lambda passed to the instantiation.
struct StatusCase {
  const char* Name;
  std::uint16_t SectorSize;
  std::uint32_t ClusterSize;
  std::uint64_t Size;
  const char* LabelText;
  NTSTATUS Expected;
};

class FatValidationTest : public FatBuilderTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(FatValidationTest, RefusesBeforeWritingAnything) {
  const StatusCase& c = GetParam();
  // The image is at least 8 MiB, so the 64 KiB read below exists in full even for the 1024-byte
  // case. The sparse file reads as zeros wherever nothing was written.
  Image image(dir_, "a.img", c.Size < 8 * MiB ? 8 * MiB : c.Size);
  const ANSI_STRING label = Label(c.LabelText);
  EXPECT_EQ(BuildFat(c.SectorSize, c.ClusterSize, image.Target(), c.Size, &label), c.Expected);
  // A refused build must leave the start of the image untouched, which shows that validation ends
  // before any write.
  EXPECT_TRUE(AllZero(image.Read(0, 64 * 1024)));
}

// The 33-sector case leaves room only for the boot sector and 32 root sectors. A 256-sector
// cluster does not fit the one-byte count at offset 13. 512-byte clusters on 64 MiB make about
// 131000 clusters, far over 65524. Three sectors per cluster is refused even though it is a sector
// multiple under 32 KiB.
INSTANTIATE_TEST_SUITE_P(
    Statuses, FatValidationTest,
    ::testing::Values(StatusCase{"SectorSizeZero", 0, 0, 1 * MiB, "", STATUS_INVALID_PARAMETER},
                      StatusCase{"TooSmall", 512, 0, 1024, "", STATUS_INVALID_PARAMETER},
                      StatusCase{"TooLarge", 512, 0, 2 * GiB + 512, "", STATUS_INVALID_PARAMETER},
                      StatusCase{"NotSectorMultiple", 512, 0, 1 * MiB + 100, "", STATUS_INVALID_PARAMETER},
                      StatusCase{"LabelOfTwelve", 512, 0, 1 * MiB, "ABCDEFGHIJKL", STATUS_INVALID_PARAMETER},
                      StatusCase{"DefaultWithLargeSectors", 4096, 0, 1 * MiB, "", STATUS_VOLMGR_DISK_SECTOR_SIZE_INVALID},
                      StatusCase{"DefaultWithSmallSectors", 256, 0, 1 * MiB, "", STATUS_DATATYPE_MISALIGNMENT_ERROR},
                      StatusCase{"ClusterNotSectorMultiple", 512, 768, 1 * MiB, "", STATUS_INVALID_PARAMETER},
                      StatusCase{"ClusterOf256Sectors", 512, 128 * 1024, 1 * MiB, "", STATUS_INVALID_PARAMETER},
                      StatusCase{"ClusterOfThreeSectors", 512, 1536, 1 * MiB, "", STATUS_INVALID_PARAMETER},
                      StatusCase{"ClusterAbove32KiB", 512, 64 * 1024, 1 * MiB, "", STATUS_INVALID_PARAMETER},
                      StatusCase{"ExplicitClusterOverflowsAt2GiB", 512, 32 * 1024, 2 * GiB, "", STATUS_INVALID_PARAMETER},
                      StatusCase{"ExplicitClusterOverflowsFat16", 512, 512, 64 * MiB, "", STATUS_INVALID_PARAMETER},
                      StatusCase{"NoRoomForACluster", 512, 0, 33 * 512, "", STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.Name); });

// The FAT12 call shows that 11 bytes is accepted. The FAT32 call is refused too, and 1 MiB is
// below every size the FAT32 cases accept.
TEST_F(FatBuilderTest, ElevenByteLabelIsAccepted) {
  Image image(dir_, "a.img", 1 * MiB);
  const ANSI_STRING label = Label("ABCDEFGHIJK");
  EXPECT_EQ(BuildFat(512, 0, image.Target(), 1 * MiB, &label), STATUS_SUCCESS);
  EXPECT_EQ(BuildFat32(512, 0, image.Target(), 1 * MiB, &label), STATUS_INVALID_PARAMETER);
}

// TearDown compares the live block count for FORMAT_POOL_TAG with the count taken in SetUp, so
// every failed build must free what it allocated before the failure.
TEST_F(FatBuilderTest, AllocationFailureIsReportedAndNothingLeaks) {
  Image image(dir_, "a.img", 64 * MiB);
  PoolInjectFailures(FORMAT_POOL_TAG, 0, 1);
  EXPECT_EQ(BuildFat(512, 0, image.Target(), 64 * MiB, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  for (int skip = 0; skip < 2; ++skip) {
    PoolInjectFailures(FORMAT_POOL_TAG, skip, 1);
    EXPECT_EQ(BuildFat32(512, 0, image.Target(), 64 * MiB, nullptr), STATUS_INSUFFICIENT_RESOURCES) << skip;
  }
  // The injection is cleared here, so the final build on the same storage shows that the failed
  // runs left nothing that blocks a normal FAT32 build.
  PoolInjectFailures(0, 0, 0);
  EXPECT_EQ(BuildFat32(512, 0, image.Target(), 64 * MiB, nullptr), STATUS_SUCCESS);
}

// Writes to /dev/full fail for lack of space, and both builders must pass that failure out as
// STATUS_DISK_FULL.
TEST_F(FatBuilderTest, FailedWriteReturnsItsStatus) {
  FileFormatStorage full;
  ASSERT_EQ(full.Open("/dev/full", 64 * MiB, 512), STATUS_SUCCESS);
  const FormatTarget target{&full, 0};
  EXPECT_EQ(BuildFat(512, 0, target, 64 * MiB, nullptr), STATUS_DISK_FULL);
  EXPECT_EQ(BuildFat32(512, 0, target, 64 * MiB, nullptr), STATUS_DISK_FULL);
}

TEST_F(FatBuilderTest, WritesOnlyInsideTheTargetRange) {
  // The range starts one sector into the storage and ends one sector before its end.
  Image image(dir_, "a.img", 1 * MiB + 1024);
  // Sector 0 and the sector at 1 MiB + 512 hold 0xA5 markers. Target(512) shifts every builder
  // offset by one sector, so the writes must stay within [512, 1 MiB + 512).
  std::vector<std::uint8_t> marker(512, 0xA5);
  format_test::WriteFileBytes(image.Path(), 0, marker);
  format_test::WriteFileBytes(image.Path(), 1 * MiB + 512, marker);
  const ANSI_STRING label = Label("EDGE");
  ASSERT_EQ(BuildFat(512, 0, image.Target(512), 1 * MiB, &label), STATUS_SUCCESS);
  EXPECT_EQ(image.Read(0, 512), marker);
  EXPECT_EQ(image.Read(1 * MiB + 512, 512), marker);
  EXPECT_EQ(Text(image.Read(512, 512), 3, 8), "MSWIN4.1");
}

// ---- FAT32 ------------------------------------------------------------------------------

TEST_F(FatBuilderTest, Fat32SixtyFourMebibytesFields) {
  // 64 MiB is 131072 sectors, which is too many for the 16-bit field. The count goes into the
  // 32-bit field at offset 32, and the root-entry, 16-bit total and 16-bit FAT-size fields stay
  // zero.
  Image image(dir_, "a.img", 64 * MiB);
  const ANSI_STRING label = Label("QUORVANTINE");
  ASSERT_EQ(BuildFat32(512, 0, image.Target(), 64 * MiB, &label), STATUS_SUCCESS);
  const auto boot = image.Read(0, 512);
  EXPECT_EQ(boot[0], 0xEB);
  EXPECT_EQ(boot[1], 0x5A);
  EXPECT_EQ(boot[2], 0x90);
  EXPECT_EQ(Text(boot, 3, 8), "MSWIN4.1");
  EXPECT_EQ(boot[13], 1);
  // There are 32 reserved sectors and two FATs, unlike the single FAT of the FAT12/16 cases.
  EXPECT_EQ(le::Get16(&boot[14]), 32);
  EXPECT_EQ(boot[16], 2);
  EXPECT_EQ(le::Get16(&boot[17]), 0);
  EXPECT_EQ(le::Get16(&boot[19]), 0);
  EXPECT_EQ(le::Get16(&boot[22]), 0);
  EXPECT_EQ(le::Get32(&boot[32]), 131072u);
  // The root directory starts at cluster 2, FSInfo is sector 1 and the backup boot sector is
  // sector 6; the backup must match sector 0 byte for byte.
  EXPECT_EQ(le::Get32(&boot[44]), 2u);
  EXPECT_EQ(le::Get16(&boot[48]), 1);
  EXPECT_EQ(le::Get16(&boot[50]), 6);
  // The drive number and extended signature come next. Label and type move to offsets 71 and 82
  // because the FAT32 boot sector fields run longer.
  EXPECT_EQ(boot[64], 0x80);
  EXPECT_EQ(boot[66], 0x29);
  EXPECT_EQ(Text(boot, 71, 11), "QUORVANTINE");
  EXPECT_EQ(Text(boot, 82, 8), "FAT32   ");
  EXPECT_EQ(image.Read(6 * 512, 512), boot);

  // RootEntries is zero, so RootSectors() is zero and the data area begins at 32 + 2 × FatSectors.
  const FatBootSector b = ParseFatBootSector(boot);
  const std::uint32_t clusters = b.Clusters();
  EXPECT_GE(b.FatEntries(), clusters + 2ull);
  const auto info = image.Read(512, 512);
  // Offsets 0, 484 and 508 hold FSInfo signatures. The free count at 488 is one less than the
  // cluster count because cluster 2 holds the root directory, and the next-free hint at 492 is
  // cluster 3. Sector 7 must repeat this sector.
  EXPECT_EQ(le::Get32(&info[0]), 0x41615252u);
  EXPECT_EQ(le::Get32(&info[484]), 0x61417272u);
  EXPECT_EQ(le::Get32(&info[488]), clusters - 1);
  EXPECT_EQ(le::Get32(&info[492]), 3u);
  EXPECT_EQ(le::Get32(&info[508]), 0xAA550000u);
  EXPECT_EQ(image.Read(7 * 512, 512), info);

  // Both FAT copies start alike. Entry 0 holds the media byte, entry 1 is an end mark, entry 2
  // ends the one-cluster root chain and entry 3 is free.
  for (const std::uint64_t fatStart : {32ull, 32ull + b.FatSectors}) {
    const auto fat = image.Read(fatStart * 512, 16);
    EXPECT_EQ(le::Get32(&fat[0]), 0x0FFFFFF8u);
    EXPECT_EQ(le::Get32(&fat[4]), 0x0FFFFFFFu);
    EXPECT_EQ(le::Get32(&fat[8]), 0x0FFFFFFFu);
    EXPECT_EQ(le::Get32(&fat[12]), 0u);
  }
  // With one-sector clusters, cluster 2 is the first data sector, and the label entry sits there.
  const auto entry = image.Read((32ull + 2 * b.FatSectors) * 512, 32);
  EXPECT_EQ(Text(entry, 0, 11), "QUORVANTINE");
  EXPECT_EQ(entry[11], 0x08);
}

// Unlike FAT12/16, an empty label writes no entry at all, so the whole root sector stays zero.
TEST_F(FatBuilderTest, Fat32EmptyLabelWritesNoNameAndNoEntry) {
  Image image(dir_, "a.img", 64 * MiB);
  ASSERT_EQ(BuildFat32(512, 0, image.Target(), 64 * MiB, nullptr), STATUS_SUCCESS);
  const auto boot = image.Read(0, 512);
  EXPECT_EQ(Text(boot, 71, 11), "NO NAME    ");
  const FatBootSector b = ParseFatBootSector(boot);
  EXPECT_TRUE(AllZero(image.Read((32ull + 2 * b.FatSectors) * 512, 512)));
}

TEST_F(FatBuilderTest, Fat32ClearsItsMetadataArea) {
  Image image(dir_, "a.img", 64 * MiB);
  const std::vector<std::uint8_t> junk(64 * 1024, 0x5A);
  // At this size each FAT is roughly 131000 × 4 bytes, about 1020 sectors. The 2 MiB of 0x5A (4096
  // sectors) therefore cover the reserved area, both FATs and the root cluster.
  for (std::uint64_t at = 0; at < 2 * MiB; at += junk.size()) format_test::WriteFileBytes(image.Path(), at, junk);
  ASSERT_EQ(BuildFat32(512, 0, image.Target(), 64 * MiB, nullptr), STATUS_SUCCESS);
  const FatBootSector b = ParseFatBootSector(image.Read(0, 512));
  // Sectors 2–5 lie between FSInfo and the backup boot sector. From sector 33 on, the first FAT
  // lies past the sector that carries the reserved entries, and the root cluster must be zero too.
  EXPECT_TRUE(AllZero(image.Read(2 * 512, 4 * 512)));
  EXPECT_TRUE(AllZero(image.Read(33 * 512, (b.FatSectors - 1) * 512ull)));
  EXPECT_TRUE(AllZero(image.Read((32ull + 2 * b.FatSectors) * 512, 512)));
}

// With 4096-byte sectors the 0x55 0xAA pair is expected both at 510 and in the sector's last two
// bytes.
TEST_F(FatBuilderTest, Fat32LargeSectorsCarryTheSignatureAtTheSectorEnd) {
  Image image(dir_, "a.img", 512 * MiB, 4096);
  ASSERT_EQ(BuildFat32(4096, 4096, image.Target(), 512 * MiB, nullptr), STATUS_SUCCESS);
  const auto boot = image.Read(0, 4096);
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);
  EXPECT_EQ(boot[4094], 0x55);
  EXPECT_EQ(boot[4095], 0xAA);
  EXPECT_EQ(le::Get16(&boot[11]), 4096);
}

// Sizes (one-sector clusters) where a FAT sized without the two reserved entries comes
// out one entry short: 66721 sectors and every 130 sectors after.
TEST_F(FatBuilderTest, Fat32FatHoldsTheReservedEntriesAtEverySize) {
  int checked = 0;
  // The sizes run from 66721 to 66721 + 63 × 130 = 74911 sectors. ASSERT stops at the first
  // failing size, and the streamed size names it.
  for (std::uint64_t sectors = 66721; sectors < 66721 + 64 * 130; sectors += 130) {
    const std::uint64_t size = sectors * 512;
    Image image(dir_, "a.img", size);
    ASSERT_EQ(BuildFat32(512, 0, image.Target(), size, nullptr), STATUS_SUCCESS) << size;
    const FatBootSector b = ParseFatBootSector(image.Read(0, 512));
    ASSERT_GE(b.FatEntries(), b.Clusters() + 2ull) << size;
    ++checked;
  }
  EXPECT_EQ(checked, 64);
}


struct Fat32StatusCase {
  const char* Name;
  std::uint16_t SectorSize;
  std::uint32_t ClusterSize;
  std::uint64_t Size;
  NTSTATUS Expected;
};

class Fat32ValidationTest : public FatBuilderTest, public ::testing::WithParamInterface<Fat32StatusCase> {};

TEST_P(Fat32ValidationTest, RefusesBeforeWritingAnything) {
  const Fat32StatusCase& c = GetParam();
  // The image is never smaller than 64 MiB, so the requested range always lies inside the file.
  Image image(dir_, "a.img", c.Size < 64 * MiB ? 64 * MiB : c.Size);
  EXPECT_EQ(BuildFat32(c.SectorSize, c.ClusterSize, image.Target(), c.Size, nullptr), c.Expected);
  EXPECT_TRUE(AllZero(image.Read(0, 64 * 1024)));
}

// The 32 MiB case shows that the lower limit is exclusive. 4096-byte clusters on 64 MiB make only
// 16384 clusters. 64 KiB clusters on 8 GiB would make 131072 clusters, so that case tests the
// cluster size alone.
INSTANTIATE_TEST_SUITE_P(
    Statuses, Fat32ValidationTest,
    ::testing::Values(Fat32StatusCase{"SectorSizeZero", 0, 0, 64 * MiB, STATUS_INVALID_PARAMETER},
                      Fat32StatusCase{"ClusterNotSectorMultiple", 512, 700, 64 * MiB, STATUS_INVALID_PARAMETER},
                      Fat32StatusCase{"BelowThirtyTwoMebibytes", 512, 0, 16 * MiB, STATUS_INVALID_PARAMETER},
                      Fat32StatusCase{"NotSectorMultiple", 512, 0, 64 * MiB + 100, STATUS_INVALID_PARAMETER},
                      Fat32StatusCase{"DefaultWithLargeSectors", 4096, 0, 64 * MiB, STATUS_VOLMGR_DISK_SECTOR_SIZE_INVALID},
                      Fat32StatusCase{"ClusterOf256Sectors", 512, 128 * 1024, 64 * MiB, STATUS_INVALID_PARAMETER},
                      Fat32StatusCase{"TooFewClusters", 512, 4096, 64 * MiB, STATUS_INVALID_PARAMETER},
                      Fat32StatusCase{"ClusterAbove32KiB", 512, 64 * 1024, 8 * GiB, STATUS_INVALID_PARAMETER},
                      Fat32StatusCase{"ExactlyThirtyTwoMebibytes", 512, 0, 32 * MiB, STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<Fat32StatusCase>& info) { return std::string(info.param.Name); });

}  // namespace
