// The driver image: the engine, with DriverEntry as its one export.
#include "engine/driver_entry.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(DRIVER_OBJECT* driver,
                                                                        UNICODE_STRING* registryPath) {
  return EngineDriverEntry(driver, registryPath);
}
