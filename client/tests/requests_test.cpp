/*
 * Tests the byte-level half of the client without any engine: path normalisation, the request
 * buffers the encoders build, the decoding of a volume query reply and the boot-time record. Each
 * test builds a buffer with an mvol encoder and reads fields back at fixed offsets through the
 * little-endian helpers of le, so a change to any offset or length field fails here first. The
 * packed public records are checked both at compile time and at run time, and the same offsets
 * recur in the hand-built records of mvol_test.
 */
#include "client/requests.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/le.h"

namespace {

// Reads byteLength bytes starting at at as little-endian UTF-16 units; byteLength must be even and
// the range must lie inside bytes, since operator[] does no bounds check.
std::u16string Utf16At(const mvol::Bytes& bytes, std::size_t at, std::size_t byteLength) {
  std::u16string text;
  for (std::size_t i = 0; i < byteLength; i += 2) text += static_cast<char16_t>(le::Get16(&bytes[at + i]));
  return text;
}

// The prefix is added to drive paths, POSIX paths and bare names alike; a leading backslash alone
// keeps the path as given. Empty and null input both make the call return false.
TEST(PathNormalisation, PutsTheNtPrefixOnlyInFrontOfPathsWithoutALeadingBackslash) {
  struct Case {
    const char16_t* given;
    const char16_t* sent;
  };
  const Case cases[] = {
      {u"C:\\img.vhd", u"\\??\\C:\\img.vhd"},
      {u"/home/u/x.img", u"\\??\\/home/u/x.img"},
      {u"\\??\\C:\\img.vhd", u"\\??\\C:\\img.vhd"},
      {u"\\Device\\X\\img", u"\\Device\\X\\img"},
      {u"x", u"\\??\\x"},
  };
  for (const Case& c : cases) {
    std::u16string out;
    ASSERT_TRUE(mvol::NormalisePath(c.given, &out));
    EXPECT_EQ(out, c.sent);
  }
  std::u16string out = u"kept";
  EXPECT_FALSE(mvol::NormalisePath(u"", &out));
  EXPECT_FALSE(mvol::NormalisePath(nullptr, &out));
}

// Expected size 67 is a 34-byte fixed part, the 24-byte path, the 4-byte password, the 3-byte
// label and two zero bytes. The three lengths come in the order label, password, path, while the
// text follows in the order path, password, label. The flag word is 0x08|0x02 = 0x0A, and the
// password is counted in bytes but the label in single-byte characters.
TEST(Requests, CreateMemoryVolumeCarriesPathPasswordLabelAndTwoZeroBytes) {
  const mvol::Bytes in = mvol::CreateMemoryVolumeInput(2, 0x123456789, 0x08 | 0x02, 3, 0x000C0003, 1,
                                                       u"\\??\\C:\\a.img", u"pw", "LBL");
  ASSERT_EQ(in.size(), 36u + 24 + 4 + 3);
  EXPECT_EQ(le::Get32(&in[0]), 2u);
  EXPECT_EQ(le::Get64(&in[4]), 0x123456789u);
  EXPECT_EQ(le::Get32(&in[12]), 0x0Au);
  EXPECT_EQ(le::Get32(&in[16]), 3u);
  EXPECT_EQ(le::Get32(&in[20]), 0x000C0003u);
  EXPECT_EQ(le::Get32(&in[24]), 1u);
  EXPECT_EQ(le::Get16(&in[28]), 3u);
  EXPECT_EQ(le::Get16(&in[30]), 4u);
  EXPECT_EQ(le::Get16(&in[32]), 24u);
  EXPECT_EQ(Utf16At(in, 34, 24), u"\\??\\C:\\a.img");
  EXPECT_EQ(Utf16At(in, 58, 4), u"pw");
  EXPECT_EQ(std::string(in.begin() + 62, in.begin() + 65), "LBL");
  EXPECT_EQ(in[65], 0);
  EXPECT_EQ(in[66], 0);
}

TEST(Requests, FixedLayoutsOfTheOtherRequests) {
  const mvol::Bytes image = mvol::CreateImageInput(1, 2, 1 << 20, true, 4, u"\\??\\/x", nullptr, "L");
  ASSERT_EQ(image.size(), 24u + 12 + 1);
  EXPECT_EQ(image[4], 2);
  EXPECT_EQ(le::Get16(&image[5]), 0u);
  EXPECT_EQ(le::Get64(&image[7]), 1u << 20);
  EXPECT_EQ(image[15], 1);
  EXPECT_EQ(le::Get32(&image[16]), 4u);
  EXPECT_EQ(le::Get16(&image[20]), 1u);
  EXPECT_EQ(le::Get16(&image[22]), 12u);

  const mvol::Bytes mount = mvol::MountImageInput(0x20, u"\\??\\/x", u"k");
  ASSERT_EQ(mount.size(), 10u + 12 + 2);
  EXPECT_EQ(le::Get32(&mount[0]), 0x20u);
  EXPECT_EQ(le::Get16(&mount[4]), 2u);
  EXPECT_EQ(le::Get16(&mount[6]), 12u);

  const mvol::Bytes save = mvol::SaveImageInput(7, 3, u"");
  ASSERT_EQ(save.size(), 16u);
  EXPECT_EQ(le::Get64(&save[0]), 7u);
  EXPECT_EQ(le::Get32(&save[8]), 3u);
  EXPECT_EQ(le::Get16(&save[12]), 0u);

  // The argument order differs from the byte order: the third argument, 1, comes first, the handle
  // 9 at 4 and the partition -1 at 18 as 0xFFFFFFFF.
  const mvol::Bytes format = mvol::FormatInput(9, -1, 1, 0x000C0003, "AB");
  ASSERT_EQ(format.size(), 24u);
  EXPECT_EQ(le::Get32(&format[0]), 1u);
  EXPECT_EQ(le::Get64(&format[4]), 9u);
  EXPECT_EQ(le::Get32(&format[12]), 0x000C0003u);
  EXPECT_EQ(le::Get16(&format[16]), 2u);
  EXPECT_EQ(le::Get32(&format[18]), 0xFFFFFFFFu);

  // The fixed 10 bytes put the two flags as single bytes at 8 and 9, after the 8-byte handle.
  const mvol::Bytes unmount = mvol::UnmountInput(5, true, false);
  ASSERT_EQ(unmount.size(), 10u);
  EXPECT_EQ(unmount[8], 1);
  EXPECT_EQ(unmount[9], 0);

  const char16_t more[] = {u'S', u'T'};
  mvol::LinkRequest link;
  link.letter = u'R';
  link.logonId = 0x100000002;
  link.sessionOnly = true;
  link.operation = mvol::kLinkCreate;
  link.handle = 0xABCDEF;
  link.partition = -1;
  link.additionalCount = 2;
  link.additionalLetters = more;
  // Letters start at 28, so the 80-byte size leaves 52 bytes, room for 26 UTF-16 letters. Only the
  // first additionalCount are checked. The partition is written as 0xFFFFFFFF and kLinkCreate as
  // 1.
  const mvol::Bytes l = mvol::LinkInput(link);
  ASSERT_EQ(l.size(), 80u);
  EXPECT_EQ(le::Get16(&l[0]), u'R');
  EXPECT_EQ(le::Get64(&l[2]), 0x100000002u);
  EXPECT_EQ(l[10], 1);
  EXPECT_EQ(le::Get32(&l[11]), 1u);
  EXPECT_EQ(le::Get64(&l[15]), 0xABCDEFu);
  EXPECT_EQ(le::Get32(&l[23]), 0xFFFFFFFFu);
  EXPECT_EQ(l[27], 2);
  EXPECT_EQ(le::Get16(&l[28]), u'S');
  EXPECT_EQ(le::Get16(&l[30]), u'T');
}

// The reply has no handle; ReadVolumeQuery takes it as a separate argument and puts it first in
// the record. The 64-bit logon id 0x200000003 splits into low part 3 and high part 2.
TEST(Requests, VolumeQueryReplyIsRearrangedWithTheHandleInFront) {
  std::uint8_t reply[100] = {};
  le::Put32(reply + 0, 0xC00);
  le::Put32(reply + 4, 1);
  le::Put64(reply + 8, 1 << 24);
  le::Put16(reply + 16, u'R');
  le::Put32(reply + 18, 2);
  le::Put32(reply + 22, 64);
  le::Put32(reply + 26, 1);
  le::Put32(reply + 30, 1);
  le::Put64(reply + 34, 0x200000003);
  reply[42] = 7;  // any nonzero value is stored as 1
  le::Put32(reply + 43, 2);
  reply[47] = 1;
  le::Put16(reply + 48, u'S');
  le::Put16(reply + 50, u'X');  // beyond the count: not copied
  VV_VOLUME_INFORMATION info{};
  info.AdditionalLetters[1] = u'q';
  mvol::ReadVolumeQuery(reply, 0x77, &info);
  // The unary plus yields a value copy. EXPECT_EQ takes its arguments by reference, and a
  // reference cannot bind to a member of a packed record.
  EXPECT_EQ(+info.Handle, 0x77u);
  EXPECT_EQ(+info.State, 0xC00u);
  EXPECT_EQ(+info.Properties, 1u);
  EXPECT_EQ(+info.VolumeSize, 1u << 24);
  EXPECT_EQ(+info.Letter, u'R');
  EXPECT_EQ(+info.AlgId, 2u);
  EXPECT_EQ(+info.KeySize, 64u);
  EXPECT_EQ(+info.BlockSize, 1u);
  EXPECT_EQ(+info.SessionId, 1u);
  EXPECT_EQ(+info.LogonId.LowPart, 3u);
  EXPECT_EQ(+info.LogonId.HighPart, 2);
  EXPECT_EQ(+info.SessionOnly, 1);
  EXPECT_EQ(+info.NumberOfPagingFiles, 2u);
  EXPECT_EQ(+info.NumberOfAdditionalLetters, 1);
  EXPECT_EQ(+info.AdditionalLetters[0], u'S');
  EXPECT_EQ(+info.AdditionalLetters[1], u'q') << "letters beyond the count keep what the caller had";
}

// The sizes are fixed at compile time. The offsets are checked at run time because the hand-built
// records and buffers in these tests rely on them.
TEST(Records, PublicRecordsArePackedAtTheirOffsets) {
  static_assert(sizeof(VV_MOUNT_INFORMATION) == 16);
  static_assert(sizeof(VV_VOLUME_INFORMATION) == 108);
  static_assert(sizeof(VV_AUTO_VOLUME_DATA) == 95);
  EXPECT_EQ(offsetof(VV_MOUNT_INFORMATION, OpenImageResult), 12u);
  EXPECT_EQ(offsetof(VV_VOLUME_INFORMATION, Letter), 36u);
  EXPECT_EQ(offsetof(VV_VOLUME_INFORMATION, LogonId), 42u);
  EXPECT_EQ(offsetof(VV_VOLUME_INFORMATION, NumberOfPagingFiles), 51u);
  EXPECT_EQ(offsetof(VV_VOLUME_INFORMATION, AdditionalLetters), 56u);
  EXPECT_EQ(offsetof(VV_AUTO_VOLUME_DATA, VolumeSize), 14u);
  EXPECT_EQ(offsetof(VV_AUTO_VOLUME_DATA, InitialFoldersSize), 30u);
  EXPECT_EQ(offsetof(VV_AUTO_VOLUME_DATA, AdditionalLetters), 43u);
}

TEST(Records, BootTimeRecordHoldsLabelNormalisedPathAndCountedFolders) {
  const char16_t* folders[] = {u"\\Temp", u"\\a\\b"};
  const char16_t more[] = {u's'};
  mvol::AutoVolumeDefinition d;
  d.letter = u'r';
  d.additionalLetters = more;
  d.additionalCount = 1;
  d.mountFlags = 0x08;
  d.numaNode = 1;
  d.properties = 1;
  d.volumeSize = 1 << 26;
  d.fileSystem = 3;
  d.label = "RAM";
  d.imagePath = u"C:\\r.img";
  d.folders = folders;
  d.folderCount = 2;
  d.flushFlags = 2;
  d.flushPeriod = 60;
  mvol::Bytes r;
  ASSERT_TRUE(mvol::AutoVolumeRecord(d, &r));
  ASSERT_EQ(r.size(), 95u + 3 + 24 + (2 + 10) + (2 + 8));
  EXPECT_EQ(le::Get16(&r[0]), u'r') << "stored as given";
  EXPECT_EQ(le::Get32(&r[2]), 8u);
  EXPECT_EQ(le::Get32(&r[6]), 1u);
  EXPECT_EQ(le::Get32(&r[10]), 1u);
  EXPECT_EQ(le::Get64(&r[14]), 1u << 26);
  EXPECT_EQ(le::Get32(&r[22]), 3u);
  EXPECT_EQ(le::Get16(&r[26]), 3u);
  EXPECT_EQ(le::Get16(&r[28]), 24u);
  EXPECT_EQ(le::Get32(&r[30]), 22u);
  EXPECT_EQ(le::Get32(&r[34]), 2u);
  EXPECT_EQ(le::Get32(&r[38]), 60u);
  EXPECT_EQ(r[42], 1);
  EXPECT_EQ(le::Get16(&r[43]), u's') << "additional letters are not upper-cased";
  EXPECT_EQ(std::string(r.begin() + 95, r.begin() + 98), "RAM");
  EXPECT_EQ(Utf16At(r, 98, 24), u"\\??\\C:\\r.img");
  EXPECT_EQ(le::Get16(&r[122]), 10u);
  EXPECT_EQ(Utf16At(r, 124, 10), u"\\Temp");
  EXPECT_EQ(le::Get16(&r[134]), 8u);
  EXPECT_EQ(Utf16At(r, 136, 8), u"\\a\\b");
  EXPECT_EQ(mvol::AutoVolumeSize(r.data()), r.size());
}

// Each bad entry sits second, behind a valid "\\ok", so the test shows that every entry is checked
// and not only the first. The rejected entries are a double leading backslash, a relative name, a
// bare root and a null pointer.
TEST(Records, BootTimeRecordRefusesBadFolders) {
  const char16_t* bad[] = {u"\\\\server", u"Temp", u"\\", nullptr};
  for (const char16_t* folder : bad) {
    const char16_t* folders[] = {u"\\ok", folder};
    mvol::AutoVolumeDefinition d;
    d.letter = u'R';
    d.folders = folders;
    d.folderCount = 2;
    mvol::Bytes r;
    EXPECT_FALSE(mvol::AutoVolumeRecord(d, &r));
  }
}

}  // namespace
