// The engine's control device and its dispatcher: every control request is checked,
// run in the caller's thread and completed at once.
#pragma once

#include "platform/kernel/io.h"

constexpr char16_t ENGINE_CONTROL_DEVICE_NAME[] = u"\\Device\\QuorvantineVolume";
constexpr char16_t ENGINE_CONTROL_LINK_NAME[] = u"\\??\\QuorvantineVolume";

// Handles a device-control request on the control device.
NTSTATUS ControlDeviceControl(IRP* irp);

// Starts the engine inside a driver object: volume table, background thread, control
// device and its link, and the dispatch routines. Used as the driver's entry routine
// by in-process users; the engine's own start sequence builds on it.
NTSTATUS EngineEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);
// Undoes EngineEntry once no volume is left (in-process users only).
void EngineUnload(DRIVER_OBJECT* driver);
DEVICE_OBJECT* EngineControlDevice();
