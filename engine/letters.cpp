/*
 * Gives volumes drive letters and takes them away, all under one mutex. An assignment records the
 * caller as owner for session-only letters. It then derives the volume's suggested link name and
 * unique id from the letter, prepares the mount manager's database and sends a volume arrival
 * notification so the mount manager makes the global link. For a session-only letter, that global
 * link and its database value are then taken away again and a link is made in the caller's
 * logon-session DOS device folder instead. A failed step is undone through an Undo record. Removal
 * deletes links or mount points and purges database values equal to the unique id. A registered
 * routine drops session-only letters when their logon session ends, and LinkRequest parses the
 * control request and dispatches to assign, remove or drop.
 */
#include "engine/letters.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/protocol.h"
#include "engine/volume_format.h"
#include "kernel-support/ks.h"
#include "kernel-support/ks_files.h"
#include "kernel-support/ks_registry.h"
#include "platform/kernel/le.h"
#include "platform/kernel/logon.h"
#include "platform/kernel/mountmgr.h"
#include "platform/kernel/object.h"

namespace {

// Pool tag of the owner SID copies made by RecordOwner.
constexpr std::uint32_t kLettersTag = PoolTag("Xlnk");
// First reply buffer of a mount manager request; a larger one is used only after
// STATUS_BUFFER_OVERFLOW.
constexpr std::uint32_t kMountMgrReplySize = 32;
// Smallest buffer of the retried request, even when the mount manager reports a smaller need.
constexpr std::uint32_t kMountMgrLargeReplySize = 4096;
// Upper bound in bytes on a session link name; SessionLink gives 43 characters (86 bytes) for a
// one-letter drive.
constexpr std::uint32_t kMaximumSessionLinkBytes = 256;
// One per letter A to Z; also the size of LinkRequest's copy of the additional letters.
constexpr std::uint8_t kMaximumAdditionalLetters = 26;

// Process-wide state reached only through Letters().
struct LettersState {
  // Filled once by LettersStart and mixed into every unique id made by MakeUniqueId.
  std::uint8_t controlNameDigest[KS_SHA512_DIGEST_SIZE] = {};
  // Set only when registration succeeded, so LettersStop unregisters only what was registered.
  bool routineRegistered = false;
  // One letter operation at a time: two assignments to one volume must not both pass
  // the "no letter yet" check. Never held by anything a mount's reads go through.
  KMUTEX mutex;
};

// Function-local static. Its mutex is not initialized here: LettersStart must run
// KeInitializeMutex before any LettersLock is taken.
LettersState& Letters() {
  static LettersState state;
  return state;
}

// Scoped hold of the letters mutex; copying is disabled so each wait is matched by exactly one
// release.
class LettersLock {
 public:
  LettersLock() { KeWaitForSingleObject(&Letters().mutex, nullptr); }
  ~LettersLock() { KeReleaseMutex(&Letters().mutex); }
  LettersLock(const LettersLock&) = delete;
  LettersLock& operator=(const LettersLock&) = delete;
};

// Statuses read as "the link or value is not there". Deleting something already gone then counts
// as success in RemoveBare, AssignBare and DeleteGlobalLinkCompletely.
bool IsNotFound(NTSTATUS status) {
  return status == STATUS_NOT_FOUND || status == STATUS_OBJECT_NAME_INVALID || status == STATUS_OBJECT_NAME_NOT_FOUND ||
         status == STATUS_OBJECT_PATH_INVALID || status == STATUS_OBJECT_PATH_NOT_FOUND ||
         status == STATUS_OBJECT_PATH_SYNTAX_BAD || status == STATUS_BAD_NETWORK_PATH;
}

// Upper case only; every caller upcases with RtlUpcaseUnicodeChar first, so 'd' passes as 'D'.
bool IsLetter(char16_t c) { return c >= u'A' && c <= u'Z'; }

// A null string gives an empty view instead of a dereference.
std::u16string_view View(const UNICODE_STRING* s) { return s ? StringView(*s) : std::u16string_view(); }

// Room for one extra character beyond the text. For example, "\DosDevices\D:" has 14 characters,
// giving a length of 28 and a maximum of 30 bytes.
NTSTATUS NewString(UNICODE_STRING** result, std::u16string_view text) {
  const auto bytes = static_cast<std::uint16_t>(text.size() * 2);
  return KsCreateString(result, text.data(), bytes, static_cast<std::uint16_t>(bytes + 2));
}

// ---- Names ------------------------------------------------------------------------------------------

std::u16string LetterLink(char16_t letter) { return std::u16string(u"\\DosDevices\\") + letter + u':'; }

// Always 8 upper-case digits, filled from the least significant end: 0x3E7 gives "000003E7".
std::string Hex8(std::uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) text[i] = kDigits[value & 0xF];
  return text;
}

