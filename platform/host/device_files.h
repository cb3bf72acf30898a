// <run>/devices: one file per disk-type device. Opening, reading, writing and closing a
// file are IRP_MJ_CREATE, READ, WRITE and CLOSE on the device, made with the identity of
// the process that opened it, so the device's own access check applies.
#pragma once

#include <string>
#include <thread>

#include "platform/host/identity.h"

struct fuse;

class DeviceFiles {
 public:
  DeviceFiles(std::string mountPoint, ClientIdentityPolicy policy);
  ~DeviceFiles();
  DeviceFiles(const DeviceFiles&) = delete;
  DeviceFiles& operator=(const DeviceFiles&) = delete;

  bool Start(std::string* error);
  void Stop();

  const ClientIdentityPolicy& Policy() const { return policy_; }

 private:
  std::string mountPoint_;
  ClientIdentityPolicy policy_;
  struct fuse* fuse_ = nullptr;
  std::thread loop_;
};
