#include "proxycore/common/net/event.h"

#include <atomic>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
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

struct Waiter;

// The waiters parked on one execution context. A parked waiter's handler (and
// with it the whole suspended coroutine stack) lives outside the context's
// queues, so the context's shutdown would not destroy it the way it destroys
// its own pending handlers: a coroutine left waiting when its io_context goes
// away would keep its frames, sockets and everything they own forever. The
// shutdown hook drops them instead.
class ParkedWaiters : public asio::execution_context::service {
 public:
  using key_type = ParkedWaiters;
  static asio::execution_context::id id;

  explicit ParkedWaiters(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void Link(Waiter* w);
  void Unlink(Waiter* w);

 private:
  void shutdown() override;

  std::mutex mu_;
  Waiter* head_ = nullptr;
};

asio::execution_context::id ParkedWaiters::id;

// Completion shared by the callbacks of one WaitAny: the first to fire wins.
struct Waiter : std::enable_shared_from_this<Waiter> {
  std::mutex mu;
  std::optional<asio::any_completion_handler<void(size_t)>> handler;
  asio::any_io_executor ex;
  // Written under the registry's lock; `prev` and `next` are guarded by it.
  std::atomic<ParkedWaiters*> registry = nullptr;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;

  // A waiter whose handler was dropped unresumed must not stay listed.
  ~Waiter() {
    if (auto* r = registry.load()) r->Unlink(this);
  }

  // Posts under the lock that Take holds too: an event fired on another
  // thread either hands the waiter on before its io_context shuts down or
  // finds it gone, and never posts to a context that no longer exists.
  void Complete(size_t index) {
    std::lock_guard lock(mu);
    if (!handler) return;
    asio::post(ex, [h = std::move(*handler), index]() mutable { std::move(h)(index); });
    handler.reset();
  }

  // For the shutdown of the waiter's io_context: the executor goes too, as
  // the waiter may outlive the context.
  std::optional<asio::any_completion_handler<void(size_t)>> Take() {
    std::optional<asio::any_completion_handler<void(size_t)>> h;
    std::lock_guard lock(mu);
    h.swap(handler);
    ex = asio::any_io_executor();
    return h;
  }
};

void ParkedWaiters::Link(Waiter* w) {
  std::lock_guard lock(mu_);
  w->registry = this;
  w->prev = nullptr;
  w->next = head_;
  if (head_) head_->prev = w;
  head_ = w;
}

void ParkedWaiters::Unlink(Waiter* w) {
  std::lock_guard lock(mu_);
  if (w->registry != this) return;
  if (w->prev)
    w->prev->next = w->next;
  else
    head_ = w->next;
  if (w->next) w->next->prev = w->prev;
  w->registry = nullptr;
  w->prev = w->next = nullptr;
}

void ParkedWaiters::shutdown() {
  std::vector<std::shared_ptr<Waiter>> parked;
  {
    std::lock_guard lock(mu_);
    for (Waiter* w = head_; w;) {
      Waiter* next = w->next;
      // A waiter already being destroyed has no handler left to drop.
      if (auto alive = w->weak_from_this().lock()) parked.push_back(std::move(alive));
      w->registry = nullptr;
      w->prev = w->next = nullptr;
      w = next;
    }
    head_ = nullptr;
  }
  // Dropped outside the lock: the frames' destructors may end other waits.
  for (auto& w : parked) {
    auto h = w->Take();
    h.reset();
  }
}

}  // namespace

asio::awaitable<size_t> WaitAnyOf(std::vector<Event*> events) {
  size_t i = 0;
  for (Event* e : events) {
    if (e->Fired()) co_return i;
    ++i;
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->ex = co_await asio::this_coro::executor;
  auto& registry =
      asio::use_service<ParkedWaiters>(asio::query(waiter->ex, asio::execution::context));
  std::vector<uint64_t> ids(events.size());
  size_t index = co_await asio::async_initiate<decltype(asio::use_awaitable), void(size_t)>(
      [&](auto handler) {
        {
          std::lock_guard lock(waiter->mu);
          waiter->handler.emplace(std::move(handler));
        }
        registry.Link(waiter.get());
        size_t k = 0;
        for (Event* e : events) {
          ids[k] = e->Add([waiter, k] { waiter->Complete(k); });
          ++k;
        }
      },
      asio::use_awaitable);
  registry.Unlink(waiter.get());
  i = 0;
  for (Event* e : events) e->Remove(ids[i++]);
  co_return index;
}

}  // namespace quarl::net
