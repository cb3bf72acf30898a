/*
 * Pool allocation and release: size zero yields null, nonpaged requests become no-execute when the
 * state says so, and release nulls the pointer.
 */
#include "kernel-support/ks.h"

#include "kernel-support/ks_state.h"

void* KsAllocate(std::size_t size, std::uint32_t tag, POOL_TYPE type) {
  if (size == 0) return nullptr;
  if (type == NonPagedPool && KsState().noExecute) type = NonPagedPoolNx;
  return ExAllocatePoolWithTag(type, size, tag);
}

void KsReleaseBlock(void** block) {
  if (!block) return;
  if (*block) ExFreePool(*block);
  *block = nullptr;
}
