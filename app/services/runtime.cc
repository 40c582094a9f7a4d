#include "app/services/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

namespace quarl::app {

std::chrono::system_clock::time_point RealClock::Now() { return std::chrono::system_clock::now(); }

asio::awaitable<bool> RealClock::SleepFor(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

VirtualClock::VirtualClock(std::chrono::system_clock::time_point start) : now_(start) {}

std::chrono::system_clock::time_point VirtualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

asio::awaitable<bool> VirtualClock::SleepFor(Duration d) {
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->length = d;
  sleeper->timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        asio::steady_timer::time_point::max());
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    sleeper->end = now_ + d;
    id = next_id_++;
    if (d.count() <= 0) sleeper->fired = true;
    else sleepers_.emplace(id, sleeper);
  }
  cv_.notify_all();
  if (!sleeper->fired) {
    co_await sleeper->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  bool fired;
  {
    std::lock_guard lock(mu_);
    sleepers_.erase(id);
    fired = sleeper->fired;
  }
  cv_.notify_all();
  co_return fired;
}

void VirtualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  for (auto& [id, s] : sleepers_) {
    if (!s->fired && s->end <= now_) {
      s->fired = true;
      auto timer = s->timer;
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }
}

std::vector<Clock::Duration> VirtualClock::Pending() {
  std::lock_guard lock(mu_);
  std::vector<Duration> out;
  for (auto& [id, s] : sleepers_) {
    if (!s->fired) out.push_back(s->length);
  }
  return out;
}

bool VirtualClock::WaitPending(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    size_t pending = 0;
    for (auto& [id, s] : sleepers_) pending += s->fired ? 0 : 1;
    return pending >= n;
  });
}

Runtime::Runtime(asio::any_io_executor main, std::shared_ptr<Clock> clock)
    : main_(std::move(main)), clock_(clock ? std::move(clock) : std::make_shared<RealClock>()) {
  io_work_.emplace(io_.get_executor());
  blocking_work_.emplace(blocking_.get_executor());
  io_thread_ = std::thread([this] { io_.run(); });
  blocking_thread_ = std::thread([this] { blocking_.run(); });
}

Runtime::~Runtime() {
  io_work_.reset();
  blocking_work_.reset();
  io_.stop();
  blocking_.stop();
  if (io_thread_.joinable()) io_thread_.join();
  if (blocking_thread_.joinable()) blocking_thread_.join();
}

}  // namespace quarl::app
