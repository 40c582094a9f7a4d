// The process-wide buffer pool: scratch buffers in eleven size classes, 64 B to
// 64 KiB in powers of two, reused instead of allocated for every read.
//
//   pool::Buffer buf = pool::Get(n);        // size() == n, capacity() == class size
//   size_t got = read(fd, buf.data(), buf.size());
//   ...                                      // buf returns to its class when destroyed,
//   pool::Put(std::move(buf));               // or explicitly, with Put's checks
//
// Each thread keeps a small free list per class, so a get/put pair in steady
// state touches no lock and allocates nothing; overflow and refill go through
// one shared list per class. The bytes of a reused buffer are not cleared.
//
// The pool of growable byte buffers (for building messages) is separate:
//
//   pool::BytesBufferPtr b = pool::GetBuffer();   // empty
//   b->Write("abc");
//   pool::PutBuffer(std::move(b));                // emptied and pooled again
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::pool {

inline constexpr size_t kMinClassSize = 64;
inline constexpr size_t kMaxClassSize = 65536;
inline constexpr int kNumClasses = 11;

inline const Error ErrIncorrectBufferSize =
    Error::Sentinel("allocator Put() incorrect buffer size");

// An owned byte buffer: `size()` usable bytes in storage of `capacity()` bytes.
// Move-only; destroying a buffer gives its storage back to the pool (or frees
// it when it belongs to no class).
class Buffer {
 public:
  Buffer() = default;
  // Adopts storage made with new uint8_t[capacity]; size <= capacity.
  Buffer(std::unique_ptr<uint8_t[]> storage, size_t size, size_t capacity);
  Buffer(Buffer&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  std::span<uint8_t> span() { return {data_, size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  operator std::span<uint8_t>() { return span(); }
  operator std::span<const uint8_t>() const { return span(); }
  // Changes the usable length within the capacity (n > capacity() aborts).
  void resize(size_t n);

 private:
  friend Result<void> Put(Buffer&& buf);
  friend Buffer Get(size_t size);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// A buffer of exactly `size` bytes. Sizes up to 64 KiB come from the smallest
// class that holds them (capacity = class size); 0 gives an empty buffer with
// no storage; larger sizes a fresh allocation of exactly that size. A size
// that is negative as a signed number is a caller's bug: the process aborts
// with "alloc.Get: len out of range".
Buffer Get(size_t size);

// Gives a buffer back, judged by its capacity alone: a class size files it
// under that class; 0, above 64 KiB, or a power of two below 64 drops it and
// succeeds; any other capacity drops it and fails with ErrIncorrectBufferSize.
// `buf` is empty afterwards.
Result<void> Put(Buffer&& buf);

// A growable byte buffer with a read position.
class BytesBuffer {
 public:
  void Write(std::span<const uint8_t> p) { buf_.insert(buf_.end(), p.begin(), p.end()); }
  void Write(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  void WriteByte(uint8_t b) { buf_.push_back(b); }
  // Copies up to p.size() unread bytes into p; returns how many.
  size_t Read(std::span<uint8_t> p);
  // The unread bytes.
  std::span<const uint8_t> Bytes() const { return {buf_.data() + off_, buf_.size() - off_}; }
  size_t Len() const { return buf_.size() - off_; }
  size_t Cap() const { return buf_.capacity(); }
  // Drops everything (length 0, read position 0); keeps the storage.
  void Reset() {
    buf_.clear();
    off_ = 0;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

struct BytesBufferReturn {
  void operator()(BytesBuffer* b) const;
};
// Returns its buffer to the pool when destroyed.
using BytesBufferPtr = std::unique_ptr<BytesBuffer, BytesBufferReturn>;

// An empty growable buffer from the shared pool.
BytesBufferPtr GetBuffer();
// Empties `b` and pools it again (same as letting it go out of scope).
void PutBuffer(BytesBufferPtr b);

}  // namespace quarl::pool
