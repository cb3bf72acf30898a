/*
 * Builds and applies the transformation contexts that volumes use on their bytes. Creation hashes
 * the password twice into a 64-byte key and picks the routine. TransformBuffer cuts a buffer into
 * pieces and hands each piece to that routine. TransformKeyCheck turns a fixed text into the check
 * value for image headers. A context comes from TransformCreateContext and goes back through
 * TransformReleaseContext.
 */
#include "engine/transform.h"

#include <cstring>

#include "kernel-support/ks.h"

namespace {

constexpr std::uint32_t kContextTag = PoolTag("Xctx");
constexpr std::uint32_t kCheckTag = PoolTag("Xchk");

// The text whose transformation is hashed into every image header. Part of the image
// format: changing it makes existing password-protected images unopenable.
constexpr char16_t kKeyCheckText[] = u"Quorvantine RAM Disk: password check phrase";
// This is the byte length of the UTF-16 text without its terminating null character.
constexpr std::uint32_t kKeyCheckBytes = (sizeof kKeyCheckText) - sizeof(char16_t);
static_assert(kKeyCheckBytes == 86, "the key-check text is 43 characters");

// Xors length bytes with the key, starting at key[0]. With length 100 and a 64-byte period, the
// word loop covers bytes 0 to 63 and the byte loop covers bytes 64 to 99 with key[0] to key[35].
void XorPiece(const TRANSFORM_CONTEXT* context, const std::uint8_t* source, std::uint32_t length, std::uint8_t* out) {
  const std::uint32_t period = context->keyLength;
  std::uint32_t i = 0;
  if (period == TRANSFORM_KEY_SIZE) {
    // Whole key periods a word at a time.
    std::uint64_t key[TRANSFORM_KEY_SIZE / 8];
    std::memcpy(key, context->key, sizeof key);
    for (; i + TRANSFORM_KEY_SIZE <= length; i += TRANSFORM_KEY_SIZE) {
      std::uint64_t words[TRANSFORM_KEY_SIZE / 8];
      std::memcpy(words, source + i, sizeof words);
      for (int w = 0; w < 8; ++w) words[w] ^= key[w];
      std::memcpy(out + i, words, sizeof words);
    }
  }
  // p can start at 0 here because the word loop stops only on a multiple of the period. With
  // period 1, every byte uses key[0].
  for (std::uint32_t p = 0; i < length; ++i) {
    out[i] = source[i] ^ context->key[p];
    if (++p == period) p = 0;
  }
}

}  // namespace

