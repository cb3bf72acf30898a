// The storage object's transfer paths against plain memcpy of the same pattern, and the
// life of a 4 GiB RAM volume against a populated anonymous mapping of the same size.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/engine_control.h"
#include "engine/control.h"
#include "platform/kernel/le.h"
#include "engine/protocol.h"
#include "engine/storage.h"
#include "engine/transform.h"
#include "engine/volume.h"
#include "platform/kernel/pool.h"

namespace {

// 256 MiB is a multiple of both transfer lengths, 4096 and 1 MiB, so the wrapping offsets below
// never run a transfer past the end. With 1 MiB the offset steps 0, 1 MiB, … 255 MiB, then back to
// 0.
constexpr std::uint64_t kStoreSize = 256ull << 20;
constexpr std::uint64_t kFourGiB = 4ull << 30;

// One RAM store shared by the transfer benchmarks, touched once so that every run sees
// committed pages.
struct SharedStore {
  TRANSFORM_CONTEXT* context = nullptr;
  StorageObject* store = nullptr;
  // Filled with 1 so that every page of the memcpy side is committed before timing, as StorageFill
  // does for the store.
  std::vector<std::uint8_t> plain = std::vector<std::uint8_t>(kStoreSize, 1);
  SharedStore() {
    std::uint32_t cause = 0;
    TransformCreateContext(ALG_NULL, nullptr, &context, &cause);
    StorageCreateMemory(kStoreSize, VV_MOUNT_MEMORY, 0, context, &store);
    StorageFill(store);
  }
};

// A function-local static, built on the first call. Each benchmark makes that call before its
// timed loop, so the 256 MiB setup is never timed.
SharedStore& Shared() {
  static SharedStore shared;
  return shared;
}

// Writes walk the store in order and wrap at kStoreSize. Bytes processed counts the requested
// length, not `written`.
void StorageWriteBench(benchmark::State& state) {
  const auto length = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> source(length, 0x5A);
  StorageObject* store = Shared().store;
  std::uint64_t offset = 0;
  for (auto _ : state) {
    std::uint32_t written = 0;
    StorageWrite(store, 0, source.data(), offset, length, &written);
    offset = (offset + length) % kStoreSize;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * length);
}

void StorageReadBench(benchmark::State& state) {
  const auto length = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> target(length);
  StorageObject* store = Shared().store;
  std::uint64_t offset = 0;
  for (auto _ : state) {
    std::uint32_t got = 0;
    StorageRead(store, target.data(), offset, length, &got);
    // Keeps the copied bytes observable so the read is not dropped.
    benchmark::DoNotOptimize(target.data());
    offset = (offset + length) % kStoreSize;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * length);
}

void MemcpyWriteBench(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> source(length, 0x5A);
  std::uint8_t* memory = Shared().plain.data();
  std::uint64_t offset = 0;
  for (auto _ : state) {
    std::memcpy(memory + offset, source.data(), length);
    // Makes the compiler treat the shared buffer as read, so the copy is kept like the store's
    // write.
    benchmark::ClobberMemory();
    offset = (offset + length) % kStoreSize;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(length));
}

void MemcpyReadBench(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> target(length);
  const std::uint8_t* memory = Shared().plain.data();
  std::uint64_t offset = 0;
  for (auto _ : state) {
    std::memcpy(target.data(), memory + offset, length);
    benchmark::DoNotOptimize(target.data());
    offset = (offset + length) % kStoreSize;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(length));
}

BENCHMARK(StorageWriteBench)->Arg(4096)->Arg(1 << 20);
BENCHMARK(MemcpyWriteBench)->Arg(4096)->Arg(1 << 20);
BENCHMARK(StorageReadBench)->Arg(4096)->Arg(1 << 20);
BENCHMARK(MemcpyReadBench)->Arg(4096)->Arg(1 << 20);

// Create memory volume, then a forced unmount, until the volume is gone.
bool CreateDestroyVolume() {
  // Input: algorithm at byte 0, size at 4, mount kind at 12. The same buffer comes back as output,
  // with the result at byte 0 and the volume handle at byte 4.
  std::vector<std::uint8_t> create(VV_CREATE_MEMORY_VOLUME_INPUT_SIZE);
  le::Put32(create.data(), ALG_NULL);
  le::Put64(create.data() + 4, kFourGiB);
  le::Put32(create.data() + 12, VV_MOUNT_MEMORY);
  SendControl(IOCTL_ENGINE_CREATE_MEMORY_VOLUME, create, VV_CREATE_MEMORY_VOLUME_INPUT_SIZE, 16);
  if (le::Get32(create.data()) != 0) return false;
  // The new volume's store is already counted among the live "Xsto" blocks, so the count must fall
  // back to this value once the volume is destroyed.
  const std::int64_t storesBefore = PoolLiveBlocks(PoolTag("Xsto")) - 1;
  std::vector<std::uint8_t> unmount(VV_UNMOUNT_INPUT_SIZE);
  // Input for the unmount: the handle returned by the create at byte 0 and the force flag at byte
  // 8.
  le::Put64(unmount.data(), le::Get64(create.data() + 4));
  unmount[8] = 1;
  SendControl(IOCTL_ENGINE_UNMOUNT, unmount, VV_UNMOUNT_INPUT_SIZE, 0);
  // Destroyed once its storage object is gone, not only out of the table.
  while (VolumeCount() != 0 || PoolLiveBlocks(PoolTag("Xsto")) > storesBefore) {
    // Polled every 200 µs. The wait falls inside the timed iteration, so destruction is part of
    // the measured life.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The first large allocation after other work may have to wait for the kernel to
// compact memory into huge pages; every 4 GiB benchmark runs one untimed round first.
void CreateDestroyVolumeBench(benchmark::State& state) {
  DRIVER_OBJECT* driver = nullptr;
  // Starts the engine inside this process, so that SendControl reaches it directly.
  if (!NT_SUCCESS(IoCreateDriver(u"morvebench", EngineEntry, nullptr, &driver))) {
    state.SkipWithError("engine did not start");
    return;
  }
  CreateDestroyVolume();
  for (auto _ : state) {
    if (!CreateDestroyVolume()) {
      state.SkipWithError("volume not created");
      break;
    }
  }
  // Reached after a skip as well, so the engine is always unloaded.
  IoUnloadDriver(driver);
}

// The RAM store alone: page sets committed, mapped and freed.
void CreateReleaseStoreBench(benchmark::State& state) {
  TRANSFORM_CONTEXT* context = nullptr;
  std::uint32_t cause = 0;
  TransformCreateContext(ALG_NULL, nullptr, &context, &cause);
  StorageObject* warm = nullptr;
  // An untimed create and release of the same size, for the same reason as the volume benchmark's
  // first round.
  StorageCreateMemory(kFourGiB, VV_MOUNT_MEMORY, 0, context, &warm);
  StorageRelease(&warm, false);
  for (auto _ : state) {
    StorageObject* store = nullptr;
    if (!NT_SUCCESS(StorageCreateMemory(kFourGiB, VV_MOUNT_MEMORY, 0, context, &store))) {
      state.SkipWithError("store not created");
      break;
    }
    StorageRelease(&store, false);
  }
  TransformReleaseContext(&context);
}

void MmapPopulateBench(benchmark::State& state) {
  // An untimed round with the same mapping. MAP_POPULATE makes mmap fault in every page, so each
  // timed round pays for committing and freeing the whole range.
  munmap(mmap(nullptr, kFourGiB + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0),
         kFourGiB + 4096);
  for (auto _ : state) {
    void* address = mmap(nullptr, kFourGiB + 4096, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (address == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    munmap(address, kFourGiB + 4096);
  }
}

// Three fixed iterations of 4 GiB each. Real time is reported because the polling sleeps and the
// kernel's page work are not CPU time of the benchmark thread.
BENCHMARK(CreateDestroyVolumeBench)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(CreateReleaseStoreBench)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(MmapPopulateBench)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

// Defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
