// Where the file-system builders write: a storage plus the base byte offset of the range
// being formatted. The storage is the engine's storage object (RAM or image file) or,
// for tests and tools, a plain (sparse) file.
#pragma once

#include <cstdint>

#include "platform/kernel/ntstatus.h"

class FormatStorage {
 public:
  virtual ~FormatStorage() = default;
  virtual std::uint64_t StorageSize() const = 0;
  virtual std::uint16_t StorageSectorSize() const = 0;
  // The internal transfer paths: they ignore the volume's write protection and the
  // formatting state. Offsets and lengths are bytes; bytesRead receives what came back.
  virtual NTSTATUS WriteInternal(std::uint64_t offset, const void* buffer, std::uint32_t length) = 0;
  virtual NTSTATUS ReadInternal(std::uint64_t offset, void* buffer, std::uint32_t length,
                                std::uint32_t* bytesRead) = 0;
  // While set, outside writes to the storage fail (a format is running).
  virtual void SetFormatting(bool formatting) = 0;
  // The clearing walk: zeros over [offset, offset + length).
  virtual NTSTATUS ZeroRange(std::uint64_t offset, std::uint64_t length) = 0;
};

struct FormatTarget {
  FormatStorage* Storage;
  std::uint64_t Offset;  // base of the range inside the storage

  NTSTATUS Write(std::uint64_t offset, const void* buffer, std::uint32_t length) const;
  // A read that is not sector-aligned reads the enclosing sector and copies the asked
  // bytes; fewer than a sector coming back gives STATUS_DEVICE_DATA_ERROR.
  NTSTATUS Read(std::uint64_t offset, void* buffer, std::uint32_t length) const;
};
