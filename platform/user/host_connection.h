// A connection to the host's socket: requests with their answers matched by id, and the
// messages the host sends on its own (APCs, device-change broadcasts).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/protocol.h"

struct HostReply {
  std::int32_t status = 0;
  std::uint64_t information = 0;
  std::vector<std::uint8_t> data;
};

class HostConnection {
 public:
  // Where the host listens: $QUORVANTINE_RUN/host.sock, default /run/quorvantine.
  static std::string SocketPath();

  ~HostConnection();
  // Connects; false with errno set when nobody listens.
  static std::unique_ptr<HostConnection> Connect();

  // Sends a request and waits for its answer; false when the connection is gone.
  bool Request(hostproto::Kind kind, std::uint64_t handle, const std::vector<std::uint8_t>& payload, HostReply* reply);

  // Messages the host sends unasked (APCs and broadcasts) go to this handler, on the
  // connection's reader thread unless the connection is read by WaitForMessage.
  using Unsolicited = std::function<void(const hostproto::Message&)>;
  void SetUnsolicitedHandler(Unsolicited handler);

  bool Connected() const;

 private:
  explicit HostConnection(int fd);
  void ReadLoop();

  int fd_;
  mutable std::mutex lock_;
  std::condition_variable answered_;
  std::uint32_t nextId_ = 1;
  std::map<std::uint32_t, HostReply*> waiting_;
  std::map<std::uint32_t, bool> done_;
  bool closed_ = false;
  bool readerDone_ = false;
  Unsolicited unsolicited_;
  std::mutex sendLock_;
};

// The process's shared connection for device handles and requests to the host: made on
// first use and again after the host went away; null when no host listens.
std::shared_ptr<HostConnection> DeviceConnection();
