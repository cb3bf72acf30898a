/*
 * Carries Win32 calls to the host over its socket. CreateFileW, CloseHandle and DeviceIoControl
 * each send one request on the process-wide connection that DeviceConnection hands out, then turn
 * the reply's NT status into a Win32 error through RtlNtStatusToDosError. Each thread keeps its
 * own last error. A thread that wants APCs first calls BindCurrentThreadForApcs, which opens a
 * second connection just for that thread. The connection's unsolicited-message handler queues each
 * APC message, and a later alertable SleepEx on the same thread runs them.
 */
#include "platform/user/win32.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

#include "platform/kernel/ntstatus.h"
#include "platform/user/host_connection.h"

namespace {

// Per thread, as in Win32: a failure on one thread never changes what GetLastError reports on
// another, and each thread starts at ERROR_SUCCESS.
thread_local DWORD lastError = 0;

constexpr NTSTATUS kStatusImplementationLimit = NtStatus(0xC000042B);

// The process's connection for device handles: made on first use, made again after the
// host went away. A forked child starts without one: the parent's reader thread does not
// exist there, so the parent's connection is left alone.
std::mutex connectionLock;
// The lambda runs once during static initialization, so the fork handler is registered before any
// connection can exist.
std::shared_ptr<HostConnection>* deviceConnection = [] {
  // Runs in the child only and swaps in a fresh empty pointer, so the child's first
  // DeviceConnection call connects anew.
  pthread_atfork(nullptr, nullptr, [] { deviceConnection = new std::shared_ptr<HostConnection>(); });
  return new std::shared_ptr<HostConnection>();
}();

}  // namespace

// Reuses the cached connection while it reports Connected, otherwise replaces it with
// HostConnection::Connect's result; the lock keeps two threads from connecting at once. A null
// result is cached and returned, so callers must check it and the next call tries again. Each
// caller holds its own shared_ptr, which keeps its connection alive even if another thread
// replaces the cached one.
std::shared_ptr<HostConnection> DeviceConnection() {
  std::lock_guard guard(connectionLock);
  std::shared_ptr<HostConnection>& connection = *deviceConnection;
  if (connection && connection->Connected()) return connection;
  connection = HostConnection::Connect();
  return connection;
}

namespace {

std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  for (const char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}

// Sets this thread's last error and returns false, so failure paths can end with return Fail(...).
bool Fail(DWORD error) {
  lastError = error;
  return false;
}

// An APC channel: a connection of its own, bound to a client thread in the host.
struct ApcChannel {
  // Kept apart from DeviceConnection's shared connection, so the host ties the APCs to this one
  // thread.
  std::unique_ptr<HostConnection> connection;
  // Guards queue between the connection's handler, which fills it, and SleepEx, which empties it.
  std::mutex lock;
  std::condition_variable arrived;
  struct Apc {
    std::uint64_t routine, context, argument1, argument2;
  };
  std::deque<Apc> queue;
};
// Owned by the thread that bound it and destroyed when that thread exits; on any other thread it
// is null, so SleepEx just sleeps there.
thread_local std::unique_ptr<ApcChannel> apcChannel;

}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

