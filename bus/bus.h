// The virtual disk bus driver: its control device and the engine-to-bus protocol.
#pragma once

#include <cstdint>

#include "platform/kernel/io.h"

constexpr std::uint32_t IOCTL_BUS_REGISTER_ENGINE = 0x222004;
constexpr std::uint32_t IOCTL_BUS_CREATE_DISK = 0x222008;
constexpr std::uint32_t IOCTL_BUS_REMOVE_DISK = 0x22200C;
constexpr std::uint32_t IOCTL_BUS_QUERY_DISK = 0x222010;

constexpr std::uint32_t BUS_ENGINE_REGISTRATION_SIZE = 36;
constexpr std::uint32_t BUS_CREATE_DISK_INPUT_SIZE = 54;
constexpr std::uint32_t BUS_REMOVE_DISK_INPUT_SIZE = 12;
constexpr std::uint32_t BUS_QUERY_DISK_INPUT_SIZE = 8;
constexpr std::uint32_t BUS_QUERY_DISK_REPLY_SIZE = 9;

constexpr const char16_t* BUS_CONTROL_DEVICE_NAME = u"\\Device\\QuorvantineDisk";

// The engine's routines, kept whole as registered.
using BUS_NOTIFY_ROUTINE = NTSTATUS (*)(std::uint32_t event, void* busEvent);
using BUS_TRANSFER_ROUTINE = NTSTATUS (*)(std::uint64_t volumeContext, std::uint64_t offset, std::uint32_t length,
                                          void* buffer, IO_STATUS_BLOCK* ioStatus);
using BUS_QUERY_ROUTINE = NTSTATUS (*)(std::uint64_t volumeContext, std::uint32_t queryType, void* reply);

struct BUS_ENGINE_REGISTRATION {
  std::uint32_t Reserved = 0;
  BUS_NOTIFY_ROUTINE NotifyRoutine = nullptr;
  BUS_TRANSFER_ROUTINE ReadRoutine = nullptr;
  BUS_TRANSFER_ROUTINE WriteRoutine = nullptr;
  BUS_QUERY_ROUTINE QueryRoutine = nullptr;
};
// Reads the packed 36-byte record.
BUS_ENGINE_REGISTRATION ReadEngineRegistration(const std::uint8_t* at);
// Writes it (the engine's side).
void WriteEngineRegistration(std::uint8_t* at, const BUS_ENGINE_REGISTRATION& registration);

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
