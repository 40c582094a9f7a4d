// A pool of idle reusable elements (connections) with an age limit and a
// capacity.
//
//   auto p = pool::New<ConnPtr>(factory, {pool::WithAge(15000), pool::WithSize(10),
//                                         pool::WithEvict<ConnPtr>(close)});
//   auto c = co_await p->GetContext(ctx);   // a young idle one, else factory(ctx)
//   p->Put(*c);                             // idle again; evicted when the pool is full
//
// Elements idle longer than the age limit are evicted when met by Get; every
// element still idle is evicted when the pool is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"

namespace quarl::pool {

namespace asio = boost::asio;

// Milliseconds on a monotonic clock; tests pass their own.
using MillisClock = std::function<int64_t()>;
inline int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <typename T>
struct Settings {
  int64_t max_age_ms = 0;  // 0: no limit
  size_t size = 10;
  std::function<void(T)> evict;
  MillisClock clock = SteadyMillis;
};

template <typename T>
using Option = std::function<void(Settings<T>&)>;

template <typename T>
Option<T> WithAge(int64_t ms) {
  return [ms](Settings<T>& s) { s.max_age_ms = ms; };
}
template <typename T>
Option<T> WithSize(size_t n) {
  return [n](Settings<T>& s) { s.size = n; };
}
template <typename T>
Option<T> WithEvict(std::function<void(T)> f) {
  return [f = std::move(f)](Settings<T>& s) { s.evict = f; };
}
template <typename T>
Option<T> WithClock(MillisClock c) {
  return [c = std::move(c)](Settings<T>& s) { s.clock = c; };
}

template <typename T>
class Pool {
 public:
  using Factory = std::function<asio::awaitable<Result<T>>(ContextPtr)>;

  Pool(Factory factory, std::vector<Option<T>> options) : factory_(std::move(factory)) {
    for (auto& o : options) o(settings_);
  }
  ~Pool() {
    std::deque<Entry> left;
    {
      std::lock_guard lk(mu_);
      left.swap(idle_);
    }
    for (auto& e : left) Evict(std::move(e.elm));
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The oldest idle element younger than the age limit (older ones met on
  // the way are evicted), else a new one from the factory.
  asio::awaitable<Result<T>> GetContext(ContextPtr ctx) {
    for (;;) {
      std::optional<Entry> e;
      {
        std::lock_guard lk(mu_);
        if (idle_.empty()) break;
        e.emplace(std::move(idle_.front()));
        idle_.pop_front();
      }
      if (settings_.max_age_ms > 0 && settings_.clock() - e->time > settings_.max_age_ms) {
        Evict(std::move(e->elm));
        continue;
      }
      co_return std::move(e->elm);
    }
    co_return co_await factory_(std::move(ctx));
  }
  asio::awaitable<Result<T>> Get() { return GetContext(Context::Background()); }

  // Keeps `elm` idle from now on; evicts it when the pool is full.
  void Put(T elm) {
    {
      std::lock_guard lk(mu_);
      if (idle_.size() < settings_.size) {
        idle_.push_back(Entry{std::move(elm), settings_.clock()});
        return;
      }
    }
    Evict(std::move(elm));
  }

  size_t IdleCount() const {
    std::lock_guard lk(mu_);
    return idle_.size();
  }

 private:
  struct Entry {
    T elm;
    int64_t time;
  };
  void Evict(T elm) {
    if (settings_.evict) settings_.evict(std::move(elm));
  }
  Factory factory_;
  Settings<T> settings_;
  mutable std::mutex mu_;
  std::deque<Entry> idle_;
};

template <typename T>
std::shared_ptr<Pool<T>> New(typename Pool<T>::Factory factory, std::vector<Option<T>> options) {
  return std::make_shared<Pool<T>>(std::move(factory), std::move(options));
}

}  // namespace quarl::pool
