// The kernel support library's cancel-safe queue of pending requests, request lists
// with callbacks, and deferred work and notifications: work items, system threads,
// timers, user-mode APCs, the process-creation handler and the wait for a device
// interface.
#pragma once

#include <cstdint>

#include "kernel-support/ks.h"
#include "platform/kernel/guid.h"
#include "platform/kernel/io.h"

// ---- Request queue -----------------------------------------------------------------------

struct KS_IRP_QUEUE;
struct KS_IRP_QUEUE_ENTRY;
// Runs when an entry is freed (its request is done with), with the queue's context and
// the context the entry was inserted with.
using KS_IRP_QUEUE_RELEASE = void (*)(void* queueContext, void* entryContext);

NTSTATUS KsIrpQueueCreate(KS_IRP_QUEUE** queue, KS_IRP_QUEUE_RELEASE release, void* context);
// Marks the request pending and queues it with a cancel routine. A request already
// cancelled is not queued: STATUS_CANCELLED, and the caller completes it. With
// referenceRequester the requesting thread and its process are kept referenced.
NTSTATUS KsIrpQueueInsert(KS_IRP_QUEUE* queue, IRP* irp, DEVICE_OBJECT* device, void* context,
                          bool referenceRequester);
// Takes the first queued request (or the given one) out of the queue; the caller then
// completes its request and releases the entry. Requests being cancelled are skipped.
// STATUS_NOT_FOUND when there is none.
NTSTATUS KsIrpQueueRemoveNext(KS_IRP_QUEUE* queue, IRP* only, KS_IRP_QUEUE_ENTRY** entry);
void KsIrpQueueReleaseEntry(KS_IRP_QUEUE_ENTRY** entry);
IRP* KsIrpQueueEntryIrp(const KS_IRP_QUEUE_ENTRY* entry);
DEVICE_OBJECT* KsIrpQueueEntryDevice(const KS_IRP_QUEUE_ENTRY* entry);
void* KsIrpQueueEntryContext(const KS_IRP_QUEUE_ENTRY* entry);
ETHREAD* KsIrpQueueEntryThread(const KS_IRP_QUEUE_ENTRY* entry);
EPROCESS* KsIrpQueueEntryProcess(const KS_IRP_QUEUE_ENTRY* entry);
// Requests waiting in the queue.
std::uint32_t KsIrpQueueCount(KS_IRP_QUEUE* queue);
// Completes every request still queued with STATUS_CANCELLED, then frees the queue.
void KsIrpQueueDestroy(KS_IRP_QUEUE** queue);

// ---- Request lists -----------------------------------------------------------------------

struct KS_REQUEST_LIST;
struct KS_REQUEST {
  const void* key = nullptr;
  std::uint32_t keyLength = 0;  // 0: keys compare by pointer, else by their bytes
  void (*callback)(void* context, void* argument) = nullptr;
  void* context = nullptr;
};
// Runs for each registration removed from the list (and when the list is destroyed).
using KS_REQUEST_RELEASE = void (*)(const KS_REQUEST* request);
using KS_REQUEST_VISIT = bool (*)(void* visitContext, const KS_REQUEST* request);

NTSTATUS KsRequestListCreate(KS_REQUEST_LIST** list, KS_REQUEST_RELEASE release);
NTSTATUS KsRequestListAdd(KS_REQUEST_LIST* list, const KS_REQUEST* request);
// STATUS_SUCCESS and a copy of the registration when the key is registered.
NTSTATUS KsRequestListFind(KS_REQUEST_LIST* list, const void* key, std::uint32_t keyLength, KS_REQUEST* found);
NTSTATUS KsRequestListRemove(KS_REQUEST_LIST* list, const void* key, std::uint32_t keyLength);
// Calls the visitor for each registration until it returns false.
NTSTATUS KsRequestListForEach(KS_REQUEST_LIST* list, KS_REQUEST_VISIT visit, void* visitContext);
std::uint32_t KsRequestListCount(KS_REQUEST_LIST* list);
void KsRequestListDestroy(KS_REQUEST_LIST** list);
// The library's own request list, created at start and destroyed at stop.
KS_REQUEST_LIST* KsLibraryRequestList();

// ---- Deferred work -------------------------------------------------------------------------

using KS_WORK_ROUTINE = void (*)(void* context);
// Runs the routine on the delayed work queue.
NTSTATUS KsQueueWorkItem(KS_WORK_ROUTINE routine, void* context);
// Starts a system thread running the routine; the thread handle is closed at once.
NTSTATUS KsCreateSystemThread(KS_WORK_ROUTINE routine, void* context);
// Arms the timer to fire after the given milliseconds (at most 0x7FFFFFFF).
NTSTATUS KsSetTimer(KTIMER* timer, std::uint64_t milliseconds);
// Queues a user-mode APC to the thread: the routine runs there with the argument and the
// two system arguments. STATUS_THREAD_IS_TERMINATING when the thread cannot take it.
NTSTATUS KsQueueUserApc(ETHREAD* thread, void* userRoutine, void* argument, void* systemArgument1,
                        void* systemArgument2);

// Process creation and exit: one handler each. Installing the first registers the
// library's notification routine; clearing both removes it.
using KS_PROCESS_HANDLER = void (*)(HANDLE processId, EPROCESS* process);
NTSTATUS KsSetProcessHandlers(KS_PROCESS_HANDLER onCreate, KS_PROCESS_HANDLER onExit);
NTSTATUS KsClearProcessHandlers();

// Waits at most 10 seconds for an interface of the class to arrive (one present already
// counts); *arrived tells whether one was seen.
NTSTATUS KsWaitForDeviceInterface(const GUID* interfaceClass, bool* arrived);
// The same with a given relative bound in 100-ns units (negative).
NTSTATUS KsWaitForDeviceInterfaceWithin(const GUID* interfaceClass, std::int64_t timeout, bool* arrived);
