/*
 * Keeps a list of request records that are matched by their key bytes. Each record is a pool copy
 * of the caller's KS_REQUEST, stored in an inner KS_LIST. The head holds that inner list and the
 * owner's release callback. ReleaseRecord is installed as the inner list's callback, with the head
 * as its context, so the owner sees each record the list releases before the record is freed. Find
 * and Remove share one walk that stops at the first matching key. ForEach hands each record to a
 * caller's visitor.
 */
#include <cstring>
#include <new>

#include "kernel-support/ks_queue.h"
#include "kernel-support/ks_state.h"

namespace {

// Separate pool tags for the list head and for each record, so their allocations can be counted
// apart; the device tests check that no head block is left after KsStop.
constexpr std::uint32_t kHeadTag = PoolTag("Xqlh");
constexpr std::uint32_t kRecordTag = PoolTag("Xqle");

// Keys are equal when the lengths match and the bytes match. If either length is zero, the key is
// compared by address instead, so a zero-length key matches only the same pointer with length
// zero.
bool SameKey(const KS_REQUEST& request, const void* key, std::uint32_t keyLength) {
  if (keyLength == 0 || request.keyLength == 0) return request.key == key && request.keyLength == keyLength;
  return request.keyLength == keyLength && std::memcmp(request.key, key, keyLength) == 0;
}

}  // namespace

// Handed to callers only as a pointer. The release callback may be null, in which case records are
// simply freed.
struct KS_REQUEST_LIST {
  KS_LIST* list = nullptr;
  KS_REQUEST_RELEASE release = nullptr;
};

namespace {

// The keyed list's release callback: the owner's callback, then the record is freed.
void ReleaseRecord(void* context, void* value) {
  auto* head = static_cast<KS_REQUEST_LIST*>(context);
  auto* record = static_cast<KS_REQUEST*>(value);
  if (head->release) head->release(record);
  KsRelease(&record);
}

// Carries the search key into FindKey and the result back out. The record is copied by value
// before any removal, so Walk can still return it after the node is gone.
struct Lookup {
  const void* key;
  std::uint32_t keyLength;
  KS_REQUEST copy;
  KS_LIST_NODE* node;
  bool remove;
};

// Walk callback: returning true moves on to the next node, and returning false stops the walk at
// the first match.
bool FindKey(void* context, KS_LIST_NODE* node, void* value) {
  auto* lookup = static_cast<Lookup*>(context);
  const auto* record = static_cast<const KS_REQUEST*>(value);
  if (!SameKey(*record, lookup->key, lookup->keyLength)) return true;
  lookup->copy = *record;
  lookup->node = node;
  if (lookup->remove) KsListRemoveNode(node, true);
  return false;
}

// The walk's own status is ignored; a match is recognised only by node being set, so an empty list
// or no match gives STATUS_NOT_FOUND.
NTSTATUS Walk(KS_REQUEST_LIST* list, const void* key, std::uint32_t keyLength, bool remove, KS_REQUEST* found) {
  Lookup lookup{key, keyLength, {}, nullptr, remove};
  KsListWalk(list->list, FindKey, &lookup);
  if (!lookup.node) return STATUS_NOT_FOUND;
  if (found) *found = lookup.copy;
  return STATUS_SUCCESS;
}

struct Visit {
  KS_REQUEST_VISIT visit;
  void* context;
};

// Adapts the caller's visitor to the list callback shape, dropping the node and passing the record
// as const; the visitor's return value decides whether the walk goes on.
bool VisitRecord(void* context, KS_LIST_NODE*, void* value) {
  auto* visit = static_cast<Visit*>(context);
  return visit->visit(visit->context, static_cast<const KS_REQUEST*>(value));
}

}  // namespace

// On any failure *list stays null, so callers can test the pointer as well as the status.
NTSTATUS KsRequestListCreate(KS_REQUEST_LIST** list, KS_REQUEST_RELEASE release) {
  if (!list) return STATUS_INVALID_PARAMETER;
  *list = nullptr;
  void* block = KsAllocate(sizeof(KS_REQUEST_LIST), kHeadTag);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  auto* head = new (block) KS_REQUEST_LIST;
  head->release = release;
  // The head is the callback context, so it has to outlive the inner list; Destroy removes the
  // list before the head.
  const NTSTATUS status = KsListCreate(&head->list, ReleaseRecord, head);
  if (!NT_SUCCESS(status)) {
    // The inner list was never created, so only the head block is given back.
    KsReleaseBlock(&block);
    return status;
  }
  *list = head;
  return STATUS_SUCCESS;
}

NTSTATUS KsRequestListAdd(KS_REQUEST_LIST* list, const KS_REQUEST* request) {
  // A record needs a non-null key pointer. keyLength may be zero, which selects pointer comparison
  // in SameKey.
  if (!list || !request || !request->key) return STATUS_INVALID_PARAMETER;
  auto* record = static_cast<KS_REQUEST*>(KsAllocate(sizeof(KS_REQUEST), kRecordTag));
  if (!record) return STATUS_INSUFFICIENT_RESOURCES;
  *record = *request;
  const NTSTATUS status = KsListInsert(list->list, record, true, nullptr);
  // The record never reached the list, so it is freed here and the release callback does not run
  // for it.
  if (!NT_SUCCESS(status)) KsRelease(&record);
  return status;
}

NTSTATUS KsRequestListFind(KS_REQUEST_LIST* list, const void* key, std::uint32_t keyLength, KS_REQUEST* found) {
  if (!list || !key) return STATUS_INVALID_PARAMETER;
  return Walk(list, key, keyLength, false, found);
}

NTSTATUS KsRequestListRemove(KS_REQUEST_LIST* list, const void* key, std::uint32_t keyLength) {
  if (!list || !key) return STATUS_INVALID_PARAMETER;
  return Walk(list, key, keyLength, true, nullptr);
}

NTSTATUS KsRequestListForEach(KS_REQUEST_LIST* list, KS_REQUEST_VISIT visit, void* visitContext) {
  if (!list || !visit) return STATUS_INVALID_PARAMETER;
  Visit state{visit, visitContext};
  // Returns the status of the list walk; a null visitor is refused before any record is touched.
  return KsListWalk(list->list, VisitRecord, &state);
}

// A null list counts as empty.
std::uint32_t KsRequestListCount(KS_REQUEST_LIST* list) { return list ? KsListCount(list->list) : 0; }

void KsRequestListDestroy(KS_REQUEST_LIST** list) {
  if (!list || !*list) return;
  // The inner list goes first, so its release callbacks still find a live head; KsRelease then
  // frees the head through the caller's pointer.
  KsListDestroy(&(*list)->list);
  KsRelease(list);
}

// The list that KsStart creates for the library.
KS_REQUEST_LIST* KsLibraryRequestList() { return KsState().requests; }
