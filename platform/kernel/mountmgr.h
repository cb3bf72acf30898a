// The mount point manager: "\Device\MountPointManager" with its control requests, the
// MountedDevices database in the system hive, and the letter links in the namespace; and
// the mount-device requests it sends to volumes. Records are written and read field by
// field at their offsets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/io.h"

constexpr DEVICE_TYPE MOUNTMGRCONTROLTYPE = 0x6D;  // 'm'
constexpr DEVICE_TYPE MOUNTDEVCONTROLTYPE = 0x4D;  // 'M'

constexpr std::uint32_t IOCTL_MOUNTMGR_CREATE_POINT =
    CTL_CODE(MOUNTMGRCONTROLTYPE, 0, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr std::uint32_t IOCTL_MOUNTMGR_DELETE_POINTS =
    CTL_CODE(MOUNTMGRCONTROLTYPE, 1, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr std::uint32_t IOCTL_MOUNTMGR_QUERY_POINTS = CTL_CODE(MOUNTMGRCONTROLTYPE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY =
    CTL_CODE(MOUNTMGRCONTROLTYPE, 3, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr std::uint32_t IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION =
    CTL_CODE(MOUNTMGRCONTROLTYPE, 11, METHOD_BUFFERED, FILE_READ_ACCESS);

constexpr std::uint32_t IOCTL_MOUNTDEV_QUERY_UNIQUE_ID = CTL_CODE(MOUNTDEVCONTROLTYPE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_MOUNTDEV_QUERY_DEVICE_NAME = CTL_CODE(MOUNTDEVCONTROLTYPE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME =
    CTL_CODE(MOUNTDEVCONTROLTYPE, 3, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_MOUNTDEV_LINK_CREATED =
    CTL_CODE(MOUNTDEVCONTROLTYPE, 4, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr std::uint32_t IOCTL_MOUNTDEV_LINK_DELETED =
    CTL_CODE(MOUNTDEVCONTROLTYPE, 5, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr std::uint32_t IOCTL_MOUNTDEV_QUERY_STABLE_GUID = CTL_CODE(MOUNTDEVCONTROLTYPE, 6, METHOD_BUFFERED, FILE_ANY_ACCESS);

inline constexpr char16_t kMountPointManagerName[] = u"\\Device\\MountPointManager";
inline constexpr char16_t kMountedDevicesKey[] = u"\\Registry\\Machine\\System\\MountedDevices";

// ---- Records ----------------------------------------------------------------------------

// MOUNTMGR_CREATE_POINT_INPUT: link name offset 16 at 0, length 16 at 2, device name
// offset 16 at 4, length 16 at 6; the names follow the 8-byte head.
constexpr std::uint32_t MOUNTMGR_CREATE_POINT_INPUT_SIZE = 8;
// MOUNTMGR_MOUNT_POINT, 24 bytes: link name offset 32 at 0, length 16 at 4; unique id
// offset 32 at 8, length 16 at 12; device name offset 32 at 16, length 16 at 20. Offsets
// count from the start of the record that holds it (the request, or the reply's
// MOUNTMGR_MOUNT_POINTS).
constexpr std::uint32_t MOUNTMGR_MOUNT_POINT_SIZE = 24;
// MOUNTMGR_MOUNT_POINTS: total size 32 at 0, count 32 at 4, then the mount points.
constexpr std::uint32_t MOUNTMGR_MOUNT_POINTS_HEADER_SIZE = 8;
constexpr std::uint32_t MOUNTMGR_MOUNT_POINTS_MINIMUM_SIZE = MOUNTMGR_MOUNT_POINTS_HEADER_SIZE + MOUNTMGR_MOUNT_POINT_SIZE;
// MOUNTMGR_TARGET_NAME, MOUNTDEV_NAME: length 16 at 0, name at 2. MOUNTDEV_UNIQUE_ID: length
// 16 at 0, id at 2. MOUNTDEV_SUGGESTED_LINK_NAME: a boolean at 0, length 16 at 2, name at 4.
constexpr std::uint32_t MOUNTDEV_NAME_HEADER_SIZE = 2;
constexpr std::uint32_t MOUNTDEV_SUGGESTED_LINK_NAME_HEADER_SIZE = 4;

// One mount point: any part may be empty (absent).
struct MountPoint {
  std::u16string symbolicLinkName;
  std::vector<std::uint8_t> uniqueId;
  std::u16string deviceName;
};

std::vector<std::uint8_t> MakeMountMgrCreatePointInput(std::u16string_view linkName, std::u16string_view deviceName);
// A MOUNTMGR_MOUNT_POINT with its parts appended in the order device name, unique id, link name.
std::vector<std::uint8_t> MakeMountMgrMountPoint(const MountPoint& point);
std::vector<std::uint8_t> MakeMountMgrTargetName(std::u16string_view deviceName);
// Reads a MOUNTMGR_MOUNT_POINTS reply of the given size; false when a part lies outside it.
bool ReadMountMgrMountPoints(const std::uint8_t* at, std::uint32_t size, std::vector<MountPoint>* points);

// ---- The manager --------------------------------------------------------------------------

// Creates the mount manager's driver and device; the system hive must be mounted.
NTSTATUS MountMgrStart();
void MountMgrStop();

// The canonical form of a link name: "\DosDevices\X:" and "\??\X:" are the same link.
std::u16string CanonicalLinkName(std::u16string_view linkName);
// The letter of a global letter link ("\DosDevices\X:", "\??\X:"), else 0.
char16_t LetterOfLink(std::u16string_view linkName);
