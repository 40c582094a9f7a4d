#include "proxycore/common/loop/loop.h"

#include <algorithm>

namespace quarl {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<Loop*> loops;
};
Registry& Reg() {
  static auto* r = new Registry();
  return *r;
}

// io_context's shutdown (destroys queued work and the services' objects,
// closing their descriptors) callable on its own, so that every loop shuts
// down before any context is destroyed: work of one loop may own I/O objects
// of another.
struct ShutdownAccess : boost::asio::io_context {
  static void Shutdown(boost::asio::io_context& io) {
    void (boost::asio::execution_context::*shutdown)() = &ShutdownAccess::shutdown;
    (io.*shutdown)();
  }
};

thread_local bool t_in_loop = false;

}  // namespace

Loop::Loop(unsigned threads) : count_(std::max(1u, threads)) {
  io_.emplace(static_cast<int>(count_));
  std::lock_guard l(Reg().mu);
  Reg().loops.push_back(this);
}

Loop::~Loop() {
  Stop();
  std::lock_guard l(Reg().mu);
  std::erase(Reg().loops, this);
}

boost::asio::any_io_executor Loop::Executor() {
  std::unique_lock l(mu_);
  StartLocked(l);
  return io_->get_executor();
}

void Loop::Start() {
  std::unique_lock l(mu_);
  StartLocked(l);
}

void Loop::StartLocked(std::unique_lock<std::mutex>& l) {
  // A loop's own thread must not wait: the stop may be joining it.
  if (ending_ != std::thread::id() && (t_in_loop || ending_ == std::this_thread::get_id())) return;
  renewed_.wait(l, [&] { return ending_ == std::thread::id(); });
  if (!threads_.empty()) return;
  used_ = true;
  ran_ = true;
  io_->restart();
  guard_.emplace(io_->get_executor());
  for (unsigned i = 0; i < count_; ++i)
    threads_.emplace_back([this] {
      t_in_loop = true;
      io_->run();
    });
}

bool Loop::Join() {
  std::vector<std::thread> threads;
  {
    std::unique_lock l(mu_);
    if (ending_ == std::this_thread::get_id()) return false;
    renewed_.wait(l, [&] { return ending_ == std::thread::id(); });
    if (!ran_) return false;
    ending_ = std::this_thread::get_id();
    guard_.reset();
    io_->stop();
    threads = std::move(threads_);
    threads_.clear();
  }
  for (auto& t : threads) t.join();
  return true;
}

void Loop::ShutdownContext() { ShutdownAccess::Shutdown(*io_); }

void Loop::Renew() {
  // Destroys the services (the reactor closes its descriptors) and leaves a
  // context without any: its event descriptors come only when it is used.
  io_.reset();
  io_.emplace(static_cast<int>(count_));
  std::lock_guard l(mu_);
  ran_ = false;
  ending_ = {};
  renewed_.notify_all();
}

void Loop::Stop() {
  if (!Join()) return;
  ShutdownContext();
  Renew();
}

bool Loop::Running() const {
  std::lock_guard l(mu_);
  return !threads_.empty();
}

void Loop::StopAll(const std::function<void()>& idle) {
  std::vector<Loop*> loops;
  {
    std::lock_guard l(Reg().mu);
    loops = Reg().loops;
  }
  std::vector<Loop*> ended;
  for (Loop* loop : loops) {
    if (loop->Join()) ended.push_back(loop);
  }
  for (Loop* loop : ended) loop->ShutdownContext();
  if (idle) idle();
  for (Loop* loop : ended) loop->Renew();
}

void Loop::StartAll() {
  std::vector<Loop*> loops;
  {
    std::lock_guard l(Reg().mu);
    loops = Reg().loops;
  }
  for (Loop* loop : loops) {
    bool used;
    {
      std::lock_guard l(loop->mu_);
      used = loop->used_;
    }
    if (used) loop->Start();
  }
}

}  // namespace quarl
