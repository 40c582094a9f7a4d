#include "core/bridge/task.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quarl::bridge {

namespace {

// An idle thread leaves after this long without work.
constexpr auto kLinger = std::chrono::seconds(10);

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable gone;
  std::deque<Task> queue;
  int64_t idle = 0;
  int64_t threads = 0;
  int64_t running = 0;
  uint64_t generation = 0;  // bumped by RetireIdleWorkers

  void Worker(uint64_t gen) {
    std::unique_lock l(mu);
    for (;;) {
      if (queue.empty()) {
        if (gen != generation) break;
        ++idle;
        bool woke = cv.wait_for(l, kLinger, [&] { return !queue.empty() || gen != generation; });
        --idle;
        if (!woke || queue.empty()) break;
      }
      Task t = std::move(queue.front());
      queue.pop_front();
      gen = generation;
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
  if (p.idle > static_cast<int64_t>(p.queue.size()) - 1) {
    l.unlock();
    p.cv.notify_one();
    return;
  }
  ++p.threads;
  uint64_t gen = p.generation;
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
    ++p.generation;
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
