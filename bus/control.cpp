// The engine-to-bus protocol on the control device.
#include "bus/bus.h"

namespace {

// Unlike the driver's other completion helper, this one takes the count of reply bytes; every path
// here passes 0.
NTSTATUS Complete(IRP* irp, NTSTATUS status, std::uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The checks run in order: first the exact length, then a non-null notify routine. Either refusal
// returns before the lock is taken, so the stored registration stays as it was.
NTSTATUS RegisterEngine(const std::uint8_t* input, std::uint32_t length) {
  if (length != BUS_ENGINE_REGISTRATION_SIZE) return STATUS_INVALID_BUFFER_SIZE;
  const BUS_ENGINE_REGISTRATION registration = ReadEngineRegistration(input);
  if (!registration.NotifyRoutine) return STATUS_INVALID_USER_BUFFER;
  BusState& bus = Bus();
  // The mutex keeps two concurrent registrations from interleaving in the field-by-field copy into
  // engine.
  KeWaitForSingleObject(&bus.mutex, nullptr);
  bus.engine = registration;  // a later registration replaces the earlier one
  bus.engineRegistered = true;
  KeReleaseMutex(&bus.mutex);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS BusControlRequest(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const auto& p = stack->Parameters.DeviceIoControl;
  // The input comes from the system buffer, and RegisterEngine reads it only after it has checked
  // the length.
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
    // Any code the switch does not list is refused as an invalid request, with no reply bytes.
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}
