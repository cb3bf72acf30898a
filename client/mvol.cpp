// The exports of libmvol: each turns into engine control requests on the control device,
// keeps the process's volume table, and receives the engine's events on a thread of its
// own.
#include "client/mvol.h"

#include <atomic>
#include <condition_variable>
#include <cwctype>
#include <memory>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <mutex>
#include <thread>

#include "client/requests.h"
#include "platform/kernel/le.h"
#include "engine/protocol.h"
#include "platform/kernel/ntstatus.h"
#include "platform/user/win32.h"

using mvol::Bytes;

namespace {

// When the engine reports this status, MvolCreateImage maps it to ERROR_IMPLEMENTATION_LIMIT.
constexpr NTSTATUS kStatusImplementationLimit = NtStatus(0xC000042B);
// The notification thread sleeps alertably in slices of this length. A stop request is therefore
// seen only after an APC has run or when the current slice ends.
constexpr std::uint32_t kNotifySleepMs = 10000;

// One volume the process knows, refreshed from the engine's query reply.
struct VolumeEntry {
  // MvolUnmountEx sets this once the engine has accepted the unmount. EngineEvent then drops the
  // entry on its destroying event, even while the entry still waits for its created event.
  bool dismounted = false;
  std::uint32_t state = 0;
  std::uint32_t algId = 0;
  char16_t letter = 0;
  std::uint32_t keySize = 0;
  std::uint32_t blockSize = 0;
  std::uint64_t volumeSize = 0;
  bool sessionOnly = false;
  std::uint32_t sessionId = 0;
  std::uint64_t logonId = 0;
  std::uint32_t properties = 0;
  std::uint32_t pagingFiles = 0;
  std::uint8_t additionalCount = 0;
  char16_t additionalLetters[26] = {};
  std::uint64_t handle = 0;
  // Made by this process's create or mount, whose event 4 has not arrived yet.
  bool awaitingCreated = false;
};

// Process-wide state shared by the exports and the notification thread. Every access to volumes
// and createdUnknown shown here happens under lock.
struct Library {
  std::mutex lock;
  // Written only under the lock; read without it by the exports that take no lock.
  std::atomic<HANDLE> device{nullptr};
  std::atomic<MVOL_NOTIFY_ROUTINE> routine{nullptr};
  // This is set only after the device, the thread and the table are all ready, and a later
  // MvolInitialize then returns success without touching the routine.
  bool initialised = false;
  std::map<std::uint64_t, VolumeEntry> volumes;
  // Volumes whose event 4 came before this process entered them into the table.
  std::set<std::uint64_t> createdUnknown;
};

// Lives as long as the process: the notification thread may still run at exit.
Library& State() {
  static Library* library = new Library();
  return *library;
}

// Stores the error for MvolGetErrorCode and returns the library's false value.
MVOL_BOOL Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Read without the lock. It is null before MvolInitialize succeeds and after a failed
// MvolInitialize.
HANDLE Device() { return State().device.load(); }

// One control request on the control device; false with the last error set.
bool Control(HANDLE device, std::uint32_t code, const Bytes& input, void* output, DWORD outputLength,
             DWORD* returned = nullptr) {
  // Callers that do not need the byte count still give DeviceIoControl a place to write it.
  DWORD ignored = 0;
  return DeviceIoControl(device, code, input.empty() ? nullptr : input.data(), static_cast<DWORD>(input.size()),
                         output, outputLength, returned ? returned : &ignored, nullptr) != 0;
}

// The form used by exports that hold no lock: it takes the handle from the shared atomic.
bool Control(std::uint32_t code, const Bytes& input, void* output = nullptr, DWORD outputLength = 0,
             DWORD* returned = nullptr) {
  return Control(Device(), code, input, output, outputLength, returned);
}

// A request whose reply size the engine tells first: sends it without a reply buffer,
// then again with a zero-filled buffer of the size it asked for. When the answer grew in
// between (volumes or definitions added by others), the size is asked for again.
bool ControlWithProbe(HANDLE device, std::uint32_t code, const Bytes& input, Bytes* reply) {
  // The attempts are bounded, so an answer that keeps growing between the two calls cannot loop
  // forever. After eight tries the call fails with ERROR_INSUFFICIENT_BUFFER.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    DWORD needed = 0;
    // The probe call passes no buffer, and the engine reports the size it needs through the
    // returned count.
    if (!Control(device, code, input, nullptr, 0, &needed)) return false;
    reply->assign(needed, 0);
    // A needed size of zero means an empty answer: the reply stays empty and no second call is
    // made.
    if (needed == 0) return true;
    DWORD returned = 0;
    if (Control(device, code, input, reply->data(), needed, &returned)) {
      // The reply keeps the smaller of what came back and what was asked for, so it can shrink but
      // never extends past the buffer. For example, if 24 bytes were asked for and 16 returned,
      // the reply is 16 bytes.
      reply->resize(returned < needed ? returned : needed);
      return true;
    }
    // Only a too-small buffer, meaning the answer grew, leads to a retry; any other error stops
    // with the last error as the call set it.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || attempt == kAttempts) return false;
  }
}

bool QueryVolume(HANDLE device, std::uint64_t handle, VV_VOLUME_INFORMATION* information) {
  std::uint8_t reply[VV_VOLUME_QUERY_REPLY_SIZE] = {};
  DWORD returned = 0;
  if (!Control(device, IOCTL_ENGINE_QUERY_VOLUME, mvol::HandleInput(handle), reply, sizeof reply, &returned)) {
    return false;
  }
  // A reply of any size other than the full record counts as malformed.
  if (returned != VV_VOLUME_QUERY_REPLY_SIZE) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  mvol::ReadVolumeQuery(reply, handle, information);
  return true;
}

