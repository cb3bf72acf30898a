// Drive letters against the alternatives, in one run on this machine:
// 1. dd of 1 GiB with 1 MiB and 4 KiB O_DIRECT blocks on a lettered volume's device file,
//    beside nbdkit's memory plugin behind nbdfuse (target: at least 3 times nbdfuse);
// 2. a 512 MiB file written and read, and 10,000 small files made (FAT32: 64 MiB and 200),
//    through each file system mounted on a letter, beside the same driver on an image file
//    in /dev/shm (target: at least 0.9 times the driver on /dev/shm), and for the drivers
//    that take a file, beside the driver on a loop device over that image, which shows
//    what a block device costs, and beside the driver on a loop device over a bare FUSE
//    file holding the image in memory (bare_fuse_file), which shows what the FUSE path
//    costs with no engine behind it.
// Needs root, the built host and engine beside this program, nbdkit and nbdfuse.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/mvol.h"
#include "tests/support/drive_wait.h"
#include "tests/support/host_process.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = 1024 * kMiB;
int Setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}
// The dd size, QV_BENCH_DD_MIB (1024).
const uint64_t kDdBytes = static_cast<uint64_t>(Setting("QV_BENCH_DD_MIB", 1024)) * kMiB;
// Each step runs QV_BENCH_ROUNDS times (3) and counts its best round.
const int kRounds = std::max(1, Setting("QV_BENCH_ROUNDS", 3));

void NoEvents(uint64_t, uint32_t) {}

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Seconds the step took; negative when it failed.
double Time(const std::function<bool()>& step) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = step();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? seconds : -1;
}

// Touches and frees `bytes` of memory. A virtual machine's host backs a guest page only when
// the guest first writes it, which costs far more than the write; without this the side
// measured first pays for it and the other reuses the pages it freed.
void WarmMemory(uint64_t bytes) {
  std::vector<char> memory(bytes);
  for (uint64_t i = 0; i < bytes; i += 4096) memory[i] = 1;
}

void DropCaches() {
  sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3";
}

// The best of a few rounds of a step, so that one slow round on a busy machine does not
// decide the comparison; negative when a round failed.
double Best(const std::function<double()>& round) {
  double best = -1;
  for (int i = 0; i < kRounds; ++i) {
    const double seconds = round();
    if (seconds < 0) return -1;
    if (best < 0 || seconds < best) best = seconds;
  }
  return best;
}

std::string Rate(double bytes, double seconds) {
  if (seconds <= 0) return "failed";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f MiB/s", bytes / kMiB / seconds);
  return text;
}

void Compare(const char* what, double ours, double theirs, double target) {
  if (ours <= 0 || theirs <= 0) {
    std::printf("  %-40s ours %.3f s, other %.3f s: failed\n", what, ours, theirs);
    return;
  }
  const double ratio = theirs / ours;
  std::printf("  %-40s ours %8.3f s  other %8.3f s  ratio %5.2f (target %.1f) %s\n", what, ours, theirs, ratio, target,
              ratio >= target ? "met" : "MISSED");
}

uint64_t CreateVolume(uint64_t size, uint32_t fileSystem) {
  VV_MOUNT_INFORMATION mount{};
  if (!MvolCreateMemoryVolumeEx(MVOL_ALG_NULL, size, nullptr, nullptr, 0, 0, fileSystem, 0, "BENCH", &mount) ||
      mount.Status != 0) {
    std::fprintf(stderr, "cannot create a volume: %u %u\n", MvolGetErrorCode(), mount.Status);
    std::exit(1);
  }
  return mount.VolumeHandle;
}

std::string DeviceFile(const HostProcess& host, uint64_t handle) {
  MVOL_WCHAR* name = nullptr;
  MvolGetDeviceName(handle, &name);
  std::string text;
  for (const MVOL_WCHAR* c = name; c && *c; ++c) text += static_cast<char>(*c);
  MvolFree(&name);
  return host.RunDir() + "/devices/" + text.substr(text.rfind('\\') + 1);
}

// ---- 1: the device file against nbdfuse ---------------------------------------------------------------------

struct DdTimes {
  double write1M, read1M, write4K, read4K;
};

