/*
 * Builds security identifiers and tokens, and the process and thread objects that carry them. Each
 * process owns a user handle table and a reference on its primary token, and each thread
 * references its process and any impersonation token. The current thread sits in a thread-local.
 * Threads from PsCreateSystemThread set it themselves, and any other thread gets a system-process
 * thread object on first use, which ends when the thread exits.
 */
#include "platform/kernel/ps.h"

#include <charconv>
#include <thread>

#include "platform/kernel/dispatcher.h"

// ---- SIDs ----------------------------------------------------------------------------

std::string SID::ToString() const {
  // SID{5, {32, 544}} becomes "S-1-5-32-544".
  std::string text = "S-1-" + std::to_string(authority);
  for (const std::uint32_t sub : subAuthorities) text += "-" + std::to_string(sub);
  return text;
}

std::vector<std::uint8_t> SID::ToBytes() const {
  // Revision 1, sub-authority count, a six-byte authority most significant first, then each
  // sub-authority least significant first: SID{5, {18}} gives 01 01 00 00 00 00 00 05 12 00 00 00.
  std::vector<std::uint8_t> bytes{1, static_cast<std::uint8_t>(subAuthorities.size())};
  for (int i = 5; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(authority >> (8 * i)));
  for (const std::uint32_t sub : subAuthorities) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(sub >> (8 * i)));
  }
  return bytes;
}

// The first number after "S-1-" is the authority, and up to fifteen more are sub-authorities of 32
// bits each. A sub-authority that is too large fails after the output's authority is set and its
// list cleared.
bool SID::Parse(std::string_view text, SID* sid) {
  if (!text.starts_with("S-1-")) return false;
  text.remove_prefix(4);
  std::vector<std::uint64_t> parts;
  while (!text.empty()) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return false;
    parts.push_back(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (!text.empty()) {
      if (text[0] != '-') return false;
      text.remove_prefix(1);
    }
  }
  if (parts.empty() || parts.size() > 16) return false;
  sid->authority = parts[0];
  sid->subAuthorities.clear();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFF) return false;
    sid->subAuthorities.push_back(static_cast<std::uint32_t>(parts[i]));
  }
  return true;
}

SID SidLocalSystem() { return SID{5, {18}}; }
SID SidAdministrators() { return SID{5, {32, 544}}; }
SID SidUsers() { return SID{5, {32, 545}}; }
SID SidAuthenticatedUsers() { return SID{5, {11}}; }
SID SidEveryone() { return SID{1, {0}}; }
SID SidUnixUser(std::uint32_t uid) { return SID{22, {1, uid}}; }
SID SidUnixGroup(std::uint32_t gid) { return SID{22, {2, gid}}; }

bool TOKEN::HasGroup(const SID& sid) const {
  if (user == sid) return true;
  for (const SID& group : groups) {
    if (group == sid) return true;
  }
  return false;
}

// Created once and never freed; holders take a reference before storing it, as the system process
// does.
TOKEN* SeSystemToken() {
  static TOKEN* token = [] {
    auto* t = new TOKEN;
    t->user = SidLocalSystem();
    t->groups = {SidAdministrators(), SidEveryone(), SidAuthenticatedUsers()};
    t->authenticationId = LUID::From(SYSTEM_LUID);
    return t;
  }();
  return token;
}

// The primary group comes first and gid is not repeated from groups; the caller owns the creation
// reference.
TOKEN* SeCreateUserToken(std::uint32_t uid, std::uint32_t gid, const std::vector<std::uint32_t>& groups,
                         bool administrator, std::uint64_t logonId, std::uint32_t sessionId) {
  auto* token = new TOKEN;
  token->user = SidUnixUser(uid);
  token->groups.push_back(SidUnixGroup(gid));
  for (const std::uint32_t g : groups) {
    if (g != gid) token->groups.push_back(SidUnixGroup(g));
  }
  token->groups.push_back(SidUsers());
  token->groups.push_back(SidEveryone());
  token->groups.push_back(SidAuthenticatedUsers());
  if (administrator) token->groups.push_back(SidAdministrators());
  token->authenticationId = LUID::From(logonId);
  token->sessionId = sessionId;
  token->uid = uid;
  token->gid = gid;
  token->supplementaryGids = groups;
  return token;
}

