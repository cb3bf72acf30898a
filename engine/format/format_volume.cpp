// The format entry: validates the range, clears it when asked and runs the builder of the
// requested file system.
#include "engine/format/builders.h"
#include "engine/format/format_buffer.h"

namespace {

// Holds the storage in its formatting state for the lifetime of the object.
class FormattingState {
 public:
  // Setting the flag in the constructor and clearing it in the destructor keeps outside writes
  // blocked on every return path of FormatVolume.
  explicit FormattingState(FormatStorage* storage) : storage_(storage) { storage_->SetFormatting(true); }
  ~FormattingState() { storage_->SetFormatting(false); }
  FormattingState(const FormattingState&) = delete;
  FormattingState& operator=(const FormattingState&) = delete;

 private:
  FormatStorage* storage_;
};

// The high 16 bits hold log2 of the cluster size: 0x000C0002 gives shift 12 and 4096 bytes. Shift
// 0 yields 0, which the builders take as the default cluster size.
std::uint32_t ClusterSizeOf(std::uint32_t fileSystemType) {
  const std::uint32_t shift = fileSystemType >> 16;
  return shift == 0 ? 0 : 1u << (shift % 32);
}

// Kind 0: no file system, only the first sector cleared.
NTSTATUS ClearFirstSector(const FormatTarget& target, std::uint16_t sectorSize, std::uint64_t length) {
  // An empty range has no sector to clear.
  if (length == 0) return STATUS_SUCCESS;
  if (sectorSize == 0) return STATUS_INVALID_PARAMETER;
  const FormatBuffer zeros(sectorSize);
  if (!zeros) return STATUS_INSUFFICIENT_RESOURCES;
  return target.Write(0, zeros.data(), sectorSize);
}

}  // namespace

NTSTATUS FormatVolume(FormatStorage* storage, std::uint32_t flags, std::uint32_t fileSystemType,
                      const ANSI_STRING* label, std::uint64_t offset, std::uint64_t length) {
  // The low 16 bits select the file system.
  const std::uint32_t kind = fileSystemType & 0xFFFF;
  if (!storage || kind > FS_KIND_EXFAT) return STATUS_INVALID_PARAMETER;
  const std::uint64_t storageSize = storage->StorageSize();
  // Checked without computing offset + length, so the sum cannot overflow.
  if (offset > storageSize || length > storageSize - offset) return STATUS_INVALID_PARAMETER;
  // A length of 0 means the rest of the storage from offset.
  if (length == 0) length = storageSize - offset;

  // Held across both the clearing and the build.
  const FormattingState formatting(storage);
  // Clearing comes before the builders, which write only their own records and rely on the rest
  // reading as zero.
  if (flags & FORMAT_VOLUME_CLEAR) {
    const NTSTATUS status = storage->ZeroRange(offset, length);
    if (!NT_SUCCESS(status)) return status;
  }
  const std::uint32_t clusterSize = ClusterSizeOf(fileSystemType);
  const std::uint16_t sectorSize = storage->StorageSectorSize();
  const FormatTarget target{storage, offset};
  switch (kind) {
    case FS_KIND_NONE:
      return ClearFirstSector(target, sectorSize, length);
    case FS_KIND_FAT:
      return BuildFat(sectorSize, clusterSize, target, length, label);
    // Any failure of the FAT32 builder, including a write error, retries as FAT12/16 with the same
    // arguments. For example, a 16 MiB range is below the FAT32 minimum of 32 MiB and ends up as
    // FAT12/16.
    case FS_KIND_FAT32: {
      const NTSTATUS status = BuildFat32(sectorSize, clusterSize, target, length, label);
      if (NT_SUCCESS(status)) return status;
      return BuildFat(sectorSize, clusterSize, target, length, label);
    }
    case FS_KIND_NTFS:
      return BuildNtfs(sectorSize, clusterSize, target, length, label);
    // Every other kind that passed the range check goes to the exFAT builder.
    default:
      return BuildExFat(sectorSize, clusterSize, target, length, label);
  }
}