DdTimes Dd(const std::string& file) {
  DdTimes t{};
  const std::string count1M = std::to_string(kDdBytes / kMiB);
  const std::string count4K = std::to_string(kDdBytes / 4096);
  const auto timed = [](const std::string& command) { return Best([&] { return Time([&] { return Run(command); }); }); };
  t.write1M = timed("dd if=/dev/zero of=" + file + " bs=1M count=" + count1M + " oflag=direct conv=notrunc");
  t.read1M = timed("dd if=" + file + " of=/dev/null bs=1M count=" + count1M + " iflag=direct");
  t.write4K = timed("dd if=/dev/zero of=" + file + " bs=4K count=" + count4K + " oflag=direct conv=notrunc");
  t.read4K = timed("dd if=" + file + " of=/dev/null bs=4K count=" + count4K + " iflag=direct");
  return t;
}

void DeviceFileAgainstNbd(const HostProcess& host, const std::string& scratch) {
  std::printf("%llu MiB dd with O_DIRECT: lettered volume's device file against nbdkit memory behind nbdfuse\n",
              static_cast<unsigned long long>(kDdBytes / kMiB));
  const uint64_t handle = CreateVolume(kGiB, 0);
  if (!MvolCreateLinkEx(handle, 0, -1, u'B', nullptr, 0, 0, 1)) {
    std::fprintf(stderr, "no letter: %u\n", MvolGetErrorCode());
    std::exit(1);
  }
  const DdTimes ours = Dd(DeviceFile(host, handle));
  MvolUnmountEx(handle, 1, 0);

  const std::string mountDir = scratch + "/nbd";
  std::filesystem::create_directories(mountDir);
  const pid_t nbd = fork();
  if (nbd == 0) {
    execlp("nbdfuse", "nbdfuse", mountDir.c_str(), "--command", "nbdkit", "-s", "memory", "1G", nullptr);
    _exit(127);
  }
  DdTimes theirs{-1, -1, -1, -1};
  if (Eventually([&] { return std::filesystem::exists(mountDir + "/nbd"); })) theirs = Dd(mountDir + "/nbd");
  Run("fusermount3 -u " + mountDir);
  kill(nbd, SIGTERM);
  waitpid(nbd, nullptr, 0);

  std::printf("  write 1 MiB blocks: ours %s, nbdfuse %s\n", Rate(kDdBytes, ours.write1M).c_str(), Rate(kDdBytes, theirs.write1M).c_str());
  std::printf("  read  1 MiB blocks: ours %s, nbdfuse %s\n", Rate(kDdBytes, ours.read1M).c_str(), Rate(kDdBytes, theirs.read1M).c_str());
  std::printf("  write 4 KiB blocks: ours %s, nbdfuse %s\n", Rate(kDdBytes, ours.write4K).c_str(), Rate(kDdBytes, theirs.write4K).c_str());
  std::printf("  read  4 KiB blocks: ours %s, nbdfuse %s\n", Rate(kDdBytes, ours.read4K).c_str(), Rate(kDdBytes, theirs.read4K).c_str());
  Compare("write, 1 MiB blocks", ours.write1M, theirs.write1M, 3);
  Compare("read, 1 MiB blocks", ours.read1M, theirs.read1M, 3);
  Compare("write, 4 KiB blocks", ours.write4K, theirs.write4K, 3);
  Compare("read, 4 KiB blocks", ours.read4K, theirs.read4K, 3);
  std::fflush(stdout);
}

// ---- 2: file systems on a letter against the same driver on /dev/shm ----------------------------------------

struct FileSystemTimes {
  double write, read, smallFiles;
};

// What each file system is measured with. QV_BENCH_FILE_MIB and QV_BENCH_SMALL_FILES set
// both for every file system, for a quick run.
struct Sizes {
  int fileMiB, smallFiles;
};

bool MakeSmallFiles(const std::string& dir, int count) {
  std::filesystem::create_directories(dir);
  std::string content(1000, 'x');
  for (int i = 0; i < count; ++i) {
    std::FILE* file = std::fopen((dir + "/f" + std::to_string(i)).c_str(), "w");
    if (!file) return false;
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }
  sync();
  return true;
}

