// Bytes decoded or opened but not yet delivered: appended (or filled) at the
// back, handed out from the front, storage kept for the next batch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace quarl::sudoku {

class PendingBytes {
 public:
  explicit PendingBytes(size_t capacity = 4096) { data_.reserve(capacity); }
  bool empty() const { return pos_ == data_.size(); }
  void push_back(uint8_t b) { data_.push_back(b); }
  // Drops what is held and returns room for exactly `n` bytes.
  std::span<uint8_t> Reset(size_t n) {
    data_.resize(n);
    pos_ = 0;
    return data_;
  }
  void clear() { Reset(0); }
  // Copies as much as fits into `out` and drops it.
  size_t Deliver(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    if (pos_ == data_.size()) clear();
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace quarl::sudoku