// ---- Processes and threads -----------------------------------------------------------------

EPROCESS::~EPROCESS() {
  for (auto& entry : handles) entry.second->Dereference();
  if (token) token->Dereference();
}

// The table holds its own reference on the object; values start at nextHandle and step by 4.
NTSTATUS PsInsertUserHandle(EPROCESS* process, KObject* object, HANDLE* handle) {
  if (!process || !object || !handle) return STATUS_INVALID_PARAMETER;
  object->Reference();
  std::lock_guard guard(process->handleLock);
  const std::uint64_t value = process->nextHandle;
  process->nextHandle += 4;
  process->handles.emplace(value, object);
  *handle = reinterpret_cast<HANDLE>(value);
  return STATUS_SUCCESS;
}

NTSTATUS PsCloseUserHandle(EPROCESS* process, HANDLE handle) {
  KObject* object = nullptr;
  {
    std::lock_guard guard(process->handleLock);
    const auto it = process->handles.find(reinterpret_cast<std::uint64_t>(handle));
    if (it == process->handles.end()) return STATUS_INVALID_HANDLE;
    object = it->second;
    process->handles.erase(it);
  }
  // Dropped after the lock is released, so last-reference work never runs with the handle table
  // locked.
  object->Dereference();
  return STATUS_SUCCESS;
}

// In user mode, lookup, type check and reference all happen under the process's handle lock, so a
// concurrent close cannot free the object in between.
NTSTATUS ObReferenceObjectByHandleMode(HANDLE handle, const ObjectType* type, KPROCESSOR_MODE mode, void** object) {
  if (!object) return STATUS_INVALID_PARAMETER;
  *object = nullptr;
  if (mode == KernelMode) {
    return type ? ObReferenceObjectByHandle(handle, *type, object) : ObReferenceObjectByHandleAnyType(handle, object);
  }
  EPROCESS* process = PsGetCurrentProcess();
  KObject* found = nullptr;
  {
    std::lock_guard guard(process->handleLock);
    const auto it = process->handles.find(reinterpret_cast<std::uint64_t>(handle));
    if (it == process->handles.end()) return STATUS_INVALID_HANDLE;
    found = it->second;
    if (type && found->Type() != *type) return STATUS_OBJECT_TYPE_MISMATCH;
    found->Reference();
  }
  *object = found;
  return STATUS_SUCCESS;
}

ETHREAD::~ETHREAD() {
  if (process) process->Dereference();
  if (impersonation) impersonation->Dereference();
}

EPROCESS* PsInitialSystemProcess() {
  static EPROCESS* system = [] {
    auto* p = new EPROCESS;
    p->pid = 4;
    // The process destructor drops its token, so it needs its own reference on the shared system
    // token.
    SeSystemToken()->Reference();
    p->token = SeSystemToken();
    return p;
  }();
  return system;
}

EPROCESS* PsCreateClientProcess(std::uint32_t pid, TOKEN* token) {
  auto* process = new EPROCESS;
  process->pid = pid;
  token->Reference();
  process->token = token;
  return process;
}

namespace {

std::atomic<std::uint64_t> nextThreadId{1};

// The thread holds a reference on its process, and the returned thread carries the creation
// reference.
ETHREAD* NewThreadObject(EPROCESS* process) {
  auto* thread = new ETHREAD;
  process->Reference();
  thread->process = process;
  thread->threadId = nextThreadId.fetch_add(1);
  return thread;
}

// Signals the thread object when the thread ends, then drops the thread's own reference.
void EndThread(ETHREAD* thread) {
  {
    // Setting terminating and signalling under the dispatcher lock means waiters woken by the
    // signal find the flag set.
    std::lock_guard guard(dispatcher::Lock());
    thread->terminating = true;
    dispatcher::SignalLocked(thread);
  }
  thread->Dereference();
}

// Threads that were not made by PsCreateSystemThread get a thread object on first use.
struct CurrentThread {
  ETHREAD* thread = nullptr;
  bool adopted = false;
  // Only adopted threads end their object here; threads from PsCreateSystemThread end it
  // themselves after clearing the pointer.
  ~CurrentThread() {
    if (adopted) EndThread(thread);
  }
};
thread_local CurrentThread current;

struct ThreadExit {
  NTSTATUS status;
};

}  // namespace

