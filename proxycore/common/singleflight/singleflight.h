// Duplicate-call suppression: concurrent callers asking for the same key share
// one execution of a function and all receive its outcome, errors included.
// A group made with `store_result` keeps every finished outcome, which makes
// it a load-once cache until the key is forgotten or the group reset.
//
//   singleflight::Group<Matcher> loads(/*store_result=*/true);
//   auto r = loads.Do("cn", [] { return LoadMatcher("cn"); });      // blocking
//   if (!r) ...; r.shared tells whether others got the same outcome
//
//   // From a coroutine: the function runs on a coroutine of its own, so a
//   // waiter that gives up (its context ends) never stops the shared run.
//   auto fn = [q] { return Exchange(q); };  // returns awaitable<Result<Msg>>
//   auto r = co_await queries.Do(ctx, key, fn);
//
// A function that throws under the blocking `Do` makes the runner and every
// blocking waiter throw the same PanicError (its text: what was thrown, a
// blank line, the stack). Coroutine waiters and `DoChan` futures get that
// text as an error wrapping ErrPanic instead of bringing the process down.
// Every member may be called from any thread; the group may be destroyed
// while calls are still running.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"

namespace quarl::singleflight {

// The error form of a function that threw, for waiters that take errors.
inline const Error ErrPanic = Error::Sentinel("panic");
// The coroutine running a shared call was destroyed before it finished
// (its executor shut down).
inline const Error ErrAbandoned = Error::Sentinel("shared call abandoned");

// An outcome with whether it went to more than one caller.
template <class T>
struct Result : quarl::Result<T> {
  Result(quarl::Result<T> r, bool is_shared) : quarl::Result<T>(std::move(r)), shared(is_shared) {}
  bool shared = false;
};

// What a throwing function becomes: rethrown in every blocking caller.
class PanicError : public std::exception {
 public:
  // Describes the exception currently being handled; call inside `catch`.
  static std::shared_ptr<const PanicError> Capture();
  // The thrown value's text, a blank line, then the stack text.
  const char* what() const noexcept override { return text_.c_str(); }
  // The thrown value when it is a std::exception, else nullptr.
  std::exception_ptr Unwrap() const { return is_exception_ ? value_ : nullptr; }
  const std::string& Stack() const { return stack_; }

 private:
  PanicError(std::exception_ptr value, bool is_exception, std::string text, std::string stack)
      : value_(std::move(value)),
        is_exception_(is_exception),
        text_(std::move(text)),
        stack_(std::move(stack)) {}
  std::exception_ptr value_;
  bool is_exception_;
  std::string text_;
  std::string stack_;
};

namespace internal {
template <class F, class T>
concept AsyncFn = std::same_as<std::invoke_result_t<F&>, boost::asio::awaitable<quarl::Result<T>>>;
template <class F, class T>
concept SyncFn = !AsyncFn<F, T> && std::is_invocable_r_v<quarl::Result<T>, F&>;
}  // namespace internal

template <class T>
class Group {
  struct Call {
    Call() { std::tie(done, fire) = WithCancel(Background()); }
    ContextPtr done;  // ends when the outcome is in place
    CancelFunc fire;
    std::optional<quarl::Result<T>> val;
    std::shared_ptr<const PanicError> panic;
    int dups = 0;
    bool shared_at_end = false;
    std::vector<std::function<void(const Result<T>&)>> chans;
  };
  using CallPtr = std::shared_ptr<Call>;
  struct State {
    explicit State(bool keep) : store_result(keep) {}
    const bool store_result;
    std::mutex mu;
    std::unordered_map<std::string, CallPtr> m;
  };
  using StatePtr = std::shared_ptr<State>;

 public:
  explicit Group(bool store_result = false) : state_(std::make_shared<State>(store_result)) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs `fn` on this thread, or waits for the key's running or kept call.
  template <class F>
    requires internal::SyncFn<F, T>
  Result<T> Do(std::string key, F fn) {
    auto [call, joined] = Join(state_, key);
    if (!joined) {
      RunSync(state_, key, call, fn);
    } else {
      call->done->BlockUntilDone();
    }
    if (call->panic) throw *call->panic;
    return Result<T>(*call->val, joined || call->shared_at_end);
  }

  // Coroutine form: the function runs on a coroutine of its own on this
  // coroutine's executor; the caller suspends until the outcome is ready.
  template <class F>
    requires internal::AsyncFn<F, T>
  asio::awaitable<Result<T>> Do(std::string key, F fn) {
    co_return co_await Do(nullptr, std::move(key), std::move(fn));
  }

