// A concurrent hash map with lock-free reads and one lock per bucket chain,
// resized online by the writers that meet a resize.
//
//   xsync::Map<uint64_t, TrackerPtr> live;
//   live.Store(id, tracker);
//   if (auto [t, ok] = live.Load(id); ok) ...
//   live.Range([](uint64_t id, const TrackerPtr& t) { return true; });
//
// Each bucket is one 64-byte cache line: a word of five one-byte hash
// fragments, five entry pointers, the chain pointer and the chain's lock.
// Entry records are immutable once published; replaced records, buckets and
// old tables are freed only after every reader that might hold them is gone.
//
// Thread rules: every member may be called from any thread. The functions
// given to Compute, LoadOrStoreFn and LoadOrCompute run under the key's chain
// lock and must not call the same map. Range's function runs without any lock
// and may call anything, including deleting the visited key.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxycore/common/maphash/maphash.h"
#include "proxycore/common/xsync/epoch.h"

namespace quarl::xsync {

enum ComputeOp : int { KeepOp = 0, StoreOp = 1, RemoveOp = 2 };

struct MapStats {
  int64_t RootBuckets = 0;
  int64_t TotalBuckets = 0;
  int64_t EmptyBuckets = 0;
  int64_t Capacity = 0;
  int64_t Size = 0;
  int64_t Counter = 0;
  int64_t CounterLen = 0;
  int64_t MinEntries = 0;
  int64_t MaxEntries = 0;
  int64_t TotalGrowths = 0;
  int64_t TotalShrinks = 0;

  std::string ToString() const;
};

// How many tasks beside the resizing one may move entries: the usable
// processors less one, within 1 to 31. Fixed at start.
int ResizeHelperLimit();
// The same rule for a given processor count.
int ResizeHelperLimitFor(int parallelism);
// Counter stripes of a table with `root_buckets` root buckets.
inline size_t StripesFor(size_t root_buckets) {
  return std::bit_floor(std::clamp<size_t>(root_buckets / 1024, 8, 32));
}
// Root buckets moved per claim while a table of `len` root buckets is moved.
inline int64_t TransferChunk(int64_t len, int helper_limit) {
  return std::max<int64_t>((len / 8) / helper_limit, 64);
}

namespace internal {

// A lock that fits in 8 bytes (futex-backed through atomic wait).
class BucketLock {
 public:
  void lock() {
    uint32_t c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      state_.wait(2, std::memory_order_relaxed);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<uint32_t> state_{0};
  uint32_t pad_ = 0;
};

inline constexpr uint64_t kEmptyTags = 0x8080808080808080ULL;
inline constexpr uint64_t kSlotMask = 0x0000008080808080ULL;
inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr int kSlots = 5;

}  // namespace internal

template <typename K, typename V, typename Hasher = maphash::Hasher<K>>
class Map {
 public:
  Map() = default;
  // Settings that only take effect before the first operation.
  explicit Map(int min_table_len, bool grow_only = false)
      : min_table_len_(min_table_len), grow_only_(grow_only) {}
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() {
    if (Table* t = table_.load(std::memory_order_acquire)) DeleteTable(t, /*with_entries=*/true);
  }

  std::pair<V, bool> Load(const K& key) const {
    internal::ReadGuard guard;
    const Table* t = const_cast<Map*>(this)->table();
    uint64_t h = hasher_(t->seed, key);
    if (const Entry* e = Find(&t->buckets[(h >> 7) & (t->len - 1)], h & 0x7f, key)) {
      return {e->value, true};
    }
    return {V{}, false};
  }

