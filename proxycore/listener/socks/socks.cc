#include "proxycore/listener/socks/socks.h"

#include <array>

#include <boost/asio/co_spawn.hpp>

#include "proxycore/common/net/buffered.h"
#include "proxycore/component/dialer/sockopt.h"
#include "proxycore/listener/handler/handler.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::socks4 {

namespace asio = boost::asio;

namespace {

// Reads a zero-terminated field; the terminator is consumed, not kept.
asio::awaitable<Result<std::string>> ReadField(net::Conn& c) {
  std::string out;
  uint8_t b = 0;
  for (;;) {
    auto n = co_await c.Read({&b, 1});
    if (!n) co_return Unexpected(n.error());
    if (*n == 0) continue;
    if (b == 0) co_return out;
    if (out.size() >= kMaxFieldLen) co_return Unexpected(Error("socks4 field too long"));
    out.push_back(static_cast<char>(b));
  }
}

}  // namespace

asio::awaitable<Result<ServerResult>> ServerHandshake(net::Conn& c,
                                                      const auth::AuthenticatorPtr& a) {
  std::array<uint8_t, 8> req;
  if (auto r = co_await socks5::ReadFull(c, req); !r) co_return Unexpected(r.error());
  if (req[0] != 4) co_return Unexpected(Error("version code mismatched"));
  if (req[1] != 1) co_return Unexpected(Errorf("command not supported: {}", req[1]));
  auto user = co_await ReadField(c);
  if (!user) co_return Unexpected(user.error());
  ServerResult out;
  out.command = 1;
  out.user = *user;
  uint16_t port = static_cast<uint16_t>(req[2] << 8 | req[3]);
  bool reserved = req[4] == 0 && req[5] == 0 && req[6] == 0 && req[7] != 0;
  if (reserved) {
    auto host = co_await ReadField(c);
    if (!host) co_return Unexpected(host.error());
    out.addr = netip::JoinHostPort(*host, std::to_string(port));
  } else {
    out.addr = fmt::format("{}.{}.{}.{}:{}", req[4], req[5], req[6], req[7], port);
  }
  bool granted = !a || a->Verify(out.user, "");
  std::array<uint8_t, 8> reply{0, granted ? kReplyGranted : kReplyRejected, req[2], req[3],
                               req[4], req[5], req[6], req[7]};
  auto w = co_await c.Write(reply);
  if (!granted) {
    co_return Unexpected(
        Error("request rejected because the client program and identd report different user-ids"));
  }
  if (!w) co_return Unexpected(w.error());
  co_return out;
}

}  // namespace quarl::socks4

