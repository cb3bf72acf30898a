#include "engine/transform.h"

#include <cstring>

#include "kernel-support/ks.h"

namespace {
constexpr std::uint32_t kContextTag = PoolTag("Xctx");
}

NTSTATUS TransformCreateContext(std::uint32_t algorithm, const UNICODE_STRING*, TRANSFORM_CONTEXT** context,
                                std::uint32_t* cause) {
  if (!context || !cause) return STATUS_INVALID_PARAMETER;
  *context = nullptr;
  if (algorithm != ALG_NULL) {
    // The xor transformation arrives with image files; until then it is refused like
    // an algorithm the engine does not know.
    *cause = CONTEXT_CAUSE_UNKNOWN_ALGORITHM;
    return algorithm == ALG_XOR ? STATUS_NOT_IMPLEMENTED : STATUS_INVALID_PARAMETER;
  }
  auto* made = static_cast<TRANSFORM_CONTEXT*>(KsAllocate(sizeof(TRANSFORM_CONTEXT), kContextTag));
  if (!made) {
    *cause = CONTEXT_CAUSE_NO_MEMORY;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(made, 0, sizeof *made);
  made->algorithm = ALG_NULL;
  made->keyLength = 1;
  made->blockSize = 1;
  *context = made;
  *cause = CONTEXT_CAUSE_NONE;
  return STATUS_SUCCESS;
}

void TransformReleaseContext(TRANSFORM_CONTEXT** context) {
  if (!context || !*context) return;
  KsRelease(&(*context)->auxiliary);
  std::memset((*context)->key, 0, sizeof (*context)->key);
  KsRelease(context);
}
