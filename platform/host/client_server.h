// Serves user-mode programs on <run>/host.sock: opens, device controls, reads and writes
// on devices, each run with the caller's identity, and user-mode APCs back to the
// client threads bound to a connection.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/identity.h"

class EPROCESS;

class ClientServer {
 public:
  ClientServer(std::string socketPath, ClientIdentityPolicy policy);
  ~ClientServer();
  ClientServer(const ClientServer&) = delete;
  ClientServer& operator=(const ClientServer&) = delete;

  // Creates the socket (mode 0666: every local user may connect) and starts accepting.
  bool Start(std::string* error);
  // Stops accepting, disconnects every client and waits for their requests to end.
  void Stop();
  // Sends a device-change broadcast to every connected program.
  void BroadcastDeviceChange(std::uint32_t event, std::uint32_t driveMask);

  class Connection;

 private:
  void AcceptLoop();
  EPROCESS* ProcessFor(int pid, unsigned uid, unsigned gid);
  void ReleaseProcess(int pid);

  std::string socketPath_;
  ClientIdentityPolicy policy_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex lock_;
  std::vector<std::shared_ptr<Connection>> connections_;
  struct ProcessEntry {
    EPROCESS* process;
    int connections;
  };
  std::map<int, ProcessEntry> processes_;
};
