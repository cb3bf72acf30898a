#include <atomic>
#include <new>

#include "kernel-support/ks_queue.h"

namespace {

constexpr std::uint32_t kQueueTag = PoolTag("Xiqh");
constexpr std::uint32_t kEntryTag = PoolTag("Xiqe");

constexpr std::uint32_t kQueued = 0x1;
constexpr std::uint32_t kInList = 0x2;
constexpr std::uint32_t kTakenOut = 0x4;

}  // namespace

struct KS_IRP_QUEUE {
  KS_LIST* list = nullptr;
  KSPIN_LOCK lock;
  KS_IRP_QUEUE_RELEASE release = nullptr;
  void* context = nullptr;
};

struct KS_IRP_QUEUE_ENTRY {
  std::atomic<std::int32_t> references{1};
  KS_IRP_QUEUE* queue = nullptr;
  std::uint32_t flags = 0;  // guarded by the queue lock
  KS_LIST_NODE* node = nullptr;
  IRP* irp = nullptr;
  DEVICE_OBJECT* device = nullptr;  // referenced
  ETHREAD* thread = nullptr;        // referenced when asked for
  EPROCESS* process = nullptr;      // referenced when asked for
  void* context = nullptr;
  // The owner's release callback, copied so that a late release needs no queue.
  KS_IRP_QUEUE_RELEASE release = nullptr;
  void* releaseContext = nullptr;
};

namespace {

void DropEntry(KS_IRP_QUEUE_ENTRY* entry) {
  if (entry->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (entry->release) entry->release(entry->releaseContext, entry->context);
  if (entry->device) entry->device->Dereference();
  if (entry->thread) entry->thread->Dereference();
  if (entry->process) entry->process->Dereference();
  entry->~KS_IRP_QUEUE_ENTRY();
  void* block = entry;
  KsReleaseBlock(&block);
}

// With the queue lock held.
void Unlink(KS_IRP_QUEUE_ENTRY* entry) {
  if (!(entry->flags & kInList)) return;
  entry->flags &= ~kInList;
  KsListRemoveNode(entry->node, false);
  KsListReleaseNode(entry->node);
  entry->node = nullptr;
}

// The system took the cancel routine away from the queue: this path owns the request.
void CancelQueuedRequest(DEVICE_OBJECT*, IRP* irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* entry = static_cast<KS_IRP_QUEUE_ENTRY*>(irp->Tail.Overlay.DriverContext[0]);
  KS_IRP_QUEUE* queue = entry->queue;
  KIRQL irql;
  KeAcquireSpinLock(&queue->lock, &irql);
  Unlink(entry);
  KeReleaseSpinLock(&queue->lock, irql);
  irp->Tail.Overlay.DriverContext[0] = nullptr;
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  DropEntry(entry);
}

struct Search {
  IRP* only;
  KS_IRP_QUEUE_ENTRY* found;
};

// With the queue lock held: takes the first matching entry whose cancel routine can
// still be taken back.
bool TakeIfMatching(void* context, KS_LIST_NODE*, void* value) {
  auto* search = static_cast<Search*>(context);
  auto* entry = static_cast<KS_IRP_QUEUE_ENTRY*>(value);
  if (search->only && entry->irp != search->only) return true;
  if (entry->flags & kTakenOut) return true;
  if (IoSetCancelRoutine(entry->irp, nullptr) == nullptr) return true;  // being cancelled
  Unlink(entry);
  entry->flags |= kTakenOut;
  search->found = entry;
  return false;
}

}  // namespace

NTSTATUS KsIrpQueueCreate(KS_IRP_QUEUE** queue, KS_IRP_QUEUE_RELEASE release, void* context) {
  if (!queue) return STATUS_INVALID_PARAMETER;
  *queue = nullptr;
  void* block = KsAllocate(sizeof(KS_IRP_QUEUE), kQueueTag);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  auto* created = new (block) KS_IRP_QUEUE;
  KeInitializeSpinLock(&created->lock);
  const NTSTATUS status = KsListCreate(&created->list, nullptr, nullptr);
  if (!NT_SUCCESS(status)) {
    created->~KS_IRP_QUEUE();
    KsReleaseBlock(&block);
    return status;
  }
  created->release = release;
  created->context = context;
  *queue = created;
  return STATUS_SUCCESS;
}

NTSTATUS KsIrpQueueInsert(KS_IRP_QUEUE* queue, IRP* irp, DEVICE_OBJECT* device, void* context,
                          bool referenceRequester) {
  if (!queue || !irp || !device) return STATUS_INVALID_PARAMETER;
  void* block = KsAllocate(sizeof(KS_IRP_QUEUE_ENTRY), kEntryTag);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  auto* entry = new (block) KS_IRP_QUEUE_ENTRY;
  entry->queue = queue;
  entry->irp = irp;
  entry->context = context;
  entry->release = queue->release;
  entry->releaseContext = queue->context;
  device->Reference();
  entry->device = device;
  if (referenceRequester) {
    entry->thread = irp->Tail.Overlay.Thread ? irp->Tail.Overlay.Thread : PsGetCurrentThread();
    entry->thread->Reference();
    entry->process = PsGetThreadProcess(entry->thread);
    entry->process->Reference();
  }

  KIRQL irql;
  KeAcquireSpinLock(&queue->lock, &irql);
  // The node is in the list before the cancel routine is installed, so that once the
  // routine can run, nothing here can fail any more.
  const NTSTATUS status = KsListInsert(queue->list, entry, false, &entry->node);
  if (!NT_SUCCESS(status)) {
    KeReleaseSpinLock(&queue->lock, irql);
    DropEntry(entry);
    return status;
  }
  IoMarkIrpPending(irp);
  entry->flags = kQueued | kInList;
  entry->references.fetch_add(1, std::memory_order_relaxed);  // the queue's reference
  irp->Tail.Overlay.DriverContext[0] = entry;
  IoSetCancelRoutine(irp, CancelQueuedRequest);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    Unlink(entry);
    entry->flags &= ~kQueued;
    KeReleaseSpinLock(&queue->lock, irql);
    irp->Tail.Overlay.DriverContext[0] = nullptr;
    DropEntry(entry);  // the queue's reference
    DropEntry(entry);  // this call's reference
    return STATUS_CANCELLED;
  }
  KeReleaseSpinLock(&queue->lock, irql);
  DropEntry(entry);  // this call's reference; the queue keeps its own
  return STATUS_SUCCESS;
}

