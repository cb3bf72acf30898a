// Volume objects and the engine's volume table: creation, reference counting, the
// per-volume worker thread, removal and destruction, the background thread that
// releases unmounted volumes, and event delivery to registered threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/storage.h"
#include "engine/transform.h"
#include "engine/volume_device.h"
#include "kernel-support/ks.h"
#include "kernel-support/ks_queue.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ioctl.h"
#include "platform/kernel/ke.h"

// Volume state bits (reported to user mode as `State`).
constexpr std::uint32_t VS_REMOVABLE = 0x00000100;
constexpr std::uint32_t VS_EJECT_REQUESTED = 0x00000200;
constexpr std::uint32_t VS_HAS_LETTER = 0x00000400;
constexpr std::uint32_t VS_MEMORY = 0x00000800;
constexpr std::uint32_t VS_READ_ONLY = 0x00001000;
constexpr std::uint32_t VS_DISK = 0x00004000;
constexpr std::uint32_t VS_DROP_AUTO_LETTERS = 0x00008000;
constexpr std::uint32_t VS_COMMAND_WAITING = 0x00010000;
constexpr std::uint32_t VS_WORKER_RUNNING = 0x00020000;
constexpr std::uint32_t VS_MOUNTED = 0x00040000;
constexpr std::uint32_t VS_FORCE_REMOVED = 0x00080000;
constexpr std::uint32_t VS_DEVICE_REMOVED = 0x00100000;
constexpr std::uint32_t VS_RELEASED = 0x00200000;
constexpr std::uint32_t VS_DESTROYING = 0x00400000;

// Worker commands.
constexpr std::uint32_t VOLUME_COMMAND_REMOVE_DEVICE = 1;
constexpr std::uint32_t VOLUME_COMMAND_STOP = 2;


struct VOLUME {
  KEVENT workEvent;
  KMUTEX volumeMutex;
  std::atomic<std::int32_t> openCount{0};
  std::int64_t referenceCount = 0;  // guarded by spinLock
  KSPIN_LOCK spinLock;
  std::atomic<std::uint32_t> state{0};
  std::atomic<std::uint32_t> properties{0};
  std::uint32_t pagingCount = 0;  // guarded by spinLock
  std::uint32_t command = 0;
  NTSTATUS commandResult = STATUS_SUCCESS;
  std::uint32_t commandSpare = 0;
  KMUTEX commandMutex;
  KEVENT commandDone;
  std::uint8_t removalForce = 0;
  std::uint8_t removalWipe = 0;
  std::atomic<DEVICE_OBJECT*> device{nullptr};
  KS_IRP_QUEUE* requestQueue = nullptr;
  DISK_GEOMETRY geometry{};
  std::uint8_t uniqueId[64] = {};
  UNICODE_STRING* deviceName = nullptr;
  UNICODE_STRING* linkName = nullptr;
  UNICODE_STRING* suggestedLinkName = nullptr;
  std::uint16_t letter = 0;
  std::uint8_t sessionOnly = 0;
  std::uint32_t sessionId = 0;
  std::uint64_t logonId = 0;
  void* ownerSid = nullptr;
  std::uint8_t additionalLetterCount = 0;
  std::uint16_t additionalLetters[26] = {};
  KTIMER flushTimer;
  std::uint32_t flushPeriod = 0;
  std::uint32_t saveFlags = 0;
  // Set for a volume created with compression asked for: its root is marked compressed
  // once a letter has its file system mounted.
  std::atomic<bool> compressRootWhenMounted{false};
  TRANSFORM_CONTEXT* context = nullptr;
  StorageObject* storage = nullptr;
  ETHREAD* worker = nullptr;  // referenced while the worker runs, to wait for its end
};

// ---- The engine ------------------------------------------------------------------------------

// Sets up the volume table, the registration table, the handle cookie and the background
// thread. Called once from the engine's entry before any volume exists.
NTSTATUS VolumeEngineInitialize(DRIVER_OBJECT* driver);
// Stops the background thread and frees the tables (no volume may be left).
void VolumeEngineShutdown();
DRIVER_OBJECT* VolumeEngineDriver();
// Number of volumes in the table.
std::uint32_t VolumeCount();

// ---- Masked handles ------------------------------------------------------------------------------

std::uint64_t VolumeMaskHandle(const VOLUME* volume);
std::uint64_t VolumeUnmask(std::uint64_t masked);
// Looks the unmasked value up in the table; a match that is not being destroyed gets a
// reference. The value is never dereferenced before it was found.
VOLUME* VolumeValidate(std::uint64_t unmasked);
// Takes one more reference on a volume already held; false, with none taken, once its
// destruction is on the way.
bool VolumeAddReference(VOLUME* volume);
// Drops a reference; the last one destroys the volume (events 2 and 5).
void VolumeRelease(VOLUME* volume);

// A request's hold on the volume its input names, released with the holder.
class VolumeReference {
 public:
  VolumeReference() = default;
  VolumeReference(const VolumeReference&) = delete;
  VolumeReference& operator=(const VolumeReference&) = delete;
  ~VolumeReference() { VolumeRelease(volume_); }
  VOLUME* get() const { return volume_; }
  VOLUME* operator->() const { return volume_; }

  // Unmasks the handle at `at` in place and validates it.
  NTSTATUS Take(std::uint8_t* at);

 private:
  VOLUME* volume_ = nullptr;
};
// CRC-32 of the 8 bytes of the address, little-endian.
std::uint32_t VolumeTableKey(std::uint64_t address);
// Snapshot of the masked handles of all volumes, in table order. With a null buffer
// only the count is returned.
std::uint32_t VolumeEnumerate(std::uint64_t* handles, std::uint32_t capacity);

// ---- Life cycle --------------------------------------------------------------------------------------

// Makes a volume over the store and context. On failure both stay the caller's.
NTSTATUS VolumeCreate(TRANSFORM_CONTEXT* context, StorageObject* storage, std::uint32_t mountFlags, VOLUME** volume);
NTSTATUS VolumeRequestRemoval(VOLUME* volume, bool force, bool wipe);
// Runs the removal an unmount left pending for the letter to go, once the volume is
// unmounted, holds no paging file and no letter, with the recorded force and wipe.
void VolumeRemoveIfPending(VOLUME* volume);
NTSTATUS VolumeSendCommand(VOLUME* volume, std::uint32_t command);
// Finds the volume whose device is the given device object; referenced.
NTSTATUS VolumeFindByDevice(DEVICE_OBJECT* device, VOLUME** volume);
// Queues event `code` for `volume` to every registered thread.
void VolumeNotify(const VOLUME* volume, std::uint32_t code, bool takeMutex);
// Wakes the background thread.
void VolumeSignalBackground();

// ---- Notification registrations ----------------------------------------------------------------------

// Registers the thread (referenced by the caller; the registration keeps that reference)
// with the routine, or replaces its routine. Routine 0 removes its registration and the
// caller's reference is dropped.
NTSTATUS VolumeRegisterNotify(ETHREAD* thread, std::uint64_t routine);
std::uint32_t VolumeRegistrationCount();
