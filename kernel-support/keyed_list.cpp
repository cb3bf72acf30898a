#include <new>

#include "kernel-support/ks.h"
#include "platform/kernel/ke.h"

namespace {

constexpr std::uint32_t kHeadTag = PoolTag("Xlhd");
constexpr std::uint32_t kNodeTag = PoolTag("Xlel");
constexpr std::uint32_t kSmallValueTag = PoolTag("Xl12");
constexpr std::size_t kSmallValueSize = 12;

constexpr std::uint32_t kFromLookaside = 0x1;
constexpr std::uint32_t kDeleted = 0x2;
constexpr std::uint32_t kCallRelease = 0x4;

}  // namespace

struct KS_LIST_NODE {
  KS_LIST_NODE* previous = nullptr;
  KS_LIST_NODE* next = nullptr;
  KS_LIST* list = nullptr;
  void* value = nullptr;
  std::int32_t references = 0;  // guarded by the list lock
  std::uint32_t flags = 0;
};

struct KS_LIST {
  KSPIN_LOCK lock;
  KS_LIST_NODE* first = nullptr;
  KS_LIST_NODE* last = nullptr;
  std::uint32_t count = 0;
  KS_LIST_RELEASE release = nullptr;
  void* context = nullptr;
};

namespace {

template <typename T>
T* NewInPool(std::uint32_t tag) {
  void* block = KsAllocate(sizeof(T), tag);
  return block ? new (block) T : nullptr;
}

template <typename T>
void DeleteInPool(T* object) {
  object->~T();
  void* block = object;
  KsReleaseBlock(&block);
}

// Drops one reference; the last one unlinks the node and frees it with its value record.
void DropReference(KS_LIST_NODE* node) {
  KS_LIST* list = node->list;
  KIRQL irql;
  KeAcquireSpinLock(&list->lock, &irql);
  if (--node->references > 0) {
    KeReleaseSpinLock(&list->lock, irql);
    return;
  }
  if (node->previous) node->previous->next = node->next;
  else list->first = node->next;
  if (node->next) node->next->previous = node->previous;
  else list->last = node->previous;
  KeReleaseSpinLock(&list->lock, irql);

  if ((node->flags & kCallRelease) && list->release) list->release(list->context, node->value);
  if (node->flags & kFromLookaside) KsRelease(&node->value);
  DeleteInPool(node);
}

NTSTATUS Insert(KS_LIST* list, void* value, bool callRelease, KS_LIST_NODE** out, std::uint32_t extraFlags) {
  if (!list || !value) return STATUS_INVALID_PARAMETER;
  if (out) *out = nullptr;
  KS_LIST_NODE* node = NewInPool<KS_LIST_NODE>(kNodeTag);
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  node->list = list;
  node->value = value;
  node->flags = extraFlags | (callRelease ? kCallRelease : 0);
  node->references = out ? 2 : 1;  // the list's reference, and the caller's when asked
  KIRQL irql;
  KeAcquireSpinLock(&list->lock, &irql);
  node->previous = list->last;
  if (list->last) list->last->next = node;
  else list->first = node;
  list->last = node;
  ++list->count;
  KeReleaseSpinLock(&list->lock, irql);
  if (out) *out = node;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS KsListCreate(KS_LIST** list, KS_LIST_RELEASE release, void* context) {
  if (!list) return STATUS_INVALID_PARAMETER;
  *list = NewInPool<KS_LIST>(kHeadTag);
  if (!*list) return STATUS_INSUFFICIENT_RESOURCES;
  (*list)->release = release;
  (*list)->context = context;
  return STATUS_SUCCESS;
}

NTSTATUS KsListInsert(KS_LIST* list, void* value, bool callRelease, KS_LIST_NODE** node) {
  return Insert(list, value, callRelease, node, 0);
}

void* KsListAllocateSmallValue() { return KsAllocate(kSmallValueSize, kSmallValueTag); }

NTSTATUS KsListInsertSmall(KS_LIST* list, void* smallValue, bool callRelease, KS_LIST_NODE** node) {
  return Insert(list, smallValue, callRelease, node, kFromLookaside);
}

NTSTATUS KsListWalk(KS_LIST* list, KS_LIST_VISIT visit, void* context) {
  if (!list || !visit) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  KeAcquireSpinLock(&list->lock, &irql);
  KS_LIST_NODE* node = list->first;
  bool deleted = false;
  if (node) {
    ++node->references;
    deleted = (node->flags & kDeleted) != 0;
  }
  KeReleaseSpinLock(&list->lock, irql);

  while (node) {
    // The visitor runs without the lock and may remove the node it is given.
    const bool goOn = deleted || visit(context, node, node->value);
    KeAcquireSpinLock(&list->lock, &irql);
    KS_LIST_NODE* next = goOn ? node->next : nullptr;
    if (next) {
      ++next->references;
      deleted = (next->flags & kDeleted) != 0;
    }
    KeReleaseSpinLock(&list->lock, irql);
    DropReference(node);
    node = next;
  }
  return STATUS_SUCCESS;
}

NTSTATUS KsListRemoveNode(KS_LIST_NODE* node, bool callRelease) {
  if (!node) return STATUS_INVALID_PARAMETER;
  KS_LIST* list = node->list;
  KIRQL irql;
  KeAcquireSpinLock(&list->lock, &irql);
  if (node->flags & kDeleted) {
    KeReleaseSpinLock(&list->lock, irql);
    return STATUS_DELETE_PENDING;
  }
  node->flags |= kDeleted | (callRelease ? kCallRelease : 0);
  --list->count;
  KeReleaseSpinLock(&list->lock, irql);
  DropReference(node);  // the list's own reference
  return STATUS_SUCCESS;
}

void KsListReleaseNode(KS_LIST_NODE* node) {
  if (node) DropReference(node);
}

void* KsListNodeValue(const KS_LIST_NODE* node) { return node ? node->value : nullptr; }

std::uint32_t KsListCount(const KS_LIST* list) {
  if (!list) return 0;
  KIRQL irql;
  KeAcquireSpinLock(const_cast<KSPIN_LOCK*>(&list->lock), &irql);
  const std::uint32_t count = list->count;
  KeReleaseSpinLock(const_cast<KSPIN_LOCK*>(&list->lock), irql);
  return count;
}

void KsListDestroy(KS_LIST** list) {
  if (!list || !*list) return;
  KsListWalk(*list, [](void*, KS_LIST_NODE* node, void*) {
    KsListRemoveNode(node, true);
    return true;
  }, nullptr);
  DeleteInPool(*list);
  *list = nullptr;
}
