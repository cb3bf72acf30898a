/*
 * Emulates kernel events, mutexes and timers with standard threads, along with spin locks, fast
 * mutexes and a growing work queue. One global dispatcher mutex guards every object's signal state
 * and waiter list. A waiting thread registers a KWaitBlock on each object and sleeps on its own
 * condition variable, and a signal sets the state, wakes every registered waiter, and lets each
 * recheck under the lock. A single service thread fires timers, keeping armed timers ordered by
 * due time. Times are counts of 100-nanosecond units, negative when relative and positive when
 * absolute system time.
 */
#include "platform/kernel/ke.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/ps.h"

// One per waiting call, living on the waiter's stack; objects point to it only while that call is
// registered.
struct KWaitBlock {
  ETHREAD* thread;
};

namespace dispatcher {

std::mutex& Lock() {
  static std::mutex* lock = new std::mutex;  // used by threads that outlive static destructors
  return *lock;
}

void WakeWaiters(DispatcherObject* object) {
  // Wakes every registered waiter, not one, and each rechecks the object so only those able to
  // acquire it return.
  for (KWaitBlock* block : object->waiters) block->thread->wakeup.notify_one();
}

void SignalLocked(DispatcherObject* object) {
  // The caller holds Lock(). The state becomes 1 whatever it was, so repeated signals do not
  // accumulate.
  object->signalState = 1;
  WakeWaiters(object);
}

}  // namespace dispatcher

namespace {

using Clock = std::chrono::steady_clock;

// Number of spin locks this thread holds, used only to report IRQL.
thread_local int spinLocksHeld = 0;

Clock::time_point PlatformStart() {
  // Fixed on the first call; interrupt time counts from this point.
  static const Clock::time_point start = Clock::now();
  return start;
}

bool IsSignaledFor(DispatcherObject* object, ETHREAD* thread) {
  if (object->Type() == ObjectType::Mutex) {
    auto* mutex = static_cast<KMUTEX*>(object);
    // A mutex also counts as signaled for its current owner, which is what lets recursive
    // acquisition succeed.
    return mutex->owner == nullptr || mutex->owner == thread;
  }
  return object->signalState > 0;
}

// Consumes the signal. Synchronization events and timers reset so each signal releases one waiter,
// notification ones stay signaled, and a mutex records its owner and one more level of recursion.
void Acquire(DispatcherObject* object, ETHREAD* thread) {
  switch (object->Type()) {
    case ObjectType::Mutex: {
      auto* mutex = static_cast<KMUTEX*>(object);
      mutex->owner = thread;
      ++mutex->recursion;
      mutex->signalState = 0;
      break;
    }
    case ObjectType::Event:
      if (static_cast<KEVENT*>(object)->eventType == SynchronizationEvent) object->signalState = 0;
      break;
    case ObjectType::Timer:
      if (static_cast<KTIMER*>(object)->timerType == SynchronizationTimer) object->signalState = 0;
      break;
    default:
      break;
  }
}

// ---- Timers: one service thread fires armed timers at their due time ----------------

class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService;
    return *service;
  }
  // With the dispatcher lock held.
  void Arm(KTIMER* timer) {
    // The multimap allows several timers with the same due time, and the notify lets Run recompute
    // its wait when the new timer is the earliest.
    armed_.emplace(timer->dueInterruptTime, timer);
    changed_.notify_one();
  }
  bool Disarm(KTIMER* timer) {
    // A due time of 0 marks a timer as unarmed, which is why KeSetTimer never stores less than 1;
    // the return says whether the timer was armed.
    if (timer->dueInterruptTime == 0) return false;
    auto range = armed_.equal_range(timer->dueInterruptTime);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == timer) {
        armed_.erase(it);
        break;
      }
    }
    timer->dueInterruptTime = 0;
    return true;
  }

 private:
  // The thread is detached and the heap-allocated service is never deleted, so both last for the
  // life of the process.
  TimerService() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    // Holds the dispatcher lock except inside the waits, so firing never overlaps arming,
    // disarming or any wait check.
    std::unique_lock lock(dispatcher::Lock());
    for (;;) {
      if (armed_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const std::int64_t due = armed_.begin()->first;
      const std::int64_t now = KeQueryInterruptTime();
      if (due > now) {
        // The factor 100 turns 100 ns units into nanoseconds. A wakeup from Arm, or a spurious
        // one, just loops and rechecks the earliest entry.
        changed_.wait_for(lock, std::chrono::nanoseconds((due - now) * 100));
        continue;
      }
      KTIMER* timer = armed_.begin()->second;
      armed_.erase(armed_.begin());
      // Cleared before signaling so that a later Disarm or KeSetTimer sees the timer as no longer
      // armed.
      timer->dueInterruptTime = 0;
      dispatcher::SignalLocked(timer);
    }
  }

  std::multimap<std::int64_t, KTIMER*> armed_;
  std::condition_variable changed_;
};

// ---- Work queue -------------------------------------------------------------------------

