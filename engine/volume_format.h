// Formats of volumes the system may already have mounted, the engine side of the format
// request, and the initial folders of boot-time volumes.
#pragma once

#include <cstdint>

#include "engine/volume.h"

// Formats [offset, offset + length) of the volume's storage (length 0: to the end) under
// the volume's device, or `partitionDevice` when given: online, lock (with retries),
// destroy the start of the old file system and dismount it, format with clearing, and
// close the device so that the new file system is mounted. A file system that cannot be
// locked because files are open on it is left as it is and the lock's status returned.
// NTFS (type exactly 3) with format flag bit 0 gets a compressed root.
NTSTATUS FormatAttachedVolume(VOLUME* volume, DEVICE_OBJECT* partitionDevice, std::uint32_t formatFlags,
                              std::uint32_t fileSystemType, const ANSI_STRING* label, std::uint64_t offset,
                              std::uint64_t length);
// The format request: the whole volume, or on an emulated disk the given partition
// (-1: every partition).
NTSTATUS FormatEngineVolume(VOLUME* volume, std::int32_t partition, std::uint32_t formatFlags,
                            std::uint32_t fileSystemType, const ANSI_STRING* label);

// Marks the root folder of the volume's mounted file system compressed.
NTSTATUS CompressVolumeRoot(VOLUME* volume);

// Creates the folders of a folder list (entries of a 16-bit byte count and that many
// bytes of UTF-16 path relative to the root) on the volume's mounted file system, each
// with the folders above it. Failures are skipped.
void CreateInitialFolders(VOLUME* volume, const std::uint8_t* folders, std::uint32_t size);
// Creates the folder at the full NT path and every missing folder above it.
NTSTATUS CreateFolderPath(const UNICODE_STRING* path);
