/*
 * Tests the kernel-support string helpers against the platform's pool. The areas covered are path
 * joining, strings created as one block, ANSI and wide conversion, duplicates, prefix, counted and
 * wildcard comparison, and the refusal of null pointers and failed allocations. Each allocated
 * string is handed back through its matching release call, which also clears the caller's pointer.
 * The live-block count per pool tag then confirms that nothing stays allocated. Failure injection
 * is switched on for one tag and switched off again at the end of its test.
 */
#include <gtest/gtest.h>

#include <string>

#include "kernel-support/ks.h"

namespace {

UNICODE_STRING U(std::u16string_view text) { return UnicodeStringOver(text); }

// One joining case: the two inputs and the exact text the join must give.
struct JoinCase {
  std::u16string first;
  std::u16string second;
  std::u16string joined;
};

}  // namespace

TEST(KsStrings, JoinPathPutsExactlyOneBackslashBetween) {
  // Backslashes where the two parts meet collapse to one. An empty first part gives the second
  // part with its leading backslashes removed. An empty second part still leaves a trailing
  // backslash.
  const JoinCase cases[] = {
      {u"\\Device\\Vol", u"Temp", u"\\Device\\Vol\\Temp"},
      {u"\\Device\\Vol\\", u"\\Temp", u"\\Device\\Vol\\Temp"},
      {u"\\Device\\Vol\\\\", u"\\\\a\\b", u"\\Device\\Vol\\a\\b"},
      {u"", u"Folder", u"Folder"},
      {u"", u"\\Folder", u"Folder"},
      {u"\\Root", u"", u"\\Root\\"},
  };
  for (const JoinCase& c : cases) {
    UNICODE_STRING first = U(c.first);
    UNICODE_STRING second = U(c.second);
    UNICODE_STRING* joined = nullptr;
    // The join allocates a new string and returns it through the first argument.
    ASSERT_EQ(KsJoinPath(&joined, &first, &second), STATUS_SUCCESS);
    EXPECT_EQ(StringView(*joined), c.joined);
    // Length counts bytes, so Length / 2 indexes the character just past the text. For "\Root\"
    // that is 12 / 2 = 6.
    EXPECT_EQ(joined->Buffer[joined->Length / 2], 0) << "zero-terminated";
    // Releasing must also set the caller's pointer to null, as the next check requires.
    KsReleaseString(&joined);
    EXPECT_EQ(joined, nullptr);
  }
  // Every joined string was released above, so no block may remain under the tag these strings are
  // allocated with.
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xsu ")), 0);
}

TEST(KsStrings, CreatedStringsAreOneBlockWithTheirCharactersInside) {
  UNICODE_STRING* s = nullptr;
  // The length and maximum are in bytes: 6 bytes hold the three characters "abc", and 10 bytes is
  // the capacity.
  ASSERT_EQ(KsCreateString(&s, u"abc", 6, 10), STATUS_SUCCESS);
  // The characters sit directly behind the UNICODE_STRING header, so a single allocation holds
  // both and a single release frees both.
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(s->Buffer), reinterpret_cast<std::uint8_t*>(s) + sizeof(UNICODE_STRING));
  EXPECT_EQ(StringView(*s), u"abc");
  EXPECT_EQ(s->MaximumLength, 10);
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xsu ")), 1);
  KsReleaseString(&s);
  // A maximum of 4 bytes cannot hold 6 bytes of text, so creation is refused and no string is
  // handed out.
  EXPECT_EQ(KsCreateString(&s, u"abc", 6, 4), STATUS_INVALID_PARAMETER) << "maximum below length";
  EXPECT_EQ(s, nullptr);

  ANSI_STRING* a = nullptr;
  ASSERT_EQ(KsCreateAnsiString(&a, "Data", 4, 4), STATUS_SUCCESS);
  UNICODE_STRING* wide = nullptr;
  ASSERT_EQ(KsAnsiToString(&wide, a), STATUS_SUCCESS);
  EXPECT_EQ(StringView(*wide), u"Data");
  // Four characters at two bytes each plus a two-byte terminator give 2 * 4 + 2 = 10.
  EXPECT_EQ(wide->MaximumLength, 2 * 4 + 2);
  char* bytes = nullptr;
  // Copies the ANSI text into a plain zero-terminated buffer, which KsRelease frees below.
  ASSERT_EQ(KsCopyToZeroTerminated(&bytes, a), STATUS_SUCCESS);
  EXPECT_STREQ(bytes, "Data");
  ANSI_STRING* back = nullptr;
  ASSERT_EQ(KsStringToAnsi(&back, wide), STATUS_SUCCESS);
  EXPECT_EQ(StringView(*back), "Data");
  KsRelease(&bytes);
  KsReleaseAnsiString(&a);
  KsReleaseAnsiString(&back);
  KsReleaseString(&wide);
  // The ANSI source, the converted ANSI string and the wide string have all been released, so the
  // ANSI tag must show no live blocks.
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xsa ")), 0);
}