NTSTATUS KsIrpQueueRemoveNext(KS_IRP_QUEUE* queue, IRP* only, KS_IRP_QUEUE_ENTRY** entry) {
  if (!queue || !entry) return STATUS_INVALID_PARAMETER;
  *entry = nullptr;
  Search search{only, nullptr};
  KIRQL irql;
  KeAcquireSpinLock(&queue->lock, &irql);
  KsListWalk(queue->list, TakeIfMatching, &search);
  KeReleaseSpinLock(&queue->lock, irql);
  if (!search.found) return STATUS_NOT_FOUND;
  search.found->irp->Tail.Overlay.DriverContext[0] = nullptr;
  *entry = search.found;  // the queue's reference passes to the caller
  return STATUS_SUCCESS;
}

void KsIrpQueueReleaseEntry(KS_IRP_QUEUE_ENTRY** entry) {
  if (!entry || !*entry) return;
  DropEntry(*entry);
  *entry = nullptr;
}

IRP* KsIrpQueueEntryIrp(const KS_IRP_QUEUE_ENTRY* entry) { return entry ? entry->irp : nullptr; }
DEVICE_OBJECT* KsIrpQueueEntryDevice(const KS_IRP_QUEUE_ENTRY* entry) { return entry ? entry->device : nullptr; }
void* KsIrpQueueEntryContext(const KS_IRP_QUEUE_ENTRY* entry) { return entry ? entry->context : nullptr; }
ETHREAD* KsIrpQueueEntryThread(const KS_IRP_QUEUE_ENTRY* entry) { return entry ? entry->thread : nullptr; }
EPROCESS* KsIrpQueueEntryProcess(const KS_IRP_QUEUE_ENTRY* entry) { return entry ? entry->process : nullptr; }

std::uint32_t KsIrpQueueCount(KS_IRP_QUEUE* queue) {
  if (!queue) return 0;
  KIRQL irql;
  KeAcquireSpinLock(&queue->lock, &irql);
  const std::uint32_t count = KsListCount(queue->list);
  KeReleaseSpinLock(&queue->lock, irql);
  return count;
}

void KsIrpQueueDestroy(KS_IRP_QUEUE** queue) {
  if (!queue || !*queue) return;
  KS_IRP_QUEUE* destroying = *queue;
  // Requests still queued are cancelled here; those the system is cancelling right now
  // leave the list when their cancel routine has run.
  while (KsIrpQueueCount(destroying) > 0) {
    KS_IRP_QUEUE_ENTRY* entry = nullptr;
    if (!NT_SUCCESS(KsIrpQueueRemoveNext(destroying, nullptr, &entry))) {
      KeDelayExecutionThread(RelativeMilliseconds(1));
      continue;
    }
    IRP* irp = KsIrpQueueEntryIrp(entry);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KsIrpQueueReleaseEntry(&entry);
  }
  KsListDestroy(&destroying->list);
  destroying->~KS_IRP_QUEUE();
  void* block = destroying;
  KsReleaseBlock(&block);
  *queue = nullptr;
}
