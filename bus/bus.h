// The virtual disk bus driver: its devices and state.
#pragma once

#include <cstdint>

#include "bus/bus_protocol.h"

// What the device extension of each of the driver's devices starts with.
enum class BusDeviceKind : std::uint16_t { Control = 0, Bus = 1, Child = 2 };
struct BusDeviceHeader {
  BusDeviceKind kind;
};

// The driver's state: the registered engine.
struct BusState {
  KMUTEX mutex;  // serialises registration and (later) child creation and removal
  BUS_ENGINE_REGISTRATION engine;
  bool engineRegistered = false;
  DEVICE_OBJECT* controlDevice = nullptr;
};
BusState& Bus();

NTSTATUS BusControlRequest(IRP* irp);

// The driver's entry (the image's DriverEntry calls it).
NTSTATUS BusDriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);
