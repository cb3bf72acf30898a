/*
 * Records driver services in the registry and works out which kernel drivers to load at start, and
 * in what order. Key wraps one registry handle, creating missing parent keys on request and
 * reading values as dwords or string lists. RegisterBuiltDrivers writes two service entries for
 * images beside the executable; ServicesToLoadAtStart walks the Services key, takes the kernel
 * drivers whose Start is at most system start, places each one's dependencies before it, and turns
 * every ImagePath into a host path with ImageHostPath.
 */
#include "platform/host/services.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "platform/kernel/registry.h"

namespace {

constexpr std::u16string_view kServices = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
constexpr std::uint32_t kKernelDriver = 1;
constexpr std::uint32_t kSystemStart = 1;
constexpr std::uint32_t kDemandStart = 3;

// An open registry key, closed on scope exit.
class Key {
 public:
  // With create, missing keys along the path are created too.
  static Key Open(std::u16string_view path, bool create) {
    if (create) {
      // Each prefix ending at a backslash past kRegistryMachine is created and its handle closed
      // at once, so for a path ending in \A\B the parent ending in \A exists before B is created.
      for (std::size_t slash = path.find(u'\\', kRegistryMachine.size() + 1); slash != std::u16string_view::npos;
           slash = path.find(u'\\', slash + 1)) {
        OpenOne(path.substr(0, slash), true);
      }
    }
    return OpenOne(path, create);
  }

