// Kernel pool: tagged allocations. Every live block is counted per tag so that tests
// can assert that nothing leaked, and failures can be injected per tag.
#pragma once

#include <cstddef>
#include <cstdint>

enum POOL_TYPE : std::uint32_t {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolNx = 0x200,
};

// The four characters of a tag as the pool stores them ("Xfmt" reads "Xfmt" in memory).
constexpr std::uint32_t PoolTag(const char (&text)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

// Returns null on failure. Blocks are aligned to 16 bytes and not zeroed.
void* ExAllocatePoolWithTag(POOL_TYPE type, std::size_t size, std::uint32_t tag);
void ExFreePoolWithTag(void* block, std::uint32_t tag);
void ExFreePool(void* block);

// Live blocks carrying the tag (0 = all tags).
std::int64_t PoolLiveBlocks(std::uint32_t tag);
// Makes the next `count` allocations with the tag (0 = any tag) fail, after `skip`
// successful ones. count 0 stops the injection.
void PoolInjectFailures(std::uint32_t tag, int skip, int count);
