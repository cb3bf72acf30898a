/*
 * Keeps the engine's volume table and notification registrations, and runs each volume's life
 * cycle. VolumeCreate builds a volume whose one reference belongs to the table, with a bare device
 * and a worker thread. Handles are addresses xored with a random cookie, and each lookup goes back
 * through the table under its mutex and takes a reference. Removal is a worker command, after
 * which the background thread, polling while volumes exist, drops the table's reference from
 * unused volumes. Whoever releases the last reference destroys the volume between two user-APC
 * events.
 */
#include "engine/volume.h"

#include <cstring>
#include <new>

#include "engine/protocol.h"
#include "engine/save.h"
#include "platform/kernel/ioctl.h"
#include "platform/kernel/le.h"
#include "platform/kernel/ps.h"

namespace {

constexpr std::uint32_t kVolumeTag = PoolTag("Xvol");
constexpr std::uint32_t kEntryTag = PoolTag("Xvte");
constexpr std::uint32_t kRegistrationTag = PoolTag("Xreg");
constexpr char16_t kVolumeDeviceSecurity[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)";

// A volume-table entry: the key and the volume's address.
struct VOLUME_ENTRY {
  // This is the CRC of the address from VolumeTableKey, matched together with the address itself.
  std::uint64_t key;
  VOLUME* volume;
};

// A notification registration: the thread (referenced) and its user-mode routine.
struct REGISTRATION {
  ETHREAD* thread;
  std::uint64_t routine;
};

// tableMutex guards both lists. Each list frees its own blocks through the release routine given
// to KsListCreate.
struct EngineTables {
  KMUTEX tableMutex;
  KS_LIST* volumes = nullptr;
  KS_LIST* registrations = nullptr;
  KEVENT backgroundEvent;
  ETHREAD* background = nullptr;
  std::atomic<bool> stopping{false};
  // A random value xored with volume addresses to form the handles given to callers.
  std::uint64_t cookie = 0;
  DRIVER_OBJECT* driver = nullptr;
};

// The tables live as long as the process: the engine has no unload path, and its system
// threads may still be waiting on them while the host process exits.
EngineTables& Engine() {
  static EngineTables* const tables = new EngineTables;
  return *tables;
}

void LockTable() { KeWaitForSingleObject(&Engine().tableMutex, nullptr); }
void UnlockTable() { KeReleaseMutex(&Engine().tableMutex); }

void ReleaseEntry(void*, void* value) {
  auto* entry = static_cast<VOLUME_ENTRY*>(value);
  KsRelease(&entry);
}

void ReleaseRegistration(void*, void* value) {
  auto* registration = static_cast<REGISTRATION*>(value);
  ObDereferenceObject(registration->thread);
  KsRelease(&registration);
}

// Only these five flags become state bits. Read-only, removable and no-security also shape the
// device in CreateBareDevice, and compress is stored separately.
std::uint32_t MapMountFlags(std::uint32_t mountFlags) {
  std::uint32_t state = 0;
  if (mountFlags & VV_MOUNT_READ_ONLY) state |= VS_READ_ONLY;
  if (mountFlags & VV_MOUNT_REMOVABLE) state |= VS_REMOVABLE;
  if (mountFlags & VV_MOUNT_MEMORY) state |= VS_MEMORY;
  if (mountFlags & VV_MOUNT_DISK) state |= VS_DISK;
  if (mountFlags & VV_MOUNT_DROP_AUTO_LETTERS) state |= VS_DROP_AUTO_LETTERS;
  return state;
}

std::uint64_t AddressOf(const VOLUME* volume) { return reinterpret_cast<std::uintptr_t>(volume); }

// ---- Table ------------------------------------------------------------------------------------

struct FindByAddress {
  std::uint64_t key;
  std::uint64_t address;
  KS_LIST_NODE* node;
  VOLUME* volume;
};

// Compares key and address only: the value is not known to be a volume until it matched.
bool MatchAddress(void* context, KS_LIST_NODE* node, void* value) {
  auto* find = static_cast<FindByAddress*>(context);
  const auto* entry = static_cast<const VOLUME_ENTRY*>(value);
  // Returning true continues the walk, so the first entry with both the same key and the same
  // address stops it.
  if (entry->key != find->key || AddressOf(entry->volume) != find->address) return true;
  find->node = node;
  find->volume = entry->volume;
  return false;
}

// The entry is allocated before the mutex is taken. If the insert fails, the entry is freed and
// the volume is left as it was.
NTSTATUS InsertTableEntry(VOLUME* volume) {
  auto* entry = static_cast<VOLUME_ENTRY*>(KsAllocate(sizeof(VOLUME_ENTRY), kEntryTag));
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
  entry->key = VolumeTableKey(AddressOf(volume));
  entry->volume = volume;
  LockTable();
  const NTSTATUS status = KsListInsert(Engine().volumes, entry, true, nullptr);
  UnlockTable();
  if (!NT_SUCCESS(status)) KsRelease(&entry);
  return status;
}

void RemoveTableEntry(VOLUME* volume) {
  FindByAddress find{VolumeTableKey(AddressOf(volume)), AddressOf(volume), nullptr, nullptr};
  LockTable();
  KsListWalk(Engine().volumes, MatchAddress, &find);
  if (find.node) KsListRemoveNode(find.node, true);
  UnlockTable();
}

// ---- Events ---------------------------------------------------------------------------------------

struct Delivery {
  std::uint32_t code;
  std::uint64_t masked;
};

// Queues the routine on the registered thread with the masked handle as the first argument and the
// event code as the second. It always returns true, so every registration gets the event.
bool DeliverTo(void* context, KS_LIST_NODE*, void* value) {
  const auto* delivery = static_cast<const Delivery*>(context);
  const auto* registration = static_cast<const REGISTRATION*>(value);
  // Every client of this platform is a 64-bit process: the handle itself is the argument.
  const UserApc apc{reinterpret_cast<void*>(registration->routine), reinterpret_cast<void*>(delivery->masked),
                    reinterpret_cast<void*>(static_cast<std::uintptr_t>(delivery->code)), nullptr};
  KeInsertUserApc(registration->thread, apc);  // a terminating thread simply misses it
  return true;
}

// Callers pass takeMutex false when they already hold the table mutex, as the background walk does
// when it destroys a volume.
void NotifyMasked(std::uint64_t masked, std::uint32_t code, bool takeMutex) {
  Delivery delivery{code, masked};
  if (takeMutex) LockTable();
  KsListWalk(Engine().registrations, DeliverTo, &delivery);
  if (takeMutex) UnlockTable();
}

// ---- Worker thread and commands ----------------------------------------------------------------------

void DeleteBareDevice(VOLUME* volume) {
  // The exchange lets the work item, Destroy and the creation failure path all call this while the
  // device is still deleted only once.
  DEVICE_OBJECT* device = volume->device.exchange(nullptr);
  if (device) IoDeleteDevice(device);
}

// Runs in a work item so that the worker can keep draining its queue meanwhile.
void RemoveDeviceWorkItem(void* context) {
  auto* volume = static_cast<VOLUME*>(context);
  // No file system of this platform sits on a bare volume device yet, so there is
  // nothing to dismount before the device goes.
  KIRQL irql;
  // The state bits change under the same spin lock that VolumeRemoveIfPending reads them under.
  // Forced removals are marked, so a later query can tell them apart.
  KeAcquireSpinLock(&volume->spinLock, &irql);
  volume->state.fetch_and(~VS_MOUNTED);
  if (volume->removalForce) volume->state.fetch_or(VS_FORCE_REMOVED);
  KeReleaseSpinLock(&volume->spinLock, irql);
  // Devices of emulated disks are kept; only bare devices are deleted here.
  if (!(volume->state.load() & VS_DISK)) DeleteBareDevice(volume);
  volume->state.fetch_or(VS_DEVICE_REMOVED);
  volume->commandResult = STATUS_SUCCESS;
  KeSetEvent(&volume->commandDone);
}

// Wakes on the work event or on the flush timer; the timer is the second object and gives
// STATUS_WAIT_1. The request queue is served on every wake, and a command is looked at only while
// VS_COMMAND_WAITING is set.
void WorkerMain(void* context) {
  auto* volume = static_cast<VOLUME*>(context);
  KeSetPriorityThread(PsGetCurrentThread(), 16);
  void* const objects[2] = {&volume->workEvent, &volume->flushTimer};
  for (;;) {
    const NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, nullptr);
    if (status == STATUS_WAIT_1) SaveFlushTimerExpired(volume);
    VolumeDeviceServeQueue(volume);
    if (!(volume->state.load() & VS_COMMAND_WAITING)) continue;
    volume->state.fetch_and(~VS_COMMAND_WAITING);
    if (volume->command == VOLUME_COMMAND_REMOVE_DEVICE) {
      // The work item, not the worker, sets commandDone for this command.
      ExQueueWorkItem(RemoveDeviceWorkItem, volume, DelayedWorkQueue);
      continue;
    }
    if (volume->command == VOLUME_COMMAND_STOP) {
      volume->state.fetch_and(~VS_WORKER_RUNNING);
      volume->commandResult = STATUS_SUCCESS;
      KeSetEvent(&volume->commandDone);
      // The thread ends here, after its state bit is cleared and the sender has been answered.
      PsTerminateSystemThread(STATUS_SUCCESS);
    }
  }
}

