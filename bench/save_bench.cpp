// Image saving: a whole save of a 1 GiB RAM volume against cp of a 1 GiB file into the
// same folder (and cp followed by a sync of the copy, as the save writes through), and a
// save of only the changed sectors after 1 MiB of changes on a 4 GiB volume against the
// whole save of that volume, with the bytes the process wrote. Also a whole save into
// the image a volume was loaded from, which the store keeps open.
//
// Usage: save_bench [folder] (default /var/tmp); needs about 6 GiB of free memory and
// 7 GiB of free space there.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/engine_control.h"
#include "engine/control.h"
#include "engine/protocol.h"
#include "engine/save.h"
#include "engine/storage.h"
#include "engine/volume.h"
#include "platform/kernel/le.h"
#include "platform/kernel/pool.h"

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Bytes this process handed to write calls so far.
std::uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

std::vector<std::uint8_t> NtPathBytes(const std::string& hostPath) {
  const std::u16string name = u"\\??\\" + Utf8ToUtf16(hostPath);
  std::vector<std::uint8_t> bytes;
  for (const char16_t c : name) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}

// A new image of `size` zero bytes at the path.
bool CreateImage(const std::string& hostPath, std::uint64_t size) {
  const std::vector<std::uint8_t> path = NtPathBytes(hostPath);
  std::vector<std::uint8_t> create(VV_CREATE_IMAGE_INPUT_SIZE);
  le::Put32(create.data(), ALG_NULL);
  create[4] = 1;
  le::Put64(create.data() + 7, size);
  le::Put16(create.data() + 22, static_cast<std::uint16_t>(path.size()));
  create.insert(create.end(), path.begin(), path.end());
  return SendControl(IOCTL_ENGINE_CREATE_IMAGE, create, static_cast<std::uint32_t>(create.size()), 4) == 0;
}

// A RAM volume of `size` bytes, or loaded from the image at imagePath, every byte written
// (a repeating non-zero pattern).
VOLUME* FilledVolume(std::uint64_t size, const std::string& imagePath = "") {
  const std::vector<std::uint8_t> path = imagePath.empty() ? std::vector<std::uint8_t>{} : NtPathBytes(imagePath);
  std::vector<std::uint8_t> create(VV_CREATE_MEMORY_VOLUME_INPUT_SIZE - 2);
  le::Put32(create.data(), ALG_NULL);
  le::Put64(create.data() + 4, path.empty() ? size : 0);
  le::Put32(create.data() + 12, VV_MOUNT_MEMORY);
  le::Put16(create.data() + 32, static_cast<std::uint16_t>(path.size()));
  create.insert(create.end(), path.begin(), path.end());
  create.resize(create.size() + 2);
  SendControl(IOCTL_ENGINE_CREATE_MEMORY_VOLUME, create, static_cast<std::uint32_t>(create.size()), 16);
  if (le::Get32(create.data()) != 0) return nullptr;
  VOLUME* volume = VolumeValidate(VolumeUnmask(le::Get64(create.data() + 4)));
  std::vector<std::uint8_t> chunk(32 * kMiB);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::uint64_t offset = 0; offset < size; offset += chunk.size()) {
    std::uint32_t written = 0;
    StorageWrite(volume->storage, 0, chunk.data(), offset, static_cast<std::uint32_t>(chunk.size()), &written);
  }
  return volume;
}

void Unmount(VOLUME* volume) {
  std::vector<std::uint8_t> unmount(VV_UNMOUNT_INPUT_SIZE);
  le::Put64(unmount.data(), VolumeMaskHandle(volume));
  unmount[8] = 1;
  VolumeRelease(volume);
  SendControl(IOCTL_ENGINE_UNMOUNT, unmount, VV_UNMOUNT_INPUT_SIZE, 0);
  while (VolumeCount() != 0 || PoolLiveBlocks(PoolTag("Xsto")) != 0) usleep(1000);
}

struct Timed {
  NTSTATUS status;
  double seconds;
  std::uint64_t bytes;
};

// Saves into the file at hostPath, or into the volume's own image when it is empty.
Timed TimedSave(VOLUME* volume, std::uint32_t flags, const std::string& hostPath) {
  const std::u16string name = u"\\??\\" + Utf8ToUtf16(hostPath);
  UNICODE_STRING target = UnicodeStringOver(name);
  const std::uint64_t before = BytesWritten();
  const auto start = std::chrono::steady_clock::now();
  const NTSTATUS status = SaveVolume(volume, flags, hostPath.empty() ? nullptr : &target, false);
  return {status, Seconds(start), BytesWritten() - before};
}

