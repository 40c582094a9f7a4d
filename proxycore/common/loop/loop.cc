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

}  // namespace

Loop::Loop(unsigned threads) : io_(static_cast<int>(std::max(1u, threads))), count_(std::max(1u, threads)) {
  std::lock_guard l(Reg().mu);
  Reg().loops.push_back(this);
}

Loop::~Loop() {
  Stop();
  std::lock_guard l(Reg().mu);
  std::erase(Reg().loops, this);
}

boost::asio::any_io_executor Loop::Executor() {
  Start();
  return io_.get_executor();
}

void Loop::Start() {
  std::lock_guard l(mu_);
  if (!threads_.empty()) return;
  used_ = true;
  io_.restart();
  guard_.emplace(io_.get_executor());
  for (unsigned i = 0; i < count_; ++i) threads_.emplace_back([this] { io_.run(); });
}

void Loop::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    if (threads_.empty()) return;
    guard_.reset();
    io_.stop();
    threads = std::move(threads_);
    threads_.clear();
  }
  for (auto& t : threads) t.join();
}

bool Loop::Running() const {
  std::lock_guard l(mu_);
  return !threads_.empty();
}

void Loop::StopAll() {
  std::vector<Loop*> loops;
  {
    std::lock_guard l(Reg().mu);
    loops = Reg().loops;
  }
  for (Loop* loop : loops) loop->Stop();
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
