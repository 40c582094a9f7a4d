#include "proxycore/dns/cache.h"

#include <list>
#include <mutex>
#include <unordered_map>

namespace quarl::dns {
namespace {

Clock::time_point ToSecond(Clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::seconds>(t);
}

// Least recently used entries leave first; expired entries stay readable.
class LruCache final : public dnsCache {
 public:
  explicit LruCache(size_t size) : size_(size) {}

  void Clear() override {
    std::lock_guard lock(mu_);
    map_.clear();
    order_.clear();
  }

  std::optional<CacheEntry> GetWithExpire(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->entry;
  }

  void SetWithExpire(const std::string& key, Msg msg, Clock::time_point expire) override {
    std::lock_guard lock(mu_);
    CacheEntry e{std::move(msg), ToSecond(expire)};
    if (auto it = map_.find(key); it != map_.end()) {
      it->second->entry = std::move(e);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.push_front({key, std::move(e)});
    map_.emplace(key, order_.begin());
    if (size_ > 0 && map_.size() > size_) {
      map_.erase(order_.back().key);
      order_.pop_back();
    }
  }

  size_t Len() override {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  struct Item {
    std::string key;
    CacheEntry entry;
  };
  std::mutex mu_;
  size_t size_;
  std::list<Item> order_;
  std::unordered_map<std::string, std::list<Item>::iterator> map_;
};

// Adaptive replacement: recently seen once (t1) and seen again (t2) lists
// with ghost lists (b1, b2) of evicted keys steering the split p.
class ArcCache final : public dnsCache {
 public:
  explicit ArcCache(size_t size) : c_(size) {}

  void Clear() override {
    std::lock_guard lock(mu_);
    for (auto* l : {&t1_, &t2_, &b1_, &b2_}) l->clear();
    index_.clear();
    p_ = 0;
  }

  std::optional<CacheEntry> GetWithExpire(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end() || !it->second.live) return std::nullopt;
    Move(it->second, kT2);
    return it->second.it->entry;
  }

  void SetWithExpire(const std::string& key, Msg msg, Clock::time_point expire) override {
    std::lock_guard lock(mu_);
    CacheEntry e{std::move(msg), ToSecond(expire)};
    auto found = index_.find(key);
    if (found != index_.end() && found->second.live) {
      found->second.it->entry = std::move(e);
      Move(found->second, kT2);
      return;
    }
    if (found != index_.end()) {  // ghost hit: adapt p, then bring it back into t2
      Slot& s = found->second;
      if (s.list == kB1) {
        p_ = std::min(c_, p_ + std::max<size_t>(1, b2_.size() / std::max<size_t>(1, b1_.size())));
      } else {
        size_t d = std::max<size_t>(1, b1_.size() / std::max<size_t>(1, b2_.size()));
        p_ = p_ > d ? p_ - d : 0;
      }
      if (t1_.size() + t2_.size() >= c_) Replace(s.list == kB2);
      List(s.list).erase(s.it);
      t2_.push_front({key, std::move(e)});
      s = {kT2, t2_.begin(), true};
      return;
    }
    if (t1_.size() + b1_.size() >= c_) {
      if (t1_.size() < c_) {
        DropBack(kB1);
        Replace(false);
      } else {
        DropBack(kT1);
      }
    } else if (t1_.size() + t2_.size() + b1_.size() + b2_.size() >= c_) {
      if (t1_.size() + t2_.size() + b1_.size() + b2_.size() >= 2 * c_) DropBack(kB2);
      Replace(false);
    }
    t1_.push_front({key, std::move(e)});
    index_[key] = {kT1, t1_.begin(), true};
  }

  size_t Len() override {
    std::lock_guard lock(mu_);
    return t1_.size() + t2_.size();
  }

 private:
  struct Item {
    std::string key;
    CacheEntry entry;
  };
  using ItemList = std::list<Item>;
  enum Which { kT1, kT2, kB1, kB2 };
  struct Slot {
    Which list;
    ItemList::iterator it;
    bool live;
  };

  ItemList& List(Which w) {
    switch (w) {
      case kT1:
        return t1_;
      case kT2:
        return t2_;
      case kB1:
        return b1_;
      default:
        return b2_;
    }
  }

  void Move(Slot& s, Which to) {
    List(to).splice(List(to).begin(), List(s.list), s.it);
    s.list = to;
    s.live = to == kT1 || to == kT2;
  }

  void DropBack(Which w) {
    ItemList& l = List(w);
    if (l.empty()) return;
    index_.erase(l.back().key);
    l.pop_back();
  }

  // Evicts one live entry into its ghost list (the message is dropped).
  void Replace(bool in_b2) {
    bool from_t1 = !t1_.empty() && (t1_.size() > p_ || (in_b2 && t1_.size() == p_));
    if (!from_t1 && t2_.empty()) from_t1 = !t1_.empty();
    if (from_t1) {
      Slot& s = index_[t1_.back().key];
      t1_.back().entry = {};
      Move(s, kB1);
    } else if (!t2_.empty()) {
      Slot& s = index_[t2_.back().key];
      t2_.back().entry = {};
      Move(s, kB2);
    }
  }

  std::mutex mu_;
  size_t c_;
  size_t p_ = 0;
  ItemList t1_, t2_, b1_, b2_;
  std::unordered_map<std::string, Slot> index_;
};

}  // namespace

std::unique_ptr<dnsCache> NewCache(std::string_view algorithm, size_t size) {
  if (size == 0) size = kDefaultCacheSize;
  if (algorithm == "arc") return std::make_unique<ArcCache>(size);
  return std::make_unique<LruCache>(size);
}

}  // namespace quarl::dns
