#include "proxycore/common/net/pipe_deadline.h"

#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quarl::net {

// ---- PipeDeadline ----

struct PipeDeadline::State : std::enable_shared_from_this<State> {
  asio::any_io_executor ex;
  mutable std::mutex mu;
  // The current event: `first` (shared through the state) until a fired
  // event is replaced, so a deadline that never fires costs no allocation
  // of its own.
  Event first;
  EventPtr cancel;
  std::shared_ptr<asio::steady_timer> timer;
  uint64_t gen = 0;  // a timer fires only while its generation is current

  // Under `mu`.
  Event& Current() { return cancel ? *cancel : first; }
  EventPtr CurrentPtr() { return cancel ? cancel : EventPtr(shared_from_this(), &first); }
};

PipeDeadline::PipeDeadline(asio::any_io_executor ex) : state_(std::make_shared<State>()) {
  state_->ex = std::move(ex);
}

PipeDeadline::~PipeDeadline() {
  std::lock_guard lock(state_->mu);
  if (auto t = std::move(state_->timer)) asio::post(state_->ex, [t] { t->cancel(); });
}

void PipeDeadline::Set(Deadline t) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  ++s.gen;
  if (auto old = std::move(s.timer)) asio::post(s.ex, [old] { old->cancel(); });
  bool fired = s.Current().Fired();
  if (t == Deadline{}) {
    if (fired) s.cancel = std::make_shared<Event>();
    return;
  }
  auto remaining = t - Clock::now();
  if (remaining > Clock::duration::zero()) {
    if (fired) s.cancel = std::make_shared<Event>();
    auto timer = std::make_shared<asio::steady_timer>(s.ex, t);
    s.timer = timer;
    timer->async_wait([weak = std::weak_ptr<State>(state_), gen = s.gen](boost::system::error_code ec) {
      if (ec) return;
      auto st = weak.lock();
      if (!st) return;
      EventPtr ev;
      {
        std::lock_guard l(st->mu);
        if (st->gen != gen) return;
        ev = st->CurrentPtr();
      }
      ev->Fire();
    });
    return;
  }
  s.Current().Fire();
}

EventPtr PipeDeadline::Wait() const {
  std::lock_guard lock(state_->mu);
  return state_->CurrentPtr();
}

}  // namespace quarl::net
