// Internal to the platform: the one lock that guards every dispatcher object's state and
// wait list, and the wake-up of the threads waiting for an object.
#pragma once

#include <mutex>

#include "platform/kernel/ke.h"

namespace dispatcher {

std::mutex& Lock();
// With the lock held: lets every thread waiting for the object look at it again.
void WakeWaiters(DispatcherObject* object);
// With the lock held: signals the object (threads, timers) and wakes its waiters.
void SignalLocked(DispatcherObject* object);

}  // namespace dispatcher
