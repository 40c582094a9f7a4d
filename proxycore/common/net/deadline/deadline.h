// Read deadlines for connections that are not plain sockets, and an
// in-memory connected pair.
//
// `PipeDeadline` turns a deadline into an Event that fires when it passes.
// `Conn` gives any stream connection exact read deadlines without cutting an
// inner read off half-way: a read that times out returns ErrDeadlineExceeded
// while the real read goes on in a reader task; what it receives is handed to
// the next read, so nothing is lost.
//
//   auto c = deadline::NewConn(inner);
//   c->SetReadDeadline(net::Clock::now() + 50ms);
//   auto n = co_await c->Read(buf);   // ErrDeadlineExceeded after 50 ms
//
// `Pipe()` makes two connected in-memory ends with synchronous hand-over.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"
#include "proxycore/common/net/pipe_deadline.h"

namespace quarl::net::deadline {

using net::PipeDeadline;
using net::MakePipeDeadline;

// Deadline-emulating stream wrapper. Writes, write deadlines, Close and
// addresses pass straight through; SetDeadline does not touch the emulated
// read deadline.
class Conn final : public net::WrapperConn, public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(ConnPtr inner);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  Result<void> SetReadDeadline(Deadline d) override;

  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }

 private:
  struct Pending {
    std::vector<uint8_t> data;
    size_t off = 0;
    std::optional<Error> err;
  };
  void StartReader(size_t size);

  std::atomic<Deadline::rep> deadline_{0};
  PipeDeadline pipe_deadline_;
  std::atomic<bool> disable_pipe_{false};
  std::atomic<bool> in_read_{false};

  // The result slot: a reader task runs (`running_`), a result is pending, or
  // neither. `filled_` fires when the running task stores its result.
  mutable std::mutex mu_;
  bool running_ = false;
  std::optional<Pending> pending_;
  EventPtr filled_;
};

bool IsConn(const net::Conn* c);
ConnPtr NewConn(ConnPtr inner);

// Gives `c` read deadlines: returns it unchanged when it, or the reader
// reached through its replaceable layers, already honours them (a pipe end
// or a deadline Conn); wraps it otherwise.
ConnPtr NewDeadlineConn(ConnPtr c);

// ---- in-memory pipe ----

inline const Error ErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");

// A time-out of a pipe operation: "read pipe: i/o timeout", a time-out that
// wraps ErrDeadlineExceeded.
class PipeEnd;
bool IsPipe(const net::Conn* c);
// Two connected ends: every write is handed over synchronously to reads of
// the other end; nothing is buffered.
std::pair<ConnPtr, ConnPtr> Pipe(asio::any_io_executor ex);

}  // namespace quarl::net::deadline
