// Mounting the boot-time volumes at engine start: the stores of every definition are made
// while newly created processes wait, then each volume is created, formatted, given its
// properties, letter, compression, folders and automatic save.
#pragma once

#include "platform/kernel/io.h"

// At most this many definitions are considered at start, in list order.
constexpr unsigned BOOT_MOUNT_MAX_DEFINITIONS = 26;

// Queues the boot mounting as a work item over the definitions under autoKey.
NTSTATUS BootMountQueue(HANDLE autoKey);
// The boot mounting itself, in the calling thread.
void BootMountVolumes(HANDLE autoKey);
