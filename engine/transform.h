// The transformation context: which algorithm turns stored bytes into volume bytes and
// back. Only the null algorithm (bytes stored as they are) is built so far.
#pragma once

#include <cstdint>

#include "platform/kernel/ntstatus.h"
#include "platform/kernel/ntstring.h"

constexpr std::uint32_t ALG_NONE = 0;
constexpr std::uint32_t ALG_NULL = 1;
constexpr std::uint32_t ALG_XOR = 2;

// Cause codes of context creation.
constexpr std::uint32_t CONTEXT_CAUSE_NONE = 0;
constexpr std::uint32_t CONTEXT_CAUSE_UNKNOWN_ALGORITHM = 1;
constexpr std::uint32_t CONTEXT_CAUSE_NO_MEMORY = 2;

struct TRANSFORM_CONTEXT;
using TRANSFORM_ROUTINE = void (*)(const TRANSFORM_CONTEXT* context, const std::uint8_t* source,
                                   std::uint64_t position, std::uint32_t length, std::uint8_t* out);

struct TRANSFORM_CONTEXT {
  std::uint32_t algorithm;
  std::uint32_t keyLength;  // period of the key stream: 1 for null, 64 for xor
  std::uint32_t blockSize;  // 1; 0 marks an unusable context
  std::uint8_t key[64];
  void* auxiliary;
  TRANSFORM_ROUTINE transform;  // none for null
};

// Makes a context for the algorithm. The password is not used by the null algorithm.
NTSTATUS TransformCreateContext(std::uint32_t algorithm, const UNICODE_STRING* password, TRANSFORM_CONTEXT** context,
                                std::uint32_t* cause);
void TransformReleaseContext(TRANSFORM_CONTEXT** context);
