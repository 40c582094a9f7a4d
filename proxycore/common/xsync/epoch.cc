#include "proxycore/common/xsync/epoch.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace quarl::xsync::internal {
namespace {

std::atomic<uint64_t> global_epoch{1};

// One record per thread that ever read; records are reused, never freed.
struct alignas(64) ThreadRecord {
  std::atomic<uint64_t> epoch{0};  // 0: not reading
  std::atomic<bool> owned{false};
  ThreadRecord* next = nullptr;
};
std::atomic<ThreadRecord*> records{nullptr};

struct Retired {
  uint64_t epoch;
  void* p;
  void (*deleter)(void*);
};

std::mutex orphans_mu;
std::vector<Retired> orphans;  // left by threads that ended

ThreadRecord* Acquire() {
  for (ThreadRecord* r = records.load(std::memory_order_acquire); r; r = r->next) {
    bool expected = false;
    if (!r->owned.load(std::memory_order_relaxed) &&
        r->owned.compare_exchange_strong(expected, true)) {
      return r;
    }
  }
  auto* r = new ThreadRecord;
  r->owned.store(true, std::memory_order_relaxed);
  ThreadRecord* head = records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!records.compare_exchange_weak(head, r, std::memory_order_release,
                                          std::memory_order_relaxed));
  return r;
}

uint64_t MinActiveEpoch() {
  uint64_t min = UINT64_MAX;
  for (ThreadRecord* r = records.load(std::memory_order_acquire); r; r = r->next) {
    uint64_t e = r->epoch.load(std::memory_order_seq_cst);
    if (e != 0 && e < min) min = e;
  }
  return min;
}

void FreeEligible(std::vector<Retired>& list) {
  uint64_t min = MinActiveEpoch();
  size_t kept = 0;
  for (auto& r : list) {
    if (r.epoch < min) {
      r.deleter(r.p);
    } else {
      list[kept++] = r;
    }
  }
  list.resize(kept);
}

struct ThreadState {
  ThreadRecord* record = nullptr;
  int depth = 0;
  std::vector<Retired> retired;
  size_t scan_at = 128;

  ~ThreadState() {
    if (!retired.empty()) {
      std::lock_guard lock(orphans_mu);
      orphans.insert(orphans.end(), retired.begin(), retired.end());
    }
    if (record) record->owned.store(false, std::memory_order_release);
  }
};

ThreadState& State() {
  thread_local ThreadState state;
  return state;
}

}  // namespace

ReadGuard::ReadGuard() {
  ThreadState& s = State();
  if (s.depth++ > 0) return;
  if (!s.record) s.record = Acquire();
  // seq_cst store: a reclaimer that scans after this store sees us, and our
  // later loads of shared pointers come after any unlink it has waited for.
  s.record->epoch.store(global_epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
}

ReadGuard::~ReadGuard() {
  ThreadState& s = State();
  if (--s.depth > 0) return;
  s.record->epoch.store(0, std::memory_order_release);
}

void Retire(void* p, void (*deleter)(void*)) {
  ThreadState& s = State();
  // Tag with the current epoch and move the epoch on only now and then: a
  // counter bumped on every write would be a cache line every reader misses.
  s.retired.push_back({global_epoch.load(std::memory_order_seq_cst), p, deleter});
  if (s.retired.size() >= s.scan_at) {
    global_epoch.fetch_add(1, std::memory_order_seq_cst);
    FreeEligible(s.retired);
    // Whatever readers still pin waits for a later scan; scanning again at
    // once would cost a walk per write.
    s.scan_at = std::max<size_t>(128, s.retired.size() * 2);
    std::unique_lock lock(orphans_mu, std::try_to_lock);
    if (lock.owns_lock() && !orphans.empty()) FreeEligible(orphans);
  }
}

}  // namespace quarl::xsync::internal