// HighPart is signed, so it is cast to uint32 before widening to keep sign extension out of the
// top bits. For example, a HighPart of -1 gives 0xFFFFFFFF00000000 ORed with LowPart.
std::uint64_t LogonIdOf(const VV_VOLUME_INFORMATION& information) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(information.LogonId.HighPart)) << 32) |
         information.LogonId.LowPart;
}

// Upper-cases ASCII letters only, which is all a drive letter needs; other characters pass through
// unchanged.
char16_t UpperLetter(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Copies a query reply into a table entry and upper-cases the letter; dismounted and
// awaitingCreated keep their defaults for the caller to set.
VolumeEntry EntryFrom(const VV_VOLUME_INFORMATION& information) {
  VolumeEntry entry;
  entry.state = information.State;
  entry.algId = information.AlgId;
  entry.letter = UpperLetter(information.Letter);
  entry.keySize = information.KeySize;
  entry.blockSize = information.BlockSize;
  entry.volumeSize = information.VolumeSize;
  entry.sessionOnly = information.SessionOnly != 0;
  entry.sessionId = information.SessionId;
  entry.logonId = 0;  // learnt when this process gives the volume a session-only letter
  entry.properties = information.Properties;
  entry.pagingFiles = information.NumberOfPagingFiles;
  entry.additionalCount = information.NumberOfAdditionalLetters;
  std::memcpy(entry.additionalLetters, information.AdditionalLetters, sizeof entry.additionalLetters);
  entry.handle = information.Handle;
  return entry;
}

// The reply is a packed array of 8-byte little-endian handles, which callers read in 8-byte steps.
bool GetVolumeHandles(HANDLE device, Bytes* reply) {
  return ControlWithProbe(device, IOCTL_ENGINE_ENUM_VOLUMES, {}, reply);
}

// Rebuilds the volume table from the engine's list; the caller holds the lock.
bool RebuildTable(Library& library) {
  Bytes handles;
  if (!GetVolumeHandles(library.device, &handles)) return false;
  // Entries still waiting for their event 4 keep waiting (see EngineEvent).
  std::set<std::uint64_t> awaiting;
  for (const auto& [handle, entry] : library.volumes) {
    if (entry.awaitingCreated) awaiting.insert(handle);
  }
  // The table is emptied and refilled, so volumes that are gone disappear and fresh query data
  // replaces old data. Dismounted flags are not carried over, and logonId goes back to 0.
  library.volumes.clear();
  // A trailing partial handle of fewer than 8 bytes is ignored.
  for (std::size_t at = 0; at + 8 <= handles.size(); at += 8) {
    const std::uint64_t handle = le::Get64(&handles[at]);
    VV_VOLUME_INFORMATION information{};
    if (QueryVolume(library.device, handle, &information)) {
      VolumeEntry entry = EntryFrom(information);
      entry.awaitingCreated = awaiting.count(handle) > 0;
      library.volumes[handle] = entry;
      continue;
    }
    // A volume destroyed since the list was made is no longer part of it.
    if (GetLastError() != ERROR_INVALID_HANDLE) return false;
  }
  return true;
}

// The library's side of the engine's events, run as an APC on the notification thread.
void EngineEvent(std::uint64_t handle, std::uint64_t event, std::uint64_t) {
  Library& library = State();
  {
    std::lock_guard guard(library.lock);
    auto it = library.volumes.find(handle);
    const bool known = it != library.volumes.end();
    // On a created event, a known entry stops waiting; an unknown handle is remembered so that
    // FinishMount can tell the event has already come.
    if (event == ENGINE_EVENT_CREATED) {
      if (known) {
        it->second.awaitingCreated = false;
      } else {
        library.createdUnknown.insert(handle);
      }
    } else if (event == ENGINE_EVENT_DESTROYING || event == ENGINE_EVENT_DESTROYED) {
      // Any destroy event forgets a remembered created event for the handle.
      library.createdUnknown.erase(handle);
      // The engine gives a destroyed volume's handle to the next volume made at the same
      // place. Events arrive in order, so an event 2 that comes before the new volume's
      // event 4 belongs to the old volume and leaves the new entry alone.
      if (known && event == ENGINE_EVENT_DESTROYING && (it->second.dismounted || !it->second.awaitingCreated)) {
        library.volumes.erase(it);
      }
    } else if (known && (event == ENGINE_EVENT_EJECT || event == ENGINE_EVENT_LETTERS)) {
      // Eject and letter events refresh only the state, letter and session fields, and here
      // logonId comes from the engine's reply. If the query fails, the entry keeps its old values.
      VV_VOLUME_INFORMATION information{};
      if (QueryVolume(library.device, handle, &information)) {
        VolumeEntry& entry = it->second;
        entry.state = information.State;
        entry.letter = UpperLetter(information.Letter);
        entry.sessionId = information.SessionId;
        entry.logonId = LogonIdOf(information);
        entry.sessionOnly = information.SessionOnly != 0;
      }
    }
  }
  const MVOL_NOTIFY_ROUTINE routine = library.routine.load();
  if (routine) routine(handle, static_cast<std::uint32_t>(event));
}

// The notification thread: it only waits alertably so that the engine's events run on it.
struct NotificationThread {
  // A failed MvolInitialize sets this, and the thread exits once its current sleep ends.
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable bound;
  // Together with the condition variable, this lets StartNotificationThread wait until the thread
  // has bound, or failed to bind, before it reads handle and error.
  bool ready = false;
  HANDLE handle = nullptr;
  DWORD error = 0;
};

// Both the detached thread and the caller hold the shared state, so it outlives whichever of them
// finishes first. If binding failed, the function returns false with the thread's own error and
// the thread exits at once.
bool StartNotificationThread(HANDLE* threadHandle, std::shared_ptr<NotificationThread>* started) {
  auto shared = std::make_shared<NotificationThread>();
  std::thread([shared] {
    // The binding has to happen on the thread itself, because the engine's events run as APCs on
    // the thread bound here.
    const HANDLE handle = BindCurrentThreadForApcs();
    {
      std::lock_guard guard(shared->lock);
      shared->handle = handle;
      // GetLastError is read on this thread, where the failing call set it, and is passed to the
      // caller through the shared state.
      shared->error = handle ? ERROR_SUCCESS : GetLastError();
      shared->ready = true;
    }
    shared->bound.notify_all();
    if (!handle) return;
    while (!shared->stop.load()) SleepEx(kNotifySleepMs, TRUE);
  }).detach();
  std::unique_lock lock(shared->lock);
  // The wait checks ready rather than relying on the bare notification, so a notify sent before
  // this wait starts is not lost.
  shared->bound.wait(lock, [&] { return shared->ready; });
  if (!shared->handle) {
    SetLastError(shared->error);
    return false;
  }
  *threadHandle = shared->handle;
  *started = shared;
  return true;
}

// The record holds the thread handle at offset 0 and the address of EngineEvent at offset 8, both
// 64-bit little-endian.
bool RegisterForEvents(HANDLE device, HANDLE thread) {
  Bytes input(VV_NOTIFY_REGISTRATION_SIZE);
  le::Put64(&input[0], reinterpret_cast<std::uint64_t>(thread));
  le::Put64(&input[8], reinterpret_cast<std::uint64_t>(&EngineEvent));
  return Control(device, IOCTL_ENGINE_REGISTER_NOTIFY, input, nullptr, 0);
}

MVOL_BOOL DeleteLinkLocked(Library& library, std::uint64_t handle, std::int32_t partition);

// Broadcasts the arrival or removal of one drive letter to every program.
bool BroadcastLetter(char16_t letter, bool arrival) {
  DEV_BROADCAST_VOLUME header{};
  header.dbcv_size = 20;
  header.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  // The unit mask has one bit per letter, with A as bit 0, so D sets bit 3 (value 8).
  header.dbcv_unitmask = 1u << (UpperLetter(letter) - u'A');
  const DWORD flags = BSF_POSTMESSAGE | BSF_FORCEIFHUNG | BSF_NOTIMEOUTIFNOTHUNG | BSF_NOHANG;
  const std::uint64_t event = arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
  DWORD recipients = BSM_ALLDESKTOPS | BSM_APPLICATIONS;
  // The message goes first to all desktops and applications. If that returns 0 or less, it is sent
  // again to applications only.
  if (BroadcastSystemMessageW(flags, &recipients, WM_DEVICECHANGE, event, &header) > 0) return true;
  recipients = BSM_APPLICATIONS;
  return BroadcastSystemMessageW(flags, &recipients, WM_DEVICECHANGE, event, &header) > 0;
}

// A volume without a letter needs no engine call and still returns success. The table entry is
// cleared only after both the engine call and the broadcast succeed, so a failure leaves the entry
// showing its letter.
MVOL_BOOL DeleteLinkLocked(Library& library, std::uint64_t handle, std::int32_t partition) {
  auto it = library.volumes.find(handle);
  if (it == library.volumes.end()) return Fail(ERROR_OBJECT_NOT_FOUND);
  VolumeEntry& entry = it->second;
  if (entry.state & VS_HAS_LETTER) {
    mvol::LinkRequest request;
    request.operation = mvol::kLinkDelete;
    request.handle = handle;
    request.partition = partition;
    if (!Control(library.device, IOCTL_ENGINE_LINK, mvol::LinkInput(request), nullptr, 0)) return 0;
    if (!BroadcastLetter(entry.letter, false)) return 0;
    entry.state &= ~static_cast<std::uint32_t>(VS_HAS_LETTER);
    entry.letter = 0;
  }
  SetLastError(ERROR_ALREADY_ASSIGNED);
  return 1;
}

// After a create or mount that made a volume: query it and enter it into the table.
MVOL_BOOL FinishMount(VV_MOUNT_INFORMATION* information) {
  // A create or mount that reported an error or an image-open failure made no volume, so nothing
  // is entered. The call still returns true, and the caller reads the statuses from information.
  if (information->Status != 0 || information->OpenImageResult != 0) return 1;
  Library& library = State();
  std::lock_guard guard(library.lock);
  VV_VOLUME_INFORMATION volume{};
  if (!QueryVolume(library.device, information->VolumeHandle, &volume)) return 0;
  VolumeEntry entry = EntryFrom(volume);
  // If the created event has already arrived, its handle is in createdUnknown and the entry does
  // not wait; otherwise the entry waits until EngineEvent clears the flag. The erase returns 1 or
  // 0 accordingly.
  entry.awaitingCreated = library.createdUnknown.erase(information->VolumeHandle) == 0;
  library.volumes[information->VolumeHandle] = entry;
  return 1;
}

// Only a reply of exactly the mount record's size is decoded and entered into the table.
MVOL_BOOL SendMount(std::uint32_t code, const Bytes& input, VV_MOUNT_INFORMATION* information) {
  std::uint8_t reply[VV_MOUNT_INFORMATION_SIZE] = {};
  DWORD returned = 0;
  if (!Control(code, input, reply, sizeof reply, &returned)) return 0;
  if (returned != VV_MOUNT_INFORMATION_SIZE) return Fail(ERROR_INVALID_DATA);
  mvol::ReadMountInformation(reply, information);
  return FinishMount(information);
}

// A null result means the copy could not be allocated.
char16_t* CopyName(const Bytes& reply) {
  char16_t* text = mvol::NameReplyToString(reply.data(), reply.size());
  if (!text) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return text;
}

// An empty reply means success with *name left null.
MVOL_BOOL GetName(std::uint32_t code, std::uint64_t handle, MVOL_WCHAR** name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  *name = nullptr;
  Bytes reply;
  if (!ControlWithProbe(Device(), code, mvol::HandleInput(handle), &reply)) return 0;
  if (reply.empty()) return 1;
  *name = CopyName(reply);
  return *name != nullptr;
}

}  // namespace

