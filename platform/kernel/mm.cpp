#include "platform/kernel/mm.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

// The anonymous mapping behind a page-set MDL.
class PageSet {
 public:
  void* address = nullptr;
  std::uint64_t bytes = 0;
};

namespace {

constexpr int kMpolBind = 2;
constexpr int kMpolPreferred = 1;

bool BindToNode(void* address, std::uint64_t bytes, std::uint32_t node, bool strict) {
  if (node >= 64) return !strict;
  unsigned long mask = 1UL << node;
  const long result = syscall(SYS_mbind, address, bytes, strict ? kMpolBind : kMpolPreferred, &mask,
                              sizeof(mask) * 8, 0);
  return result == 0 || !strict;
}

bool CommitLocked(void* address, std::uint64_t bytes) {
  // Out of memory fails the allocation whole; a kernel without populate requests
  // leaves the faulting to mlock.
  if (madvise(address, bytes, MADV_POPULATE_WRITE) != 0 && errno != EINVAL) return false;
  return mlock(address, bytes) == 0;
}

MDL* AllocatePageSet(std::uint64_t bytes, bool numa, std::uint32_t node, bool strictNode) {
  if (bytes == 0 || bytes > 0xFFFFFFFFull) return nullptr;  // one MDL describes at most 4 GiB
  void* address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return nullptr;
  if (numa && !BindToNode(address, bytes, node, strictNode)) {
    munmap(address, bytes);
    return nullptr;
  }
  // Huge pages make committing and touching a large volume many times faster.
  madvise(address, bytes, MADV_HUGEPAGE);
  // Commit every page now and keep it in memory: a RAM disk must never swap, and an
  // allocation is all or nothing. Populating the huge-page mapping in one request before
  // locking it is many times faster than letting mlock fault the pages in.
  if (!CommitLocked(address, bytes)) {
    munmap(address, bytes);
    return nullptr;
  }
  auto* pages = new (std::nothrow) PageSet{address, bytes};
  MDL* mdl = pages ? IoAllocateMdl(address, static_cast<std::uint32_t>(bytes), false, false, nullptr) : nullptr;
  if (!mdl) {
    delete pages;
    munlock(address, bytes);
    munmap(address, bytes);
    return nullptr;
  }
  mdl->pages = pages;
  mdl->MdlFlags |= MDL_PAGES_LOCKED | MDL_PAGES_ZEROED;
  return mdl;
}

}  // namespace

MDL* MmAllocatePagesForMdlEx(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t bytes,
                             MEMORY_CACHING_TYPE, std::uint32_t) {
  return AllocatePageSet(bytes, false, 0, false);
}

MDL* MmAllocateNodePagesForMdlEx(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t bytes,
                                 MEMORY_CACHING_TYPE, std::uint32_t idealNode, std::uint32_t flags) {
  return AllocatePageSet(bytes, true, idealNode, (flags & MM_ALLOCATE_FROM_LOCAL_NODE_ONLY) != 0);
}

void MmFreePagesFromMdl(MDL* mdl) {
  if (!mdl || !mdl->pages) return;
  munlock(mdl->pages->address, mdl->pages->bytes);
  munmap(mdl->pages->address, mdl->pages->bytes);
  delete mdl->pages;
  mdl->pages = nullptr;
  mdl->ByteCount = 0;
}

void* MmMapLockedPagesSpecifyCache(MDL* mdl, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, void*, bool, std::uint32_t) {
  return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
}

void MmUnmapLockedPages(void*, MDL* mdl) {
  if (mdl) mdl->MdlFlags &= static_cast<std::uint16_t>(~MDL_MAPPED_TO_SYSTEM_VA);
}

bool MmQueryMemoryStatus(MemoryStatus* status) {
  std::FILE* file = std::fopen("/proc/meminfo", "r");
  if (!file) return false;
  char key[64];
  unsigned long long kib = 0;
  bool total = false;
  bool available = false;
  while (std::fscanf(file, "%63s %llu kB\n", key, &kib) == 2) {
    if (std::strcmp(key, "MemTotal:") == 0) {
      status->totalBytes = kib * 1024;
      total = true;
    } else if (std::strcmp(key, "MemAvailable:") == 0) {
      status->availableBytes = kib * 1024;
      available = true;
    }
  }
  std::fclose(file);
  return total && available;
}

std::uint32_t MmNumaNodeCount() {
  std::uint32_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/node", error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("node") && name.size() > 4 && std::isdigit(static_cast<unsigned char>(name[4]))) ++count;
  }
  return count == 0 ? 1 : count;
}
