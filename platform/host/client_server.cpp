/*
 * Listens on a Unix sequenced-packet socket and gives each connecting pid one shared EPROCESS,
 * counted per connection. Each connection is served by its own reader thread. The reader parses
 * each packet, copies it and queues it as a work item. The worker then acts as the client process,
 * carries out the open, close, device control, transfer, thread binding or broadcast, and sends a
 * Reply carrying the request's id and handle. The handles a connection creates are recorded, and
 * once the peer goes away and every queued request has finished, the reader closes them. Finished
 * connections are reaped on the next accept or by Stop.
 */
#include "platform/host/client_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "platform/host/drive_mounts.h"
#include "platform/host/protocol.h"
#include "platform/kernel/io.h"

using hostproto::Kind;
using hostproto::Message;

namespace {

// Runs the rest of a request on a worker thread acting for the client.
class ClientContext {
 public:
  // The constructor makes the current thread act for the client process, and the destructor
  // returns it to the initial system process. An early return or an exception inside a handler
  // therefore still restores it.
  explicit ClientContext(EPROCESS* process) { PsSetCurrentThreadClient(process, nullptr); }
  ~ClientContext() { PsSetCurrentThreadClient(PsInitialSystemProcess(), nullptr); }
};

}  // namespace

class ClientServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ClientServer* server, int fd, int pid, EPROCESS* process)
      : server_(server), fd_(fd), pid_(pid), process_(process) {}
  ~Connection() {
    // The descriptor is closed only when the last shared owner goes; Shutdown only shuts the
    // socket down.
    if (fd_ >= 0) close(fd_);
  }

  void Start() {
    // The reader thread holds a shared pointer, so the connection lives at least until ReadLoop
    // ends.
    reader_ = std::thread([self = shared_from_this()] { self->ReadLoop(); });
  }

  // Ends the connection: no new requests; waits for those in flight; closes what it opened.
  void Shutdown() {
    ::shutdown(fd_, SHUT_RDWR);
    // Shutting down both directions makes the reader's recv return 0. The join therefore waits out
    // ReadLoop's wait for in-flight requests and its CloseEverything.
    if (reader_.joinable()) reader_.join();
  }

  bool Send(const std::vector<std::uint8_t>& message) {
    std::lock_guard guard(sendLock_);
    // The lock keeps replies, APC messages and broadcasts from interleaving. A short or failed
    // send returns false, and MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    return ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
  }

  int Pid() const { return pid_; }

 private:
  void ReadLoop() {
    std::vector<std::uint8_t> buffer(hostproto::kMaxMessage);
    for (;;) {
      // With MSG_TRUNC, recv returns the packet's full length even when the packet exceeded the
      // buffer, which lets the next check drop oversized packets.
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC);
      // A return of 0 means the peer closed or Shutdown ran; an error also ends the loop.
      if (n <= 0) break;
      Message message;
      if (static_cast<std::size_t>(n) > buffer.size() ||
          !Message::Parse(buffer.data(), static_cast<std::size_t>(n), &message)) {
        continue;  // too large or no header: nothing to answer
      }
      // The packet is copied because the next recv reuses the buffer while the work item is still
      // running.
      auto copy = std::make_shared<std::vector<std::uint8_t>>(buffer.begin(), buffer.begin() + n);
      {
        std::lock_guard guard(flightLock_);
        // The request is counted before it is queued, so the wait below cannot miss a request that
        // has not started yet.
        ++inFlight_;
      }
      // The job holds a shared pointer, keeping the connection alive until every queued request
      // has run. The worker lambda takes ownership of the job and deletes it.
      auto* job = new Job{shared_from_this(), copy};
      ExQueueWorkItem([](void* context) {
        std::unique_ptr<Job> j(static_cast<Job*>(context));
        j->connection->Handle(*j->data);
        j->connection->FinishRequest();
      }, job, DelayedWorkQueue);
    }
    {
      std::unique_lock lock(flightLock_);
      // Handles are closed only once no request can still add one to the lists.
      flightDone_.wait(lock, [this] { return inFlight_ == 0; });
    }
    CloseEverything();
  }

  struct Job {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<std::vector<std::uint8_t>> data;
  };

  void FinishRequest() {
    std::lock_guard guard(flightLock_);
    if (--inFlight_ == 0) flightDone_.notify_all();
  }

  void Reply(const Message& request, NTSTATUS status, std::uint64_t information, const void* data, std::size_t size) {
    auto out = hostproto::Header(Kind::Reply, request.id, request.handle);
    hostproto::Put32(out, static_cast<std::uint32_t>(status));
    hostproto::Put64(out, information);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (size) out.insert(out.end(), bytes, bytes + size);
    Send(out);
  }

  void Handle(const std::vector<std::uint8_t>& data) {
    Message m;
    // The reader already parsed these same bytes successfully, so the result is not checked again
    // here.
    Message::Parse(data.data(), data.size(), &m);
    ClientContext context(process_);
    switch (m.kind) {
      case Kind::Open: return HandleOpen(m);
      case Kind::Close: return HandleClose(m);
      case Kind::DeviceControl: return HandleDeviceControl(m);
      case Kind::Read:
      case Kind::Write: return HandleTransfer(m);
      case Kind::BindThread: return HandleBindThread(m);
      case Kind::DeviceChange: return HandleBroadcast(m);
      default: return Reply(m, STATUS_INVALID_DEVICE_REQUEST, 0, nullptr, 0);
    }
  }

  void HandleOpen(const Message& m) {
    // The payload is a 4-byte access mask, then a 2-byte name length in bytes, then the UTF-16
    // name. For example, a 4-character name needs 8 name bytes and a payload of exactly 14 bytes.
    if (m.payloadSize < 6) return Reply(m, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
    const auto access = static_cast<ACCESS_MASK>(hostproto::Get(m.payload, 4));
    const auto nameBytes = static_cast<std::size_t>(hostproto::Get(m.payload + 4, 2));
    if (nameBytes % 2 != 0 || 6 + nameBytes != m.payloadSize) return Reply(m, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
    std::u16string name(nameBytes / 2, u'\0');
    std::memcpy(name.data(), m.payload + 6, nameBytes);
    FILE_OBJECT* file = nullptr;
    // The device is opened in user mode under the client process's token, so access checks are
    // made against the client, not the host.
    NTSTATUS status = IoOpenDevice(name, access, UserMode, process_->token, &file);
    if (!NT_SUCCESS(status)) return Reply(m, status, 0, nullptr, 0);
    HANDLE handle = nullptr;
    status = PsInsertUserHandle(process_, file, &handle);
    file->Dereference();  // the handle table holds it now
    if (!NT_SUCCESS(status)) return Reply(m, status, 0, nullptr, 0);
    {
      std::lock_guard guard(handlesLock_);
      // Recorded so that CloseEverything closes the handle if the client disconnects without
      // sending Close.
      files_.push_back(handle);
    }
    const auto value = reinterpret_cast<std::uint64_t>(handle);
    std::uint8_t bytes[8];
    // The handle goes back as 8 bytes, least significant first; for example, 0x1234 is sent as 34
    // 12 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    Reply(m, STATUS_SUCCESS, 0, bytes, 8);
  }

  NTSTATUS CloseHandleOf(HANDLE handle) {
    void* object = nullptr;
    // Any object type is accepted here, and the reference taken is the one released below.
    NTSTATUS status = ObReferenceObjectByHandleMode(handle, nullptr, UserMode, &object);
    if (!NT_SUCCESS(status)) return status;
    // The handle leaves the client's table only after it is referenced, so the object survives the
    // close steps that follow.
    PsCloseUserHandle(process_, handle);
    auto* o = static_cast<KObject*>(object);
    if (o->Type() == ObjectType::File) {
      IoCloseDevice(static_cast<FILE_OBJECT*>(object));  // takes our reference
    } else {
      // Closing a bound thread's handle marks that thread as terminating before the reference is
      // dropped.
      if (o->Type() == ObjectType::Thread) PsMarkThreadTerminating(static_cast<ETHREAD*>(object));
      o->Dereference();
    }
    return STATUS_SUCCESS;
  }

  void HandleClose(const Message& m) {
    const HANDLE handle = reinterpret_cast<HANDLE>(m.handle);
    {
      std::lock_guard guard(handlesLock_);
      // The handle is dropped from both lists first. A handle in neither list is still closed if
      // the client's table holds it.
      std::erase(files_, handle);
      std::erase(threads_, handle);
    }
    Reply(m, CloseHandleOf(handle), 0, nullptr, 0);
  }

  // The file object behind a handle, referenced.
  NTSTATUS FileOf(std::uint64_t handle, FILE_OBJECT** file) {
    const ObjectType type = ObjectType::File;
    void* object = nullptr;
    // The type filter rejects handles of other kinds, such as bound threads. Callers use *file
    // only on success and must then dereference it.
    const NTSTATUS status = ObReferenceObjectByHandleMode(reinterpret_cast<HANDLE>(handle), &type, UserMode, &object);
    *file = static_cast<FILE_OBJECT*>(object);
    return status;
  }

  // A program's device-change broadcast (event, drive mask), passed to every program.
  void HandleBroadcast(const Message& m) {
    // The payload is exactly two 4-byte values, the event and then the drive mask. The sending
    // program also receives its own broadcast.
    if (m.payloadSize != 8) return Reply(m, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
    server_->BroadcastDeviceChange(static_cast<std::uint32_t>(hostproto::Get(m.payload, 4)),
                                   static_cast<std::uint32_t>(hostproto::Get(m.payload + 4, 4)));
    Reply(m, STATUS_SUCCESS, 0, nullptr, 0);
  }

  void HandleDeviceControl(const Message& m) {
    // The payload is the control code, the output length and then the input bytes; for example, a
    // 20-byte payload carries 12 input bytes.
    if (m.payloadSize < 8) return Reply(m, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
    const auto code = static_cast<std::uint32_t>(hostproto::Get(m.payload, 4));
    const auto outputLength = static_cast<std::uint32_t>(hostproto::Get(m.payload + 4, 4));
    const auto inputLength = static_cast<std::uint32_t>(m.payloadSize - 8);
    // The output size is capped before it is allocated, while the input is bounded by the packet
    // size.
    if (outputLength > hostproto::kMaxTransfer) return Reply(m, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
    FILE_OBJECT* file = nullptr;
    NTSTATUS status = FileOf(m.handle, &file);
    if (!NT_SUCCESS(status)) return Reply(m, status, 0, nullptr, 0);
    std::vector<std::uint8_t> input(m.payload + 8, m.payload + m.payloadSize);
    std::vector<std::uint8_t> output(outputLength);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, false);
    IO_STATUS_BLOCK ioStatus;
    DEVICE_OBJECT* device = file->DeviceObject;
    // Empty buffers are passed as null. The request is built as a non-internal device control and
    // signals the event when it completes.
    IRP* irp = IoBuildDeviceIoControlRequest(code, device, inputLength ? input.data() : nullptr, inputLength,
                                             outputLength ? output.data() : nullptr, outputLength, false, &event,
                                             &ioStatus);
    if (!irp) {
      file->Dereference();
      return Reply(m, STATUS_INSUFFICIENT_RESOURCES, 0, nullptr, 0);
    }
    // The driver sees a user-mode requestor, just as for a program's own request.
    irp->RequestorMode = UserMode;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    {
      // The answer comes after the drives of letters the request made are mounted.
      DriveMountsClientRequest request;
      status = IoCallDriverAndWait(device, irp, &event, &ioStatus);
    }
    file->Dereference();
    // The driver's information may exceed the buffer, so at most outputLength bytes are sent,
    // while the reply still reports the driver's own value.
    const std::uint64_t information = std::min<std::uint64_t>(ioStatus.Information, outputLength);
    // Output travels back for success and for warnings (a buffer overflow reports data).
    const bool withData = !NT_ERROR(status);
    Reply(m, status, ioStatus.Information, output.data(), withData ? information : 0);
  }

  void HandleTransfer(const Message& m) {
    const bool write = m.kind == Kind::Write;
    // A write needs at least the 8-byte offset, so an empty write is allowed. A read needs the
    // offset plus a 4-byte length.
    if (m.payloadSize < (write ? 8u : 12u)) return Reply(m, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
    const auto offset = static_cast<std::int64_t>(hostproto::Get(m.payload, 8));
    const std::uint32_t length = write ? static_cast<std::uint32_t>(m.payloadSize - 8)
                                       : static_cast<std::uint32_t>(hostproto::Get(m.payload + 8, 4));
    if (length > hostproto::kMaxTransfer) return Reply(m, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
    FILE_OBJECT* file = nullptr;
    NTSTATUS status = FileOf(m.handle, &file);
    if (!NT_SUCCESS(status)) return Reply(m, status, 0, nullptr, 0);
    // Checks the access granted at open time, so a handle opened without read access cannot read.
    if (!(file->grantedAccess & (write ? FILE_WRITE_DATA : FILE_READ_DATA))) {
      file->Dereference();
      return Reply(m, STATUS_ACCESS_DENIED, 0, nullptr, 0);
    }
    std::vector<std::uint8_t> buffer = write ? std::vector<std::uint8_t>(m.payload + 8, m.payload + m.payloadSize)
                                             : std::vector<std::uint8_t>(length);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, false);
    IO_STATUS_BLOCK ioStatus;
    DEVICE_OBJECT* device = file->DeviceObject;
    IRP* irp = IoBuildSynchronousFsdRequest(write ? IRP_MJ_WRITE : IRP_MJ_READ, device, buffer.data(), length, offset,
                                            &event, &ioStatus);
    if (!irp) {
      file->Dereference();
      return Reply(m, STATUS_INSUFFICIENT_RESOURCES, 0, nullptr, 0);
    }
    irp->RequestorMode = UserMode;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    status = IoCallDriverAndWait(device, irp, &event, &ioStatus);
    file->Dereference();
    const std::uint64_t done = std::min<std::uint64_t>(ioStatus.Information, length);
    // Only a successful read returns data, trimmed to the count the driver reported. A write
    // replies with just the status and the count.
    Reply(m, status, done, buffer.data(), (!write && NT_SUCCESS(status)) ? done : 0);
  }

  void HandleBindThread(const Message& m) {
    ETHREAD* thread = PsCreateClientThread(process_);
    std::weak_ptr<Connection> weak = weak_from_this();
    // The weak pointer keeps a thread from holding its connection alive. Once the connection is
    // gone, delivery reports failure.
    thread->userApcSink = [weak](const UserApc& apc) {
      auto connection = weak.lock();
      if (!connection) return false;
      // An APC message carries id 0 and handle 0, then the routine, the context and the two
      // arguments as 8 bytes each.
      auto out = hostproto::Header(Kind::Apc, 0, 0);
      hostproto::Put64(out, reinterpret_cast<std::uint64_t>(apc.routine));
      hostproto::Put64(out, reinterpret_cast<std::uint64_t>(apc.context));
      hostproto::Put64(out, reinterpret_cast<std::uint64_t>(apc.argument1));
      hostproto::Put64(out, reinterpret_cast<std::uint64_t>(apc.argument2));
      return connection->Send(out);
    };
    HANDLE handle = nullptr;
    const NTSTATUS status = PsInsertUserHandle(process_, thread, &handle);
    thread->Dereference();
    if (!NT_SUCCESS(status)) return Reply(m, status, 0, nullptr, 0);
    {
      std::lock_guard guard(handlesLock_);
      threads_.push_back(handle);
    }
    const auto value = reinterpret_cast<std::uint64_t>(handle);
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    Reply(m, STATUS_SUCCESS, 0, bytes, 8);
  }

  // A client that goes away closes everything it opened; its bound threads terminate.
  void CloseEverything() {
    std::vector<HANDLE> handles;
    {
      std::lock_guard guard(handlesLock_);
      // Both lists are copied and cleared under the lock, and the handles are then closed outside
      // it.
      handles = files_;
      handles.insert(handles.end(), threads_.begin(), threads_.end());
      files_.clear();
      threads_.clear();
    }
    // Runs on the reader thread, which must set the client context itself before closing.
    ClientContext context(process_);
    for (HANDLE h : handles) CloseHandleOf(h);
  }

  ClientServer* server_;
  int fd_;
  int pid_;
  EPROCESS* process_;
  std::thread reader_;
  std::mutex sendLock_;
  std::mutex flightLock_;
  std::condition_variable flightDone_;
  int inFlight_ = 0;
  std::mutex handlesLock_;
  std::vector<HANDLE> files_;
  std::vector<HANDLE> threads_;
};

ClientServer::ClientServer(std::string socketPath, ClientIdentityPolicy policy)
    : socketPath_(std::move(socketPath)), policy_(std::move(policy)) {}

// Destruction stops the server; Stop does its work only once.
ClientServer::~ClientServer() { Stop(); }

bool ClientServer::Start(std::string* error) {
  // Sequenced packets keep message boundaries, so one recv reads exactly one request.
  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path plus its terminating null must fit in sun_path.
  if (socketPath_.size() >= sizeof(address.sun_path)) {
    *error = "socket path too long: " + socketPath_;
    return false;
  }
  std::strcpy(address.sun_path, socketPath_.c_str());
  // A leftover file at the path would make bind fail, so it is removed first.
  unlink(socketPath_.c_str());
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 64) != 0) {
    *error = "bind " + socketPath_ + ": " + std::strerror(errno);
    return false;
  }
  // The mode is set after bind, which creates the file under the process umask.
  chmod(socketPath_.c_str(), 0666);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ClientServer::Stop() {
  // The exchange lets only the first caller through, so the destructor does nothing after an
  // explicit Stop.
  if (stopping_.exchange(true)) return;
  // Shutting down the listening socket makes a blocked accept4 fail, which ends AcceptLoop before
  // the join.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
  unlink(socketPath_.c_str());
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard guard(lock_);
    // Connections are taken out under the lock and shut down outside it. Shutdown waits for
    // requests that may call BroadcastDeviceChange, which takes the same lock.
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    c->Shutdown();
    // Each connection drops one count of its process, and the process is freed with the last
    // count.
    ReleaseProcess(c->Pid());
  }
}

void ClientServer::BroadcastDeviceChange(std::uint32_t event, std::uint32_t driveMask) {
  auto out = hostproto::Header(Kind::DeviceChange, 0, 0);
  hostproto::Put32(out, event);
  hostproto::Put32(out, driveMask);
  std::lock_guard guard(lock_);
  // Sent to every listed connection, including finished ones not yet reaped; a failed send is
  // ignored.
  for (auto& c : connections_) c->Send(out);
}

EPROCESS* ClientServer::ProcessFor(int pid, unsigned uid, unsigned gid) {
  std::lock_guard guard(lock_);
  auto it = processes_.find(pid);
  if (it != processes_.end()) {
    // Another connection from the same pid shares the existing process and its token.
    ++it->second.connections;
    return it->second.process;
  }
  TOKEN* token = MakeClientToken(pid, uid, gid, policy_);
  EPROCESS* process = PsCreateClientProcess(static_cast<std::uint32_t>(pid), token);
  token->Dereference();
  processes_.emplace(pid, ProcessEntry{process, 1});
  return process;
}

void ClientServer::ReleaseProcess(int pid) {
  EPROCESS* process = nullptr;
  {
    std::lock_guard guard(lock_);
    auto it = processes_.find(pid);
    // Returns when the pid is unknown or when other connections of that pid remain.
    if (it == processes_.end() || --it->second.connections > 0) return;
    process = it->second.process;
    processes_.erase(it);
  }
  process->Dereference();
}

void ClientServer::AcceptLoop() {
  while (!stopping_) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interruptions and aborted handshakes keep the loop going; any other error, such as the one
      // Stop causes, ends it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // SO_PEERCRED gives the peer's pid, uid and gid from connect time; without them the connection
    // is dropped.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      close(fd);
      continue;
    }
    EPROCESS* process = ProcessFor(credentials.pid, credentials.uid, credentials.gid);
    auto connection = std::make_shared<Connection>(this, fd, credentials.pid, process);
    std::vector<std::shared_ptr<Connection>> finished;
    {
      std::lock_guard guard(lock_);
      // Connections whose reader has ended are held by this list alone.
      for (auto it = connections_.begin(); it != connections_.end();) {
        // A count of 1 means neither the reader thread nor any queued job still holds the
        // connection, so Shutdown only joins a finished thread.
        if (it->use_count() == 1) {
          finished.push_back(*it);
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      connections_.push_back(connection);
    }
    // Reaped outside the lock for the same reason as in Stop.
    for (auto& c : finished) {
      c->Shutdown();
      ReleaseProcess(c->Pid());
    }
    // Started only once it is listed, so Stop finds it. The reader's own reference keeps the reap
    // check from taking it while the reader runs.
    connection->Start();
  }
}
