// Saving a volume's data into an image file: the explicit save (into the volume's own
// image or another file, whole or only the sectors changed since the last such save), the
// periodic automatic save driven by the volume's flush timer, and the save at system
// shutdown. Saves of the engine run one at a time.
#pragma once

#include <cstdint>

#include "platform/kernel/ntstatus.h"
#include "platform/kernel/ntstring.h"

struct VOLUME;

// Save flags, also the flags of automatic and shutdown saves.
constexpr std::uint32_t SAVE_FLUSH_FILE_SYSTEM = 0x1;  // the volume's file system writes what it holds first
constexpr std::uint32_t SAVE_CHANGED_ONLY = 0x2;       // only the changed sectors, into the existing file

// Properties bit: save the image at system shutdown.
constexpr std::uint32_t PROPERTY_SAVE_AT_SHUTDOWN = 0x1;

// Automatic save periods whose milliseconds exceed this are stored but arm no timer.
constexpr std::uint64_t SAVE_TIMER_LIMIT_MILLISECONDS = 0x7FFFFFFF;

// Sets the flags of automatic and shutdown saves and the automatic save period in seconds
// (0 stops it). Only RAM volumes with an image file or path have them.
NTSTATUS SaveSetFlushState(VOLUME* volume, std::uint32_t periodSeconds, std::uint32_t flags);

// Saves the volume into `target` (an NT path), or into its own image when target is null.
// With forceAccessCheck a file the save opens is opened with the requesting thread's rights.
NTSTATUS SaveVolume(VOLUME* volume, std::uint32_t flags, const UNICODE_STRING* target, bool forceAccessCheck);

// The flush timer expired (the volume's worker thread): queues the automatic save, which
// holds a reference on the volume until it has armed the timer again.
void SaveFlushTimerExpired(VOLUME* volume);

// System shutdown: a volume whose properties ask for it is saved into its own image, its
// file system flushed first. Failures are ignored.
void SaveAtShutdown(VOLUME* volume);

// The control requests: save image and set flush state. Each takes the request's system
// buffer and input length and returns the request's status; neither replies with data.
NTSTATUS SaveRequestSaveImage(std::uint8_t* buffer, std::uint32_t inputLength);
NTSTATUS SaveRequestSetFlushState(std::uint8_t* buffer, std::uint32_t inputLength);
