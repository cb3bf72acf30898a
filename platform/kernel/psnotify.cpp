/*
 * Keeps the registered process-creation routines and a table from process id to a referenced
 * EPROCESS, and turns kernel APC objects into user-mode calls. The host reports each client
 * process through PsNotifyProcessCreated and PsNotifyProcessExited: these update the table under
 * processesLock and run the routines under a shared hold of routinesLock, never while
 * processesLock is held. PsLookupProcessByProcessId answers for the system process directly and
 * otherwise from the table. KeInsertQueueApc hands a user-mode APC to KeInsertUserApc, which
 * reaches the thread's sink, and then runs the APC's kernel routine.
 */
#include "platform/kernel/psnotify.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {

// A ninth registration is refused with STATUS_INVALID_PARAMETER.
constexpr std::size_t kMaxRoutines = 8;

struct NotifyState {
  std::shared_mutex routinesLock;  // shared while routines run, exclusive to change them
  std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> routines;
  std::mutex processesLock;
  std::map<std::uint32_t, EPROCESS*> processes;  // referenced
};

NotifyState& State() {
  // Allocated once and never deleted, so the state stays valid for the rest of the process.
  static NotifyState* state = new NotifyState;
  return *state;
}

void CallRoutines(std::uint32_t parentPid, std::uint32_t pid, bool create) {
  NotifyState& state = State();
  // Notifications may run side by side; a change to the list takes the lock exclusively and waits
  // until every running notification has finished with its routines.
  std::shared_lock guard(state.routinesLock);
  for (const PCREATE_PROCESS_NOTIFY_ROUTINE routine : state.routines) routine(PidToHandle(parentPid), PidToHandle(pid), create);
}

}  // namespace

NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE routine, bool remove) {
  if (!routine) return STATUS_INVALID_PARAMETER;
  NotifyState& state = State();
  std::unique_lock guard(state.routinesLock);
  const auto it = std::find(state.routines.begin(), state.routines.end(), routine);
  if (remove) {
    if (it == state.routines.end()) return STATUS_PROCEDURE_NOT_FOUND;
    state.routines.erase(it);
    return STATUS_SUCCESS;
  }
  // Registering a routine twice gets the same status as exceeding the limit.
  if (it != state.routines.end() || state.routines.size() >= kMaxRoutines) return STATUS_INVALID_PARAMETER;
  state.routines.push_back(routine);
  return STATUS_SUCCESS;
}

void PsNotifyProcessCreated(EPROCESS* process, std::uint32_t parentPid) {
  NotifyState& state = State();
  {
    std::lock_guard guard(state.processesLock);
    // The table takes its own reference. When an entry already exists under this pid, its
    // reference is dropped and the new process takes its place.
    process->Reference();
    const auto [it, inserted] = state.processes.emplace(process->pid, process);
    if (!inserted) {
      it->second->Dereference();
      it->second = process;
    }
  }
  // Routines run after processesLock is released, so a routine can call PsLookupProcessByProcessId
  // for this pid without blocking on that lock.
  CallRoutines(parentPid, process->pid, true);
}

void PsNotifyProcessExited(EPROCESS* process) {
  // Routines run before the entry is removed, so during the exit notification a lookup still finds
  // the process. The parent id is passed as 0.
  CallRoutines(0, process->pid, false);
  NotifyState& state = State();
  std::lock_guard guard(state.processesLock);
  const auto it = state.processes.find(process->pid);
  // Only the same object is removed; a process registered later under the same pid keeps its
  // entry.
  if (it == state.processes.end() || it->second != process) return;
  state.processes.erase(it);
  process->Dereference();
}

NTSTATUS PsLookupProcessByProcessId(HANDLE processId, EPROCESS** process) {
  if (!process) return STATUS_INVALID_PARAMETER;
  *process = nullptr;
  // The handle's integer value is the pid; for example, PidToHandle(1234) gives back 1234.
  const auto pid = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(processId));
  // The system process is not in the table, so it is checked first.
  if (pid == PsInitialSystemProcess()->pid) {
    PsInitialSystemProcess()->Reference();
    *process = PsInitialSystemProcess();
    return STATUS_SUCCESS;
  }
  NotifyState& state = State();
  std::lock_guard guard(state.processesLock);
  const auto it = state.processes.find(pid);
  // An unknown pid leaves *process null.
  if (it == state.processes.end()) return STATUS_INVALID_PARAMETER;
  it->second->Reference();
  *process = it->second;
  return STATUS_SUCCESS;
}

void KeInitializeApc(KAPC* apc, ETHREAD* thread, KAPC_ENVIRONMENT, KKERNEL_ROUTINE kernelRoutine,
                     KRUNDOWN_ROUTINE rundownRoutine, void* normalRoutine, KPROCESSOR_MODE mode, void* normalContext) {
  *apc = KAPC{};
  // The environment argument is ignored, and Inserted starts false because the whole APC is reset
  // first.
  apc->Thread = thread;
  apc->KernelRoutine = kernelRoutine;
  apc->RundownRoutine = rundownRoutine;
  apc->NormalRoutine = normalRoutine;
  apc->NormalContext = normalContext;
  apc->ApcMode = mode;
}

bool KeInsertQueueApc(KAPC* apc, void* systemArgument1, void* systemArgument2, std::int32_t) {
  // Only a user-mode APC that is not yet inserted is taken; a kernel-mode APC always gets false.
  if (!apc || !apc->Thread || apc->Inserted || apc->ApcMode != UserMode) return false;
  const UserApc call{apc->NormalRoutine, apc->NormalContext, systemArgument1, systemArgument2};
  // When the sink refuses, Inserted stays false and the kernel routine does not run, so the caller
  // still owns the APC.
  if (!NT_SUCCESS(KeInsertUserApc(apc->Thread, call))) return false;
  apc->Inserted = true;
  // The call now belongs to the thread's side; the kernel routine sees it delivered.
  void* normalRoutine = apc->NormalRoutine;
  // The kernel routine gets pointers to copies. The call was already queued with the original
  // values, so its changes do not reach delivery. The APC may be freed inside it and is not
  // touched afterwards.
  void* normalContext = apc->NormalContext;
  void* argument1 = systemArgument1;
  void* argument2 = systemArgument2;
  if (apc->KernelRoutine) apc->KernelRoutine(apc, &normalRoutine, &normalContext, &argument1, &argument2);
  return true;
}
