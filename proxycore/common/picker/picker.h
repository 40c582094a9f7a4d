// First-answer picker: runs several attempts at once and keeps the first one
// that succeeds; the picker's context (with its time-out) tells the others to
// give up.
//
//   auto [p, ctx] = picker::Picker<Msg>::WithTimeout(parent, 5s);
//   for (auto& s : servers) {
//     auto attempt = [ctx, s] { return s->Exchange(ctx, q); };  // awaitable<Result<Msg>>
//     p->Go(executor, attempt);
//   }
//   Result<Msg> r = co_await p->AsyncWait();   // or p->Wait() on a plain thread
//
// Wait returns the first success, or, when every attempt failed, all their
// errors joined in the order they came back; Error() is the first error
// either way. Wait waits for every attempt, also those that ignore the
// context. An attempt that throws counts as failed. Thread-safe.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"

namespace quarl::picker {

// Wait was called before any attempt was started.
inline const Error ErrNoAttempt = Error::Sentinel("no attempt");

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
  struct Tag {};

 public:
  // The picker's context ends when `parent` does, after `timeout`, at the
  // first success, or on Wait/Close.
  static std::pair<std::shared_ptr<Picker>, ContextPtr> WithTimeout(
      ContextPtr parent, std::chrono::nanoseconds timeout) {
    auto [ctx, cancel] = quarl::WithTimeout(std::move(parent), timeout);
    auto p = std::make_shared<Picker>(Tag{}, ctx, std::move(cancel));
    return {p, ctx};
  }
  Picker(Tag, ContextPtr ctx, CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  // Starts an attempt on a thread of its own.
  template <class F>
    requires std::is_invocable_r_v<quarl::Result<T>, F&>
  void Go(F fn) {
    Count();
    std::thread([self = this->shared_from_this(), fn = std::move(fn)]() mutable {
      std::optional<quarl::Result<T>> r;
      try {
        r.emplace(fn());
      } catch (const std::exception& e) {
        r.emplace(Unexpected(quarl::Error(e.what())));
      } catch (...) {
        r.emplace(Unexpected(quarl::Error("unknown exception")));
      }
      self->Finish(std::move(*r));
    }).detach();
  }

  // Starts an attempt on a coroutine of its own on `ex`.
  template <class F>
    requires std::same_as<std::invoke_result_t<F&>, asio::awaitable<quarl::Result<T>>>
  void Go(asio::any_io_executor ex, F fn) {
    Count();
    asio::co_spawn(ex, RunAsync(this->shared_from_this(), std::move(fn)), asio::detached);
  }

  // Blocks until every started attempt has returned, then ends the context.
  // Never call it on an I/O thread.
  quarl::Result<T> Wait() {
    for (ContextPtr idle; (idle = Idle());) idle->BlockUntilDone();
    return Outcome();
  }

  asio::awaitable<quarl::Result<T>> AsyncWait() {
    for (ContextPtr idle; (idle = Idle());) co_await quarl::Wait(idle);
    co_return Outcome();
  }

  // The first error any attempt returned, whether or not another succeeded.
  std::optional<quarl::Error> Error() const {
    std::lock_guard lock(mu_);
    if (errors_.empty()) return std::nullopt;
    return errors_.front();
  }

  // Ends the context when giving up early; attempts still running go on.
  void Close() { EndContext(); }

 private:
  template <class F>
  static asio::awaitable<void> RunAsync(std::shared_ptr<Picker> self, F fn) {
    std::optional<quarl::Result<T>> r;
    try {
      r.emplace(co_await fn());
    } catch (const std::exception& e) {
      r.emplace(Unexpected(quarl::Error(e.what())));
    } catch (...) {
      r.emplace(Unexpected(quarl::Error("unknown exception")));
    }
    self->Finish(std::move(*r));
  }

  void Count() {
    std::lock_guard lock(mu_);
    if (running_++ == 0) std::tie(idle_, fire_idle_) = WithCancel(Background());
  }

  void Finish(quarl::Result<T> r) {
    CancelFunc fire;
    bool first_success = false;
    {
      std::lock_guard lock(mu_);
      if (r.has_value()) {
        if (!result_) {
          result_.emplace(std::move(*r));
          first_success = true;
        }
      } else {
        errors_.push_back(r.error());
      }
      if (--running_ == 0) fire = std::move(fire_idle_);
    }
    if (first_success) EndContext();
    if (fire) fire();
  }

  // The event to wait for while attempts run; nullptr once none does.
  ContextPtr Idle() {
    std::lock_guard lock(mu_);
    return running_ ? idle_ : nullptr;
  }

  quarl::Result<T> Outcome() {
    EndContext();
    std::lock_guard lock(mu_);
    if (result_) return *result_;
    if (errors_.empty()) return Unexpected(ErrNoAttempt);
    if (errors_.size() == 1) return Unexpected(errors_.front());
    return Unexpected(quarl::Error::Join(errors_));
  }

  // The first success may end the context on an attempt's thread while the
  // caller runs Wait or Close: take the function under the lock, once.
  void EndContext() {
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      cancel = std::move(cancel_);
      cancel_ = nullptr;
    }
    if (cancel) cancel();
  }

  const ContextPtr ctx_;
  mutable std::mutex mu_;
  CancelFunc cancel_;
  int running_ = 0;
  ContextPtr idle_;
  CancelFunc fire_idle_;
  std::optional<T> result_;
  std::vector<quarl::Error> errors_;
};

}  // namespace quarl::picker
