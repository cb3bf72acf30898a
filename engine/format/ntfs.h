// The NTFS 3.1 builder: writes an empty NTFS volume into a byte range through a
// FormatTarget.
#pragma once

#include <cstdint>

#include "engine/format/format_target.h"
#include "platform/kernel/ntstatus.h"
#include "platform/kernel/ntstring.h"

// sectorSize: bytes per sector of the storage; clusterSize: bytes, 0 = default for the
// size; size: bytes of the range; label: ANSI (UTF-8 here), may be null = empty.
NTSTATUS BuildNtfs(std::uint16_t sectorSize, std::uint32_t clusterSize, const FormatTarget& target,
                   std::uint64_t size, const ANSI_STRING* label);
