// The console tool's command line: the two switch lookups, the option values and their
// complaints, and the help text.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console/command_line.h"

namespace {

// The rows show that text after the name is kept whole when no colon follows ("/size=10M" yields
// "=10M", "/sizes" yields "s"), that only one colon is dropped ("/size::1" yields ":1"), that a
// bare switch takes the next argument only when that is not a switch, and that the first match
// wins.
TEST(FindValue, TakesTheValueAfterTheSwitchTheColonOrTheNextArgument) {
  struct Case {
    std::vector<std::u16string> arguments;
    const char16_t* name;
    bool found;
    std::u16string value;
  } const cases[] = {
      {{u"/size:10M"}, u"size", true, u"10M"},
      {{u"/size10M"}, u"size", true, u"10M"},
      {{u"-SIZE:10M"}, u"size", true, u"10M"},
      {{u"/size=10M"}, u"size", true, u"=10M"},
      {{u"/sizes"}, u"size", true, u"s"},
      {{u"/size", u"10M"}, u"size", true, u"10M"},
      {{u"/size", u"/fs:ntfs"}, u"size", true, u""},
      {{u"/size"}, u"size", true, u""},
      {{u"/size::1"}, u"size", true, u":1"},
      {{u"size:10M"}, u"size", false, u""},
      {{u"/siz"}, u"size", false, u""},
      {{u"/add:R", u"/add:S"}, u"add", true, u"R"},
      {{u"/label:x", u"/size:1"}, u"size", true, u"1"},
  };
  for (const Case& c : cases) {
    // Seeded with text so that rows expecting an empty value prove FindValue wrote it rather than
    // leaving the variable alone.
    std::u16string value = u"unchanged";
    EXPECT_EQ(TCommandLine(c.arguments).FindValue(c.name, &value), c.found) << c.arguments.front().size();
    if (c.found) {
      EXPECT_TRUE(value == c.value);
    }
  }
}

TEST(FindFlag, MatchesTheWholeSwitchNameWithoutRegardToCase) {
  // "/remx" has extra characters after the name, "force" lacks the "-" or "/" prefix and "/add:R"
  // carries a value, so none of them counts as the flag looked up.
  const TCommandLine commandLine({u"/add:R", u"-HDD", u"/remx", u"force"});
  EXPECT_TRUE(commandLine.FindFlag(u"hdd"));
  EXPECT_FALSE(commandLine.FindFlag(u"rem"));
  EXPECT_FALSE(commandLine.FindFlag(u"force"));
  EXPECT_FALSE(commandLine.FindFlag(u"add"));
}

// Returns the message of the EInputError the call throws, or "(none)" when it returns normally;
// any other exception passes out and fails the test.
template <typename Parse>
std::string Complaint(Parse parse) {
  try {
    parse();
  } catch (const EInputError& error) {
    return error.what();
  }
  return "(none)";
}

// Only the first character must be a letter and the value may be at most two characters long: "Rx"
// passes, while three characters such as "R:\\" get the separate string complaint.
TEST(ParseLetter, AcceptsALetterWithAnUncheckedSecondCharacter) {
  EXPECT_EQ(ParseLetter(u"R"), u'R');
  EXPECT_EQ(ParseLetter(u"r"), u'r');
  EXPECT_EQ(ParseLetter(u"R:"), u'R');
  EXPECT_EQ(ParseLetter(u"Rx"), u'R');
  EXPECT_EQ(Complaint([] { ParseLetter(u""); }), "No drive letter given");
  EXPECT_EQ(Complaint([] { ParseLetter(u"1"); }), "Invalid letter: 1");
  EXPECT_EQ(Complaint([] { ParseLetter(u"1:"); }), "Invalid letter: 1:");
  EXPECT_EQ(Complaint([] { ParseLetter(u"R:\\"); }), "Invalid letter string: R:\\");
}

TEST(ParseSize, MultipliesBySuffixAndRefusesZero) {
  EXPECT_EQ(ParseSize(u"64"), 64u);
  EXPECT_EQ(ParseSize(u"10k"), 10u << 10);
  EXPECT_EQ(ParseSize(u"64M"), 64u << 20);
  EXPECT_EQ(ParseSize(u"1g"), 1u << 30);
  // 16 << 30 is 17179869184, beyond 32 bits, so the size must be kept in 64 bits.
  EXPECT_EQ(ParseSize(u"16G"), 16ull << 30);
  EXPECT_EQ(Complaint([] { ParseSize(u""); }), "Size is not given");
  // A bare multiplier, a fraction, an unknown multiplier, text and a number too large for 64 bits
  // all share the complaint given for zero.
  for (const char16_t* zero : {u"0", u"M", u"1.5G", u"10T", u"abc", u"99999999999999999999"}) {
    EXPECT_EQ(Complaint([zero] { ParseSize(zero); }), "Incorrect size specified");
  }
}

TEST(ParseFileSystem, KnowsTheFiveNamesWithoutRegardToCase) {
  bool compressed = true;
  EXPECT_EQ(ParseFileSystem(u"FAT", &compressed), fsFAT);
  EXPECT_FALSE(compressed);
  EXPECT_EQ(ParseFileSystem(u"fat32", &compressed), fsFAT32);
  EXPECT_EQ(ParseFileSystem(u"Ntfs", &compressed), fsNTFS);
  EXPECT_FALSE(compressed);
  EXPECT_EQ(ParseFileSystem(u"ntfsc", &compressed), fsNTFS);
  EXPECT_TRUE(compressed);
  EXPECT_EQ(ParseFileSystem(u"exFAT", &compressed), fsExFAT);
  EXPECT_EQ(Complaint([&] { ParseFileSystem(u"ext4", &compressed); }), "Invalid file system: ext4");
}

TEST(ParseClusterSize, ChecksNumberPowerOfTwoAndRange) {
  EXPECT_EQ(ParseClusterSize(u"4k"), 4096u);
  EXPECT_EQ(ParseClusterSize(u"512"), 512u);
  EXPECT_EQ(ParseClusterSize(u"32M"), 32u << 20);
  // The rows show the order of checks: an empty number part ("K") is echoed as empty, 3000 fails
  // the power-of-two check, and 0, 64M (67108864, above 32 MiB) and 256 (below 512) fail the range
  // check, as does 4194304K, since 4194304 × 1024 = 2^32 wraps to 0 in 32 bits.
  struct Case {
    const char16_t* value;
    const char* complaint;
  } const cases[] = {
      {u"", "Missing cluster size"},
      {u"4x", "Invalid cluster size: 4x"},
      {u"K", "Invalid cluster size: "},
      {u"4294967296", "Invalid cluster size: 4294967296"},
      {u"3000", "Cluster size must be a power of 2"},
      {u"0", "Cluster size is not in valid range"},
      {u"64M", "Cluster size is not in valid range"},
      {u"256", "Cluster size is not in valid range"},
      {u"4194304K", "Cluster size is not in valid range"},  // 4 GiB wraps to 0
  };
  for (const Case& c : cases) EXPECT_EQ(Complaint([&] { ParseClusterSize(c.value); }), c.complaint);
}

TEST(ParseNumaNode, TakesSigned32BitIntegers) {
  EXPECT_EQ(ParseNumaNode(u"0"), 0u);
  EXPECT_EQ(ParseNumaNode(u"3"), 3u);
  // -1 is accepted and comes back as its 32-bit pattern, while 2147483648 is one past the largest
  // signed 32-bit value and is refused.
  EXPECT_EQ(ParseNumaNode(u"-1"), 0xFFFFFFFFu);
  EXPECT_EQ(Complaint([] { ParseNumaNode(u"x"); }), "Invalid NUMA node: x");
  EXPECT_EQ(Complaint([] { ParseNumaNode(u"2147483648"); }), "Invalid NUMA node: 2147483648");
  EXPECT_EQ(Complaint([] { ParseNumaNode(u""); }), "Invalid NUMA node: ");
}

TEST(HelpText, HasTwentyEightLinesWithTheProgramsNameAndVersion) {
  const std::string text = HelpText("memdrivec", "1.2.3");
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 28u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], "RAM Disk Console 1.2.3");
  EXPECT_EQ(lines[2], "Syntax: ");
  EXPECT_EQ(lines[3], " memdrivec /add:driveletter /param:value,...");
  EXPECT_EQ(lines[8], " /fs \tDisk file system FAT, FAT32, exFAT, NTFS or NTFSC (compressed).");
  EXPECT_EQ(lines[7].size(), lines[6].size());
  EXPECT_EQ(lines[21].size(), lines[20].size());
  EXPECT_EQ(lines[26], " memdrivec /del:K /force");
  EXPECT_EQ(lines[27], "");
}

}  // namespace
