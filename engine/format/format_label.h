// The volume label as the FAT builders store it: at most 11 bytes, copied unchanged and
// padded with spaces.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/kernel/ntstring.h"

constexpr std::uint16_t MAX_LABEL_BYTES = 11;

inline std::uint16_t LabelLength(const ANSI_STRING* label) {
  return label && label->Buffer ? label->Length : 0;
}

inline bool LabelTooLong(const ANSI_STRING* label) { return LabelLength(label) > MAX_LABEL_BYTES; }

// The 11-byte name of a label directory entry: the label's bytes padded with spaces, all
// zero when the label is empty (an empty entry ends the directory).
inline void PutLabelName(std::uint8_t* at, const ANSI_STRING* label) {
  const std::uint16_t length = LabelLength(label);
  if (length == 0) {
    std::memset(at, 0, MAX_LABEL_BYTES);
    return;
  }
  std::memset(at, ' ', MAX_LABEL_BYTES);
  std::memcpy(at, label->Buffer, length);
}

// The 11-byte label field of a boot sector; "NO NAME" when the label is empty.
inline void PutLabelField(std::uint8_t* at, const ANSI_STRING* label) {
  if (LabelLength(label) == 0) {
    std::memcpy(at, "NO NAME    ", MAX_LABEL_BYTES);
    return;
  }
  PutLabelName(at, label);
}
