/*
 * Reads the console's switches and turns their text values into typed settings. TCommandLine finds
 * switches (arguments led by '-' or '/', compared case-insensitively for ASCII only) and, for
 * value switches, the text after the name or in the next argument. The Parse functions each take
 * that text and either return a letter, byte size, file system, cluster size or NUMA node, or
 * throw EInputError with a message naming the bad input. HelpText builds the usage screen from
 * fixed lines and lines made with the program name and version.
 */
#include "console/command_line.h"

#include <limits>

#include "platform/user/win32_programs.h"

namespace {

// Only A to Z are folded, so any other character, including non-ASCII letters, must match exactly.
char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

bool SameText(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// An argument such as "-1" also counts as a switch. FindValue therefore will not take a negative
// number from the argument after its switch.
bool IsSwitch(std::u16string_view argument) {
  return !argument.empty() && (argument[0] == u'-' || argument[0] == u'/');
}

// Gives error messages in the narrow text that EInputError takes.
std::string Text(const std::u16string& value) { return WideToAnsi(value); }

// An unsigned decimal number of digits only, within the maximum.
bool ReadUnsigned(std::u16string_view text, std::uint64_t maximum, std::uint64_t* number) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    const std::uint64_t digit = c - u'0';
    // This keeps value*10+digit within maximum without overflowing. With maximum 2147483647 and
    // value 214748364, digit 7 passes because (2147483647-7)/10 = 214748364, while digit 8 fails
    // because the bound drops to 214748363.
    if (value > (maximum - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *number = value;
  return true;
}

}  // namespace

// The whole switch body must equal name, so "/force:x" does not count as the flag "force".
bool TCommandLine::FindFlag(std::u16string_view name) const {
  for (const std::u16string& argument : arguments_) {
    if (IsSwitch(argument) && SameText(std::u16string_view(argument).substr(1), name)) return true;
  }
  return false;
}

// Matches name as a prefix of the switch body, and the first matching argument wins. "/size:10m"
// and "/size10m" both give "10m", and "/size 10m" takes the next argument when it is not a switch.
// A matching switch with no value still returns true with an empty value.
bool TCommandLine::FindValue(std::u16string_view name, std::u16string* value) const {
  for (std::size_t i = 0; i < arguments_.size(); ++i) {
    const std::u16string_view argument = arguments_[i];
    if (!IsSwitch(argument) || argument.size() < name.size() + 1 ||
        !SameText(argument.substr(1, name.size()), name)) {
      continue;
    }
    if (argument.size() > name.size() + 1) {
      std::u16string_view rest = argument.substr(name.size() + 1);
      // rest is not empty here, because the argument is longer than the switch character plus the
      // name.
      if (rest[0] == u':') rest.remove_prefix(1);
      *value = rest;
    } else if (i + 1 < arguments_.size() && !IsSwitch(arguments_[i + 1])) {
      *value = arguments_[i + 1];
    } else {
      value->clear();
    }
    return true;
  }
  return false;
}

// Only the first character is examined, so a two-character value such as "R:" is accepted. The
// letter keeps the case it was given.
char16_t ParseLetter(const std::u16string& value) {
  if (value.empty()) throw EInputError("No drive letter given");
  if (value.size() > 2) throw EInputError("Invalid letter string: " + Text(value));
  const char16_t letter = value[0];
  if (!((letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z'))) {
    throw EInputError("Invalid letter: " + Text(value));
  }
  return letter;
}

// An optional k, m or g suffix, in either case, scales by powers of 1024; for example, "100m"
// gives 104857600. Bad digits, a bare suffix and a zero all end as size 0 and throw the same
// message.
std::uint64_t ParseSize(const std::u16string& value) {
  if (value.empty()) throw EInputError("Size is not given");
  std::uint64_t multiplier = 1;
  switch (LowerAscii(value.back())) {
    case u'k': multiplier = 1024; break;
    case u'm': multiplier = 1048576; break;
    case u'g': multiplier = 1073741824; break;
    default: break;
  }
  const std::u16string_view digits =
      multiplier == 1 ? std::u16string_view(value) : std::u16string_view(value).substr(0, value.size() - 1);
  std::uint64_t number = 0;
  if (!ReadUnsigned(digits, std::numeric_limits<std::uint64_t>::max(), &number)) number = 0;
  const std::uint64_t size = number * multiplier;
  if (size == 0) throw EInputError("Incorrect size specified");
  return size;
}

// compressed is reset first, so it is false whenever any name other than "ntfsc" is parsed, and
// also when the call throws.
TFileSystemType ParseFileSystem(const std::u16string& value, bool* compressed) {
  *compressed = false;
  if (SameText(value, u"fat")) return fsFAT;
  if (SameText(value, u"fat32")) return fsFAT32;
  if (SameText(value, u"ntfs")) return fsNTFS;
  if (SameText(value, u"ntfsc")) {
    *compressed = true;
    return fsNTFS;
  }
  if (SameText(value, u"exfat")) return fsExFAT;
  throw EInputError("Invalid file system: " + Text(value));
}

// For example, "4k" gives 4096, while "3k" gives 3072 and fails the power-of-two test. The range
// test also rejects 0, which passes the power-of-two test, and anything above 33554432 (2^25).
std::uint32_t ParseClusterSize(const std::u16string& value) {
  if (value.empty()) throw EInputError("Missing cluster size");
  std::uint32_t multiplier = 1;
  std::u16string digits = value;
  if (LowerAscii(value.back()) == u'k') multiplier = 1024;
  if (LowerAscii(value.back()) == u'm') multiplier = 1048576;
  if (multiplier != 1) digits.pop_back();
  std::uint64_t number = 0;
  if (!ReadUnsigned(digits, std::numeric_limits<std::uint32_t>::max(), &number)) {
    throw EInputError("Invalid cluster size: " + Text(digits));
  }
  const std::uint32_t size = static_cast<std::uint32_t>(number) * multiplier;  // wraps as 32-bit
  if ((size & (size - 1)) != 0) throw EInputError("Cluster size must be a power of 2");
  if (size < 512 || size > 33554432) throw EInputError("Cluster size is not in valid range");
  return size;
}

// An optional sign is followed by digits up to 2147483647, or 2147483648 after '-'. A negative
// number comes back in two's complement, so "-1" gives 0xFFFFFFFF. An empty value or a bare sign
// throws.
std::uint32_t ParseNumaNode(const std::u16string& value) {
  std::u16string_view digits = value;
  const bool negative = !digits.empty() && digits[0] == u'-';
  if (!digits.empty() && (digits[0] == u'-' || digits[0] == u'+')) digits.remove_prefix(1);
  std::uint64_t number = 0;
  const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
  if (!ReadUnsigned(digits, limit, &number)) throw EInputError("Invalid NUMA node: " + Text(value));
  return static_cast<std::uint32_t>(negative ? 0 - number : number);
}

std::string HelpText(const std::string& programName, const std::string& version) {
  const std::string& name = programName;
  // Each nullptr takes the next entry of made, in order. The seven nullptrs here must stay in step
  // with the seven made lines, and the two arrays must be edited together.
  const char* const lines[] = {
      nullptr,  // the title, with the version
      "",
      "Syntax: ",
      nullptr,  // add syntax
      nullptr,  // del syntax
      "",
      "Options for adding a RAM Disk",
      "=============================",
      " /fs \tDisk file system FAT, FAT32, exFAT, NTFS or NTFSC (compressed).",
      " /size\tDisk size as a number followed by a multiplier, e.g. 10M, or 1G.",
      " /label\tOptional volume label. Valid when a file system is created.",
      " /csize\tOptional cluster size. Valid when a file system is created.",
      " /hdd\tEnable Hard Disk Drive emulation (slower).",
      " /rem\tMount the disk as a removable device.",
      " /numa\tAllocate memory in the specified NUMA node.",
      "",
      "Examples:",
      nullptr,  // first add example
      nullptr,  // second add example
      "",
      "Options for deleting a RAM Disk",
      "===============================",
      " /force\tForced deletion even if the disk has open files.",
      "",
      "Examples:",
      nullptr,  // first del example
      nullptr,  // second del example
      "",
  };
  const std::string made[] = {
      "RAM Disk Console " + version,
      " " + name + " /add:driveletter /param:value,...",
      " " + name + " /del:driveletter /param:value,...",
      " " + name + " /add:R /size:100m /fs:fat32",
      " " + name + " /add:K /size:1g /fs:ntfsc /label:MyCompressedDisk",
      " " + name + " /del:R",
      " " + name + " /del:K /force",
  };
  std::string text;
  std::size_t next = 0;
  for (const char* line : lines) {
    // Every line, the empty last one included, gets its own newline, so the text ends with a blank
    // line.
    text += line ? std::string(line) : made[next++];
    text += '\n';
  }
  return text;
}
