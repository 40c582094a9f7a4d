#include "proxycore/tunnel/dnsdialer/dnsdialer.h"

#include "proxycore/component/resolver/resolver.h"
#include "proxycore/common/net/bind.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/component/dialer/dialer.h"
#include "proxycore/tunnel/statistic/statistic.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::tunnel {

namespace {

// The way out of one call: an adapter (with the rule that chose it), or none
// and possibly an interface to bind to.
struct Way {
  constant::ProxyAdapterPtr adapter;
  constant::RulePtr rule;
  std::string iface;
};

asio::awaitable<Result<void>> ResolveDst(ContextPtr ctx, constant::Metadata& m,
                                         resolver::ResolverPtr r) {
  if (m.DstIP.IsValid()) co_return Result<void>{};
  auto ips = co_await resolver::LookupIPWithResolver(std::move(ctx), m.Host, std::move(r));
  if (!ips) co_return Unexpected(ips.error());
  if (ips->empty()) co_return Unexpected(resolver::ErrCouldNotFindIP);
  m.DstIP = ips->front().Unmap();
  co_return Result<void>{};
}

asio::awaitable<Result<Way>> Choose(ContextPtr ctx, constant::MetadataPtr m,
                                    constant::ProxyAdapterPtr adapter, std::string name,
                                    resolver::ResolverPtr r) {
  if (adapter) co_return Way{std::move(adapter), nullptr, ""};
  if (name == "RULES") {
    if (auto res = co_await ResolveDst(ctx, *m, r); !res) co_return Unexpected(res.error());
    auto choice = co_await ResolveMetadata(m);
    if (!choice) co_return Unexpected(choice.error());
    co_return Way{choice->proxy, choice->rule, ""};
  }
  auto table = Proxies();
  if (auto it = table->find(name); it != table->end()) {
    m->SpecialProxy = name;
    co_return Way{it->second, nullptr, ""};
  }
  co_return Way{nullptr, nullptr, std::move(name)};
}

std::vector<dialer::Option> Options(const Way& way, resolver::ResolverPtr r) {
  std::vector<dialer::Option> opts;
  if (!way.iface.empty()) opts.push_back(dialer::WithInterface(way.iface));
  if (r) opts.push_back(dialer::WithResolver(std::move(r)));
  return opts;
}

Error NoUDP(const constant::ProxyAdapter& a) {
  return Errorf("proxy adapter [{}] UDP is not supported", a.Name());
}

asio::awaitable<Result<constant::PacketConnPtr>> ListenThrough(ContextPtr ctx,
                                                               constant::MetadataPtr m,
                                                               Way way) {
  if (!way.adapter->SupportUDP()) co_return Unexpected(NoUDP(*way.adapter));
  auto pc = co_await way.adapter->ListenPacketContext(ctx, m);
  if (!pc) {
    LogMetadataErr(*m, way.rule, *way.adapter, pc.error());
    co_return Unexpected(pc.error());
  }
  LogMetadata(*m, way.rule, **pc);
  co_return statistic::NewUDPTracker(*pc, Manager(), m, way.rule, 0, 0, false);
}

constant::MetadataPtr NewMetadata(constant::NetWork net) {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::kInner;
  m->NetWork = net;
  return m;
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> DNSDialer::DialContext(ContextPtr ctx, std::string network,
                                                             std::string address) {
  bool stream = network.find("tcp") != std::string::npos;
  auto m = NewMetadata(stream ? constant::NetWork::kTCP : constant::NetWork::kUDP);
  if (auto r = m->SetRemoteAddress(address); !r) co_return Unexpected(r.error());
  if (!stream) {
    if (auto r = co_await ResolveDst(ctx, *m, r_); !r) co_return Unexpected(r.error());
  }
  Way way;
  if (proxy_adapter_ || !proxy_name_.empty()) {
    auto w = co_await Choose(ctx, m, proxy_adapter_, proxy_name_, r_);
    if (!w) co_return Unexpected(w.error());
    way = std::move(*w);
  }

  if (!stream) {
    if (way.adapter) {
      auto pc = co_await ListenThrough(ctx, m, way);
      if (!pc) co_return Unexpected(pc.error());
      auto to = net::Socksaddr::FromAddrPort(m->AddrPort());
      co_return net::NewBindPacketConn(net::NewEnhancePacketConn(*pc), to);
    }
    auto to = netip::JoinHostPort(m->DstIP.Unmap().String(), std::to_string(m->DstPort));
    co_return co_await dialer::DialContext(ctx, network, to, Options(way, nullptr));
  }

  if (way.adapter) {
    if (way.adapter->IsL3Protocol(*m)) {
      if (auto r = co_await ResolveDst(ctx, *m, r_); !r) co_return Unexpected(r.error());
      m->Host.clear();
    }
    auto c = co_await way.adapter->DialContext(ctx, m);
    if (!c) {
      LogMetadataErr(*m, way.rule, *way.adapter, c.error());
      co_return Unexpected(c.error());
    }
    LogMetadata(*m, way.rule, **c);
    co_return net::ConnPtr(statistic::NewTCPTracker(*c, Manager(), m, way.rule, 0, 0, false));
  }
  co_return co_await dialer::DialContext(ctx, network, address, Options(way, r_));
}

asio::awaitable<Result<net::PacketConnPtr>> DNSDialer::ListenPacket(ContextPtr ctx,
                                                                    std::string network,
                                                                    std::string address) {
  auto m = NewMetadata(constant::NetWork::kUDP);
  if (auto r = m->SetRemoteAddress(address); !r) co_return Unexpected(r.error());
  if (auto r = co_await ResolveDst(ctx, *m, r_); !r) co_return Unexpected(r.error());
  auto w = co_await Choose(ctx, m, proxy_adapter_, proxy_name_, r_);
  if (!w) co_return Unexpected(w.error());
  if (w->adapter) {
    auto pc = co_await ListenThrough(ctx, m, *w);
    if (!pc) co_return Unexpected(pc.error());
    co_return net::PacketConnPtr(*pc);
  }
  netip::AddrPort remote(m->DstIP.Unmap(), m->DstPort);
  co_return co_await dialer::ListenPacket(ctx, network, "", remote, Options(*w, nullptr));
}

asio::awaitable<Result<net::PacketConnPtr>> DNSDialer::ListenPacket(ContextPtr ctx,
                                                                    std::string network,
                                                                    std::string,
                                                                    netip::AddrPort remote) {
  auto to = netip::JoinHostPort(remote.addr().Unmap().String(), std::to_string(remote.port()));
  co_return co_await ListenPacket(std::move(ctx), std::move(network), std::move(to));
}

DNSDialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
                          std::string proxy_name) {
  return std::make_shared<DNSDialer>(std::move(r), std::move(proxy_adapter),
                                     std::move(proxy_name));
}

}  // namespace quarl::tunnel
