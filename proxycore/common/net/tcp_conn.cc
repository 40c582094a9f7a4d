#include "proxycore/common/net/tcp_conn.h"

#include <array>
#include <limits>
#include <tuple>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quarl::net {

namespace {

Socksaddr FromEndpoint(const asio::ip::tcp::endpoint& ep) {
  netip::Addr a;
  if (ep.address().is_v4()) {
    a = netip::Addr::From4(ep.address().to_v4().to_bytes());
  } else {
    a = netip::Addr::From16(ep.address().to_v6().to_bytes());
  }
  return Socksaddr{a, {}, ep.port()};
}

}  // namespace

Error StreamError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return ErrEOF;
  if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) return ErrClosed;
  return Error::FromErrorCode(ec);
}

void SetNoDelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TCPConn::TCPConn(asio::ip::tcp::socket sock)
    : sock_(std::move(sock)),
      ex_(sock_.get_executor()),
      fd_(sock_.native_handle()),
      read_deadline_(sock_.get_executor()),
      write_deadline_(sock_.get_executor()) {
  SetNoDelay(fd_);
  boost::system::error_code ec;
  if (auto ep = sock_.local_endpoint(ec); !ec) local_ = FromEndpoint(ep);
  if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = FromEndpoint(ep);
}

TCPConn::TCPConn(asio::ip::tcp::socket sock, const KnownAddrs& from)
    : sock_(std::move(sock)),
      ex_(sock_.get_executor()),
      fd_(sock_.native_handle()),
      remote_(FromEndpoint(from.peer)),
      keep_alive_tag_(from.keep_alive_tag),
      read_deadline_(sock_.get_executor()),
      write_deadline_(sock_.get_executor()) {
  if (!from.no_delay) SetNoDelay(fd_);
  if (from.local) {
    local_ = FromEndpoint(*from.local);
  } else {
    boost::system::error_code ec;
    if (auto ep = sock_.local_endpoint(ec); !ec) local_ = FromEndpoint(ep);
  }
}

TCPConn::~TCPConn() = default;

ConnPtr NewTCPConn(asio::ip::tcp::socket sock) { return std::make_shared<TCPConn>(std::move(sock)); }
ConnPtr NewTCPConn(asio::ip::tcp::socket sock, const KnownAddrs& from) {
  return std::make_shared<TCPConn>(std::move(sock), from);
}

// Runs `op` bound to `sig`, which the deadline event triggers. The conn's
// own signals and a callback that fits std::function's inline storage keep
// the steady state free of allocations.
template <typename Op>
asio::awaitable<std::tuple<boost::system::error_code, size_t>> TCPConn::WithDeadline(
    const EventPtr& dl, asio::cancellation_signal& sig, Op op) {
  // `this` outlives the registration (removed below before returning); only
  // the posted emit, which may run later, needs a weak reference.
  uint64_t id = dl->Add([this, s = &sig] {
    asio::post(ex_, [weak = weak_from_this(), s] {
      if (auto self = weak.lock()) s->emit(asio::cancellation_type::terminal);
    });
  });
  auto r = co_await op(asio::bind_cancellation_slot(sig.slot(), asio::as_tuple(asio::use_awaitable)));
  dl->Remove(id);
  co_return r;
}

asio::awaitable<Result<size_t>> TCPConn::Read(std::span<uint8_t> buf) {
  if (closed_) co_return Unexpected(ErrClosed);
  if (read_error_) co_return Unexpected(StreamError(*read_error_));
  EventPtr dl = read_deadline_.Wait();
  if (dl->Fired()) co_return Unexpected(ErrDeadlineExceeded);
  auto [ec, n] = co_await WithDeadline(dl, read_sig_, [&](auto token) {
    return sock_.async_read_some(asio::buffer(buf.data(), buf.size()), token);
  });
  if (!ec) co_return n;
  if (closed_) co_return Unexpected(ErrClosed);
  if (ec == asio::error::operation_aborted && dl->Fired()) co_return Unexpected(ErrDeadlineExceeded);
  co_return Unexpected(StreamError(ec));
}

