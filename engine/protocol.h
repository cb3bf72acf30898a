// The engine's control protocol: request codes, creation flags, record sizes, image
// statuses and event codes shared with user mode.
#pragma once

#include <cstdint>

// CTL_CODE-style value: the function number sits in bits 2 and up and the low two bits stay zero.
// For example, function 0x801 gives 0x220000 | 0x2004 = 0x222004.
constexpr std::uint32_t EngineControlCode(std::uint32_t function) { return 0x220000u | (function << 2); }

// The request codes use consecutive functions 0x801 to 0x812, eighteen in all.
constexpr std::uint32_t IOCTL_ENGINE_CREATE_IMAGE = EngineControlCode(0x801);
constexpr std::uint32_t IOCTL_ENGINE_MOUNT_IMAGE = EngineControlCode(0x802);
constexpr std::uint32_t IOCTL_ENGINE_CREATE_MEMORY_VOLUME = EngineControlCode(0x803);
constexpr std::uint32_t IOCTL_ENGINE_UNMOUNT = EngineControlCode(0x804);
constexpr std::uint32_t IOCTL_ENGINE_SAVE_IMAGE = EngineControlCode(0x805);
constexpr std::uint32_t IOCTL_ENGINE_GET_DEVICE_NAME = EngineControlCode(0x806);
constexpr std::uint32_t IOCTL_ENGINE_REGISTER_NOTIFY = EngineControlCode(0x807);
constexpr std::uint32_t IOCTL_ENGINE_QUERY_VOLUME = EngineControlCode(0x808);
constexpr std::uint32_t IOCTL_ENGINE_ENUM_VOLUMES = EngineControlCode(0x809);
// Handled by LinkRequest, which requires an input of exactly VV_LINK_INPUT_SIZE bytes.
constexpr std::uint32_t IOCTL_ENGINE_LINK = EngineControlCode(0x80A);
constexpr std::uint32_t IOCTL_ENGINE_GET_IMAGE_PATH = EngineControlCode(0x80B);
constexpr std::uint32_t IOCTL_ENGINE_SET_PROPERTIES = EngineControlCode(0x80C);
constexpr std::uint32_t IOCTL_ENGINE_ADD_AUTO_VOLUME = EngineControlCode(0x80D);
constexpr std::uint32_t IOCTL_ENGINE_GET_AUTO_VOLUMES = EngineControlCode(0x80E);
constexpr std::uint32_t IOCTL_ENGINE_DELETE_AUTO_VOLUME = EngineControlCode(0x80F);
constexpr std::uint32_t IOCTL_ENGINE_DELETE_ALL_AUTO_VOLUMES = EngineControlCode(0x810);
constexpr std::uint32_t IOCTL_ENGINE_FORMAT = EngineControlCode(0x811);
constexpr std::uint32_t IOCTL_ENGINE_SET_FLUSH_STATE = EngineControlCode(0x812);

// MountFlags.
constexpr std::uint32_t VV_MOUNT_READ_ONLY = 0x00000001;
// Each mount flag is a separate bit, so flags combine with bitwise OR.
constexpr std::uint32_t VV_MOUNT_REMOVABLE = 0x00000002;
constexpr std::uint32_t VV_MOUNT_NO_SECURITY = 0x00000004;
constexpr std::uint32_t VV_MOUNT_MEMORY = 0x00000008;
constexpr std::uint32_t VV_MOUNT_NO_IMAGE_LOCK = 0x00000010;
constexpr std::uint32_t VV_MOUNT_RAW = 0x00000020;
constexpr std::uint32_t VV_MOUNT_COMPRESS = 0x00000040;
constexpr std::uint32_t VV_MOUNT_DISK = 0x00000080;
constexpr std::uint32_t VV_MOUNT_NUMA = 0x00000100;
constexpr std::uint32_t VV_MOUNT_DROP_AUTO_LETTERS = 0x00000200;
constexpr std::uint32_t VV_MOUNT_NOT_AT_BOOT = 0x00000400;
// Stands apart from the contiguous low bits above.
constexpr std::uint32_t VV_MOUNT_PARTITION = 0x00080000;

