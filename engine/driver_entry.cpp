/*
 * Runs the engine driver's start in a fixed order: it picks the no-execute setting from the system
 * version, starts the support library and calls EngineEntry. It then empties the driver's dispatch
 * table while it opens the Options and Options\Auto registry keys and registers with the bus.
 * Finally it restores the table, hands the Auto key to the legacy conversion and the boot-mount
 * queue, and removes the unload routine. The handles and the bus file reference live in one
 * file-scope record, which UndoStart releases on failure and the two accessors expose afterwards.
 */
#include "engine/driver_entry.h"

#include <algorithm>
#include <iterator>

#include "bus/bus_protocol.h"
#include "engine/auto_volumes.h"
#include "engine/boot_mount.h"
#include "engine/control.h"
#include "kernel-support/ks.h"
#include "kernel-support/ks_files.h"
#include "kernel-support/ks_registry.h"
#include "platform/kernel/rtl.h"

namespace {

// Resources taken during start; each stays null until acquired, so UndoStart releases only what
// was actually taken.
struct EngineStart {
  HANDLE optionsKey = nullptr;
  HANDLE autoKey = nullptr;
  FILE_OBJECT* busFile = nullptr;  // holds the bus's control device
};
EngineStart engineStart;

// The bus calls these for emulated disks, which this engine does not create yet.
NTSTATUS BusNotify(std::uint32_t, void*) { return STATUS_NOT_IMPLEMENTED; }
// Reports zero bytes transferred along with the status whenever the caller passes a status block.
NTSTATUS BusTransfer(std::uint64_t, std::uint64_t, std::uint32_t, void*, IO_STATUS_BLOCK* ioStatus) {
  if (ioStatus) *ioStatus = IO_STATUS_BLOCK{STATUS_NOT_IMPLEMENTED, 0};
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS BusQuery(std::uint64_t, std::uint32_t, void*) { return STATUS_NOT_IMPLEMENTED; }

// True for version 6.2 and every later version, for example 6.3 or 10.0; false for 6.1 and
// earlier.
bool NewerSystem() {
  RTL_OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  RtlGetVersion(&version);
  return version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2);
}

// Creates Options under the service key path, then Auto beneath it. The joined path is released
// whether or not creation succeeded. If Auto fails, Options stays open for UndoStart to close.
NTSTATUS OpenRegistryKeys() {
  UNICODE_STRING options = UnicodeStringOver(u"Options");
  UNICODE_STRING* optionsPath = nullptr;
  NTSTATUS status = KsJoinPath(&optionsPath, KsRegistryPath(), &options);
  if (!NT_SUCCESS(status)) return status;
  status = KsRegCreateKey(&engineStart.optionsKey, nullptr, optionsPath);
  KsReleaseString(&optionsPath);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING autoName = UnicodeStringOver(u"Auto");
  return KsRegCreateKey(&engineStart.autoKey, engineStart.optionsKey, &autoName);
}

// Opens the bus's control device and registers the engine's four routines with it.
NTSTATUS ConnectBus() {
  UNICODE_STRING name = UnicodeStringOver(ENGINE_BUS_CONTROL_DEVICE_NAME);
  DEVICE_OBJECT* bus = nullptr;
  // The file-object reference is kept in engineStart so that UndoStart can drop it if a later step
  // fails.
  NTSTATUS status = KsGetDeviceByName(&name, FILE_ALL_ACCESS, &engineStart.busFile, &bus);
  if (!NT_SUCCESS(status)) return status;
  BUS_ENGINE_REGISTRATION registration;
  registration.NotifyRoutine = BusNotify;
  registration.ReadRoutine = BusTransfer;
  registration.WriteRoutine = BusTransfer;
  registration.QueryRoutine = BusQuery;
  std::uint8_t record[BUS_ENGINE_REGISTRATION_SIZE];
  WriteEngineRegistration(record, registration);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  // The request is internal and signals the stack event when done; the serialized record is its
  // only input and no output buffer is given.
  IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_BUS_REGISTER_ENGINE, bus, record, sizeof record, nullptr, 0, true,
                                           &event, &ioStatus);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  status = IoCallDriverAndWait(bus, irp, &event, &ioStatus);
  if (NT_SUCCESS(status) && ioStatus.Information != 0) status = STATUS_DEVICE_DATA_ERROR;  // the bus answers no data
  return status;
}

// Releases in reverse order of acquisition. engineMade is passed as true only after EngineEntry
// succeeded, so EngineUnload never runs on a control device that was not built.
void UndoStart(DRIVER_OBJECT* driver, bool engineMade) {
  if (engineStart.busFile) ObDereferenceObject(engineStart.busFile);
  engineStart.busFile = nullptr;
  if (engineStart.autoKey) KsCloseHandle(&engineStart.autoKey);
  if (engineStart.optionsKey) KsCloseHandle(&engineStart.optionsKey);
  if (engineMade) EngineUnload(driver);
  KsStop();
}

}  // namespace

NTSTATUS EngineDriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
  KsSetNoExecute(NewerSystem());
  NTSTATUS status = KsStart(driver, registryPath);
  if (!NT_SUCCESS(status)) {
    UndoStart(driver, false);
    return status;
  }
  status = EngineEntry(driver, registryPath);
  if (!NT_SUCCESS(status)) {
    UndoStart(driver, false);
    return status;
  }
  // Until the bus is connected the control device answers with the system's default.
  DRIVER_DISPATCH dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1];
  // Saves the routines that EngineEntry installed so they can be put back once the keys and the
  // bus are ready.
  std::copy(std::begin(driver->MajorFunction), std::end(driver->MajorFunction), dispatch);
  std::fill(std::begin(driver->MajorFunction), std::end(driver->MajorFunction), nullptr);

  status = OpenRegistryKeys();
  if (NT_SUCCESS(status)) status = ConnectBus();
  if (!NT_SUCCESS(status)) {
    UndoStart(driver, true);
    return status;
  }
  // Reinstalls the saved routines; this is reached only when both the registry keys and the bus
  // registration succeeded.
  std::copy(std::begin(dispatch), std::end(dispatch), driver->MajorFunction);
  AutoVolumeConvertLegacy(engineStart.autoKey);
  BootMountQueue(engineStart.autoKey);
  driver->DriverUnload = nullptr;  // once started, the engine stays until the system stops
  return STATUS_SUCCESS;
}

// These return the handles opened by OpenRegistryKeys; nothing in this file closes them after a
// successful start.
HANDLE EngineOptionsKey() { return engineStart.optionsKey; }
HANDLE EngineAutoKey() { return engineStart.autoKey; }
