// What the TUIC client and server share on top of the QUIC transport: the
// hop onto a QUIC connection's executor (a connection and its streams are
// used on that executor only, while callers come from any I/O thread), the
// stream connection handed out for a relayed TCP stream, and the test for
// errors that end the QUIC connection.
//
//   auto s = co_await tuic::On<Result<net::ConnPtr>>(qc->GetExecutor(),
//       [qc]() { return qc->OpenStream(true); });
//   auto conn = std::make_shared<tuic::StreamConn>(*s, qc, [] { /* count back */ });
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/conn.h"
#include "proxycore/transport/quic/endpoint/endpoint.h"
#include "proxycore/transport/tuic/common/address.h"

namespace quarl::tuic {



inline bool OnThreadOf(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}

// Runs the coroutine `f()` on `ex` and gives its result on the caller's
// executor; runs it in place when the caller already is on `ex`.
template <typename T, typename F>
asio::awaitable<T> On(asio::any_io_executor ex, F f) {
  if (OnThreadOf(ex)) co_return co_await f();
  co_return co_await asio::co_spawn(ex, std::move(f), asio::use_awaitable);
}

// Errors of the QUIC connection itself (closed, timed out, reset): after
// one of them the connection is of no further use.
bool IsNetError(const Error& e);

// A relayed TCP stream: a bidirectional QUIC stream whose reads and writes
// hop onto the connection's executor. Closing cancels the reading side,
// finishes the writing side and runs `close_defer` once.
class StreamConn final : public net::Conn {
 public:
  StreamConn(net::ConnPtr stream, const quic::QuicConn& qc, std::function<void()> close_defer,
             std::shared_ptr<void> keep = nullptr);
  ~StreamConn() override;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  net::Socksaddr LocalAddr() const override { return local_; }
  net::Socksaddr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  net::ConnPtr stream_;
  asio::any_io_executor ex_;
  net::Socksaddr local_, remote_;
  std::function<void()> close_defer_;
  std::shared_ptr<void> keep_;
  std::once_flag close_once_;
};

// Reads from a stream through a small buffer (the command parsers take a
// whole span): `Fill` until `n` bytes are buffered or the stream ends.
class StreamReader {
 public:
  explicit StreamReader(net::ConnPtr s) : s_(std::move(s)) {}
  // Buffers at least `n` bytes; fails with ErrUnexpectedEOF when the stream
  // ends before (or with the stream's error).
  asio::awaitable<Result<void>> Fill(size_t n);
  // Reads the whole stream, at most `limit` bytes.
  asio::awaitable<Result<void>> ReadAll(size_t limit);
  std::span<const uint8_t> Buffered() const { return buf_; }
  void Consume(size_t n) { buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n)); }

 private:
  net::ConnPtr s_;
  std::vector<uint8_t> buf_;
};

// Reads one command from the front of a stream: `parse` runs on what is
// buffered, and is retried with more bytes while it reports a short input.
template <typename T, typename Parse>
asio::awaitable<Result<T>> ReadCommand(StreamReader& r, size_t limit, Parse parse) {
  size_t want = 2;
  for (;;) {
    if (auto f = co_await r.Fill(want); !f) co_return Unexpected(f.error());
    Reader rd(r.Buffered());
    auto v = parse(rd);
    if (v) {
      r.Consume(rd.Consumed());
      co_return v;
    }
    if (!v.error().Is(ErrUnexpectedEOF)) co_return Unexpected(v.error());
    want = r.Buffered().size() + 1;
    if (want > limit) co_return Unexpected(Error("tuic: command too long"));
  }
}

}  // namespace quarl::tuic
