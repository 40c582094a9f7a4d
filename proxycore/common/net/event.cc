#include "proxycore/common/net/event.h"

#include <atomic>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl::net {

namespace asio = boost::asio;

bool Event::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Event::Fire() {
  // Callbacks run under the lock so that once Remove returns its callback
  // can no longer run; they must only hand work on (post), never block.
  std::lock_guard lock(mu_);
  if (fired_) return;
  fired_ = true;
  for (auto& [id, cb] : callbacks_) cb();
  callbacks_.clear();
}

uint64_t Event::Add(std::function<void()> cb) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

void Event::Remove(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
}

namespace {

// Completion shared by the callbacks of one WaitAny: the first to fire wins.
struct Waiter {
  std::mutex mu;
  std::optional<asio::any_completion_handler<void(size_t)>> handler;
  asio::any_io_executor ex;
  void Complete(size_t index) {
    std::optional<asio::any_completion_handler<void(size_t)>> h;
    {
      std::lock_guard lock(mu);
      if (!handler) return;
      h.swap(handler);
    }
    asio::post(ex, [h = std::move(*h), index]() mutable { std::move(h)(index); });
  }
};

}  // namespace

asio::awaitable<size_t> WaitAnyOf(std::vector<Event*> events) {
  size_t i = 0;
  for (Event* e : events) {
    if (e->Fired()) co_return i;
    ++i;
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->ex = co_await asio::this_coro::executor;
  std::vector<uint64_t> ids(events.size());
  size_t index = co_await asio::async_initiate<decltype(asio::use_awaitable), void(size_t)>(
      [&](auto handler) {
        {
          std::lock_guard lock(waiter->mu);
          waiter->handler.emplace(std::move(handler));
        }
        size_t k = 0;
        for (Event* e : events) {
          ids[k] = e->Add([waiter, k] { waiter->Complete(k); });
          ++k;
        }
      },
      asio::use_awaitable);
  i = 0;
  for (Event* e : events) e->Remove(ids[i++]);
  co_return index;
}

}  // namespace quarl::net