TEST(KsStrings, DuplicatesAndComparisons) {
  UNICODE_STRING* empty = nullptr;
  // A null source is accepted here and yields an allocated empty string, which still needs
  // releasing.
  ASSERT_EQ(KsDuplicateString(&empty, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(empty->Length, 0);
  KsReleaseString(&empty);

  UNICODE_STRING source = U(u"\\DosDevices\\r:");
  UNICODE_STRING* upper = nullptr;
  ASSERT_EQ(KsDuplicateUpcaseString(&upper, &source), STATUS_SUCCESS);
  EXPECT_EQ(StringView(*upper), u"\\DOSDEVICES\\R:");
  KsReleaseString(&upper);

  UNICODE_STRING prefix = U(u"\\dosdevices\\");
  // The lower-case prefix matches the mixed-case source, so the prefix test ignores case.
  EXPECT_TRUE(KsComparePrefix(&prefix, &source));
  UNICODE_STRING other = U(u"\\DOSDEVICES\\Q:");
  // The count is in characters. The first 12 characters are "\DosDevices\" in both strings, equal
  // ignoring case. The 13th pair, 'r' against 'Q', differs, so a count of 13 fails.
  EXPECT_TRUE(KsCompareN(&source, &other, 12));
  EXPECT_FALSE(KsCompareN(&source, &other, 13));

  struct WildCase {
    std::u16string pattern;
    std::u16string text;
    bool caseInsensitive;
    bool matches;
  };
  // "*" matches empty text. "a*b" must end on the b, so "acbd" fails. "*a*a*" against "banana"
  // needs the star to give back characters. A literal "x" cannot match empty text.
  const WildCase cases[] = {
      {u"*.img", u"disk.IMG", true, true},  {u"*.img", u"disk.IMG", false, false},
      {u"d*k*", u"disk.img", true, true},   {u"*", u"", true, true},
      {u"a*b", u"acb", true, true},         {u"a*b", u"acbd", true, false},
      {u"*a*a*", u"banana", true, true},    {u"x", u"", true, false},
  };
  for (const WildCase& c : cases) {
    UNICODE_STRING pattern = U(c.pattern);
    UNICODE_STRING text = U(c.text);
    EXPECT_EQ(KsWildcardCompare(&pattern, &text, c.caseInsensitive), c.matches);
  }
}

TEST(KsStrings, MissingPointersAndFailedAllocations) {
  UNICODE_STRING s = U(u"x");
  UNICODE_STRING* out = nullptr;
  // Null output or input pointers are refused before any work. KsDuplicateUpcaseString, unlike
  // KsDuplicateString above, refuses a null source.
  EXPECT_EQ(KsJoinPath(nullptr, &s, &s), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsJoinPath(&out, nullptr, &s), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsDuplicateUpcaseString(&out, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsAnsiToString(&out, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsCreateString(&out, nullptr, 2, 2), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsCopyToZeroTerminated(nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsSha512(nullptr, 1, nullptr), STATUS_INVALID_PARAMETER);

  // Arms the pool so that allocations under this tag fail.
  PoolInjectFailures(PoolTag("Xsu "), 0, 1);
  // A non-null output value proves that the failed join writes null back rather than leaving the
  // old value.
  out = reinterpret_cast<UNICODE_STRING*>(0x1);
  EXPECT_EQ(KsJoinPath(&out, &s, &s), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(out, nullptr);
  // Disarms the injection so allocations in later tests succeed.
  PoolInjectFailures(0, 0, 0);
}
