// The engine's start: what the system runs when it loads the engine driver.
#pragma once

#include "platform/kernel/io.h"

constexpr char16_t ENGINE_BUS_CONTROL_DEVICE_NAME[] = u"\\Device\\QuorvantineDisk";

// Starts the support library, the control device and the engine tables, opens the
// engine's registry keys and connects to the virtual disk bus. Without the bus the
// engine does not start and leaves nothing behind.
NTSTATUS EngineDriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);

// The "Options" and "Options\Auto" keys under the engine's service key.
HANDLE EngineOptionsKey();
HANDLE EngineAutoKey();
