// Globally unique identifiers: interface classes and partition types.
#pragma once

#include <cstdint>

#include "platform/kernel/le.h"

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  bool operator==(const GUID& other) const = default;
};

constexpr std::uint32_t GUID_SIZE = 16;

// The 16-byte form: the first three fields little-endian, then the eight bytes.
inline void WriteGuid(std::uint8_t* at, const GUID& guid) {
  le::Put32(at, guid.Data1);
  le::Put16(at + 4, guid.Data2);
  le::Put16(at + 6, guid.Data3);
  for (int i = 0; i < 8; ++i) at[8 + i] = guid.Data4[i];
}
inline GUID ReadGuid(const std::uint8_t* at) {
  GUID guid;
  guid.Data1 = le::Get32(at);
  guid.Data2 = le::Get16(at + 4);
  guid.Data3 = le::Get16(at + 6);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = at[8 + i];
  return guid;
}
