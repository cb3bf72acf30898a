/*
 * Maps offsets relative to the formatted range onto the storage by adding Offset. Writes go
 * straight to WriteInternal. Reads that are sector-aligned in both start and length go straight to
 * ReadInternal; any other read goes sector by sector through a pool bounce buffer.
 */
#include "engine/format/format_target.h"

#include <cstring>

#include "kernel-support/ks.h"

namespace {
constexpr std::uint32_t kFormatTag = PoolTag("Xfmt");
}

NTSTATUS FormatTarget::Write(std::uint64_t offset, const void* buffer, std::uint32_t length) const {
  if (!Storage || !buffer) return STATUS_INVALID_PARAMETER;
  return Storage->WriteInternal(Offset + offset, buffer, length);
}

NTSTATUS FormatTarget::Read(std::uint64_t offset, void* buffer, std::uint32_t length) const {
  if (!Storage || !buffer) return STATUS_INVALID_PARAMETER;
  const std::uint32_t sector = Storage->StorageSectorSize();
  const std::uint64_t absolute = Offset + offset;
  std::uint32_t bytes = 0;
  // A storage that reports sector size 0 imposes no alignment, so every read takes the direct
  // path.
  if (sector == 0 || (absolute % sector == 0 && length % sector == 0)) {
    const NTSTATUS status = Storage->ReadInternal(absolute, buffer, length, &bytes);
    if (!NT_SUCCESS(status)) return status;
    return bytes < length ? STATUS_DEVICE_DATA_ERROR : STATUS_SUCCESS;
  }
  // Unaligned: go sector by sector through a bounce buffer.
  auto* bounce = static_cast<std::uint8_t*>(KsAllocate(sector, kFormatTag, PagedPool));
  if (!bounce) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  std::uint32_t done = 0;
  while (done < length) {
    const std::uint64_t position = absolute + done;
    // Example with 512-byte sectors: absolute 1000 reads the sector at 512, copies from byte 488
    // within it, and takes min(24, bytes still wanted).
    const std::uint64_t sectorStart = position - position % sector;
    status = Storage->ReadInternal(sectorStart, bounce, sector, &bytes);
    if (NT_SUCCESS(status) && bytes < sector) status = STATUS_DEVICE_DATA_ERROR;
    if (!NT_SUCCESS(status)) break;
    const auto within = static_cast<std::uint32_t>(position - sectorStart);
    const std::uint32_t piece = std::min(sector - within, length - done);
    std::memcpy(static_cast<std::uint8_t*>(buffer) + done, bounce + within, piece);
    done += piece;
  }
  // Reached on success and on every failure after allocation, so the bounce buffer is always
  // released.
  KsRelease(&bounce);
  return status;
}
