// A set of half-open ranges [start, end) of 64-bit values, kept merged: what
// a receiver has of a stream, what a sender has acknowledged or must resend,
// which packet numbers arrived. Every operation is logarithmic in the number
// of ranges, which the callers keep bounded (flow control bounds a stream's
// gaps; the ack tracker trims its oldest ranges).
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

namespace quarl::quic {

class IntervalSet {
 public:
  using Map = std::map<uint64_t, uint64_t>;  // start -> end

  bool Empty() const { return ranges_.empty(); }
  size_t Size() const { return ranges_.size(); }
  const Map& Ranges() const { return ranges_; }
  // The first and the last value held (undefined when empty).
  uint64_t Min() const { return ranges_.begin()->first; }
  uint64_t Max() const { return std::prev(ranges_.end())->second - 1; }

  // A range that touches or overlaps held ones merges with them in place:
  // the common case, data or packet numbers arriving in order, allocates
  // nothing.
  void Add(uint64_t start, uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    Map::iterator cur;
    if (it != ranges_.begin() && std::prev(it)->second >= start) {
      cur = std::prev(it);
      if (cur->second >= end) return;
      cur->second = end;
    } else if (it != ranges_.end() && it->first <= end) {
      // The next range starts within [start, end]: it now starts earlier.
      auto node = ranges_.extract(it);
      node.key() = start;
      node.mapped() = std::max(node.mapped(), end);
      cur = ranges_.insert(std::move(node)).position;
    } else {
      ranges_.emplace_hint(it, start, end);
      return;
    }
    for (auto next = std::next(cur); next != ranges_.end() && next->first <= cur->second;) {
      cur->second = std::max(cur->second, next->second);
      next = ranges_.erase(next);
    }
  }

  void Remove(uint64_t start, uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) --it;
    while (it != ranges_.end() && it->first < end) {
      uint64_t s = it->first, e = it->second;
      if (e <= start) {
        ++it;
        continue;
      }
      it = ranges_.erase(it);
      if (s < start) ranges_.emplace(s, start);
      if (e > end) {
        ranges_.emplace(end, e);
        break;
      }
    }
  }

  bool Contains(uint64_t v) const {
    auto it = ranges_.upper_bound(v);
    return it != ranges_.begin() && std::prev(it)->second > v;
  }
  // Whether the whole of [start, end) is held.
  bool Covers(uint64_t start, uint64_t end) const {
    if (start >= end) return true;
    auto it = ranges_.upper_bound(start);
    return it != ranges_.begin() && std::prev(it)->second >= end;
  }
  // Whether any value of [start, end) is held.
  bool Intersects(uint64_t start, uint64_t end) const {
    if (start >= end) return false;
    auto it = ranges_.lower_bound(end);
    return it != ranges_.begin() && std::prev(it)->second > start;
  }
  // The first range that ends after `v`, clipped to start no earlier than it.
  std::optional<std::pair<uint64_t, uint64_t>> FirstFrom(uint64_t v) const {
    auto it = ranges_.upper_bound(v);
    if (it != ranges_.begin() && std::prev(it)->second > v) return std::pair{v, std::prev(it)->second};
    if (it == ranges_.end()) return std::nullopt;
    return *it;
  }
  // Where the range holding `v` ends (`v` itself when not held).
  uint64_t ContiguousEnd(uint64_t v) const {
    auto it = ranges_.upper_bound(v);
    if (it == ranges_.begin() || std::prev(it)->second <= v) return v;
    return std::prev(it)->second;
  }
  // Calls f(start, end) for each part of [start, end) not held, in order.
  template <class F>
  void ForEachGap(uint64_t start, uint64_t end, F&& f) const {
    for (uint64_t pos = start; pos < end;) {
      if (Contains(pos)) {
        pos = ContiguousEnd(pos);
        continue;
      }
      auto next = FirstFrom(pos);
      uint64_t stop = next ? std::min(next->first, end) : end;
      f(pos, stop);
      pos = stop;
    }
  }
  void PopFront() { ranges_.erase(ranges_.begin()); }
  void Clear() { ranges_.clear(); }

 private:
  Map ranges_;
};

}  // namespace quarl::quic