  void Store(const K& key, const V& value) {
    doCompute(key, [&](const V&, bool) { return std::make_pair(value, StoreOp); }, kNoPre, false);
  }
  std::pair<V, bool> LoadOrStore(const K& key, const V& value) {
    return doCompute(
        key,
        [&](const V& old, bool loaded) {
          return loaded ? std::make_pair(old, KeepOp) : std::make_pair(value, StoreOp);
        },
        kPreLoad, false);
  }
  template <typename F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& fn) {
    return doCompute(
        key,
        [&](const V& old, bool loaded) {
          return loaded ? std::make_pair(old, KeepOp) : std::make_pair(V(fn()), StoreOp);
        },
        kPreLoad, false);
  }
  // fn() -> (value, cancel).
  template <typename F>
  std::pair<V, bool> LoadOrCompute(const K& key, F&& fn) {
    return doCompute(
        key,
        [&](const V& old, bool loaded) {
          if (loaded) return std::make_pair(old, KeepOp);
          auto [v, cancel] = fn();
          return cancel ? std::make_pair(V{}, KeepOp) : std::make_pair(V(std::move(v)), StoreOp);
        },
        kPreLoad, false);
  }
  std::pair<V, bool> LoadAndStore(const K& key, const V& value) {
    return doCompute(key, [&](const V&, bool) { return std::make_pair(value, StoreOp); }, kNoPre,
                     false);
  }
  std::pair<V, bool> LoadAndDelete(const K& key) {
    return doCompute(
        key, [&](const V& old, bool) { return std::make_pair(old, RemoveOp); }, kPreDelete, false);
  }
  void Delete(const K& key) { LoadAndDelete(key); }
  // fn(old value, loaded) -> (new value, ComputeOp). Returns the value the key
  // now has and whether it is present (after a removal: the removed value and
  // false).
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    return doCompute(key, fn, kNoPre, true);
  }

  // fn(key, value) -> bool; stops at the first false.
  template <typename F>
  void Range(F&& fn) const {
    internal::ReadGuard guard;
    const Table* t = const_cast<Map*>(this)->table();
    std::vector<const Entry*> scratch;
    scratch.reserve(80);
    for (size_t i = 0; i < t->len; ++i) {
      Bucket* root = &t->buckets[i];
      scratch.clear();
      root->mu.lock();
      for (Bucket* b = root; b; b = b->next.load(std::memory_order_acquire)) {
        for (auto& slot : b->entries) {
          if (const Entry* e = slot.load(std::memory_order_acquire)) scratch.push_back(e);
        }
      }
      root->mu.unlock();
      for (const Entry* e : scratch) {
        if (!fn(e->key, e->value)) return;
      }
    }
  }

  // Removes every entry present when it is called. When a resize is running
  // it waits for that resize and then clears, rather than returning with
  // nothing removed.
  void Clear() {
    for (;;) {
      if (resize(table(), kHintClear)) return;
    }
  }

  int64_t Size() const { return SumSize(const_cast<Map*>(this)->table()); }

  MapStats Stats() const {
    internal::ReadGuard guard;
    const Table* t = const_cast<Map*>(this)->table();
    MapStats s;
    s.TotalGrowths = total_growths_.load();
    s.TotalShrinks = total_shrinks_.load();
    s.MinEntries = 0x7FFFFFFF;
    s.RootBuckets = t->len;
    s.Counter = SumSize(t);
    s.CounterLen = t->nstripes;
    for (size_t i = 0; i < t->len; ++i) {
      int64_t chain = 0;
      for (Bucket* b = &t->buckets[i]; b; b = b->next.load(std::memory_order_acquire)) {
        s.TotalBuckets++;
        s.Capacity += internal::kSlots;
        int64_t n = 0;
        for (auto& slot : b->entries) n += slot.load(std::memory_order_acquire) != nullptr;
        s.Size += n;
        chain += n;
        if (n == 0) s.EmptyBuckets++;
      }
      s.MinEntries = std::min(s.MinEntries, chain);
      s.MaxEntries = std::max(s.MaxEntries, chain);
    }
    return s;
  }

  // The current table's seed; for tests of the resize rules.
  uint64_t SeedForTesting() const { return const_cast<Map*>(this)->table()->seed; }
  // Runs on the resizing task once the target table exists, before any entry
  // moves; lets tests hold a resize open.
  void SetResizeHookForTesting(std::function<void()> hook) { resize_hook_ = std::move(hook); }

 private:
  struct Entry {
    K key;
    V value;
  };
  struct alignas(64) Bucket {
    std::atomic<uint64_t> tags{internal::kEmptyTags};
    std::atomic<const Entry*> entries[internal::kSlots] = {};
    std::atomic<Bucket*> next{nullptr};
    internal::BucketLock mu;
  };
  static_assert(sizeof(Bucket) == 64, "a bucket must fill exactly one cache line");
  struct alignas(64) Stripe {
    std::atomic<int64_t> c{0};
  };
  struct Table {
    size_t len;
    Bucket* buckets;
    size_t nstripes;
    Stripe* size;
    uint64_t seed;
  };
  enum PreSearch { kNoPre, kPreLoad, kPreDelete };
  enum Hint { kHintGrow = 0, kHintShrink = 1, kHintClear = 2 };

