// exFAT builder: the worked example field by field, boot region and checksum, the
// up-case table, default cluster sizes, labels, validation and failures.
#include <gtest/gtest.h>

#include "engine/format/builders.h"
#include "engine/format/exfat_upcase.h"
#include "engine/format/format_buffer.h"
#include "engine/format/tests/format_test_support.h"
#include "platform/kernel/pool.h"

namespace {

using format_test::Image;
using format_test::Label;
using format_test::TempDir;
using format_test::Text;

using format_test::GiB;
using format_test::MiB;

using ExFatBuilderTest = format_test::BuilderTest;

// The boot checksum as the exFAT format defines it, written out independently.
std::uint32_t BootChecksum(const std::vector<std::uint8_t>& region, std::uint32_t sectorSize) {
  // Rotates the sum right by one bit and adds each byte of the first 11 sectors, skipping bytes
  // 106, 107 and 112. The result must equal the value repeated through sector 11.
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < 11 * sectorSize; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
  }
  return sum;
}

TEST_F(ExFatBuilderTest, SixtyFourMebibyteWorkedExample) {
  Image image(dir_, "a.img", 64 * MiB);
  const ANSI_STRING label = Label("QUORVANTINE");
  ASSERT_EQ(BuildExFat(512, 0, image.Target(), 64 * MiB, &label), STATUS_SUCCESS);

  const auto boot = image.Read(0, 512);
  EXPECT_EQ(boot[0], 0xEB);
  EXPECT_EQ(boot[1], 0x76);
  EXPECT_EQ(boot[2], 0x90);
  EXPECT_EQ(Text(boot, 3, 8), "EXFAT   ");
  for (int i = 11; i < 64; ++i) EXPECT_EQ(boot[i], 0) << i;
  // In 512-byte sectors: 131072 sectors make 64 MiB, and the heap starts at 257 = FAT offset 128 +
  // FAT length 129. (131072 - 257) / 8 rounds down to 16351 clusters of 4096 bytes, matching
  // shifts 9 and 3 at 108 and 109.
  EXPECT_EQ(le::Get64(&boot[64]), 1u);
  EXPECT_EQ(le::Get64(&boot[72]), 131072u);
  EXPECT_EQ(le::Get32(&boot[80]), 128u);
  EXPECT_EQ(le::Get32(&boot[84]), 129u);
  EXPECT_EQ(le::Get32(&boot[88]), 257u);
  EXPECT_EQ(le::Get32(&boot[92]), 16351u);
  EXPECT_EQ(le::Get32(&boot[96]), 5u);
  EXPECT_EQ(boot[104], 0);
  EXPECT_EQ(boot[105], 1);
  EXPECT_EQ(le::Get16(&boot[106]), 0);
  EXPECT_EQ(boot[108], 9);
  EXPECT_EQ(boot[109], 3);
  EXPECT_EQ(boot[110], 1);
  EXPECT_EQ(boot[111], 0x80);
  EXPECT_EQ(boot[112], 0);
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);

  const auto fat = image.Read(128 * 512, 32);
  // Entries 0 and 1 are reserved, and the bitmap in cluster 2 ends its own chain. The up-case
  // table runs from cluster 3 to 4, because its 5836 bytes exceed one 4096-byte cluster. The root
  // in cluster 5 ends its chain, and clusters 6 and 7 are free.
  const std::uint32_t expectedFat[] = {0xFFFFFFF8, 0xFFFFFFFF, 0xFFFFFFFF, 4, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(le::Get32(&fat[4 * i]), expectedFat[i]) << "FAT entry " << i;

  const std::uint64_t heap = 257 * 512;
  const auto bitmap = image.Read(heap, 4);
  // Bits 0 to 3 mark clusters 2 to 5, the four clusters allocated above, as in use.
  EXPECT_EQ(bitmap, (std::vector<std::uint8_t>{0x0F, 0, 0, 0}));

  // Cluster 2 begins the heap, so cluster 3 lies one cluster past it and the root, cluster 5,
  // three clusters past it.
  const auto upcase = image.Read(heap + 4096, EXFAT_UPCASE_TABLE_BYTES);
  EXPECT_TRUE(std::equal(upcase.begin(), upcase.end(), ExFatUpcaseTable));

  const auto root = image.Read(heap + 3 * 4096, 128);
  // Three entries follow: the label, the bitmap entry with first cluster 2 and 2048 bytes, and the
  // up-case entry. The up-case entry's checksum, first cluster and length match the table, and the
  // rest of the span read is zero.
  EXPECT_EQ(root[0], 0x83);
  EXPECT_EQ(root[1], 11);
  const char16_t* expected = u"QUORVANTINE";
  for (int i = 0; i < 11; ++i) EXPECT_EQ(le::Get16(&root[2 + 2 * i]), expected[i]);
  EXPECT_EQ(root[32], 0x81);
  EXPECT_EQ(root[33], 0);
  EXPECT_EQ(le::Get32(&root[32 + 20]), 2u);
  EXPECT_EQ(le::Get64(&root[32 + 24]), 2048u);
  EXPECT_EQ(root[64], 0x82);
  EXPECT_EQ(le::Get32(&root[64 + 4]), 0xE619D30Du);
  EXPECT_EQ(le::Get32(&root[64 + 20]), 3u);
  EXPECT_EQ(le::Get64(&root[64 + 24]), 5836u);
  for (int i = 96; i < 128; ++i) EXPECT_EQ(root[i], 0) << i;
}

