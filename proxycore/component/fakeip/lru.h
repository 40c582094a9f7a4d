// A small locked LRU map for the memory store. The core's shared LRU cache
// will replace it once it lands; only what the store needs is here.
#pragma once

#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quarl::fakeip::internal {

template <typename K, typename V>
class Lru {
 public:
  explicit Lru(size_t size) : size_(size) {}

  std::optional<V> Get(const K& k) {
    std::lock_guard lock(mu_);
    auto it = map_.find(k);
    if (it == map_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  // Marks k as just used, without copying its value.
  void Touch(const K& k) {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(k); it != map_.end()) order_.splice(order_.begin(), order_, it->second);
  }
  // Presence without touching recency.
  bool Exist(const K& k) {
    std::lock_guard lock(mu_);
    return map_.contains(k);
  }
  void Set(const K& k, V v) {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(k); it != map_.end()) {
      it->second->second = std::move(v);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(k, std::move(v));
    map_.emplace(k, order_.begin());
    if (size_ > 0 && map_.size() > size_) {
      map_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  void Delete(const K& k) {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(k); it != map_.end()) {
      order_.erase(it->second);
      map_.erase(it);
    }
  }
  void Clear() {
    std::lock_guard lock(mu_);
    map_.clear();
    order_.clear();
  }
  // Replaces other's entries with a copy of ours, recency order kept.
  void CloneTo(Lru& other) {
    if (&other == this) return;
    std::scoped_lock lock(mu_, other.mu_);
    other.order_ = order_;
    other.map_.clear();
    for (auto it = other.order_.begin(); it != other.order_.end(); ++it) {
      other.map_.emplace(it->first, it);
    }
  }

 private:
  std::mutex mu_;
  size_t size_;
  std::list<std::pair<K, V>> order_;
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> map_;
};

}  // namespace quarl::fakeip::internal
