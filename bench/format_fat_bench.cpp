// Formatting speed of BuildFat, BuildFat32 and BuildExFat against mkfs.fat -F 16,
// mkfs.fat -F 32 and mkfs.exfat on sparse files in /dev/shm, all measured in the same
// run: the median of several rounds per size. FAT12/16 stops at 2 GiB, so the 16 GiB
// row has no FAT16 pair.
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
using Builder = NTSTATUS (*)(std::uint16_t, std::uint32_t, const FormatTarget&, std::uint64_t, const ANSI_STRING*);

constexpr int kRounds = 7;

double Milliseconds(Clock::duration elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One builder run on a fresh sparse file: open (create and size), build, close.
double TimeBuilder(Builder build, const std::string& path, std::uint64_t size) {
  ::unlink(path.c_str());
  const Clock::time_point start = Clock::now();
  FileFormatStorage storage;
  if (storage.Open(path.c_str(), size, 512) != STATUS_SUCCESS) return -1;
  const ANSI_STRING label = AnsiStringOver("BENCH");
  const NTSTATUS status = build(512, 0, FormatTarget{&storage, 0}, size, &label);
  storage.Close();
  const double elapsed = Milliseconds(Clock::now() - start);
  ::unlink(path.c_str());
  return status == STATUS_SUCCESS ? elapsed : -1;
}

// One tool run on a fresh sparse file of the same size (created before timing).
double TimeTool(const std::string& command, const std::string& path, std::uint64_t size) {
  ::unlink(path.c_str());
  if (std::system(("truncate -s " + std::to_string(size) + " " + path).c_str()) != 0) return -1;
  const Clock::time_point start = Clock::now();
  const int status = std::system((command + " " + path + " >/dev/null 2>&1").c_str());
  const double elapsed = Milliseconds(Clock::now() - start);
  ::unlink(path.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

struct Pair {
  const char* Name;
  Builder Build;
  const char* Tool;
  std::uint64_t MaximumSize;
};

}  // namespace

int main() {
  const std::string path = "/dev/shm/fat-format-bench-" + std::to_string(::getpid()) + ".img";
  const Pair pairs[] = {{"FAT16", BuildFat, "mkfs.fat -F 16 -n BENCH", 2ull << 30},
                        {"FAT32", BuildFat32, "mkfs.fat -F 32 -n BENCH", ~0ull},
                        {"exFAT", BuildExFat, "mkfs.exfat -L BENCH", ~0ull}};
  std::printf("%-6s %-6s %14s %14s  %s\n", "fs", "size", "builder ms", "tool ms", "tool");
  for (const std::uint64_t gib : {1ull, 16ull}) {
    const std::uint64_t size = gib << 30;
    for (const Pair& pair : pairs) {
      if (size > pair.MaximumSize) continue;
      std::vector<double> builder, tool;
      for (int round = 0; round < kRounds; ++round) {
        builder.push_back(TimeBuilder(pair.Build, path, size));
        tool.push_back(TimeTool(pair.Tool, path, size));
      }
      std::printf("%-6s %3llu GiB %14.2f %14.2f  %s\n", pair.Name, static_cast<unsigned long long>(gib),
                  Median(builder), Median(tool), pair.Tool);
    }
  }
  return 0;
}
