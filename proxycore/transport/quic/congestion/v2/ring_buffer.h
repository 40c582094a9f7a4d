// A growable ring buffer: pushing and popping allocate nothing until it is
// full, then it doubles (from 0 to 1); it never shrinks. Popping or looking
// into an empty ring is a caller's bug and stops the process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace quarl::quic::congestion_v2 {

namespace internal {
[[noreturn]] inline void RingMisuse(const char* what) {
  std::fprintf(stderr, "congestion: ring buffer: %s\n", what);
  std::fflush(stderr);
  std::abort();
}
}  // namespace internal

template <class T>
class RingBuffer {
 public:
  void Init(size_t size) {
    ring.assign(size, T{});
    headPos = tailPos = 0;
    full = false;
  }
  size_t Len() const {
    if (full) return ring.size();
    return tailPos >= headPos ? tailPos - headPos : tailPos + ring.size() - headPos;
  }
  bool Empty() const { return !full && headPos == tailPos; }
  void PushBack(T t) {
    if (full || ring.empty()) grow();
    ring[tailPos] = std::move(t);
    if (++tailPos == ring.size()) tailPos = 0;
    if (tailPos == headPos) full = true;
  }
  T PopFront() {
    if (Empty()) internal::RingMisuse("pop from an empty queue");
    T t = std::move(ring[headPos]);
    ring[headPos] = T{};
    if (++headPos == ring.size()) headPos = 0;
    full = false;
    return t;
  }
  T& Front() {
    if (Empty()) internal::RingMisuse("front from an empty queue");
    return ring[headPos];
  }
  T& Back() {
    if (Empty()) internal::RingMisuse("back from an empty queue");
    return Offset(Len() - 1);
  }
  T& Offset(size_t i) {
    if (Empty() || i >= Len()) internal::RingMisuse("offset from invalid index");
    return ring[(headPos + i) % ring.size()];
  }
  void Clear() {
    for (T& t : ring) t = T{};
    headPos = tailPos = 0;
    full = false;
  }
  size_t Capacity() const { return ring.size(); }

  std::vector<T> ring;
  size_t headPos = 0;
  size_t tailPos = 0;
  bool full = false;

 private:
  void grow() {
    size_t old = ring.size();
    std::vector<T> next(old == 0 ? 1 : 2 * old);
    size_t n = 0;
    if (old > 0) {
      // Full (or empty with no slots): the elements run from headPos round to it.
      for (size_t i = headPos; i < old; ++i) next[n++] = std::move(ring[i]);
      for (size_t i = 0; i < headPos; ++i) next[n++] = std::move(ring[i]);
    }
    ring = std::move(next);
    headPos = 0;
    tailPos = old;
    full = false;
  }
};

}  // namespace quarl::quic::congestion_v2
