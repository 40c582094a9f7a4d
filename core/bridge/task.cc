#include "core/bridge/task.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quarl::bridge {

namespace {

// An idle thread leaves after this long without work.
constexpr auto kLinger = std::chrono::seconds(10);
// A thread that has just ended a task watches the queue this long before it
// sleeps, so a task handed over soon after starts without a wake-up. Only a
// thread that has just worked spins: an idle pool uses no CPU.
constexpr auto kSpin = std::chrono::microseconds(50);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable gone;
  std::deque<Task> queue;
  // queue.size() and generation, readable without `mu` by spinning threads.
  std::atomic<int64_t> queued{0};
  std::atomic<uint64_t> generation{0};  // bumped by RetireIdleWorkers
  int64_t idle = 0;      // asleep on `cv`
  int64_t spinning = 0;  // watching `queued`
  int64_t threads = 0;
  int64_t running = 0;

  // Waits without sleeping until a task is queued, the pool is retired or
  // `until` passes; called and returns without `mu`.
  void Spin(uint64_t gen, std::chrono::steady_clock::time_point until) {
    for (unsigned i = 1;; ++i) {
      if (queued.load(std::memory_order_acquire) > 0 ||
          generation.load(std::memory_order_relaxed) != gen) {
        return;
      }
      CpuRelax();
      if (i % 32 == 0) {
        if (std::chrono::steady_clock::now() >= until) return;
        // Lets a thread waiting for this CPU run first: on a busy machine
        // that may be the host thread about to hand the next task over.
        std::this_thread::yield();
      }
    }
  }

  void Worker(uint64_t gen) {
    std::unique_lock l(mu);
    bool worked = false;
    for (;;) {
      if (queue.empty() && worked) {
        auto until = std::chrono::steady_clock::now() + kSpin;
        // Another spinning thread may take the task this one saw; then it
        // watches on until its time is up.
        while (queue.empty() && gen == generation.load(std::memory_order_relaxed) &&
               std::chrono::steady_clock::now() < until) {
          ++spinning;
          l.unlock();
          Spin(gen, until);
          l.lock();
          --spinning;
        }
      }
      worked = false;
      if (queue.empty()) {
        if (gen != generation.load(std::memory_order_relaxed)) break;
        ++idle;
        bool woke = cv.wait_for(l, kLinger, [&] {
          return !queue.empty() || gen != generation.load(std::memory_order_relaxed);
        });
        --idle;
        if (!woke || queue.empty()) break;
      }
      Task t = std::move(queue.front());
      queue.pop_front();
      queued.store(static_cast<int64_t>(queue.size()), std::memory_order_relaxed);
      gen = generation.load(std::memory_order_relaxed);
      ++running;
      l.unlock();
      try {
        t();
      } catch (...) {
        // A task that throws is dropped; a reply record it held answers
        // "no answer" as it unwinds.
      }
      t = nullptr;  // captured state goes before the count drops
      l.lock();
      --running;
      worked = true;
    }
    --threads;
    gone.notify_all();
  }
};

// Never destroyed: pool threads may still be leaving while the process ends.
Pool& P() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void Go(Task task) {
  Pool& p = P();
  std::unique_lock l(p.mu);
  p.queue.push_back(std::move(task));
  const auto queued = static_cast<int64_t>(p.queue.size());
  p.queued.store(queued, std::memory_order_release);
  // Each queued task has a thread of its own to take it: a spinning one
  // first, then a sleeping one, else a new one.
  if (p.spinning >= queued) return;
  if (p.spinning + p.idle >= queued) {
    l.unlock();
    p.cv.notify_one();
    return;
  }
  ++p.threads;
  uint64_t gen = p.generation.load(std::memory_order_relaxed);
  l.unlock();
  std::thread([&p, gen] { p.Worker(gen); }).detach();
}

int64_t LiveTasks() {
  Pool& p = P();
  std::lock_guard l(p.mu);
  return static_cast<int64_t>(p.queue.size()) + p.running;
}

int64_t TaskThreads() {
  Pool& p = P();
  std::lock_guard l(p.mu);
  return p.threads;
}

void RetireIdleWorkers() {
  Pool& p = P();
  {
    std::lock_guard l(p.mu);
    p.generation.fetch_add(1, std::memory_order_relaxed);
  }
  p.cv.notify_all();
}

}  // namespace quarl::bridge

namespace quarl::bridge {

bool WaitNoTaskThreads(std::chrono::milliseconds timeout) {
  Pool& p = P();
  std::unique_lock l(p.mu);
  return p.gone.wait_for(l, timeout, [&] { return p.threads == 0; });
}

}  // namespace quarl::bridge