  static Key OpenOne(std::u16string_view path, bool create) {
    std::u16string name(path);
    UNICODE_STRING us = UnicodeStringOver(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    Key key;
    if (create) {
      // A failed create or open leaves handle_ null, which operator bool reports; keys opened
      // without create have only KEY_READ access.
      ZwCreateKey(&key.handle_, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    } else {
      ZwOpenKey(&key.handle_, KEY_READ, &attributes);
    }
    return key;
  }
  Key() = default;
  Key(Key&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  ~Key() {
    if (handle_) ZwClose(handle_);
  }
  explicit operator bool() const { return handle_ != nullptr; }

  void Set(std::u16string_view name, std::uint32_t type, const void* data, std::size_t size) const {
    UNICODE_STRING us = UnicodeStringOver(name);
    ZwSetValueKey(handle_, &us, 0, type, data, static_cast<std::uint32_t>(size));
  }
  void SetString(std::u16string_view name, std::u16string_view text, std::uint32_t type = REG_SZ) const {
    std::u16string terminated(text);
    terminated.push_back(0);
    // The byte size counts the terminating NUL: "abc" is stored as 8 bytes.
    Set(name, type, terminated.data(), terminated.size() * 2);
  }
  void SetDword(std::u16string_view name, std::uint32_t value) const { Set(name, REG_DWORD, &value, 4); }

  // The value's type and bytes; false when it is missing.
  bool Get(std::u16string_view name, std::uint32_t* type, std::vector<std::uint8_t>* data) const {
    UNICODE_STRING us = UnicodeStringOver(name);
    std::uint32_t needed = 0;
    // A first query with no buffer learns the size needed; less than the fixed part before the
    // data means the value is missing.
    ZwQueryValueKey(handle_, &us, KeyValuePartialInformation, nullptr, 0, &needed);
    if (needed < KEY_VALUE_PARTIAL_INFORMATION_DATA) return false;
    std::vector<std::uint8_t> buffer(needed);
    if (!NT_SUCCESS(ZwQueryValueKey(handle_, &us, KeyValuePartialInformation, buffer.data(), needed, &needed))) {
      return false;
    }
    *type = buffer[4] | buffer[5] << 8 | buffer[6] << 16 | static_cast<std::uint32_t>(buffer[7]) << 24;
    data->assign(buffer.begin() + KEY_VALUE_PARTIAL_INFORMATION_DATA, buffer.end());
    return true;
  }
  std::uint32_t GetDword(std::u16string_view name, std::uint32_t fallback) const {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (!Get(name, &type, &data) || type != REG_DWORD || data.size() != 4) return fallback;
    return data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  }
  // REG_SZ / REG_EXPAND_SZ as one string; REG_MULTI_SZ as its strings.
  std::vector<std::u16string> GetStrings(std::u16string_view name) const {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    std::vector<std::u16string> strings;
    if (!Get(name, &type, &data) || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) return strings;
    std::u16string text(data.size() / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(u'\0', start);
      if (end == std::u16string::npos) end = text.size();
      // Empty strings are dropped: a REG_MULTI_SZ of "a\0b\0\0" gives {"a", "b"}; for the other
      // two types only the text before the first NUL is kept.
      if (end > start) strings.push_back(text.substr(start, end - start));
      if (type != REG_MULTI_SZ) break;
      start = end + 1;
    }
    return strings;
  }
  std::vector<std::u16string> Subkeys() const {
    std::vector<std::u16string> names;
    for (std::uint32_t index = 0;; ++index) {
      std::uint8_t buffer[KEY_BASIC_INFORMATION_NAME + 512];
      std::uint32_t length = 0;
      // Enumeration ends at the first index that fails; bytes 12 and 13 give the name's length in
      // bytes.
      if (!NT_SUCCESS(ZwEnumerateKey(handle_, index, KeyBasicInformation, buffer, sizeof buffer, &length))) break;
      const std::uint32_t nameBytes = buffer[12] | buffer[13] << 8;
      std::u16string name(nameBytes / 2, u'\0');
      std::memcpy(name.data(), buffer + KEY_BASIC_INFORMATION_NAME, nameBytes);
      names.push_back(name);
    }
    return names;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::u16string ServicePath(std::u16string_view name) { return std::u16string(kServices) + u"\\" + std::u16string(name); }

void RegisterDriver(std::u16string_view name, const std::string& image, std::uint32_t start,
                    std::u16string_view dependsOn) {
  Key key = Key::Open(ServicePath(name), true);
  if (!key) return;
  key.SetDword(u"Type", kKernelDriver);
  key.SetDword(u"Start", start);
  key.SetDword(u"ErrorControl", 1);
  key.SetString(u"ImagePath", u"\\??\\" + Utf8ToUtf16(image), REG_EXPAND_SZ);
  if (!dependsOn.empty()) {
    std::u16string list(dependsOn);
    // A REG_MULTI_SZ ends with two NULs: one closing the last string and one closing the list.
    list.push_back(0);
    list.push_back(0);
    key.Set(u"DependOnService", REG_MULTI_SZ, list.data(), list.size() * 2);
    key.SetString(u"Group", u"SCSI Class");
    key.SetString(u"DisplayName", u"Quorvantine RAM Disk");
  }
}

}  // namespace

void RegisterBuiltDrivers(const std::string& binDir) {
  // An existing ZUZAZadiva entry stops this, so entries already in the registry are not
  // overwritten.
  if (Key::Open(ServicePath(u"ZUZAZadiva"), false)) return;
  const std::string bus = binDir + "/vhubdrv.sys";
  const std::string engine = binDir + "/morve.sys";
  if (!std::filesystem::exists(bus) || !std::filesystem::exists(engine)) return;
  RegisterDriver(u"DEZIVere", bus, kDemandStart, u"");
  // ZUZAZadiva starts at system start and depends on DEZIVere, so ServicesToLoadAtStart places
  // DEZIVere first even though its own Start is demand start.
  RegisterDriver(u"ZUZAZadiva", engine, kSystemStart, u"DEZIVere");
}

std::string ImageHostPath(const std::u16string& imagePath, const std::string& stateDir) {
  std::u16string path = imagePath;
  const std::string windows = stateDir + "/windows";
  std::string host;
  if (path.starts_with(u"\\??\\")) {
    host = Utf16ToUtf8(path.substr(4));
  } else if (UpcaseString(path).starts_with(u"\\SYSTEMROOT\\")) {
    host = windows + "/" + Utf16ToUtf8(path.substr(12));
  } else if (!path.empty() && path[0] != u'\\' && path[0] != u'/') {
    host = windows + "/" + Utf16ToUtf8(path);
  } else {
    host = Utf16ToUtf8(path);
  }
  if (!host.empty() && host[0] != '/') return host;  // a drive-letter path: not a host file
  // Below the Windows folder the names are Windows names: backslashes separate folders.
  if (host.starts_with(windows)) std::replace(host.begin(), host.end(), '\\', '/');
  return host;
}

std::vector<ServiceToLoad> ServicesToLoadAtStart(const std::string& stateDir) {
  Key services = Key::Open(kServices, false);
  std::vector<ServiceToLoad> order;
  if (!services) return order;
  std::set<std::u16string> placed;
  std::function<void(const std::u16string&, int)> place = [&](const std::u16string& name, int depth) {
    const std::u16string upper = UpcaseString(name);
    // Marking a name before visiting its dependencies ends cycles, the upper-cased key places
    // names that differ only in case once, and the depth limit stops the recursion after 16
    // levels.
    if (depth > 16 || placed.count(upper)) return;
    placed.insert(upper);
    Key key = Key::Open(ServicePath(name), false);
    // A dependency that is not a kernel driver, or has no image, stays marked as placed but is not
    // loaded.
    if (!key || key.GetDword(u"Type", 0) != kKernelDriver) return;
    for (const std::u16string& dependency : key.GetStrings(u"DependOnService")) place(dependency, depth + 1);
    const auto image = key.GetStrings(u"ImagePath");
    if (image.empty()) return;
    // The service is appended after every dependency that the recursive calls above placed.
    order.push_back({Utf16ToUtf8(name), ImageHostPath(image[0], stateDir)});
  };
  for (const std::u16string& name : services.Subkeys()) {
    Key key = Key::Open(ServicePath(name), false);
    // A missing Start counts as demand start, so only Start 0 or 1 is loaded; the order among
    // these roots follows the subkey enumeration.
    if (key && key.GetDword(u"Type", 0) == kKernelDriver && key.GetDword(u"Start", kDemandStart) <= kSystemStart) {
      place(name, 0);
    }
  }
  return order;
}