double TimedCommand(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::printf("command failed: %s\n", command.c_str());
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = std::string(argc > 1 ? argv[1] : "/var/tmp") + "/qvsavebench";
  std::filesystem::create_directories(dir);
  DRIVER_OBJECT* driver = nullptr;
  if (!NT_SUCCESS(IoCreateDriver(u"morvesavebench", EngineEntry, nullptr, &driver))) {
    std::printf("engine did not start\n");
    return 1;
  }

  // Whole save of 1 GiB against cp of a 1 GiB file, three rounds each, alternating.
  VOLUME* volume = FilledVolume(kGiB);
  if (!volume) {
    std::printf("no 1 GiB volume\n");
    return 1;
  }
  {
    std::ofstream source(dir + "/source.bin", std::ios::binary);
    std::vector<char> chunk(32 * kMiB);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t done = 0; done < kGiB; done += chunk.size()) source.write(chunk.data(), chunk.size());
  }
  std::printf("1 GiB, seconds per round: whole save | cp | cp + sync of the copy\n");
  double bestSave = 1e9;
  double bestCp = 1e9;
  double bestCpSync = 1e9;
  for (int round = 0; round < 3; ++round) {
    std::filesystem::remove(dir + "/save.img");
    const Timed save = TimedSave(volume, 0, dir + "/save.img");
    std::filesystem::remove(dir + "/copy.bin");
    const double cp = TimedCommand("cp " + dir + "/source.bin " + dir + "/copy.bin");
    std::filesystem::remove(dir + "/copy.bin");
    const double cpSync = TimedCommand("cp " + dir + "/source.bin " + dir + "/copy.bin && sync " + dir + "/copy.bin");
    std::printf("  %.3f (status 0x%08X, %.1f MiB written) | %.3f | %.3f\n", save.seconds,
                static_cast<unsigned>(save.status), save.bytes / double(kMiB), cp, cpSync);
    bestSave = std::min(bestSave, save.seconds);
    bestCp = std::min(bestCp, cp);
    bestCpSync = std::min(bestCpSync, cpSync);
  }
  std::printf("best: save %.3f s, cp %.3f s, cp + sync %.3f s; save speed = %.2f x cp, %.2f x cp + sync\n", bestSave,
              bestCp, bestCpSync, bestCp / bestSave, bestCpSync / bestSave);
  Unmount(volume);
  std::filesystem::remove(dir + "/source.bin");
  std::filesystem::remove(dir + "/copy.bin");
  std::filesystem::remove(dir + "/save.img");

  // The same save into the image the volume was loaded from, which the store holds open
  // as it opened it.
  if (!CreateImage(dir + "/loaded.img", kGiB) || !(volume = FilledVolume(kGiB, dir + "/loaded.img"))) {
    std::printf("no 1 GiB volume loaded from an image\n");
    return 1;
  }
  const Timed own = TimedSave(volume, 0, "");
  std::printf("1 GiB whole save into the image held open since loading: %.3f s (status 0x%08X)\n", own.seconds,
              static_cast<unsigned>(own.status));
  Unmount(volume);
  std::filesystem::remove(dir + "/loaded.img");

  // 1 MiB of changes on a 4 GiB volume: one run of 1 MiB, and 256 runs of 4 KiB spread
  // over the volume.
  volume = FilledVolume(4 * kGiB);
  if (!volume) {
    std::printf("no 4 GiB volume\n");
    return 1;
  }
  const std::string image = dir + "/four.img";
  const Timed whole = TimedSave(volume, 0, image);
  // Brings the map to empty: everything was written once more.
  TimedSave(volume, SAVE_CHANGED_ONLY, image);
  std::printf("4 GiB whole save: %.3f s, %.1f MiB written (status 0x%08X)\n", whole.seconds, whole.bytes / double(kMiB),
              static_cast<unsigned>(whole.status));
  std::vector<std::uint8_t> change(kMiB, 0x3C);
  std::uint32_t written = 0;
  StorageWrite(volume->storage, 0, change.data(), 2 * kGiB, static_cast<std::uint32_t>(kMiB), &written);
  const Timed oneRun = TimedSave(volume, SAVE_CHANGED_ONLY, image);
  std::printf("1 MiB in one run: %.4f s (%.2f %% of the whole save), %.3f MiB written (status 0x%08X)\n",
              oneRun.seconds, 100 * oneRun.seconds / whole.seconds, oneRun.bytes / double(kMiB),
              static_cast<unsigned>(oneRun.status));
  for (std::uint64_t i = 0; i < 256; ++i) {
    StorageWrite(volume->storage, 0, change.data(), i * (4 * kGiB / 256) + 4096, 4096, &written);
  }
  const Timed spread = TimedSave(volume, SAVE_CHANGED_ONLY, image);
  std::printf("1 MiB in 256 runs of 4 KiB: %.4f s (%.2f %% of the whole save), %.3f MiB written (status 0x%08X)\n",
              spread.seconds, 100 * spread.seconds / whole.seconds, spread.bytes / double(kMiB),
              static_cast<unsigned>(spread.status));
  Unmount(volume);
  std::filesystem::remove_all(dir);
  IoUnloadDriver(driver);
  return 0;
}