  static Table* NewTable(size_t len, uint64_t seed) {
    auto* t = new Table{len, new Bucket[len], StripesFor(len), nullptr, seed};
    t->size = new Stripe[t->nstripes];
    return t;
  }
  static void DeleteTable(Table* t, bool with_entries) {
    for (size_t i = 0; i < t->len; ++i) {
      Bucket* b = &t->buckets[i];
      bool root = true;
      while (b) {
        Bucket* next = b->next.load(std::memory_order_relaxed);
        if (with_entries) {
          for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
        }
        if (!root) delete b;
        root = false;
        b = next;
      }
    }
    delete[] t->buckets;
    delete[] t->size;
    delete t;
  }
  static void RetireEntry(const Entry* e) {
    internal::Retire(const_cast<Entry*>(e), [](void* p) { delete static_cast<Entry*>(p); });
  }
  static void RetireTable(Table* t, bool with_entries) {
    internal::Retire(t, with_entries ? [](void* p) { DeleteTable(static_cast<Table*>(p), true); }
                                     : [](void* p) { DeleteTable(static_cast<Table*>(p), false); });
  }

  Table* table() {
    Table* t = table_.load(std::memory_order_acquire);
    if (t) return t;
    std::call_once(init_once_, [this] {
      if (min_table_len_ <= 0) min_table_len_ = 32;
      table_.store(NewTable(min_table_len_, maphash::MakeSeed()), std::memory_order_release);
    });
    return table_.load(std::memory_order_acquire);
  }

  static int64_t SumSize(const Table* t) {
    int64_t sum = 0;
    for (size_t i = 0; i < t->nstripes; ++i) sum += t->size[i].c.load(std::memory_order_relaxed);
    return sum;
  }
  static void AddSize(Table* t, size_t idx, int64_t delta) {
    t->size[idx & (t->nstripes - 1)].c.fetch_add(delta, std::memory_order_relaxed);
  }

  // Calls visit(slot, entry) for each entry of bucket b whose tag and key
  // match; stops when visit returns true.
  template <typename F>
  static bool MatchBucket(Bucket* b, uint64_t frag, const K& key, F&& visit) {
    uint64_t x = b->tags.load(std::memory_order_acquire) ^ (frag * internal::kOnes);
    uint64_t cand = (x - internal::kOnes) & ~x & internal::kSlotMask;
    while (cand) {
      int slot = std::countr_zero(cand) / 8;
      cand &= cand - 1;
      const Entry* e = b->entries[slot].load(std::memory_order_acquire);
      if (e && e->key == key && visit(slot, e)) return true;
    }
    return false;
  }
  template <typename F>
  static bool MatchChain(Bucket* root, uint64_t frag, const K& key, F&& visit) {
    for (Bucket* b = root; b; b = b->next.load(std::memory_order_acquire)) {
      if (MatchBucket(b, frag, key, [&](int s, const Entry* e) { return visit(b, s, e); })) {
        return true;
      }
    }
    return false;
  }
  static const Entry* Find(Bucket* root, uint64_t frag, const K& key) {
    const Entry* found = nullptr;
    MatchChain(root, frag, key, [&](Bucket*, int, const Entry* e) {
      found = e;
      return true;
    });
    return found;
  }
  static void SetTag(Bucket* b, int slot, uint64_t byte) {
    uint64_t tags = b->tags.load(std::memory_order_relaxed);
    tags = (tags & ~(0xffULL << (8 * slot))) | (byte << (8 * slot));
    b->tags.store(tags, std::memory_order_release);
  }

