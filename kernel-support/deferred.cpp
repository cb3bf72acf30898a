/*
 * Wraps kernel deferred execution. Work items and system threads start a routine with its context
 * through a small pool block, timers take relative milliseconds, and user-mode APCs carry a block
 * that is freed once the APC is delivered. One pair of process creation and exit handlers sits
 * behind a single process notify routine, and the arrival of a device interface can be awaited.
 * The handler state is shared between the setters, which serialize on its mutex, and the notify
 * callback, which reads the atomic slots without the mutex.
 */
#include <atomic>
#include <mutex>

#include "kernel-support/ks_queue.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/psnotify.h"

namespace {

constexpr std::uint32_t kBlockTag = PoolTag("X   ");
constexpr std::uint32_t kApcTag = PoolTag("Xapc");
constexpr std::uint32_t kApcContextTag = PoolTag("Xacc");
constexpr std::uint64_t kLongestTimerMs = 0x7FFFFFFF;
constexpr std::int64_t kInterfaceWait = -100000000;  // 10 s

// Carries the routine and its context from the queuing call to the code that runs it; the queuing
// side allocates the block and the running side frees it.
struct StartBlock {
  KS_WORK_ROUTINE routine;
  void* context;
};
static_assert(sizeof(StartBlock) == 16);

void RunWorkItem(void* block) {
  auto* start = static_cast<StartBlock*>(block);
  start->routine(start->context);
  KsRelease(&start);
}

// Copies the block and frees it before calling the routine, because PsTerminateSystemThread does
// not return, so nothing placed after it would run.
void RunSystemThread(void* block) {
  auto* start = static_cast<StartBlock*>(block);
  const StartBlock copy = *start;
  KsRelease(&start);
  copy.routine(copy.context);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

StartBlock* NewStartBlock(KS_WORK_ROUTINE routine, void* context, POOL_TYPE pool) {
  auto* start = static_cast<StartBlock*>(KsAllocate(sizeof(StartBlock), kBlockTag, pool));
  if (start) *start = StartBlock{routine, context};
  return start;
}

// ---- User-mode APCs ----------------------------------------------------------------------

struct UserApcContext {
  void* routine;
  void* argument;
};
static_assert(sizeof(UserApcContext) == 16);

// The APC block: the APC first, then the context block it owns.
struct ApcBlock {
  KAPC apc;
  UserApcContext* context;
};

// Kernel routine of each queued APC. The KAPC is the block's first member, so its address is the
// block's, and both the context and the block are freed here once delivery begins.
void FreeDeliveredApc(KAPC* apc, void**, void**, void**, void**) {
  auto* block = reinterpret_cast<ApcBlock*>(apc);
  KsRelease(&block->context);
  KsRelease(&block);
}

// ---- Process handlers --------------------------------------------------------------------

struct ProcessHandlers {
  std::mutex lock;
  bool registered = false;
  std::atomic<KS_PROCESS_HANDLER> onCreate{nullptr};
  std::atomic<KS_PROCESS_HANDLER> onExit{nullptr};
};

// Created on first use and never destroyed, so its address stays valid for the notify routine for
// as long as that routine is registered.
ProcessHandlers& Handlers() {
  static ProcessHandlers* handlers = new ProcessHandlers;
  return *handlers;
}

// Picks the handler by create. The lookup adds a reference to the process, which is dropped after
// the handler returns; a process that can no longer be found is skipped.
void OnProcessNotify(HANDLE, HANDLE processId, bool create) {
  const KS_PROCESS_HANDLER handler = create ? Handlers().onCreate.load() : Handlers().onExit.load();
  if (!handler) return;
  EPROCESS* process = nullptr;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(processId, &process))) return;
  handler(processId, process);
  process->Dereference();
}

// ---- Interface arrival ---------------------------------------------------------------------

