// The core's DNS resolver: an answer cache that keeps serving expired answers
// (TTL 1) while it refreshes them, one upstream exchange per question at a
// time, per-domain upstreams by nameserver policy, and the fallback decision
// for address questions. On top: address lookups and the ECH lookup.
//
//   dns::Config cfg;
//   cfg.NameServer = *dns::ParseNameServers({"tls://192.0.2.1"}, false);
//   auto rs = dns::NewResolver(cfg);            // main, proxy-server, direct
//   auto reply = co_await rs.Main->ExchangeContext(ctx, dns::NewQuery("example.com.", 1));
//   auto ips = co_await rs.Main->LookupIP(ctx, "example.com");
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "proxycore/component/resolver/resolver.h"
#include "proxycore/dns/cache.h"
#include "proxycore/dns/client.h"

namespace quarl::dns {

inline const Error ErrNoQuestion = Error::Sentinel("should have one question at least");
inline const Error ErrCouldNotFindIP = resolver::ErrCouldNotFindIP;
inline const Error ErrNoECH = Error::Sentinel("no ECH config found in DNS records");

using DomainMatcherFn = std::function<bool(std::string_view domain)>;
using IpMatcherFn = std::function<bool(const netip::Addr& ip)>;

struct Policy {
  std::string Domain;       // a domain-trie pattern, unless Matcher is set
  DomainMatcherFn Matcher;  // GeoSite, rule set, ...
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  std::vector<dns::NameServer> DefaultNameserver;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;  // ms; 0 means 100
  std::vector<IpMatcherFn> FallbackIPFilter;
  std::vector<DomainMatcherFn> FallbackDomainFilter;
  std::vector<dns::Policy> NameServerPolicy;
  std::string CacheAlgorithm;
  size_t CacheMaxSize = 0;
};

// Which clients answer a domain; empty when the policy does not apply.
class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  virtual std::vector<ClientPtr> Match(std::string_view domain) const = 0;
};
using PolicyPtr = std::shared_ptr<const dnsPolicy>;

class Resolver;
using DNSResolverPtr = std::shared_ptr<Resolver>;

class Resolver final : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  // The parts of a resolver; NewResolver fills them from a Config, tests
  // directly with scripted clients.
  struct Parts {
    bool ipv6 = false;
    std::chrono::milliseconds ipv6Timeout{0};
    std::vector<ClientPtr> main;
    std::vector<ClientPtr> fallback;
    std::vector<DomainMatcherFn> fallbackDomainFilters;
    std::vector<IpMatcherFn> fallbackIPFilters;
    std::vector<PolicyPtr> policy;
    DNSResolverPtr defaultResolver;
    std::string cacheAlgorithm;
    size_t cacheSize = 0;
  };
  explicit Resolver(Parts p);

  asio::awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, Msg m);
  bool Invalid() const override { return !p_.main.empty(); }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIP(ContextPtr ctx,
                                                             std::string host) override;
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv4(ContextPtr ctx,
                                                               std::string host) override;
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv6(ContextPtr ctx,
                                                               std::string host) override;
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPPrimaryIPv4(ContextPtr ctx,
                                                                        std::string host);
  asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr ctx, std::string host);
  void ClearCache();
  void ResetConnection();
  bool IPv6() const { return p_.ipv6; }
  const Parts& parts() const { return p_; }
  dnsCache& cache() { return *cache_; }

 private:
  struct Call;
  asio::awaitable<Result<Msg>> exchangeWithoutCache(ContextPtr ctx, Msg m);
  std::shared_ptr<Call> startWork(asio::any_io_executor ex, const std::string& key, const Msg& m,
                                  int attempt);
  asio::awaitable<Result<BatchResult>> ipExchange(ContextPtr ctx, const Msg& m);
  std::vector<ClientPtr> matchPolicy(const Msg& m) const;
  bool shouldOnlyQueryFallback(const Msg& m) const;
  asio::awaitable<Result<std::vector<netip::Addr>>> lookupIP(ContextPtr ctx, std::string host,
                                                             uint16_t type);
  void refresh(asio::any_io_executor ex, const Msg& m);

  Parts p_;
  std::unique_ptr<dnsCache> cache_;
  std::mutex group_mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> group_;
};

struct Resolvers {
  DNSResolverPtr Main, Proxy, Direct;
};

Resolvers NewResolver(const Config& cfg);

// The front's view of one configuration's resolvers: ClearCache and
// ResetConnection reach all three, everything else the main one.
class ResolversFront final : public resolver::Resolver {
 public:
  explicit ResolversFront(Resolvers rs) : rs_(std::move(rs)) {}
  bool Invalid() const override { return rs_.Main && rs_.Main->Invalid(); }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIP(ContextPtr ctx,
                                                             std::string host) override {
    return rs_.Main->LookupIP(std::move(ctx), std::move(host));
  }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv4(ContextPtr ctx,
                                                               std::string host) override {
    return rs_.Main->LookupIPv4(std::move(ctx), std::move(host));
  }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv6(ContextPtr ctx,
                                                               std::string host) override {
    return rs_.Main->LookupIPv6(std::move(ctx), std::move(host));
  }
  void ClearCache();
  void ResetConnection();
  const Resolvers& resolvers() const { return rs_; }

 private:
  Resolvers rs_;
};

// A resolver over the system's nameservers with two public resolvers as the
// last resort, made once.
DNSResolverPtr SystemDNSResolver();

}  // namespace quarl::dns