FileSystemTimes Measure(const std::string& dir, const Sizes& sizes) {
  FileSystemTimes t{};
  const std::string big = dir + "/big";
  t.write = Best([&] {
    std::filesystem::remove(big);
    sync();
    return Time([&] { return Run("dd if=/dev/zero of=" + big + " bs=1M count=" + std::to_string(sizes.fileMiB) + " conv=fsync"); });
  });
  t.read = Best([&] {
    DropCaches();
    return Time([&] { return Run("dd if=" + big + " of=/dev/null bs=1M"); });
  });
  t.smallFiles = Best([&] {
    std::filesystem::remove_all(dir + "/small");
    sync();
    return Time([&] { return MakeSmallFiles(dir + "/small", sizes.smallFiles); });
  });
  return t;
}

struct Kind {
  const char* key;  // as QV_BENCH_FS names it
  const char* name;
  uint32_t fileSystem;
  const char* mkfs;  // %s: the image
  Sizes sizes;
};

// A loop device over file, empty when none could be made.
std::string AttachLoop(const std::string& file, bool directIo) {
  FILE* pipe = popen(("losetup " + std::string(directIo ? "--direct-io=on " : "") + "--find --show " + file).c_str(), "r");
  if (!pipe) return {};
  char line[128] = {};
  std::string loop;
  if (std::fgets(line, sizeof line, pipe)) loop = std::string(line, std::strcspn(line, "\n"));
  pclose(pipe);
  return loop;
}

// What the driver is given beside a letter: the image in /dev/shm itself, a loop device
// over it (exfat-fuse run by root asks for a block device, as on a letter), or a loop
// device over a bare FUSE file holding the image, set up as a letter's is.
enum class Backing { Image, Loop, BareFuse };

