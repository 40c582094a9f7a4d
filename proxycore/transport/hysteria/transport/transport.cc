#include "proxycore/transport/hysteria/transport/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/transport/hysteria/conns/udp/obfs_conn.h"
#include "proxycore/transport/hysteria/conns/wechat/wechat.h"
#include "proxycore/transport/hysteria/utils/utils.h"
#include "proxycore/transport/hysteria2/common.h"

namespace quarl::hysteria {

asio::awaitable<Result<net::PacketConnPtr>> NewPacketConn(const DialParams& p, netip::AddrPort server,
                                                          PacketDialer dialer, net::Socksaddr* dial_to) {
  *dial_to = net::Socksaddr::FromAddrPort(server);
  if (p.protocol == "faketcp") co_return Unexpected(ErrFakeTCP);
  if (p.protocol == "wechat-video") {
    auto pc = co_await dialer.ListenPacket(server);
    if (!pc) co_return Unexpected(pc.error());
    co_return NewObfsWeChatUDPConn(*pc, p.obfs);
  }
  if (!p.protocol.empty() && p.protocol != "udp") co_return Unexpected(Errorf("unsupported protocol: {}", p.protocol));
  if (p.ports.empty()) {
    auto pc = co_await dialer.ListenPacket(server);
    if (!pc) co_return Unexpected(pc.error());
    if (!p.obfs) co_return *pc;
    co_return NewObfsUDPConn(*pc, p.obfs);
  }
  auto ports = ParsePorts(p.ports);
  if (!ports) co_return Unexpected(ports.error());
  if (p.hop_interval.count() <= 0) co_return Unexpected(Error("hop interval must be positive"));
  hysteria2::HopOptions h;
  h.server = server.addr();
  h.ports = *ports;
  h.interval = p.hop_interval;
  h.open = [listen = dialer.ListenPacket, server, o = p.obfs]() -> asio::awaitable<Result<net::PacketConnPtr>> {
    auto pc = co_await listen(server);
    if (!pc) co_return Unexpected(pc.error());
    if (!o) co_return *pc;
    co_return NewObfsUDPConn(*pc, o);
  };
  auto hc = co_await hysteria2::NewHopConn(std::move(h));
  if (!hc) co_return Unexpected(hc.error());
  *dial_to = (*hc)->Dialed();
  co_return *hc;
}

asio::awaitable<Result<quic::QuicConnPtr>> QUICDial(DialParams p, PacketDialer dialer) {
  auto server = co_await dialer.RemoteAddr(p.server);
  if (!server) co_return Unexpected(server.error());
  net::Socksaddr to;
  auto pc = co_await NewPacketConn(p, *server, dialer, &to);
  if (!pc) co_return Unexpected(pc.error());
  // Room for what the packet layer adds to every datagram.
  size_t extra = p.obfs ? p.obfs->Overhead() : 0;
  if (p.protocol == "wechat-video") extra += kWeChatHeaderSize;
  p.quic.transport.max_udp_payload -= extra;
  p.quic.transport.initial_packet_size = static_cast<uint16_t>(p.quic.transport.initial_packet_size - extra);
  // The connection runs on its packet connection's executor.
  auto dial = quic::Dial(*pc, to, std::move(p.quic));
  auto q = co_await asio::co_spawn((*pc)->GetExecutor(), std::move(dial), asio::use_awaitable);
  if (!q) {
    (void)(*pc)->Close();
    co_return Unexpected(q.error());
  }
  co_return *q;
}

}  // namespace quarl::hysteria
