// The resolver front the connection layer calls: name lookups that consult
// the static hosts table first, answer IP literals themselves, and then ask
// either a given `Resolver` (the core's DNS client, once configured) or the
// system resolver.
//
//   auto ips = co_await resolver::LookupIPv4WithResolver(ctx, "example.com", nullptr);
//   resolver::SetProxyServerResolver(core_resolver);   // when DNS settings apply
//   auto [ip, port] = resolver::LookupIP4P(addr, "443");
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"

namespace quarl::resolver {

inline const Error ErrIPVersion = Error::Sentinel("ip version error");
// A name that resolved to no address; every resolver of the core reports it.
inline const Error ErrCouldNotFindIP = Error::Sentinel("couldn't find ip");
inline const Error ErrIPv6Disabled = Error::Sentinel("ipv6 disabled");

// The core's name-resolution interface.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // True when the resolver has servers and can answer.
  virtual bool Invalid() const = 0;
  virtual boost::asio::awaitable<Result<std::vector<netip::Addr>>> LookupIP(ContextPtr ctx,
                                                                            std::string host) = 0;
  virtual boost::asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv4(
      ContextPtr ctx, std::string host) = 0;
  virtual boost::asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv6(
      ContextPtr ctx, std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The resolver for proxy servers' host names; replaced whenever DNS settings
// are applied, possibly empty.
ResolverPtr ProxyServerResolver();
void SetProxyServerResolver(ResolverPtr r);

// The profile's IPv6 switch (on until configured otherwise).
bool DisableIPv6();
void SetDisableIPv6(bool disabled);

// The profile's experimental IP4P conversion switch (off at start).
bool IP4PEnabled();
void SetIP4PEnabled(bool on);

// The system resolver: getaddrinfo(3) run on a small blocking pool, never on
// the caller's thread; the wait ends when `ctx` does.
ResolverPtr SystemResolver();

boost::asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPWithResolver(ContextPtr ctx,
                                                                              std::string host,
                                                                              ResolverPtr r);
boost::asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv4WithResolver(ContextPtr ctx,
                                                                                std::string host,
                                                                                ResolverPtr r);
boost::asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv6WithResolver(ContextPtr ctx,
                                                                                std::string host,
                                                                                ResolverPtr r);

// An IPv6 address inside 2001:0000::/32 carries an IPv4 address (its last
// four bytes) and a port (bytes 10 and 11, big-endian); while IP4P is on such
// an address is converted, anything else comes back unchanged.
std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& ip, std::string port);

}  // namespace quarl::resolver
