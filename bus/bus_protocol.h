// What the volume engine and the virtual disk bus say to each other: the bus's control
// device, its internal control codes and their records.
#pragma once

#include <cstdint>

#include "platform/kernel/io.h"
#include "platform/kernel/le.h"

constexpr std::uint32_t IOCTL_BUS_REGISTER_ENGINE = 0x222004;
constexpr std::uint32_t IOCTL_BUS_CREATE_DISK = 0x222008;
constexpr std::uint32_t IOCTL_BUS_REMOVE_DISK = 0x22200C;
constexpr std::uint32_t IOCTL_BUS_QUERY_DISK = 0x222010;

// BusControlRequest compares each input size for exact equality. The registration is 36 bytes: a
// 4-byte Reserved field followed by four 8-byte routine addresses.
constexpr std::uint32_t BUS_ENGINE_REGISTRATION_SIZE = 36;
constexpr std::uint32_t BUS_CREATE_DISK_INPUT_SIZE = 54;
constexpr std::uint32_t BUS_REMOVE_DISK_INPUT_SIZE = 12;
constexpr std::uint32_t BUS_QUERY_DISK_INPUT_SIZE = 8;
constexpr std::uint32_t BUS_QUERY_DISK_REPLY_SIZE = 9;

// BusDriverEntry creates the control device under this name, and it is also the name that senders
// look up.
constexpr const char16_t* BUS_CONTROL_DEVICE_NAME = u"\\Device\\QuorvantineDisk";

// The engine's routines, kept whole as registered.
using BUS_NOTIFY_ROUTINE = NTSTATUS (*)(std::uint32_t event, void* busEvent);
using BUS_TRANSFER_ROUTINE = NTSTATUS (*)(std::uint64_t volumeContext, std::uint64_t offset, std::uint32_t length,
                                          void* buffer, IO_STATUS_BLOCK* ioStatus);
using BUS_QUERY_ROUTINE = NTSTATUS (*)(std::uint64_t volumeContext, std::uint32_t queryType, void* reply);

// In-memory form of the registration. On a 64-bit build the struct has alignment padding after
// Reserved, so its layout is not the 36-byte wire layout. That is why the record is converted
// field by field.
struct BUS_ENGINE_REGISTRATION {
  std::uint32_t Reserved = 0;
  BUS_NOTIFY_ROUTINE NotifyRoutine = nullptr;
  BUS_TRANSFER_ROUTINE ReadRoutine = nullptr;
  BUS_TRANSFER_ROUTINE WriteRoutine = nullptr;
  BUS_QUERY_ROUTINE QueryRoutine = nullptr;
};
// The packed 36-byte record, read and written field by field.
inline BUS_ENGINE_REGISTRATION ReadEngineRegistration(const std::uint8_t* at) {
  // Reserved sits at offset 0. Notify, Read, Write and Query follow at offsets 4, 12, 20 and 28,
  // each 8 bytes little-endian, and the last one ends at 36.
  BUS_ENGINE_REGISTRATION r;
  r.Reserved = le::Get32(at);
  r.NotifyRoutine = reinterpret_cast<BUS_NOTIFY_ROUTINE>(le::Get64(at + 4));
  r.ReadRoutine = reinterpret_cast<BUS_TRANSFER_ROUTINE>(le::Get64(at + 12));
  r.WriteRoutine = reinterpret_cast<BUS_TRANSFER_ROUTINE>(le::Get64(at + 20));
  r.QueryRoutine = reinterpret_cast<BUS_QUERY_ROUTINE>(le::Get64(at + 28));
  return r;
}

// This is the exact inverse of ReadEngineRegistration, and the destination must hold at least 36
// bytes.
inline void WriteEngineRegistration(std::uint8_t* at, const BUS_ENGINE_REGISTRATION& r) {
  le::Put32(at, r.Reserved);
  le::Put64(at + 4, reinterpret_cast<std::uint64_t>(r.NotifyRoutine));
  le::Put64(at + 12, reinterpret_cast<std::uint64_t>(r.ReadRoutine));
  le::Put64(at + 20, reinterpret_cast<std::uint64_t>(r.WriteRoutine));
  le::Put64(at + 28, reinterpret_cast<std::uint64_t>(r.QueryRoutine));
}
