/*
 * Tests allocating physical pages described by an MDL: sizes, zeroing, NUMA node choice, failure
 * for impossible sizes, and whether pages are locked at once. The locking test reads this
 * process's locked-memory figure from the Linux /proc status file before and after allocation and
 * after freeing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "platform/kernel/mm.h"

TEST(PageSets, AllocateZeroedLockedMemoryAndFreeIt) {
  constexpr std::uint64_t bytes = 8 << 20;
  // Requests 8 MiB (8 << 20 = 8388608 bytes). Even with the don't-zero flag passed, the test
  // expects the MDL to report zeroed pages and both ends to read zero.
  MDL* mdl = MmAllocatePagesForMdlEx(0, ~0ull, 0, bytes, MmCached, MM_DONT_ZERO_ALLOCATION | MM_ALLOCATE_FULLY_REQUIRED);
  ASSERT_NE(mdl, nullptr);
  EXPECT_EQ(MmGetMdlByteCount(mdl), bytes);
  EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_ZEROED);
  auto* p = static_cast<std::uint8_t*>(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, false, NormalPagePriority));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[bytes - 1], 0);
  // Writing every byte shows the mapping covers the full byte count.
  std::memset(p, 0xA5, bytes);
  MmUnmapLockedPages(p, mdl);
  MmFreePagesFromMdl(mdl);
  IoFreeMdl(mdl);
}

TEST(PageSets, NodeAllocationOnAMissingNodeFailsOnlyWhenStrict) {
  // Three past the node count, so it is beyond any existing node.
  const std::uint32_t missing = MmNumaNodeCount() + 3;
  // The strict local-node flag turns the missing node into a failure; without it, the next call
  // still gets 1 MiB from elsewhere.
  EXPECT_EQ(MmAllocateNodePagesForMdlEx(0, ~0ull, 0, 1 << 20, MmCached, missing, MM_ALLOCATE_FROM_LOCAL_NODE_ONLY), nullptr);
  MDL* preferred = MmAllocateNodePagesForMdlEx(0, ~0ull, 0, 1 << 20, MmCached, missing, 0);
  ASSERT_NE(preferred, nullptr);
  MmFreePagesFromMdl(preferred);
  IoFreeMdl(preferred);
  MDL* node0 = MmAllocateNodePagesForMdlEx(0, ~0ull, 0, 1 << 20, MmCached, 0, MM_ALLOCATE_FROM_LOCAL_NODE_ONLY);
  ASSERT_NE(node0, nullptr);
  MmFreePagesFromMdl(node0);
  IoFreeMdl(node0);
}

TEST(PageSets, MoreThanTheMachineHasFailsWhole) {
  MemoryStatus status;
  ASSERT_TRUE(MmQueryMemoryStatus(&status));
  EXPECT_GT(status.totalBytes, 0u);
  // A zero-byte request fails rather than returning an empty MDL.
  EXPECT_EQ(MmAllocatePagesForMdlEx(0, ~0ull, 0, 0, MmCached, 0), nullptr);
  // 1 TiB with no fully-required flag must still fail as a whole instead of returning a partial
  // set.
  EXPECT_EQ(MmAllocatePagesForMdlEx(0, ~0ull, 0, 1ull << 40, MmCached, 0), nullptr);
}

namespace {

// Locked memory of this process in KiB, from /proc/self/status.
std::uint64_t LockedKiB() {
  std::FILE* file = std::fopen("/proc/self/status", "r");
  // Returns 0 when the file cannot be opened, and also when no VmLck line is found, because kib
  // keeps its starting value.
  if (!file) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, file)) {
    // Lines that do not start with the VmLck label match no fields and are skipped.
    if (std::sscanf(line, "VmLck: %llu kB", &kib) == 1) break;
  }
  std::fclose(file);
  return kib;
}

}  // namespace

TEST(PageSets, PagesAreCommittedAndLockedUpFront) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers turn mlock into a no-op, so nothing shows as locked";
#endif
  constexpr std::uint64_t bytes = 64 << 20;
  const std::uint64_t before = LockedKiB();
  MDL* mdl = MmAllocatePagesForMdlEx(0, ~0ull, 0, bytes, MmCached, MM_ALLOCATE_FULLY_REQUIRED);
  ASSERT_NE(mdl, nullptr);
  // 64 MiB is 65536 KiB, all of which must show as locked right after allocation.
  EXPECT_GE(LockedKiB(), before + bytes / 1024);
  MmFreePagesFromMdl(mdl);
  IoFreeMdl(mdl);
  // Freeing the pages must drop the locked figure back to or below where it started.
  EXPECT_LE(LockedKiB(), before);
}
