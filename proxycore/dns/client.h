// Upstream DNS clients: the `NameServer` record of one configured upstream,
// the client interface every upstream kind implements, the plain UDP/TCP/TLS
// client, the fixed response-code client, the client-subnet and disabled-type
// wrappers, and the parallel exchange over a list of clients.
//
//   auto ns = dns::ParseNameServers({"1.1.1.1", "tls://9.9.9.9#disable-ipv6=true"}, false);
//   auto clients = dns::transform(*ns, nullptr);
//   auto reply = co_await dns::batchExchange(ctx, clients, query);
//
// Clients are immutable after construction and may be used by many tasks at
// once. A client never changes the query it is given.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/component/resolver/resolver.h"
#include "proxycore/constant/adapters.h"
#include "proxycore/dns/msg/msg.h"

namespace quarl::dns {

namespace asio = boost::asio;

// The limit of one DNS exchange, and of one batch of exchanges.
inline constexpr std::chrono::seconds DefaultDNSTimeout{5};

inline const Error ErrAllFailed = Error::Sentinel("all DNS requests failed");
inline const Error ErrNotSupportedYet = Error::Sentinel("not supported yet");

class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // Names the upstream in logs; never carries credentials.
  virtual std::string Address() const = 0;
  virtual asio::awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) = 0;
  virtual void ResetConnection() {}
  // The response code of a bare response-code client (which ends a batch).
  virtual std::optional<uint16_t> FixedRcode() const { return std::nullopt; }
};
using ClientPtr = std::shared_ptr<dnsClient>;

// One configured upstream.
struct NameServer {
  std::string Net;   // "" (UDP), "tcp", "tcp-tls", "https", "quic", "dhcp", "system", "rcode"
  std::string Addr;  // host:port, URL, interface name or response-code name
  constant::ProxyAdapterPtr ProxyAdapter;
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;
  bool Equal(const NameServer& o) const;
  // A plain UDP upstream at host:port.
  static NameServer UDP(std::string addr) {
    NameServer ns;
    ns.Addr = std::move(addr);
    return ns;
  }
};

// Profile texts to records; fails the list on the first bad entry. With
// `respect_rules` an entry without a proxy name dials by "RULES".
Result<std::vector<NameServer>> ParseNameServers(const std::vector<std::string>& texts,
                                                 bool respect_rules, bool prefer_h3 = false);

// How the plain clients reach their server: a stream for "tcp", a connected
// datagram connection for "udp". The usual one is the routing engine's DNS
// dialer, which goes directly (bound to an interface when the proxy name
// names one), through the given adapter, through the named proxy or group,
// or by the rules ("RULES"); `r` finds the upstream's own address when its
// host is a name.
using DialerPtr = std::shared_ptr<constant::Dialer>;
DialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
                       std::string proxy_name);

// One record to one client (wrapped as its parameters ask); `r` resolves
// upstream host names and may be null (lists of addresses only).
ClientPtr transformOne(const NameServer& ns, resolver::ResolverPtr r);
std::vector<ClientPtr> transform(const std::vector<NameServer>& list, resolver::ResolverPtr r);

// The plain client; `kind` is "", "udp", "tcp" or "tcp-tls". UDP queries go
// out on the dialer's packet socket to the server's address, which `r`
// (null: the hosts table, then the system) finds when the host is a name.
ClientPtr newClient(std::string_view addr, std::string_view kind,
                    const std::map<std::string, std::string>& params, DialerPtr dialer,
                    resolver::ResolverPtr r = nullptr);

// "success", "format_error", "server_failure", "name_error",
// "not_implemented", "refused".
Result<ClientPtr> newRCodeClient(std::string_view name);

ClientPtr warpClientWithEdns0Subnet(ClientPtr c, const std::map<std::string, std::string>& params);
ClientPtr warpClientWithDisableTypes(ClientPtr c, const std::map<std::string, std::string>& params);
bool setEdns0Subnet(Msg& m, const netip::Prefix& prefix, bool override_existing);

// Asks every client at once; the first usable reply wins. A bare
// response-code client ends the walk and answers (not cacheable).
struct BatchResult {
  Msg msg;
  bool cacheable = false;
};
asio::awaitable<Result<BatchResult>> batchExchange(ContextPtr ctx, std::vector<ClientPtr> clients,
                                                   const Msg& m);

// Writes a query and reads the matching reply over an open socket (UDP as one
// datagram, TCP/TLS with the two-byte length prefix). Exposed for the
// server-side tests.
Result<std::vector<uint8_t>> PackForStream(const Msg& m);

}  // namespace quarl::dns