class WorkQueue {
 public:
  static WorkQueue& Get() {
    static WorkQueue* queue = new WorkQueue;
    return *queue;
  }
  // Guarded by its own lock, separate from the dispatcher lock.
  void Queue(WORKER_ROUTINE routine, void* context) {
    std::lock_guard guard(lock_);
    items_.push_back({routine, context});
    // Items may block for long (saves): grow while every worker is busy.
    if (idle_ == 0 && workers_ < kMaxWorkers) {
      // The new thread takes the item itself, so no notify is needed here. Once 64 workers exist,
      // new items wait until a busy worker loops back.
      ++workers_;
      std::thread([this] { Run(); }).detach();
    } else {
      available_.notify_one();
    }
  }

 private:
  static constexpr int kMaxWorkers = 64;
  struct Item {
    WORKER_ROUTINE routine;
    void* context;
  };

  void Run() {
    std::unique_lock lock(lock_);
    for (;;) {
      // idle_ counts the workers blocked here, and Queue reads it to decide whether to start
      // another.
      ++idle_;
      available_.wait(lock, [this] { return !items_.empty(); });
      --idle_;
      const Item item = items_.front();
      items_.pop_front();
      // The routine runs without the lock, so a long item blocks neither Queue nor the other
      // workers.
      lock.unlock();
      item.routine(item.context);
      lock.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable available_;
  std::deque<Item> items_;
  int workers_ = 0;
  int idle_ = 0;
};

}  // namespace

std::int64_t KeQueryInterruptTime() {
  // For example, 250 ns after start gives 2 + 1 = 3. The +1 keeps every value above 0, the unarmed
  // marker for timers.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - PlatformStart()).count() / 100 + 1;
}

KIRQL KeGetCurrentIrql() { return spinLocksHeld > 0 ? DISPATCH_LEVEL : PASSIVE_LEVEL; }

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool signaled) {
  std::lock_guard guard(dispatcher::Lock());
  event->eventType = type;
  event->signalState = signaled ? 1 : 0;
}

// Returns the state before the call, and wakes waiters even if the event was already signaled.
std::int32_t KeSetEvent(KEVENT* event) {
  std::lock_guard guard(dispatcher::Lock());
  const std::int32_t previous = event->signalState;
  dispatcher::SignalLocked(event);
  return previous;
}

// Same as KeResetEvent except that it returns nothing.
void KeClearEvent(KEVENT* event) {
  std::lock_guard guard(dispatcher::Lock());
  event->signalState = 0;
}

std::int32_t KeResetEvent(KEVENT* event) {
  std::lock_guard guard(dispatcher::Lock());
  const std::int32_t previous = event->signalState;
  event->signalState = 0;
  return previous;
}

std::int32_t KeReadStateEvent(KEVENT* event) {
  std::lock_guard guard(dispatcher::Lock());
  return event->signalState;
}

// The signal state is set to 1, but waits on a mutex decide by owner, not by this field.
void KeInitializeMutex(KMUTEX* mutex) {
  std::lock_guard guard(dispatcher::Lock());
  mutex->owner = nullptr;
  mutex->recursion = 0;
  mutex->signalState = 1;
}

void KeReleaseMutex(KMUTEX* mutex) {
  ETHREAD* self = PsGetCurrentThread();
  std::lock_guard guard(dispatcher::Lock());
  if (mutex->owner != self || mutex->recursion <= 0) std::abort();  // released by a non-owner
  // Only the final release of a recursive hold frees the mutex and wakes its waiters.
  if (--mutex->recursion == 0) {
    mutex->owner = nullptr;
    dispatcher::SignalLocked(mutex);
  }
}

std::int32_t KeReadStateMutex(KMUTEX* mutex) {
  std::lock_guard guard(dispatcher::Lock());
  // Decided by owner, not by signalState.
  return mutex->owner == nullptr ? 1 : 0;
}

// Removes the timer from the service, so the service thread cannot signal it after destruction.
KTIMER::~KTIMER() {
  std::lock_guard guard(dispatcher::Lock());
  TimerService::Get().Disarm(this);
}

void KeInitializeTimerEx(KTIMER* timer, TIMER_TYPE type) {
  std::lock_guard guard(dispatcher::Lock());
  // Disarming first keeps a timer that is armed when reinitialized from firing afterward.
  TimerService::Get().Disarm(timer);
  timer->timerType = type;
  timer->signalState = 0;
}

bool KeSetTimer(KTIMER* timer, std::int64_t dueTime) {
  const std::int64_t now = KeQueryInterruptTime();
  std::int64_t due;
  // For example, a dueTime of -10000000 arms the timer 10,000,000 units, one second, from now. An
  // absolute time already past gives an interval of 0 and fires on the service's next pass.
  if (dueTime < 0) {
    due = now - dueTime;
  } else {
    due = now + std::max<std::int64_t>(0, dueTime - KeQuerySystemTime());  // absolute system time
  }
  std::lock_guard guard(dispatcher::Lock());
  TimerService& service = TimerService::Get();
  const bool wasArmed = service.Disarm(timer);
  timer->signalState = 0;
  // Kept at least 1 because 0 means unarmed.
  timer->dueInterruptTime = std::max<std::int64_t>(due, 1);
  service.Arm(timer);
  // True when a pending arm was replaced.
  return wasArmed;
}

