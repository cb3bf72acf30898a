// Kernel-driver services in the system registry: registering the drivers that stand
// beside the host, and loading at start those whose start type asks for it.
#pragma once

#include <string>
#include <vector>

struct ServiceToLoad {
  std::string name;
  std::string imagePath;  // host path of the driver image
};

// Registers the engine and bus services for the drivers in binDir when the registry has
// no engine service yet (before installation exists, this is how a host finds them).
void RegisterBuiltDrivers(const std::string& binDir);

// The kernel-driver services to load at start (boot and system start), each after the
// services it depends on.
std::vector<ServiceToLoad> ServicesToLoadAtStart(const std::string& stateDir);

// The host path of a service's ImagePath: "\??\/abs/path", "\SystemRoot\x\y.sys" and
// "System32\drivers\y.sys" (relative to the Windows folder) are understood.
std::string ImageHostPath(const std::u16string& imagePath, const std::string& stateDir);