FileSystemTimes Beside(const Kind& kind, const std::string& scratch, Backing backing) {
  const std::string image = "/dev/shm/qvletters-bench.img";
  const std::string dir = scratch + "/shm";
  const std::string bareDir = scratch + "/bare";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(bareDir);
  Run("truncate -s 0 " + image);
  Run("truncate -s 1G " + image);
  std::string mkfs = kind.mkfs;
  mkfs.replace(mkfs.find("%s"), 2, image);
  FileSystemTimes t{-1, -1, -1};
  std::string loop;
  pid_t bare = -1;
  const bool made = Run(mkfs);
  if (made && backing == Backing::BareFuse) {
    bare = fork();
    if (bare == 0) {
      const std::string program = HostProcess::BinDir() + "/bare_fuse_file";
      execl(program.c_str(), program.c_str(), image.c_str(), bareDir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (bare > 0 && Eventually([&] { return std::filesystem::exists(bareDir + "/image"); })) {
      loop = AttachLoop(bareDir + "/image", true);
      std::ofstream("/sys/block/" + loop.substr(loop.rfind('/') + 1) + "/queue/read_ahead_kb") << 16384;
    }
  } else if (made && (backing == Backing::Loop || kind.fileSystem == 4)) {
    loop = AttachLoop(image, false);
  }
  const std::string source = loop.empty() ? image : loop;
  const bool ready = made && (backing != Backing::BareFuse || !loop.empty());
  // Each driver gets the options the host gives it for a global letter.
  bool mounted = false;
  if (ready && kind.fileSystem == 3) {
    mounted = Run("ntfs-3g -o allow_other,big_writes,umask=000 " + source + " " + dir);
  } else if (ready && kind.fileSystem == 4) {
    mounted = !loop.empty() && Run("mount.exfat-fuse -o allow_other,umask=000 " + loop + " " + dir);
  } else if (ready) {
    mounted = Run("fusefat -o rw+,allow_other " + source + " " + dir);
  }
  if (mounted && Eventually([&] { return IsMountPoint(dir); })) t = Measure(dir, kind.sizes);
  Run("umount " + dir);
  if (!loop.empty()) Run("losetup -d " + loop);
  if (bare > 0) {
    Run("fusermount3 -u " + bareDir);
    waitpid(bare, nullptr, 0);
  }
  std::filesystem::remove(image);
  return t;
}

void FileSystemsAgainstShm(const std::string& scratch) {
  std::printf("File systems on a letter (1 GiB RAM volume) against the same driver on an image in /dev/shm\n");
  // fusefat scans its allocation table with a system call per entry for every cluster it
  // adds, on either side: the full sizes would take hours.
  const Sizes full{512, 10000};
  const Sizes fat{64, 200};
  Kind kinds[] = {{"ntfs", "NTFS (ntfs-3g)", 3, "mkntfs -F -Q -q -L BENCH %s", full},
                  {"exfat", "exFAT (exfat-fuse)", 4, "mkfs.exfat -L BENCH %s", full},
                  {"fat32", "FAT32 (fusefat)", 2, "mkfs.fat -F 32 -n BENCH %s", fat}};
  const std::string run = std::getenv("QUORVANTINE_RUN");
  // QV_BENCH_FS picks one of them: ntfs, exfat or fat32.
  const char* picked = std::getenv("QV_BENCH_FS");
  for (Kind& kind : kinds) {
    if (picked && *picked && std::strcmp(picked, kind.key) != 0) continue;
    kind.sizes = {Setting("QV_BENCH_FILE_MIB", kind.sizes.fileMiB), Setting("QV_BENCH_SMALL_FILES", kind.sizes.smallFiles)};
    const uint64_t handle = CreateVolume(kGiB, kind.fileSystem);
    FileSystemTimes ours{-1, -1, -1};
    if (MvolCreateLinkEx(handle, 0, -1, u'F', nullptr, 0, 0, 1) && Eventually([&] { return IsMountPoint(run + "/drives/F"); })) {
      ours = Measure(run + "/drives/F", kind.sizes);
    }
    MvolUnmountEx(handle, 1, 0);
    const FileSystemTimes theirs = Beside(kind, scratch, Backing::Image);
    const double bytes = static_cast<double>(kind.sizes.fileMiB) * kMiB;
    std::printf(" %s, %d MiB file, %d small files: ours write %s read %s; /dev/shm write %s read %s\n", kind.name,
                kind.sizes.fileMiB, kind.sizes.smallFiles, Rate(bytes, ours.write).c_str(), Rate(bytes, ours.read).c_str(),
                Rate(bytes, theirs.write).c_str(), Rate(bytes, theirs.read).c_str());
    Compare("write the file", ours.write, theirs.write, 0.9);
    Compare("read the file", ours.read, theirs.read, 0.9);
    Compare("make the small files", ours.smallFiles, theirs.smallFiles, 0.9);
    const auto besideAlso = [&](const char* what, Backing backing) {
      const FileSystemTimes other = Beside(kind, scratch, backing);
      std::printf("  beside %s: write %s read %s\n", what, Rate(bytes, other.write).c_str(), Rate(bytes, other.read).c_str());
      Compare("write the file", ours.write, other.write, 0.9);
      Compare("read the file", ours.read, other.read, 0.9);
      Compare("make the small files", ours.smallFiles, other.smallFiles, 0.9);
    };
    // What any block device costs the driver: the same image behind a loop device.
    if (kind.fileSystem != 4) besideAlso("a loop device over the /dev/shm image", Backing::Loop);
    // What the FUSE path costs with nothing of ours behind it.
    besideAlso("a loop device over a bare FUSE file holding the image", Backing::BareFuse);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (getuid() != 0) {
    std::fprintf(stderr, "needs root\n");
    return 1;
  }
  const std::string only = argc > 1 ? argv[1] : "";
  HostProcess host;
  std::string error;
  if (!host.Start(&error)) {
    std::fprintf(stderr, "host: %s\n", error.c_str());
    return 1;
  }
  if (!MvolInitialize(&NoEvents)) {
    std::fprintf(stderr, "no engine: %u\n", MvolGetErrorCode());
    return 1;
  }
  WarmMemory(4 * kGiB);
  char pattern[] = "/tmp/qvletters-bench.XXXXXX";
  const std::string scratch = mkdtemp(pattern);
  if (only.empty() || only == "dd") DeviceFileAgainstNbd(host, scratch);
  if (only.empty() || only == "fs") FileSystemsAgainstShm(scratch);
  std::filesystem::remove_all(scratch);
  host.Stop();
  return 0;
}
