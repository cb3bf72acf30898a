// Processes, threads and security tokens.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel/ke.h"

// Security identifier: revision 1, a 48-bit authority and sub-authorities.
struct SID {
  std::uint64_t authority = 0;
  std::vector<std::uint32_t> subAuthorities;

  bool operator==(const SID& other) const = default;
  // "S-1-5-32-544"
  std::string ToString() const;
  // Binary form (revision, count, authority big-endian, sub-authorities little-endian).
  std::vector<std::uint8_t> ToBytes() const;
  static bool Parse(std::string_view text, SID* sid);
};
SID SidLocalSystem();         // S-1-5-18
SID SidAdministrators();      // S-1-5-32-544
SID SidUsers();               // S-1-5-32-545
SID SidAuthenticatedUsers();  // S-1-5-11
SID SidEveryone();            // S-1-1-0
SID SidUnixUser(std::uint32_t uid);    // S-1-22-1-uid
SID SidUnixGroup(std::uint32_t gid);   // S-1-22-2-gid

struct LUID {
  std::uint32_t LowPart = 0;
  std::int32_t HighPart = 0;
  std::uint64_t Value() const { return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(HighPart)) << 32) | LowPart; }
  static LUID From(std::uint64_t value) {
    return LUID{static_cast<std::uint32_t>(value), static_cast<std::int32_t>(value >> 32)};
  }
  bool operator==(const LUID& other) const = default;
};
constexpr std::uint64_t SYSTEM_LUID = 0x3E7;

// Who a thread acts for: the user, groups, the logon session and the terminal session,
// and the Unix identity the host uses for file access on that user's behalf.
class TOKEN final : public KObject {
 public:
  TOKEN() : KObject(ObjectType::Token) {}
  SID user;
  std::vector<SID> groups;
  LUID authenticationId;  // the logon session
  std::uint32_t sessionId = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> supplementaryGids;

  bool HasGroup(const SID& sid) const;
  bool IsAdministrator() const { return HasGroup(SidAdministrators()); }
  bool IsSystem() const { return user == SidLocalSystem(); }
};
// The token of the system's own threads.
TOKEN* SeSystemToken();
// A token for a Unix user as the host builds it for a client.
TOKEN* SeCreateUserToken(std::uint32_t uid, std::uint32_t gid, const std::vector<std::uint32_t>& groups,
                         bool administrator, std::uint64_t logonId, std::uint32_t sessionId);

class EPROCESS final : public KObject {
 public:
  EPROCESS() : KObject(ObjectType::Process) {}
  ~EPROCESS() override;
  std::uint32_t pid = 0;
  TOKEN* token = nullptr;  // primary token, referenced
  bool wow64 = false;      // every client of this platform is 64-bit
  // The process's own handles (user-mode handles), each holding a reference.
  std::mutex handleLock;
  std::unordered_map<std::uint64_t, KObject*> handles;
  std::uint64_t nextHandle = 4;
};
EPROCESS* PsInitialSystemProcess();
// A process object standing for a client process of the host.
EPROCESS* PsCreateClientProcess(std::uint32_t pid, TOKEN* token);
EPROCESS* PsGetCurrentProcess();
EPROCESS* PsGetThreadProcess(ETHREAD* thread);
bool PsIsProcess32Bit(EPROCESS* process);

// User-mode handles of a process.
NTSTATUS PsInsertUserHandle(EPROCESS* process, KObject* object, HANDLE* handle);
NTSTATUS PsCloseUserHandle(EPROCESS* process, HANDLE handle);
// Resolves a handle as a requestor of the given mode would: kernel handles for kernel
// mode, the current process's handles for user mode. type null accepts any type.
NTSTATUS ObReferenceObjectByHandleMode(HANDLE handle, const ObjectType* type, KPROCESSOR_MODE mode, void** object);

// A queued user-mode asynchronous procedure call; delivered by the process's host side.
struct UserApc {
  void* routine;
  void* context;
  void* argument1;
  void* argument2;
};

class ETHREAD final : public DispatcherObject {
 public:
  ETHREAD() : DispatcherObject(ObjectType::Thread) {}
  ~ETHREAD() override;
  EPROCESS* process = nullptr;   // referenced
  TOKEN* impersonation = nullptr;  // referenced, or null
  std::int32_t priority = 8;
  std::atomic<bool> terminating{false};
  bool systemThread = false;
  std::uint64_t threadId = 0;
  std::condition_variable wakeup;  // waits of this thread sleep here (dispatcher lock)
  // Where user-mode APCs for this thread go; set by whoever serves the client thread.
  std::function<bool(const UserApc&)> userApcSink;
};

// Makes the calling thread act for a client: its thread object is placed in the
// process and impersonates the token (null: the process's token alone).
void PsSetCurrentThreadClient(EPROCESS* process, TOKEN* impersonation);
// A thread object for a client thread that is not the calling thread (for example the
// notification thread of a connected program). Returned referenced.
ETHREAD* PsCreateClientThread(EPROCESS* process);
void PsMarkThreadTerminating(ETHREAD* thread);
// Token the thread acts with: its impersonation token, else its process's primary token.
// Returned referenced.
TOKEN* PsReferenceEffectiveToken(ETHREAD* thread);
TOKEN* PsReferencePrimaryToken(EPROCESS* process);
// Queues a user-mode APC through the thread's sink; fails when the thread is terminating
// or nobody serves it.
NTSTATUS KeInsertUserApc(ETHREAD* thread, const UserApc& apc);
