// Formatting speed of BuildNtfs against mkntfs --fast on sparse files in /dev/shm, both
// measured in the same run: the median of several rounds per size.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/format/builders.h"
#include "engine/format/file_format_storage.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  double Milliseconds;  // negative when the format failed
  double WrittenMiB;    // space the image takes afterwards
};

constexpr int kRounds = 5;

double Milliseconds(Clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

double WrittenMiB(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<double>(info.st_blocks) * 512 / (1 << 20);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One BuildNtfs run on a fresh sparse file: open (create and size), build, close.
Sample TimeBuildNtfs(const std::string& path, std::uint64_t size) {
  ::unlink(path.c_str());
  const Clock::time_point start = Clock::now();
  FileFormatStorage storage;
  if (storage.Open(path.c_str(), size, 512) != STATUS_SUCCESS) return {-1, 0};
  const NTSTATUS status = BuildNtfs(512, 0, FormatTarget{&storage, 0}, size, nullptr);
  storage.Close();
  const double elapsed = Milliseconds(Clock::now() - start);
  const double written = WrittenMiB(path);
  ::unlink(path.c_str());
  return {status == STATUS_SUCCESS ? elapsed : -1, written};
}

// One mkntfs --fast run on a fresh sparse file of the same size (created before timing).
Sample TimeMkntfs(const std::string& path, std::uint64_t size) {
  ::unlink(path.c_str());
  if (std::system(("truncate -s " + std::to_string(size) + " " + path).c_str()) != 0) return {-1, 0};
  const Clock::time_point start = Clock::now();
  const int status = std::system(("mkntfs -f -q -F -s 512 " + path + " >/dev/null 2>&1").c_str());
  const double elapsed = Milliseconds(Clock::now() - start);
  const double written = WrittenMiB(path);
  ::unlink(path.c_str());
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1, written};
}

}  // namespace

int main() {
  const std::string path = "/dev/shm/ntfs-format-bench-" + std::to_string(::getpid()) + ".img";
  std::printf("%-8s %14s %14s %16s %16s\n", "size", "BuildNtfs ms", "mkntfs -f ms", "BuildNtfs MiB", "mkntfs MiB");
  for (const std::uint64_t gib : {1ull, 64ull}) {
    const std::uint64_t size = gib << 30;
    std::vector<double> ours;
    std::vector<double> theirs;
    Sample lastOurs{};
    Sample lastTheirs{};
    for (int round = 0; round < kRounds; ++round) {
      lastOurs = TimeBuildNtfs(path, size);
      lastTheirs = TimeMkntfs(path, size);
      if (lastOurs.Milliseconds < 0 || lastTheirs.Milliseconds < 0) {
        std::fprintf(stderr, "a format failed at %llu GiB\n", static_cast<unsigned long long>(gib));
        return 1;
      }
      ours.push_back(lastOurs.Milliseconds);
      theirs.push_back(lastTheirs.Milliseconds);
    }
    std::printf("%3llu GiB  %14.1f %14.1f %16.1f %16.1f\n", static_cast<unsigned long long>(gib), Median(ours),
                Median(theirs), lastOurs.WrittenMiB, lastTheirs.WrittenMiB);
  }
  return 0;
}