// "\Sessions\0\DosDevices\HHHHHHHH-LLLLLLLL\X:" for the logon session of the caller.
std::u16string SessionLink(std::uint64_t logonId, char16_t letter) {
  // High and low halves of the logon id. Id 0x3E7 gives the folder "00000000-000003E7", so letter
  // D becomes "\Sessions\0\DosDevices\00000000-000003E7\D:".
  const std::string folder = Hex8(static_cast<std::uint32_t>(logonId >> 32)) + "-" +
                             Hex8(static_cast<std::uint32_t>(logonId));
  return u"\\Sessions\\0\\DosDevices\\" + Utf8ToUtf16(folder) + u"\\" + letter + u":";
}

// Identity of the requesting thread as used by the owner check, SessionLink and LinkRequest.
struct Caller {
  std::vector<std::uint8_t> sid;
  std::uint64_t logonId = 0;
  std::uint32_t processSession = 0;
};

// The calling thread's effective token (impersonation, else primary) and its process's session.
Caller CurrentCaller() {
  Caller caller;
  // The effective token, so a thread that impersonates is judged as the impersonated user.
  TOKEN* token = PsReferenceEffectiveToken(PsGetCurrentThread());
  caller.sid = token->user.ToBytes();
  caller.logonId = token->authenticationId.Value();
  ObDereferenceObject(token);
  // The session id comes from the process's primary token even while the thread impersonates.
  TOKEN* primary = PsReferencePrimaryToken(PsGetCurrentProcess());
  caller.processSession = primary->sessionId;
  ObDereferenceObject(primary);
  return caller;
}

// Length of a binary SID: 8 bytes of head and 4 per sub-authority.
std::size_t SidLength(const void* sid) { return 8 + 4 * static_cast<const std::uint8_t*>(sid)[1]; }

// A volume without a recorded owner never matches. Lengths are compared first, so memcmp stays
// inside both buffers.
bool SameSid(const void* recorded, const std::vector<std::uint8_t>& sid) {
  return recorded && SidLength(recorded) == sid.size() && std::memcmp(recorded, sid.data(), sid.size()) == 0;
}

// The copy is made before the old SID is released, so an allocation failure keeps the previous
// owner.
NTSTATUS RecordOwner(VOLUME* volume, const std::vector<std::uint8_t>& sid) {
  void* copy = KsAllocate(sid.size(), kLettersTag);
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, sid.data(), sid.size());
  KsRelease(&volume->ownerSid);
  volume->ownerSid = copy;
  return STATUS_SUCCESS;
}

// SHA-512 over the digest of the name (the suggested link, else the device name) and the
// digest of the control device's name.
NTSTATUS MakeUniqueId(VOLUME* volume) {
  // The suggested link name, once MakeSuggestedLinkName has run; otherwise the device name.
  const std::u16string_view name = volume->suggestedLinkName ? View(volume->suggestedLinkName) : View(volume->deviceName);
  std::uint8_t both[2 * KS_SHA512_DIGEST_SIZE];
  // Hashes the UTF-16 bytes, e.g. 28 bytes for "\DosDevices\D:", into the first half of `both`.
  NTSTATUS status = KsSha512(name.data(), name.size() * 2, both);
  if (!NT_SUCCESS(status)) return status;
  // The second half is the control device name digest. The 128 bytes are then hashed again, so one
  // letter under one control device always gives the same unique id.
  std::memcpy(both + KS_SHA512_DIGEST_SIZE, Letters().controlNameDigest, KS_SHA512_DIGEST_SIZE);
  // AssignBare relies on this: the id depends only on the letter, so the database value of the
  // letter already names this volume once written.
  return KsSha512(both, sizeof both, volume->uniqueId);
}

