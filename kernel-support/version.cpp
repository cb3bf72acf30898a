/*
 * Answers operating-system version questions from RtlGetVersion, querying afresh on every call.
 * KsLargestTransfer maps the version to a fixed limit.
 */
#include "kernel-support/ks.h"
#include "platform/kernel/rtl.h"

namespace {

RTL_OSVERSIONINFOEXW Version() {
  RTL_OSVERSIONINFOEXW info{};
  // The size field must be set to the extended structure's size before RtlGetVersion fills it.
  info.dwOSVersionInfoSize = sizeof info;
  RtlGetVersion(&info);
  return info;
}

}  // namespace

bool KsIsVersion60() {
  const auto v = Version();
  return v.dwMajorVersion == 6 && v.dwMinorVersion == 0;
}

bool KsIsLaterThan61() {
  const auto v = Version();
  return v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion > 1);
}

bool KsIsMajorAbove5() { return Version().dwMajorVersion > 5; }

bool KsIsServer() { return Version().wProductType != VER_NT_WORKSTATION; }

std::uint32_t KsLargestTransfer() {
  const auto v = Version();
  // Versions 5.1 and 5.2 get the smallest limit and 6.0 the middle one. Every other version,
  // including 6.1 and later, gets the largest.
  if (v.dwMajorVersion == 5 && (v.dwMinorVersion == 1 || v.dwMinorVersion == 2)) return 0x1FF8E00;
  if (v.dwMajorVersion == 6 && v.dwMinorVersion == 0) return 0x7FFFF000;
  return 0xFFFFF000;
}
