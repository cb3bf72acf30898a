// The recommended exFAT up-case table in its compressed form.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t EXFAT_UPCASE_TABLE_BYTES = 5836;
constexpr std::uint32_t EXFAT_UPCASE_TABLE_CHECKSUM = 0xE619D30D;

extern const std::uint8_t ExFatUpcaseTable[EXFAT_UPCASE_TABLE_BYTES];

// The exFAT rotate-and-add checksum: for each byte, rotate the sum right by one bit and
// add the byte. Starts from sum.
inline std::uint32_t ExFatChecksum(const std::uint8_t* bytes, std::size_t length, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < length; ++i) sum = ((sum >> 1) | (sum << 31)) + bytes[i];
  return sum;
}
