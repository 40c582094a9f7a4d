// How DNS upstream clients reach their servers: directly, through a named
// proxy, by the engine's rules ("RULES"), or bound to a network interface.
// Proxied connections are listed by the statistics manager (so they show in
// the connection list and can be closed there) but never counted into the
// traffic totals.
//
//   auto d = tunnel::NewDNSDialer(bootstrap, nullptr, "RULES");
//   auto c = co_await d->DialContext(ctx, "tcp", "dns.example:853");    // stream
//   auto u = co_await d->DialContext(ctx, "udp", "9.9.9.9:53");         // connected datagrams
//   auto pc = co_await d->ListenPacket(ctx, "udp", "9.9.9.9:53");       // packet socket
//
// The dialer is immutable; every call reads the engine's current proxy table,
// mode and rules. It does not pass the engine's status gate.
#pragma once

#include <memory>
#include <string>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/component/resolver/resolver.h"
#include "proxycore/constant/adapters.h"

namespace quarl::tunnel {

namespace asio = boost::asio;

class DNSDialer final : public constant::Dialer {
 public:
  // `r` resolves the server's own host name (null: the system's resolver);
  // `proxy_adapter` (may be null) wins over `proxy_name`.
  DNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
            std::string proxy_name)
      : r_(std::move(r)), proxy_adapter_(std::move(proxy_adapter)),
        proxy_name_(std::move(proxy_name)) {}

  // Networks containing "tcp" give a stream; any other a datagram connection
  // bound to `address` ("host:port").
  asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                    std::string address) override;
  // A packet socket for talking to the server at `address` ("host:port").
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network,
                                                           std::string address);
  // The connection-layer form: `remote` is the server (`address`, the local
  // side, is ignored: DNS sockets never bind to a fixed local address).
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network,
                                                           std::string address,
                                                           netip::AddrPort remote) override;

 private:
  resolver::ResolverPtr r_;
  constant::ProxyAdapterPtr proxy_adapter_;
  std::string proxy_name_;
};
using DNSDialerPtr = std::shared_ptr<DNSDialer>;

DNSDialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
                          std::string proxy_name);

}  // namespace quarl::tunnel
