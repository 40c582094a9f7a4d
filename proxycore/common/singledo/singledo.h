// Cached single execution: one function runs at most once at a time for all
// concurrent callers, and its outcome (errors included) is reused for a fixed
// wait period before the function runs again.
//
//   singledo::Single<Table> table(20s);
//   auto r = table.Do([] { return ListInterfaces(); });   // blocking form
//   auto r = co_await table.Do(fn);   // fn returns awaitable<Result<Table>>
//   table.Reset();                    // next Do runs the function at once
//
// The function runs on the caller that started the execution, outside the
// lock; callers that join it block (plain form) or suspend (coroutine form)
// until it returns. `r.shared` is false only for the caller that ran it.
// When the running caller throws, or its coroutine is destroyed before the
// function returns, the joined callers get ErrAbandoned and nothing is
// remembered. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"

namespace quarl::singledo {

inline const Error ErrAbandoned = Error::Sentinel("single execution abandoned");

// An outcome with whether this caller was served one it did not run.
template <class T>
struct Result : quarl::Result<T> {
  Result(quarl::Result<T> r, bool is_shared) : quarl::Result<T>(std::move(r)), shared(is_shared) {}
  bool shared = false;
};

template <class T>
class Single {
  struct Call {
    Call() { std::tie(done, fire) = WithCancel(Background()); }
    ContextPtr done;
    CancelFunc fire;
    std::optional<quarl::Result<T>> val;
  };
  using CallPtr = std::shared_ptr<Call>;
  struct Remembered {
    quarl::Result<T> val;
    std::chrono::steady_clock::time_point time;
  };

 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` is the monotonic clock the wait period is measured on.
  explicit Single(std::chrono::nanoseconds wait, Clock now = &std::chrono::steady_clock::now)
      : wait_(wait), now_(std::move(now)) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  template <class F>
    requires(!std::same_as<std::invoke_result_t<F&>, asio::awaitable<quarl::Result<T>>> &&
             std::is_invocable_r_v<quarl::Result<T>, F&>)
  Result<T> Do(F fn) {
    Entry e = Enter();
    if (e.kept) return std::move(*e.kept);
    if (e.join) {
      e.join->done->BlockUntilDone();
      return Result<T>(*e.join->val, true);
    }
    CallPtr call = e.run;
    Runner run{this, call};
    run.Finish(fn());
    return Result<T>(*call->val, false);
  }

  template <class F>
    requires std::same_as<std::invoke_result_t<F&>, asio::awaitable<quarl::Result<T>>>
  asio::awaitable<Result<T>> Do(F fn) {
    Entry e = Enter();
    if (e.kept) co_return std::move(*e.kept);
    if (e.join) {
      co_await Wait(e.join->done);
      co_return Result<T>(*e.join->val, true);
    }
    CallPtr call = e.run;
    Runner run{this, call};
    run.Finish(co_await fn());
    co_return Result<T>(*call->val, false);
  }

  // Forgets the remembered outcome and the running execution: the next Do
  // runs the function at once; waiters of the running one still get its
  // outcome, which is not remembered.
  void Reset() {
    std::lock_guard lock(mu_);
    call_.reset();
    result_.reset();
  }

 private:
  // Ends the execution on every path, so joined callers never wait forever.
  struct Runner {
    Single* self;
    CallPtr call;
    bool finished = false;
    // The outcome is remembered before the joined callers wake: one of them
    // may call again at once and must find it, stamped with the end of the run.
    void Finish(quarl::Result<T> r) {
      finished = true;
      call->val = std::move(r);
      {
        std::lock_guard lock(self->mu_);
        if (self->call_ == call) {
          self->call_.reset();
          self->result_ = Remembered{*call->val, self->now_()};
        }
      }
      call->fire();
    }
    ~Runner() {
      if (finished) return;
      call->val = quarl::Result<T>(Unexpected(ErrAbandoned));
      call->fire();
      std::lock_guard lock(self->mu_);
      if (self->call_ == call) self->call_.reset();
    }
  };

  // Exactly one of: a remembered outcome still fresh, a running execution
  // to wait for, or a new execution this caller must run.
  struct Entry {
    std::optional<Result<T>> kept;
    CallPtr join;
    CallPtr run;
  };
  Entry Enter() {
    std::lock_guard lock(mu_);
    if (result_ && now_() - result_->time < wait_) {
      return Entry{Result<T>(result_->val, true), nullptr, nullptr};
    }
    result_.reset();
    if (call_) return Entry{std::nullopt, call_, nullptr};
    call_ = std::make_shared<Call>();
    return Entry{std::nullopt, nullptr, call_};
  }

  const std::chrono::nanoseconds wait_;
  const Clock now_;
  std::mutex mu_;
  CallPtr call_;
  std::optional<Remembered> result_;
};

}  // namespace quarl::singledo
