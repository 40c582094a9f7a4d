#include "proxycore/common/context/context.h"
#include "proxycore/common/context/exclusive.h"

#include <algorithm>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl {

namespace context_internal {

// A thread ends every context whose deadline has passed. Entries are removed
// when their context ends earlier or is destroyed, so long time-outs that are
// cancelled early cost nothing after they are gone. There are a few such
// services, each with its own lock and thread, and a thread arms its contexts
// on one of them: workers that start connections at the same time do not all
// queue on one lock.
class TimerService {
 public:
  static TimerService& ForThisThread() {
    static std::atomic<unsigned> next{0};
    thread_local TimerService& mine = Services()[next.fetch_add(1) % Count()];
    return mine;
  }

  // Each service's thread leaves once its table is empty (at once when it
  // is); the next deadline armed starts it again.
  static void RetireAll() {
    for (unsigned i = 0; i < Count(); ++i) {
      TimerService& s = Services()[i];
      std::lock_guard lock(s.mu_);
      s.retire_ = true;
      s.cv_.notify_all();
    }
  }

  // Waits while any service's thread runs the callbacks of a deadline it
  // fired (not to be called from such a callback).
  static void WaitIdle() {
    for (unsigned i = 0; i < Count(); ++i) {
      TimerService& s = Services()[i];
      std::unique_lock lock(s.mu_);
      s.idle_cv_.wait(lock, [&s] { return !s.firing_; });
    }
  }

  void Add(Context* ctx, Context::TimePoint when) {
    // Published before the entry so that a Cancel racing with this call
    // finds the service; NewCancelCtx removes what such a Cancel missed.
    ctx->timer_service_.store(this);
    std::lock_guard lock(mu_);
    ctx->timer_it_ = timers_.emplace(when, std::make_pair(ctx, ctx->weak_from_this()));
    ctx->in_timer_ = true;
    retire_ = false;
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // The thread is woken only when it would otherwise sleep past `when`.
    // Entries usually go long before they are due (a dial deadline outlives
    // its dial), so the thread may wake for one that is gone: it then just
    // sleeps again until the next. Waking it for every entry added to an
    // empty table cost a futex call and a thread switch per connection.
    if (when < wake_at_) {
      wake_at_ = when;
      cv_.notify_one();
    }
  }

  static void Remove(Context* ctx) {
    if (auto* service = ctx->timer_service_.load()) service->Erase(ctx);
  }

 private:
  static constexpr unsigned kMaxServices = 8;

  static unsigned Count() {
    static const unsigned count =
        std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMaxServices);
    return count;
  }
  static TimerService* Services() {
    // Leaked on purpose: contexts may end during static destruction.
    static TimerService* services = new TimerService[Count()];
    return services;
  }

  void Erase(Context* ctx) {
    std::lock_guard lock(mu_);
    if (!ctx->in_timer_) return;
    timers_.erase(ctx->timer_it_);
    ctx->in_timer_ = false;
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        wake_at_ = Context::TimePoint::max();
        if (retire_) {
          started_ = false;
          return;
        }
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (Context::TimePoint when = first->first; Context::Clock::now() < when) {
        // Copied: Remove may erase the entry while this thread waits.
        wake_at_ = when;
        cv_.wait_until(lock, when);
        continue;
      }
      // The context may be in its destructor (weak pointer expired); it is
      // then blocked in Remove or not yet there, so its memory is still
      // valid: mark it out of the table so Remove does not erase the entry
      // a second time.
      Context* raw = first->second.first;
      ContextPtr ctx = first->second.second.lock();
      timers_.erase(first);
      raw->in_timer_ = false;
      if (!ctx) continue;
      firing_ = true;
      lock.unlock();
      ctx->Cancel(ErrContextDeadline);
      ctx.reset();
      lock.lock();
      firing_ = false;
      idle_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::TimePoint, std::pair<Context*, std::weak_ptr<Context>>> timers_;
  bool started_ = false;
  bool retire_ = false;
  // The thread is running a fired deadline's callbacks (unlocked).
  bool firing_ = false;
  std::condition_variable idle_cv_;
  // When the thread wakes next at the latest (it may wake earlier); max
  // while it waits for an entry, and before it first runs.
  Context::TimePoint wake_at_ = Context::TimePoint::max();
};

}  // namespace context_internal

void StopTimerThreads() {
  context_internal::TimerService::RetireAll();
  context_internal::TimerService::WaitIdle();
}

