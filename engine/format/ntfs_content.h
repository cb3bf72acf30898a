// Fixed contents of an empty NTFS volume: the up-case table, the security descriptors
// and their $Secure hash, and the attribute definition table.
#pragma once

#include <cstdint>

constexpr std::uint32_t kNtfsUpcaseBytes = 0x20000;  // 65536 16-bit entries
constexpr std::uint32_t kNtfsAttrDefBytes = 2560;    // sixteen 160-byte entries

// Fills kNtfsUpcaseBytes bytes with the up-case table (little-endian entries).
void NtfsBuildUpcaseTable(std::uint8_t* table);

// Fills kNtfsAttrDefBytes bytes with the attribute definitions.
void NtfsBuildAttrDef(std::uint8_t* table);

enum class NtfsDescriptor {
  SecureDefault,    // $Secure id 0x100: read and execute for SYSTEM and Administrators
  SecureFull,       // $Secure id 0x101: full file rights for SYSTEM and Administrators
  Volume,           // the $Volume file
  RootDirectory,    // the root directory, with inheritable entries
};
constexpr std::uint32_t kNtfsLargestDescriptor = 4140;

// Writes the self-relative descriptor and returns its size in bytes.
std::uint32_t NtfsBuildDescriptor(NtfsDescriptor which, std::uint8_t* out);

// The $Secure hash of a descriptor: over each little-endian 32-bit word, rotate left by
// three and add the word.
std::uint32_t NtfsSecurityHash(const std::uint8_t* descriptor, std::uint32_t length);

// SIDs as written into descriptors and the quota index.
enum class NtfsSid { LocalSystem, Administrators, AuthenticatedUsers, Users };
// Writes the SID and returns its size (12 or 16 bytes).
std::uint32_t NtfsPutSid(std::uint8_t* at, NtfsSid sid);
