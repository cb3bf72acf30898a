/*
 * Backs the run-time services with OpenSSL for random bytes and SHA-512 and with the host clock
 * for system time, while the version query fills in fixed values.
 */
#include "platform/kernel/rtl.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>

#include "platform/kernel/ke.h"

NTSTATUS PlatformRandomBytes(void* buffer, std::size_t length) {
  if (RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(length)) != 1) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

std::uint32_t RtlRandomEx(std::uint32_t* seed) {
  std::uint32_t fresh = 0;
  if (!NT_SUCCESS(PlatformRandomBytes(&fresh, sizeof fresh))) std::abort();  // no entropy: nothing is safe
  *seed = *seed * 1664525u + 1013904223u;
  return (fresh ^ *seed) % 0x7FFFFFFFu;
}

void PlatformSha512(const void* buffer, std::size_t length, std::uint8_t digest[SHA512_DIGEST_BYTES]) {
  SHA512(static_cast<const unsigned char*>(buffer), length, digest);
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOEXW* info) {
  if (!info) return STATUS_INVALID_PARAMETER;
  info->dwMajorVersion = 10;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 19045;
  info->dwPlatformId = 2;
  info->wProductType = VER_NT_WORKSTATION;
  return STATUS_SUCCESS;
}

std::int64_t KeQuerySystemTime() {
  // 1601-01-01 to 1970-01-01 in 100-ns units.
  constexpr std::int64_t kEpochDelta = 116444736000000000;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Converts Unix-epoch time to 100 ns units and adds the delta, so at the Unix epoch itself the
  // result is exactly kEpochDelta.
  return kEpochDelta + std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}
