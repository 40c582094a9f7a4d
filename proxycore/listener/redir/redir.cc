#include "proxycore/listener/redir/redir.h"

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/component/dialer/keepalive.h"
#include "proxycore/listener/config/config.h"
#include "proxycore/log/log.h"

namespace quarl::redir {

namespace asio = boost::asio;

Result<socks5::Addr> ParserPacket(net::Conn& c) {
  auto* tcp = net::Cast<net::TCPConn>(&c);
  if (!tcp) return Unexpected(Error("not a tcp connection"));
  int fd = tcp->NativeHandle();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  bool v6 = c.LocalAddr().addr.IsValid() && c.LocalAddr().addr.Is6() &&
            !c.LocalAddr().addr.Is4In6();
  int rc = v6 ? ::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len)
              : ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len);
  if (rc != 0) return Unexpected(Error::FromErrno(errno));
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sa->sin_addr, 4);
    return socks5::AddrFromStdAddrPort(netip::Addr::From4(b), ntohs(sa->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sa->sin6_addr, 16);
    return socks5::AddrFromStdAddrPort(netip::Addr::From16(b).Unmap(), ntohs(sa->sin6_port));
  }
  return Unexpected(Error("unknown original destination family"));
}

namespace {

// The original destination equal to the listener itself means the client
// came straight to the port: nothing to route.
bool IsSelf(const socks5::Addr& dst, const net::Conn& c) {
  auto d = dst.UDPAddr();
  auto l = c.LocalAddr();
  return d && d->addr.Unmap() == l.addr.Unmap() && d->port == l.port;
}

asio::awaitable<void> HandleRedir(net::ConnPtr c, constant::TunnelPtr tunnel,
                                  inbound::Additions additions) {
  auto dst = ParserPacket(*c);
  if (!dst || IsSelf(*dst, *c)) {
    log::Debugln("[Redir] {} was not redirected", c->RemoteAddr().String());
    (void)c->Close();
    co_return;
  }
  keepalive::TCPKeepAlive(c.get());
  auto m = inbound::NewSocket(*dst, *c, constant::Type::kRedir, additions);
  tunnel->HandleTCPConn(c, m);
}

}  // namespace

Result<ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel,
                        inbound::Additions additions, asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-REDIR"), inbound::WithSpecialRules("")};
  }
  // The plain listen: the inbound Fast Open and multipath switches do not
  // apply to redirected traffic.
  auto l = inbound::ListenContext(ex, "tcp", addr, /*plain=*/true);
  if (!l) return Unexpected(l.error());
  return Listener::Start(*l, std::move(addr), [tunnel, additions](net::ConnPtr c) {
    listener::Spawn(c->GetExecutor(), HandleRedir(c, tunnel, additions));
  });
}

}  // namespace quarl::redir
