// Disk, storage, volume and file-system control requests, and the layouts of the records
// they carry. Records are written and read field by field at their offsets.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kernel/guid.h"
#include "platform/kernel/io.h"

// ---- Control codes ---------------------------------------------------------------------

constexpr DEVICE_TYPE FILE_DEVICE_MASS_STORAGE = 0x2D;
constexpr DEVICE_TYPE FILE_DEVICE_VOLUME_BASE = 0x56;  // 'V'

// CTL_CODE packs the device type, function number, transfer method and required access into one
// 32-bit code; every code in this header uses METHOD_BUFFERED.
constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY = CTL_CODE(FILE_DEVICE_DISK, 0x0000, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_DISK_GET_PARTITION_INFO = CTL_CODE(FILE_DEVICE_DISK, 0x0001, METHOD_BUFFERED, FILE_READ_ACCESS);
// Needs both read and write access, unlike the get request above it.
constexpr std::uint32_t IOCTL_DISK_SET_PARTITION_INFO =
    CTL_CODE(FILE_DEVICE_DISK, 0x0002, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT = CTL_CODE(FILE_DEVICE_DISK, 0x0003, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr std::uint32_t IOCTL_DISK_VERIFY = CTL_CODE(FILE_DEVICE_DISK, 0x0005, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_DISK_IS_WRITABLE = CTL_CODE(FILE_DEVICE_DISK, 0x0009, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_DISK_GET_PARTITION_INFO_EX = CTL_CODE(FILE_DEVICE_DISK, 0x0012, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT_EX = CTL_CODE(FILE_DEVICE_DISK, 0x0014, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_DISK_GET_LENGTH_INFO = CTL_CODE(FILE_DEVICE_DISK, 0x0017, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = CTL_CODE(FILE_DEVICE_DISK, 0x0028, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The disk and storage families reuse function numbers 0x0200, 0x0201, 0x0202 and 0x0300, and
// their codes differ only through the device type.
constexpr std::uint32_t IOCTL_DISK_CHECK_VERIFY = CTL_CODE(FILE_DEVICE_DISK, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr std::uint32_t IOCTL_DISK_MEDIA_REMOVAL = CTL_CODE(FILE_DEVICE_DISK, 0x0201, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr std::uint32_t IOCTL_DISK_EJECT_MEDIA = CTL_CODE(FILE_DEVICE_DISK, 0x0202, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr std::uint32_t IOCTL_DISK_GET_MEDIA_TYPES = CTL_CODE(FILE_DEVICE_DISK, 0x0300, METHOD_BUFFERED, FILE_ANY_ACCESS);

constexpr std::uint32_t IOCTL_STORAGE_CHECK_VERIFY = CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS);
// Has the same device type and function as IOCTL_STORAGE_CHECK_VERIFY; only the access field
// differs, which makes the two values distinct codes.
constexpr std::uint32_t IOCTL_STORAGE_CHECK_VERIFY2 = CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x0200, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_STORAGE_MEDIA_REMOVAL = CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x0201, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr std::uint32_t IOCTL_STORAGE_EJECT_MEDIA = CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x0202, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr std::uint32_t IOCTL_STORAGE_GET_MEDIA_TYPES = CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x0300, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_STORAGE_GET_DEVICE_NUMBER = CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x0420, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Volume codes use function numbers 0, 2, 3, 5, 7 and 18, which are not consecutive.
constexpr std::uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = CTL_CODE(FILE_DEVICE_VOLUME_BASE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_VOLUME_ONLINE =
    CTL_CODE(FILE_DEVICE_VOLUME_BASE, 2, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr std::uint32_t IOCTL_VOLUME_OFFLINE =
    CTL_CODE(FILE_DEVICE_VOLUME_BASE, 3, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr std::uint32_t IOCTL_VOLUME_IS_IO_CAPABLE = CTL_CODE(FILE_DEVICE_VOLUME_BASE, 5, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_VOLUME_QUERY_VOLUME_NUMBER = CTL_CODE(FILE_DEVICE_VOLUME_BASE, 7, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_VOLUME_IS_DYNAMIC = CTL_CODE(FILE_DEVICE_VOLUME_BASE, 18, METHOD_BUFFERED, FILE_ANY_ACCESS);

// All file-system codes share FILE_DEVICE_FILE_SYSTEM, and among them only FSCTL_SET_COMPRESSION
// demands read and write access.
constexpr std::uint32_t FSCTL_LOCK_VOLUME = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 6, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t FSCTL_UNLOCK_VOLUME = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 7, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t FSCTL_DISMOUNT_VOLUME = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 8, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t FSCTL_IS_VOLUME_MOUNTED = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 10, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t FSCTL_SET_COMPRESSION =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 16, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr std::uint32_t FSCTL_SET_SPARSE = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 49, METHOD_BUFFERED, FILE_ANY_ACCESS);

constexpr std::uint16_t COMPRESSION_FORMAT_NONE = 0;
constexpr std::uint16_t COMPRESSION_FORMAT_DEFAULT = 1;

// ---- Records ----------------------------------------------------------------------------

enum MEDIA_TYPE : std::uint32_t { Unknown = 0, RemovableMedia = 11, FixedMedia = 12 };
// Styles are stored as 32-bit values, and readers cast whatever number they find. A style outside
// these three therefore reaches callers unchanged and is handled as MBR by the EX codecs.
enum PARTITION_STYLE : std::uint32_t { PARTITION_STYLE_MBR = 0, PARTITION_STYLE_GPT = 1, PARTITION_STYLE_RAW = 2 };

// DISK_GEOMETRY, 24 bytes.
struct DISK_GEOMETRY {
  std::int64_t Cylinders = 0;
  MEDIA_TYPE MediaType = Unknown;
  std::uint32_t TracksPerCylinder = 0;
  std::uint32_t SectorsPerTrack = 0;
  std::uint32_t BytesPerSector = 0;
};
// Record sizes are fixed constants rather than sizeof, because the structs use C++ types such as
// bool and enums whose sizes need not match the byte layout.
constexpr std::uint32_t DISK_GEOMETRY_SIZE = 24;
// The Write and Read functions expect at least the record size in bytes at the pointer, and none
// of them takes or checks a length.
void WriteDiskGeometry(std::uint8_t* at, const DISK_GEOMETRY& geometry);
DISK_GEOMETRY ReadDiskGeometry(const std::uint8_t* at);

// DISK_GEOMETRY_EX: the geometry, the disk size, then partition and detection data; the
// fixed part is 32 bytes, the whole record with its partition information 56.
constexpr std::uint32_t DISK_GEOMETRY_EX_FIXED_SIZE = 32;
// The 32-byte fixed part plus this 24-byte block makes the 56 bytes named above, and
// WriteDiskGeometryEx fills only the first 32.
constexpr std::uint32_t DISK_PARTITION_INFO_SIZE = 24;
void WriteDiskGeometryEx(std::uint8_t* at, const DISK_GEOMETRY& geometry, std::int64_t diskSize);
std::int64_t ReadDiskGeometryExSize(const std::uint8_t* at);

// GET_LENGTH_INFORMATION, 8 bytes.
constexpr std::uint32_t GET_LENGTH_INFORMATION_SIZE = 8;

// STORAGE_DEVICE_NUMBER, 12 bytes.
struct STORAGE_DEVICE_NUMBER {
  DEVICE_TYPE DeviceType = 0;
  std::uint32_t DeviceNumber = 0;
  std::uint32_t PartitionNumber = 0;
};
constexpr std::uint32_t STORAGE_DEVICE_NUMBER_SIZE = 12;
void WriteStorageDeviceNumber(std::uint8_t* at, const STORAGE_DEVICE_NUMBER& number);
STORAGE_DEVICE_NUMBER ReadStorageDeviceNumber(const std::uint8_t* at);

// PARTITION_INFORMATION, 32 bytes.
struct PARTITION_INFORMATION {
  std::int64_t StartingOffset = 0;
  std::int64_t PartitionLength = 0;
  std::uint32_t HiddenSectors = 0;
  std::uint32_t PartitionNumber = 0;
  std::uint8_t PartitionType = 0;
  // Each bool is one byte in the record, at offsets 25, 26 and 27, after the type byte at 24.
  bool BootIndicator = false;
  bool RecognizedPartition = false;
  bool RewritePartition = false;
};
constexpr std::uint32_t PARTITION_INFORMATION_SIZE = 32;
void WritePartitionInformation(std::uint8_t* at, const PARTITION_INFORMATION& info);
PARTITION_INFORMATION ReadPartitionInformation(const std::uint8_t* at);

// PARTITION_INFORMATION_EX, 144 bytes: style, range, number, then the MBR or GPT part.
struct PARTITION_INFORMATION_EX {
  // Selects which group below is meaningful, and the EX codecs read and write only that group.
  PARTITION_STYLE PartitionStyle = PARTITION_STYLE_MBR;
  std::int64_t StartingOffset = 0;
  std::int64_t PartitionLength = 0;
  std::uint32_t PartitionNumber = 0;
  // One byte at offset 28, shared by both styles.
  bool RewritePartition = false;
  // MBR
  std::uint8_t MbrPartitionType = 0;
  bool MbrBootIndicator = false;
  bool MbrRecognizedPartition = false;
  std::uint32_t MbrHiddenSectors = 0;
  // GPT
  GUID GptPartitionType;
  GUID GptPartitionId;
  std::uint64_t GptAttributes = 0;
  // Always 36 units, defaulting to all zero; the codecs copy every unit with no terminator
  // handling.
  char16_t GptName[36] = {};
};
// 72 bytes of common and GPT fields plus the 72-byte name.
constexpr std::uint32_t PARTITION_INFORMATION_EX_SIZE = 144;
void WritePartitionInformationEx(std::uint8_t* at, const PARTITION_INFORMATION_EX& info);
PARTITION_INFORMATION_EX ReadPartitionInformationEx(const std::uint8_t* at);

// DRIVE_LAYOUT_INFORMATION_EX: a 48-byte header (style, count, MBR signature or GPT
// disk data), then PartitionCount entries of PARTITION_INFORMATION_EX.
struct DRIVE_LAYOUT_INFORMATION_EX {
  // Header fields of the unused style are ignored when writing and left at their defaults when
  // reading.
  PARTITION_STYLE PartitionStyle = PARTITION_STYLE_MBR;
  std::uint32_t MbrSignature = 0;
  GUID GptDiskId;
  std::int64_t GptStartingUsableOffset = 0;
  std::int64_t GptUsableLength = 0;
  std::uint32_t GptMaxPartitionCount = 0;
  // Its length becomes the count at offset 4, and there is no separate count field.
  std::vector<PARTITION_INFORMATION_EX> PartitionEntry;
};
constexpr std::uint32_t DRIVE_LAYOUT_INFORMATION_EX_HEADER_SIZE = 48;
// Gives the bytes a WriteDriveLayoutEx buffer needs: the 48-byte header plus 144 per partition.
std::uint32_t DriveLayoutExSize(std::uint32_t partitionCount);
void WriteDriveLayoutEx(std::uint8_t* at, const DRIVE_LAYOUT_INFORMATION_EX& layout);
// Reads a layout from a buffer of the given size; false when the buffer is too short
// for the partition count it states.
bool ReadDriveLayoutEx(const std::uint8_t* at, std::uint32_t size, DRIVE_LAYOUT_INFORMATION_EX* layout);

// DRIVE_LAYOUT_INFORMATION: count, signature, then PARTITION_INFORMATION entries.
constexpr std::uint32_t DRIVE_LAYOUT_INFORMATION_HEADER_SIZE = 8;

// VOLUME_DISK_EXTENTS: a count (padded to 8 bytes), then 24-byte DISK_EXTENT entries.
struct DISK_EXTENT {
  // The 4 bytes after this field are padding, written as zero and skipped on read.
  std::uint32_t DiskNumber = 0;
  std::int64_t StartingOffset = 0;
  std::int64_t ExtentLength = 0;
};
constexpr std::uint32_t VOLUME_DISK_EXTENTS_HEADER_SIZE = 8;
constexpr std::uint32_t DISK_EXTENT_SIZE = 24;
// For example, 2 extents take 8 + 2 * 24 = 56 bytes.
std::uint32_t VolumeDiskExtentsSize(std::uint32_t extentCount);
void WriteVolumeDiskExtents(std::uint8_t* at, const std::vector<DISK_EXTENT>& extents);
// Fails when size is under 8 or too short for the stated count; otherwise it replaces the vector's
// contents.
bool ReadVolumeDiskExtents(const std::uint8_t* at, std::uint32_t size, std::vector<DISK_EXTENT>* extents);

// VOLUME_NUMBER, 20 bytes: the number and an 8-character volume manager name.
struct VOLUME_NUMBER {
  std::uint32_t VolumeNumber = 0;
  // Defaults to all zero, and the codecs copy all 8 units regardless of any terminator.
  char16_t VolumeManagerName[8] = {};
};
// 4 bytes for the number plus 8 units of 2 bytes.
constexpr std::uint32_t VOLUME_NUMBER_SIZE = 20;
void WriteVolumeNumber(std::uint8_t* at, const VOLUME_NUMBER& number);
VOLUME_NUMBER ReadVolumeNumber(const std::uint8_t* at);
