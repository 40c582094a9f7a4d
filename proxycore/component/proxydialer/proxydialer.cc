#include "proxycore/component/proxydialer/proxydialer.h"

#include <atomic>
#include <mutex>

#include "proxycore/common/net/bind.h"
#include "proxycore/common/net/packet.h"

namespace quarl::proxydialer {

namespace {

std::mutex g_mu;
std::shared_ptr<const ProxyTable> g_table;
std::shared_ptr<TrackerFactory> g_trackers;

std::shared_ptr<TrackerFactory> Trackers() {
  std::lock_guard lk(g_mu);
  return g_trackers;
}

class ProxyDialer final : public constant::Dialer {
 public:
  ProxyDialer(constant::ProxyAdapterPtr proxy, bool statistic)
      : proxy_(std::move(proxy)), statistic_(statistic) {}

  asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                    std::string address) override {
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::kInner;
    if (auto r = m->SetRemoteAddress(address); !r) co_return Unexpected(r.error());
    if (network.find("udp") != std::string::npos) {
      m->NetWork = constant::NetWork::kUDP;
      auto pc = co_await ListenWith(ctx, m);
      if (!pc) co_return Unexpected(pc.error());
      if (!m->Resolved()) {
        if (auto r = co_await (*pc)->ResolveUDP(ctx, m); !r) {
          (void)(*pc)->Close();
          co_return Unexpected(r.error());
        }
      }
      auto ap = m->UDPAddr();
      net::Socksaddr remote = ap ? net::Socksaddr::FromAddrPort(*ap) : net::Socksaddr{};
      co_return net::NewBindPacketConn(*pc, remote);
    }
    auto c = co_await proxy_->DialContext(ctx, m);
    if (!c) co_return Unexpected(c.error());
    if (statistic_) {
      if (auto t = Trackers()) co_return t->NewTCPTracker(*c, m);
    }
    co_return net::ConnPtr(*c);
  }

  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string,
                                                           std::string,
                                                           netip::AddrPort remote) override {
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::kInner;
    m->DstIP = remote.addr();
    m->DstPort = remote.port();
    auto pc = co_await ListenWith(ctx, m);
    if (!pc) co_return Unexpected(pc.error());
    co_return net::PacketConnPtr(*pc);
  }

 private:
  asio::awaitable<Result<constant::PacketConnPtr>> ListenWith(ContextPtr ctx,
                                                              constant::MetadataPtr m) {
    m->NetWork = constant::NetWork::kUDP;
    auto pc = co_await proxy_->ListenPacketContext(ctx, m);
    if (!pc) co_return Unexpected(pc.error());
    if (statistic_) {
      if (auto t = Trackers()) co_return t->NewUDPTracker(*pc, m);
    }
    co_return *pc;
  }

  constant::ProxyAdapterPtr proxy_;
  bool statistic_;
};

class ByNameDialer final : public constant::Dialer {
 public:
  explicit ByNameDialer(std::string name) : name_(std::move(name)) {}

  asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                    std::string address) override {
    auto d = Resolve();
    if (!d) co_return Unexpected(d.error());
    co_return co_await (*d)->DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network,
                                                           std::string address,
                                                           netip::AddrPort remote) override {
    auto d = Resolve();
    if (!d) co_return Unexpected(d.error());
    co_return co_await (*d)->ListenPacket(std::move(ctx), std::move(network), std::move(address),
                                          remote);
  }

 private:
  Result<DialerPtr> Resolve() const {
    auto p = LookupProxy(name_);
    if (!p) return Unexpected(Errorf("proxyName[{}] not found", name_));
    return New(p, true);
  }
  std::string name_;
};

class ToolkitForm final : public ToolkitDialer {
 public:
  explicit ToolkitForm(DialerPtr d) : d_(std::move(d)) {}
  asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                    net::Socksaddr destination) override {
    return d_->DialContext(std::move(ctx), std::move(network), destination.String());
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                           net::Socksaddr destination) override {
    // A name gives a remote without an address; the dialer picks freely then.
    return d_->ListenPacket(std::move(ctx), "udp", "",
                            netip::AddrPort(destination.addr, destination.port));
  }

 private:
  DialerPtr d_;
};

}  // namespace

void UpdateProxies(std::shared_ptr<const ProxyTable> table) {
  std::lock_guard lk(g_mu);
  g_table = std::move(table);
}

constant::ProxyPtr LookupProxy(std::string_view name) {
  std::shared_ptr<const ProxyTable> t;
  {
    std::lock_guard lk(g_mu);
    t = g_table;
  }
  if (!t) return nullptr;
  auto it = t->find(name);
  return it == t->end() ? nullptr : it->second;
}

void SetTrackerFactory(std::shared_ptr<TrackerFactory> factory) {
  std::lock_guard lk(g_mu);
  g_trackers = std::move(factory);
}

DialerPtr NewByName(std::string proxy_name) {
  return std::make_shared<ByNameDialer>(std::move(proxy_name));
}

DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic) {
  return std::make_shared<ProxyDialer>(std::move(proxy), statistic);
}

ToolkitDialerPtr NewToolkitDialer(DialerPtr dialer) {
  return std::make_shared<ToolkitForm>(std::move(dialer));
}

asio::awaitable<Result<net::ConnPtr>> SlowDownToolkitDialer::DialContext(
    ContextPtr ctx, std::string network, net::Socksaddr destination) {
  co_return co_await slowdown::Do<net::ConnPtr>(
      *slowdown_, ctx, [&]() { return dialer_->DialContext(ctx, network, destination); });
}

asio::awaitable<Result<net::PacketConnPtr>> SlowDownToolkitDialer::ListenPacket(
    ContextPtr ctx, net::Socksaddr destination) {
  co_return co_await slowdown::Do<net::PacketConnPtr>(
      *slowdown_, ctx, [&]() { return dialer_->ListenPacket(ctx, destination); });
}

}  // namespace quarl::proxydialer
