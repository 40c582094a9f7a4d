#include "proxycore/component/resolver/resolver.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "proxycore/component/resolver/hosts.h"
#include "proxycore/component/resolver/system_resolver.h"
#include "proxycore/log/log.h"

namespace quarl::resolver {

namespace {

namespace asio = boost::asio;
using Addrs = std::vector<netip::Addr>;

std::mutex g_mu;
ResolverPtr g_proxy_server_resolver;
std::atomic<bool> g_disable_ipv6{false};
std::atomic<bool> g_ip4p{false};

class SystemResolverImpl final : public Resolver {
 public:
  bool Invalid() const override { return true; }
  asio::awaitable<Result<Addrs>> LookupIP(ContextPtr ctx, std::string host) override {
    return SystemLookup(std::move(ctx), std::move(host), AF_UNSPEC);
  }
  asio::awaitable<Result<Addrs>> LookupIPv4(ContextPtr ctx, std::string host) override {
    return SystemLookup(std::move(ctx), std::move(host), AF_INET);
  }
  asio::awaitable<Result<Addrs>> LookupIPv6(ContextPtr ctx, std::string host) override {
    return SystemLookup(std::move(ctx), std::move(host), AF_INET6);
  }
};

bool Usable(const ResolverPtr& r) { return r && r->Invalid(); }

// The static table's addresses for `host`, all of them or of one family.
Addrs FromHosts(const std::string& host, int family) {
  Addrs out;
  auto hosts = DefaultHosts();
  if (!hosts) return out;
  auto [entry, matched] = hosts->Search(host, false);
  if (!matched || !entry) return out;
  for (const auto& raw : entry->IPs) {
    netip::Addr a = raw.Unmap();
    if (family == AF_INET && !a.Is4()) continue;
    if (family == AF_INET6 && !a.Is6()) continue;
    out.push_back(a);
  }
  return out;
}

}  // namespace

ResolverPtr ProxyServerResolver() {
  std::lock_guard lk(g_mu);
  return g_proxy_server_resolver;
}

void SetProxyServerResolver(ResolverPtr r) {
  std::lock_guard lk(g_mu);
  g_proxy_server_resolver = std::move(r);
}

bool DisableIPv6() { return g_disable_ipv6.load(); }
void SetDisableIPv6(bool disabled) { g_disable_ipv6.store(disabled); }
bool IP4PEnabled() { return g_ip4p.load(); }
void SetIP4PEnabled(bool on) { g_ip4p.store(on); }

ResolverPtr SystemResolver() {
  static ResolverPtr r = std::make_shared<SystemResolverImpl>();
  return r;
}

asio::awaitable<Result<Addrs>> LookupIPv4WithResolver(ContextPtr ctx, std::string host,
                                                      ResolverPtr r) {
  if (auto ips = FromHosts(host, AF_INET); !ips.empty()) co_return ips;
  if (auto ip = netip::Addr::Parse(host)) {
    netip::Addr a = ip->Unmap();
    if (!a.Is4()) co_return Unexpected(ErrIPVersion);
    co_return Addrs{a};
  }
  if (Usable(r)) co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
  co_return co_await SystemResolver()->LookupIPv4(std::move(ctx), std::move(host));
}

asio::awaitable<Result<Addrs>> LookupIPv6WithResolver(ContextPtr ctx, std::string host,
                                                      ResolverPtr r) {
  if (DisableIPv6()) co_return Unexpected(ErrIPv6Disabled);
  if (auto ips = FromHosts(host, AF_INET6); !ips.empty()) co_return ips;
  if (auto ip = netip::Addr::Parse(host)) {
    if (ip->Unmap().Is4()) co_return Unexpected(ErrIPVersion);
    co_return Addrs{*ip};
  }
  if (Usable(r)) co_return co_await r->LookupIPv6(std::move(ctx), std::move(host));
  co_return co_await SystemResolver()->LookupIPv6(std::move(ctx), std::move(host));
}

asio::awaitable<Result<Addrs>> LookupIPWithResolver(ContextPtr ctx, std::string host,
                                                    ResolverPtr r) {
  if (auto ips = FromHosts(host, AF_UNSPEC); !ips.empty()) co_return ips;
  if (Usable(r)) {
    if (DisableIPv6()) co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
    co_return co_await r->LookupIP(std::move(ctx), std::move(host));
  }
  if (DisableIPv6()) co_return co_await LookupIPv4WithResolver(ctx, host, r);
  if (auto ip = netip::Addr::Parse(host)) co_return Addrs{ip->Unmap()};
  co_return co_await SystemResolver()->LookupIP(std::move(ctx), std::move(host));
}

std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& ip, std::string port) {
  if (!IP4PEnabled() || !ip.Is6() || ip.Is4In6()) return {ip, std::move(port)};
  auto b = ip.As16();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0 || b[3] != 0) return {ip, std::move(port)};
  netip::Addr v4 = netip::Addr::From4({b[12], b[13], b[14], b[15]});
  std::string p = std::to_string((unsigned(b[10]) << 8) | b[11]);
  log::Debugln("Convert IP4P address {} to {}", ip.String(), netip::JoinHostPort(v4.String(), p));
  return {v4, p};
}

}  // namespace quarl::resolver
