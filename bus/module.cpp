// The driver image: the bus, with DriverEntry as its one export.
#include "bus/bus.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(DRIVER_OBJECT* driver,
                                                                        UNICODE_STRING* registryPath) {
  return BusDriverEntry(driver, registryPath);
}
