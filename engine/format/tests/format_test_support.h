// Helpers shared by the builder tests: a temporary directory, a sparse image opened as a
// format storage, little readers for what the builders wrote, and the builder test fixture.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/format/file_format_storage.h"
#include "engine/format/format_buffer.h"
#include "platform/kernel/le.h"
#include "platform/kernel/ntstring.h"
#include "platform/kernel/pool.h"

namespace format_test {

// A directory under /dev/shm (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string pattern = std::string(base) + "/qvformat-XXXXXX";
      if (::mkdtemp(pattern.data())) {
        path_ = pattern;
        return;
      }
    }
    throw std::runtime_error("no temporary directory");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<std::uint8_t> ReadFileBytes(const std::string& path, std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

inline void WriteFileBytes(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  ::close(fd);
  if (written != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short write to " + path);
}

inline std::string Text(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset), length);
}

// The fields of a FAT boot sector that the layout checks need.
struct FatBootSector {
  std::uint16_t BytesPerSector;
  std::uint8_t SectorsPerCluster;
  std::uint16_t ReservedSectors;
  std::uint8_t Fats;
  std::uint16_t RootEntries;
  std::uint32_t TotalSectors;
  std::uint32_t FatSectors;
  bool Fat32;

  std::uint32_t RootSectors() const { return (RootEntries * 32u + BytesPerSector - 1) / BytesPerSector; }
  std::uint32_t FirstDataSector() const { return ReservedSectors + Fats * FatSectors + RootSectors(); }
  std::uint32_t Clusters() const { return (TotalSectors - FirstDataSector()) / SectorsPerCluster; }
  // Entries the FAT can hold: two reserved ones plus one per cluster are needed.
  std::uint64_t FatEntries() const {
    const std::uint64_t bytes = static_cast<std::uint64_t>(FatSectors) * BytesPerSector;
    if (Fat32) return bytes / 4;
    return Clusters() <= 4084 ? bytes * 2 / 3 : bytes / 2;
  }
};

inline FatBootSector ParseFatBootSector(const std::vector<std::uint8_t>& boot) {
  FatBootSector b{};
  b.BytesPerSector = le::Get16(&boot[11]);
  b.SectorsPerCluster = boot[13];
  b.ReservedSectors = le::Get16(&boot[14]);
  b.Fats = boot[16];
  b.RootEntries = le::Get16(&boot[17]);
  const std::uint16_t total16 = le::Get16(&boot[19]);
  b.TotalSectors = total16 != 0 ? total16 : le::Get32(&boot[32]);
  const std::uint16_t fat16 = le::Get16(&boot[22]);
  b.Fat32 = fat16 == 0;
  b.FatSectors = b.Fat32 ? le::Get32(&boot[36]) : fat16;
  return b;
}

// A sparse image file in a temporary directory, opened as a format storage.
class Image {
 public:
  Image(const TempDir& dir, const std::string& name, std::uint64_t size, std::uint16_t sectorSize = 512)
      : path_(dir.File(name)) {
    ::unlink(path_.c_str());
    if (storage_.Open(path_.c_str(), size, sectorSize) != STATUS_SUCCESS) throw std::runtime_error("cannot open image");
  }
  FileFormatStorage& Storage() { return storage_; }
  FormatTarget Target(std::uint64_t offset = 0) { return FormatTarget{&storage_, offset}; }
  const std::string& Path() const { return path_; }
  std::vector<std::uint8_t> Read(std::uint64_t offset, std::size_t length) const {
    return ReadFileBytes(path_, offset, length);
  }
  // Closes the file so that outside tools see the final state.
  void Close() { storage_.Close(); }

 private:
  std::string path_;
  FileFormatStorage storage_;
};

inline ANSI_STRING Label(const char* text) { return AnsiStringOver(text); }

constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;

// A builder test with a scratch directory; it fails when a test leaves format buffers
// allocated and clears any injected pool failures.
class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { liveBlocks_ = PoolLiveBlocks(FORMAT_POOL_TAG); }
  void TearDown() override {
    PoolInjectFailures(0, 0, 0);
    EXPECT_EQ(PoolLiveBlocks(FORMAT_POOL_TAG), liveBlocks_) << "format buffers leaked";
  }
  TempDir dir_;
  std::int64_t liveBlocks_ = 0;
};

}  // namespace format_test
