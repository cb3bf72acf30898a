/*
 * Tests the string layer: upcasing beyond ASCII, case-blind comparison, UTF-8 and UTF-16
 * conversion with replacement of bad input, and ANSI conversions that allocate their buffers.
 */
#include "platform/kernel/ntstring.h"

#include <gtest/gtest.h>

TEST(Strings, UpcaseCoversAsciiAndBeyond) {
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'a'), u'A');
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00e9'), u'\u00c9');  // é
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u0434'), u'\u0414');  // Cyrillic de
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'1'), u'1');
  EXPECT_TRUE(EqualsIgnoreCase(u"\\Device\\Ram", u"\\DEVICE\\ram"));
  EXPECT_FALSE(EqualsIgnoreCase(u"abc", u"abd"));
}

TEST(Strings, Utf8RoundTripIncludingSurrogatesAndBadBytes) {
  const std::u16string text = u"R\u00e9sum\u00e9 \U0001F600";
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
  EXPECT_EQ(Utf8ToUtf16("a\xff" "b"), u"a\uFFFDb");
  // Only the first two bytes of a three-byte sequence are present, and each becomes its own
  // replacement character.
  EXPECT_EQ(Utf8ToUtf16("\xe2\x82"), u"\uFFFD\uFFFD");  // truncated sequence
}

TEST(Strings, AnsiConversionAllocatesAndTerminates) {
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, "Data");
  UNICODE_STRING wide{};
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, true), STATUS_SUCCESS);
  EXPECT_EQ(StringView(wide), u"Data");
  // With allocation, the four characters are followed by a terminator at index 4; freeing then
  // sets Buffer to null.
  EXPECT_EQ(wide.Buffer[4], 0);
  ANSI_STRING back{};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &wide, true), STATUS_SUCCESS);
  EXPECT_EQ(StringView(back), "Data");
  RtlFreeUnicodeString(&wide);
  RtlFreeAnsiString(&back);
  EXPECT_EQ(wide.Buffer, nullptr);
}