// The handle is closed at once, but the referenced thread object is kept so that StopWorker can
// wait for the thread to end. VS_WORKER_RUNNING is set only once that reference has been taken.
NTSTATUS StartWorker(VOLUME* volume) {
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, WorkerMain, volume);
  if (!NT_SUCCESS(status)) return status;
  void* thread = nullptr;
  status = ObReferenceObjectByHandle(handle, ObjectType::Thread, &thread);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) return status;
  volume->worker = static_cast<ETHREAD*>(thread);
  volume->state.fetch_or(VS_WORKER_RUNNING);
  return STATUS_SUCCESS;
}

// Sends the stop command only to a running worker, then waits on the thread object and drops the
// reference. With no worker it does nothing, which the creation failure path relies on.
void StopWorker(VOLUME* volume) {
  if (volume->state.load() & VS_WORKER_RUNNING) VolumeSendCommand(volume, VOLUME_COMMAND_STOP);
  if (!volume->worker) return;
  KeWaitForSingleObject(volume->worker, nullptr);
  ObDereferenceObject(volume->worker);
  volume->worker = nullptr;
}

// ---- Bare volume device ---------------------------------------------------------------------------------

NTSTATUS CreateBareDevice(VOLUME* volume, std::uint32_t mountFlags) {
  // The device extension holds a back pointer to the volume, the I/O manager generates the device
  // name, and the sector size comes from the storage.
  UNICODE_STRING security;
  RtlInitUnicodeString(&security, kVolumeDeviceSecurity);
  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status = IoCreateDeviceSecure(Engine().driver, sizeof(VOLUME*), nullptr, FILE_DEVICE_DISK,
                                         FILE_AUTOGENERATED_DEVICE_NAME, false, &security, &device);
  if (!NT_SUCCESS(status)) return status;
  volume->device = device;
  *static_cast<VOLUME**>(device->DeviceExtension) = volume;
  device->Flags |= DO_DIRECT_IO;
  device->SectorSize = volume->storage->sectorSize;
  // RAM volumes take any alignment; image files bring their device's with them.
  device->AlignmentRequirement = 1;
  if (mountFlags & VV_MOUNT_READ_ONLY) device->Characteristics |= FILE_READ_ONLY_DEVICE;
  if (mountFlags & VV_MOUNT_REMOVABLE) device->Characteristics |= FILE_REMOVABLE_MEDIA;
  // Without security, the device gets no DACL and, on systems above major version 5, a low
  // integrity label. Otherwise, the caller's effective user is granted full access.
  if (mountFlags & VV_MOUNT_NO_SECURITY) {
    device->security.hasDacl = false;
    device->security.allow.clear();
    device->security.lowIntegrityLabel = KsIsMajorAbove5();
  } else {
    TOKEN* token = PsReferenceEffectiveToken(PsGetCurrentThread());
    device->security.allow.push_back(ACE{token->user, FILE_ALL_ACCESS});
    ObDereferenceObject(token);
  }
  IoRegisterShutdownNotification(device);
  // A failure here leaves the device on the volume, and VolumeCreate's failure path deletes it.
  return KsQueryObjectName(device, &volume->deviceName);
}