  // As above, but stops waiting with the context's error when `ctx` ends
  // first; the shared run goes on for the others.
  template <class F>
    requires internal::AsyncFn<F, T>
  asio::awaitable<Result<T>> Do(ContextPtr ctx, std::string key, F fn) {
    auto [call, joined] = Join(state_, key);
    if (!joined) {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, RunAsync(state_, key, call, std::move(fn)), asio::detached);
    }
    if (!ctx) {
      co_await Wait(call->done);
    } else if (!call->done->Done()) {
      auto [either, stop] = WithCancel(ctx);
      auto reg = call->done->OnDone(stop);
      co_await Wait(either);
      reg.Stop();
      stop();
    }
    if (!call->done->Done()) {
      co_return Result<T>(quarl::Result<T>(Unexpected(ctx ? ctx->Err().value_or(ErrCanceled)
                                                           : ErrCanceled)),
                          false);
    }
    co_return AsOutcome(*call, joined || call->shared_at_end);
  }

  // Runs `fn` on a new thread (or joins the key's call) and returns at once;
  // the future receives exactly one outcome.
  template <class F>
    requires internal::SyncFn<F, T>
  std::future<Result<T>> DoChan(std::string key, F fn) {
    auto slot = std::make_shared<std::promise<Result<T>>>();
    auto fut = slot->get_future();
    auto deliver = [slot](const Result<T>& r) { slot->set_value(r); };
    std::unique_lock lock(state_->mu);
    if (auto it = state_->m.find(key); it != state_->m.end()) {
      CallPtr call = it->second;
      ++call->dups;
      if (call->done->Done()) {
        deliver(AsOutcome(*call, true));  // a kept outcome
      } else {
        call->chans.push_back(std::move(deliver));
      }
      return fut;
    }
    auto call = std::make_shared<Call>();
    call->chans.push_back(std::move(deliver));
    state_->m.emplace(key, call);
    lock.unlock();
    std::thread([state = state_, key = std::move(key), call, fn = std::move(fn)]() mutable {
      try {
        RunSync(state, key, call, fn);
      } catch (...) {
        // Slots already hold the failure as an error; blocking waiters
        // rethrow it themselves.
      }
    }).detach();
    return fut;
  }

  // The next call for `key` runs the function again; callers already waiting
  // still receive the running call's outcome.
  void Forget(const std::string& key) {
    std::lock_guard lock(state_->mu);
    state_->m.erase(key);
  }

  // Forgets every key.
  void Reset() {
    std::lock_guard lock(state_->mu);
    state_->m.clear();
  }

 private:
  static Result<T> AsOutcome(const Call& call, bool shared) {
    if (call.panic) {
      return Result<T>(quarl::Result<T>(Unexpected(Error(call.panic->what(), ErrPanic))), shared);
    }
    return Result<T>(*call.val, shared);
  }

  // The key's call and whether it existed already.
  static std::pair<CallPtr, bool> Join(const StatePtr& state, const std::string& key) {
    std::lock_guard lock(state->mu);
    if (auto it = state->m.find(key); it != state->m.end()) {
      ++it->second->dups;
      return {it->second, true};
    }
    auto call = std::make_shared<Call>();
    state->m.emplace(key, call);
    return {call, false};
  }

  static void Finish(const StatePtr& state, const std::string& key, const CallPtr& call,
                     std::optional<quarl::Result<T>> val,
                     std::shared_ptr<const PanicError> panic) {
    std::lock_guard lock(state->mu);
    call->val = std::move(val);
    call->panic = std::move(panic);
    call->shared_at_end = call->dups > 0;
    call->fire();
    if (!state->store_result) {
      if (auto it = state->m.find(key); it != state->m.end() && it->second == call) {
        state->m.erase(it);
      }
    }
    if (!call->chans.empty()) {
      auto outcome = AsOutcome(*call, call->shared_at_end);
      for (auto& deliver : call->chans) deliver(outcome);
      call->chans.clear();
    }
  }

  template <class F>
  static void RunSync(const StatePtr& state, const std::string& key, const CallPtr& call, F& fn) {
    try {
      quarl::Result<T> r = fn();
      Finish(state, key, call, std::move(r), nullptr);
    } catch (...) {
      Finish(state, key, call, std::nullopt, PanicError::Capture());
      throw *call->panic;
    }
  }

  template <class F>
  static asio::awaitable<void> RunAsync(StatePtr state, std::string key, CallPtr call, F fn) {
    struct Abandon {
      ~Abandon() {
        if (!finished) {
          Finish(state, key, call, quarl::Result<T>(Unexpected(ErrAbandoned)), nullptr);
        }
      }
      StatePtr& state;
      std::string& key;
      CallPtr& call;
      bool finished = false;
    } guard{state, key, call};
    std::shared_ptr<const PanicError> panic;
    std::optional<quarl::Result<T>> val;
    try {
      val.emplace(co_await fn());
    } catch (...) {
      panic = PanicError::Capture();
    }
    guard.finished = true;
    Finish(state, key, call, std::move(val), std::move(panic));
  }

  StatePtr state_;
};

}  // namespace quarl::singleflight
