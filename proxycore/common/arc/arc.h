// A thread-safe Adaptive Replacement Cache: it balances entries seen once
// against entries seen again and remembers recently evicted keys (ghosts) to
// tune that balance. Each entry carries an expiry time that is stored and
// reported but never enforced; the caller decides what an old entry is worth.
//
//   arc::ARC<std::string, Answer> cache(arc::WithSize(4096));
//   cache.SetWithExpire(q, answer, expires);
//   auto [answer, expires, found] = cache.GetWithExpire(q);
//
// Thread rules: every call, lookups included (they reorder the lists), takes
// the cache's one lock; no caller code runs under it. The capacity must be 1
// or more.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarl::arc {

using WallTime = std::chrono::system_clock::time_point;

inline auto WithSize(int64_t capacity) {
  return [capacity](auto& cache) { cache.c_ = capacity; };
}

template <typename K, typename V, typename Hash = std::hash<K>>
class ARC {
 public:
  template <typename... Options>
  explicit ARC(Options&&... options) {
    (options(*this), ...);
  }

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lock(mu_);
    Entry* e = get(key);
    if (e == nullptr) return {V{}, false};
    return {e->value, true};
  }

  std::tuple<V, WallTime, bool> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    Entry* e = get(key);
    if (e == nullptr) return {V{}, WallTime{}, false};
    return {e->value, WallTime(std::chrono::seconds(e->expires)), true};
  }

  void Set(const K& key, V value) { SetWithExpire(key, std::move(value), WallTime{}); }

  void SetWithExpire(const K& key, V value, WallTime expires) {
    std::lock_guard lock(mu_);
    int64_t secs = std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count();
    if (auto it = cache_.find(key); it != cache_.end()) {
      Entry& e = it->second;
      if (e.ghost) len_++;
      e.value = std::move(value);
      e.ghost = false;
      e.expires = secs;
      req(e);
      return;
    }
    len_++;
    Entry& e = cache_.emplace(key, Entry{key, std::move(value), kNone, {}, false, secs})
                   .first->second;
    req(e);
  }

  void Clear() {
    std::lock_guard lock(mu_);
    p_ = 0;
    for (auto& l : lists_) l.clear();
    cache_.clear();
    len_ = 0;
  }

  int64_t Len() {
    std::lock_guard lock(mu_);
    return len_;
  }

  // The keys of each list, most recent first, and the target size of t1.
  struct Snapshot {
    std::vector<K> t1, b1, t2, b2;
    int64_t p;
  };
  Snapshot SnapshotForTesting() {
    std::lock_guard lock(mu_);
    auto keys = [this](int l) {
      std::vector<K> out;
      for (Entry* e : lists_[l]) out.push_back(e->key);
      return out;
    };
    return {keys(kT1), keys(kB1), keys(kT2), keys(kB2), p_};
  }

 private:
  enum ListId { kT1, kB1, kT2, kB2, kNone };

  struct Entry {
    K key;
    V value;
    ListId ll;
    typename std::list<Entry*>::iterator el;
    bool ghost;
    int64_t expires;
  };

  int64_t size(ListId l) const { return static_cast<int64_t>(lists_[l].size()); }

  Entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry& e = it->second;
    req(e);
    return e.ghost ? nullptr : &e;
  }

  void req(Entry& e) {
    switch (e.ll) {
      case kT1:
      case kT2:
        setMRU(e, kT2);
        return;
      case kB1: {
        int64_t delta = size(kB1) < size(kB2) ? size(kB2) / size(kB1) : 1;
        p_ = std::min(p_ + delta, c_);
        replace(e);
        setMRU(e, kT2);
        return;
      }
      case kB2: {
        int64_t delta = size(kB2) < size(kB1) ? size(kB1) / size(kB2) : 1;
        p_ = std::max<int64_t>(p_ - delta, 0);
        replace(e);
        setMRU(e, kT2);
        return;
      }
      case kNone:
        break;
    }
    int64_t total = size(kT1) + size(kT2) + size(kB1) + size(kB2);
    if (size(kT1) + size(kB1) == c_) {
      if (size(kT1) < c_) {
        delLRU(kB1);
        replace(e);
      } else {
        delLRU(kT1);
      }
    } else if (size(kT1) + size(kB1) < c_ && total >= c_) {
      if (total == 2 * c_) delLRU(kB2);
      replace(e);
    }
    setMRU(e, kT1);
  }

  void replace(const Entry& requested) {
    if (size(kT1) > 0 && (size(kT1) > p_ || (requested.ll == kB2 && size(kT1) == p_))) {
      demote(kT1, kB1);
    } else if (size(kT2) > 0) {
      demote(kT2, kB2);
    }
  }

  void demote(ListId from, ListId to) {
    Entry* last = lists_[from].back();
    if (!last->ghost) len_--;
    last->value = V{};
    last->ghost = true;
    setMRU(*last, to);
  }

  void delLRU(ListId l) {
    if (lists_[l].empty()) return;
    Entry* last = lists_[l].back();
    if (!last->ghost) len_--;
    lists_[l].pop_back();
    K key = last->key;
    cache_.erase(key);
  }

  void setMRU(Entry& e, ListId l) {
    if (e.ll != kNone) lists_[e.ll].erase(e.el);
    lists_[l].push_front(&e);
    e.ll = l;
    e.el = lists_[l].begin();
  }

 public:
  // Set by WithSize; public only so that options can reach it.
  int64_t c_ = 0;

 private:
  int64_t p_ = 0;
  std::list<Entry*> lists_[4];
  std::mutex mu_;
  int64_t len_ = 0;
  std::unordered_map<K, Entry, Hash> cache_;
};

}  // namespace quarl::arc