namespace quarl::socks {

namespace asio = boost::asio;

namespace {

void ClearDeadline(net::Conn& c) { (void)c.SetDeadline(net::Deadline{}); }
void StartDeadline(net::Conn& c) {
  (void)c.SetDeadline(net::Clock::now() + inbound::HandshakeTimeout());
}

}  // namespace

asio::awaitable<void> HandleSocks(net::ConnPtr c, constant::TunnelPtr tunnel,
                                  auth::AuthStorePtr store, inbound::Additions additions) {
  auto bc = net::NewBufferedConn(c);
  StartDeadline(*bc);
  auto head = co_await bc->Peek(1);
  if (head.bytes.empty()) {
    log::Debugln("[SOCKS] {} sent no request", c->RemoteAddr().String());
    (void)bc->Close();
    co_return;
  }
  net::ConnPtr conn = bc;
  switch (head.bytes[0]) {
    case 4:
      co_await HandleSocks4(conn, tunnel, store, std::move(additions));
      break;
    case 5:
      co_await HandleSocks5(conn, tunnel, store, std::move(additions));
      break;
    default:
      log::Debugln("[SOCKS] {} is no SOCKS client", c->RemoteAddr().String());
      (void)bc->Close();
  }
}

asio::awaitable<void> HandleSocks4(net::ConnPtr c, constant::TunnelPtr tunnel,
                                   auth::AuthStorePtr store, inbound::Additions additions) {
  auto a = store ? store->Authenticator() : nullptr;
  StartDeadline(*c);
  auto r = co_await socks4::ServerHandshake(*c, a);
  if (!r) {
    log::Debugln("[SOCKS4] handshake from {} failed: {}", c->RemoteAddr().String(),
                 r.error().Message());
    (void)c->Close();
    co_return;
  }
  auto target = socks5::ParseAddr(r->addr);
  if (!target) {
    log::Debugln("[SOCKS4] unusable destination from {}", c->RemoteAddr().String());
    (void)c->Close();
    co_return;
  }
  ClearDeadline(*c);
  additions.push_back(inbound::WithInUser(r->user));
  auto m = inbound::NewSocket(*target, *c, constant::Type::kSocks4, additions);
  tunnel->HandleTCPConn(c, m);
}

asio::awaitable<void> HandleSocks5(net::ConnPtr c, constant::TunnelPtr tunnel,
                                   auth::AuthStorePtr store, inbound::Additions additions) {
  auto a = store ? store->Authenticator() : nullptr;
  socks5::Authenticator check;
  if (a) check = [a](std::string_view u, std::string_view p) { return a->Verify(u, p); };
  StartDeadline(*c);
  auto r = co_await socks5::ServerHandshake(*c, check);
  if (!r) {
    log::Debugln("[SOCKS5] handshake from {} failed: {}", c->RemoteAddr().String(),
                 r.error().Message());
    (void)c->Close();
    co_return;
  }
  ClearDeadline(*c);
  if (r->command == socks5::kCmdUDPAssociate) {
    // The association lives as long as this stream; its bytes mean nothing.
    std::array<uint8_t, 512> sink;
    for (;;) {
      auto n = co_await c->Read(sink);
      if (!n) break;
    }
    (void)c->Close();
    co_return;
  }
  additions.push_back(inbound::WithInUser(r->user));
  if (auto dest = r->target.Socksaddr(); dest && handler::IsMuxDestination(dest->fqdn)) {
    net::Socksaddr mux_dest = std::move(*dest);
    co_await handler::ServeMux(std::move(tunnel), constant::Type::kSocks5, std::move(additions),
                               std::move(c), std::move(mux_dest));
    co_return;
  }
  auto m = inbound::NewSocket(r->target, *c, constant::Type::kSocks5, additions);
  tunnel->HandleTCPConn(c, m);
}

Result<listener::ProxyListenerPtr> NewWithConfig(const listener::AuthServer& settings,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions,
                                                 asio::any_io_executor ex) {
  return listener::ProxyListener::Open(settings, std::move(tunnel), std::move(additions),
                                       "DEFAULT-SOCKS", HandleSocks, std::move(ex));
}

// ---- UDP relay ----

namespace {

class Packet final : public listener::ReplyPacket {
 public:
  using ReplyPacket::ReplyPacket;
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> data,
                                            net::Socksaddr from) override {
    auto addr = socks5::ParseAddrToSocksAddr(from);
    if (!addr) co_return Unexpected(Error("address is invalid"));
    auto pkt = socks5::EncodeUDPPacket(*addr, data);
    if (!pkt) co_return Unexpected(pkt.error());
    auto w = co_await pc_->WriteTo(*pkt, client_);
    if (!w) co_return Unexpected(w.error());
    co_return pkt->size();
  }
};

}  // namespace

Result<UDPListenerPtr> NewUDP(std::string addr, constant::TunnelPtr tunnel,
                              inbound::Additions additions, asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-SOCKS"), inbound::WithSpecialRules("")};
  }
  auto pc = inbound::ListenPacketContext(ex, "udp", addr);
  if (!pc) return Unexpected(pc.error());
  if (auto e = sockopt::UDPReuseaddr(pc->get()); !e) {
    log::Warnln("Failed to Reuse UDP Address: {}", e.error().Message());
  }
  return UDPListener::Start(
      *pc, std::move(addr), ex,
      [tunnel = std::move(tunnel), additions = std::move(additions)](
          const net::EnhancePacketConnPtr& conn, net::WaitReadResult r) {
        auto dec = socks5::DecodeUDPPacket(r.data);
        if (!dec) {
          if (r.put) r.put();
          return;
        }
        auto pkt = std::make_shared<Packet>(conn, r.from, dec->payload, std::move(r.put));
        auto m = inbound::NewPacket(dec->addr, *pkt, constant::Type::kSocks5, additions);
        tunnel->HandleUDPPacket(pkt, m);
      });
}

}  // namespace quarl::socks
