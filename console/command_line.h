// The console tool's command line: switch lookups, the values of its options and its
// help text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/user_volumes.h"

// Every complaint about the command line.
class EInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TCommandLine {
 public:
  explicit TCommandLine(std::vector<std::u16string> arguments) : arguments_(std::move(arguments)) {}

  // True when some argument is "-" or "/" and the name, without regard to case.
  bool FindFlag(std::u16string_view name) const;
  // The first argument that starts with "-" or "/" and the name (without regard to case)
  // gives the value: the rest of it after one optional ":", or when it is exactly the
  // switch, the next argument unless that is a switch too (then the value is empty).
  bool FindValue(std::u16string_view name, std::u16string* value) const;

 private:
  std::vector<std::u16string> arguments_;
};

// The drive letter of an add or del value ("R", "r", "R:").
char16_t ParseLetter(const std::u16string& value);
// A size with an optional K, M or G multiplier; a size of 0 is refused.
std::uint64_t ParseSize(const std::u16string& value);
// The file system of an fs value; ntfsc sets compressed.
TFileSystemType ParseFileSystem(const std::u16string& value, bool* compressed);
// A cluster size with an optional K or M multiplier: a power of two from 512 to 32 MiB.
std::uint32_t ParseClusterSize(const std::u16string& value);
// A NUMA node number (a signed 32-bit decimal integer).
std::uint32_t ParseNumaNode(const std::u16string& value);

// The help text, each line ending in a line break.
std::string HelpText(const std::string& programName, const std::string& version);