ETHREAD* PsGetCurrentThread() {
  if (!current.thread) {
    current.thread = NewThreadObject(PsInitialSystemProcess());
    current.thread->systemThread = true;
    current.adopted = true;
  }
  return current.thread;
}

EPROCESS* PsGetCurrentProcess() { return PsGetCurrentThread()->process; }
EPROCESS* PsGetThreadProcess(ETHREAD* thread) { return thread->process; }
bool PsIsProcess32Bit(EPROCESS* process) { return process->wow64; }
bool PsIsThreadTerminating(ETHREAD* thread) { return thread->terminating.load(); }

void PsMarkThreadTerminating(ETHREAD* thread) { thread->terminating = true; }

std::int32_t KeSetPriorityThread(ETHREAD* thread, std::int32_t priority) {
  const std::int32_t previous = thread->priority;
  thread->priority = priority;
  return previous;
}

NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, KSTART_ROUTINE routine, void* context) {
  if (!threadHandle || !routine) return STATUS_INVALID_PARAMETER;
  ETHREAD* thread = NewThreadObject(PsInitialSystemProcess());
  thread->systemThread = true;
  // The creation reference belongs to the running thread and EndThread drops it; the handle holds
  // its own.
  const NTSTATUS status = ObOpenObjectByPointer(thread, threadHandle);
  if (!NT_SUCCESS(status)) {
    thread->Dereference();
    return status;
  }
  try {
    std::thread([thread, routine, context] {
      current.thread = thread;
      try {
        routine(context);
      } catch (const ThreadExit&) {
      }
      // Cleared before the reference goes, so the thread-local never points at a freed object.
      current.thread = nullptr;
      EndThread(thread);
    }).detach();
  } catch (const std::system_error&) {
    ZwClose(*threadHandle);
    *threadHandle = nullptr;
    thread->Dereference();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

// Unwinds the routine back to the wrapper in PsCreateSystemThread, the only place that catches
// ThreadExit.
void PsTerminateSystemThread(NTSTATUS exitStatus) { throw ThreadExit{exitStatus}; }

void PsSetCurrentThreadClient(EPROCESS* process, TOKEN* impersonation) {
  ETHREAD* thread = PsGetCurrentThread();
  // New references come before old ones are dropped, so passing the current process or token again
  // keeps it alive.
  process->Reference();
  if (thread->process) thread->process->Dereference();
  thread->process = process;
  if (impersonation) impersonation->Reference();
  if (thread->impersonation) thread->impersonation->Dereference();
  thread->impersonation = impersonation;
  thread->systemThread = process == PsInitialSystemProcess();
}

ETHREAD* PsCreateClientThread(EPROCESS* process) { return NewThreadObject(process); }

TOKEN* PsReferencePrimaryToken(EPROCESS* process) {
  process->token->Reference();
  return process->token;
}

// Impersonation wins over the primary token; either way the caller gets a reference to drop.
TOKEN* PsReferenceEffectiveToken(ETHREAD* thread) {
  if (thread->impersonation) {
    thread->impersonation->Reference();
    return thread->impersonation;
  }
  return PsReferencePrimaryToken(thread->process);
}

NTSTATUS KeInsertUserApc(ETHREAD* thread, const UserApc& apc) {
  if (!thread || thread->terminating.load() || !thread->userApcSink) return STATUS_UNSUCCESSFUL;
  return thread->userApcSink(apc) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