// The suggested link name of the letter; kept when it is already that name, because the
// volume's device answers queries from it.
NTSTATUS MakeSuggestedLinkName(VOLUME* volume, char16_t letter) {
  // Looks for a link name equal to the letter's global link name.
  const std::u16string link = LetterLink(letter);
  // Keeps the existing string object when the name is unchanged.
  if (volume->suggestedLinkName && View(volume->suggestedLinkName) == link) return STATUS_SUCCESS;
  UNICODE_STRING* name = nullptr;
  const NTSTATUS status = NewString(&name, link);
  if (!NT_SUCCESS(status)) return status;
  // The new name is installed before the old one is released, so suggestedLinkName never points to
  // freed memory.
  UNICODE_STRING* old = volume->suggestedLinkName;
  volume->suggestedLinkName = name;
  KsReleaseString(&old);
  return STATUS_SUCCESS;
}

// ---- Links ------------------------------------------------------------------------------------------------

NTSTATUS CreateLink(std::u16string_view link, std::u16string_view target) {
  // Builds counted strings over the views without copying; the views must outlive the call.
  UNICODE_STRING linkName = UnicodeStringOver(link);
  UNICODE_STRING targetName = UnicodeStringOver(target);
  return IoCreateSymbolicLink(&linkName, &targetName);
}

NTSTATUS DeleteLink(std::u16string_view link) {
  UNICODE_STRING linkName = UnicodeStringOver(link);
  return IoDeleteSymbolicLink(&linkName);
}

// Compares case-insensitively; a failed query counts as not pointing to the device.
bool LinkPointsTo(std::u16string_view link, std::u16string_view deviceName) {
  std::u16string target;
  return NT_SUCCESS(ObQuerySymbolicLinkTarget(link, &target)) && EqualsIgnoreCase(target, deviceName);
}

// ---- Mount manager ------------------------------------------------------------------------------------

// Sends one request to the mount manager. With a reply wanted, an overflowing reply is
// asked again with the size it reports; without one the outcome does not count.
NTSTATUS MountMgrRequest(std::uint32_t code, const std::vector<std::uint8_t>& input, std::vector<std::uint8_t>* reply) {
  // Each request opens the mount manager anew and releases it before returning.
  UNICODE_STRING name = UnicodeStringOver(kMountPointManagerName);
  FILE_OBJECT* file = nullptr;
  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status = KsGetDeviceByName(&name, FILE_READ_DATA | FILE_WRITE_DATA, &file, &device);
  // When no reply is wanted, failing to reach the mount manager is swallowed as success.
  if (!NT_SUCCESS(status)) return reply ? status : STATUS_SUCCESS;
  std::vector<std::uint8_t> output(kMountMgrReplySize);
  std::uint64_t information = 0;
  status = KsDeviceControl(device, code, input.data(), static_cast<std::uint32_t>(input.size()), output.data(),
                           static_cast<std::uint32_t>(output.size()), &information);
  if (reply && status == STATUS_BUFFER_OVERFLOW) {
    // On overflow the first 4 bytes of the short reply hold the size needed; fewer than 4 bytes
    // returned gives 0.
    const std::uint32_t needed = information >= 4 ? le::Get32(output.data()) : 0;
    // A reported 200 gives a 4096-byte buffer; a reported 10000 gives 10000.
    output.assign(needed > kMountMgrLargeReplySize ? needed : kMountMgrLargeReplySize, 0);
    status = KsDeviceControl(device, code, input.data(), static_cast<std::uint32_t>(input.size()), output.data(),
                             static_cast<std::uint32_t>(output.size()), &information);
  }
  // Released on every path that got this far, whether or not a reply is wanted.
  ObDereferenceObject(file);
  if (!reply) return STATUS_SUCCESS;
  // The reply vector is filled only on success, trimmed to the bytes the mount manager returned.
  if (NT_SUCCESS(status)) {
    output.resize(information);
    *reply = std::move(output);
  }
  return status;
}

// Copies the whole uniqueId array for use in mount manager records.
std::vector<std::uint8_t> UniqueIdOf(const VOLUME* volume) {
  return std::vector<std::uint8_t>(volume->uniqueId, volume->uniqueId + sizeof volume->uniqueId);
}

// ---- The mount manager's database -----------------------------------------------------------------------

NTSTATUS OpenDatabase(HANDLE* key, ACCESS_MASK access) {
  // A kernel handle with a case-insensitive name.
  UNICODE_STRING name = UnicodeStringOver(kMountedDevicesKey);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwOpenKey(key, access, &attributes);
}

