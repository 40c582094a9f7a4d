// A deadline as an Event that fires when it passes; shared by the socket
// connection, the deadline emulation and the in-memory pipe.
//
//   net::PipeDeadline d(ex);
//   d.Set(net::Clock::now() + 50ms);
//   co_await net::WaitAny(data.get(), d.Wait().get());
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"

namespace quarl::net {

// One deadline as an Event. `Wait` hands out the current event; it fires when
// the deadline passes and follows every later move of the deadline until
// then. A fired event is replaced (not reset) when the deadline moves ahead
// or is cleared.
class PipeDeadline {
 public:
  explicit PipeDeadline(asio::any_io_executor ex);
  ~PipeDeadline();
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;

  // `Deadline{}` clears; a time now or past fires at once.
  void Set(Deadline t);
  EventPtr Wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline std::shared_ptr<PipeDeadline> MakePipeDeadline(asio::any_io_executor ex) {
  return std::make_shared<PipeDeadline>(std::move(ex));
}

}  // namespace quarl::net
