#include "proxycore/listener/tunnel/tunnel.h"

#include "proxycore/listener/config/config.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::tunnel {

namespace asio = boost::asio;

namespace {

class Packet final : public listener::ReplyPacket {
 public:
  using ReplyPacket::ReplyPacket;
  // Replies always go to the client, from the forward's own socket.
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> data,
                                            net::Socksaddr) override {
    co_return co_await pc_->WriteTo(data, client_);
  }
};

Result<socks5::Addr> ParseTarget(const std::string& target) {
  auto t = socks5::ParseAddr(target);
  if (!t) return Unexpected(Errorf("invalid target address {}", target));
  return *t;
}

}  // namespace

Result<ListenerPtr> New(std::string addr, std::string target, std::string proxy,
                        constant::TunnelPtr tunnel, inbound::Additions additions,
                        asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  auto l = inbound::ListenContext(ex, "tcp", addr, /*plain=*/false, /*spread=*/true,
                                  /*keep_alive=*/true);
  if (!l) return Unexpected(l.error());
  auto t = ParseTarget(target);
  if (!t) {
    (void)(*l)->Close();
    return Unexpected(t.error());
  }
  if (!proxy.empty()) additions.insert(additions.begin(), inbound::WithSpecialProxy(proxy));
  return Listener::Start(*l, std::move(addr),
                         [target = *t, tunnel, additions](net::ConnPtr c) {
                           inbound::ApplyAcceptedKeepAlive(c.get());
                           auto m = inbound::NewSocket(target, *c, constant::Type::kTunnel,
                                                       additions);
                           tunnel->HandleTCPConn(c, m);
                         });
}

Result<PacketConnPtr> NewUDP(std::string addr, std::string target, std::string proxy,
                             constant::TunnelPtr tunnel, inbound::Additions additions,
                             asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  auto pc = inbound::ListenPacketContext(ex, "udp", addr);
  if (!pc) return Unexpected(pc.error());
  auto t = ParseTarget(target);
  if (!t) {
    (void)(*pc)->Close();
    return Unexpected(t.error());
  }
  if (!proxy.empty()) additions.insert(additions.begin(), inbound::WithSpecialProxy(proxy));
  return PacketConn::Start(
      *pc, std::move(addr), ex,
      [target = std::move(*t), tunnel = std::move(tunnel), additions = std::move(additions)](
          const net::EnhancePacketConnPtr& conn, net::WaitReadResult r) {
        auto pkt = std::make_shared<Packet>(conn, r.from, r.data, std::move(r.put));
        auto m = inbound::NewPacket(target, *pkt, constant::Type::kTunnel, additions);
        tunnel->HandleUDPPacket(pkt, m);
      });
}

}  // namespace quarl::tunnel
