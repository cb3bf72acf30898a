// The engine-to-bus protocol on the control device.
#include "bus/bus.h"

namespace {

std::uint64_t Le64(const std::uint8_t* at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return v;
}

void PutLe64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <typename Routine>
Routine AsRoutine(std::uint64_t address) {
  return reinterpret_cast<Routine>(address);
}

template <typename Routine>
std::uint64_t AsAddress(Routine routine) {
  return reinterpret_cast<std::uint64_t>(routine);
}

NTSTATUS Complete(IRP* irp, NTSTATUS status, std::uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS RegisterEngine(const std::uint8_t* input, std::uint32_t length) {
  if (length != BUS_ENGINE_REGISTRATION_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  const BUS_ENGINE_REGISTRATION registration = ReadEngineRegistration(input);
  if (!registration.NotifyRoutine) return STATUS_INVALID_USER_BUFFER;
  BusState& bus = Bus();
  KeWaitForSingleObject(&bus.mutex, nullptr);
  bus.engine = registration;  // a later registration replaces the earlier one
  bus.engineRegistered = true;
  KeReleaseMutex(&bus.mutex);
  return STATUS_SUCCESS;
}

}  // namespace

BUS_ENGINE_REGISTRATION ReadEngineRegistration(const std::uint8_t* at) {
  BUS_ENGINE_REGISTRATION r;
  r.Reserved = static_cast<std::uint32_t>(at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24);
  r.NotifyRoutine = AsRoutine<BUS_NOTIFY_ROUTINE>(Le64(at + 4));
  r.ReadRoutine = AsRoutine<BUS_TRANSFER_ROUTINE>(Le64(at + 12));
  r.WriteRoutine = AsRoutine<BUS_TRANSFER_ROUTINE>(Le64(at + 20));
  r.QueryRoutine = AsRoutine<BUS_QUERY_ROUTINE>(Le64(at + 28));
  return r;
}

void WriteEngineRegistration(std::uint8_t* at, const BUS_ENGINE_REGISTRATION& r) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(r.Reserved >> (8 * i));
  PutLe64(at + 4, AsAddress(r.NotifyRoutine));
  PutLe64(at + 12, AsAddress(r.ReadRoutine));
  PutLe64(at + 20, AsAddress(r.WriteRoutine));
  PutLe64(at + 28, AsAddress(r.QueryRoutine));
}

NTSTATUS BusControlRequest(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const auto& p = stack->Parameters.DeviceIoControl;
  const auto* input = static_cast<const std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  switch (p.IoControlCode) {
    case IOCTL_BUS_REGISTER_ENGINE:
      return Complete(irp, RegisterEngine(input, p.InputBufferLength), 0);
    // Emulated disks are not served by this bus yet: the requests are recognised and
    // their sizes checked.
    case IOCTL_BUS_CREATE_DISK:
      return Complete(irp, p.InputBufferLength != BUS_CREATE_DISK_INPUT_SIZE ? STATUS_INVALID_BUFFER_SIZE
                                                                              : STATUS_NOT_IMPLEMENTED, 0);
    case IOCTL_BUS_REMOVE_DISK:
      return Complete(irp, p.InputBufferLength != BUS_REMOVE_DISK_INPUT_SIZE ? STATUS_INVALID_BUFFER_SIZE
                                                                              : STATUS_NOT_IMPLEMENTED, 0);
    case IOCTL_BUS_QUERY_DISK:
      return Complete(irp, p.InputBufferLength != BUS_QUERY_DISK_INPUT_SIZE ? STATUS_INVALID_BUFFER_SIZE
                                                                             : STATUS_NOT_IMPLEMENTED, 0);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}
