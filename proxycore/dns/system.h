// Upstreams found rather than named: the machine's resolver configuration
// ("system") and the DNS servers a DHCP server offers on an interface
// ("dhcp://eth0"). Both ask what they found in parallel.
//
//   auto sys = dns::newSystemClient({});                 // reads /etc/resolv.conf
//   dns::SetResolvConfPathForTest("/tmp/x/resolv.conf");
//   auto servers = co_await dns::ResolveDNSFromDHCP(ctx, "veth1");
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proxycore/dns/client.h"

namespace quarl::dns {

// The nameserver addresses of the system resolver configuration, in file
// order: /etc/resolv.conf, or, when that lists only the systemd-resolved stub
// 127.0.0.53, /run/systemd/resolve/resolv.conf.
Result<std::vector<std::string>> dnsReadConfig();
// Reads one resolv.conf-style file.
Result<std::vector<std::string>> dnsReadConfigFile(const std::string& path);
// Replaces the two paths above (tests).
void SetResolvConfPaths(std::string main, std::string systemd);

// A client over the system's servers; `default_ns` is used when none is usable.
// The configuration is read again at most every 300 s of `now` (tests inject it).
using NowFunc = std::function<std::chrono::steady_clock::time_point()>;
ClientPtr newSystemClient(std::vector<ClientPtr> default_ns, NowFunc now = nullptr);

// Addresses the system client never picks as upstreams (the TUN inbound's own
// DNS addresses, so the core never asks itself).
void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

// The host-supplied list (host:port texts); takes precedence over the
// configuration file while not empty.
void UpdateSystemDNS(const std::vector<std::string>& addrs);

// A client over the DNS servers offered by DHCP on the interface.
ClientPtr newDHCPClient(std::string iface);

// Broadcasts a DHCPDISCOVER on the interface and gives the DNS servers (option
// 6) of the first matching offer.
asio::awaitable<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(ContextPtr ctx,
                                                                     std::string iface);

inline const Error ErrDHCPNotResponding = Error::Sentinel("DHCP not responding");
inline const Error ErrDNSOptionNotFound = Error::Sentinel("DNS option not found");

}  // namespace quarl::dns
