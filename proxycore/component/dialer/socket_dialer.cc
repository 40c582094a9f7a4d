#include "proxycore/component/dialer/socket_dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/bind.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/reactor.h"
#include "proxycore/common/net/tcp_conn.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace quarl::dialer {

namespace asio = boost::asio;

namespace {

constexpr int kDefaultKeepAliveSeconds = 15;

int Seconds(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return kDefaultKeepAliveSeconds;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 1 ? 1 : static_cast<int>(s);
}

// Makes the stream socket, non-blocking: multipath first when asked for (and
// allowed to carry Fast Open), plain TCP otherwise or when the kernel refuses
// it.
int MakeStreamSocket(int family, bool mptcp, bool tfo) {
  if (mptcp) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (fd >= 0) {
      int one = 1;
      if (!tfo || ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one) == 0) {
        return fd;
      }
      ::close(fd);
    }
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && tfo) {
    int one = 1;
    // Without Fast Open support the connect simply sends the data after the
    // handshake.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one);
  }
  return fd;
}

// A datagram "connection": a UDP socket bound by the same controls as a
// stream and fixed to one peer, read and written as a stream of datagrams.
Result<net::ConnPtr> DialUDP(const SocketDialerSettings& s, const ContextPtr& ctx,
                             const asio::any_io_executor& ex, const std::string& network,
                             const std::string& address, const netip::AddrPort& ap) {
  const netip::Addr& a = ap.addr();
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(a.Is4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (ec) return Unexpected(Error::FromErrorCode(ec));
  int fd = sock.native_handle();
  if (auto r = RunControls(s, ctx, SocketNetwork("udp", a), address, fd); !r) {
    return Unexpected(r.error());
  }
  if (s.local_addr) {
    sockaddr_storage ss{};
    unsigned len = s.local_addr->addr().ToSockaddr(s.local_addr->port(), &ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return Unexpected(Wrap(Error::FromErrno(errno), fmt::format("dial {} {}", network, address)));
    }
  }
  sockaddr_storage ss{};
  unsigned len = a.ToSockaddr(ap.port(), &ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Unexpected(Wrap(Error::FromErrno(errno), fmt::format("dial {} {}", network, address)));
  }
  auto pc = net::NewEnhanceUDPConn(std::move(sock));
  return net::NewBindPacketConn(std::move(pc), net::Socksaddr::FromAddrPort(ap));
}

asio::awaitable<Result<net::ConnPtr>> Connect(SocketDialerSettings s, ContextPtr ctx,
                                              std::string network, std::string address,
                                              bool tfo, std::vector<uint8_t> early) {
  if (ctx->Done()) co_return Unexpected(ctx->Err().value_or(ErrCanceled));
  auto ap = netip::AddrPort::Parse(address);
  if (!ap) co_return Unexpected(Errorf("dial {} {}: not an address and port", network, address));
  const netip::Addr& a = ap->addr();
  const int family = a.Is4() ? AF_INET : AF_INET6;
  auto ex = co_await asio::this_coro::executor;
  if (network.starts_with("udp")) {
    co_return DialUDP(s, ctx, ex, network, address, *ap);
  }

  int fd = MakeStreamSocket(family, tfo && s.mptcp, tfo);
  if (fd < 0) co_return Unexpected(Error::FromErrno(errno));
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Unexpected(Error::FromErrorCode(ec));
  }
  // Made here, non-blocking: Asio need neither switch it (an ioctl) nor take
  // it out of epoll before closing it.
  net::OwnDescriptor(sock, /*non_blocking=*/true);
  ApplyKeepAlive(fd, s.keep_alive, s.keep_alive_config);
  if (auto r = RunControls(s, ctx, SocketNetwork("tcp", a), address, fd); !r) {
    co_return Unexpected(r.error());
  }
  if (s.local_addr) {
    sockaddr_storage ss{};
    unsigned len = s.local_addr->addr().ToSockaddr(s.local_addr->port(), &ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      co_return Unexpected(Wrap(Error::FromErrno(errno), fmt::format("dial {} {}", network, address)));
    }
  }
  sockaddr_storage ss{};
  unsigned len = a.ToSockaddr(ap->port(), &ss);
  asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  auto failed = [&](int err) {
    return Wrap(Error::FromErrno(err), fmt::format("dial {} {}", network, address));
  };
  // The connect is started here rather than by Asio, whose connect always
  // waits on the event loop and leaves writability registered for the
  // socket's whole life (every later wait for the peer's bytes would re-arm
  // an always-true condition and wake the loop for nothing). A peer that
  // answers at once (loopback, the local network) is connected without any
  // wait or change of the socket's registration.
  // (A non-blocking connect that a signal interrupts goes on by itself.)
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) co_return Unexpected(failed(errno));
  if (rc != 0) {
    // A second connect tells in one call whether the handshake is through
    // already (0, or EISCONN), failed (its error) or goes on (EALREADY).
    bool ready = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 || errno == EISCONN) {
      ready = true;
    } else if (errno != EALREADY && errno != EINPROGRESS && errno != EINTR) {
      co_return Unexpected(failed(errno));
    }
    if (!ready) {
      // The context's end cancels the wait through the socket's own
      // cancellation slot: no second task waits on the context beside it.
      asio::cancellation_signal cancel;
      auto bound = BindCancellation(ctx, cancel, ex);
      auto [wec] = co_await sock.async_wait(
          asio::socket_base::wait_write,
          asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
      bound.Stop();
      if (wec == asio::error::operation_aborted && ctx->Done()) {
        co_return Unexpected(ctx->Err().value_or(ErrCanceled));
      }
      if (wec) {
        co_return Unexpected(
            Wrap(Error::FromErrorCode(wec), fmt::format("dial {} {}", network, address)));
      }
    }
    if (!ready) {
      int err = 0;
      socklen_t elen = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      if (err != 0) co_return Unexpected(failed(err));
      // The wait registered writability: a fresh registration waits for
      // reads only (a write that finds the socket full registers
      // writability again).
      if (auto own = sock.release(ec); !ec) {
        sock = asio::ip::tcp::socket(ex);
        sock.assign(family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), own, ec);
        if (ec) {
          ::close(own);
          co_return Unexpected(Error::FromErrorCode(ec));
        }
        net::OwnDescriptor(sock, /*non_blocking=*/true);
      }
    }
  }
  net::ConnPtr c = net::NewTCPConn(
      std::move(sock),
      net::KnownAddrs{.peer = ep, .local = std::nullopt, .no_delay = false, .keep_alive_tag = 0});
  if (!early.empty()) {
    auto w = co_await c->Write(early);
    if (!w) {
      (void)c->Close();
      co_return Unexpected(w.error());
    }
  }
  co_return c;
}

}  // namespace

