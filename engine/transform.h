// The transformation context: which algorithm turns stored bytes into volume bytes and
// back. The null algorithm stores bytes as they are; xor combines them with a key stream
// derived from the user's password. Both directions are the same operation.
#pragma once

#include <cstdint>

#include "platform/kernel/ntstatus.h"
#include "platform/kernel/ntstring.h"

constexpr std::uint32_t ALG_NONE = 0;
constexpr std::uint32_t ALG_NULL = 1;
constexpr std::uint32_t ALG_XOR = 2;

constexpr std::uint32_t TRANSFORM_KEY_SIZE = 64;
// Transformations restart their key stream at every piece of this many bytes.
constexpr std::uint32_t TRANSFORM_PIECE_SIZE = 512;

// Cause codes of context creation.
constexpr std::uint32_t CONTEXT_CAUSE_NONE = 0;
constexpr std::uint32_t CONTEXT_CAUSE_UNKNOWN_ALGORITHM = 1;
constexpr std::uint32_t CONTEXT_CAUSE_NO_MEMORY = 2;

struct TRANSFORM_CONTEXT;
// Transforms one piece: the key stream starts again at key[0] on every call.
using TRANSFORM_ROUTINE = void (*)(const TRANSFORM_CONTEXT* context, const std::uint8_t* source,
                                   std::uint32_t length, std::uint8_t* out);

struct TRANSFORM_CONTEXT {
  std::uint32_t algorithm;
  std::uint32_t keyLength;  // period of the key stream: 1 for null, 64 for xor
  std::uint32_t blockSize;  // 1; 0 marks an unusable context
  std::uint8_t key[TRANSFORM_KEY_SIZE];  // SHA-512(SHA-512(password as UTF-16LE))
  void* auxiliary;
  TRANSFORM_ROUTINE transform;  // none for null
};

// Makes a context for the algorithm. The key is derived from the password (UTF-16LE
// bytes; absent or empty hashes the empty string) for every algorithm.
NTSTATUS TransformCreateContext(std::uint32_t algorithm, const UNICODE_STRING* password, TRANSFORM_CONTEXT** context,
                                std::uint32_t* cause);
void TransformReleaseContext(TRANSFORM_CONTEXT** context);

// Transforms n bytes of source into out, piece by piece: 512-byte pieces when n is a
// multiple of 512, else pieces of the block size. With pad, n is rounded up to the block
// size (out must hold the rounded length); without it, n must be a multiple of it. The
// null algorithm writes nothing: callers use the source as it is.
NTSTATUS TransformBuffer(const TRANSFORM_CONTEXT* context, const std::uint8_t* source, std::uint64_t n,
                         std::uint8_t* out, bool pad);
// Whether transfers through the context change the bytes.
inline bool TransformChangesBytes(const TRANSFORM_CONTEXT* context) {
  return context && context->algorithm != ALG_NULL && context->transform;
}
// The check value stored in image headers: SHA-512 over the transformed key-check text.
NTSTATUS TransformKeyCheck(const TRANSFORM_CONTEXT* context, std::uint8_t check[TRANSFORM_KEY_SIZE]);