// Undoes the placement new in VolumeCreate with an explicit destructor call before the block is
// freed. Storage and transformation context are not released here.
void FreeVolume(VOLUME** volume) {
  VOLUME* v = *volume;
  KsIrpQueueDestroy(&v->requestQueue);
  KsRelease(&v->ownerSid);
  KsReleaseString(&v->linkName);
  KsReleaseString(&v->deviceName);
  KsReleaseString(&v->suggestedLinkName);
  v->~VOLUME();
  KsRelease(volume);
}

// Refuses a second destruction and any mounted volume. Marking VS_DESTROYING first makes
// VolumeAddReference fail. The timer is cancelled and the table entry removed before the worker
// stops, so no new lookup can reach the volume. Storage, context and the wipe flag are copied out
// because FreeVolume frees the block that holds them.
NTSTATUS Destroy(VOLUME* volume) {
  const std::uint32_t state = volume->state.load();
  if (state & VS_DESTROYING) return STATUS_DELETE_PENDING;
  if (state & VS_MOUNTED) return STATUS_INVALID_DEVICE_STATE;
  volume->state.fetch_or(VS_DESTROYING);
  KeCancelTimer(&volume->flushTimer);
  RemoveTableEntry(volume);
  StopWorker(volume);
  DeleteBareDevice(volume);
  StorageObject* storage = volume->storage;
  TRANSFORM_CONTEXT* context = volume->context;
  const bool wipe = volume->removalWipe != 0;
  FreeVolume(&volume);
  StorageRelease(&storage, wipe);
  TransformReleaseContext(&context);
  return STATUS_SUCCESS;
}

