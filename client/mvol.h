/* libmvol: the client library through which programs talk to the volume engine.
 *
 * Every export returning MVOL_BOOL reports success as nonzero and leaves the reason of a
 * failure in the calling thread's last error, read with MvolGetErrorCode. Memory the
 * library hands out is released with MvolFree. Strings are NUL-terminated UTF-16 unless
 * marked ANSI; paths without a leading backslash get "\??\" put in front before they
 * reach the engine. */
#ifndef MVOL_H
#define MVOL_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#define MVOL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t MVOL_BOOL;
typedef char16_t MVOL_WCHAR;

/* Engine events passed to the notification routine. */
#define MVOL_EVENT_EJECT 1
#define MVOL_EVENT_DESTROYING 2
#define MVOL_EVENT_LETTERS 3
#define MVOL_EVENT_CREATED 4
#define MVOL_EVENT_DESTROYED 5
#define MVOL_EVENT_SAVE_STARTED 6
#define MVOL_EVENT_SAVE_ENDED 7

/* Algorithm ids. */
#define MVOL_ALG_NONE 0
#define MVOL_ALG_NULL 1
#define MVOL_ALG_XOR 2

/* Volume state bits the callers read. */
#define VS_REMOVABLE 0x100
#define VS_HAS_LETTER 0x400
#define VS_MEMORY 0x800

typedef void (*MVOL_NOTIFY_ROUTINE)(uint64_t volumeHandle, uint32_t eventCode);

#pragma pack(push, 1)

/* The engine's reply to a create or mount request, unchanged. */
typedef struct VV_MOUNT_INFORMATION {
  uint32_t Status;          /* NT status of the operation in the engine */
  uint64_t VolumeHandle;    /* the new volume, 0 when none was made */
  uint32_t OpenImageResult; /* image status, 0 = loaded */
} VV_MOUNT_INFORMATION, *PVV_MOUNT_INFORMATION;

typedef struct VV_LUID {
  uint32_t LowPart;
  int32_t HighPart;
} VV_LUID;

typedef struct VV_VOLUME_INFORMATION {
  uint64_t Handle;
  uint32_t State;
  uint32_t Properties;
  uint32_t AlgId;
  uint32_t KeySize;
  uint32_t BlockSize;
  uint64_t VolumeSize;
  MVOL_WCHAR Letter;
  uint32_t SessionId;
  VV_LUID LogonId;
  uint8_t SessionOnly;
  uint32_t NumberOfPagingFiles;
  uint8_t NumberOfAdditionalLetters;
  MVOL_WCHAR AdditionalLetters[26];
} VV_VOLUME_INFORMATION, *PVV_VOLUME_INFORMATION;

/* One boot-time volume: this fixed part, then the label (ANSI), the image path (UTF-16)
 * and the folder list (each a 16-bit byte count and its UTF-16 characters). */
typedef struct VV_AUTO_VOLUME_DATA {
  MVOL_WCHAR Letter;
  uint32_t MountFlags;
  uint32_t NumaNodeIndex;
  uint32_t Properties;
  uint64_t VolumeSize;
  uint32_t FileSystemType;
  uint16_t VolumeLabelSize;
  uint16_t ImageFilePathSize;
  uint32_t InitialFoldersSize;
  uint32_t AutoFlushFlags;
  uint32_t AutoFlushPeriod;
  uint8_t AdditionalLetterCount;
  MVOL_WCHAR AdditionalLetters[26];
} VV_AUTO_VOLUME_DATA, *PVV_AUTO_VOLUME_DATA;

#pragma pack(pop)

/* Lifetime and memory. */
MVOL_API MVOL_BOOL MvolInitialize(MVOL_NOTIFY_ROUTINE routine);
MVOL_API void* MvolAllocate(uint32_t size);
/* pointerAddress is the address of a pointer: frees what it holds and sets it to null. */
MVOL_API void MvolFree(void* pointerAddress);
MVOL_API uint32_t MvolGetErrorCode(void);

/* Volume creation. A true result says the engine carried out the request: the caller
 * checks Status and OpenImageResult of the record. */
MVOL_API MVOL_BOOL MvolCreateImage(const MVOL_WCHAR* imagePath, MVOL_BOOL overwrite, uint8_t imageKind,
                                   uint64_t imageSize, const MVOL_WCHAR* password, uint32_t algId,
                                   uint32_t fileSystem, const char* label);
MVOL_API MVOL_BOOL MvolMountImage(const MVOL_WCHAR* imagePath, const MVOL_WCHAR* password, uint32_t flags,
                                  VV_MOUNT_INFORMATION* mountInformation);
MVOL_API MVOL_BOOL MvolMountRawImage(const MVOL_WCHAR* imagePath, uint32_t flags,
                                     VV_MOUNT_INFORMATION* mountInformation);
MVOL_API MVOL_BOOL MvolCreateMemoryVolume(uint32_t algId, uint64_t volumeSize, const MVOL_WCHAR* imagePath,
                                          const MVOL_WCHAR* password, uint32_t flags,
                                          VV_MOUNT_INFORMATION* mountInformation);
MVOL_API MVOL_BOOL MvolCreateMemoryVolumeEx(uint32_t algId, uint64_t volumeSize, const MVOL_WCHAR* imagePath,
                                            const MVOL_WCHAR* password, uint32_t flags, uint32_t numaNode,
                                            uint32_t fileSystem, uint32_t formatFlags, const char* label,
                                            VV_MOUNT_INFORMATION* mountInformation);