NTSTATUS SignalArrival(void* notification, void* context) {
  const auto* change = static_cast<const DEVICE_INTERFACE_CHANGE_NOTIFICATION*>(notification);
  if (change->Event == GUID_DEVICE_INTERFACE_ARRIVAL) KeSetEvent(static_cast<KEVENT*>(context));
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS KsQueueWorkItem(KS_WORK_ROUTINE routine, void* context) {
  if (!routine) return STATUS_INVALID_PARAMETER;
  // NonPagedPool, which KsAllocate turns into its no-execute form when the state asks for it.
  StartBlock* block = NewStartBlock(routine, context, NonPagedPool);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  // Once queued, RunWorkItem owns the block and frees it after the routine returns.
  ExQueueWorkItem(RunWorkItem, block, DelayedWorkQueue);
  return STATUS_SUCCESS;
}

NTSTATUS KsCreateSystemThread(KS_WORK_ROUTINE routine, void* context) {
  if (!routine) return STATUS_INVALID_PARAMETER;
  StartBlock* block = NewStartBlock(routine, context, PagedPool);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  HANDLE thread = nullptr;
  const NTSTATUS status = PsCreateSystemThread(&thread, RunSystemThread, block);
  // The thread never started, so nothing else will free the block.
  if (!NT_SUCCESS(status)) {
    KsRelease(&block);
    return status;
  }
  // Only the handle is closed; the thread keeps running.
  ZwClose(thread);
  return STATUS_SUCCESS;
}

NTSTATUS KsSetTimer(KTIMER* timer, std::uint64_t milliseconds) {
  if (!timer || milliseconds > kLongestTimerMs) return STATUS_INVALID_PARAMETER;
  // Negative values are relative times in 100-ns units, so 1500 ms becomes -15,000,000. The upper
  // bound keeps this product well inside int64.
  KeSetTimer(timer, -static_cast<std::int64_t>(milliseconds) * 10000);
  return STATUS_SUCCESS;
}

NTSTATUS KsQueueUserApc(ETHREAD* thread, void* userRoutine, void* argument, void* systemArgument1,
                        void* systemArgument2) {
  if (!thread || !userRoutine) return STATUS_INVALID_PARAMETER;
  auto* block = static_cast<ApcBlock*>(KsAllocate(sizeof(ApcBlock), kApcTag));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  block->context = static_cast<UserApcContext*>(KsAllocate(sizeof(UserApcContext), kApcContextTag));
  if (!block->context) {
    KsRelease(&block);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *block->context = UserApcContext{userRoutine, argument};
  // FreeDeliveredApc is the kernel routine. The user routine runs in user mode with argument as
  // its normal context, and the two system arguments reach it through the insert call.
  KeInitializeApc(&block->apc, thread, OriginalApcEnvironment, FreeDeliveredApc, nullptr, block->context->routine,
                  UserMode, block->context->argument);
  // A refused insert means no delivery and no call to FreeDeliveredApc, so both blocks are freed
  // here.
  if (!KeInsertQueueApc(&block->apc, systemArgument1, systemArgument2, 0)) {
    KsRelease(&block->context);
    KsRelease(&block);
    return STATUS_THREAD_IS_TERMINATING;
  }
  return STATUS_SUCCESS;
}

NTSTATUS KsSetProcessHandlers(KS_PROCESS_HANDLER onCreate, KS_PROCESS_HANDLER onExit) {
  // At least one handler is needed. Both slots are replaced, so a null handler clears its slot.
  if (!onCreate && !onExit) return STATUS_INVALID_PARAMETER;
  ProcessHandlers& handlers = Handlers();
  std::lock_guard guard(handlers.lock);
  handlers.onCreate = onCreate;
  handlers.onExit = onExit;
  // The notify routine is registered only once; later calls only swap the handlers.
  if (handlers.registered) return STATUS_SUCCESS;
  const NTSTATUS status = PsSetCreateProcessNotifyRoutine(OnProcessNotify, false);
  if (!NT_SUCCESS(status)) {
    // A failed registration leaves no handlers, which matches the unregistered state.
    handlers.onCreate = nullptr;
    handlers.onExit = nullptr;
    return status;
  }
  handlers.registered = true;
  return STATUS_SUCCESS;
}

NTSTATUS KsClearProcessHandlers() {
  ProcessHandlers& handlers = Handlers();
  std::lock_guard guard(handlers.lock);
  handlers.onCreate = nullptr;
  handlers.onExit = nullptr;
  if (!handlers.registered) return STATUS_SUCCESS;
  const NTSTATUS status = PsSetCreateProcessNotifyRoutine(OnProcessNotify, true);
  // STATUS_PROCEDURE_NOT_FOUND counts as already removed, so the state is still marked
  // unregistered. Any other failure keeps it registered and is returned.
  if (!NT_SUCCESS(status) && status != STATUS_PROCEDURE_NOT_FOUND) return status;
  handlers.registered = false;
  return STATUS_SUCCESS;
}

NTSTATUS KsWaitForDeviceInterfaceWithin(const GUID* interfaceClass, std::int64_t timeout, bool* arrived) {
  if (!interfaceClass || !arrived) return STATUS_INVALID_PARAMETER;
  *arrived = false;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  void* entry = nullptr;
  // Existing interfaces are reported too, so an interface that is already present signals the
  // event at once. The event lives on this stack, which is why the registration is undone before
  // returning.
  const NTSTATUS status = IoRegisterPlugPlayNotification(
      EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES, interfaceClass,
      KsDriverObject(), SignalArrival, &event, &entry);
  if (!NT_SUCCESS(status)) return status;
  *arrived = KeWaitForSingleObject(&event, &timeout) == STATUS_WAIT_0;
  IoUnregisterPlugPlayNotification(entry);
  return STATUS_SUCCESS;
}

NTSTATUS KsWaitForDeviceInterface(const GUID* interfaceClass, bool* arrived) {
  return KsWaitForDeviceInterfaceWithin(interfaceClass, kInterfaceWait, arrived);
}