extern "C" {

// ---- lifetime and memory ----------------------------------------------------------------------------------------

MVOL_BOOL MvolInitialize(MVOL_NOTIFY_ROUTINE routine) {
  // The lock is taken first, so two concurrent first calls do not both open the device.
  Library& library = State();
  std::lock_guard guard(library.lock);
  if (!routine) return Fail(ERROR_INVALID_PARAMETER);
  if (library.initialised) return 1;
  const HANDLE device = CreateFileW(u"\\\\.\\QuorvantineVolume", GENERIC_READ_ACCESS | GENERIC_WRITE_ACCESS, 3,
                                    nullptr, 3, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return 0;
  // The handle is stored before the setup steps, because RebuildTable reads library.device.
  library.device.store(device);
  HANDLE thread = nullptr;
  std::shared_ptr<NotificationThread> notifications;
  // The thread must exist before it can be registered. An event that arrives during setup waits on
  // the lock this call holds, and the routine is stored before that lock is released, so the event
  // finds the routine.
  bool ok = StartNotificationThread(&thread, &notifications) && RegisterForEvents(library.device, thread) &&
            RebuildTable(library);
  if (ok) {
    library.routine.store(routine);
    library.initialised = true;
    return 1;
  }
  // The error is captured before the cleanup calls can overwrite it.
  const DWORD error = GetLastError();
  library.volumes.clear();
  // Tells the thread to exit; its shared state lives on until the thread does.
  if (notifications) notifications->stop.store(true);
  library.device.store(nullptr);
  CloseHandle(device);
  return Fail(error);
}

// A zero size is raised to 1 byte, so the result is never the null that calloc may return for 0.
void* MvolAllocate(uint32_t size) { return std::calloc(size ? size : 1, 1); }

// Takes the address of the caller's pointer, frees what it points to and nulls it, so a second
// MvolFree on the same variable frees nothing.
void MvolFree(void* pointerAddress) {
  if (!pointerAddress) return;
  void** pointer = static_cast<void**>(pointerAddress);
  std::free(*pointer);
  *pointer = nullptr;
}

uint32_t MvolGetErrorCode(void) { return GetLastError(); }

// ---- volume creation --------------------------------------------------------------------------------------------------

MVOL_BOOL MvolCreateImage(const MVOL_WCHAR* imagePath, MVOL_BOOL overwrite, uint8_t imageKind, uint64_t imageSize,
                          const MVOL_WCHAR* password, uint32_t algId, uint32_t fileSystem, const char* label) {
  std::u16string path;
  if (!mvol::NormalisePath(imagePath, &path)) return Fail(ERROR_INVALID_NAME);
  const Bytes input =
      mvol::CreateImageInput(algId, imageKind, imageSize, overwrite != 0, fileSystem, path, password, label);
  std::uint8_t reply[4] = {};
  DWORD returned = 0;
  if (!Control(IOCTL_ENGINE_CREATE_IMAGE, input, reply, sizeof reply, &returned)) {
    // If the request itself fails with the implementation-limit status, the DOS code it mapped to
    // is replaced by ERROR_IMPLEMENTATION_LIMIT.
    if (GetLastError() == RtlNtStatusToDosError(kStatusImplementationLimit)) SetLastError(ERROR_IMPLEMENTATION_LIMIT);
    return 0;
  }
  // No reply bytes means success. Four bytes carry the engine's status, and anything NT_ERROR does
  // not flag, such as warnings, counts as success.
  if (returned == 0) return 1;
  if (returned != 4) return Fail(ERROR_INVALID_DATA);
  const auto status = static_cast<NTSTATUS>(le::Get32(reply));
  if (!NT_ERROR(status)) return 1;
  return Fail(status == kStatusImplementationLimit ? ERROR_IMPLEMENTATION_LIMIT : RtlNtStatusToDosError(status));
}

MVOL_BOOL MvolMountImage(const MVOL_WCHAR* imagePath, const MVOL_WCHAR* password, uint32_t flags,
                         VV_MOUNT_INFORMATION* mountInformation) {
  // Memory and raw modes have their own exports and are refused here.
  if (!mountInformation || (flags & (VV_MOUNT_MEMORY | VV_MOUNT_RAW))) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string path;
  if (!mvol::NormalisePath(imagePath, &path)) return Fail(ERROR_INVALID_NAME);
  return SendMount(IOCTL_ENGINE_MOUNT_IMAGE, mvol::MountImageInput(flags, path, password), mountInformation);
}

MVOL_BOOL MvolMountRawImage(const MVOL_WCHAR* imagePath, uint32_t flags, VV_MOUNT_INFORMATION* mountInformation) {
  if (!mountInformation || (flags & VV_MOUNT_MEMORY)) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string path;
  if (!mvol::NormalisePath(imagePath, &path)) return Fail(ERROR_INVALID_NAME);
  // RAW is forced on and no password is sent.
  return SendMount(IOCTL_ENGINE_MOUNT_IMAGE, mvol::MountImageInput(flags | VV_MOUNT_RAW, path, nullptr),
                   mountInformation);
}

MVOL_BOOL MvolCreateMemoryVolume(uint32_t algId, uint64_t volumeSize, const MVOL_WCHAR* imagePath,
                                 const MVOL_WCHAR* password, uint32_t flags, VV_MOUNT_INFORMATION* mountInformation) {
  return MvolCreateMemoryVolumeEx(algId, volumeSize, imagePath, password, flags, 0, 0, 0, nullptr, mountInformation);
}

MVOL_BOOL MvolCreateMemoryVolumeEx(uint32_t algId, uint64_t volumeSize, const MVOL_WCHAR* imagePath,
                                   const MVOL_WCHAR* password, uint32_t flags, uint32_t numaNode, uint32_t fileSystem,
                                   uint32_t formatFlags, const char* label, VV_MOUNT_INFORMATION* mountInformation) {
  // Without an image path, a nonzero algorithm id is required.
  if (!mountInformation || (!imagePath && algId == 0)) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string path;
  if (imagePath && !mvol::NormalisePath(imagePath, &path)) return Fail(ERROR_INVALID_NAME);
  // VV_MOUNT_MEMORY is always added to the caller's flags.
  const Bytes input = mvol::CreateMemoryVolumeInput(algId, volumeSize, flags | VV_MOUNT_MEMORY, numaNode, fileSystem,
                                                    formatFlags, path, password, label);
  return SendMount(IOCTL_ENGINE_CREATE_MEMORY_VOLUME, input, mountInformation);
}

// ---- volume control ----------------------------------------------------------------------------------------------------

MVOL_BOOL MvolUnmount(uint64_t handle, MVOL_BOOL force) { return MvolUnmountEx(handle, force, 0); }

// Only volumes in this process's table can be unmounted. The table is not rebuilt first, so a
// volume made elsewhere since the last rebuild gives ERROR_OBJECT_NOT_FOUND.
MVOL_BOOL MvolUnmountEx(uint64_t handle, MVOL_BOOL force, MVOL_BOOL wipe) {
  if (handle == 0) return Fail(ERROR_INVALID_PARAMETER);
  Library& library = State();
  std::lock_guard guard(library.lock);
  auto it = library.volumes.find(handle);
  if (it == library.volumes.end()) return Fail(ERROR_OBJECT_NOT_FOUND);
  if (!Control(library.device, IOCTL_ENGINE_UNMOUNT, mvol::UnmountInput(handle, force != 0, wipe != 0), nullptr, 0)) {
    return 0;
  }
  // The entry is marked before the link is removed, so EngineEvent drops it on its destroying
  // event even if it is still waiting for its created event.
  it->second.dismounted = true;
  // The engine finishes removing a lettered volume when its letter goes.
  return DeleteLinkLocked(library, handle, -1);
}

MVOL_BOOL MvolUnmountAll(MVOL_BOOL force, MVOL_BOOL wipe, uint64_t* failedHandle) {
  Bytes handles;
  {
    Library& library = State();
    std::lock_guard guard(library.lock);
    // The table is rebuilt first, so the volumes of other processes are present when MvolUnmountEx
    // looks them up.
    if (!RebuildTable(library)) return 0;
    // The handles are copied out, so the lock can be released before each MvolUnmountEx takes it
    // again; std::mutex is not recursive.
    if (!GetVolumeHandles(library.device, &handles)) return 0;
  }
  for (std::size_t at = 0; at + 8 <= handles.size(); at += 8) {
    const std::uint64_t handle = le::Get64(&handles[at]);
    // The loop stops at the first failure and reports that handle and its error; volumes handled
    // before it stay unmounted.
    if (MvolUnmountEx(handle, force, wipe)) continue;
    const DWORD error = GetLastError();
    if (failedHandle) *failedHandle = handle;
    return Fail(error);
  }
  return 1;
}

MVOL_BOOL MvolSaveImage(uint64_t handle, uint32_t flags) { return MvolSaveImageEx(handle, flags, nullptr); }

MVOL_BOOL MvolSaveImageEx(uint64_t handle, uint32_t flags, const MVOL_WCHAR* imagePath) {
  if (handle == 0) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string path;
  // Without imagePath, the request carries an empty path.
  if (imagePath && !mvol::NormalisePath(imagePath, &path)) return Fail(ERROR_INVALID_NAME);
  return Control(IOCTL_ENGINE_SAVE_IMAGE, mvol::SaveImageInput(handle, flags, path));
}

MVOL_BOOL MvolSetProperties(uint64_t handle, uint32_t setMask, uint32_t clearMask) {
  if (handle == 0) return Fail(ERROR_INVALID_PARAMETER);
  // With nothing to set or clear, the call succeeds without an engine call.
  if (setMask == 0 && clearMask == 0) return 1;
  return Control(IOCTL_ENGINE_SET_PROPERTIES, mvol::HandleValuesInput(handle, setMask, clearMask));
}

MVOL_BOOL MvolSetFlushState(uint64_t handle, uint32_t flushPeriod, uint32_t flushFlags) {
  if (handle == 0) return Fail(ERROR_INVALID_PARAMETER);
  return Control(IOCTL_ENGINE_SET_FLUSH_STATE, mvol::HandleValuesInput(handle, flushPeriod, flushFlags));
}

MVOL_BOOL MvolFormatVolume(uint64_t handle, int32_t partition, uint32_t formatFlags, uint32_t fileSystem,
                           const char* label) {
  // Only the low 16 bits are range-checked and must be 0 to 4; the high bits pass through to the
  // engine.
  if (handle == 0 || (fileSystem & 0xFFFF) > 4) return Fail(ERROR_INVALID_PARAMETER);
  return Control(IOCTL_ENGINE_FORMAT, mvol::FormatInput(handle, partition, formatFlags, fileSystem, label));
}

// ---- drive letters ------------------------------------------------------------------------------------------------------

MVOL_BOOL MvolCreateLink(uint64_t handle, uint32_t flags, MVOL_WCHAR letter, MVOL_BOOL sessionOnly) {
  return MvolCreateLinkEx(handle, flags, -1, letter, nullptr, 0, sessionOnly, 0);
}

MVOL_BOOL MvolCreateLinkEx(uint64_t handle, uint32_t flags, int32_t partition, MVOL_WCHAR letter,
                           const MVOL_WCHAR* additionalLetters, uint8_t additionalCount, MVOL_BOOL sessionOnly,
                           MVOL_BOOL noBroadcast) {
  // At most 26 additional letters are allowed, one per letter from A to Z.
  if (handle == 0 || !IsLetter(letter) || (!additionalLetters && additionalCount != 0) || additionalCount > 26) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  letter = UpperLetter(letter);
  Library& library = State();
  std::lock_guard guard(library.lock);
  auto it = library.volumes.find(handle);
  if (it == library.volumes.end()) return Fail(ERROR_OBJECT_NOT_FOUND);
  // Bit 0 of flags skips the in-use check for both the main letter and the additional letters.
  if (!(flags & 1)) {
    if (MvolIsLetterUsed(letter)) return Fail(ERROR_ALREADY_ASSIGNED);
    for (std::uint8_t i = 0; i < additionalCount; ++i) {
      if (MvolIsLetterUsed(additionalLetters[i])) return Fail(ERROR_ALREADY_ASSIGNED);
    }
  }
  std::uint64_t logonId = 0;
  if (!GetTokenLogonId(&logonId)) return 0;
  // The upper-cased copy of the additional letters must stay alive until LinkInput has serialised
  // the request.
  char16_t upper[26] = {};
  for (std::uint8_t i = 0; i < additionalCount; ++i) upper[i] = UpperLetter(additionalLetters[i]);
  mvol::LinkRequest request;
  request.letter = letter;
  request.logonId = logonId;
  request.sessionOnly = sessionOnly != 0;
  request.operation = mvol::kLinkCreate;
  request.handle = handle;
  request.partition = partition;
  request.additionalCount = additionalCount;
  request.additionalLetters = upper;
  // The broadcast runs only after the engine has made the link, and noBroadcast skips it.
  const bool linked = Control(library.device, IOCTL_ENGINE_LINK, mvol::LinkInput(request), nullptr, 0) &&
                      (noBroadcast || BroadcastLetter(letter, true));
  if (linked) {
    VolumeEntry& entry = it->second;
    entry.letter = letter;
    entry.sessionOnly = sessionOnly != 0;
    // For session-only letters, the entry keeps this process's session id and the logon id that
    // EntryFrom had left at 0.
    if (entry.sessionOnly) {
      DWORD session = 0;
      ProcessIdToSessionId(GetCurrentProcessId(), &session);
      entry.sessionId = session;
      entry.logonId = logonId;
    }
    return 1;
  }
  // The error is saved before DeleteLinkLocked runs for the same partition, then restored for the
  // caller.
  const DWORD error = GetLastError();
  DeleteLinkLocked(library, handle, partition);
  return Fail(error);
}

MVOL_BOOL MvolDeleteLink(uint64_t handle, int32_t partition) {
  if (handle == 0) return Fail(ERROR_INVALID_PARAMETER);
  Library& library = State();
  std::lock_guard guard(library.lock);
  return DeleteLinkLocked(library, handle, partition);
}

// Sends the caller's logon id with a drop-session link request, so it applies to session-only
// links.
MVOL_BOOL MvolInvalidateBySession(void) {
  std::uint64_t logonId = 0;
  if (!GetTokenLogonId(&logonId)) return 0;
  mvol::LinkRequest request;
  request.operation = mvol::kLinkDropSession;
  request.logonId = logonId;
  request.sessionOnly = true;
  return Control(IOCTL_ENGINE_LINK, mvol::LinkInput(request));
}

// ---- queries ----------------------------------------------------------------------------------------------------------------

MVOL_BOOL MvolQueryVolumeInformation(uint64_t handle, VV_VOLUME_INFORMATION* information) {
  // This asks the engine directly rather than the table, so it also answers for volumes this
  // process has not entered.
  if (!information) return Fail(ERROR_INVALID_PARAMETER);
  if (!QueryVolume(Device(), handle, information)) return 0;
  SetLastError(ERROR_ALREADY_ASSIGNED);
  return 1;
}

MVOL_BOOL MvolQueryVolumeLetter(uint64_t handle, MVOL_WCHAR* letter) {
  if (!letter) return Fail(ERROR_INVALID_PARAMETER);
  VV_VOLUME_INFORMATION information{};
  // The letter is returned as the engine gives it, without the upper-casing the table applies.
  if (!QueryVolume(Device(), handle, &information)) return 0;
  *letter = information.Letter;
  return 1;
}

MVOL_BOOL MvolGetVolumes(uint32_t* count, uint64_t** handles) {
  if (!count || !handles) return Fail(ERROR_INVALID_PARAMETER);
  Bytes reply;
  if (!GetVolumeHandles(Device(), &reply)) return 0;
  // Allocated with calloc, at least 1 byte, so an empty list still yields a non-null pointer and a
  // count of 0.
  auto* array = static_cast<uint64_t*>(std::calloc(reply.empty() ? 1 : reply.size(), 1));
  if (!array) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  for (std::size_t i = 0; i < reply.size() / 8; ++i) array[i] = le::Get64(&reply[8 * i]);
  *count = static_cast<uint32_t>(reply.size() / 8);
  *handles = array;
  return 1;
}

MVOL_BOOL MvolGetDeviceName(uint64_t handle, MVOL_WCHAR** deviceName) {
  return GetName(IOCTL_ENGINE_GET_DEVICE_NAME, handle, deviceName);
}

MVOL_BOOL MvolGetImageFilePath(uint64_t handle, MVOL_WCHAR** imagePath) {
  return GetName(IOCTL_ENGINE_GET_IMAGE_PATH, handle, imagePath);
}

MVOL_BOOL MvolFindVolumeByLetter(MVOL_WCHAR letter, uint64_t* handle) {
  if (!IsLetter(letter)) return Fail(ERROR_INVALID_PARAMETER);
  const char16_t wanted = UpperLetter(letter);
  Library& library = State();
  std::lock_guard guard(library.lock);
  // The table is rebuilt first, so letters given by other processes are found; only entries whose
  // state has VS_HAS_LETTER can match.
  if (!RebuildTable(library)) return 0;
  for (const auto& [key, entry] : library.volumes) {
    if (entry.letter != wanted || !(entry.state & VS_HAS_LETTER)) continue;
    if (handle) *handle = key;
    SetLastError(ERROR_ALREADY_ASSIGNED);
    return 1;
  }
  return Fail(ERROR_OBJECT_NOT_FOUND);
}

MVOL_BOOL MvolIsMemoryVolume(MVOL_WCHAR letter) {
  std::uint64_t handle = 0;
  if (!MvolFindVolumeByLetter(letter, &handle)) return 0;
  VV_VOLUME_INFORMATION information{};
  if (!QueryVolume(Device(), handle, &information)) return 0;
  // The volume is queried again by handle, so the answer reflects its current state rather than
  // the table's.
  return (information.State & VS_MEMORY) ? 1 : 0;
}

MVOL_BOOL MvolIsLetterUsed(MVOL_WCHAR letter) {
  // Anything that is not a letter reports as unused.
  if (!IsLetter(letter)) return 0;
  const char16_t root[4] = {letter, u':', u'\\', 0};
  // DRIVE_UNKNOWN and DRIVE_NO_ROOT_DIR fall below DRIVE_REMOVABLE, so a letter with no root
  // counts as free.
  return GetDriveTypeW(root) >= DRIVE_REMOVABLE ? 1 : 0;
}

MVOL_BOOL MvolIsFileExists(const MVOL_WCHAR* path) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD attributes = GetFileAttributesW(path);
  // A directory counts as not existing.
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : 1;
  const DWORD error = GetLastError();
  // Only not-found errors mean the file is absent; any other error, such as access denied, reports
  // it as existing.
  return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? 0 : 1;
}

MVOL_BOOL MvolGetAlgorithmIdByName(const MVOL_WCHAR* name, uint32_t* algId) {
  if (!name || !algId) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string lower;
  // Lower-cases ASCII letters only, so the match ignores case: "XOR" gives MVOL_ALG_XOR.
  for (const char16_t* c = name; *c; ++c) lower += (*c >= u'A' && *c <= u'Z') ? static_cast<char16_t>(*c + 32) : *c;
  if (lower == u"null") {
    *algId = MVOL_ALG_NULL;
    return 1;
  }
  if (lower == u"xor") {
    *algId = MVOL_ALG_XOR;
    return 1;
  }
  return Fail(ERROR_INVALID_NAME);
}

MVOL_WCHAR MvolLetterToUpper(MVOL_WCHAR letter) {
  // ASCII goes through toupper and everything else through towupper, and a result that does not
  // fit 16 bits keeps the original. Both follow the current C locale.
  if (letter < 0x80) return static_cast<MVOL_WCHAR>(std::toupper(letter));
  const wint_t upper = std::towupper(static_cast<wint_t>(letter));
  return upper <= 0xFFFF ? static_cast<MVOL_WCHAR>(upper) : letter;
}

MVOL_BOOL MvolGetMemoryInformation(uint64_t* availablePhysical, uint64_t* totalPhysical) {
  MEMORYSTATUSEX status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  if (availablePhysical) *availablePhysical = status.ullAvailPhys;
  if (totalPhysical) *totalPhysical = status.ullTotalPhys;
  return 1;
}

MVOL_BOOL MvolReboot(MVOL_BOOL force) {
  if (!EnableShutdownPrivilege()) return 0;
  constexpr DWORD kReasonPlannedUpgrade = 0x80020003;
  return ExitWindowsEx(force ? (EWX_REBOOT | EWX_FORCE) : EWX_REBOOT, kReasonPlannedUpgrade) ? 1 : 0;
}

// ---- boot-time volumes -------------------------------------------------------------------------------------------------------

MVOL_BOOL MvolAddAutoVolume(MVOL_WCHAR letter, uint32_t mountFlags, uint32_t properties, uint64_t volumeSize,
                            uint32_t fileSystem, const char* label, const MVOL_WCHAR* imagePath) {
  // The short form passes no additional letters, folders, NUMA node or flush settings.
  return MvolAddAutoVolumeEx(letter, nullptr, 0, mountFlags, 0, properties, volumeSize, fileSystem, label, imagePath,
                             nullptr, 0, 0, 0);
}

MVOL_BOOL MvolAddAutoVolumeEx(MVOL_WCHAR letter, const MVOL_WCHAR* additionalLetters, uint8_t additionalCount,
                              uint32_t mountFlags, uint32_t numaNode, uint32_t properties, uint64_t volumeSize,
                              uint32_t fileSystem, const char* label, const MVOL_WCHAR* imagePath,
                              const MVOL_WCHAR* const* folders, uint32_t folderCount, uint32_t flushFlags,
                              uint32_t flushPeriod) {
  // Same letter-count rule as MvolCreateLinkEx; AutoVolumeRecord does the remaining checks.
  if ((!additionalLetters && additionalCount != 0) || additionalCount > 26) return Fail(ERROR_INVALID_PARAMETER);
  mvol::AutoVolumeDefinition definition;
  definition.letter = letter;
  definition.additionalLetters = additionalLetters;
  definition.additionalCount = additionalCount;
  definition.mountFlags = mountFlags;
  definition.numaNode = numaNode;
  definition.properties = properties;
  definition.volumeSize = volumeSize;
  definition.fileSystem = fileSystem;
  definition.label = label;
  definition.imagePath = imagePath;
  definition.folders = folders;
  definition.folderCount = folderCount;
  definition.flushFlags = flushFlags;
  definition.flushPeriod = flushPeriod;
  Bytes record;
  if (!mvol::AutoVolumeRecord(definition, &record)) return Fail(ERROR_INVALID_PARAMETER);
  return Control(IOCTL_ENGINE_ADD_AUTO_VOLUME, record);
}

MVOL_BOOL MvolDeleteAutoVolume(MVOL_WCHAR letter) {
  Bytes input(2);
  // The letter is sent as a 2-byte little-endian value with its case unchanged.
  le::Put16(input.data(), letter);
  return Control(IOCTL_ENGINE_DELETE_AUTO_VOLUME, input);
}

MVOL_BOOL MvolDeleteAllAutoVolumes(void) { return Control(IOCTL_ENGINE_DELETE_ALL_AUTO_VOLUMES, {}); }

MVOL_BOOL MvolGetAutoVolumes(PVV_AUTO_VOLUME_DATA* first, uint32_t* count) {
  if (!first || !count) return Fail(ERROR_INVALID_PARAMETER);
  Bytes reply;
  if (!ControlWithProbe(Device(), IOCTL_ENGINE_GET_AUTO_VOLUMES, {}, &reply)) return 0;
  // The reply starts with a 4-byte record count, so anything shorter is malformed.
  if (reply.size() < 4) return Fail(ERROR_INVALID_DATA);
  auto* block = static_cast<std::uint8_t*>(std::calloc(reply.size(), 1));
  if (!block) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  // The records move to the start of the block; its last four bytes stay zero.
  std::memcpy(block, reply.data() + 4, reply.size() - 4);
  *count = le::Get32(reply.data());
  *first = reinterpret_cast<PVV_AUTO_VOLUME_DATA>(block);
  return 1;
}

// Steps past a record by its own size, since the records lie back to back in the block from
// MvolGetAutoVolumes.
PVV_AUTO_VOLUME_DATA MvolGetNextAutoVolume(const VV_AUTO_VOLUME_DATA* record) {
  if (!record) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(record);
  return reinterpret_cast<PVV_AUTO_VOLUME_DATA>(const_cast<std::uint8_t*>(bytes + mvol::AutoVolumeSize(bytes)));
}

uint32_t MvolGetAutoVolumeSize(const VV_AUTO_VOLUME_DATA* record) {
  if (!record) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return mvol::AutoVolumeSize(reinterpret_cast<const std::uint8_t*>(record));
}

char* MvolGetAutoVolumeLabel(const VV_AUTO_VOLUME_DATA* record) {
  if (!record) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::uint16_t length = 0;
  const std::uint8_t* label = mvol::AutoVolumeLabel(reinterpret_cast<const std::uint8_t*>(record), &length);
  // The extra byte gives the copy a zero terminator, whether or not the stored label has one.
  auto* copy = static_cast<char*>(std::calloc(length + 1u, 1));
  if (!copy) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memcpy(copy, label, length);
  return copy;
}

MVOL_WCHAR* MvolGetAutoVolumeImagePath(const VV_AUTO_VOLUME_DATA* record) {
  std::uint16_t bytes = 0;
  const std::uint8_t* stored =
      record ? mvol::AutoVolumeImagePath(reinterpret_cast<const std::uint8_t*>(record), &bytes) : nullptr;
  // An empty stored path is refused just like a null record.
  if (!record || bytes == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string path(bytes / 2, u'\0');
  for (std::size_t i = 0; i < path.size(); ++i) path[i] = le::Get16(stored + 2 * i);
  const auto startsWith = [&](std::u16string_view prefix) {
    if (path.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (UpperLetter(path[i]) != UpperLetter(prefix[i])) return false;
    }
    return true;
  };
  if (startsWith(u"\\DosDevices\\")) {
    path.erase(0, 12);
  } else if (startsWith(u"\\??\\")) {
    path.erase(0, 4);
  }
  if (!path.empty() && IsLetter(path[0])) path[0] = UpperLetter(path[0]);
  // Sized from the stored byte count plus a 2-byte terminator; the stripped path is shorter, and
  // zeros fill the rest.
  auto* copy = static_cast<MVOL_WCHAR*>(std::calloc(bytes + 2u, 1));
  if (!copy) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memcpy(copy, path.data(), path.size() * sizeof(char16_t));
  return copy;
}

MVOL_BOOL MvolGetInitialFolders(const VV_AUTO_VOLUME_DATA* record, MVOL_WCHAR*** folders, uint32_t* count) {
  if (!record || !folders || !count) return Fail(ERROR_INVALID_PARAMETER);
  std::uint32_t size = 0;
  const std::uint8_t* list = mvol::AutoVolumeFolders(reinterpret_cast<const std::uint8_t*>(record), &size);
  *folders = nullptr;
  *count = 0;
  if (size == 0) return 1;
  std::uint32_t entries = 0;
  // The first pass counts the entries, each a 2-byte length followed by that many bytes of UTF-16
  // text.
  for (std::uint32_t at = 0; at + 2 <= size; at += 2 + le::Get16(list + at)) ++entries;
  // One block holds the pointer array, at 8 bytes per entry, followed by the strings. Each 2-byte
  // length prefix in the list becomes a 2-byte terminator in the copy, so size bytes cover all the
  // text.
  auto* block = static_cast<std::uint8_t*>(std::calloc(8u * entries + size + 2, 1));
  if (!block) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  auto** array = reinterpret_cast<MVOL_WCHAR**>(block);
  auto* text = reinterpret_cast<MVOL_WCHAR*>(block + 8u * entries);
  std::uint32_t at = 0;
  for (std::uint32_t i = 0; i < entries; ++i) {
    std::uint16_t bytes = le::Get16(list + at);
    // A last entry whose length runs past the list is cut down to the bytes that remain.
    if (at + 2u + bytes > size) bytes = static_cast<std::uint16_t>(size - at - 2);
    array[i] = text;
    for (std::uint16_t c = 0; c < bytes / 2; ++c) text[c] = le::Get16(list + at + 2 + 2 * c);
    text[bytes / 2] = 0;
    text += bytes / 2 + 1;
    // Advances by the stored length, matching the counting loop.
    at += 2u + le::Get16(list + at);
  }
  *folders = array;
  *count = entries;
  return 1;
}

}  // extern "C"