// Written by key path, not through an open handle.
NTSTATUS WriteDatabaseValue(std::u16string_view valueName, const std::uint8_t* data) {
  UNICODE_STRING keyName = UnicodeStringOver(kMountedDevicesKey);
  UNICODE_STRING value = UnicodeStringOver(valueName);
  return KsRegWriteBinary64(nullptr, &keyName, &value, data);
}

NTSTATUS DeleteDatabaseValue(std::u16string_view valueName) {
  HANDLE key = nullptr;
  NTSTATUS status = OpenDatabase(&key, KEY_SET_VALUE);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING value = UnicodeStringOver(valueName);
  status = KsRegDeleteValue(key, &value);
  KsCloseHandle(&key);
  return status;
}

// The 64-byte value the database holds under this name, if any.
bool ReadDatabaseValue(std::u16string_view valueName, std::uint8_t data[KS_REG_BINARY64_LENGTH]) {
  HANDLE key = nullptr;
  // A database that cannot be opened reads as "no value", so Rollback would then delete instead of
  // restoring.
  if (!NT_SUCCESS(OpenDatabase(&key, KEY_QUERY_VALUE))) return false;
  UNICODE_STRING value = UnicodeStringOver(valueName);
  // Only a REG_BINARY value of exactly KS_REG_BINARY64_LENGTH bytes counts as present.
  const NTSTATUS status = KsRegReadTypedValue(key, &value, REG_BINARY, data, KS_REG_BINARY64_LENGTH);
  KsCloseHandle(&key);
  return NT_SUCCESS(status);
}

// Deletes every 64-byte binary value equal to the unique id.
NTSTATUS PurgeDatabase(const std::uint8_t* uniqueId) {
  HANDLE key = nullptr;
  NTSTATUS status = OpenDatabase(&key, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!NT_SUCCESS(status)) return status;
  // The predicate matches binary values of that exact length whose bytes equal the id passed as
  // context.
  status = KsRegDeleteValuesIf(key, [](void* context, const KS_REG_VALUE* value, bool*) {
    return value->Type == REG_BINARY && value->Length == KS_REG_BINARY64_LENGTH && value->Data &&
           std::memcmp(value->Data, context, KS_REG_BINARY64_LENGTH) == 0;
  }, const_cast<std::uint8_t*>(uniqueId));
  KsCloseHandle(&key);
  return status;
}

// ---- Assign --------------------------------------------------------------------------------------------

struct Assignment {
  // Parameters of one assignment, passed from AssignLettersLocked to AssignBare and Record.
  VOLUME* volume;
  char16_t letter;
  // Caller-owned; count already checked to be at most 26, and each letter valid after upcasing.
  const char16_t* additionalLetters;
  std::uint8_t additionalCount;
  bool sessionOnly;
  std::uint32_t sessionId;
  std::uint64_t logonId;
  // Points to a local of AssignLettersLocked and is valid only during the assignment.
  const Caller* caller;
};

// What a failed assignment has to undo.
struct Undo {
  std::u16string globalLink;    // made by the engine
  std::u16string databaseName;  // the letter's database value, changed by the engine
  bool hadDatabaseValue = false;  // the value before, put back on failure
  std::uint8_t previousValue[KS_REG_BINARY64_LENGTH] = {};
};

// Deletes the link first, then restores the letter's database value or deletes it if there was
// none before. An empty database name means nothing was changed.
void Rollback(const Undo& undo) {
  if (!undo.globalLink.empty()) DeleteLink(undo.globalLink);
  if (undo.databaseName.empty()) return;
  if (undo.hadDatabaseValue) WriteDatabaseValue(undo.databaseName, undo.previousValue);
  else DeleteDatabaseValue(undo.databaseName);
}