  template <typename F>
  std::pair<V, bool> doCompute(const K& key, F&& f, PreSearch pre, bool report_new) {
    internal::ReadGuard guard;
    for (;;) {
      Table* t = table();
      uint64_t h = hasher_(t->seed, key);
      uint64_t frag = h & 0x7f;
      size_t idx = (h >> 7) & (t->len - 1);
      Bucket* root = &t->buckets[idx];
      if (pre != kNoPre) {
        const Entry* e = Find(root, frag, key);
        if (pre == kPreLoad && e) return {e->value, true};
        if (pre == kPreDelete && !e) return {V{}, false};
      }
      root->mu.lock();
      uint64_t ctl = resize_ctl_.load();
      if (ctl & 32) {
        root->mu.unlock();
        helpResize(ctl >> 5);
        continue;
      }
      if (table_.load(std::memory_order_acquire) != t) {
        root->mu.unlock();
        continue;
      }
      Bucket* free_bucket = nullptr;
      int free_slot = -1;
      Bucket* last = root;
      Bucket* hit_bucket = nullptr;
      int hit_slot = -1;
      const Entry* hit = nullptr;
      for (Bucket* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
        last = b;
        if (!hit) {
          MatchBucket(b, frag, key, [&](int s, const Entry* e) {
            hit_bucket = b;
            hit_slot = s;
            hit = e;
            return true;
          });
        }
        if (!free_bucket) {
          uint64_t empty = b->tags.load(std::memory_order_relaxed) & internal::kSlotMask;
          if (empty) {
            free_bucket = b;
            free_slot = std::countr_zero(empty) / 8;
          }
        }
        if (hit) break;
      }
      if (hit) {
        auto [n, op] = f(hit->value, true);
        if (op == RemoveOp) {
          SetTag(hit_bucket, hit_slot, 0x80);
          hit_bucket->entries[hit_slot].store(nullptr, std::memory_order_release);
          bool emptied = hit_bucket->tags.load(std::memory_order_relaxed) == internal::kEmptyTags;
          root->mu.unlock();
          V old = hit->value;
          RetireEntry(hit);
          AddSize(t, idx, -1);
          if (emptied) resize(t, kHintShrink);
          return {std::move(old), !report_new};
        }
        if (op == StoreOp) {
          auto* ne = new Entry{key, n};
          hit_bucket->entries[hit_slot].store(ne, std::memory_order_release);
          root->mu.unlock();
          V old = hit->value;
          RetireEntry(hit);
          return report_new ? std::make_pair(std::move(n), true) : std::make_pair(std::move(old), true);
        }
        V old = hit->value;
        root->mu.unlock();
        return {std::move(old), true};
      }
      if (!free_bucket && SumSize(t) > static_cast<int64_t>(t->len * 5 * 3 / 4)) {
        root->mu.unlock();
        resize(t, kHintGrow);
        continue;
      }
      auto [n, op] = f(V{}, false);
      if (op != StoreOp) {
        root->mu.unlock();
        return {V{}, false};
      }
      auto* ne = new Entry{key, n};
      if (free_bucket) {
        SetTag(free_bucket, free_slot, frag);
        free_bucket->entries[free_slot].store(ne, std::memory_order_release);
      } else {
        auto* nb = new Bucket;
        nb->tags.store(0x8080808080808000ULL | frag, std::memory_order_relaxed);
        nb->entries[0].store(ne, std::memory_order_relaxed);
        last->next.store(nb, std::memory_order_release);
      }
      root->mu.unlock();
      AddSize(t, idx, +1);
      return {std::move(n), report_new};
    }
  }

  // True when this call itself replaced (or deliberately kept) the table for
  // the request; false when another resize ran instead.
  bool resize(Table* known, Hint hint) {
    if (hint == kHintShrink) {
      if (grow_only_ || known->len == static_cast<size_t>(min_table_len_) ||
          SumSize(known) > static_cast<int64_t>((known->len * 5) >> 7)) {
        return true;
      }
    }
    uint64_t c = resize_ctl_.load();
    uint64_t b = c & ~uint64_t{31};
    if ((c & 32) != 0 || !resize_ctl_.compare_exchange_strong(b, b + 32)) {
      helpResize(c >> 5);
      return false;
    }
    b = c & ~uint64_t{31};
    Table* t = table_.load(std::memory_order_acquire);
    Table* nt = nullptr;
    switch (hint) {
      case kHintGrow:
        total_growths_.fetch_add(1);
        nt = NewTable(t->len * 2, t->seed);
        break;
      case kHintShrink:
        if (static_cast<size_t>(min_table_len_) < t->len &&
            SumSize(t) <= static_cast<int64_t>((t->len * 5) >> 7)) {
          total_shrinks_.fetch_add(1);
          nt = NewTable(t->len / 2, maphash::MakeSeed());
        } else {
          std::lock_guard lock(resize_mu_);
          resize_ctl_.store(b + 64);
          resize_cond_.notify_all();
          return true;
        }
        break;
      case kHintClear:
        nt = NewTable(min_table_len_, maphash::MakeSeed());
        break;
    }
    if (hint != kHintClear) {
      resize_idx_.store(0);
      next_table_.store(nt, std::memory_order_release);
      if (resize_hook_) resize_hook_();
      transfer(t, nt);
    }
    while ((resize_ctl_.load() & 31) != 0) std::this_thread::yield();
    table_.store(nt, std::memory_order_release);
    next_table_.store(nullptr, std::memory_order_release);
    {
      std::lock_guard lock(resize_mu_);
      for (;;) {
        uint64_t expected = b + 32;
        if (resize_ctl_.compare_exchange_strong(expected, b + 64)) break;
        std::this_thread::yield();
      }
      resize_cond_.notify_all();
    }
    RetireTable(t, /*with_entries=*/hint == kHintClear);
    return true;
  }

