#include <cstring>

#include "kernel-support/ks.h"
#include "kernel-support/ks_state.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/rtl.h"

// The state feeds back into every draw, so two calls within the same clock tick differ.
// It is updated without a lock: concurrent callers may see correlated values.
std::uint32_t KsRandom() {
  std::uint8_t* state = KsState().randomState;
  const std::int64_t now = KeQuerySystemTime();
  std::uint8_t mixed[8];
  for (int i = 0; i < 8; ++i) mixed[i] = static_cast<std::uint8_t>(now >> (8 * i)) ^ state[8 * i];
  PlatformSha512(mixed, sizeof mixed, state);
  std::uint32_t seed;
  std::memcpy(&seed, state, sizeof seed);
  const std::uint32_t value = RtlRandomEx(&seed);
  std::memcpy(state, &seed, sizeof seed);
  return value;
}

NTSTATUS KsSha512(const void* buffer, std::size_t length, std::uint8_t digest[KS_SHA512_DIGEST_SIZE]) {
  if ((!buffer && length != 0) || !digest) return STATUS_INVALID_PARAMETER;
  PlatformSha512(buffer, length, digest);
  return STATUS_SUCCESS;
}
