/*
 * Brings the library up for one driver and takes it down again, keeping everything in the shared
 * library state. That state holds the request list, the Windows, System32 and Drivers directories,
 * the service name and registry path, a referenced home process with a handle to it, the page size
 * and the processor count. KsStart clears the started flag first and sets it only after every step
 * has succeeded. KsStop releases each piece through null-tolerant calls or guards, so it can
 * follow a failed start. The accessors at the end read the state without checks.
 */
#include <unistd.h>

#include "kernel-support/ks.h"
#include "kernel-support/ks_queue.h"
#include "kernel-support/ks_state.h"
#include "platform/kernel/io.h"

namespace {

const char16_t kServicesRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";

// UNICODE_STRING lengths are in bytes, two per char16_t. The string is created full, with no spare
// room beyond the terminator that KsCreateString adds.
NTSTATUS MakeString(UNICODE_STRING** out, std::u16string_view text) {
  return KsCreateString(out, text.data(), static_cast<std::uint16_t>(text.size() * 2),
                        static_cast<std::uint16_t>(text.size() * 2));
}

// The Windows directory is whatever \SystemRoot points to; the host creates that link.
NTSTATUS RecordSystemDirectories(KsLibraryState& state) {
  std::u16string windows;
  // A missing \SystemRoot link is reported as STATUS_REINITIALIZATION_NEEDED, which KsStart does
  // not treat as fatal; the three directory strings then stay unset.
  if (!NT_SUCCESS(ObQuerySymbolicLinkTarget(u"\\SystemRoot", &windows))) return STATUS_REINITIALIZATION_NEEDED;
  NTSTATUS status = MakeString(&state.systemRoot, windows);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING system32 = UnicodeStringOver(u"System32");
  // Each path builds on the one before. For example, a target of \Windows gives \Windows\System32
  // and then \Windows\System32\Drivers, so the two joins must run in this order.
  status = KsJoinPath(&state.system32, state.systemRoot, &system32);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING drivers = UnicodeStringOver(u"Drivers");
  return KsJoinPath(&state.drivers, state.system32, &drivers);
}

// The service name is the last component of the registry path the driver was started
// with, or of the driver object's name.
std::u16string_view ServiceNameOf(DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath) {
  // An absent or empty registry path falls back to the driver name. Both \Driver\ksdisk and the
  // fixture's ...\Services\ksdisk yield ksdisk.
  std::u16string_view path = registryPath && registryPath->Length ? StringView(*registryPath)
                                                                   : std::u16string_view(driver->DriverName);
  const auto slash = path.rfind(u'\\');
  // A path with no backslash is taken whole as the name.
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

NTSTATUS RecordDriver(KsLibraryState& state, DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath) {
  state.driverObject = driver;
  NTSTATUS status = MakeString(&state.serviceName, ServiceNameOf(driver, registryPath));
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING root = UnicodeStringOver(kServicesRoot);
  // The stored registry path is rebuilt under the services root from the service name, so it has
  // that form even when the caller passed some other path.
  return KsJoinPath(&state.registryPath, &root, state.serviceName);
}

NTSTATUS RecordHomeProcess(KsLibraryState& state) {
  EPROCESS* process = PsGetCurrentProcess();
  // The reference keeps the process object alive while the state points at it; KsStop drops it.
  process->Reference();
  state.homeProcess = process;
  // If opening the handle fails, the reference stays in the state and KsStop releases it.
  return ObOpenObjectByPointer(process, &state.homeProcessHandle);
}

}  // namespace

void KsSetNoExecute(bool noExecute) { KsState().noExecute = noExecute; }

NTSTATUS KsStart(DRIVER_OBJECT* driverObject, const UNICODE_STRING* registryPath) {
  if (!driverObject) return STATUS_INVALID_PARAMETER;
  KsLibraryState& state = KsState();
  // Cleared first, so KsIsStarted reports false throughout a start that fails partway.
  state.started = false;
  // A request list left over from an earlier start is reused, not created again.
  if (!state.requests) {
    const NTSTATUS status = KsRequestListCreate(&state.requests, nullptr);
    if (!NT_SUCCESS(status)) return status;
  }
  const NTSTATUS directories = RecordSystemDirectories(state);
  // Any other failure in the directory step ends the start.
  if (!NT_SUCCESS(directories) && directories != STATUS_REINITIALIZATION_NEEDED) return directories;
  NTSTATUS status = RecordDriver(state, driverObject, registryPath);
  if (!NT_SUCCESS(status)) return status;
  status = RecordHomeProcess(state);
  if (!NT_SUCCESS(status)) return status;
  state.pageSize = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
  state.processorCount = static_cast<std::uint32_t>(sysconf(_SC_NPROCESSORS_ONLN));
  state.started = true;
  // Either success or STATUS_REINITIALIZATION_NEEDED. In both cases started is now true, and the
  // second status tells the caller that the directory paths are missing.
  return directories;
}

void KsStop() {
  KsClearProcessHandlers();
  KsLibraryState& state = KsState();
  KsRequestListDestroy(&state.requests);
  // Each release here is guarded or tolerates null, so KsStop can run after a partial or repeated
  // start.
  if (state.homeProcessHandle) KsCloseHandle(&state.homeProcessHandle);
  if (state.homeProcess) {
    state.homeProcess->Dereference();
    state.homeProcess = nullptr;
  }
  // Strings are released in the reverse order of their creation.
  KsReleaseString(&state.drivers);
  KsReleaseString(&state.system32);
  KsReleaseString(&state.systemRoot);
  KsReleaseString(&state.registryPath);
  KsReleaseString(&state.serviceName);
  state.driverObject = nullptr;
  state.started = false;
}

// These return pointers owned by the shared state; the strings and the process are released by
// KsStop.
bool KsIsStarted() { return KsState().started; }
DRIVER_OBJECT* KsDriverObject() { return KsState().driverObject; }
const UNICODE_STRING* KsServiceName() { return KsState().serviceName; }
const UNICODE_STRING* KsRegistryPath() { return KsState().registryPath; }
const UNICODE_STRING* KsSystemRootPath() { return KsState().systemRoot; }
const UNICODE_STRING* KsSystem32Path() { return KsState().system32; }
const UNICODE_STRING* KsDriversPath() { return KsState().drivers; }
EPROCESS* KsHomeProcess() { return KsState().homeProcess; }
