// Loading a 1 GiB image into a RAM volume against reading the same file with
// `cat file > /dev/null`, both from the page cache and from the disk (the file's cached
// pages dropped first). Prints seconds and MiB/s for each; the image is written in a
// temporary folder (argument 1 when given) and removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/image.h"
#include "engine/protocol.h"
#include "engine/storage.h"
#include "engine/transform.h"
#include "platform/kernel/le.h"

namespace {

constexpr std::uint64_t kDataSize = 1ull << 30;
constexpr std::size_t kWriteChunk = 8 << 20;
constexpr int kRounds = 3;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool WriteImage(const std::string& path, const TRANSFORM_CONTEXT* context) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  std::vector<std::uint8_t> block(IMAGE_HEADER_BLOCK_SIZE, 0);
  bool ok = NT_SUCCESS(ImageBuildHeader(block.data(), context, kDataSize)) &&
            write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  // Data that is not zero, so that nothing can take a shortcut over holes.
  std::vector<std::uint8_t> chunk(kWriteChunk);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::uint64_t done = 0; ok && done < kDataSize; done += chunk.size()) {
    ok = write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
  }
  ok = ok && write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  ok = fsync(fd) == 0 && ok;
  close(fd);
  return ok;
}

// Drops the file's pages from the page cache (the file only, not the machine's cache).
void DropCachedPages(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

double TimeCat(const std::string& path) {
  const std::string command = "cat '" + path + "' > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return Seconds(start);
}

double TimeLoad(const std::string& path, TRANSFORM_CONTEXT* context) {
  const std::u16string name = u"\\??\\" + Utf8ToUtf16(path);
  UNICODE_STRING text = UnicodeStringOver(name);
  StorageObject* store = nullptr;
  std::uint32_t result = 0;
  const auto start = std::chrono::steady_clock::now();
  const NTSTATUS status = ImageOpenStore(VV_MOUNT_MEMORY, 0, 0, &text, context, false, &store, &result);
  const double seconds = Seconds(start);
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "load failed: status 0x%08X, image result %u\n", static_cast<unsigned>(status), result);
    return -1;
  }
  StorageRelease(&store, false);
  return seconds;
}

// The RAM alone: what a load costs before the first byte is read.
double TimeAllocate(TRANSFORM_CONTEXT* context) {
  StorageObject* store = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const NTSTATUS status = StorageCreateMemory(kDataSize, VV_MOUNT_MEMORY, 0, context, &store);
  const double seconds = Seconds(start);
  if (!NT_SUCCESS(status)) return -1;
  StorageRelease(&store, false);
  return seconds;
}

void Report(const char* what, double seconds) {
  const double mib = static_cast<double>(kDataSize) / (1 << 20);
  std::printf("  %-34s %7.3f s  %8.0f MiB/s\n", what, seconds, seconds > 0 ? mib / seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "/tmp";
  std::string path = folder + "/qv-load-bench-XXXXXX";
  std::vector<char> pattern(path.begin(), path.end());
  pattern.push_back('\0');
  const int made = mkstemp(pattern.data());
  if (made < 0) {
    std::perror("mkstemp");
    return 1;
  }
  close(made);
  path = pattern.data();
  TRANSFORM_CONTEXT* context = nullptr;
  std::uint32_t cause = 0;
  if (!NT_SUCCESS(TransformCreateContext(ALG_NULL, nullptr, &context, &cause)) || !WriteImage(path, context)) {
    std::fprintf(stderr, "could not write the image %s\n", path.c_str());
    unlink(path.c_str());
    return 1;
  }
  std::printf("1 GiB image %s: best of %d rounds\n", path.c_str(), kRounds);
  for (const bool cold : {false, true}) {
    double bestCat = 1e9;
    double bestLoad = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      if (cold) DropCachedPages(path);
      else TimeCat(path);  // warm the cache
      bestCat = std::min(bestCat, TimeCat(path));
      if (cold) DropCachedPages(path);
      bestLoad = std::min(bestLoad, TimeLoad(path, context));
    }
    std::printf("%s:\n", cold ? "from the disk (file's cached pages dropped)" : "from the page cache");
    Report("cat file > /dev/null", bestCat);
    Report("load into a RAM volume", bestLoad);
    std::printf("  load / cat = %.2f\n", bestLoad / bestCat);
  }
  double bestAllocate = 1e9;
  for (int round = 0; round < kRounds; ++round) bestAllocate = std::min(bestAllocate, TimeAllocate(context));
  std::printf("for comparison:\n");
  Report("a 1 GiB RAM volume, nothing loaded", bestAllocate);
  TransformReleaseContext(&context);
  unlink(path.c_str());
  return 0;
}