// Stores the assignment in the volume once the links exist; nothing here creates or deletes links.
NTSTATUS Record(const Assignment& a, std::u16string_view link) {
  VOLUME* volume = a.volume;
  // Asks for termination notification of the logon session before anything is stored, so
  // LogonSessionTerminated will hear when it ends. On failure the volume is left unchanged.
  if (a.sessionOnly) {
    LUID logon = LUID::From(a.logonId);
    const NTSTATUS status = SeMarkLogonSessionForTerminationNotification(&logon);
    if (!NT_SUCCESS(status)) return status;
  }
  UNICODE_STRING* linkName = nullptr;
  const NTSTATUS status = NewString(&linkName, link);
  if (!NT_SUCCESS(status)) return status;
  // The previous link name string is released and replaced.
  KsReleaseString(&volume->linkName);
  volume->linkName = linkName;
  volume->letter = a.letter;
  volume->sessionOnly = a.sessionOnly ? 1 : 0;
  volume->sessionId = a.sessionId;
  volume->additionalLetterCount = a.additionalCount;
  for (std::uint8_t i = 0; i < a.additionalCount; ++i) {
    // Additional letters are stored upper-cased.
    volume->additionalLetters[i] = RtlUpcaseUnicodeChar(a.additionalLetters[i]);
  }
  if (a.sessionOnly) volume->logonId = a.logonId;
  // VS_HAS_LETTER is set only after every field is written, then listeners get the letters event.
  volume->state.fetch_or(VS_HAS_LETTER);
  VolumeNotify(volume, ENGINE_EVENT_LETTERS, true);
  return STATUS_SUCCESS;
}

// Deletes the global link until nothing is left of it; a not-found status ends it well.
NTSTATUS DeleteGlobalLinkCompletely(std::u16string_view link) {
  // Each successful deletion removes one instance of the link. The loop ends on the first failure:
  // not-found counts as success, and any other status is returned.
  for (;;) {
    const NTSTATUS status = DeleteLink(link);
    if (!NT_SUCCESS(status)) return IsNotFound(status) ? STATUS_SUCCESS : status;
  }
}

// Makes the links and database entries of one assignment; runs under the letters lock.
NTSTATUS AssignBare(const Assignment& a) {
  VOLUME* volume = a.volume;
  // The suggested link name and unique id are needed by every database and mount manager step
  // below.
  NTSTATUS status = MakeSuggestedLinkName(volume, a.letter);
  if (NT_SUCCESS(status)) status = MakeUniqueId(volume);
  if (!NT_SUCCESS(status)) return status;
  const std::u16string suggested(View(volume->suggestedLinkName));
  const std::u16string_view deviceName = View(volume->deviceName);
  const std::vector<std::uint8_t> uniqueId = UniqueIdOf(volume);

  // The unique id follows from the letter, so the database value of a volume that holds
  // the letter already goes in the next step; a failed assignment puts it back.
  Undo undo;
  undo.databaseName = suggested;
  // The existing value is read before it is changed, so Rollback can put it back.
  undo.hadDatabaseValue = ReadDatabaseValue(suggested, undo.previousValue);
  if (!a.sessionOnly) {
    // Global letter: old database entries of this unique id are dropped and the letter's value is
    // written, so the arrival notification gives the volume this letter.
    MountMgrRequest(IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY, MakeMountMgrMountPoint({u"", uniqueId, u""}), nullptr);
    WriteDatabaseValue(suggested, volume->uniqueId);
  } else {
    // Session-only letter: every database value naming this volume's id is deleted instead.
    PurgeDatabase(volume->uniqueId);
  }
  std::vector<std::uint8_t> arrivalReply;
  // The arrival notification is the only mount manager request here whose result counts.
  status = MountMgrRequest(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, MakeMountMgrTargetName(deviceName), &arrivalReply);
  if (NT_SUCCESS(status) && a.sessionOnly) {
    // The letter's value is taken out again for a session-only letter; a missing value is fine.
    status = DeleteDatabaseValue(suggested);
    if (IsNotFound(status)) status = STATUS_SUCCESS;
    // The global link made here is noted in Undo so a later failure deletes it.
    if (NT_SUCCESS(status) && NT_SUCCESS(CreateLink(suggested, deviceName))) undo.globalLink = suggested;
  }
  // In both cases the global link must now lead to this device. Otherwise another volume holds the
  // letter and the assignment fails with a collision.
  if (NT_SUCCESS(status) && !LinkPointsTo(suggested, deviceName)) status = STATUS_OBJECT_NAME_COLLISION;
  std::u16string recorded = suggested;
  bool sessionLinkMade = false;
  if (NT_SUCCESS(status) && a.sessionOnly) {
    // The global link was only a check. Once it is fully gone, Undo no longer deletes it.
    status = DeleteGlobalLinkCompletely(suggested);
    if (NT_SUCCESS(status)) undo.globalLink.clear();
    // Built from the calling thread's logon id; LinkRequest ensures it equals the requested one
    // for session-only letters.
    recorded = SessionLink(a.caller->logonId, a.letter);
    // Checked against the 256-byte limit; for example, the 43-character name for D: is 86 bytes.
    if (NT_SUCCESS(status) && recorded.size() * 2 > kMaximumSessionLinkBytes) status = STATUS_NAME_TOO_LONG;
    if (NT_SUCCESS(status)) status = CreateLink(recorded, deviceName);
    sessionLinkMade = NT_SUCCESS(status);
  }
  if (NT_SUCCESS(status)) {
    status = Record(a, recorded);
    // Undo does not track the session link, so it is deleted here when Record fails.
    if (!NT_SUCCESS(status) && sessionLinkMade) DeleteLink(recorded);
  }
  if (!NT_SUCCESS(status)) Rollback(undo);
  return status;
}

