// Entry and dispatch of the virtual disk bus driver.
#include <new>

#include "bus/bus.h"
#include "kernel-support/ks.h"

namespace {

// Completes the request with no reply bytes and returns the same status, so each dispatch routine
// can return this call directly.
NTSTATUS Complete(IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Reads the kind tag that BusDriverEntry constructs at the start of the device extension; it holds
// only for devices this driver created with a BusDeviceHeader extension.
BusDeviceKind KindOf(DEVICE_OBJECT* device) {
  return static_cast<BusDeviceHeader*>(device->DeviceExtension)->kind;
}

NTSTATUS DispatchOpenClose(DEVICE_OBJECT*, IRP* irp) { return Complete(irp, STATUS_SUCCESS); }

// Internal control requests are served only on the control device; any other kind of device
// refuses them before the protocol code sees the IRP.
NTSTATUS DispatchInternalControl(DEVICE_OBJECT* device, IRP* irp) {
  if (KindOf(device) != BusDeviceKind::Control) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  return BusControlRequest(irp);
}

NTSTATUS DispatchInvalid(DEVICE_OBJECT*, IRP* irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST); }

// Completes with whatever status the IRP already carries and leaves that status unchanged.
NTSTATUS DispatchSystemControl(DEVICE_OBJECT*, IRP* irp) {
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Only the root-enumerated device may carry the bus; that arrives with hard-disk
// emulation, so until then there is nothing to add.
NTSTATUS AddDevice(DRIVER_OBJECT*, DEVICE_OBJECT*) { return STATUS_NO_SUCH_DEVICE; }

// Deletes the control device before stopping kernel support, and clears the pointer so nothing
// later sees a deleted device.
void Unload(DRIVER_OBJECT*) {
  BusState& bus = Bus();
  if (bus.controlDevice) IoDeleteDevice(bus.controlDevice);
  bus.controlDevice = nullptr;
  KsStop();
}

}  // namespace

BusState& Bus() {
  static BusState state;
  return state;
}

NTSTATUS BusDriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
  KsSetNoExecute(KsIsLaterThan61());
  NTSTATUS status = KsStart(driver, registryPath);
  // A failed start still stops support before the status is returned.
  if (!NT_SUCCESS(status)) {
    KsStop();
    return status;
  }

  driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_READ] = DispatchInvalid;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchInvalid;
  // Ordinary device control is refused; the engine's requests reach the bus only as internal
  // device control.
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchInvalid;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;

  BusState& bus = Bus();
  KeInitializeMutex(&bus.mutex);
  UNICODE_STRING name = UnicodeStringOver(BUS_CONTROL_DEVICE_NAME);
  UNICODE_STRING security = UnicodeStringOver(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;BU)");
  status = IoCreateDeviceSecure(driver, sizeof(BusDeviceHeader), &name, FILE_DEVICE_UNKNOWN, 0, false, &security,
                                &bus.controlDevice);
  if (!NT_SUCCESS(status)) {
    KsStop();
    return status;
  }
  // IoCreateDeviceSecure hands back raw extension memory; placement new writes the Control tag
  // that KindOf reads later.
  new (bus.controlDevice->DeviceExtension) BusDeviceHeader{BusDeviceKind::Control};
  // Clearing this flag lets the control device accept opens once the entry returns.
  bus.controlDevice->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}