void WaitFiredDeadlines() { context_internal::TimerService::WaitIdle(); }

bool Context::Registration::Stop() {
  if (!stop_) return false;
  auto stop = std::move(stop_);
  stop_ = nullptr;
  return stop();
}

Context::Context(PrivateTag, Kind kind, ContextPtr parent)
    : kind_(kind), parent_(std::move(parent)) {}

Context::~Context() {
  if (kind_ == Kind::kCancel) {
    context_internal::TimerService::Remove(this);
    parent_registration_.Stop();
  }
}

ContextPtr Context::Background() {
  static const ContextPtr background =
      std::make_shared<Context>(PrivateTag{}, Kind::kBackground, nullptr);
  return background;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(ContextPtr parent) {
  return NewCancelCtx(std::move(parent), std::nullopt);
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(ContextPtr parent, TimePoint deadline) {
  if (auto pd = parent->Deadline(); pd && *pd <= deadline) {
    // The parent ends first anyway; a timer of our own would add nothing.
    return NewCancelCtx(std::move(parent), std::nullopt);
  }
  return NewCancelCtx(std::move(parent), deadline);
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(ContextPtr parent,
                                                       std::chrono::nanoseconds timeout) {
  return WithDeadline(std::move(parent),
                      Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

ContextPtr Context::WithValue(ContextPtr parent, std::string key, std::any value) {
  auto ctx = std::make_shared<Context>(PrivateTag{}, Kind::kValue, std::move(parent));
  ctx->key_ = std::move(key);
  ctx->value_ = std::move(value);
  return ctx;
}

std::pair<ContextPtr, CancelFunc> Context::NewCancelCtx(ContextPtr parent,
                                                        std::optional<TimePoint> deadline) {
  auto ctx = std::make_shared<Context>(PrivateTag{}, Kind::kCancel, parent);
  ctx->deadline_ = deadline ? deadline : parent->Deadline();
  std::weak_ptr<Context> weak = ctx;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled);
  };

  // Register with the parent before arming the timer so that an ended parent
  // wins over a deadline that is already past.
  if (parent->CancelOwner() != nullptr) {
    auto reg = parent->OnDone([weak, p = std::weak_ptr<Context>(parent)] {
      auto c = weak.lock();
      auto pp = p.lock();
      if (c && pp) c->Cancel(pp->Err().value_or(ErrCanceled));
    });
    std::lock_guard lock(ctx->mu_);
    if (!ctx->err_) ctx->parent_registration_ = std::move(reg);
  }
  if (deadline && !ctx->Done()) {
    if (*deadline <= Clock::now()) {
      ctx->Cancel(ErrContextDeadline);
    } else {
      context_internal::TimerService::ForThisThread().Add(ctx.get(), *deadline);
      // Cancel may have run between the check and Add; it removes nothing
      // then, so take the entry out here.
      if (ctx->Done()) context_internal::TimerService::Remove(ctx.get());
    }
  }
  return {std::move(ctx), std::move(cancel)};
}

const Context* Context::CancelOwner() const {
  const Context* c = this;
  while (c->kind_ == Kind::kValue) c = c->parent_.get();
  return c->kind_ == Kind::kCancel ? c : nullptr;
}

void Context::Cancel(const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  Registration parent_reg;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = err;
    done_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
    parent_reg = std::move(parent_registration_);
  }
  done_cv_.notify_all();
  parent_reg.Stop();
  context_internal::TimerService::Remove(this);
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::RemoveCallback(uint64_t id) {
  std::lock_guard lock(mu_);
  return callbacks_.erase(id) > 0;
}

const std::any* Context::Value(std::string_view key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->kind_ == Kind::kValue && c->key_ == key) return &c->value_;
  }
  return nullptr;
}

bool Context::Done() const {
  const Context* owner = CancelOwner();
  return owner != nullptr && owner->done_.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  const Context* owner = CancelOwner();
  if (owner == nullptr) return std::nullopt;
  std::lock_guard lock(owner->mu_);
  return owner->err_;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  const Context* owner = CancelOwner();
  if (owner == nullptr) return std::nullopt;
  return owner->deadline_;
}

Context::Registration Context::OnDone(std::function<void()> fn) {
  const Context* c_owner = CancelOwner();
  if (c_owner == nullptr) return Registration([] { return true; });
  // The owner is this context or an ancestor this one keeps alive.
  auto owner = std::const_pointer_cast<Context>(c_owner->shared_from_this());
  {
    std::lock_guard lock(owner->mu_);
    if (!owner->err_) {
      uint64_t id = owner->next_id_++;
      owner->callbacks_.emplace(id, std::move(fn));
      return Registration([weak = std::weak_ptr<Context>(owner), id] {
        auto c = weak.lock();
        return c && c->RemoveCallback(id);
      });
    }
  }
  fn();
  return {};
}

bool Context::BlockUntilDone(std::optional<std::chrono::nanoseconds> timeout) const {
  const Context* owner = CancelOwner();
  if (owner == nullptr) {
    if (timeout) std::this_thread::sleep_for(*timeout);
    return false;
  }
  std::unique_lock lock(owner->mu_);
  auto ended = [owner] { return owner->err_.has_value(); };
  if (!timeout) {
    owner->done_cv_.wait(lock, ended);
    return true;
  }
  return owner->done_cv_.wait_for(lock, *timeout, ended);
}

namespace {

// One pending Wait. Exactly one of the context's end and the waiter's own
// cancellation takes the handler; the other then finds nothing to do.
struct WaitOp {
  std::mutex mu;
  std::optional<asio::any_completion_handler<void()>> handler;
  asio::cancellation_slot slot;
  Context::Registration registration;
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work;

  static void Complete(const std::shared_ptr<WaitOp>& op) {
    std::optional<asio::any_completion_handler<void()>> h;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(op->mu);
      if (!op->handler) return;
      h = std::move(op->handler);
      op->handler.reset();
      ex = op->work->get_executor();
    }
    // Never run the waiter inline on the thread that ended the context.
    asio::post(ex, [op, h = std::move(*h)]() mutable {
      Context::Registration reg;
      {
        std::lock_guard lock(op->mu);
        if (op->slot.is_connected()) op->slot.clear();
        reg = std::move(op->registration);
        op->work.reset();
      }
      reg.Stop();
      std::move(h)();
    });
  }
};

}  // namespace

