// Process-creation notification, the process table behind PsLookupProcessByProcessId,
// and asynchronous procedure call objects.
#pragma once

#include <cstdint>

#include "platform/kernel/ps.h"

using PCREATE_PROCESS_NOTIFY_ROUTINE = void (*)(HANDLE parentId, HANDLE processId, bool create);

// Adds (remove = false) or removes a routine; at most 8 routines. Removing a routine that
// is not registered gives STATUS_PROCEDURE_NOT_FOUND. Once removal returns, the routine
// is not called again.
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE routine, bool remove);

// Called by the host: a client process appeared (its routines run in the calling thread)
// or ended. The process is known to PsLookupProcessByProcessId between the two calls.
void PsNotifyProcessCreated(EPROCESS* process, std::uint32_t parentPid);
void PsNotifyProcessExited(EPROCESS* process);
// The process with this id, referenced; the system process has id 4.
NTSTATUS PsLookupProcessByProcessId(HANDLE processId, EPROCESS** process);

inline HANDLE PidToHandle(std::uint32_t pid) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(pid)); }

// ---- Asynchronous procedure calls --------------------------------------------------------

struct KAPC;
using KKERNEL_ROUTINE = void (*)(KAPC* apc, void** normalRoutine, void** normalContext, void** systemArgument1,
                                 void** systemArgument2);
using KRUNDOWN_ROUTINE = void (*)(KAPC* apc);

enum KAPC_ENVIRONMENT : std::uint8_t { OriginalApcEnvironment = 0, AttachedApcEnvironment = 1, CurrentApcEnvironment = 2 };

struct KAPC {
  ETHREAD* Thread = nullptr;
  KKERNEL_ROUTINE KernelRoutine = nullptr;
  KRUNDOWN_ROUTINE RundownRoutine = nullptr;
  void* NormalRoutine = nullptr;
  void* NormalContext = nullptr;
  KPROCESSOR_MODE ApcMode = KernelMode;
  bool Inserted = false;
};

void KeInitializeApc(KAPC* apc, ETHREAD* thread, KAPC_ENVIRONMENT environment, KKERNEL_ROUTINE kernelRoutine,
                     KRUNDOWN_ROUTINE rundownRoutine, void* normalRoutine, KPROCESSOR_MODE mode, void* normalContext);
// Queues a user-mode APC to its thread (through the thread's user APC sink). When the
// call has been handed over, the kernel routine runs (it may free the APC); returns false
// when the thread cannot take it, and then the APC is left to the caller.
bool KeInsertQueueApc(KAPC* apc, void* systemArgument1, void* systemArgument2, std::int32_t priorityBoost);
