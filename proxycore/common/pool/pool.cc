#include "proxycore/common/pool/pool.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quarl::pool {
namespace {

constexpr size_t ClassCapacity(int cls) { return kMinClassSize << cls; }

constexpr size_t kMaxLocal = 64;
// How many idle buffers of a class a thread keeps: about 256 KiB per class,
// but at least 8 so that a thread relaying several connections does not spill
// its large buffers to the shared list on every burst.
constexpr size_t LocalLimit(int cls) {
  return std::clamp<size_t>((256 * 1024) / ClassCapacity(cls), 8, kMaxLocal);
}
// How many the shared list keeps (about 1 MiB per class); beyond that idle
// buffers are freed.
constexpr size_t SharedLimit(int cls) {
  return std::clamp<size_t>((1024 * 1024) / ClassCapacity(cls), 16, 1024);
}

struct SharedClass {
  std::mutex mu;
  std::vector<uint8_t*> free;
};

// Never destroyed, so that threads ending during process exit can still hand
// their buffers back.
SharedClass* Shared() {
  static SharedClass* s = new SharedClass[kNumClasses];
  return s;
}

struct LocalCache {
  uint8_t* slots[kNumClasses][kMaxLocal];
  uint8_t count[kNumClasses] = {};

  ~LocalCache();
};

thread_local LocalCache local;
// Set once this thread's cache is gone (buffers destroyed later in the
// thread's exit go straight to the shared lists).
thread_local bool local_gone = false;

LocalCache::~LocalCache() {
  local_gone = true;
  for (int c = 0; c < kNumClasses; ++c) {
    SharedClass& sc = Shared()[c];
    std::lock_guard lk(sc.mu);
    for (int i = 0; i < count[c]; ++i) {
      if (sc.free.size() < SharedLimit(c)) {
        sc.free.push_back(slots[c][i]);
      } else {
        delete[] slots[c][i];
      }
    }
    count[c] = 0;
  }
}

uint8_t* Take(int cls) {
  if (!local_gone) {
    LocalCache& lc = local;
    if (lc.count[cls] > 0) return lc.slots[cls][--lc.count[cls]];
    // Refill half the local list in one go so the lock is rarely taken.
    SharedClass& sc = Shared()[cls];
    std::lock_guard lk(sc.mu);
    size_t n = std::min(sc.free.size(), LocalLimit(cls) / 2);
    for (size_t i = 0; i < n; ++i) {
      lc.slots[cls][lc.count[cls]++] = sc.free.back();
      sc.free.pop_back();
    }
    if (lc.count[cls] > 0) return lc.slots[cls][--lc.count[cls]];
  } else {
    SharedClass& sc = Shared()[cls];
    std::lock_guard lk(sc.mu);
    if (!sc.free.empty()) {
      uint8_t* p = sc.free.back();
      sc.free.pop_back();
      return p;
    }
  }
  return new uint8_t[ClassCapacity(cls)];
}

void Give(int cls, uint8_t* p) {
  if (!local_gone) {
    LocalCache& lc = local;
    if (lc.count[cls] < LocalLimit(cls)) {
      lc.slots[cls][lc.count[cls]++] = p;
      return;
    }
    // Full: move half of the local list to the shared one.
    SharedClass& sc = Shared()[cls];
    std::lock_guard lk(sc.mu);
    size_t keep = LocalLimit(cls) / 2;
    while (lc.count[cls] > keep) {
      uint8_t* q = lc.slots[cls][--lc.count[cls]];
      if (sc.free.size() < SharedLimit(cls)) {
        sc.free.push_back(q);
      } else {
        delete[] q;
      }
    }
    lc.slots[cls][lc.count[cls]++] = p;
    return;
  }
  SharedClass& sc = Shared()[cls];
  std::lock_guard lk(sc.mu);
  if (sc.free.size() < SharedLimit(cls)) {
    sc.free.push_back(p);
  } else {
    delete[] p;
  }
}

}  // namespace

Buffer::Buffer(std::unique_ptr<uint8_t[]> storage, size_t size, size_t capacity)
    : data_(storage.release()), size_(size), cap_(capacity) {
  if (size > capacity) {
    std::fputs("pool.Buffer: size above capacity\n", stderr);
    std::abort();
  }
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    (void)Put(std::move(*this));
    data_ = o.data_;
    size_ = o.size_;
    cap_ = o.cap_;
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  return *this;
}

Buffer::~Buffer() {
  if (data_ != nullptr) (void)Put(std::move(*this));
}

void Buffer::resize(size_t n) {
  if (n > cap_) {
    std::fputs("pool.Buffer: resize above capacity\n", stderr);
    std::abort();
  }
  size_ = n;
}

Buffer Get(size_t size) {
  if (static_cast<int64_t>(size) < 0) {
    std::fputs("alloc.Get: len out of range\n", stderr);
    std::abort();
  }
  if (size == 0) return Buffer();
  if (size > kMaxClassSize) return Buffer(std::unique_ptr<uint8_t[]>(new uint8_t[size]), size, size);
  const int cls = size <= kMinClassSize ? 0 : static_cast<int>(std::bit_width(size - 1)) - 6;
  Buffer b;
  b.data_ = Take(cls);
  b.size_ = size;
  b.cap_ = ClassCapacity(cls);
  return b;
}

Result<void> Put(Buffer&& buf) {
  uint8_t* p = buf.data_;
  const size_t cap = buf.cap_;
  buf.data_ = nullptr;
  buf.size_ = buf.cap_ = 0;
  if (cap == 0) {
    delete[] p;
    return {};
  }
  if (cap > kMaxClassSize || (std::has_single_bit(cap) && cap < kMinClassSize)) {
    delete[] p;
    return {};
  }
  if (!std::has_single_bit(cap)) {
    delete[] p;
    return Unexpected(ErrIncorrectBufferSize);
  }
  Give(std::countr_zero(cap) - 6, p);
  return {};
}

size_t BytesBuffer::Read(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), Len());
  if (n > 0) std::memcpy(p.data(), buf_.data() + off_, n);
  off_ += n;
  return n;
}

namespace {

constexpr size_t kBytesPoolLimit = 256;
// Grown buffers above this are freed rather than pooled, so one huge message
// does not pin its memory for the life of the process.
constexpr size_t kBytesKeepCapacity = 64 * 1024;

struct BytesPool {
  std::mutex mu;
  std::vector<BytesBuffer*> free;
};

BytesPool& BPool() {
  static BytesPool* p = new BytesPool;
  return *p;
}

}  // namespace

void BytesBufferReturn::operator()(BytesBuffer* b) const {
  if (b == nullptr) return;
  b->Reset();
  if (b->Cap() <= kBytesKeepCapacity) {
    BytesPool& bp = BPool();
    std::lock_guard lk(bp.mu);
    if (bp.free.size() < kBytesPoolLimit) {
      bp.free.push_back(b);
      return;
    }
  }
  delete b;
}

BytesBufferPtr GetBuffer() {
  BytesPool& bp = BPool();
  {
    std::lock_guard lk(bp.mu);
    if (!bp.free.empty()) {
      BytesBuffer* b = bp.free.back();
      bp.free.pop_back();
      return BytesBufferPtr(b);
    }
  }
  return BytesBufferPtr(new BytesBuffer);
}

void PutBuffer(BytesBufferPtr b) { b.reset(); }

}  // namespace quarl::pool