// With the count at 0: events 2 and 5 around the destruction.
void DestroyUnreferenced(VOLUME* volume, bool takeMutex) {
  // The masked handle is computed before Destroy frees the volume, so the second event still
  // carries it.
  const std::uint64_t masked = VolumeMaskHandle(volume);
  NotifyMasked(masked, ENGINE_EVENT_DESTROYING, takeMutex);
  Destroy(volume);
  NotifyMasked(masked, ENGINE_EVENT_DESTROYED, takeMutex);
}

// ---- Background thread ---------------------------------------------------------------------------------

bool ReleaseIfUnused(void*, KS_LIST_NODE*, void* value) {
  // Skips volumes that are mounted, already released, being destroyed, open, or holding queued
  // requests, then drops the table's reference. For example, a count of 2 with a request still
  // holding one goes to 1 and gains VS_RELEASED, so later passes skip it. A count of 1 goes to 0
  // and the volume is destroyed here, without taking the table mutex again for the events.
  VOLUME* volume = static_cast<VOLUME_ENTRY*>(value)->volume;
  const std::uint32_t state = volume->state.load();
  if ((state & (VS_MOUNTED | VS_RELEASED | VS_DESTROYING)) || volume->openCount.load() > 0 ||
      KsIrpQueueCount(volume->requestQueue) > 0) {
    return true;
  }
  KIRQL irql;
  KeAcquireSpinLock(&volume->spinLock, &irql);
  // A count already at 0 belongs to a release that is on its way to destroy the volume.
  const std::int64_t remaining = volume->referenceCount > 0 ? --volume->referenceCount : -1;
  if (remaining > 0) volume->state.fetch_or(VS_RELEASED);
  KeReleaseSpinLock(&volume->spinLock, irql);
  if (remaining == 0) DestroyUnreferenced(volume, false);
  return true;
}