// ---- Remove ----------------------------------------------------------------------------------------------

void ForgetLetter(VOLUME* volume, bool takeMutex) {
  // Only the link name and the flag are cleared; the letter and session fields stay in the volume.
  KsReleaseString(&volume->linkName);
  volume->state.fetch_and(~VS_HAS_LETTER);
  VolumeNotify(volume, ENGINE_EVENT_LETTERS, takeMutex);
}

// Takes away the volume's links and database values; the caller holds the letters lock.
NTSTATUS RemoveBare(VOLUME* volume) {
  if (volume->sessionOnly) {
    // A session-only letter needs its recorded link name to delete the link; without it nothing is
    // removed.
    if (!volume->linkName) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = DeleteLink(View(volume->linkName));
    // A link already gone counts as removed; other failures return before the database purge.
    if (!NT_SUCCESS(status) && !IsNotFound(status)) return status;
  } else if (volume->suggestedLinkName) {
    // Global letter: the mount manager deletes its mount points by the suggested link name; the
    // outcome does not count.
    MountMgrRequest(IOCTL_MOUNTMGR_DELETE_POINTS, MakeMountMgrMountPoint({std::u16string(View(volume->suggestedLinkName)), {}, u""}),
                    nullptr);
  } else {
    // No suggested name: the recorded link is deleted directly, then mount points are deleted by
    // unique id and device name.
    if (volume->linkName) DeleteLink(View(volume->linkName));
    MountMgrRequest(IOCTL_MOUNTMGR_DELETE_POINTS,
                    MakeMountMgrMountPoint({u"", UniqueIdOf(volume), std::u16string(View(volume->deviceName))}), nullptr);
  }
  // Reached on every path that did not return early, purging values of this unique id.
  PurgeDatabase(volume->uniqueId);
  return STATUS_SUCCESS;
}

// ---- Logon sessions ----------------------------------------------------------------------------------

NTSTATUS LogonSessionTerminated(LUID* logonId) { return DropSessionLetters(logonId->Value()); }

// Everything of the assignment that runs under the letters lock.
NTSTATUS AssignLettersLocked(VOLUME* volume, std::int32_t, char16_t letter, const char16_t* additionalLetters,
                             std::uint8_t additionalCount, bool sessionOnly, std::uint32_t sessionId,
                             std::uint64_t logonId, bool fromUserMode) {
  // Upcased before the check, so 'd' and 'D' both give D.
  letter = RtlUpcaseUnicodeChar(letter);
  if (!IsLetter(letter)) return STATUS_OBJECT_NAME_INVALID;
  // Only 26 additional letters exist to be read or stored.
  if (additionalCount > kMaximumAdditionalLetters || (additionalCount && !additionalLetters)) {
    // Also rejects a positive count with no array.
    return STATUS_INVALID_PARAMETER;
  }
  // Every additional letter must be a letter after upcasing; Record stores them upcased.
  for (std::uint8_t i = 0; i < additionalCount; ++i) {
    if (!IsLetter(RtlUpcaseUnicodeChar(additionalLetters[i]))) return STATUS_OBJECT_NAME_INVALID;
  }
  // A session-only letter needs a logon session to be recorded and notified of.
  if (sessionOnly && logonId == 0) return STATUS_INVALID_PARAMETER;
  // Emulated disks take their letters per partition from the bus's volumes, which this
  // engine does not attach yet.
  if (volume->state.load() & VS_DISK) return STATUS_NOT_IMPLEMENTED;
  // The lock is taken after the checks that need no shared state. The "has a letter" check and the
  // assignment then run as one step.
  LettersLock lock;
  if (volume->state.load() & VS_HAS_LETTER) return STATUS_TOO_MANY_LINKS;
  // The calling thread's identity; its SID becomes the owner and its logon id names the session
  // folder.
  const Caller caller = CurrentCaller();
  if (sessionOnly) {
    // The owner check applies only to user-mode requests on a volume that has a recorded
    // session-only letter. The recorded owner SID must then equal the caller's.
    if (volume->sessionOnly && volume->letter != 0 && fromUserMode && !SameSid(volume->ownerSid, caller.sid)) {
      return STATUS_ACCESS_DENIED;
    }
    // The owner is recorded before AssignBare and stays recorded if AssignBare then fails.
    const NTSTATUS status = RecordOwner(volume, caller.sid);
    if (!NT_SUCCESS(status)) return status;
  }
  // Holds the address of the local caller, valid for the duration of AssignBare.
  const Assignment assignment{volume, letter, additionalLetters, additionalCount, sessionOnly, sessionId, logonId, &caller};
  return AssignBare(assignment);
}

}  // namespace

