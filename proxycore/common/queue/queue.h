// A locked first-in first-out sequence, e.g. a proxy's delay history.
//
//   queue::Queue<DelayHistory> history(10);   // capacity hint, not a limit
//   history.Put(entry);
//   if (history.Len() > 10) history.Pop();
//
// Pop and Last on an empty queue answer the empty value. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace quarl::queue {

template <class T>
class Queue {
 public:
  // Reserves room for `capacity_hint` elements; the queue still grows past it.
  explicit Queue(size_t capacity_hint = 0) { items_.reserve(capacity_hint); }

  // Appends the elements at the end, in the given order.
  template <class... U>
  void Put(U&&... items) {
    if constexpr (sizeof...(items) > 0) {
      std::unique_lock lock(mu_);
      (items_.emplace_back(std::forward<U>(items)), ...);
    }
  }

  // Removes and returns the oldest element.
  T Pop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return T{};
    T head = std::move(items_.front());
    items_.erase(items_.begin());
    return head;
  }

  // The newest element, left in place.
  T Last() const {
    std::shared_lock lock(mu_);
    if (items_.empty()) return T{};
    return items_.back();
  }

  // Every element, oldest first.
  std::vector<T> Copy() const {
    std::shared_lock lock(mu_);
    return items_;
  }

  int64_t Len() const {
    std::shared_lock lock(mu_);
    return static_cast<int64_t>(items_.size());
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<T> items_;
};

}  // namespace quarl::queue
