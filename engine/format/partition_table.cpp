// The MBR partition table of an emulated hard disk.
#include <cstring>

#include "engine/format/builders.h"
#include "platform/kernel/le.h"

namespace {

constexpr std::uint64_t kMaximumPartitionLength = 0x20000000000;  // 2 TiB
constexpr std::uint32_t kSignatureOffset = 440;
constexpr std::uint32_t kFirstEntryOffset = 446;
constexpr std::uint32_t kEntryBytes = 16;

}  // namespace

NTSTATUS BuildPartitionTable(std::uint8_t* buffer, std::uint16_t sectorSize, std::uint32_t diskSignature,
                             const PartitionEntry* entries, std::uint32_t count) {
  if (!buffer || count > MAX_PARTITION_ENTRIES || (count != 0 && !entries)) return STATUS_INVALID_PARAMETER;
  // Offsets and lengths are counted in sectors: a sector size of 0 describes nothing.
  if (sectorSize == 0 || sectorSize % 512 != 0) return STATUS_INVALID_PARAMETER;
  std::memset(buffer, 0, 512);
  le::Put16(buffer + 510, 0xAA55);
  le::Put32(buffer + kSignatureOffset, diskSignature);
  for (std::uint32_t i = 0; i < count; ++i) {
    const PartitionEntry& entry = entries[i];
    const std::uint64_t firstSector = entry.Offset / sectorSize;
    const std::uint64_t sectors = entry.Length / sectorSize;
    // Both fields are 32-bit sector counts.
    if (entry.Length > kMaximumPartitionLength || sectors > 0xFFFFFFFF || firstSector > 0xFFFFFFFF) {
      return STATUS_INVALID_PARAMETER;
    }
    std::uint8_t* at = buffer + kFirstEntryOffset + kEntryBytes * i;
    at[0] = entry.Active ? 0x80 : 0;
    at[4] = entry.Type;
    le::Put32(at + 8, static_cast<std::uint32_t>(firstSector));
    le::Put32(at + 12, static_cast<std::uint32_t>(sectors));
  }
  return STATUS_SUCCESS;
}