struct BootRegionCase {
  std::uint64_t Size;
  std::uint16_t SectorSize;
};

class ExFatBootRegionTest : public ExFatBuilderTest, public ::testing::WithParamInterface<BootRegionCase> {};

// The backup region in sectors 12 to 23 must match the main one byte for byte, and sector 11 must
// repeat the checksum in every 4-byte word. Sectors 1 to 8 must each end with 0x55AA; the 1 MiB
// case covers the smallest accepted size.
TEST_P(ExFatBootRegionTest, BackupEqualsMainAndTheChecksumVerifies) {
  const BootRegionCase& c = GetParam();
  Image image(dir_, "a.img", c.Size, c.SectorSize);
  ASSERT_EQ(BuildExFat(c.SectorSize, 0, image.Target(), c.Size, nullptr), STATUS_SUCCESS);
  const std::uint32_t ss = c.SectorSize;
  const auto main = image.Read(0, 12 * ss);
  const auto backup = image.Read(12 * ss, 12 * ss);
  EXPECT_EQ(main, backup);
  const std::uint32_t sum = BootChecksum(main, ss);
  for (std::uint32_t at = 11 * ss; at < 12 * ss; at += 4) ASSERT_EQ(le::Get32(&main[at]), sum) << at;
  for (std::uint32_t sector = 1; sector <= 8; ++sector) {
    EXPECT_EQ(main[sector * ss + 510], 0x55);
    EXPECT_EQ(main[sector * ss + 511], 0xAA);
  }
  // The sector shift is log2 of the sector size: 9 for 512, 12 for 4096.
  EXPECT_EQ(main[108], c.SectorSize == 4096 ? 12 : 9);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ExFatBootRegionTest,
                         ::testing::Values(BootRegionCase{64 * MiB, 512}, BootRegionCase{1 * MiB, 512},
                                           BootRegionCase{64 * MiB, 4096}));

TEST(ExFatUpcaseTable, HasTheRecommendedSizeChecksumAndMappings) {
  EXPECT_EQ(sizeof ExFatUpcaseTable, 5836u);
  EXPECT_EQ(ExFatChecksum(ExFatUpcaseTable, EXFAT_UPCASE_TABLE_BYTES), 0xE619D30Du);
  // Expanded, the table covers exactly the characters 0000 to FFFF.
  std::vector<std::uint16_t> table;
  for (std::size_t at = 0; at < EXFAT_UPCASE_TABLE_BYTES; at += 2) {
    const std::uint16_t value = le::Get16(&ExFatUpcaseTable[at]);
    // 0xFFFF followed by a count stands for that many characters mapping to themselves, starting
    // at the current position in the expanded table; at += 2 then skips the count. A 0xFFFF in the
    // last word is kept as a plain mapping.
    if (value == 0xFFFF && at + 2 < EXFAT_UPCASE_TABLE_BYTES) {
      const std::uint16_t count = le::Get16(&ExFatUpcaseTable[at + 2]);
      for (std::uint16_t i = 0; i < count; ++i) table.push_back(static_cast<std::uint16_t>(table.size()));
      at += 2;
      continue;
    }
    table.push_back(value);
  }
  ASSERT_EQ(table.size(), 0x10000u);
  EXPECT_EQ(table[u'a'], u'A');
  EXPECT_EQ(table[u'z'], u'Z');
  EXPECT_EQ(table[u'A'], u'A');
  EXPECT_EQ(table[0x00E9], 0x00C9);  // e acute
  EXPECT_EQ(table[0x00FF], 0x0178);  // y diaeresis
  EXPECT_EQ(table[0x03C9], 0x03A9);  // omega
  EXPECT_EQ(table[0x0448], 0x0428);  // sha
  EXPECT_EQ(table[0xFF41], 0xFF21);  // fullwidth a
  EXPECT_EQ(table[0x4E00], 0x4E00);  // no case
}

