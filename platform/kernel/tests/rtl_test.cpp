/*
 * Tests the runtime helpers: SHA-512 digests compared as lowercase hex with known values, the
 * reported major version and its rejection of a null argument, and the range and variation of
 * RtlRandomEx.
 */
#include "platform/kernel/rtl.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// Two lowercase digits per byte, high nibble first: 0xA5 gives "a5".
std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}
}  // namespace

TEST(Rtl, Sha512MatchesTheFipsExamples) {
  struct Case {
    std::string message;
    std::string digest;
  };
  const Case cases[] = {
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
  };
  for (const Case& c : cases) {
    std::uint8_t digest[SHA512_DIGEST_BYTES];
    PlatformSha512(c.message.data(), c.message.size(), digest);
    // The message is streamed on failure so the failing case is named.
    EXPECT_EQ(Hex(digest, sizeof digest), c.digest) << c.message;
  }
}

TEST(Rtl, ReportsVersionTen) {
  RTL_OSVERSIONINFOEXW info{};
  ASSERT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(RtlGetVersion(nullptr), STATUS_INVALID_PARAMETER);
}

TEST(Rtl, RandomExStaysInRangeAndVaries) {
  // The seed is passed by pointer, so the second draw continues from the state the first left;
  // both draws must stay below 0x7FFFFFFF and differ.
  std::uint32_t seed = 0;
  const std::uint32_t a = RtlRandomEx(&seed);
  const std::uint32_t b = RtlRandomEx(&seed);
  EXPECT_LT(a, 0x7FFFFFFFu);
  EXPECT_LT(b, 0x7FFFFFFFu);
  EXPECT_NE(a, b);
}
