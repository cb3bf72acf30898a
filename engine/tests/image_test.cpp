/*
 * Tests the engine's image layer at three levels. The first is the password transform: key
 * derivation, the key check, and XOR applied per sector. The second is reading the image header
 * and repairing it from its trailing copy. The third is creating, mounting and loading images
 * through the fixture's host-file helpers: raw images, disk images with a partition table, memory
 * volumes that keep their image path, properties written back to the header, and refusal for a
 * user who cannot open the file. Many checks run once for a direct mount and once for a load into
 * memory.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/image.h"
#include "engine/tests/image_test_support.h"
#include "platform/kernel/ps.h"

namespace {

using namespace enginetest;

using ImageTest = ImageFixture;

// Turns each pair of hex digits into one byte; a trailing odd digit is dropped.
std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// SHA-512(SHA-512(UTF-16LE password)), worked out independently of the engine.
const std::vector<std::uint8_t> kKeyOfEmptyPassword = FromHex(
    "826df068457df5dd195b437ab7e7739ff75d2672183f02bb8e1089fabcf97bd9dc80110cf42dbc7cff41c78ecb68d8ba78abe6b5178dea39"
    "84df8c55541bf949");
const std::vector<std::uint8_t> kKeyOfSecret = FromHex(
    "397ac97f8bea176a8f1712fdebd56c72fc833032fe339a9294c173bc1f913d6f65f5021fb39e6dd72f45c04cede4b0b82402f288729566ae"
    "9ef9bb7ae7ed3dbe");

// ---- Transformation ---------------------------------------------------------------------------------

TEST(ImageTransform, KeyIsTheDoubleDigestOfThePasswordAndStableAcrossContexts) {
  // Each password is turned into a context twice, to show that the key and its check value depend
  // only on the password.
  struct Case {
    std::u16string password;
    const std::vector<std::uint8_t>* key;
  } const cases[] = {{u"", &kKeyOfEmptyPassword}, {u"secret", &kKeyOfSecret}};
  for (const Case& c : cases) {
    UNICODE_STRING password = UnicodeStringOver(c.password);
    std::array<std::uint8_t, 64> checks[2];
    for (auto& check : checks) {
      TRANSFORM_CONTEXT* context = nullptr;
      // cause starts at 99 so the test can see creation overwrite it with CONTEXT_CAUSE_NONE.
      std::uint32_t cause = 99;
      ASSERT_EQ(TransformCreateContext(ALG_XOR, &password, &context, &cause), STATUS_SUCCESS);
      EXPECT_EQ(cause, CONTEXT_CAUSE_NONE);
      EXPECT_EQ(std::vector<std::uint8_t>(context->key, context->key + 64), *c.key);
      // The key is 64 bytes, the size of one SHA-512 digest.
      EXPECT_EQ(context->keyLength, 64u);
      ASSERT_EQ(TransformKeyCheck(context, check.data()), STATUS_SUCCESS);
      TransformReleaseContext(&context);
    }
    EXPECT_EQ(checks[0], checks[1]);
  }
}

TEST(ImageTransform, KeyCheckHashesTheTextWithEveryByteXoredWithTheFirstKeyByte) {
  const std::u16string text = u"Quorvantine RAM Disk: password check phrase";
  // The phrase has 43 UTF-16 units, so the hashed input is 86 bytes.
  ASSERT_EQ(text.size(), 43u);
  const std::u16string secret = u"secret";
  UNICODE_STRING password = UnicodeStringOver(secret);
  TRANSFORM_CONTEXT* context = nullptr;
  std::uint32_t cause = 0;
  ASSERT_EQ(TransformCreateContext(ALG_XOR, &password, &context, &cause), STATUS_SUCCESS);
  std::vector<std::uint8_t> expectedInput = Utf16Bytes(text);
  // Only the first key byte is used, not the key stream, because 86 bytes are no whole 512-byte
  // piece; the 100-byte case in the next test shows the same rule.
  for (std::uint8_t& byte : expectedInput) byte ^= kKeyOfSecret[0];
  std::uint8_t expected[64];
  ASSERT_EQ(KsSha512(expectedInput.data(), expectedInput.size(), expected), STATUS_SUCCESS);
  std::uint8_t check[64];
  ASSERT_EQ(TransformKeyCheck(context, check), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(check, expected, 64), 0);
  TransformReleaseContext(&context);

  // The null algorithm hashes the text as it is.
  ASSERT_EQ(TransformCreateContext(ALG_NULL, &password, &context, &cause), STATUS_SUCCESS);
  const std::vector<std::uint8_t> plain = Utf16Bytes(text);
  ASSERT_EQ(KsSha512(plain.data(), plain.size(), expected), STATUS_SUCCESS);
  ASSERT_EQ(TransformKeyCheck(context, check), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(check, expected, 64), 0);
  TransformReleaseContext(&context);
}

TEST(ImageTransform, SectorPiecesRestartTheKeyStreamOtherLengthsUseTheFirstKeyByte) {
  const std::u16string secret = u"secret";
  UNICODE_STRING password = UnicodeStringOver(secret);
  TRANSFORM_CONTEXT* context = nullptr;
  std::uint32_t cause = 0;
  ASSERT_EQ(TransformCreateContext(ALG_XOR, &password, &context, &cause), STATUS_SUCCESS);
  std::vector<std::uint8_t> source(1024);
  // Source byte i is (i * 7) mod 256; for example, byte 40 is 280 - 256 = 24.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> out(source.size());
  ASSERT_EQ(TransformBuffer(context, source.data(), source.size(), out.data(), false), STATUS_SUCCESS);
  for (std::size_t i = 0; i < source.size(); ++i) {
    // The key stream restarts at every 512-byte piece. Byte 600, for example, is offset 88 in
    // piece 1 and uses key[88 % 64] = key[24].
    ASSERT_EQ(out[i], source[i] ^ kKeyOfSecret[(i % 512) % 64]) << i;
  }
  // Applying it again gives the bytes back.
  std::vector<std::uint8_t> back(source.size());
  // XOR is its own inverse, so the same call turns the output back into the source.
  ASSERT_EQ(TransformBuffer(context, out.data(), out.size(), back.data(), false), STATUS_SUCCESS);
  EXPECT_EQ(back, source);
  // 100 bytes are no whole piece of 512: one-byte pieces, each with key[0].
  ASSERT_EQ(TransformBuffer(context, source.data(), 100, out.data(), false), STATUS_SUCCESS);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(out[i], source[i] ^ kKeyOfSecret[0]) << i;
  TransformReleaseContext(&context);
}

// ---- Header reading and repair --------------------------------------------------------------------------

TEST_F(ImageTest, FileOfFiveThousandBytesIsRefusedBeforeAnyHeaderIsRead) {
  ASSERT_EQ(CreateImage("good.img", {}), STATUS_SUCCESS);
  // A valid header at the start, but a size that is no whole number of sectors.
  WriteHost("odd.img", 0, ReadHost("good.img", 0, 4096));
  // The 4096-byte header plus 904 zeros make 5000 bytes, which is 9 sectors of 512 (4608 bytes)
  // with 392 bytes left over.
  WriteHost("odd.img", 4096, std::vector<std::uint8_t>(904, 0));
  ASSERT_EQ(HostSize("odd.img"), 5000u);
  std::uint8_t header[IMAGE_HEADER_SIZE];
  // result starts at 42 and must still be 42 afterwards, because the size check fails before any
  // image result is written.
  std::uint32_t result = 42;
  EXPECT_EQ(ReadHeaderOf("odd.img", header, &result), STATUS_FILE_CORRUPT_ERROR);
  EXPECT_EQ(result, 42u);
  const MountInformation info = Mount("odd.img", 0);
  EXPECT_EQ(info.status, STATUS_FILE_CORRUPT_ERROR);
  EXPECT_EQ(info.handle, 0u);
}

TEST_F(ImageTest, ZeroedPrimaryBlockOpensAndIsRewrittenFromTheTrailingCopy) {
  ASSERT_EQ(CreateImage("disk.img", {}), STATUS_SUCCESS);
  const std::uint64_t size = HostSize("disk.img");
  // A 1 MiB image consists of one 4096-byte header block, the data, and a 4096-byte trailing copy:
  // 1048576 + 8192 = 1056768 bytes.
  ASSERT_EQ(size, kMiB + 8192);
  const std::vector<std::uint8_t> trailing = ReadHost("disk.img", size - 4096, 4096);
  EXPECT_EQ(ReadHost("disk.img", 0, 4096), trailing);
  // The primary header block is zeroed so that only the trailing copy can supply the header.
  WriteHost("disk.img", 0, std::vector<std::uint8_t>(4096, 0));

  const MountInformation info = Mount("disk.img", 0);
  ASSERT_EQ(info.status, STATUS_SUCCESS);
  EXPECT_EQ(info.result, IMAGE_RESULT_OK);
  // The open has rewritten the primary block from the trailing copy.
  EXPECT_EQ(ReadHost("disk.img", 0, 4096), trailing);
  EXPECT_EQ(StoreOf(info.handle)->size, kMiB);
  UnmountAndWait(info.handle);
}

TEST_F(ImageTest, AutomaticallySavedFileWithoutTrailingCopyOpensButCannotBeRepaired) {
  ASSERT_EQ(CreateImage("saved.img", {}), STATUS_SUCCESS);
  // Cutting the file to 1 MiB + 4096 keeps the header block and the data but drops the trailing
  // copy.
  ASSERT_EQ(truncate(Host("saved.img").c_str(), static_cast<off_t>(kMiB + 4096)), 0);
  const MountInformation info = Load("saved.img", 0);
  ASSERT_EQ(info.status, STATUS_SUCCESS);
  EXPECT_EQ(info.result, IMAGE_RESULT_OK);
  EXPECT_EQ(StoreOf(info.handle)->size, kMiB);
  UnmountAndWait(info.handle);

  // Its last 4096 bytes are data, not a header: a damaged primary stays damaged.
  WriteHost("saved.img", 0, std::vector<std::uint8_t>(4096, 0));
  std::uint8_t header[IMAGE_HEADER_SIZE];
  std::uint32_t result = 42;
  EXPECT_EQ(ReadHeaderOf("saved.img", header, &result), STATUS_FILE_CORRUPT_ERROR);
  EXPECT_EQ(result, IMAGE_RESULT_BAD_SIGNATURE);
  EXPECT_EQ(ReadHost("saved.img", 0, 4096), std::vector<std::uint8_t>(4096, 0));
}

// Damage done to a fresh image and the status and image result the open then reports.
TEST_F(ImageTest, DamagedImagesReportTheirResult) {
  // field is the header offset to overwrite with value. A non-zero sizeChange instead grows the
  // file by that many bytes and leaves both headers intact.
  struct Case {
    const char* what;
    std::uint32_t field;
    std::uint32_t value;
    std::int64_t sizeChange;
    NTSTATUS status;
    std::uint32_t result;
  } const cases[] = {
      {"signature", IMAGE_FIELD_SIGNATURE, 0x12345678, 0, STATUS_FILE_CORRUPT_ERROR, IMAGE_RESULT_BAD_SIGNATURE},
      {"version", IMAGE_FIELD_VERSION, 2, 0, STATUS_FILE_CORRUPT_ERROR, IMAGE_RESULT_BAD_VERSION},
      {"algorithm", IMAGE_FIELD_ALGORITHM, 3, 0, STATUS_FILE_CORRUPT_ERROR, IMAGE_RESULT_UNKNOWN_ALGORITHM},
      {"key length", IMAGE_FIELD_KEY_LENGTH, 64, 0, STATUS_WRONG_CREDENTIAL_HANDLE, IMAGE_RESULT_UNKNOWN_ALGORITHM},
      {"file grown by a sector", 0, 0, 512, STATUS_FILE_INVALID, IMAGE_RESULT_BAD_HEADER},
      {"data moved", IMAGE_FIELD_DATA_OFFSET, 8192, 0, STATUS_FILE_INVALID, IMAGE_RESULT_BAD_HEADER},
  };
  for (const Case& c : cases) {
    ImageShape shape;
    shape.overwrite = true;
    ASSERT_EQ(CreateImage("damaged.img", shape), STATUS_SUCCESS) << c.what;
    const std::uint64_t size = HostSize("damaged.img");
    // The same field is damaged in both the primary block at 0 and the trailing block at size -
    // 4096, so repair from the copy cannot hide the damage.
    for (const std::uint64_t block : {std::uint64_t{0}, size - 4096}) {
      if (c.sizeChange != 0) break;
      std::vector<std::uint8_t> value(4);
      le::Put32(value.data(), c.value);
      WriteHost("damaged.img", block + c.field, value);
    }
    if (c.sizeChange != 0) {
      ASSERT_EQ(truncate(Host("damaged.img").c_str(), static_cast<off_t>(size + c.sizeChange)), 0);
    }
    // flags 0 mounts the file and VV_MOUNT_MEMORY loads it into memory. Both paths must report the
    // same status and result and return no handle.
    for (const std::uint32_t flags : {0u, VV_MOUNT_MEMORY}) {
      const MountInformation info = flags ? Load("damaged.img", 0) : Mount("damaged.img", 0);
      EXPECT_EQ(info.status, c.status) << c.what << (flags ? " (load)" : " (mount)");
      EXPECT_EQ(info.result, c.result) << c.what << (flags ? " (load)" : " (mount)");
      EXPECT_EQ(info.handle, 0u) << c.what;
    }
  }
  // None of the failed opens leaves a volume behind.
  EXPECT_EQ(VolumeCount(), 0u);
}

// ---- Passwords ---------------------------------------------------------------------------------------------

TEST_F(ImageTest, WrongPasswordIsRefusedRightOneOpensAndNullImagesIgnoreIt) {
  ImageShape xorImage;
  xorImage.algorithm = ALG_XOR;
  xorImage.password = u"secret";
  ASSERT_EQ(CreateImage("xor.img", xorImage), STATUS_SUCCESS);
  // Same algorithm with an empty password, to show that an empty password opens only its own
  // image.
  ImageShape emptyPassword = xorImage;
  emptyPassword.password = u"";
  ASSERT_EQ(CreateImage("empty.img", emptyPassword), STATUS_SUCCESS);
  ASSERT_EQ(CreateImage("null.img", {}), STATUS_SUCCESS);

  for (const std::uint32_t flags : {0u, VV_MOUNT_MEMORY}) {
    auto open = [&](const std::string& name, std::u16string_view password) {
      return flags ? Load(name, 0, password) : Mount(name, 0, password);
    };
    // Passwords are case sensitive: "Secret" is refused with IMAGE_RESULT_BAD_KEY for an image
    // made with "secret".
    MountInformation info = open("xor.img", u"Secret");
    EXPECT_EQ(info.status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(info.result, IMAGE_RESULT_BAD_KEY);
    EXPECT_EQ(info.handle, 0u);
    // An empty password is refused for an image that was made with one.
    info = open("xor.img", u"");
    EXPECT_EQ(info.result, IMAGE_RESULT_BAD_KEY);
    // An image with the null algorithm opens whatever password is given.
    for (const auto& [name, password] : {std::pair{"xor.img", u"secret"}, std::pair{"empty.img", u""},
                                         std::pair{"null.img", u"anything at all"}}) {
      info = open(name, password);
      EXPECT_EQ(info.status, STATUS_SUCCESS) << name;
      EXPECT_EQ(info.result, IMAGE_RESULT_OK) << name;
      // A failed open has already been reported above and has no handle to unmount.
      if (info.handle) {
        UnmountAndWait(info.handle);
      }
    }
  }
}

TEST_F(ImageTest, XorImageStoresAZeroSectorAsEightCopiesOfTheKey) {
  ImageShape shape;
  shape.algorithm = ALG_XOR;
  shape.password = u"secret";
  ASSERT_EQ(CreateImage("xor.img", shape), STATUS_SUCCESS);
  std::vector<std::uint8_t> eightKeys;
  // A zero sector XORed with the key stream, which restarts every 512 bytes, is the 64-byte key
  // repeated 512 / 64 = 8 times.
  for (int i = 0; i < 8; ++i) eightKeys.insert(eightKeys.end(), kKeyOfSecret.begin(), kKeyOfSecret.end());
  // Data starts after the 4096-byte header, so the first data sector is at file offset 4096 and
  // the last at 4096 + 1 MiB - 512.
  EXPECT_EQ(ReadHost("xor.img", 4096, 512), eightKeys);
  EXPECT_EQ(ReadHost("xor.img", 4096 + kMiB - 512, 512), eightKeys);

  // Through a mounted volume: zeros read back as zeros, and what is written is stored
  // transformed.
  const MountInformation info = Mount("xor.img", 0, u"secret");
  ASSERT_EQ(info.status, STATUS_SUCCESS);
  StorageObject* store = StoreOf(info.handle);
  std::vector<std::uint8_t> sector(512, 0xFF);
  std::uint32_t done = 0;
  // The sector is filled with 0xFF first, so reading zeros shows that the read wrote every byte.
  ASSERT_EQ(StorageRead(store, sector.data(), 8192, 512, &done), STATUS_SUCCESS);
  EXPECT_EQ(sector, std::vector<std::uint8_t>(512, 0));
  std::vector<std::uint8_t> data(1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  // Volume offset 4096 maps to file offset 4096 + 4096. The 1024 bytes are two whole sectors, and
  // since 512 is a multiple of 64, stored byte i is data[i] XOR key[i % 64].
  ASSERT_EQ(StorageWrite(store, 0, data.data(), 4096, 1024, &done), STATUS_SUCCESS);
  const std::vector<std::uint8_t> stored = ReadHost("xor.img", 4096 + 4096, 1024);
  for (std::size_t i = 0; i < stored.size(); ++i) ASSERT_EQ(stored[i], data[i] ^ kKeyOfSecret[i % 64]) << i;
  std::vector<std::uint8_t> back(1024);
  ASSERT_EQ(StorageRead(store, back.data(), 4096, 1024, &done), STATUS_SUCCESS);
  EXPECT_EQ(back, data);
  UnmountAndWait(info.handle);

  // Loaded into RAM, the same bytes come back.
  const MountInformation loaded = Load("xor.img", 0, u"secret");
  ASSERT_EQ(loaded.status, STATUS_SUCCESS);
  // back is cleared first so the loaded volume must supply every byte.
  std::fill(back.begin(), back.end(), 0);
  ASSERT_EQ(StorageRead(StoreOf(loaded.handle), back.data(), 4096, 1024, &done), STATUS_SUCCESS);
  EXPECT_EQ(back, data);
  UnmountAndWait(loaded.handle);
}

// ---- Raw images ----------------------------------------------------------------------------------------------

TEST_F(ImageTest, RawImagesAreTheirBytesAndMustBeWholeSectors) {
  // kMiB + 100 bytes is no whole number of sectors, so a raw mount and a raw load both fail with
  // IMAGE_RESULT_BAD_BLOCK_SIZE and no handle.
  WriteHost("odd.raw", 0, std::vector<std::uint8_t>(kMiB + 100, 0x11));
  for (const std::uint32_t flags : {VV_MOUNT_RAW, VV_MOUNT_RAW | VV_MOUNT_MEMORY}) {
    const MountInformation info =
        (flags & VV_MOUNT_MEMORY) ? Load("odd.raw", VV_MOUNT_RAW) : Mount("odd.raw", VV_MOUNT_RAW);
    EXPECT_EQ(static_cast<std::uint32_t>(info.status), 0xC038001Du);
    EXPECT_EQ(info.result, IMAGE_RESULT_BAD_BLOCK_SIZE);
    EXPECT_EQ(info.handle, 0u);
  }

  std::vector<std::uint8_t> content(kMiB);
  // Every 512-byte sector is filled with its own index, so sector 3 reads as 512 bytes of the
  // value 3.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i / 512);
  WriteHost("disk.raw", 0, content);
  // A raw image has no header and no transform, so the password plays no part.
  const MountInformation info = Mount("disk.raw", VV_MOUNT_RAW, u"ignored");
  ASSERT_EQ(info.status, STATUS_SUCCESS);
  StorageObject* store = StoreOf(info.handle);
  EXPECT_EQ(store->size, kMiB);
  std::vector<std::uint8_t> sector(512);
  std::uint32_t done = 0;
  ASSERT_EQ(StorageRead(store, sector.data(), 3 * 512, 512, &done), STATUS_SUCCESS);
  EXPECT_EQ(sector, std::vector<std::uint8_t>(512, 3));
  // The write lands unchanged at the same offset of the file, and the file does not grow.
  ASSERT_EQ(StorageWrite(store, 0, std::vector<std::uint8_t>(512, 0xEE).data(), 0, 512, &done), STATUS_SUCCESS);
  EXPECT_EQ(ReadHost("disk.raw", 0, 512), std::vector<std::uint8_t>(512, 0xEE));
  EXPECT_EQ(HostSize("disk.raw"), kMiB);
  UnmountAndWait(info.handle);
}

// ---- Creation ---------------------------------------------------------------------------------------------------

TEST_F(ImageTest, NewImageHasHeaderDataAndTrailingCopyRoundedToWholeBlocks) {
  ImageShape shape;
  // One byte over 1 MiB rounds up to the next whole 4096-byte block: 1048577 becomes 1048576 +
  // 4096 = 1052672.
  shape.dataSize = kMiB + 1;
  ASSERT_EQ(CreateImage("new.img", shape), STATUS_SUCCESS);
  const std::uint64_t dataSize = kMiB + 4096;
  EXPECT_EQ(HostSize("new.img"), dataSize + 8192);
  struct stat st;
  ASSERT_EQ(stat(Host("new.img").c_str(), &st), 0);
  // st_blocks counts 512-byte units. Fewer allocated bytes than the data size show that the data
  // area was never written out.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, dataSize) << "the file is sparse";
  const std::vector<std::uint8_t> block = ReadHost("new.img", 0, 4096);
  const std::uint8_t* h = block.data();
  EXPECT_EQ(le::Get32(h + IMAGE_FIELD_SIGNATURE), 0x1D475F3Eu);
  EXPECT_EQ(le::Get32(h + IMAGE_FIELD_VERSION), 1u);
  EXPECT_EQ(le::Get32(h + IMAGE_FIELD_ALGORITHM), ALG_NULL);
  EXPECT_EQ(le::Get32(h + IMAGE_FIELD_KEY_LENGTH), 1u);
  EXPECT_EQ(le::Get32(h + IMAGE_FIELD_BLOCK_SIZE), 1u);
  EXPECT_EQ(le::Get32(h + IMAGE_FIELD_DATA_OFFSET), 4096u);
  EXPECT_EQ(le::Get64(h + IMAGE_FIELD_DATA_SIZE), dataSize);
  EXPECT_GT(le::Get64(h + IMAGE_FIELD_CREATION_TIME), 0x01D0000000000000ull);  // after 2015
  EXPECT_EQ(le::Get32(h + IMAGE_FIELD_PROPERTIES), 0u);
  // The rest of the 4096-byte block after the header fields is zero.
  EXPECT_TRUE(std::all_of(block.begin() + IMAGE_HEADER_SIZE, block.end(), [](std::uint8_t b) { return b == 0; }));
  // The trailing copy sits right after the data, at 4096 + data size, and equals the primary
  // block.
  EXPECT_EQ(ReadHost("new.img", dataSize + 4096, 4096), block);
}

TEST_F(ImageTest, ExistingFileIsLeftUntouchedWithoutOverwriteAndReplacedWithIt) {
  const std::vector<std::uint8_t> content(3000, 0x5A);
  WriteHost("there.img", 0, content);
  // Without overwrite, an existing file is refused, and neither its bytes nor its size change.
  EXPECT_EQ(CreateImage("there.img", {}), STATUS_OBJECT_NAME_EXISTS);
  EXPECT_EQ(ReadHost("there.img", 0, 3000), content);
  EXPECT_EQ(HostSize("there.img"), 3000u);
  ImageShape replace;
  replace.overwrite = true;
  EXPECT_EQ(CreateImage("there.img", replace), STATUS_SUCCESS);
  // With overwrite, the 3000-byte file becomes a fresh image of 1 MiB + 8192 bytes.
  EXPECT_EQ(HostSize("there.img"), kMiB + 8192);
}

TEST_F(ImageTest, FailedFormatDeletesTheImageFile) {
  ImageShape shape;
  shape.fileSystemType = 5;  // no such file system
  EXPECT_EQ(CreateImage("fresh.img", shape), STATUS_INVALID_PARAMETER);
  // A failed format removes the file it created.
  EXPECT_FALSE(HostExists("fresh.img"));
  WriteHost("old.img", 0, std::vector<std::uint8_t>(512, 1));
  shape.overwrite = true;
  EXPECT_EQ(CreateImage("old.img", shape), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(HostExists("old.img")) << "the file was already cut to nothing";
}

TEST_F(ImageTest, DiskImageHasAPartitionTableAndItsFileSystemBehindTheFirstSector) {
  ImageShape shape;
  shape.kind = IMAGE_KIND_DISK;
  shape.dataSize = 8 * kMiB;
  shape.fileSystemType = 1;  // FAT
  shape.label = "DISK";
  ASSERT_EQ(CreateImage("disk.img", shape), STATUS_SUCCESS);
  // The partition table is in the first data sector, at file offset 4096. Offset 510 holds the
  // 0xAA55 signature, and the first entry's type, start sector and sector count are at 450, 454
  // and 458. It starts at sector 1 and covers 8 MiB / 512 - 1 = 16383 sectors.
  const std::vector<std::uint8_t> mbr = ReadHost("disk.img", 4096, 512);
  EXPECT_EQ(le::Get16(mbr.data() + 510), 0xAA55);
  EXPECT_EQ(mbr[450], 0x07);
  EXPECT_EQ(le::Get32(mbr.data() + 454), 1u);
  EXPECT_EQ(le::Get32(mbr.data() + 458), 8 * kMiB / 512 - 1);
  // The partition's boot sector is data sector 1, the sector the first entry starts at.
  const std::vector<std::uint8_t> boot = ReadHost("disk.img", 4096 + 512, 512);
  EXPECT_EQ(le::Get16(boot.data() + 510), 0xAA55);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data()) + 54, 3), "FAT");

  // As a volume image, the file system starts at the first data sector with no partition table in
  // front of it.
  shape.kind = IMAGE_KIND_VOLUME;
  shape.overwrite = true;
  ASSERT_EQ(CreateImage("disk.img", shape), STATUS_SUCCESS);
  const std::vector<std::uint8_t> volumeBoot = ReadHost("disk.img", 4096, 512);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(volumeBoot.data()) + 54, 3), "FAT");
}

// ---- Memory volumes with images, paths and properties ------------------------------------------------------------

TEST_F(ImageTest, LoadedVolumeHoldsTheImageAndNoImageLockLetsTheFileGo) {
  ImageShape shape;
  shape.fileSystemType = 1;
  ASSERT_EQ(CreateImage("data.img", shape), STATUS_SUCCESS);
  std::vector<std::uint8_t> marker(512, 0xC3);
  // A marker at data sector 100 shows that the load copies the image's data into memory.
  WriteHost("data.img", 4096 + 100 * 512, marker);

  // Runs once with the image file held open and once with VV_MOUNT_NO_IMAGE_LOCK, under which the
  // store keeps no file handle.
  for (const std::uint32_t flags : {0u, VV_MOUNT_NO_IMAGE_LOCK}) {
    const MountInformation info = Load("data.img", flags);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    StorageObject* store = StoreOf(info.handle);
    EXPECT_EQ(store->size, kMiB);
    EXPECT_NE(store->flags.load() & SF_MEMORY, 0u);
    std::vector<std::uint8_t> sector(512);
    std::uint32_t done = 0;
    ASSERT_EQ(StorageRead(store, sector.data(), 100 * 512, 512, &done), STATUS_SUCCESS);
    EXPECT_EQ(sector, marker);
    ASSERT_EQ(StorageRead(store, sector.data(), 0, 512, &done), STATUS_SUCCESS);
    EXPECT_EQ(le::Get16(sector.data() + 510), 0xAA55) << "the image's boot sector";
    EXPECT_EQ(store->fileHandle == nullptr, flags != 0);
    ASSERT_NE(store->path, nullptr);

    // The image path, in DOS form, whether the file is held or not.
    std::vector<std::uint8_t> buffer = HandleInput(info.handle, 512);
    // The reply is a 16-bit byte length followed by the path in UTF-16LE, and Information counts
    // both parts; a 20-character path, for example, gives 40 + 2 = 42.
    const Reply reply = Send(IOCTL_ENGINE_GET_IMAGE_PATH, buffer, 8, 512);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    const std::vector<std::uint8_t> expected = Utf16Bytes(Utf8ToUtf16(Host("data.img")));
    ASSERT_EQ(reply.information, expected.size() + 2);
    EXPECT_EQ(le::Get16(buffer.data()), expected.size());
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 2, buffer.begin() + 2 + expected.size()), expected);
    UnmountAndWait(info.handle);
  }
}

TEST_F(ImageTest, PropertiesOfAFileBackedVolumeAreWrittenIntoTheImageHeader) {
  ASSERT_EQ(CreateImage("props.img", {}), STATUS_SUCCESS);
  MountInformation info = Mount("props.img", 0);
  ASSERT_EQ(info.status, STATUS_SUCCESS);
  std::vector<std::uint8_t> in = HandleInput(info.handle, VV_PROPERTIES_INPUT_SIZE);
  // Offset 8 holds 3 and offset 12 is zero. In the next request offset 8 is zero and offset 12
  // holds 2, which leaves 1 in the header, that is 3 with 2 taken out.
  le::Put32(in.data() + 8, 3);
  EXPECT_EQ(Send(IOCTL_ENGINE_SET_PROPERTIES, in, VV_PROPERTIES_INPUT_SIZE, 0).status, STATUS_SUCCESS);
  // The header field is already on disk when the request returns.
  EXPECT_EQ(le::Get32(ReadHost("props.img", IMAGE_FIELD_PROPERTIES, 4).data()), 3u);
  in = HandleInput(info.handle, VV_PROPERTIES_INPUT_SIZE);
  le::Put32(in.data() + 12, 2);
  EXPECT_EQ(Send(IOCTL_ENGINE_SET_PROPERTIES, in, VV_PROPERTIES_INPUT_SIZE, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(le::Get32(ReadHost("props.img", IMAGE_FIELD_PROPERTIES, 4).data()), 1u);
  UnmountAndWait(info.handle);

  // The next volume made from the image starts with them.
  info = Mount("props.img", 0);
  ASSERT_EQ(info.status, STATUS_SUCCESS);
  std::vector<std::uint8_t> reply;
  ASSERT_EQ(Query(info.handle, &reply), STATUS_SUCCESS);
  // Offset 4 of the query reply holds the volume's properties, read from the header at mount time.
  EXPECT_EQ(le::Get32(reply.data() + 4), 1u);
  UnmountAndWait(info.handle);
}

// ---- The requesting user's rights -------------------------------------------------------------------------------------

TEST_F(ImageTest, UserWhoCannotOpenAFileCannotMountLoadOrReplaceIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  // The test folder is opened to every user so the other user can create his own image in it.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(CreateImage("root.img", {}), STATUS_SUCCESS);
  // Mode 0600 leaves the file readable and writable by its owner only.
  ASSERT_EQ(chmod(Host("root.img").c_str(), 0600), 0);
  const std::vector<std::uint8_t> before = ReadHost("root.img", 0, 4096);

  // A token and a client process for user 65534. The current thread then acts for that client, so
  // the engine's file opens are made for him.
  TOKEN* nobody = SeCreateUserToken(65534, 65534, {65534}, false, 0x4343, 1);
  EPROCESS* client = PsCreateClientProcess(31338, nobody);
  PsSetCurrentThreadClient(client, nobody);
  // Every combination of raw and memory is tried. The memory flag only selects Load over Mount and
  // is removed from the flags passed to Load.
  for (const std::uint32_t flags : {0u, VV_MOUNT_MEMORY, VV_MOUNT_RAW, VV_MOUNT_RAW | VV_MOUNT_MEMORY}) {
    const MountInformation info = (flags & VV_MOUNT_MEMORY) ? Load("root.img", flags & ~VV_MOUNT_MEMORY)
                                                            : Mount("root.img", flags);
    EXPECT_EQ(info.status, STATUS_ACCESS_DENIED) << flags;
    EXPECT_EQ(info.result, IMAGE_RESULT_OPEN_FAILED) << flags;
    EXPECT_EQ(info.handle, 0u);
  }
  ImageShape replace;
  replace.overwrite = true;
  // Replacing the file with overwrite is refused as well.
  EXPECT_EQ(CreateImage("root.img", replace), STATUS_ACCESS_DENIED);
  // His own image in a folder he may write works the same way.
  ASSERT_EQ(CreateImage("mine.img", {}), STATUS_SUCCESS);
  const MountInformation own = Load("mine.img", 0);
  EXPECT_EQ(own.status, STATUS_SUCCESS);
  // The thread is set back to the system process before the client's references are released.
  PsSetCurrentThreadClient(PsInitialSystemProcess(), nullptr);
  client->Dereference();
  nobody->Dereference();

  struct stat st;
  ASSERT_EQ(stat(Host("mine.img").c_str(), &st), 0);
  // The new image belongs to the client, not to root.
  EXPECT_EQ(st.st_uid, 65534u);
  // Root's image keeps its header bytes and its size despite the refused opens and the refused
  // replacement.
  EXPECT_EQ(ReadHost("root.img", 0, 4096), before);
  EXPECT_EQ(HostSize("root.img"), kMiB + 8192);
  // The client's volume is unmounted only after the thread acts for the system process again.
  if (own.handle) {
    UnmountAndWait(own.handle);
  }
}

}  // namespace
