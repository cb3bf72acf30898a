/*
 * Puts a 16-byte header with tag, magic and size before each block, and counts live blocks per tag
 * and in total under one mutex. It can also make chosen allocations return null. Allocation checks
 * for injected failures before anything else, and freeing checks the magic and then marks it
 * freed.
 */
#include "platform/kernel/pool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Every block carries this header in front of the caller's bytes.
struct alignas(16) BlockHeader {
  std::uint32_t tag;
  std::uint32_t magic;
  std::size_t size;
};
constexpr std::uint32_t kLiveMagic = 0x6C6F6F50;  // "Pool"
constexpr std::uint32_t kFreedMagic = 0x65657246;

struct PoolCounters {
  std::mutex lock;
  std::map<std::uint32_t, std::int64_t> liveByTag;
  std::int64_t liveTotal = 0;
  std::uint32_t failTag = 0;
  int failSkip = 0;
  int failCount = 0;
};

PoolCounters& Counters() {
  static PoolCounters* counters = new PoolCounters;  // outlives static destructors
  return *counters;
}

// failTag 0 matches every tag, and skips are used up before failures, so skip 2 with count 1 lets
// two matching allocations through and fails the third.
bool ShouldFail(PoolCounters& c, std::uint32_t tag) {
  if (c.failCount == 0 || (c.failTag != 0 && c.failTag != tag)) return false;
  if (c.failSkip > 0) {
    --c.failSkip;
    return false;
  }
  --c.failCount;
  return true;
}

}  // namespace

void* ExAllocatePoolWithTag(POOL_TYPE, std::size_t size, std::uint32_t tag) {
  PoolCounters& c = Counters();
  {
    std::lock_guard guard(c.lock);
    if (ShouldFail(c, tag)) return nullptr;
  }
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  // aligned_alloc takes a multiple of 16, so a 5-byte request becomes (16+5+15)&~15 = 32 bytes;
  // the 16-byte header keeps the caller's bytes aligned as well.
  auto* header = static_cast<BlockHeader*>(std::aligned_alloc(16, (sizeof(BlockHeader) + size + 15) & ~std::size_t{15}));
  if (!header) return nullptr;
  header->tag = tag;
  header->magic = kLiveMagic;
  header->size = size;
  std::lock_guard guard(c.lock);
  ++c.liveByTag[tag];
  ++c.liveTotal;
  return header + 1;
}

// The passed tag is ignored; the counter charged is the one in the header.
void ExFreePoolWithTag(void* block, std::uint32_t) { ExFreePool(block); }

void ExFreePool(void* block) {
  if (!block) return;
  auto* header = static_cast<BlockHeader*>(block) - 1;
  if (header->magic != kLiveMagic) std::abort();  // double free or not a pool block
  header->magic = kFreedMagic;
  {
    PoolCounters& c = Counters();
    std::lock_guard guard(c.lock);
    --c.liveByTag[header->tag];
    --c.liveTotal;
  }
  std::free(header);
}

std::int64_t PoolLiveBlocks(std::uint32_t tag) {
  PoolCounters& c = Counters();
  std::lock_guard guard(c.lock);
  if (tag == 0) return c.liveTotal;
  const auto it = c.liveByTag.find(tag);
  return it == c.liveByTag.end() ? 0 : it->second;
}

void PoolInjectFailures(std::uint32_t tag, int skip, int count) {
  PoolCounters& c = Counters();
  std::lock_guard guard(c.lock);
  c.failTag = tag;
  c.failSkip = skip;
  c.failCount = count;
}