bool KeCancelTimer(KTIMER* timer) {
  std::lock_guard guard(dispatcher::Lock());
  return TimerService::Get().Disarm(timer);
}

bool KeReadStateTimer(KTIMER* timer) {
  std::lock_guard guard(dispatcher::Lock());
  return timer->signalState > 0;
}

NTSTATUS KeWaitForMultipleObjects(std::uint32_t count, void* const objects[], WAIT_TYPE waitType,
                                  const std::int64_t* timeout) {
  // At most MAXIMUM_WAIT_OBJECTS objects are allowed, because they are copied into this fixed
  // local array.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !objects) return STATUS_INVALID_PARAMETER;
  ETHREAD* self = PsGetCurrentThread();
  DispatcherObject* items[MAXIMUM_WAIT_OBJECTS];
  for (std::uint32_t i = 0; i < count; ++i) items[i] = reinterpret_cast<DispatcherObject*>(objects[i]);

  const bool forever = timeout == nullptr;
  Clock::time_point deadline = Clock::now();
  if (!forever) {
    const std::int64_t t = *timeout;
    // Uses the same conversion as KeSetTimer. A zero or past timeout makes the deadline now, so
    // the first failed check returns STATUS_TIMEOUT without ever registering.
    const std::int64_t relative = t < 0 ? -t : std::max<std::int64_t>(0, t - KeQuerySystemTime());
    deadline += std::chrono::nanoseconds(relative * 100);
  }

  KWaitBlock block{self};
  // The wait block joins the waiter lists only after the first check fails, and unregister removes
  // it from every object before any return.
  bool registered = false;
  std::unique_lock lock(dispatcher::Lock());
  auto unregister = [&] {
    if (!registered) return;
    for (std::uint32_t i = 0; i < count; ++i) items[i]->waiters.remove(&block);
  };
  for (;;) {
    // WaitAny takes the lowest-index signaled object. For example, if items 1 and 3 are signaled
    // it acquires only item 1 and returns STATUS_WAIT_0 + 1.
    if (waitType == WaitAny) {
      for (std::uint32_t i = 0; i < count; ++i) {
        if (IsSignaledFor(items[i], self)) {
          Acquire(items[i], self);
          unregister();
          return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
        }
      }
    } else {
      bool all = true;
      // WaitAll acquires nothing until every object passes in the same check under the lock, so no
      // partial acquisition is left behind.
      for (std::uint32_t i = 0; i < count && all; ++i) all = IsSignaledFor(items[i], self);
      if (all) {
        for (std::uint32_t i = 0; i < count; ++i) Acquire(items[i], self);
        unregister();
        return STATUS_WAIT_0;
      }
    }
    if (!forever && Clock::now() >= deadline) {
      unregister();
      return STATUS_TIMEOUT;
    }
    if (!registered) {
      for (std::uint32_t i = 0; i < count; ++i) items[i]->waiters.push_back(&block);
      registered = true;
    }
    // Any wakeup, spurious or not, loops back to recheck all objects under the lock.
    if (forever) {
      self->wakeup.wait(lock);
    } else {
      self->wakeup.wait_until(lock, deadline);
    }
  }
}

NTSTATUS KeWaitForSingleObject(void* object, const std::int64_t* timeout) {
  // Treated as WaitAny over one object, so success returns STATUS_WAIT_0.
  void* const objects[1] = {object};
  return KeWaitForMultipleObjects(1, objects, WaitAny, timeout);
}

NTSTATUS KeDelayExecutionThread(std::int64_t interval) {
  const std::int64_t relative = interval < 0 ? -interval : std::max<std::int64_t>(0, interval - KeQuerySystemTime());
  // Sleeps without taking the dispatcher lock and always reports success.
  std::this_thread::sleep_for(std::chrono::nanoseconds(relative * 100));
  return STATUS_SUCCESS;
}

void KeInitializeSpinLock(KSPIN_LOCK*) {}

// Saves the IRQL from before this acquisition: PASSIVE for a thread's first spin lock, DISPATCH
// when nested.
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
  lock->lock.lock();
  *oldIrql = spinLocksHeld > 0 ? DISPATCH_LEVEL : PASSIVE_LEVEL;
  ++spinLocksHeld;
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL) {
  // The saved IRQL is ignored; the count alone sets the level KeGetCurrentIrql reports.
  --spinLocksHeld;
  lock->lock.unlock();
}

void ExInitializeFastMutex(FAST_MUTEX*) {}
// Fast mutexes do not touch spinLocksHeld, so holding one leaves the reported IRQL at
// PASSIVE_LEVEL.
void ExAcquireFastMutex(FAST_MUTEX* mutex) { mutex->lock.lock(); }
void ExReleaseFastMutex(FAST_MUTEX* mutex) { mutex->lock.unlock(); }

// The queue type is ignored, and every item goes to the one shared pool.
void ExQueueWorkItem(WORKER_ROUTINE routine, void* context, WORK_QUEUE_TYPE) {
  WorkQueue::Get().Queue(routine, context);
}