/* Volume control. */
MVOL_API MVOL_BOOL MvolUnmount(uint64_t handle, MVOL_BOOL force);
MVOL_API MVOL_BOOL MvolUnmountEx(uint64_t handle, MVOL_BOOL force, MVOL_BOOL wipe);
MVOL_API MVOL_BOOL MvolUnmountAll(MVOL_BOOL force, MVOL_BOOL wipe, uint64_t* failedHandle);
MVOL_API MVOL_BOOL MvolSaveImage(uint64_t handle, uint32_t flags);
MVOL_API MVOL_BOOL MvolSaveImageEx(uint64_t handle, uint32_t flags, const MVOL_WCHAR* imagePath);
MVOL_API MVOL_BOOL MvolSetProperties(uint64_t handle, uint32_t setMask, uint32_t clearMask);
MVOL_API MVOL_BOOL MvolSetFlushState(uint64_t handle, uint32_t flushPeriod, uint32_t flushFlags);
MVOL_API MVOL_BOOL MvolFormatVolume(uint64_t handle, int32_t partition, uint32_t formatFlags, uint32_t fileSystem,
                                    const char* label);

/* Drive letters. */
MVOL_API MVOL_BOOL MvolCreateLink(uint64_t handle, uint32_t flags, MVOL_WCHAR letter, MVOL_BOOL sessionOnly);
MVOL_API MVOL_BOOL MvolCreateLinkEx(uint64_t handle, uint32_t flags, int32_t partition, MVOL_WCHAR letter,
                                    const MVOL_WCHAR* additionalLetters, uint8_t additionalCount,
                                    MVOL_BOOL sessionOnly, MVOL_BOOL noBroadcast);
MVOL_API MVOL_BOOL MvolDeleteLink(uint64_t handle, int32_t partition);
MVOL_API MVOL_BOOL MvolInvalidateBySession(void);

/* Queries. */
MVOL_API MVOL_BOOL MvolQueryVolumeInformation(uint64_t handle, VV_VOLUME_INFORMATION* information);
MVOL_API MVOL_BOOL MvolQueryVolumeLetter(uint64_t handle, MVOL_WCHAR* letter);
MVOL_API MVOL_BOOL MvolGetVolumes(uint32_t* count, uint64_t** handles);
MVOL_API MVOL_BOOL MvolGetDeviceName(uint64_t handle, MVOL_WCHAR** deviceName);
MVOL_API MVOL_BOOL MvolGetImageFilePath(uint64_t handle, MVOL_WCHAR** imagePath);
MVOL_API MVOL_BOOL MvolFindVolumeByLetter(MVOL_WCHAR letter, uint64_t* handle);
MVOL_API MVOL_BOOL MvolIsMemoryVolume(MVOL_WCHAR letter);
MVOL_API MVOL_BOOL MvolIsLetterUsed(MVOL_WCHAR letter);
MVOL_API MVOL_BOOL MvolIsFileExists(const MVOL_WCHAR* path);
MVOL_API MVOL_BOOL MvolGetAlgorithmIdByName(const MVOL_WCHAR* name, uint32_t* algId);
MVOL_API MVOL_WCHAR MvolLetterToUpper(MVOL_WCHAR letter);
MVOL_API MVOL_BOOL MvolGetMemoryInformation(uint64_t* availablePhysical, uint64_t* totalPhysical);
MVOL_API MVOL_BOOL MvolReboot(MVOL_BOOL force);

/* Boot-time volumes. */
MVOL_API MVOL_BOOL MvolAddAutoVolume(MVOL_WCHAR letter, uint32_t mountFlags, uint32_t properties,
                                     uint64_t volumeSize, uint32_t fileSystem, const char* label,
                                     const MVOL_WCHAR* imagePath);
MVOL_API MVOL_BOOL MvolAddAutoVolumeEx(MVOL_WCHAR letter, const MVOL_WCHAR* additionalLetters,
                                       uint8_t additionalCount, uint32_t mountFlags, uint32_t numaNode,
                                       uint32_t properties, uint64_t volumeSize, uint32_t fileSystem,
                                       const char* label, const MVOL_WCHAR* imagePath,
                                       const MVOL_WCHAR* const* folders, uint32_t folderCount,
                                       uint32_t flushFlags, uint32_t flushPeriod);
MVOL_API MVOL_BOOL MvolDeleteAutoVolume(MVOL_WCHAR letter);
MVOL_API MVOL_BOOL MvolDeleteAllAutoVolumes(void);
MVOL_API MVOL_BOOL MvolGetAutoVolumes(PVV_AUTO_VOLUME_DATA* first, uint32_t* count);
MVOL_API PVV_AUTO_VOLUME_DATA MvolGetNextAutoVolume(const VV_AUTO_VOLUME_DATA* record);
MVOL_API uint32_t MvolGetAutoVolumeSize(const VV_AUTO_VOLUME_DATA* record);
MVOL_API char* MvolGetAutoVolumeLabel(const VV_AUTO_VOLUME_DATA* record);
MVOL_API MVOL_WCHAR* MvolGetAutoVolumeImagePath(const VV_AUTO_VOLUME_DATA* record);
MVOL_API MVOL_BOOL MvolGetInitialFolders(const VV_AUTO_VOLUME_DATA* record, MVOL_WCHAR*** folders,
                                         uint32_t* count);

#ifdef __cplusplus
}
#endif

#endif
