// The messages between user-mode programs and the host over <run>/host.sock
// (SOCK_SEQPACKET: one message per packet). Every field is little-endian at a fixed
// offset. Requests carry an id that their answer repeats, so a connection can have many
// requests in flight.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hostproto {

enum class Kind : std::uint32_t {
  Open = 1,           // payload: access (4), name length in bytes (2), name (UTF-16)
  Close = 2,          // handle
  DeviceControl = 3,  // handle, payload: code (4), output length (4), input bytes
  Read = 4,           // handle, payload: offset (8), length (4)
  Write = 5,          // handle, payload: offset (8), data
  BindThread = 6,     // makes this connection the APC channel of a new client thread
  Reply = 100,        // status (4), information (8), output bytes or a handle (8)
  Apc = 101,          // host to client: routine (8), context (8), argument 1 (8), argument 2 (8)
  DeviceChange = 102, // host to client: event (4), drive mask (4); as a request from a
                      // client, the same payload is broadcast to every connected program
};

// Header of every message: kind (4), request id (4), handle (8).
constexpr std::size_t kHeaderSize = 16;
// Largest message: a 4 MiB transfer and its header.
constexpr std::size_t kMaxMessage = (4u << 20) + 64;
// Largest transfer a read or write request may ask for.
constexpr std::uint32_t kMaxTransfer = 4u << 20;

inline void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void Put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint64_t Get(const std::uint8_t* at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return v;
}

inline std::vector<std::uint8_t> Header(Kind kind, std::uint32_t id, std::uint64_t handle) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  Put32(out, static_cast<std::uint32_t>(kind));
  Put32(out, id);
  Put64(out, handle);
  return out;
}

// A received message, checked for its header.
struct Message {
  Kind kind{};
  std::uint32_t id = 0;
  std::uint64_t handle = 0;
  const std::uint8_t* payload = nullptr;
  std::size_t payloadSize = 0;

  static bool Parse(const std::uint8_t* data, std::size_t size, Message* m) {
    if (size < kHeaderSize) return false;
    m->kind = static_cast<Kind>(Get(data, 4));
    m->id = static_cast<std::uint32_t>(Get(data + 4, 4));
    m->handle = Get(data + 8, 8);
    m->payload = data + kHeaderSize;
    m->payloadSize = size - kHeaderSize;
    return true;
  }
};

// Answer layout: header, status (4), information (8), then data.
constexpr std::size_t kReplyFixed = kHeaderSize + 12;

}  // namespace hostproto
