// A synchronous in-memory pipe with read and write deadlines: a write returns
// only once readers have taken all of its bytes, and nothing is buffered. An
// AnyTLS stream receives its data through one.
//
//   auto p = std::make_shared<anytls::Pipe>(ex);
//   co_await p->Write(data);            // in the session's receive loop
//   auto n = co_await p->Read(buf);     // in the stream's reader
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/async_lock.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/event.h"
#include "proxycore/common/net/pipe_deadline.h"
#include "proxycore/transport/anytls/util.h"

namespace quarl::anytls {

namespace asio = boost::asio;

// "io: read/write on closed pipe"
using net::deadline::ErrClosedPipe;

// Both ends over one state. Closing either end closes the pipe in both
// directions; the first error each end was closed with is kept.
class Pipe {
 public:
  explicit Pipe(asio::any_io_executor ex) : read_deadline_(ex), write_deadline_(ex) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Reads take at most `buf.size()` of a write; the rest goes to later reads.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf);
  // Writers take turns, so one write's bytes are never interleaved with
  // another's. A write of 0 bytes still waits for one reader.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b);

  // Reader side: later reads fail with `err`, or ErrClosedPipe when absent;
  // writers see `err` (the reader went away).
  void CloseRead(std::optional<Error> err = std::nullopt);
  // Writer side: readers see `err`, or end of stream when absent.
  void CloseWrite(std::optional<Error> err = std::nullopt);

  // Fail with ErrClosedPipe once the pipe is closed.
  Result<void> SetReadDeadline(net::Deadline t);
  Result<void> SetWriteDeadline(net::Deadline t);

 private:
  Error ReadCloseError();
  Error WriteCloseError();

  std::mutex mu_;
  // The run a writer offers; a reader takes part of it and reports `taken_`.
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
  bool offered_ = false;
  size_t taken_ = 0;
  net::EventPtr offer_ev_ = std::make_shared<net::Event>();
  net::EventPtr taken_ev_ = std::make_shared<net::Event>();
  net::EventPtr done_ = std::make_shared<net::Event>();
  std::optional<Error> rerr_, werr_;
  net::AsyncLock wr_mu_;
  net::PipeDeadline read_deadline_, write_deadline_;
};

}  // namespace quarl::anytls