NTSTATUS TransformCreateContext(std::uint32_t algorithm, const UNICODE_STRING* password, TRANSFORM_CONTEXT** context,
                                std::uint32_t* cause) {
  if (!context || !cause) return STATUS_INVALID_PARAMETER;
  *context = nullptr;
  auto* made = static_cast<TRANSFORM_CONTEXT*>(KsAllocate(sizeof(TRANSFORM_CONTEXT), kContextTag));
  if (!made) {
    *cause = CONTEXT_CAUSE_NO_MEMORY;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(made, 0, sizeof *made);
  made->algorithm = algorithm;
  // ALG_NONE and unknown values are refused after the allocation, so the block is freed before
  // returning.
  if (algorithm != ALG_NULL && algorithm != ALG_XOR) {
    *cause = CONTEXT_CAUSE_UNKNOWN_ALGORITHM;
    KsRelease(&made);
    return STATUS_INVALID_PARAMETER;
  }
  made->keyLength = algorithm == ALG_XOR ? TRANSFORM_KEY_SIZE : 1;
  // A null string, a null buffer and a zero length all hash zero bytes, so they produce the same
  // key.
  const bool hasPassword = password && password->Buffer && password->Length > 0;
  std::uint8_t first[KS_SHA512_DIGEST_SIZE];
  NTSTATUS status = KsSha512(hasPassword ? password->Buffer : nullptr, hasPassword ? password->Length : 0, first);
  if (NT_SUCCESS(status)) status = KsSha512(first, sizeof first, made->key);
  // Clears the intermediate digest from the stack once the key is derived.
  std::memset(first, 0, sizeof first);
  if (!NT_SUCCESS(status)) {
    *cause = CONTEXT_CAUSE_NO_MEMORY;
    TransformReleaseContext(&made);
    return status;
  }
  made->blockSize = 1;
  made->transform = algorithm == ALG_XOR ? XorPiece : nullptr;
  *context = made;
  *cause = CONTEXT_CAUSE_NONE;
  return STATUS_SUCCESS;
}

// Accepts null or an already released context. It frees the auxiliary block and zeroes the key
// before the context itself is freed.
void TransformReleaseContext(TRANSFORM_CONTEXT** context) {
  if (!context || !*context) return;
  KsRelease(&(*context)->auxiliary);
  std::memset((*context)->key, 0, sizeof (*context)->key);
  KsRelease(context);
}

NTSTATUS TransformBuffer(const TRANSFORM_CONTEXT* context, const std::uint8_t* source, std::uint64_t n,
                         std::uint8_t* out, bool pad) {
  if (!context) return STATUS_INVALID_PARAMETER;
  if (context->algorithm == ALG_NULL || n == 0) return STATUS_SUCCESS;
  if (!context->transform || context->blockSize == 0 || !source || !out) return STATUS_INVALID_PARAMETER;
  const std::uint32_t block = context->blockSize;
  if (!pad && n % block != 0) return STATUS_INVALID_PARAMETER;
  // With n = 1024, pieces are 512 bytes and each restarts the key. With n = 100 and block 1, the
  // routine runs 100 times on one byte each.
  const std::uint32_t piece = n % TRANSFORM_PIECE_SIZE == 0 ? TRANSFORM_PIECE_SIZE : block;
  const std::uint64_t whole = n - n % piece;
  for (std::uint64_t at = 0; at < whole; at += piece) context->transform(context, source + at, piece, out + at);
  if (whole < n) {
    // The rest of the source, padded with zeros to one block, as one more piece.
    std::uint8_t last[TRANSFORM_KEY_SIZE] = {};
    std::uint8_t transformed[TRANSFORM_KEY_SIZE];
    // The zero-padded tail buffer holds one key's length, so a larger block is refused.
    if (block > sizeof last) return STATUS_INVALID_PARAMETER;
    std::memcpy(last, source + whole, static_cast<std::size_t>(n - whole));
    context->transform(context, last, block, transformed);
    std::memcpy(out + whole, transformed, block);
  }
  return STATUS_SUCCESS;
}

NTSTATUS TransformKeyCheck(const TRANSFORM_CONTEXT* context, std::uint8_t check[TRANSFORM_KEY_SIZE]) {
  if (!context || !check || context->blockSize == 0) return STATUS_INVALID_PARAMETER;
  std::uint8_t text[kKeyCheckBytes];
  // Lays out each char16_t low byte first, which gives UTF-16LE whatever the host byte order.
  for (std::uint32_t i = 0; i < kKeyCheckBytes / 2; ++i) {
    text[2 * i] = static_cast<std::uint8_t>(kKeyCheckText[i]);
    text[2 * i + 1] = static_cast<std::uint8_t>(kKeyCheckText[i] >> 8);
  }
  // The transformed length rounded up to whole blocks is 86 with block size 1; this is the buffer
  // that TransformBuffer fills with pad set.
  const std::uint32_t rounded = (kKeyCheckBytes + context->blockSize - 1) / context->blockSize * context->blockSize;
  // Without a transformation, the check is the hash of the plain text, so it does not depend on
  // the password.
  if (!TransformChangesBytes(context)) return KsSha512(text, kKeyCheckBytes, check);
  auto* transformed = static_cast<std::uint8_t*>(KsAllocate(rounded, kCheckTag));
  if (!transformed) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = TransformBuffer(context, text, kKeyCheckBytes, transformed, true);
  if (NT_SUCCESS(status)) status = KsSha512(transformed, rounded, check);
  KsRelease(&transformed);
  return status;
}
