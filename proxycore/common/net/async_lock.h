// A lock that coroutines may hold across co_await (a write that must reach a
// connection whole, say); waiters are served in arrival order.
//
//   co_await lock.Lock();
//   net::AsyncLock::Guard g{lock};   // unlocks on every path out
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/net/event.h"

namespace quarl::net {

class AsyncLock {
 public:
  struct Guard {
    AsyncLock& l;
    ~Guard() { l.Unlock(); }
  };

  boost::asio::awaitable<void> Lock() {
    EventPtr ev;
    {
      std::lock_guard lk(mu_);
      if (!locked_) {
        locked_ = true;
        co_return;
      }
      ev = std::make_shared<Event>();
      waiters_.push_back(ev);
    }
    co_await WaitAny(ev.get());
  }

  void Unlock() {
    EventPtr next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    // The lock passes straight to the next waiter; it stays taken.
    next->Fire();
  }

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<EventPtr> waiters_;
};

}  // namespace quarl::net
