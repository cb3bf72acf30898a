// Loading drivers: a driver is a shared object exporting DriverEntry.
#pragma once

#include <string>

struct DRIVER_OBJECT;

// Loads the shared object, creates the driver object "\Driver\<service>" and runs its
// entry with the service's registry path. Returns the driver or null with a reason.
DRIVER_OBJECT* LoadDriver(const std::string& service, const std::string& imagePath, std::string* error);