// Several statuses share one error. Any unlisted status that NT_SUCCESS accepts maps to
// ERROR_SUCCESS, and every other one maps to ERROR_MR_MID_NOT_FOUND.
DWORD RtlNtStatusToDosError(std::int32_t status) {
  switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_INVALID_DEVICE_REQUEST: return ERROR_INVALID_FUNCTION;
    case STATUS_NOT_IMPLEMENTED: return ERROR_INVALID_FUNCTION;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    // A warning status; DeviceIoControl fails on warnings, so a partial answer surfaces as
    // ERROR_MORE_DATA.
    case STATUS_BUFFER_OVERFLOW: return ERROR_MORE_DATA;
    case STATUS_INVALID_BUFFER_SIZE: return ERROR_INVALID_USER_BUFFER;
    case STATUS_INVALID_USER_BUFFER: return ERROR_INVALID_USER_BUFFER;
    case STATUS_UNSUCCESSFUL: return ERROR_GEN_FAILURE;
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_NO_SUCH_FILE: return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_PATH_NOT_FOUND: return ERROR_PATH_NOT_FOUND;
    case STATUS_OBJECT_PATH_SYNTAX_BAD: return ERROR_BAD_PATHNAME;
    case STATUS_OBJECT_PATH_INVALID: return ERROR_BAD_PATHNAME;
    case STATUS_OBJECT_NAME_INVALID: return ERROR_INVALID_NAME;
    case STATUS_OBJECT_NAME_COLLISION: return ERROR_ALREADY_EXISTS;
    case STATUS_OBJECT_NAME_EXISTS: return ERROR_ALREADY_EXISTS;
    case STATUS_OBJECT_TYPE_MISMATCH: return ERROR_INVALID_HANDLE;
    case STATUS_SHARING_VIOLATION: return ERROR_SHARING_VIOLATION;
    case STATUS_FILE_LOCK_CONFLICT: return ERROR_LOCK_VIOLATION;
    case STATUS_MEDIA_WRITE_PROTECTED: return ERROR_WRITE_PROTECT;
    case STATUS_DEVICE_NOT_READY: return ERROR_NOT_READY;
    case STATUS_NO_MEDIA_IN_DEVICE: return ERROR_NOT_READY;
    case STATUS_DEVICE_DATA_ERROR: return ERROR_CRC;
    case STATUS_DATA_ERROR: return ERROR_CRC;
    case STATUS_IO_DEVICE_ERROR: return ERROR_IO_DEVICE;
    case STATUS_END_OF_FILE: return ERROR_HANDLE_EOF;
    case STATUS_DISK_FULL: return ERROR_DISK_FULL;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_BAD_NETWORK_PATH: return ERROR_BAD_NETPATH;
    case STATUS_DELETE_PENDING: return ERROR_DELETE_PENDING;
    case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    case STATUS_INVALID_DEVICE_STATE: return ERROR_BAD_COMMAND;
    case STATUS_NOT_FOUND: return ERROR_NOT_FOUND;
    case STATUS_TOO_MANY_LINKS: return ERROR_TOO_MANY_LINKS;
    case STATUS_PRIVILEGE_NOT_HELD: return ERROR_PRIVILEGE_NOT_HELD;
    case STATUS_WRONG_CREDENTIAL_HANDLE: return ERROR_WRONG_PASSWORD;
    case STATUS_FILE_CORRUPT_ERROR: return ERROR_FILE_CORRUPT;
    case STATUS_FILE_INVALID: return ERROR_FILE_INVALID;
    case STATUS_UNRECOGNIZED_VOLUME: return ERROR_UNRECOGNIZED_VOLUME;
    case STATUS_NOT_CAPABLE: return ERROR_NOT_CAPABLE;
    case STATUS_PROCEDURE_NOT_FOUND: return ERROR_PROC_NOT_FOUND;
    case STATUS_DATATYPE_MISALIGNMENT_ERROR: return ERROR_NOACCESS;
    case STATUS_TIMEOUT: return ERROR_TIMEOUT;
    case kStatusImplementationLimit: return ERROR_IMPLEMENTATION_LIMIT;
    default: return NT_SUCCESS(status) ? ERROR_SUCCESS : ERROR_MR_MID_NOT_FOUND;
  }
}