  void helpResize(uint64_t seq) {
    for (;;) {
      Table* t = table_.load(std::memory_order_acquire);
      Table* nt = next_table_.load(std::memory_order_acquire);
      uint64_t c = resize_ctl_.load();
      if ((c >> 5) != seq) return;
      if (nt == nullptr || nt == t) {
        std::this_thread::yield();
        continue;
      }
      while ((c >> 5) == seq && (c & 31) < static_cast<uint64_t>(ResizeHelperLimit())) {
        if (resize_ctl_.compare_exchange_weak(c, c + 1)) {
          transfer(t, nt);
          resize_ctl_.fetch_sub(1);
          break;
        }
      }
      waitForResize();
      return;
    }
  }

  void waitForResize() {
    std::unique_lock lock(resize_mu_);
    resize_cond_.wait(lock, [this] { return (resize_ctl_.load() & 32) == 0; });
  }

  void transfer(Table* o, Table* n) {
    int64_t len = o->len;
    int64_t chunk = TransferChunk(len, ResizeHelperLimit());
    bool unsafe = n->len > o->len;
    for (;;) {
      int64_t start = resize_idx_.fetch_add(chunk);
      if (start < 0) start = 0;
      if (start >= len) return;
      int64_t end = std::min(start + chunk, len);
      int64_t moved = 0;
      for (int64_t i = start; i < end; ++i) moved += transferBucket(&o->buckets[i], n, unsafe);
      AddSize(n, start, moved);
    }
  }

  int64_t transferBucket(Bucket* old_root, Table* n, bool unsafe) {
    int64_t moved = 0;
    old_root->mu.lock();
    for (Bucket* b = old_root; b; b = b->next.load(std::memory_order_relaxed)) {
      for (auto& slot : b->entries) {
        const Entry* e = slot.load(std::memory_order_relaxed);
        if (!e) continue;
        uint64_t h = hasher_(n->seed, e->key);
        Bucket* root = &n->buckets[(h >> 7) & (n->len - 1)];
        if (!unsafe) root->mu.lock();
        appendToBucket(h & 0x7f, e, root);
        if (!unsafe) root->mu.unlock();
        moved++;
      }
    }
    old_root->mu.unlock();
    return moved;
  }

  static void appendToBucket(uint64_t frag, const Entry* e, Bucket* root) {
    Bucket* last = root;
    for (Bucket* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
      last = b;
      for (int s = 0; s < internal::kSlots; ++s) {
        if (b->entries[s].load(std::memory_order_relaxed) == nullptr) {
          SetTag(b, s, frag);
          b->entries[s].store(e, std::memory_order_release);
          return;
        }
      }
    }
    auto* nb = new Bucket;
    nb->tags.store(0x8080808080808000ULL | frag, std::memory_order_relaxed);
    nb->entries[0].store(e, std::memory_order_relaxed);
    last->next.store(nb, std::memory_order_release);
  }

  std::once_flag init_once_;
  std::atomic<int64_t> total_growths_{0};
  std::atomic<int64_t> total_shrinks_{0};
  std::atomic<Table*> table_{nullptr};
  std::atomic<Table*> next_table_{nullptr};
  std::atomic<uint64_t> resize_ctl_{0};
  std::mutex resize_mu_;
  std::condition_variable resize_cond_;
  std::atomic<int64_t> resize_idx_{0};
  int min_table_len_ = 0;
  bool grow_only_ = false;
  [[no_unique_address]] Hasher hasher_;
  std::function<void()> resize_hook_;
};

}  // namespace quarl::xsync