bool DropTerminated(void*, KS_LIST_NODE* node, void* value) {
  if (PsIsThreadTerminating(static_cast<REGISTRATION*>(value)->thread)) KsListRemoveNode(node, true);
  return true;
}

// Polls every 100 milliseconds while any volume exists, and otherwise sleeps until signalled.
// stopping is checked again after each wake, so a shutdown does not start another walk.
void BackgroundMain(void*) {
  EngineTables& engine = Engine();
  while (!engine.stopping.load()) {
    if (KsListCount(engine.volumes) > 0) {
      const std::int64_t interval = RelativeMilliseconds(100);
      KeWaitForSingleObject(&engine.backgroundEvent, &interval);
    } else {
      KeWaitForSingleObject(&engine.backgroundEvent, nullptr);
    }
    if (engine.stopping.load()) break;
    LockTable();
    KsListWalk(engine.volumes, ReleaseIfUnused, nullptr);
    KsListWalk(engine.registrations, DropTerminated, nullptr);
    UnlockTable();
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

struct FindRegistration {
  ETHREAD* thread;
  KS_LIST_NODE* node;
  REGISTRATION* registration;
};

bool MatchThread(void* context, KS_LIST_NODE* node, void* value) {
  auto* find = static_cast<FindRegistration*>(context);
  auto* registration = static_cast<REGISTRATION*>(value);
  if (registration->thread != find->thread) return true;
  find->node = node;
  find->registration = registration;
  return false;
}

}  // namespace

// ---- Engine -----------------------------------------------------------------------------------------------

NTSTATUS VolumeEngineInitialize(DRIVER_OBJECT* driver) {
  // Any failure calls VolumeEngineShutdown to undo the parts already made.
  EngineTables& engine = Engine();
  engine.driver = driver;
  engine.stopping = false;
  KeInitializeMutex(&engine.tableMutex);
  KeInitializeEvent(&engine.backgroundEvent, SynchronizationEvent, false);
  // Two 32-bit random values form the high and low halves of the cookie.
  engine.cookie = (static_cast<std::uint64_t>(KsRandom()) << 32) | KsRandom();
  NTSTATUS status = KsListCreate(&engine.volumes, ReleaseEntry, nullptr);
  if (NT_SUCCESS(status)) status = KsListCreate(&engine.registrations, ReleaseRegistration, nullptr);
  HANDLE handle = nullptr;
  if (NT_SUCCESS(status)) status = PsCreateSystemThread(&handle, BackgroundMain, nullptr);
  if (NT_SUCCESS(status)) {
    void* thread = nullptr;
    status = ObReferenceObjectByHandle(handle, ObjectType::Thread, &thread);
    ZwClose(handle);
    engine.background = static_cast<ETHREAD*>(thread);
  }
  if (!NT_SUCCESS(status)) VolumeEngineShutdown();
  return status;
}

// stopping is set before the event so the background thread leaves its loop. That thread is
// awaited before the lists it walks are destroyed.
void VolumeEngineShutdown() {
  EngineTables& engine = Engine();
  engine.stopping = true;
  if (engine.background) {
    KeSetEvent(&engine.backgroundEvent);
    KeWaitForSingleObject(engine.background, nullptr);
    ObDereferenceObject(engine.background);
    engine.background = nullptr;
  }
  KsListDestroy(&engine.registrations);
  KsListDestroy(&engine.volumes);
  engine.driver = nullptr;
}

DRIVER_OBJECT* VolumeEngineDriver() { return Engine().driver; }

std::uint32_t VolumeCount() { return KsListCount(Engine().volumes); }

void VolumeSignalBackground() { KeSetEvent(&Engine().backgroundEvent); }

// ---- Handles -------------------------------------------------------------------------------------------------

std::uint32_t VolumeTableKey(std::uint64_t address) {
  // Computes the standard CRC-32 of the eight address bytes, lowest byte first: the start value is
  // all ones, the polynomial is the reflected 0xEDB88320, and the result is inverted.
  std::uint32_t crc = 0xFFFFFFFF;
  for (int i = 0; i < 8; ++i) {
    crc ^= static_cast<std::uint8_t>(address >> (8 * i));
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // xored in without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// Masking and unmasking are the same xor, so VolumeUnmask(VolumeMaskHandle(v)) gives v's address
// back.
std::uint64_t VolumeMaskHandle(const VOLUME* volume) { return AddressOf(volume) ^ Engine().cookie; }

std::uint64_t VolumeUnmask(std::uint64_t masked) { return masked ^ Engine().cookie; }

// Returns a referenced volume that the caller must pass to VolumeRelease. It returns null when no
// entry has this address or when the count has already reached 0. The reference is taken while the
// mutex is held, so the entry cannot be removed between the match and the increment.
VOLUME* VolumeValidate(std::uint64_t unmasked) {
  FindByAddress find{VolumeTableKey(unmasked), unmasked, nullptr, nullptr};
  LockTable();
  KsListWalk(Engine().volumes, MatchAddress, &find);
  VOLUME* volume = find.volume && VolumeAddReference(find.volume) ? find.volume : nullptr;
  UnlockTable();
  return volume;
}

bool VolumeAddReference(VOLUME* volume) {
  KIRQL irql;
  KeAcquireSpinLock(&volume->spinLock, &irql);
  // A count that reached 0 is not revived: its destruction is already on the way.
  const bool alive = !(volume->state.load() & VS_DESTROYING) && volume->referenceCount > 0;
  if (alive) ++volume->referenceCount;
  KeReleaseSpinLock(&volume->spinLock, irql);
  return alive;
}

// Accepts null. The count drops under the spin lock, but destruction on 0 runs after the lock is
// released and takes the table mutex for its events.
void VolumeRelease(VOLUME* volume) {
  if (!volume) return;
  KIRQL irql;
  KeAcquireSpinLock(&volume->spinLock, &irql);
  const std::int64_t remaining = --volume->referenceCount;
  KeReleaseSpinLock(&volume->spinLock, irql);
  if (remaining == 0) DestroyUnreferenced(volume, true);
}

// Unmasks the handle stored at at and writes the address back in place, then takes a reference
// held in volume_.
NTSTATUS VolumeReference::Take(std::uint8_t* at) {
  const std::uint64_t unmasked = VolumeUnmask(le::Get64(at));
  le::Put64(at, unmasked);
  volume_ = VolumeValidate(unmasked);
  return volume_ ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

struct Snapshot {
  std::uint64_t* handles;
  std::uint32_t capacity;
  std::uint32_t count;
};

// Fills at most capacity masked handles but returns the full count, so null handles give the size
// a caller needs. For example, 5 volumes and capacity 2 fill 2 slots and return 5.
std::uint32_t VolumeEnumerate(std::uint64_t* handles, std::uint32_t capacity) {
  Snapshot snapshot{handles, capacity, 0};
  LockTable();
  KsListWalk(Engine().volumes, [](void* context, KS_LIST_NODE*, void* value) {
    auto* s = static_cast<Snapshot*>(context);
    if (s->handles && s->count < s->capacity) {
      s->handles[s->count] = VolumeMaskHandle(static_cast<VOLUME_ENTRY*>(value)->volume);
    }
    ++s->count;
    return true;
  }, &snapshot);
  UnlockTable();
  return snapshot.count;
}

// ---- Life cycle ------------------------------------------------------------------------------------------------

NTSTATUS VolumeCreate(TRANSFORM_CONTEXT* context, StorageObject* storage, std::uint32_t mountFlags, VOLUME** result) {
  // Starts with one reference, the table's, and with the state mounted. The device is made, the
  // entry inserted and the worker started, in that order. On any failure these steps are undone,
  // the block is freed, and storage and context stay with the caller.
  if (!context || !storage || !result) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  if (!Engine().driver) return STATUS_DEVICE_NOT_READY;
  void* block = KsAllocate(sizeof(VOLUME), kVolumeTag);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(block, 0, sizeof(VOLUME));
  auto* volume = new (block) VOLUME;
  DISK_GEOMETRY& geometry = volume->geometry;
  geometry.BytesPerSector = storage->sectorSize;
  geometry.TracksPerCylinder = 255;
  geometry.SectorsPerTrack = 63;
  // 255 heads times 63 sectors gives 16065 sectors per cylinder. For example, 64 MiB of 512-byte
  // sectors is 131072 sectors, which gives 8 cylinders.
  geometry.Cylinders = static_cast<std::int64_t>(storage->size / geometry.BytesPerSector / 16065);
  geometry.MediaType = (mountFlags & VV_MOUNT_REMOVABLE) ? RemovableMedia : FixedMedia;
  volume->referenceCount = 1;
  volume->state = MapMountFlags(mountFlags) | VS_MOUNTED;
  volume->compressRootWhenMounted = (mountFlags & VV_MOUNT_COMPRESS) != 0;
  volume->context = context;
  volume->storage = storage;
  volume->properties = StorageReadProperties(storage);
  KeInitializeEvent(&volume->workEvent, SynchronizationEvent, false);
  KeInitializeMutex(&volume->volumeMutex);
  KeInitializeSpinLock(&volume->spinLock);
  KeInitializeTimerEx(&volume->flushTimer, SynchronizationTimer);
  KeInitializeMutex(&volume->commandMutex);
  KeInitializeEvent(&volume->commandDone, SynchronizationEvent, false);
  NTSTATUS status = KsIrpQueueCreate(&volume->requestQueue, nullptr, nullptr);
  bool inTable = false;
  if (NT_SUCCESS(status)) {
    // Emulated disks are attached to the virtual bus, which is not there yet.
    status = (mountFlags & VV_MOUNT_DISK) ? STATUS_NOT_IMPLEMENTED : CreateBareDevice(volume, mountFlags);
  }
  if (NT_SUCCESS(status)) {
    status = InsertTableEntry(volume);
    inTable = NT_SUCCESS(status);
  }
  if (NT_SUCCESS(status)) status = StartWorker(volume);
  if (!NT_SUCCESS(status)) {
    volume->state.fetch_or(VS_DESTROYING);
    DeleteBareDevice(volume);
    StopWorker(volume);
    if (inTable) RemoveTableEntry(volume);
    FreeVolume(&volume);
    return status;
  }
  // The device accepts requests only after every step has succeeded.
  volume->device.load()->Flags &= ~DO_DEVICE_INITIALIZING;
  *result = volume;
  NotifyMasked(VolumeMaskHandle(volume), ENGINE_EVENT_CREATED, true);
  return STATUS_SUCCESS;
}

// commandMutex keeps one command at a time in the single slot. The sender blocks until the worker
// or its work item writes commandResult and sets commandDone.
NTSTATUS VolumeSendCommand(VOLUME* volume, std::uint32_t command) {
  KeWaitForSingleObject(&volume->commandMutex, nullptr);
  volume->command = command;
  volume->commandSpare = 0;
  volume->state.fetch_or(VS_COMMAND_WAITING);
  KeSetEvent(&volume->workEvent);
  KeWaitForSingleObject(&volume->commandDone, nullptr);
  const NTSTATUS result = volume->commandResult;
  KeReleaseMutex(&volume->commandMutex);
  return result;
}

// Force and wipe are stored before the command, because the work item reads force and Destroy
// later reads wipe. The background thread is woken at once for a forced removal or an unused
// volume; a busy volume waits for a periodic pass. The command's result is returned in every case.
NTSTATUS VolumeRequestRemoval(VOLUME* volume, bool force, bool wipe) {
  volume->removalForce = force ? 1 : 0;
  volume->removalWipe = wipe ? 1 : 0;
  const NTSTATUS result = VolumeSendCommand(volume, VOLUME_COMMAND_REMOVE_DEVICE);
  if (!NT_SUCCESS(result)) return result;
  const std::uint32_t state = volume->state.load();
  const bool busy = (state & (VS_MOUNTED | VS_RELEASED)) || volume->openCount.load() > 0 ||
                    KsIrpQueueCount(volume->requestQueue) > 0;
  if (!force && busy) return result;
  VolumeSignalBackground();
  return result;
}

// The removal runs when force was stored, no letter, mount or paging count remains, and the device
// is still present. The stored wipe flag is passed on.
void VolumeRemoveIfPending(VOLUME* volume) {
  KIRQL irql;
  KeAcquireSpinLock(&volume->spinLock, &irql);
  const std::uint32_t state = volume->state.load();
  // An unmount that found a letter marked the removal pending with the force byte.
  const bool pending = volume->removalForce != 0 && !(state & (VS_MOUNTED | VS_HAS_LETTER | VS_DEVICE_REMOVED)) &&
                       volume->pagingCount == 0;
  const bool wipe = volume->removalWipe != 0;
  KeReleaseSpinLock(&volume->spinLock, irql);
  if (pending) VolumeRequestRemoval(volume, true, wipe);
}

// On success, the volume carries a new reference that the caller must release.
NTSTATUS VolumeFindByDevice(DEVICE_OBJECT* device, VOLUME** result) {
  struct Find {
    DEVICE_OBJECT* device;
    VOLUME* volume;
  } find{device, nullptr};
  LockTable();
  KsListWalk(Engine().volumes, [](void* context, KS_LIST_NODE*, void* value) {
    auto* f = static_cast<Find*>(context);
    VOLUME* volume = static_cast<VOLUME_ENTRY*>(value)->volume;
    if (volume->device.load() != f->device) return true;
    f->volume = volume;
    return false;
  }, &find);
  VOLUME* volume = find.volume && VolumeAddReference(find.volume) ? find.volume : nullptr;
  UnlockTable();
  *result = volume;
  return volume ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

void VolumeNotify(const VOLUME* volume, std::uint32_t code, bool takeMutex) {
  NotifyMasked(VolumeMaskHandle(volume), code, takeMutex);
}

// ---- Registrations -----------------------------------------------------------------------------------------------

NTSTATUS VolumeRegisterNotify(ETHREAD* thread, std::uint64_t routine) {
  // For a non-null thread, the caller's reference is consumed on every path: a new registration
  // keeps it, and every other path drops it. Routine 0 unregisters, a known thread gets its
  // routine replaced, and otherwise a registration is added. The background thread is woken
  // afterwards.
  if (!thread) return STATUS_INVALID_PARAMETER;
  FindRegistration find{thread, nullptr, nullptr};
  LockTable();
  KsListWalk(Engine().registrations, MatchThread, &find);
  NTSTATUS status = STATUS_SUCCESS;
  if (routine == 0) {
    if (find.node) KsListRemoveNode(find.node, true);
    ObDereferenceObject(thread);
  } else if (find.registration) {
    find.registration->routine = routine;
    ObDereferenceObject(thread);  // the registration keeps its own reference
  } else {
    auto* registration = static_cast<REGISTRATION*>(KsAllocate(sizeof(REGISTRATION), kRegistrationTag));
    status = registration ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (registration) {
      *registration = REGISTRATION{thread, routine};
      status = KsListInsert(Engine().registrations, registration, true, nullptr);
      if (!NT_SUCCESS(status)) KsRelease(&registration);
    }
    if (!NT_SUCCESS(status)) ObDereferenceObject(thread);
  }
  UnlockTable();
  VolumeSignalBackground();
  return status;
}

std::uint32_t VolumeRegistrationCount() { return KsListCount(Engine().registrations); }
