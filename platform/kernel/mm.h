// Memory: page sets for RAM volumes (anonymous memory committed and locked up front,
// optionally bound to one NUMA node, all or nothing) and the machine's memory status.
#pragma once

#include <cstdint>

#include "platform/kernel/io.h"

constexpr std::uint32_t MM_DONT_ZERO_ALLOCATION = 0x1;
constexpr std::uint32_t MM_ALLOCATE_FROM_LOCAL_NODE_ONLY = 0x2;
constexpr std::uint32_t MM_ALLOCATE_FULLY_REQUIRED = 0x4;
constexpr std::uint32_t MM_ANY_NODE_OK = 0x80000000;

enum MEMORY_CACHING_TYPE : std::uint32_t { MmNonCached = 0, MmCached = 1 };

// Allocates `bytes` of locked memory described by one MDL; null when the whole amount
// cannot be had. The MDL carries MDL_PAGES_ZEROED (fresh pages read as zero).
MDL* MmAllocatePagesForMdlEx(std::uint64_t lowAddress, std::uint64_t highAddress, std::uint64_t skipBytes,
                             std::uint64_t bytes, MEMORY_CACHING_TYPE cacheType, std::uint32_t flags);
// As above, from the given NUMA node: only from it with MM_ALLOCATE_FROM_LOCAL_NODE_ONLY,
// else preferably.
MDL* MmAllocateNodePagesForMdlEx(std::uint64_t lowAddress, std::uint64_t highAddress, std::uint64_t skipBytes,
                                 std::uint64_t bytes, MEMORY_CACHING_TYPE cacheType, std::uint32_t idealNode,
                                 std::uint32_t flags);
// Frees the pages; the MDL itself is then released with IoFreeMdl.
void MmFreePagesFromMdl(MDL* mdl);
// The system-space address of a page-set MDL (or of a partial MDL over one).
void* MmMapLockedPagesSpecifyCache(MDL* mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cacheType,
                                   void* requestedAddress, bool bugCheckOnFailure, std::uint32_t priority);
void MmUnmapLockedPages(void* address, MDL* mdl);

struct MemoryStatus {
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
};
// From /proc/meminfo.
bool MmQueryMemoryStatus(MemoryStatus* status);
// Number of NUMA nodes the machine has (1 when it reports none).
std::uint32_t MmNumaNodeCount();
