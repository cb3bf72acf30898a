/*
 * Fills caller-supplied buffers with fixed NTFS metadata content: a 65536-entry little-endian
 * up-case table, the attribute definition table, self-relative security descriptors built from
 * short ACE lists, and a hash over descriptor bytes. The up-case table starts as identity and then
 * takes three static tables in a set order (delta runs, alternating pairs, single overrides), so
 * later steps win where they overlap. Descriptors go through PutDescriptor, which lays out header,
 * DACL, owner SID and group SID in that order and writes each SID with NtfsPutSid. No function
 * here checks buffer sizes, so callers must size them.
 */
#include "engine/format/ntfs_content.h"

#include <cstring>
#include <string_view>

#include "platform/kernel/le.h"

namespace {

// ---- Up-case table -------------------------------------------------------------------

struct UpcaseRun {
  std::uint16_t First;
  std::uint16_t End;  // exclusive
  // Signed offset added to each entry in [First, End); {0x0061, 0x007B, -32} turns 0x0061 into
  // 0x0041 and stops before 0x007B.
  std::int16_t Delta;
};
struct UpcasePair {
  std::uint16_t First;
  // Inclusive bound; {0x0100, 0x012F} lowers 0x0101, 0x0103, and so on up to 0x012F by one each.
  std::uint16_t Last;
};
struct UpcaseSingle {
  std::uint16_t Code;
  // Singles are applied last and overwrite whatever runs or pairs left at Code, as with 0x00FF,
  // which the run ending before 0x00FF skips.
  std::uint16_t Value;
};

constexpr UpcaseRun kRuns[] = {
    {0x0061, 0x007B, -32},  {0x00E0, 0x00F7, -32},  {0x00F8, 0x00FF, -32},  {0x0256, 0x0258, -205},
    {0x028A, 0x028C, -217}, {0x03AC, 0x03AD, -38},  {0x03AD, 0x03B0, -37},  {0x03B1, 0x03C2, -32},
    {0x03C2, 0x03C3, -31},  {0x03C3, 0x03CC, -32},  {0x03CC, 0x03CD, -64},  {0x03CD, 0x03CF, -63},
    {0x0430, 0x0450, -32},  {0x0451, 0x045D, -80},  {0x045E, 0x0460, -80},  {0x0561, 0x0587, -48},
    {0x1F00, 0x1F08, 8},    {0x1F10, 0x1F16, 8},    {0x1F20, 0x1F28, 8},    {0x1F30, 0x1F38, 8},
    {0x1F40, 0x1F46, 8},    {0x1F51, 0x1F52, 8},    {0x1F53, 0x1F54, 8},    {0x1F55, 0x1F56, 8},
    {0x1F57, 0x1F58, 8},    {0x1F60, 0x1F68, 8},    {0x1F70, 0x1F72, 74},   {0x1F72, 0x1F76, 86},
    {0x1F76, 0x1F78, 100},  {0x1F78, 0x1F7A, 128},  {0x1F7A, 0x1F7C, 112},  {0x1F7C, 0x1F7E, 126},
    {0x1FB0, 0x1FB2, 8},    {0x1FD0, 0x1FD2, 8},    {0x1FE0, 0x1FE2, 8},    {0x1FE5, 0x1FE6, 7},
    {0x2170, 0x2180, -16},  {0x24D0, 0x24EA, -26},  {0xFF41, 0xFF5B, -32},
};

// Alternating upper/lower case pairs: every second code point from First + 1 up to Last
// maps to the one before it.
constexpr UpcasePair kPairs[] = {
    {0x0100, 0x012F}, {0x0132, 0x0137}, {0x0139, 0x0149}, {0x014A, 0x0178}, {0x0179, 0x017E},
    {0x01A0, 0x01A6}, {0x01B3, 0x01B7}, {0x01CD, 0x01DD}, {0x01DE, 0x01EF}, {0x01F4, 0x01F5},
    {0x01FA, 0x0218}, {0x03E2, 0x03EF}, {0x0460, 0x0481}, {0x0490, 0x04BF}, {0x04C1, 0x04C4},
    {0x04C7, 0x04C8}, {0x04CB, 0x04CC}, {0x04D0, 0x04EB}, {0x04EE, 0x04F5}, {0x04F8, 0x04F9},
    {0x1E00, 0x1E95}, {0x1EA0, 0x1EF9},
};

constexpr UpcaseSingle kSingles[] = {
    {0x00FF, 0x0178}, {0x0183, 0x0182}, {0x0185, 0x0184}, {0x0188, 0x0187}, {0x018C, 0x018B},
    {0x0192, 0x0191}, {0x0199, 0x0198}, {0x01A8, 0x01A7}, {0x01AD, 0x01AC}, {0x01B0, 0x01AF},
    {0x01B9, 0x01B8}, {0x01BD, 0x01BC}, {0x01C6, 0x01C4}, {0x01C9, 0x01C7}, {0x01CC, 0x01CA},
    {0x01DD, 0x018E}, {0x01F3, 0x01F1}, {0x0253, 0x0181}, {0x0254, 0x0186}, {0x0259, 0x018F},
    {0x025B, 0x0190}, {0x0260, 0x0193}, {0x0263, 0x0194}, {0x0268, 0x0197}, {0x0269, 0x0196},
    {0x026F, 0x019C}, {0x0272, 0x019D}, {0x0275, 0x019F}, {0x0283, 0x01A9}, {0x0288, 0x01AE},
    {0x0292, 0x01B7},
};

// Each entry is two bytes at offset 2 * code, so code 0xFFFF fills bytes 0x1FFFE and 0x1FFFF;
// value is cut to 16 bits.
void PutEntry(std::uint8_t* table, std::uint32_t code, std::uint32_t value) {
  le::Put16(table + 2 * code, static_cast<std::uint16_t>(value));
}

std::uint16_t GetEntry(const std::uint8_t* table, std::uint32_t code) { return le::Get16(table + 2 * code); }

// ---- Attribute definitions -------------------------------------------------------------

struct AttrDefEntry {
  // Written as UTF-16LE into the first 128 bytes of a 160-byte entry; a name longer than 64 units
  // would run into the Type field at offset 128.
  std::u16string_view Name;
  std::uint32_t Type;
  std::uint32_t Flags;
  std::uint64_t Minimum;
  std::uint64_t Maximum;
};

// All-ones maximum for attribute types with no upper size bound.
constexpr std::uint64_t kNoLimit = ~0ull;

// Fifteen entries of 160 bytes, 2400 bytes in all, written in this order; kNtfsAttrDefBytes must
// be at least that because the build loop never checks.
constexpr AttrDefEntry kAttrDefs[] = {
    {u"$STANDARD_INFORMATION", 0x10, 0x40, 48, 72},
    {u"$ATTRIBUTE_LIST", 0x20, 0x80, 0, kNoLimit},
    {u"$FILE_NAME", 0x30, 0x42, 68, 578},
    {u"$OBJECT_ID", 0x40, 0x40, 0, 256},
    {u"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, kNoLimit},
    {u"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {u"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
    {u"$DATA", 0x80, 0, 0, kNoLimit},
    {u"$INDEX_ROOT", 0x90, 0x40, 0, kNoLimit},
    {u"$INDEX_ALLOCATION", 0xA0, 0x80, 0, kNoLimit},
    {u"$BITMAP", 0xB0, 0x80, 0, kNoLimit},
    {u"$REPARSE_POINT", 0xC0, 0x80, 0, 16384},
    {u"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
    {u"$EA", 0xE0, 0, 0, 65536},
    {u"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 65536},
};

// ---- Security descriptors ----------------------------------------------------------------

constexpr std::uint16_t kSelfRelativeDaclPresent = 0x8004;
constexpr std::uint8_t kInheritOnlyToAll = 0x0B;  // object inherit, container inherit, inherit only

// One access-allowed entry; on disk it takes an 8-byte header plus SidSize(Sid).
struct Ace {
  std::uint8_t Flags;
  std::uint32_t Mask;
  NtfsSid Sid;
};

std::uint32_t SidSize(NtfsSid sid) {
  // Matches NtfsPutSid: two sub-authorities give 8 + 8 = 16 bytes, one gives 12.
  return sid == NtfsSid::Administrators || sid == NtfsSid::Users ? 16 : 12;
}

// aclSize 0: exactly as large as the entries.
std::uint32_t PutDescriptor(std::uint8_t* out, const Ace* aces, std::uint16_t count, std::uint32_t aclSize,
                            NtfsSid owner, NtfsSid group) {
  // The 20-byte descriptor header is followed directly by the DACL.
  constexpr std::uint32_t kDaclOffset = 20;
  std::uint32_t used = 8;
  // Starts at the 8-byte ACL header and adds 8 plus the SID per ACE; LocalSystem plus
  // Administrators gives 8 + 20 + 24 = 52.
  for (std::uint16_t i = 0; i < count; ++i) used += 8 + SidSize(aces[i].Sid);
  if (aclSize == 0) aclSize = used;
  // The owner follows the reserved ACL size, not just the used part; with aclSize 52 and
  // Administrators as owner and group, owner sits at 72, group at 88, total 104.
  const std::uint32_t ownerOffset = kDaclOffset + aclSize;
  const std::uint32_t groupOffset = ownerOffset + SidSize(owner);
  const std::uint32_t total = groupOffset + SidSize(group);
  // Zeroing the whole span clears reserved header bytes and any ACL padding; out must hold total
  // bytes.
  std::memset(out, 0, total);

  out[0] = 1;  // revision
  le::Put16(out + 2, kSelfRelativeDaclPresent);
  le::Put32(out + 4, ownerOffset);
  le::Put32(out + 8, groupOffset);
  le::Put32(out + 12, 0);  // no SACL
  le::Put32(out + 16, kDaclOffset);

  std::uint8_t* acl = out + kDaclOffset;
  acl[0] = 2;  // ACL revision
  le::Put16(acl + 2, static_cast<std::uint16_t>(aclSize));
  le::Put16(acl + 4, count);
  std::uint32_t at = 8;
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint8_t* ace = acl + at;
    const std::uint32_t aceSize = 8 + SidSize(aces[i].Sid);
    ace[0] = 0;  // access allowed
    ace[1] = aces[i].Flags;
    le::Put16(ace + 2, static_cast<std::uint16_t>(aceSize));
    le::Put32(ace + 4, aces[i].Mask);
    NtfsPutSid(ace + 8, aces[i].Sid);
    at += aceSize;
  }
  NtfsPutSid(out + ownerOffset, owner);
  NtfsPutSid(out + groupOffset, group);
  return total;
}

}  // namespace

void NtfsBuildUpcaseTable(std::uint8_t* table) {
  // table must hold 0x10000 two-byte entries (128 KiB); runs and pairs read the current entry, so
  // they depend on the identity fill done first.
  for (std::uint32_t c = 0; c < 0x10000; ++c) PutEntry(table, c, c);
  for (const UpcaseRun& run : kRuns) {
    for (std::uint32_t c = run.First; c < run.End; ++c) PutEntry(table, c, GetEntry(table, c) + run.Delta);
  }
  for (const UpcasePair& pair : kPairs) {
    for (std::uint32_t c = pair.First + 1u; c <= pair.Last; c += 2) PutEntry(table, c, GetEntry(table, c) - 1);
  }
  for (const UpcaseSingle& single : kSingles) PutEntry(table, single.Code, single.Value);
}

void NtfsBuildAttrDef(std::uint8_t* table) {
  constexpr std::uint32_t kEntryBytes = 160;
  // Clearing the buffer zero-pads every name and leaves all bytes after the last entry zero.
  std::memset(table, 0, kNtfsAttrDefBytes);
  std::uint8_t* entry = table;
  for (const AttrDefEntry& def : kAttrDefs) {
    for (std::size_t i = 0; i < def.Name.size(); ++i) le::Put16(entry + 2 * i, def.Name[i]);
    // Type, display rule, collation rule and flags take bytes 128 to 143, the two 64-bit bounds
    // bytes 144 and 152.
    le::Put32(entry + 128, def.Type);
    le::Put32(entry + 132, 0);  // display rule
    le::Put32(entry + 136, 0);  // collation rule
    le::Put32(entry + 140, def.Flags);
    le::Put64(entry + 144, def.Minimum);
    le::Put64(entry + 152, def.Maximum);
    entry += kEntryBytes;
  }
}

std::uint32_t NtfsPutSid(std::uint8_t* at, NtfsSid sid) {
  std::uint32_t sub[2] = {0, 0};
  std::uint8_t count = 1;
  switch (sid) {
    case NtfsSid::LocalSystem: sub[0] = 18; break;
    case NtfsSid::AuthenticatedUsers: sub[0] = 11; break;
    case NtfsSid::Administrators: sub[0] = 32; sub[1] = 544; count = 2; break;
    case NtfsSid::Users: sub[0] = 32; sub[1] = 545; count = 2; break;
  }
  at[0] = 1;  // revision
  at[1] = count;
  // Only the last byte of the big-endian authority is nonzero, so the five bytes above it are
  // cleared.
  std::memset(at + 2, 0, 6);
  at[7] = 5;  // NT authority (big-endian 48-bit value)
  // Returns 12 for one sub-authority and 16 for two, matching SidSize.
  for (std::uint8_t i = 0; i < count; ++i) le::Put32(at + 8 + 4 * i, sub[i]);
  return 8 + 4u * count;
}

// Returns the descriptor length, or 0 for a value that matches no case; SecureFull and Volume
// share ACEs and differ only in owner.
std::uint32_t NtfsBuildDescriptor(NtfsDescriptor which, std::uint8_t* out) {
  using enum NtfsSid;
  switch (which) {
    case NtfsDescriptor::SecureDefault: {
      const Ace aces[] = {{0, 0x00120089, LocalSystem}, {0, 0x00120089, Administrators}};
      return PutDescriptor(out, aces, 2, 0, Administrators, Administrators);
    }
    case NtfsDescriptor::SecureFull: {
      const Ace aces[] = {{0, 0x0012019F, LocalSystem}, {0, 0x0012019F, Administrators}};
      return PutDescriptor(out, aces, 2, 0, Administrators, Administrators);
    }
    case NtfsDescriptor::Volume: {
      const Ace aces[] = {{0, 0x0012019F, LocalSystem}, {0, 0x0012019F, Administrators}};
      return PutDescriptor(out, aces, 2, 0, LocalSystem, Administrators);
    }
    case NtfsDescriptor::RootDirectory: {
      const Ace aces[] = {
          {0, 0x001F01FF, Administrators},     {kInheritOnlyToAll, 0x10000000, Administrators},
          {0, 0x001F01FF, LocalSystem},        {kInheritOnlyToAll, 0x10000000, LocalSystem},
          {0, 0x001301BF, AuthenticatedUsers}, {kInheritOnlyToAll, 0xE0010000, AuthenticatedUsers},
          {0, 0x001200A9, Users},              {kInheritOnlyToAll, 0xA0000000, Users},
      };
      // The ACL is reserved at 4096 bytes while its eight entries use 184, so the owner lands at
      // 4116, the group at 4128, and out must hold 4140 bytes.
      return PutDescriptor(out, aces, 8, 4096, LocalSystem, LocalSystem);
    }
  }
  return 0;
}

std::uint32_t NtfsSecurityHash(const std::uint8_t* descriptor, std::uint32_t length) {
  std::uint32_t hash = 0;
  for (std::uint32_t at = 0; at + 4 <= length; at += 4) {
    // Rotates left by 3 and adds each little-endian 32-bit word; bytes past the last full word are
    // ignored. Words 1 then 2 give 1, then (1 << 3) + 2 = 10.
    hash = ((hash << 3) | (hash >> 29)) + le::Get32(descriptor + at);
  }
  return hash;
}
