// One-shot events that coroutines can wait on, several at a time.
//
// An Event is open until Fire(); a fired event stays fired (deadlines and
// hand-overs replace a fired event with a fresh one instead of resetting it).
// Events may be fired from any thread; waiters resume on their own executor.
//
//   auto done = std::make_shared<net::Event>();
//   size_t which = co_await net::WaitAny(data_ready.get(), done.get());
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

namespace quarl::net {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool Fired() const;
  // Fires the event and runs every registered callback. Callbacks run under
  // the event's lock: they must not block or touch this event.
  void Fire();
  // Registers `cb` to run on Fire; runs it at once (and returns 0) when the
  // event already fired. The id removes it again; once Remove returns the
  // callback will not run.
  uint64_t Add(std::function<void()> cb);
  void Remove(uint64_t id);

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
};

using EventPtr = std::shared_ptr<Event>;

// Waits until one of `events` has fired and returns its index (the lowest
// index among those already fired).
boost::asio::awaitable<size_t> WaitAnyOf(std::vector<Event*> events);
template <typename... E>
boost::asio::awaitable<size_t> WaitAny(E*... events) {
  return WaitAnyOf(std::vector<Event*>{events...});
}

// Runs the blocking `fn` on `pool` and gives its result on the caller's
// executor. Unlike co_spawn onto the pool, the caller's io_context may go
// away while `fn` runs: the wait is dropped with it and the result discarded.
//
//   auto info = co_await net::RunOn(pool.get_executor(), [=] { return Lookup(port); });
template <typename Executor, typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunOn(Executor pool, F fn) {
  struct State {
    Event done;
    std::optional<std::invoke_result_t<F&>> result;
  };
  auto st = std::make_shared<State>();
  boost::asio::post(pool, [st, fn = std::move(fn)]() mutable {
    st->result.emplace(fn());
    st->done.Fire();
  });
  co_await WaitAny(&st->done);
  co_return std::move(*st->result);
}

}  // namespace quarl::net