asio::awaitable<void> Wait(ContextPtr ctx) {
  if (ctx->Done()) co_return;
  // Keep the initiation in a named variable: g++ 12 mishandles the lifetime
  // of lambda temporaries with captures inside a co_await expression.
  auto initiation = [](auto handler, ContextPtr ctx) {
    auto op = std::make_shared<WaitOp>();
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
      std::lock_guard lock(op->mu);
      op->work.emplace(asio::any_io_executor(ex));
      op->slot = slot;
      op->handler.emplace(std::move(handler));
    }
    if (slot.is_connected()) {
      slot.assign([op](asio::cancellation_type) { WaitOp::Complete(op); });
    }
    auto reg = ctx->OnDone([op] { WaitOp::Complete(op); });
    {
      std::lock_guard lock(op->mu);
      if (op->handler) {
        op->registration = std::move(reg);
        return;
      }
    }
    reg.Stop();  // already completed by the waiter's own cancellation
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation,
                                                                       asio::use_awaitable, ctx);
}

Context::Registration OnDoneExclusive(const ContextPtr& ctx, std::function<void()> fn) {
  struct State {
    std::mutex mu;
    bool stopped = false;
  };
  auto state = std::make_shared<State>();
  auto reg = ctx->OnDone([state, fn = std::move(fn)] {
    std::lock_guard lock(state->mu);
    if (!state->stopped) fn();
  });
  return Context::Registration([state, reg]() mutable {
    {
      std::lock_guard lock(state->mu);
      state->stopped = true;
    }
    return reg.Stop();
  });
}

Context::Registration BindCancellation(const ContextPtr& ctx, asio::cancellation_signal& signal,
                                       asio::any_io_executor executor) {
  // The emit and Stop exclude each other: an executor run by several threads
  // may run the posted emit while the operation's own coroutine resumes on
  // another thread, stops the registration and destroys the signal and the
  // socket it cancels. Once Stop has returned, no emit runs or is running.
  struct State {
    std::mutex mu;
    bool stopped = false;
  };
  auto state = std::make_shared<State>();
  auto reg = ctx->OnDone([state, &signal, executor] {
    asio::post(executor, [state, &signal] {
      std::lock_guard lock(state->mu);
      if (!state->stopped) signal.emit(asio::cancellation_type::terminal);
    });
  });
  return Context::Registration([state, reg]() mutable {
    {
      std::lock_guard lock(state->mu);
      state->stopped = true;
    }
    return reg.Stop();
  });
}

}  // namespace quarl