void ApplyKeepAlive(int fd, std::chrono::nanoseconds period, const KeepAliveConfig& cfg) {
  int on = (period >= std::chrono::nanoseconds::zero() && cfg.enable) ? 1 : 0;
  if (period < std::chrono::nanoseconds::zero() || !cfg.enable) {
    on = 0;
    // Only an explicit "off" touches the socket; default settings leave it.
    if (period < std::chrono::nanoseconds::zero()) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
    return;
  }
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = Seconds(cfg.idle), intvl = Seconds(cfg.interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  if (cfg.count > 0) (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cfg.count, sizeof cfg.count);
}

Result<void> RunControls(const SocketDialerSettings& s, const ContextPtr& ctx,
                         const std::string& network, const std::string& address, int fd) {
  if (s.control_context) return s.control_context(ctx, network, address, fd);
  if (s.control) return s.control(network, address, fd);
  return {};
}

std::string SocketNetwork(std::string_view base, const netip::Addr& addr) {
  return std::string(base) + (addr.Is4() ? "4" : "6");
}

asio::awaitable<Result<net::ConnPtr>> SocketDialer::DialContext(ContextPtr ctx,
                                                                std::string network,
                                                                std::string address) {
  return Connect(settings, std::move(ctx), std::move(network), std::move(address), false, {});
}

asio::awaitable<Result<net::ConnPtr>> SocketDialer::DialTFO(ContextPtr ctx, std::string network,
                                                            std::string address,
                                                            std::vector<uint8_t> early) {
  return Connect(settings, std::move(ctx), std::move(network), std::move(address), true,
                 std::move(early));
}

}  // namespace quarl::dialer
