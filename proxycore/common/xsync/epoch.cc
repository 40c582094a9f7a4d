#include "proxycore/common/xsync/epoch.h"

#include <algorithm>
#include <chrono>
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
using RetiredList = std::vector<Retired>;

// What threads that ended could not free yet. Never destroyed: memory still
// pinned when the process exits stays reachable from here instead of being
// dropped with a destroyed vector.
std::mutex& OrphansMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
RetiredList& Orphans() {
  static auto* list = new RetiredList;
  return *list;
}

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

// Takes what no reader can still hold out of `list`. The deleters run after,
// by the caller, so one that destroys a value which itself retires memory or
// reads another map never meets a list half rewritten.
RetiredList TakeEligible(RetiredList& list, uint64_t min) {
  RetiredList out;
  size_t kept = 0;
  for (auto& r : list) {
    if (r.epoch < min) {
      out.push_back(r);
    } else {
      list[kept++] = r;
    }
  }
  list.resize(kept);
  return out;
}
void Free(const RetiredList& list) {
  for (const auto& r : list) r.deleter(r.p);
}

// Trivially destructible so that it stays usable for the whole life of the
// thread, including maps read or written by static destructors on the main
// thread after its thread_local objects are gone.
struct ThreadState {
  ThreadRecord* record;
  int depth;
  bool scanning;
  bool exiting;   // the thread's teardown ran: retire straight to the orphans
  bool pending;   // retired memory waits here for a scan
  bool backlog;   // the last scan found memory still pinned by readers
  RetiredList* retired;
  size_t scan_at;
  int64_t last_scan_ns;
};
constinit thread_local ThreadState state{nullptr, 0, false, false, false, false, nullptr, 128, 0};

// While readers keep pinning what a thread retired, it rescans at most this
// often (or when its backlog doubles): writers under constant reads must not
// walk every thread's record on each write. Without a backlog every retiring
// write scans at once, so removed values are released promptly.
constexpr int64_t kScanIntervalNs = 1'000'000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Scan(ThreadState& s) {
  if (s.scanning) return;
  s.scanning = true;
  s.last_scan_ns = NowNs();
  // Readers that enter from now on carry the new epoch, so whatever was
  // retired before can be freed once the readers that were in have left.
  global_epoch.fetch_add(1, std::memory_order_seq_cst);
  uint64_t min = MinActiveEpoch();
  RetiredList mine;
  if (s.retired) {
    mine = TakeEligible(*s.retired, min);
    // Whatever readers still pin waits for a later scan; scanning again at
    // once by count would cost a walk per write.
    s.scan_at = std::max<size_t>(128, s.retired->size() * 2);
    s.pending = !s.retired->empty();
  } else {
    s.pending = false;
  }
  RetiredList orphans;
  {
    std::unique_lock lock(OrphansMu(), std::try_to_lock);
    if (lock.owns_lock() && !Orphans().empty()) {
      orphans = TakeEligible(Orphans(), min);
      if (!Orphans().empty()) s.pending = true;
    }
  }
  s.backlog = s.pending;
  Free(mine);
  Free(orphans);
  s.scanning = false;
}

void MaybeScan(ThreadState& s) {
  if (!s.pending || s.scanning) return;
  if (!s.backlog || (s.retired && s.retired->size() >= s.scan_at) ||
      NowNs() - s.last_scan_ns >= kScanIntervalNs) {
    Scan(s);
  }
}

// Frees what it can when the thread ends and hands the rest to the orphans.
struct Reaper {
  bool armed = false;
  ~Reaper() {
    ThreadState& s = state;
    if (s.retired) {
      Scan(s);
      RetiredList* left = s.retired;
      s.retired = nullptr;
      s.exiting = true;
      if (!left->empty()) {
        std::lock_guard lock(OrphansMu());
        Orphans().insert(Orphans().end(), left->begin(), left->end());
      }
      delete left;
    }
    s.exiting = true;
    if (s.record && s.depth == 0) {
      s.record->owned.store(false, std::memory_order_release);
      s.record = nullptr;
    }
  }
};
thread_local Reaper reaper;

}  // namespace

ReadGuard::ReadGuard() {
  ThreadState& s = state;
  if (s.depth++ > 0) return;
  if (!s.record) {
    if (!s.exiting) reaper.armed = true;  // registers the teardown for this thread
    s.record = Acquire();
  }
  // seq_cst store: a reclaimer that scans after this store sees us, and our
  // later loads of shared pointers come after any unlink it has waited for.
  s.record->epoch.store(global_epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
}

ReadGuard::~ReadGuard() {
  ThreadState& s = state;
  if (--s.depth > 0) return;
  s.record->epoch.store(0, std::memory_order_release);
  if (s.exiting) {
    s.record->owned.store(false, std::memory_order_release);
    s.record = nullptr;
  }
  // Memory this thread retired inside the read section is freed as soon as
  // it can be, so removed values (and the sockets or managers they hold) do
  // not linger until the thread has written a hundred more times, or past
  // the objects they refer to.
  MaybeScan(s);
}

void Retire(void* p, void (*deleter)(void*)) {
  ThreadState& s = state;
  // Tag with the current epoch and move the epoch on only when scanning: a
  // counter bumped on every write would be a cache line every reader misses.
  Retired r{global_epoch.load(std::memory_order_seq_cst), p, deleter};
  if (s.exiting) {
    std::lock_guard lock(OrphansMu());
    Orphans().push_back(r);
    return;
  }
  if (!s.retired) {
    reaper.armed = true;
    s.retired = new RetiredList;
  }
  s.retired->push_back(r);
  s.pending = true;
  if (s.depth == 0) MaybeScan(s);
}

}  // namespace quarl::xsync::internal
