#include "proxycore/adapter/outbound/smux.h"

#include "proxycore/common/net/packet.h"
#include "proxycore/component/proxydialer/proxydialer.h"

namespace quarl::outbound {

Smux::Smux(std::shared_ptr<ProxyAdapter> adapter, mux::ClientPtr client, bool only_tcp)
    : adapter_(std::move(adapter)), client_(std::move(client)), only_tcp_(only_tcp) {}

Result<std::shared_ptr<Smux>> NewSmux(const SmuxOption& option,
                                      std::shared_ptr<ProxyAdapter> adapter) {
  auto dialer = proxydialer::NewToolkitDialer(proxydialer::New(adapter, option.Statistic));
  mux::ClientOptions opt;
  opt.dial = [dialer](ContextPtr ctx,
                      net::Socksaddr dest) -> asio::awaitable<Result<net::ConnPtr>> {
    co_return co_await dialer->DialContext(std::move(ctx), "tcp", std::move(dest));
  };
  opt.protocol = option.Protocol;
  opt.max_connections = option.MaxConnections;
  opt.min_streams = option.MinStreams;
  opt.max_streams = option.MaxStreams;
  opt.padding = option.Padding;
  opt.brutal.enabled = option.BrutalOpts.Enabled;
  opt.brutal.send_bps = StringToBps(option.BrutalOpts.Up);
  opt.brutal.receive_bps = StringToBps(option.BrutalOpts.Down);
  auto client = mux::NewClient(std::move(opt));
  if (!client) return Unexpected(client.error());
  return std::make_shared<Smux>(std::move(adapter), std::move(*client), option.OnlyTcp);
}

asio::awaitable<Result<constant::ConnPtr>> Smux::DialContext(ContextPtr ctx,
                                                             constant::MetadataPtr m) {
  auto dest = net::Socksaddr::Parse(netip::JoinHostPort(m->String(), std::to_string(m->DstPort)));
  if (!dest) co_return Unexpected(Errorf("invalid destination {}", m->String()));
  auto c = co_await client_->DialContext(std::move(ctx), std::move(*dest));
  if (!c) co_return Unexpected(c.error());
  co_return NewConn(std::move(*c), *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Smux::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  if (only_tcp_) co_return co_await adapter_->ListenPacketContext(std::move(ctx), std::move(m));
  if (auto r = co_await adapter_->ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto ap = m->UDPAddr();
  if (!ap) co_return Unexpected(Error("invalid destination"));
  auto pc = co_await client_->ListenPacket(std::move(ctx), net::Socksaddr::FromAddrPort(*ap));
  if (!pc) co_return Unexpected(pc.error());
  if (!*pc) co_return Unexpected(Error("packetConn is nil"));
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(*pc)), *this);
}

bool Smux::SupportUDP() const { return only_tcp_ ? adapter_->SupportUDP() : true; }
bool Smux::SupportUOT() const { return only_tcp_ ? adapter_->SupportUOT() : true; }

constant::ProxyInfo Smux::ProxyInfo() const {
  auto info = adapter_->ProxyInfo();
  info.SMUX = true;
  return info;
}

Result<void> Smux::Close() {
  client_->Reset();
  return adapter_->Close();
}

}  // namespace quarl::outbound