struct ClusterCase {
  std::uint64_t Size;
  std::uint16_t SectorSize;
  std::uint32_t ClusterBytes;  // expected
};

class ExFatDefaultClusterTest : public ExFatBuilderTest, public ::testing::WithParamInterface<ClusterCase> {};

TEST_P(ExFatDefaultClusterTest, FollowsTheSizeTable) {
  const ClusterCase& c = GetParam();
  Image image(dir_, "a.img", c.Size, c.SectorSize);
  ASSERT_EQ(BuildExFat(c.SectorSize, 0, image.Target(), c.Size, nullptr), STATUS_SUCCESS);
  const auto boot = image.Read(0, 512);
  // Cluster bytes are 2 to the power of sector shift plus cluster shift: 9 + 3 gives 4096.
  EXPECT_EQ(1u << (boot[108] + boot[109]), c.ClusterBytes);
}

// The cases expect 8 sectors per cluster up to 256 MiB, 64 up to 32 GiB and 256 above, with each
// boundary checked at and one sector past. 4096-byte sectors therefore give eight times the
// 512-byte cluster sizes.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ExFatDefaultClusterTest,
    ::testing::Values(ClusterCase{1 * MiB, 512, 4096}, ClusterCase{256 * MiB, 512, 4096},
                      ClusterCase{256 * MiB + 512, 512, 32768}, ClusterCase{32 * GiB, 512, 32768},
                      ClusterCase{32 * GiB + 512, 512, 131072}, ClusterCase{64 * MiB, 4096, 32768},
                      ClusterCase{1 * GiB, 4096, 262144}, ClusterCase{64 * GiB, 4096, 1048576}));

TEST_F(ExFatBuilderTest, OneMebibyteHasTwoHundredFiftySixClusters) {
  Image image(dir_, "a.img", 1 * MiB);
  ASSERT_EQ(BuildExFat(512, 0, image.Target(), 1 * MiB, nullptr), STATUS_SUCCESS);
  const auto boot = image.Read(0, 512);
  EXPECT_EQ(boot[109], 3);
  // 256 clusters in the range; the bitmap covers them all.
  const std::uint32_t heap = le::Get32(&boot[88]);
  const std::uint32_t root = le::Get32(&boot[96]);
  // Cluster numbers start at 2, so cluster n lies n - 2 clusters past the heap offset.
  const auto entries = image.Read(heap * 512ull + (root - 2) * 4096ull, 64);
  // The bitmap entry's length is 32 bytes, 256 bits: one per cluster of the 1 MiB range, 2048
  // sectors / 8.
  EXPECT_EQ(le::Get64(&entries[32 + 24]), 32u);
  EXPECT_EQ(le::Get32(&boot[92]), 256u - heap / 8 - 1);
}

TEST_F(ExFatBuilderTest, EmptyLabelGivesTheEmptyLabelEntry) {
  Image image(dir_, "a.img", 64 * MiB);
  const ANSI_STRING empty = Label("");
  ASSERT_EQ(BuildExFat(512, 0, image.Target(), 64 * MiB, &empty), STATUS_SUCCESS);
  const auto entry = image.Read(257 * 512 + 3 * 4096, 32);
  // Without the in-use bit 0x80 the type is 0x03, and the rest of the entry stays zero.
  EXPECT_EQ(entry[0], 0x03);
  for (int i = 1; i < 32; ++i) EXPECT_EQ(entry[i], 0) << i;
}

TEST_F(ExFatBuilderTest, LabelIsStoredAsUtf16Characters) {
  Image image(dir_, "a.img", 64 * MiB);
  const ANSI_STRING label = Label("D\xC3\xA4ta");  // "Däta": five bytes, four characters
  ASSERT_EQ(BuildExFat(512, 0, image.Target(), 64 * MiB, &label), STATUS_SUCCESS);
  const auto entry = image.Read(257 * 512 + 3 * 4096, 32);
  EXPECT_EQ(entry[0], 0x83);
  // The count is in UTF-16 characters, not the label's five bytes, and the UTF-8 pair C3 A4
  // becomes the single unit 0x00E4; the slot after the fourth character is zero.
  EXPECT_EQ(entry[1], 4);
  EXPECT_EQ(le::Get16(&entry[2]), u'D');
  EXPECT_EQ(le::Get16(&entry[4]), 0x00E4);
  EXPECT_EQ(le::Get16(&entry[10]), 0);
}

struct ExFatStatusCase {
  const char* Name;
  std::uint16_t SectorSize;
  std::uint32_t ClusterSize;
  std::uint64_t Size;
  const char* LabelText;
  NTSTATUS Expected;
};

