// A thread-safe key-value cache bounded by entry count (least recently used
// goes first) and optionally by age, with lazy expiry and no background work.
//
//   lru::LruCache<std::string, Answer> cache(lru::WithSize(4096), lru::WithStale(true));
//   cache.SetWithExpire(q, answer, expires);
//   auto [answer, expires, found] = cache.GetWithExpire(q);
//
// Ages are whole seconds of the wall clock (Unix seconds); `WithClock` swaps
// the clock, which tests use. Thread rules: every call takes the cache's one
// lock; the eviction callback, `Compute`'s function and `GetOrStore`'s
// constructor run under it and must not call the same cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace quarl::lru {

using WallTime = std::chrono::system_clock::time_point;

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
inline int64_t ToUnix(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline WallTime FromUnix(int64_t s) { return WallTime(std::chrono::seconds(s)); }

template <typename K, typename V>
struct Config {
  int64_t max_age = 0;   // seconds; 0 or below: no age
  int64_t max_size = 0;  // entries; 0 or below: no limit
  bool update_age_on_get = false;
  bool stale_return = false;
  std::function<void(const K&, const V&)> on_evict;
  std::function<int64_t()> clock = UnixNow;
};

inline auto WithAge(int64_t seconds) {
  return [seconds](auto& c) { c.max_age = seconds; };
}
inline auto WithSize(int64_t size) {
  return [size](auto& c) { c.max_size = size; };
}
inline auto WithUpdateAgeOnGet() {
  return [](auto& c) { c.update_age_on_get = true; };
}
inline auto WithStale(bool stale) {
  return [stale](auto& c) { c.stale_return = stale; };
}
template <typename F>
auto WithEvictCallback(F f) {
  return [f](auto& c) { c.on_evict = f; };
}
// The time source in whole Unix seconds.
inline auto WithClock(std::function<int64_t()> clock) {
  return [clock](auto& c) { c.clock = clock; };
}

template <typename K, typename V, typename Hash = std::hash<K>>
class LruCache {
 public:
  template <typename... Options>
  explicit LruCache(Options&&... options) {
    (options(cfg_), ...);
  }

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto* e = get(key);
    if (e == nullptr) return {V{}, false};
    return {e->value, true};
  }

  std::tuple<V, WallTime, bool> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    auto* e = get(key);
    if (e == nullptr) return {V{}, WallTime{}, false};
    return {e->value, FromUnix(e->expires), true};
  }

  template <typename F>
  std::pair<V, bool> GetOrStore(const K& key, F&& constructor) {
    std::lock_guard lock(mu_);
    if (auto* e = get(key)) return {e->value, true};
    V v = constructor();
    set(key, v);
    return {std::move(v), false};
  }

  bool Exist(const K& key) {
    std::lock_guard lock(mu_);
    return index_.contains(key);
  }

  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    set(key, std::move(value));
  }

  void SetWithExpire(const K& key, V value, WallTime expires) {
    std::lock_guard lock(mu_);
    setWithExpire(key, std::move(value), ToUnix(expires));
  }

  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) deleteElement(it->second);
  }

  // f(value or empty, found) -> (new value, delete).
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& f) {
    std::lock_guard lock(mu_);
    auto* e = get(key);
    auto [nv, del] = e ? f(e->value, true) : f(V{}, false);
    if (del) {
      if (auto it = index_.find(key); e != nullptr && it != index_.end()) deleteElement(it->second);
      return {V{}, false};
    }
    set(key, nv);
    return {std::move(nv), true};
  }

  void Clear() {
    std::lock_guard lock(mu_);
    lru_.clear();
    index_.clear();
  }

  // Replaces the target's entries by copies of this cache's, in the same
  // recency order, expired ones included; the target keeps its options and
  // its size limit is not applied.
  void CloneTo(LruCache& target) {
    if (&target == this) return;
    std::lock_guard lock(mu_);
    std::lock_guard target_lock(target.mu_);
    target.lru_.clear();
    target.index_.clear();
    for (const auto& e : lru_) {
      target.lru_.push_back(e);
      target.index_.emplace(e.key, std::prev(target.lru_.end()));
    }
  }

  // Number of entries held, expired ones included.
  size_t Len() {
    std::lock_guard lock(mu_);
    return lru_.size();
  }

 private:
  struct Entry {
    K key;
    V value;
    int64_t expires;
  };
  using List = std::list<Entry>;  // front: least recently used

  bool expiryEnforced() const { return cfg_.max_age > 0 && !cfg_.stale_return; }

  Entry* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    auto node = it->second;
    if (expiryEnforced() && cfg_.clock() >= node->expires) {
      deleteElement(node);
      maybeDeleteOldest();
      return nullptr;
    }
    if (std::next(node) != lru_.end()) lru_.splice(lru_.end(), lru_, node);
    if (cfg_.max_age > 0 && cfg_.update_age_on_get) node->expires = cfg_.clock() + cfg_.max_age;
    return &*node;
  }

  void set(const K& key, V value) {
    int64_t expires = cfg_.max_age > 0 ? cfg_.clock() + cfg_.max_age : 0;
    setWithExpire(key, std::move(value), expires);
  }

  void setWithExpire(const K& key, V value, int64_t expires) {
    if (auto it = index_.find(key); it != index_.end()) {
      auto node = it->second;
      lru_.splice(lru_.end(), lru_, node);
      node->value = std::move(value);
      node->expires = expires;
    } else {
      lru_.push_back(Entry{key, std::move(value), expires});
      index_.emplace(key, std::prev(lru_.end()));
      if (cfg_.max_size > 0 && static_cast<int64_t>(lru_.size()) > cfg_.max_size) {
        deleteElement(lru_.begin());
      }
    }
    maybeDeleteOldest();
  }

  void deleteElement(typename List::iterator node) {
    Entry e = std::move(*node);
    index_.erase(e.key);
    lru_.erase(node);
    if (cfg_.on_evict) cfg_.on_evict(e.key, e.value);
  }

  void maybeDeleteOldest() {
    if (!expiryEnforced()) return;
    int64_t now = cfg_.clock();
    while (!lru_.empty() && now >= lru_.front().expires) deleteElement(lru_.begin());
  }

  Config<K, V> cfg_;
  std::mutex mu_;
  List lru_;
  std::unordered_map<K, typename List::iterator, Hash> index_;
};

}  // namespace quarl::lru
