#include "platform/host/drivers.h"

#include <dlfcn.h>

#include <cstdio>

#include "platform/kernel/io.h"

DRIVER_OBJECT* LoadDriver(const std::string& service, const std::string& imagePath, std::string* error) {
  // Each driver keeps its own symbols: two drivers link the same support library.
  void* image = dlopen(imagePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!image) {
    *error = dlerror();
    return nullptr;
  }
  auto entry = reinterpret_cast<DRIVER_INITIALIZE>(dlsym(image, "DriverEntry"));
  if (!entry) {
    *error = imagePath + " exports no DriverEntry";
    dlclose(image);
    return nullptr;
  }
  const std::u16string name = Utf8ToUtf16(service);
  const std::u16string registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name;
  UNICODE_STRING path = UnicodeStringOver(registryPath);
  DRIVER_OBJECT* driver = nullptr;
  const NTSTATUS status = IoCreateDriver(name, entry, &path, &driver);
  if (!NT_SUCCESS(status)) {
    char text[64];
    std::snprintf(text, sizeof text, "DriverEntry failed with 0x%08X", static_cast<unsigned>(status));
    *error = text;
    // The image stays loaded: a failed driver may have left threads behind.
    return nullptr;
  }
  return driver;
}
