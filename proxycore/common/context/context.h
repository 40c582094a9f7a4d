// Cancellable contexts: the way a unit of work learns that it should stop.
//
// A context ends once, either because someone cancelled it, because its
// deadline passed, or because its parent ended; every child ends with its
// parent. Contexts also carry request-scoped values looked up by key.
//
//   auto [ctx, cancel] = Context::WithTimeout(parent, 5s);
//   auto reg = ctx->OnDone([] { /* stop waiting */ });
//   ...
//   auto n = co_await Race(ctx, sock.async_read_some(buf, asio::use_awaitable));
//   if (!n) return n.error();  // ErrCanceled or ErrContextDeadline
//   cancel();                  // always release what WithTimeout took
//
// Thread rules: every member may be called from any thread. Deadlines fire on
// one process-wide timer thread, so nobody has to poll `Done`. Callbacks given
// to `OnDone` run exactly once, on whichever thread ends the context (the
// canceller, the timer thread, or the caller of `OnDone` when the context had
// already ended); they run outside every lock of the context but must be short
// and must not block. `Wait` and `Race` complete on the awaiting coroutine's
// executor.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proxycore/common/error/error.h"

namespace quarl {

namespace asio = boost::asio;

class Context;
using ContextPtr = std::shared_ptr<Context>;
// Ends a context with ErrCanceled; calling it again, or after the context has
// ended by other means, does nothing.
using CancelFunc = std::function<void()>;

namespace context_internal {
class TimerService;
}

// The deadline threads leave once no deadline is armed (at once when none
// is); the next deadline starts them again. For a stopping engine: returns
// once a deadline being fired has run its callbacks.
void StopTimerThreads();

// Returns once no deadline thread is running the callbacks of a deadline it
// fired. A callback may wake a loop before it returns (closing a socket whose
// read then fails): whoever then tears that loop down waits here first, so
// that the rest of the callback does not reach a destroyed loop. Not to be
// called from a context's callback.
void WaitFiredDeadlines();

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // A callback registered with `OnDone` (or a cancellation binding). Dropping
  // it leaves the callback in place; call `Stop` to remove it.
  class Registration {
   public:
    Registration() = default;
    explicit Registration(std::function<bool()> stop) : stop_(std::move(stop)) {}
    // Removes the callback. True when this call kept it from ever running;
    // false when it has already run, is running now, or was stopped before.
    // Stop does not wait for a callback that is running on another thread.
    bool Stop();

   private:
    std::function<bool()> stop_;
  };

  // The root: never ends, has no deadline and no values.
  static ContextPtr Background();
  // A child that ends when `cancel` is called or when `parent` ends.
  static std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent);
  // A child that also ends with ErrContextDeadline at `deadline` (or at the
  // parent's deadline, when that comes first). A deadline already past gives
  // a context that has ended.
  static std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, TimePoint deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent,
                                                       std::chrono::nanoseconds timeout);
  // A child that carries `value` under `key` and otherwise behaves exactly as
  // its parent (it ends when the parent does, with the parent's error).
  // Keys are texts; use a package-qualified name ("tunnel.metadata") to avoid
  // collisions.
  static ContextPtr WithValue(ContextPtr parent, std::string key, std::any value);

  // The value stored under `key` by this context or the nearest ancestor that
  // has one; nullptr when none has. The pointer lives as long as this context.
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    return std::any_cast<T>(Value(key));
  }

  bool Done() const;
  // Empty while the context runs; ErrCanceled or ErrContextDeadline after.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // Runs `fn` once when the context ends; at once, on this thread, when it
  // already has. Never runs for Background.
  Registration OnDone(std::function<void()> fn);

  // Blocks the calling thread until the context ends or `timeout` passes;
  // true when it has ended. Never call it on an I/O thread.
  bool BlockUntilDone(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  friend class context_internal::TimerService;
  enum class Kind { kBackground, kCancel, kValue };
  struct PrivateTag {};

 public:
  Context(PrivateTag, Kind kind, ContextPtr parent);

 private:
  static std::pair<ContextPtr, CancelFunc> NewCancelCtx(ContextPtr parent,
                                                        std::optional<TimePoint> deadline);
  void Cancel(const Error& err);
  bool RemoveCallback(uint64_t id);
  // The nearest context (this or an ancestor) that owns cancellation state;
  // nullptr for Background.
  const Context* CancelOwner() const;

  const Kind kind_;
  const ContextPtr parent_;
  // kValue only.
  std::string key_;
  std::any value_;
  // kCancel only.
  std::optional<TimePoint> deadline_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable done_cv_;
  std::optional<Error> err_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  Registration parent_registration_;
  // The timer service this context was armed on, if any.
  std::atomic<context_internal::TimerService*> timer_service_{nullptr};
  // Owned by that timer service and guarded by its lock.
  bool in_timer_ = false;
  std::multimap<TimePoint, std::pair<Context*, std::weak_ptr<Context>>>::iterator timer_it_;
};

// Free-function spellings of the constructors above.
inline ContextPtr Background() { return Context::Background(); }
inline std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent) {
  return Context::WithCancel(std::move(parent));
}
inline std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent,
                                                      Context::TimePoint deadline) {
  return Context::WithDeadline(std::move(parent), deadline);
}
inline std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent,
                                                     std::chrono::nanoseconds timeout) {
  return Context::WithTimeout(std::move(parent), timeout);
}
inline ContextPtr WithValue(ContextPtr parent, std::string key, std::any value) {
  return Context::WithValue(std::move(parent), std::move(key), std::move(value));
}

// Completes when `ctx` ends, or early when the awaiting operation itself is
// cancelled through its cancellation slot (check ctx->Done() when that
// matters). Never throws.
asio::awaitable<void> Wait(ContextPtr ctx);

// Emits terminal cancellation on `signal`, from `executor`, when `ctx` ends.
// Lets a single asio operation started with
// asio::bind_cancellation_slot(signal.slot(), ...) be cut short by a context.
// Stop the registration before `signal` is destroyed (from any thread):
// once Stop has returned, no emit is running and none can happen.
Context::Registration BindCancellation(const ContextPtr& ctx, asio::cancellation_signal& signal,
                                       asio::any_io_executor executor);

// Runs `op` until it finishes or `ctx` ends, whichever comes first. When the
// context wins, `op` is cancelled (terminal cancellation) and awaited, and
// the result is the context's error; a context that had already ended does
// not start `op` at all. An exception thrown by a finishing `op` propagates.
template <typename T>
asio::awaitable<Result<T>> Race(ContextPtr ctx, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx->Done()) co_return Result<T>(Unexpected(ctx->Err().value_or(ErrCanceled)));
  auto won = co_await (std::move(op) || Wait(ctx));
  if (won.index() == 0) {
    if constexpr (std::is_void_v<T>) {
      co_return Result<T>{};
    } else {
      co_return Result<T>(std::move(std::get<0>(won)));
    }
  }
  // Wait only returns first when the context ended (nobody else cancels it).
  co_return Result<T>(Unexpected(ctx->Err().value_or(ErrCanceled)));
}

}  // namespace quarl