// Record sizes.
constexpr std::uint32_t VV_CREATE_IMAGE_INPUT_SIZE = 24;
// Equal to VV_UNMOUNT_INPUT_SIZE: both requests take 10 bytes.
constexpr std::uint32_t VV_MOUNT_IMAGE_INPUT_SIZE = 10;
constexpr std::uint32_t VV_CREATE_MEMORY_VOLUME_INPUT_SIZE = 36;
constexpr std::uint32_t VV_MOUNT_INFORMATION_SIZE = 16;
constexpr std::uint32_t VV_UNMOUNT_INPUT_SIZE = 10;
// SaveRequestSaveImage needs at least these 16 bytes, with flags at 8 and the path length at 12.
// The total must equal 16 plus the path length in bytes, with the path starting at 14.
constexpr std::uint32_t VV_SAVE_IMAGE_INPUT_SIZE = 16;
constexpr std::uint32_t VV_NOTIFY_REGISTRATION_SIZE = 16;
// Half of VV_NOTIFY_REGISTRATION_SIZE.
constexpr std::uint32_t VV_NOTIFY_REGISTRATION_SIZE_32 = 8;
constexpr std::uint32_t VV_VOLUME_QUERY_REPLY_SIZE = 100;
// Exactly fits 28 bytes of fixed fields plus 26 additional letters of 2 bytes each.
constexpr std::uint32_t VV_LINK_INPUT_SIZE = 80;
constexpr std::uint32_t VV_PROPERTIES_INPUT_SIZE = 16;
// SaveRequestSetFlushState reads the volume handle at 0, the period in seconds at 8 and the flags
// at 12.
constexpr std::uint32_t VV_FLUSH_STATE_INPUT_SIZE = 16;
constexpr std::uint32_t VV_AUTO_VOLUME_DATA_SIZE = 95;
constexpr std::uint32_t VV_FORMAT_INPUT_SIZE = 22;
// Size of a masked volume handle. In the link input it occupies bytes 15 to 22, between the
// operation and the partition.
constexpr std::uint32_t MASKED_HANDLE_SIZE = 8;

// OpenImageResult.
constexpr std::uint32_t IMAGE_RESULT_OK = 0;
// Image open results run from 0 for success to 10, each a distinct value.
constexpr std::uint32_t IMAGE_RESULT_BAD_SIGNATURE = 1;
constexpr std::uint32_t IMAGE_RESULT_BAD_BLOCK_SIZE = 2;
constexpr std::uint32_t IMAGE_RESULT_BAD_HEADER = 3;
constexpr std::uint32_t IMAGE_RESULT_BAD_VERSION = 4;
constexpr std::uint32_t IMAGE_RESULT_BAD_KEY = 5;
constexpr std::uint32_t IMAGE_RESULT_UNKNOWN_ALGORITHM = 6;
constexpr std::uint32_t IMAGE_RESULT_OPEN_FAILED = 7;
constexpr std::uint32_t IMAGE_RESULT_NOT_FORMATTED = 8;
constexpr std::uint32_t IMAGE_RESULT_TOO_BIG = 9;
constexpr std::uint32_t IMAGE_RESULT_UNKNOWN = 10;

// Event codes.
constexpr std::uint32_t ENGINE_EVENT_EJECT = 1;
constexpr std::uint32_t ENGINE_EVENT_DESTROYING = 2;
// Sent by Record when a letter is set and by ForgetLetter when it goes.
constexpr std::uint32_t ENGINE_EVENT_LETTERS = 3;
constexpr std::uint32_t ENGINE_EVENT_CREATED = 4;
constexpr std::uint32_t ENGINE_EVENT_DESTROYED = 5;
// Sent before and after each automatic save by the save work item.
constexpr std::uint32_t ENGINE_EVENT_SAVE_STARTED = 6;
// Sent after an automatic save even when that save failed, since its result is not checked.
constexpr std::uint32_t ENGINE_EVENT_SAVE_ENDED = 7;
