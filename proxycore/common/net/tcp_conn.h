// A Conn over a connected TCP socket, with native deadlines and half-close.
//
//   asio::ip::tcp::socket s = ...;              // connected
//   net::ConnPtr c = net::NewTCPConn(std::move(s));
//   c->SetReadDeadline(net::Clock::now() + 5s);
//
// The socket is switched to TCP_NODELAY (see SetNoDelay).
//
// The socket's executor must run operations one at a time (an io_context run
// by one thread, or a strand); Close and the deadline setters may come from
// any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/pipe_deadline.h"
#include "proxycore/common/net/read_waiter.h"

namespace quarl::net {

// What the accepting listener or the dialler already knows about a new
// connection, so that the connection need not ask the kernel again.
struct KnownAddrs {
  // The address accept returned, or the one connected to.
  asio::ip::tcp::endpoint peer;
  // A listening socket's own address; unset when it listens on a wildcard
  // address, and for dialled sockets (the local address is then asked for).
  std::optional<asio::ip::tcp::endpoint> local;
  // TCP_NODELAY is set on the listening socket, so the connection has it.
  bool no_delay = false;
  // The keep-alive settings' generation the listening socket carries (0:
  // none); see keepalive::TCPKeepAlive.
  uint64_t keep_alive_tag = 0;
};

class TCPConn final : public Conn,
                      public ReadWaiter,
                      public std::enable_shared_from_this<TCPConn> {
 public:
  explicit TCPConn(asio::ip::tcp::socket sock);
  TCPConn(asio::ip::tcp::socket sock, const KnownAddrs& from);
  ~TCPConn() override;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> ReadV(std::span<uint8_t> buf, std::span<uint8_t> more) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // Writes `head` and then `body` as one stream write (one sendmsg(2) with
  // both where it can), all of both or fails; returns the count over both.
  asio::awaitable<Result<size_t>> WriteV(std::span<const uint8_t> head,
                                         std::span<const uint8_t> body);
  asio::awaitable<void> WaitReadable() override;
  // A read for a bulk transfer: when nothing is queued, it sleeps until
  // `want` bytes are (SO_RCVLOWAT), the stream ends, or `bound` has passed,
  // so a sender's small segments wake the reader once per several and
  // leave the sender as fewer, larger ones. Anything already queued is
  // returned at once, as Read does. `*bounded` tells whether the bound
  // passed (a pause in the stream, or its tail).
  asio::awaitable<Result<size_t>> ReadGathered(std::span<uint8_t> buf, size_t want,
                                               Clock::duration bound, bool* bounded);
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  Socksaddr LocalAddr() const override { return local_; }
  Socksaddr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(Deadline d) override;
  Result<void> SetWriteDeadline(Deadline d) override;
  asio::any_io_executor GetExecutor() const override { return ex_; }

  asio::ip::tcp::socket& Socket() { return sock_; }
  int NativeHandle() { return fd_; }
  bool Closed() const { return closed_.load(); }
  uint64_t KeepAliveTag() const { return keep_alive_tag_; }

 private:
  template <typename Op>
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> WithDeadline(
      const EventPtr& dl, asio::cancellation_signal& sig, Op op);

  asio::ip::tcp::socket sock_;
  asio::cancellation_signal read_sig_, write_sig_;
  asio::any_io_executor ex_;
  int fd_;
  Socksaddr local_, remote_;
  uint64_t keep_alive_tag_ = 0;
  std::atomic<bool> closed_{false};
  // Held by a write from another thread while it uses the descriptor, and
  // by the release of the descriptor after Close.
  std::mutex release_mu_;
  // The end or a socket error WaitReadable received, for the reads that
  // follow (reading side only).
  std::optional<boost::system::error_code> read_error_;
  PipeDeadline read_deadline_, write_deadline_;
};

ConnPtr NewTCPConn(asio::ip::tcp::socket sock);
ConnPtr NewTCPConn(asio::ip::tcp::socket sock, const KnownAddrs& from);

// Turns Nagle's algorithm off. A proxy relays small request/response
// exchanges: held back behind the peer's delayed ACK, the second piece of a
// response (or of a head and its body) would wait some 40 ms. Every TCPConn
// has it set (accepted and dialled alike); sockets used without one call it.
void SetNoDelay(int fd);

// Maps an Asio/OS error of a stream operation to the core's errors
// (ErrEOF, ErrClosed, OS errors otherwise).
Error StreamError(const boost::system::error_code& ec);

}  // namespace quarl::net