asio::awaitable<Result<size_t>> TCPConn::ReadV(std::span<uint8_t> buf,
                                               std::span<uint8_t> more) {
  if (buf.empty()) co_return co_await Read(more);
  if (closed_) co_return Unexpected(ErrClosed);
  if (read_error_) co_return Unexpected(StreamError(*read_error_));
  EventPtr dl = read_deadline_.Wait();
  if (dl->Fired()) co_return Unexpected(ErrDeadlineExceeded);
  std::array<asio::mutable_buffer, 2> bufs = {asio::buffer(buf.data(), buf.size()),
                                              asio::buffer(more.data(), more.size())};
  auto [ec, n] = co_await WithDeadline(dl, read_sig_, [&](auto token) {
    return sock_.async_read_some(bufs, token);
  });
  if (!ec) co_return n;
  if (closed_) co_return Unexpected(ErrClosed);
  if (ec == asio::error::operation_aborted && dl->Fired()) co_return Unexpected(ErrDeadlineExceeded);
  co_return Unexpected(StreamError(ec));
}

asio::awaitable<Result<size_t>> TCPConn::ReadGathered(std::span<uint8_t> buf, size_t want,
                                                      Clock::duration bound, bool* bounded) {
  *bounded = false;
  want = std::min(want, buf.size());
  int queued = 0;
  if (closed_ || read_error_ || want <= 1 || ::ioctl(fd_, FIONREAD, &queued) != 0 ||
      static_cast<size_t>(queued) >= want) {
    co_return co_await Read(buf);
  }
  int lowat = static_cast<int>(std::min<size_t>(want, INT32_MAX));
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat) != 0) {
    co_return co_await Read(buf);
  }
  // Readiness now means `want` bytes, the end or an error. When the bound
  // passes, the wait is cancelled and the read takes whatever is queued. The
  // timer's handler runs on this executor, so `waiting` needs no lock. A
  // deadline meanwhile is seen by the read, at the latest at the bound.
  struct Waiting {
    bool on = true;
    bool passed = false;
    asio::cancellation_signal sig;
  };
  auto waiting = std::make_shared<Waiting>();
  asio::steady_timer timer(ex_, bound);
  timer.async_wait([waiting](const boost::system::error_code& ec) {
    if (ec || !waiting->on) return;
    waiting->passed = true;
    waiting->sig.emit(asio::cancellation_type::terminal);
  });
  (void)co_await sock_.async_wait(
      asio::ip::tcp::socket::wait_read,
      asio::bind_cancellation_slot(waiting->sig.slot(), asio::as_tuple(asio::use_awaitable)));
  waiting->on = false;
  *bounded = waiting->passed;
  timer.cancel();
  if (!closed_) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
  co_return co_await Read(buf);
}

// A peeking receive rather than async_wait: the reactor tries it at once and
// keeps it queued under the descriptor's lock, so data that arrived after the
// last read is never missed. The kernel hands a socket error (a reset) to one
// receive only, and a peek that found the end leaves the reactor waiting for
// a readiness that will not come again: either is kept for the Read.
asio::awaitable<void> TCPConn::WaitReadable() {
  if (closed_ || read_error_) co_return;
  EventPtr dl = read_deadline_.Wait();
  if (dl->Fired()) co_return;
  uint8_t probe = 0;
  auto [ec, n] = co_await WithDeadline(dl, read_sig_, [&](auto token) {
    return sock_.async_receive(asio::buffer(&probe, 1), asio::socket_base::message_peek, token);
  });
  if (ec && ec != asio::error::operation_aborted) read_error_ = ec;
}

// The largest write sent without the pass through the loop.
constexpr size_t kDirectWriteMax = 16 * 1024;

// Asio's own completion conditions hand send(2) at most 64 KiB at a time:
// a relay's 256 KiB buffer then cost four sends and four passes through
// the loop. This one offers send(2) all that is left.
struct TransferAllAtOnce {
  size_t operator()(const boost::system::error_code& ec, size_t) const {
    return ec ? 0 : std::numeric_limits<size_t>::max();
  }
};

asio::awaitable<Result<size_t>> TCPConn::Write(std::span<const uint8_t> buf) {
  return WriteV({}, buf);
}

