// A byte buffer whose memory stays untouched until it is written: the buffers that idle
// connections hold cost address space rather than resident memory. grow keeps the contents.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tolvane::wire {

class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t n = 0) : p_(n > 0 ? new std::uint8_t[n] : nullptr), size_(n) {}
  std::uint8_t* data() { return p_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {p_.get(), size_}; }
  void grow(std::size_t n) {
    if (n <= size_) return;
    std::unique_ptr<std::uint8_t[]> q(new std::uint8_t[n]);
    if (size_ > 0) std::copy(p_.get(), p_.get() + size_, q.get());
    p_ = std::move(q);
    size_ = n;
  }

 private:
  std::unique_ptr<std::uint8_t[]> p_;
  std::size_t size_ = 0;
};

}  // namespace tolvane::wire