class ExFatValidationTest : public ExFatBuilderTest, public ::testing::WithParamInterface<ExFatStatusCase> {};

TEST_P(ExFatValidationTest, RefusesBeforeWritingAnything) {
  const ExFatStatusCase& c = GetParam();
  Image image(dir_, "a.img", 16 * MiB);
  const ANSI_STRING label = Label(c.LabelText);
  // The first 64 KiB must read back all zero after each refusal, so no check may come after a
  // write.
  EXPECT_EQ(BuildExFat(c.SectorSize, c.ClusterSize, image.Target(), c.Size, &label), c.Expected);
  const auto start = image.Read(0, 64 * 1024);
  EXPECT_TRUE(std::all_of(start.begin(), start.end(), [](std::uint8_t b) { return b == 0; }));
}

// Sizes just below 1 MiB and just above 512 TiB are refused. With the default cluster, an
// 8192-byte sector gets a sector-size status and a 1000-byte one a misalignment status. 4 TiB in
// 512-byte clusters is 2^33 clusters, and a 1 MiB cluster on a 1 MiB range leaves no room for the
// system files.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ExFatValidationTest,
    ::testing::Values(
        ExFatStatusCase{"SectorSizeZero", 0, 0, 16 * MiB, "", STATUS_INVALID_PARAMETER},
        ExFatStatusCase{"BelowOneMebibyte", 512, 0, 1 * MiB - 512, "", STATUS_INVALID_PARAMETER},
        ExFatStatusCase{"Above512Tebibytes", 512, 0, (512ull << 40) + 512, "", STATUS_INVALID_PARAMETER},
        ExFatStatusCase{"NotSectorMultiple", 512, 0, 16 * MiB + 1, "", STATUS_INVALID_PARAMETER},
        ExFatStatusCase{"LabelOfTwelve", 512, 0, 16 * MiB, "ABCDEFGHIJKL", STATUS_INVALID_PARAMETER},
        ExFatStatusCase{"DefaultWith8192Sectors", 8192, 0, 16 * MiB, "", STATUS_VOLMGR_DISK_SECTOR_SIZE_INVALID},
        ExFatStatusCase{"DefaultWithOddSectors", 1000, 0, 16000 * 1000, "", STATUS_DATATYPE_MISALIGNMENT_ERROR},
        ExFatStatusCase{"ClusterBelowSector", 4096, 2048, 16 * MiB, "", STATUS_INVALID_PARAMETER},
        ExFatStatusCase{"ClusterNotPowerOfTwo", 512, 3 * 512, 16 * MiB, "", STATUS_INVALID_PARAMETER},
        ExFatStatusCase{"ClusterAbove32Mebibytes", 512, 64u << 20, 1 * GiB, "", STATUS_INVALID_PARAMETER},
        ExFatStatusCase{"TooManyClusters", 512, 512, 4ull << 40, "", STATUS_INVALID_PARAMETER},
        ExFatStatusCase{"SystemFilesDoNotFit", 512, 1 << 20, 1 * MiB, "", STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<ExFatStatusCase>& info) { return std::string(info.param.Name); });

TEST_F(ExFatBuilderTest, AllocationFailureAtEachBufferIsReportedAndNothingLeaks) {
  Image image(dir_, "a.img", 64 * MiB);
  for (int skip = 0; skip < 4; ++skip) {
    // Failures are injected for FORMAT_POOL_TAG with skip counts 0 to 3, one per buffer as the
    // test's name has it, and every pass must report STATUS_INSUFFICIENT_RESOURCES.
    PoolInjectFailures(FORMAT_POOL_TAG, skip, 1);
    EXPECT_EQ(BuildExFat(512, 0, image.Target(), 64 * MiB, nullptr), STATUS_INSUFFICIENT_RESOURCES) << skip;
  }
  PoolInjectFailures(0, 0, 0);
  EXPECT_EQ(BuildExFat(512, 0, image.Target(), 64 * MiB, nullptr), STATUS_SUCCESS);
}

TEST_F(ExFatBuilderTest, FailedWriteReturnsItsStatus) {
  FileFormatStorage full;
  ASSERT_EQ(full.Open("/dev/full", 64 * MiB, 512), STATUS_SUCCESS);
  // Every write to /dev/full fails for lack of space, and the builder must pass that on as
  // STATUS_DISK_FULL.
  EXPECT_EQ(BuildExFat(512, 0, FormatTarget{&full, 0}, 64 * MiB, nullptr), STATUS_DISK_FULL);
}

}  // namespace