// Only the name and access reach the host; share mode, security, disposition, flags and template
// are ignored.
HANDLE CreateFileW(const char16_t* name, DWORD access, DWORD, void*, DWORD, DWORD, HANDLE) {
  if (!name || !*name) {
    Fail(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string path(name);
  if (path.starts_with(u"\\\\.\\")) path = u"\\??\\" + path.substr(4);
  auto connection = DeviceConnection();
  if (!connection) {
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<std::uint8_t> payload;
  hostproto::Put32(payload, access);
  const auto bytes = Utf16Bytes(path);
  hostproto::Put16(payload, static_cast<std::uint16_t>(bytes.size()));
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  HostReply reply;
  if (!connection->Request(hostproto::Kind::Open, 0, payload, &reply)) {
    // A transport failure, reported apart from a refusal by the host.
    Fail(ERROR_DEVICE_NOT_CONNECTED);
    return INVALID_HANDLE_VALUE;
  }
  // The host's handle comes back as exactly 8 data bytes, read as a 64-bit value.
  if (!NT_SUCCESS(reply.status) || reply.data.size() != 8) {
    Fail(RtlNtStatusToDosError(reply.status));
    return INVALID_HANDLE_VALUE;
  }
  lastError = ERROR_SUCCESS;
  return reinterpret_cast<HANDLE>(hostproto::Get(reply.data.data(), 8));
}

// The handle travels as the request's 64-bit target with no payload. A missing host or transport
// failure reports ERROR_INVALID_HANDLE, and success leaves the last error unchanged.
BOOL CloseHandle(HANDLE handle) {
  auto connection = DeviceConnection();
  if (!connection) return Fail(ERROR_INVALID_HANDLE);
  HostReply reply;
  if (!connection->Request(hostproto::Kind::Close, reinterpret_cast<std::uint64_t>(handle), {}, &reply)) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  if (!NT_SUCCESS(reply.status)) return Fail(RtlNtStatusToDosError(reply.status));
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* input, DWORD inputLength, void* output,
                     DWORD outputLength, DWORD* bytesReturned, void*) {
  // Zeroed first, so every early failure reports no bytes.
  if (bytesReturned) *bytesReturned = 0;
  auto connection = DeviceConnection();
  if (!connection) return Fail(ERROR_INVALID_HANDLE);
  // The payload holds the control code, then the output capacity, then the input bytes as given;
  // outputLength tells the host how much the caller can take.
  std::vector<std::uint8_t> payload;
  hostproto::Put32(payload, code);
  hostproto::Put32(payload, outputLength);
  const auto* in = static_cast<const std::uint8_t*>(input);
  if (in && inputLength) payload.insert(payload.end(), in, in + inputLength);
  HostReply reply;
  if (!connection->Request(hostproto::Kind::DeviceControl, reinterpret_cast<std::uint64_t>(device), payload, &reply)) {
    return Fail(ERROR_DEVICE_NOT_CONNECTED);
  }
  // Copies at most outputLength bytes, and none when output is null; e.g. a 40-byte answer into a
  // 16-byte buffer copies the first 16.
  const std::size_t copied = std::min<std::size_t>(reply.data.size(), output ? outputLength : 0);
  if (copied) std::memcpy(output, reply.data.data(), copied);
  // The count is the driver's own: a request sent without an output buffer learns from it
  // how many bytes the answer needs.
  if (bytesReturned) *bytesReturned = static_cast<DWORD>(std::min<std::uint64_t>(reply.information, 0xFFFFFFFFu));
  // Warnings fail as well, after the data and count are already written; e.g.
  // STATUS_BUFFER_OVERFLOW gives FALSE with ERROR_MORE_DATA and a filled buffer.
  if (!NT_SUCCESS(reply.status) || NT_WARNING(reply.status)) return Fail(RtlNtStatusToDosError(reply.status));
  lastError = ERROR_SUCCESS;
  return TRUE;
}

HANDLE BindCurrentThreadForApcs() {
  // The channel is built fully before it goes into apcChannel, so a failed bind leaves the
  // thread's earlier binding in place.
  auto channel = std::make_unique<ApcChannel>();
  channel->connection = HostConnection::Connect();
  if (!channel->connection) {
    Fail(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  ApcChannel* raw = channel.get();
  // Installed before the BindThread request, so an APC sent as soon as the thread is bound already
  // has somewhere to go.
  channel->connection->SetUnsolicitedHandler([raw](const hostproto::Message& m) {
    // Drops any message that is not an Apc, or that is shorter than four 8-byte fields.
    if (m.kind != hostproto::Kind::Apc || m.payloadSize < 32) return;
    std::lock_guard guard(raw->lock);
    // Reads the routine, context, argument1 and argument2 at offsets 0, 8, 16 and 24.
    raw->queue.push_back({hostproto::Get(m.payload, 8), hostproto::Get(m.payload + 8, 8),
                          hostproto::Get(m.payload + 16, 8), hostproto::Get(m.payload + 24, 8)});
    raw->arrived.notify_one();
  });
  HostReply reply;
  if (!channel->connection->Request(hostproto::Kind::BindThread, 0, {}, &reply) || !NT_SUCCESS(reply.status) ||
      reply.data.size() != 8) {
    Fail(ERROR_DEVICE_NOT_CONNECTED);
    return nullptr;
  }
  // Destroys any earlier channel of this thread, so after a second call only the newest binding
  // receives.
  apcChannel = std::move(channel);
  return reinterpret_cast<HANDLE>(hostproto::Get(reply.data.data(), 8));
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
  // A non-alertable call, or one on a thread never bound, is a plain sleep that always returns 0.
  ApcChannel* channel = alertable ? apcChannel.get() : nullptr;
  if (!channel) {
    if (milliseconds != INFINITE) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return 0;
  }
  std::deque<ApcChannel::Apc> ready;
  {
    std::unique_lock lock(channel->lock);
    // With this predicate, APCs that arrived before the call end the wait at once, and a spurious
    // wakeup waits again.
    const auto hasWork = [&] { return !channel->queue.empty(); };
    if (milliseconds == INFINITE) {
      channel->arrived.wait(lock, hasWork);
    } else if (!channel->arrived.wait_for(lock, std::chrono::milliseconds(milliseconds), hasWork)) {
      return 0;
    }
    // Takes every queued APC in one step, so the lock is free before any routine runs and the
    // handler can keep queueing.
    ready.swap(channel->queue);
  }
  for (const auto& apc : ready) {
    using Routine = void (*)(std::uint64_t, std::uint64_t, std::uint64_t);
    // Calls the routine value as a function address in this process; APCs that arrive meanwhile
    // wait for the next alertable call.
    reinterpret_cast<Routine>(apc.routine)(apc.context, apc.argument1, apc.argument2);
  }
  return WAIT_IO_COMPLETION;
}
