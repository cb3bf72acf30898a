// Run-time services: the random source, the SHA-512 digest and the system version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/ntstatus.h"

// Returns a random value below 0x7FFFFFFF and advances *seed. The value is drawn from
// the platform's cryptographic random source mixed with the seed, so it cannot be
// predicted from the seed.
std::uint32_t RtlRandomEx(std::uint32_t* seed);

// Fills the buffer from the cryptographic random source.
NTSTATUS PlatformRandomBytes(void* buffer, std::size_t length);

constexpr std::size_t SHA512_DIGEST_BYTES = 64;
// FIPS 180-4 SHA-512 of the buffer.
void PlatformSha512(const void* buffer, std::size_t length, std::uint8_t digest[SHA512_DIGEST_BYTES]);

struct RTL_OSVERSIONINFOEXW {
  std::uint32_t dwOSVersionInfoSize;
  std::uint32_t dwMajorVersion;
  std::uint32_t dwMinorVersion;
  std::uint32_t dwBuildNumber;
  std::uint32_t dwPlatformId;
  std::uint8_t wProductType;  // VER_NT_WORKSTATION, VER_NT_SERVER
};
constexpr std::uint8_t VER_NT_WORKSTATION = 1;
constexpr std::uint8_t VER_NT_SERVER = 3;
// This platform reports version 10.0, a workstation.
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOEXW* info);
