// Answering the system's DNS queries: the enhancer (fake-IP pools, filter and
// the address-to-name mapping), the handler chain (hosts, fake IP, mapping,
// resolver), the service over it, and the UDP/TCP server on the listen
// address.
//
//   auto enh = std::make_shared<dns::ResolverEnhancer>(false, constant::DNSMode::kFakeIP,
//                                                      pool, nullptr, nullptr, 1, true);
//   auto svc = std::make_shared<dns::Service>(dns::newHandler(resolver, enh));
//   dns::ReCreateServer("127.0.0.1:1053", svc);
//   auto host = enh->FindHostByIP(ip);   // fake or mapped address back to its name
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "proxycore/common/lru/lru.h"
#include "proxycore/component/fakeip/pool.h"
#include "proxycore/constant/metadata.h"
#include "proxycore/dns/resolver.h"

namespace quarl::dns {

inline const Error ErrNoQuestionRequired = Error::Sentinel("at least one question is required");

class ResolverEnhancer {
 public:
  ResolverEnhancer(bool ipv6, constant::DNSMode mode, std::shared_ptr<fakeip::Pool> pool,
                   std::shared_ptr<fakeip::Pool> pool6,
                   std::shared_ptr<const fakeip::Skipper> skipper, int fake_ttl, bool use_hosts);

  bool FakeIPEnabled() const { return mode_ == constant::DNSMode::kFakeIP; }
  bool MappingEnabled() const {
    return mode_ == constant::DNSMode::kFakeIP || mode_ == constant::DNSMode::kMapping;
  }
  bool IsFakeIP(const netip::Addr& ip) const;
  bool IsExistFakeIP(const netip::Addr& ip) const;
  bool IsFakeBroadcastIP(const netip::Addr& ip) const;
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const;
  void InsertHostByIP(const netip::Addr& ip, const std::string& host);
  Result<void> FlushFakeIP();
  void StoreFakePoolState();
  void PatchFrom(ResolverEnhancer& previous);

  constant::DNSMode mode() const { return mode_; }
  bool useHosts() const { return use_hosts_; }
  uint32_t fakeIPTTL() const { return fake_ttl_; }
  fakeip::Pool* pool() const { return pool_.get(); }
  fakeip::Pool* pool6() const { return pool6_.get(); }
  const fakeip::Skipper* skipper() const { return skipper_.get(); }
  using Mapping = lru::LruCache<netip::Addr, std::string>;
  Mapping* mapping() const { return mapping_.get(); }

 private:
  constant::DNSMode mode_;
  bool use_hosts_;
  std::shared_ptr<fakeip::Pool> pool_, pool6_;
  std::shared_ptr<const fakeip::Skipper> skipper_;
  uint32_t fake_ttl_ = 1;
  std::unique_ptr<Mapping> mapping_;
};
using EnhancerPtr = std::shared_ptr<ResolverEnhancer>;

// The context of one query: the caller's context, a random id and what kind
// of answer it got ("host", "fakeip", "raw").
struct DNSContext {
  ContextPtr ctx;
  std::string id;
  std::string tp;
  void SetType(std::string t) { tp = std::move(t); }
};

using Handler = std::function<asio::awaitable<Result<Msg>>(DNSContext&, const Msg&)>;
using Middleware = std::function<Handler(Handler next)>;

Handler compose(const std::vector<Middleware>& middlewares, Handler last);
Handler newHandler(DNSResolverPtr resolver, EnhancerPtr enhancer);

class Service {
 public:
  explicit Service(Handler h) : handler_(std::move(h)) {}
  // Also records the answer kind in `*tp` when given.
  asio::awaitable<Result<Msg>> ServeMsg(ContextPtr ctx, const Msg& m, std::string* tp = nullptr);

 private:
  Handler handler_;
};
using ServicePtr = std::shared_ptr<Service>;

// (Re)starts the process's DNS server on `addr` (UDP and TCP); the same
// address with a service only swaps the service. An empty address, no
// service or port 0 leaves no server.
void ReCreateServer(const std::string& addr, ServicePtr service);
// The local address the UDP side listens on (tests); empty without a server.
std::string ServerUDPAddress();

}  // namespace quarl::dns
