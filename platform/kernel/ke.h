// Executive services: dispatcher objects (events, mutexes, timers, threads) and waits,
// spin locks, system threads, work items and time.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

#include "platform/kernel/ntstatus.h"
#include "platform/kernel/object.h"

// 100-ns intervals since 1601-01-01 (UTC).
std::int64_t KeQuerySystemTime();
// 100-ns intervals since the platform started, monotonic.
std::int64_t KeQueryInterruptTime();

using KIRQL = std::uint8_t;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
// Threads of this platform always run at passive level except while holding a spin lock.
KIRQL KeGetCurrentIrql();

enum KPROCESSOR_MODE : std::uint8_t { KernelMode = 0, UserMode = 1 };

struct KWaitBlock;

// Common part of the objects a thread can wait for.
class DispatcherObject : public KObject {
 public:
  using KObject::KObject;
  std::int32_t signalState = 0;
  std::list<KWaitBlock*> waiters;  // guarded by the dispatcher lock
};

enum EVENT_TYPE : std::uint8_t { NotificationEvent = 0, SynchronizationEvent = 1 };

// Events and timers are embedded in the structures that use them and initialised in
// place, as drivers do; they are never deleted through the object manager.
class KEVENT : public DispatcherObject {
 public:
  KEVENT() : DispatcherObject(ObjectType::Event) {}
  EVENT_TYPE eventType = NotificationEvent;
};
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool signaled);
// Returns the previous signal state.
std::int32_t KeSetEvent(KEVENT* event);
void KeClearEvent(KEVENT* event);
std::int32_t KeResetEvent(KEVENT* event);
std::int32_t KeReadStateEvent(KEVENT* event);

class ETHREAD;

// Owned, recursive mutex.
class KMUTEX : public DispatcherObject {
 public:
  KMUTEX() : DispatcherObject(ObjectType::Mutex) {}
  ETHREAD* owner = nullptr;
  std::int32_t recursion = 0;
};
void KeInitializeMutex(KMUTEX* mutex);
void KeReleaseMutex(KMUTEX* mutex);
std::int32_t KeReadStateMutex(KMUTEX* mutex);

enum TIMER_TYPE : std::uint8_t { NotificationTimer = 0, SynchronizationTimer = 1 };
// One-shot timer; due time negative = relative, in 100-ns units.
class KTIMER : public DispatcherObject {
 public:
  KTIMER() : DispatcherObject(ObjectType::Timer) {}
  ~KTIMER() override;
  TIMER_TYPE timerType = NotificationTimer;
  std::int64_t dueInterruptTime = 0;  // 0 = not armed
};
void KeInitializeTimerEx(KTIMER* timer, TIMER_TYPE type);
// Returns whether the timer was armed before.
bool KeSetTimer(KTIMER* timer, std::int64_t dueTime);
bool KeCancelTimer(KTIMER* timer);
bool KeReadStateTimer(KTIMER* timer);

enum WAIT_TYPE : std::uint8_t { WaitAll = 0, WaitAny = 1 };
constexpr int MAXIMUM_WAIT_OBJECTS = 64;

// timeout: null waits forever; negative = relative 100-ns units; 0 = poll. Returns
// STATUS_WAIT_0 + index (WaitAny), STATUS_WAIT_0 (WaitAll) or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(void* object, const std::int64_t* timeout);
NTSTATUS KeWaitForMultipleObjects(std::uint32_t count, void* const objects[], WAIT_TYPE waitType,
                                  const std::int64_t* timeout);
NTSTATUS KeDelayExecutionThread(std::int64_t interval);
// Relative time in 100-ns units for a number of milliseconds (negative, as waits expect).
constexpr std::int64_t RelativeMilliseconds(std::int64_t ms) { return -ms * 10000; }

// Spin lock: the holder runs at dispatch level and must not wait.
struct KSPIN_LOCK {
  std::mutex lock;
};
void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql);

// Fast mutex: not recursive, not a dispatcher object.
struct FAST_MUTEX {
  std::mutex lock;
};
void ExInitializeFastMutex(FAST_MUTEX* mutex);
void ExAcquireFastMutex(FAST_MUTEX* mutex);
void ExReleaseFastMutex(FAST_MUTEX* mutex);

// ---- Threads --------------------------------------------------------------------------

using KSTART_ROUTINE = void (*)(void* context);

// Creates a system thread in the system process. The handle is a kernel handle
// (ZwClose); the thread object is signalled when the thread ends.
NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, KSTART_ROUTINE routine, void* context);
// Ends the calling system thread (does not return).
[[noreturn]] void PsTerminateSystemThread(NTSTATUS exitStatus);
ETHREAD* PsGetCurrentThread();
bool PsIsThreadTerminating(ETHREAD* thread);
// Sets the priority of a thread (recorded; this platform schedules all threads alike).
std::int32_t KeSetPriorityThread(ETHREAD* thread, std::int32_t priority);

// ---- Work items ------------------------------------------------------------------------

enum WORK_QUEUE_TYPE : std::uint8_t { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };
using WORKER_ROUTINE = void (*)(void* context);
// Runs the routine on a worker thread of the system's work queue.
void ExQueueWorkItem(WORKER_ROUTINE routine, void* context, WORK_QUEUE_TYPE queue);
