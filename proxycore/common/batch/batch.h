// Bounded batch: runs keyed tasks concurrently, at most N functions at once
// when limited, keeps every task's outcome by key and remembers the first
// failure, which also ends the batch's context.
//
//   auto [b, ctx] = batch::New<Delay>(parent, batch::WithConcurrencyNum(50));
//   b->Go(executor, name, [ctx, p] { return p->URLTest(ctx, url); });  // coroutine task
//   b->Go(name, [] { return Measure(); });                              // thread task
//   auto [results, first_failure] = b->WaitAndGetResult();
//
// The limit bounds running functions, not tasks: the 51st task waits for a
// free place (a coroutine task suspends, a thread task blocks its own
// thread). A failure does not stop tasks already running or queued. A task
// that throws counts as failed. Nobody has to wait for a batch.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"

namespace quarl::batch {

// The first failing task.
struct Error {
  std::string key;
  quarl::Error err;
};

struct Settings {
  int concurrency = 0;  // 0: unlimited
};
using Option = std::function<void(Settings&)>;

// At most `n` functions at once; values below 1 are taken as 1, since a
// pool with no place would leave every task waiting forever.
inline Option WithConcurrencyNum(int n) {
  return [n](Settings& s) { s.concurrency = n < 1 ? 1 : n; };
}

// A counting pool of places; waiters are served first come, first served.
// Used by the batch and by anything else that bounds concurrent work.
class Places {
 public:
  explicit Places(int n) : free_(n) {}
  struct Waiter {
    Waiter() { std::tie(ctx, grant) = WithCancel(Background()); }
    ContextPtr ctx;
    CancelFunc grant;
    bool granted = false;  // guarded by the pool's lock
  };
  // nullptr when a place was free and is now taken; else a queued waiter
  // whose context ends when a place is handed to it.
  std::shared_ptr<Waiter> Take() {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      return nullptr;
    }
    auto w = std::make_shared<Waiter>();
    waiters_.push_back(w);
    return w;
  }
  void Give() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->granted = true;
    }
    next->grant();
  }
  // Takes a queued waiter out of the queue; true when a place had already
  // been handed to it (the caller then holds that place).
  bool Leave(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu_);
    if (w->granted) return true;
    std::erase(waiters_, w);
    return false;
  }
  // A waiter that went away (its coroutine was destroyed) must not keep a
  // place handed to it, nor stay in the queue.
  void Drop(const std::shared_ptr<Waiter>& w) {
    if (Leave(w)) Give();
  }

 private:
  std::mutex mu_;
  int free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

template <class T>
class Batch : public std::enable_shared_from_this<Batch<T>> {
  struct Tag {};

 public:
  using ResultMap = std::map<std::string, quarl::Result<T>>;

  Batch(Tag, ContextPtr ctx, CancelFunc cancel, const Settings& s)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {
    if (s.concurrency > 0) places_ = std::make_shared<Places>(s.concurrency);
  }

  template <class... Opts>
  static std::pair<std::shared_ptr<Batch>, ContextPtr> New(ContextPtr parent, Opts&&... opts) {
    Settings s;
    (Option(std::forward<Opts>(opts))(s), ...);
    auto [ctx, cancel] = WithCancel(std::move(parent));
    return {std::make_shared<Batch>(Tag{}, ctx, std::move(cancel), s), ctx};
  }

  // Starts a task on a thread of its own.
  template <class F>
    requires std::is_invocable_r_v<quarl::Result<T>, F&>
  void Go(std::string key, F fn) {
    Count();
    std::thread([self = this->shared_from_this(), key = std::move(key), fn = std::move(fn)]() mutable {
      if (self->places_) {
        if (auto w = self->places_->Take()) w->ctx->BlockUntilDone();
      }
      std::optional<quarl::Result<T>> r;
      try {
        r.emplace(fn());
      } catch (const std::exception& e) {
        r.emplace(Unexpected(quarl::Error(e.what())));
      } catch (...) {
        r.emplace(Unexpected(quarl::Error("unknown exception")));
      }
      self->Finish(key, std::move(*r));
    }).detach();
  }

  // Starts a task on a coroutine of its own on `ex`.
  template <class F>
    requires std::same_as<std::invoke_result_t<F&>, asio::awaitable<quarl::Result<T>>>
  void Go(asio::any_io_executor ex, std::string key, F fn) {
    Count();
    asio::co_spawn(ex, RunAsync(this->shared_from_this(), std::move(key), std::move(fn)),
                   asio::detached);
  }

  // Blocks until every started task has finished, then ends the context.
  // Never call it on an I/O thread.
  std::optional<Error> Wait() {
    for (ContextPtr idle; (idle = Idle());) idle->BlockUntilDone();
    return End();
  }
  asio::awaitable<std::optional<Error>> AsyncWait() {
    for (ContextPtr idle; (idle = Idle());) co_await quarl::Wait(idle);
    co_return End();
  }

  std::pair<ResultMap, std::optional<Error>> WaitAndGetResult() {
    auto err = Wait();
    return {Result(), std::move(err)};
  }

  // A copy of the outcomes stored so far.
  ResultMap Result() const {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  template <class F>
  static asio::awaitable<void> RunAsync(std::shared_ptr<Batch> self, std::string key, F fn) {
    if (self->places_) {
      if (auto w = self->places_->Take()) {
        struct Leave {
          ~Leave() {
            if (!got) places->Drop(w);
          }
          Places* places;
          std::shared_ptr<Places::Waiter>& w;
          bool got = false;
        } leave{self->places_.get(), w};
        co_await quarl::Wait(w->ctx);
        leave.got = true;
      }
    }
    std::optional<quarl::Result<T>> r;
    try {
      r.emplace(co_await fn());
    } catch (const std::exception& e) {
      r.emplace(Unexpected(quarl::Error(e.what())));
    } catch (...) {
      r.emplace(Unexpected(quarl::Error("unknown exception")));
    }
    self->Finish(key, std::move(*r));
  }

  void Count() {
    std::lock_guard lock(mu_);
    if (running_++ == 0) std::tie(idle_, fire_idle_) = WithCancel(Background());
  }

  void Finish(const std::string& key, quarl::Result<T> r) {
    bool first_failure = false;
    {
      std::lock_guard lock(mu_);
      if (!r.has_value() && !err_) {
        err_ = Error{key, r.error()};
        first_failure = true;
      }
      result_.insert_or_assign(key, std::move(r));
    }
    if (first_failure) cancel_();
    if (places_) places_->Give();
    CancelFunc fire;
    {
      std::lock_guard lock(mu_);
      if (--running_ == 0) fire = std::move(fire_idle_);
    }
    if (fire) fire();
  }

  ContextPtr Idle() {
    std::lock_guard lock(mu_);
    return running_ ? idle_ : nullptr;
  }

  std::optional<Error> End() {
    cancel_();
    std::lock_guard lock(mu_);
    return err_;
  }

  const ContextPtr ctx_;
  const CancelFunc cancel_;
  std::shared_ptr<Places> places_;
  mutable std::mutex mu_;
  ResultMap result_;
  std::optional<Error> err_;
  int running_ = 0;
  ContextPtr idle_;
  CancelFunc fire_idle_;
};

// Spelled as a free function for callers: batch::New<T>(parent, options...).
template <class T, class... Opts>
std::pair<std::shared_ptr<Batch<T>>, ContextPtr> New(ContextPtr parent, Opts&&... opts) {
  return Batch<T>::New(std::move(parent), std::forward<Opts>(opts)...);
}

}  // namespace quarl::batch
