// A zero-filled buffer from paged pool with the builders' tag, released when it goes out
// of scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel-support/ks.h"

constexpr std::uint32_t FORMAT_POOL_TAG = PoolTag("Xfmt");

class FormatBuffer {
 public:
  explicit FormatBuffer(std::size_t size)
      : data_(static_cast<std::uint8_t*>(KsAllocate(size, FORMAT_POOL_TAG, PagedPool))), size_(data_ ? size : 0) {
    if (data_) std::memset(data_, 0, size_);
  }
  ~FormatBuffer() { KsRelease(&data_); }
  FormatBuffer(const FormatBuffer&) = delete;
  FormatBuffer& operator=(const FormatBuffer&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  void Clear() const { std::memset(data_, 0, size_); }

 private:
  std::uint8_t* data_;
  std::size_t size_;
};
