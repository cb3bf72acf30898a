// A format storage over a POSIX file or device: what tests, benchmarks and tools format
// when there is no engine storage object. A new file is sized sparse; ZeroRange punches
// holes where the file system allows it and writes zeros elsewhere.
#pragma once

#include <cstdint>

#include "engine/format/format_target.h"

class FileFormatStorage final : public FormatStorage {
 public:
  FileFormatStorage() = default;
  ~FileFormatStorage() override;
  FileFormatStorage(const FileFormatStorage&) = delete;
  FileFormatStorage& operator=(const FileFormatStorage&) = delete;

  // Opens the path (creating a regular file when missing) for size bytes of sectorSize.
  // A regular file is set to exactly size bytes; a device is used as it is.
  NTSTATUS Open(const char* path, std::uint64_t size, std::uint16_t sectorSize);
  void Close();

  std::uint64_t StorageSize() const override { return size_; }
  std::uint16_t StorageSectorSize() const override { return sectorSize_; }
  NTSTATUS WriteInternal(std::uint64_t offset, const void* buffer, std::uint32_t length) override;
  NTSTATUS ReadInternal(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* bytesRead) override;
  void SetFormatting(bool formatting) override { formatting_ = formatting; }
  NTSTATUS ZeroRange(std::uint64_t offset, std::uint64_t length) override;

  bool Formatting() const { return formatting_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint16_t sectorSize_ = 0;
  bool formatting_ = false;
};