// Must run before any letter operation: it initializes the mutex and the digest used by every
// unique id.
NTSTATUS LettersStart(DEVICE_OBJECT* controlDevice) {
  LettersState& state = Letters();
  KeInitializeMutex(&state.mutex);
  UNICODE_STRING* name = nullptr;
  NTSTATUS status = KsQueryObjectName(controlDevice, &name);
  if (!NT_SUCCESS(status)) return status;
  // Hashes the name's Length bytes of UTF-16 text.
  status = KsSha512(name->Buffer, name->Length, state.controlNameDigest);
  KsReleaseString(&name);
  if (!NT_SUCCESS(status)) return status;
  status = SeRegisterLogonSessionTerminatedRoutine(LogonSessionTerminated);
  // A failed registration is returned, but the mutex and digest stay set up.
  state.routineRegistered = NT_SUCCESS(status);
  return status;
}

// Unregisters only when LettersStart registered.
void LettersStop() {
  LettersState& state = Letters();
  if (state.routineRegistered) SeUnregisterLogonSessionTerminatedRoutine(LogonSessionTerminated);
  state.routineRegistered = false;
}

// Compression of the volume root runs only after a successful assignment, at most once per request
// flag.
NTSTATUS AssignLetters(VOLUME* volume, std::int32_t partition, char16_t letter, const char16_t* additionalLetters,
                       std::uint8_t additionalCount, bool sessionOnly, std::uint32_t sessionId, std::uint64_t logonId,
                       bool fromUserMode) {
  const NTSTATUS status = AssignLettersLocked(volume, partition, letter, additionalLetters, additionalCount,
                                              sessionOnly, sessionId, logonId, fromUserMode);
  // The file system is mounted now that the letter exists; the compression asked for at
  // creation is applied outside the letters lock, and its result does not count.
  if (NT_SUCCESS(status) && volume->compressRootWhenMounted.exchange(false)) CompressVolumeRoot(volume);
  // The assignment's status; the compression result never changes it.
  return status;
}

// The disk check comes before the lock, as in AssignLettersLocked.
NTSTATUS RemoveLetters(VOLUME* volume, std::int32_t) {
  if (volume->state.load() & VS_DISK) return STATUS_NOT_IMPLEMENTED;
  LettersLock lock;
  const NTSTATUS status = RemoveBare(volume);
  // The letter is forgotten only when RemoveBare succeeds, so a failed link deletion keeps
  // VS_HAS_LETTER and the link name.
  if (NT_SUCCESS(status)) ForgetLetter(volume, true);
  return status;
}

