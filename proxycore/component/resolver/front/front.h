// The DNS side of the resolver front: the process-wide resolver, enhancer and
// service that configuration applying installs, picking one address from a
// lookup, mapping fake or mapped addresses back to names, and answering DNS
// messages that arrive on a stream or as a packet (TUN DNS hijack, the DNS
// outbound, the controller).
//
//   resolver::InstallDNS(dns::NewResolver(cfg), enhancer, service);
//   auto ip = co_await resolver::ResolveIPWithResolver(ctx, "example.com", nullptr);
//   auto host = resolver::FindHostByIP(fake_ip);
//   co_await resolver::RelayDnsConn(ctx, conn, 10s);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxycore/common/net/conn.h"
#include "proxycore/component/resolver/resolver.h"
#include "proxycore/dns/server.h"

namespace quarl::resolver {


// The values in force; each is replaced whole, readers keep what they took.
std::shared_ptr<dns::ResolversFront> DefaultResolver();
ResolverPtr DirectOutboundResolver();
dns::EnhancerPtr DefaultEnhancer();
dns::ServicePtr DefaultService();

// Installs one configuration's DNS (in the order lookups expect): the
// resolvers, the enhancer, the service, then the proxy-server and direct
// resolvers (each falling back to the main one when it has no upstream).
void InstallDNS(const dns::Resolvers& rs, dns::EnhancerPtr enhancer, dns::ServicePtr service);
// DNS disabled: every configured value cleared.
void ClearDNS();

asio::awaitable<Result<netip::Addr>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host,
                                                             ResolverPtr r);
asio::awaitable<Result<netip::Addr>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host,
                                                             ResolverPtr r);
// IPv4 first (a mapped address keeps its mapped form), else IPv6.
asio::awaitable<Result<netip::Addr>> ResolveIPWithResolver(ContextPtr ctx, std::string host,
                                                           ResolverPtr r);
asio::awaitable<Result<netip::Addr>> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host,
                                                                  ResolverPtr r);

std::optional<std::string> FindHostByIP(const netip::Addr& ip);

// The installed service's answer; "couldn't find ip" when none is installed.
asio::awaitable<Result<dns::Msg>> ServeMsg(ContextPtr ctx, const dns::Msg& m);
// Answers one packed query; a service failure becomes a SERVFAIL reply. With
// max_size above 0 the answer is cut to fit.
asio::awaitable<Result<std::vector<uint8_t>>> relayDnsPacket(ContextPtr ctx,
                                                             std::span<const uint8_t> query,
                                                             size_t max_size);
// Serves length-prefixed DNS over a stream until it ends; closes it.
asio::awaitable<Result<void>> RelayDnsConn(ContextPtr ctx, net::ConnPtr conn,
                                           std::chrono::nanoseconds read_timeout);

// On every installed resolver; neither waits.
void ClearCache();
void ResetConnection();

}  // namespace quarl::resolver