asio::awaitable<Result<size_t>> TCPConn::WriteV(std::span<const uint8_t> head,
                                                std::span<const uint8_t> body) {
  if (closed_) co_return Unexpected(ErrClosed);
  EventPtr dl = write_deadline_.Wait();
  if (dl->Fired()) co_return Unexpected(ErrDeadlineExceeded);
  const size_t total = head.size() + body.size();
  // A small write (a request, an answer, a record) goes out with one
  // send(2), without an operation completed through the loop; only what
  // does not fit waits for room. Only on the socket's own loop thread, where
  // no Close can release the descriptor meanwhile. A large one (a copy's
  // full buffer: more is coming) keeps the pass through the loop, which
  // lets the source gather more for the next read: sending those at once
  // made bulk copies into a TUN device's connections some 15% slower.
  //
  // From another thread the pass through the loop costs two hand-overs
  // between threads (the completion goes to the socket's loop, then back to
  // the writer's), which took a fifth of the rate of a copy running on
  // another connection's thread, and more when several ran. There every
  // write tries send(2) first, under the lock that keeps the descriptor
  // from being released meanwhile.
  size_t sent = 0;
  const auto* own = ex_.target<asio::io_context::executor_type>();
  const bool on_own = own && own->running_in_this_thread();
  auto send_some = [&]() -> Result<void> {
    while (sent < total) {
      ssize_t m;
      if (sent < head.size()) {
        iovec iov[2] = {{const_cast<uint8_t*>(head.data()) + sent, head.size() - sent},
                        {const_cast<uint8_t*>(body.data()), body.size()}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = body.empty() ? 1 : 2;
        m = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      } else {
        size_t at = sent - head.size();
        m = ::send(fd_, body.data() + at, body.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (m > 0) {
        sent += static_cast<size_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return Unexpected(closed_ ? ErrClosed : StreamError(boost::system::error_code(
                                                  m < 0 ? errno : EPIPE,
                                                  boost::system::system_category())));
    }
    return {};
  };
  Result<void> direct;
  if (on_own && total <= kDirectWriteMax) {
    direct = send_some();
  } else if (!on_own) {
    std::lock_guard lk(release_mu_);
    direct = closed_ ? Result<void>(Unexpected(ErrClosed)) : send_some();
  }
  if (!direct) co_return Unexpected(direct.error());
  if (sent == total) co_return sent;
  boost::system::error_code ec;
  size_t n = 0;
  if (sent < head.size()) {
    std::array<asio::const_buffer, 2> rest = {
        asio::buffer(head.data() + sent, head.size() - sent),
        asio::buffer(body.data(), body.size())};
    std::tie(ec, n) = co_await WithDeadline(dl, write_sig_, [&](auto token) {
      return asio::async_write(sock_, rest, TransferAllAtOnce{}, token);
    });
  } else {
    auto rest = body.subspan(sent - head.size());
    std::tie(ec, n) = co_await WithDeadline(dl, write_sig_, [&](auto token) {
      return asio::async_write(sock_, asio::buffer(rest.data(), rest.size()), TransferAllAtOnce{},
                               token);
    });
  }
  n += sent;
  if (!ec) co_return n;
  if (closed_) co_return Unexpected(ErrClosed);
  if (ec == asio::error::operation_aborted && dl->Fired()) co_return Unexpected(ErrDeadlineExceeded);
  co_return Unexpected(StreamError(ec));
}

Result<void> TCPConn::Close() {
  if (closed_.exchange(true)) return {};
  // shutdown(2) wakes operations blocked on other threads at once; the
  // descriptor itself is released on the socket's executor.
  ::shutdown(fd_, SHUT_RDWR);
  asio::post(sock_.get_executor(), [self = weak_from_this()] {
    if (auto s = self.lock()) {
      boost::system::error_code ec;
      std::lock_guard lk(s->release_mu_);
      s->sock_.close(ec);
    }
  });
  return {};
}

Result<void> TCPConn::CloseWrite() {
  if (closed_) return Unexpected(ErrClosed);
  if (::shutdown(fd_, SHUT_WR) != 0) return Unexpected(Error::FromErrno(errno));
  return {};
}

Result<void> TCPConn::SetReadDeadline(Deadline d) {
  read_deadline_.Set(d);
  return {};
}

Result<void> TCPConn::SetWriteDeadline(Deadline d) {
  write_deadline_.Set(d);
  return {};
}

}  // namespace quarl::net
