/*
 * Talks to the host over a Unix sequenced-packet socket. Request registers a reply slot under a
 * fresh id, sends one packet and waits on answered_; the detached ReadLoop thread fills the slot
 * named by each Reply, passes other messages to the unsolicited handler, and at end of stream
 * marks the connection closed so every waiter returns. The destructor shuts the socket, waits for
 * the reader, then closes the descriptor.
 */
#include "platform/user/host_connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::string HostConnection::SocketPath() {
  const char* run = std::getenv("QUORVANTINE_RUN");
  return std::string(run && *run ? run : "/run/quorvantine") + "/host.sock";
}

std::unique_ptr<HostConnection> HostConnection::Connect() {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = SocketPath();
  // sun_path needs room for the terminator, so a path exactly its size is refused too.
  if (path.size() >= sizeof(address.sun_path)) {
    close(fd);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::strcpy(address.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved across close so the caller sees connect's error.
    const int error = errno;
    close(fd);
    errno = error;
    return nullptr;
  }
  auto connection = std::unique_ptr<HostConnection>(new HostConnection(fd));
  // Detached: a connection the process keeps to its end has a reader that ends with the
  // host, and nobody would join it. The destructor waits for the reader instead.
  std::thread([c = connection.get()] { c->ReadLoop(); }).detach();
  return connection;
}

HostConnection::HostConnection(int fd) : fd_(fd) {}

HostConnection::~HostConnection() {
  ::shutdown(fd_, SHUT_RDWR);
  {
    std::unique_lock lock(lock_);
    // shutdown makes the reader's recv return, and waiting for readerDone_ keeps the detached
    // thread from touching this object after it is freed.
    answered_.wait(lock, [&] { return readerDone_; });
  }
  close(fd_);
}

bool HostConnection::Connected() const {
  std::lock_guard guard(lock_);
  return !closed_;
}

void HostConnection::SetUnsolicitedHandler(Unsolicited handler) {
  std::lock_guard guard(lock_);
  unsolicited_ = std::move(handler);
}

bool HostConnection::Request(hostproto::Kind kind, std::uint64_t handle, const std::vector<std::uint8_t>& payload,
                             HostReply* reply) {
  std::uint32_t id;
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    id = nextId_++;
    // Ids wrap past the 32-bit maximum back to 1, never 0.
    if (nextId_ == 0) nextId_ = 1;
    // The slot is registered before sending so that a reply arriving at once finds it.
    waiting_[id] = reply;
  }
  auto message = hostproto::Header(kind, id, handle);
  message.insert(message.end(), payload.begin(), payload.end());
  bool sent;
  {
    // sendLock_ keeps whole packets from interleaving without holding lock_, which the reader
    // needs; a partial send counts as failure.
    std::lock_guard guard(sendLock_);
    sent = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
  }
  std::unique_lock lock(lock_);
  if (!sent) {
    waiting_.erase(id);
    return false;
  }
  // Waking on closed_ with no done_ entry means the connection ended first, and the result is
  // false.
  answered_.wait(lock, [&] { return done_.count(id) || closed_; });
  const bool ok = done_.erase(id) > 0;
  waiting_.erase(id);
  return ok;
}

void HostConnection::ReadLoop() {
  std::vector<std::uint8_t> buffer(hostproto::kMaxMessage);
  for (;;) {
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    hostproto::Message m;
    if (!hostproto::Message::Parse(buffer.data(), static_cast<std::size_t>(n), &m)) continue;
    if (m.kind != hostproto::Kind::Reply) {
      Unsolicited handler;
      {
        std::lock_guard guard(lock_);
        handler = unsolicited_;
      }
      if (handler) handler(m);
      continue;
    }
    std::lock_guard guard(lock_);
    const auto it = waiting_.find(m.id);
    // Replies to unknown ids, or shorter than the 4-byte status plus 8-byte information, are
    // dropped; a 20-byte payload leaves 8 data bytes.
    if (it == waiting_.end() || m.payloadSize < 12) continue;
    HostReply* reply = it->second;
    reply->status = static_cast<std::int32_t>(hostproto::Get(m.payload, 4));
    reply->information = hostproto::Get(m.payload + 4, 8);
    reply->data.assign(m.payload + 12, m.payload + m.payloadSize);
    done_[m.id] = true;
    answered_.notify_all();
  }
  std::lock_guard guard(lock_);
  closed_ = true;
  readerDone_ = true;
  answered_.notify_all();
}