// Walks every volume; each is handled under the letters lock in turn, never all at once.
NTSTATUS DropSessionLetters(std::uint64_t logonId) {
  // The volumes are taken from a snapshot of the table and referenced: removing a letter
  // unmounts its file system, whose last writes reach the volume, so no engine lock is
  // held meanwhile.
  const std::uint32_t capacity = VolumeCount() + 16;
  // The 16 extra slots leave room for volumes created between counting and enumerating.
  std::vector<std::uint64_t> handles(capacity);
  const std::uint32_t count = VolumeEnumerate(handles.data(), capacity);
  // A count above the capacity is cut to the capacity: 3 volumes give a capacity of 19, and a
  // reported 25 keeps 19 handles.
  handles.resize(count < capacity ? count : capacity);
  for (const std::uint64_t masked : handles) {
    // A handle whose volume is gone validates to null and is skipped.
    VOLUME* volume = VolumeValidate(VolumeUnmask(masked));
    if (!volume) continue;
    {
      LettersLock lock;
      // Rechecked under the lock because the letter may have been removed since the snapshot.
      const bool matches = volume->sessionOnly && (volume->state.load() & VS_HAS_LETTER) && volume->logonId == logonId &&
                           !(volume->state.load() & VS_DISK);
      if (matches && NT_SUCCESS(RemoveBare(volume))) ForgetLetter(volume, true);
    }
    // An unmounted volume that waited for its letter to go is removed now: nobody of
    // that logon session is left to delete the letter.
    VolumeRemoveIfPending(volume);
    // Releases the reference taken by VolumeValidate.
    VolumeRelease(volume);
  }
  return STATUS_SUCCESS;
}

// Input layout, little-endian: letter at 0, logon id at 2, session-only byte at 10, operation at
// 11, volume handle at 15, partition at 23, additional count at 27, and 16-bit additional letters
// from 28. Twenty-six letters end at byte 80.
NTSTATUS LinkRequest(std::uint8_t* buffer, std::uint32_t inputLength, KPROCESSOR_MODE requestorMode) {
  // The input must be exactly 80 bytes, whatever the additional count.
  if (inputLength != VV_LINK_INPUT_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  if (!buffer) return STATUS_INVALID_USER_BUFFER;
  const char16_t letter = static_cast<char16_t>(le::Get16(buffer + 0));
  const std::uint64_t logonId = le::Get64(buffer + 2);
  const bool sessionOnly = buffer[10] != 0;
  const std::uint32_t operation = le::Get32(buffer + 11);
  const auto partition = static_cast<std::int32_t>(le::Get32(buffer + 23));
  const std::uint8_t additionalCount = buffer[27];
  // Operation 1 assigns, 2 removes and 3 drops a logon session's letters.
  if (operation != 1 && operation != 2 && operation != 3) return STATUS_INVALID_DEVICE_REQUEST;
  VolumeReference volume;
  // Only operation 3 runs without a volume; it names the session by logon id alone.
  if (operation != 3) {
    const NTSTATUS status = volume.Take(buffer + 15);
    if (!NT_SUCCESS(status)) return status;
  }
  const Caller caller = CurrentCaller();
  NTSTATUS status = STATUS_SUCCESS;
  // Session-only assignment and session drop are allowed only for the caller's own logon session.
  if (((operation == 1 && sessionOnly) || operation == 3) && logonId != caller.logonId) {
    status = STATUS_ACCESS_DENIED;
  } else if (operation == 1) {
    // A first check outside the lock; AssignLettersLocked repeats it under the lock.
    if (volume->state.load() & VS_HAS_LETTER) {
      status = STATUS_TOO_MANY_LINKS;
    } else if (!volume->deviceName && !(volume->state.load() & VS_DISK)) {
      status = STATUS_INVALID_DEVICE_STATE;
    } else {
      char16_t additional[kMaximumAdditionalLetters] = {};
      // Copies at most 26 letters but passes the original count, so a count above 26 is rejected
      // by AssignLettersLocked.
      const std::uint8_t copied = additionalCount < kMaximumAdditionalLetters ? additionalCount : kMaximumAdditionalLetters;
      for (std::uint8_t i = 0; i < copied; ++i) additional[i] = static_cast<char16_t>(le::Get16(buffer + 28 + 2 * i));
      // The session id is the process's own; the owner check applies only to user-mode requestors.
      status = AssignLetters(volume.get(), partition, letter, additional, additionalCount, sessionOnly, caller.processSession,
                             logonId, requestorMode == UserMode);
    }
  } else if (operation == 2) {
    // The volume is removed if pending even when it had no letter to remove, but not after a
    // failed removal.
    if (volume->letter != 0 && (volume->state.load() & VS_HAS_LETTER)) status = RemoveLetters(volume.get(), partition);
    if (NT_SUCCESS(status)) VolumeRemoveIfPending(volume.get());
  } else {
    status = DropSessionLetters(logonId);
  }
  return status;
}
