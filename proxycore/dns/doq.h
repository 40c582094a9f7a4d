// DNS over QUIC (RFC 9250) upstreams: one QUIC connection per client (ALPN
// "doq"), kept and shared by every query, one bidirectional stream per
// query carrying the two-byte length and the message with ID 0.
//
//   auto c = dns::newDoQ("dns.example:853", r, {}, nullptr, "");
//   auto reply = co_await c->ExchangeContext(ctx, query);
//
// The connection is dialled through the DNS dialer. The server's
// address-validation tokens are kept for the next connection, so that it
// needs no Retry. A connection the server ended cleanly, timed out or reset
// is replaced and the query sent again (twice at most).
#pragma once

#include <map>
#include <string>

#include "proxycore/dns/client.h"

namespace quarl::dns {

ClientPtr newDoQ(std::string addr, resolver::ResolverPtr r, const std::map<std::string, std::string>& params,
                 constant::ProxyAdapterPtr proxy_adapter, std::string proxy_name);

}  // namespace quarl::dns
