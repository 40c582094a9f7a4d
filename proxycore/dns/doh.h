// DNS over HTTPS (RFC 8484 GET) upstreams over HTTP/1.1 and HTTP/2, and
// plain HTTP/1.1 for "http://" URLs.
//
//   auto c = dns::newDoHClient("https://user:pw@dns.example/dns-query", r, false, {}, nullptr, "");
//   auto reply = co_await c->ExchangeContext(ctx, query);
//
// Every query goes out with ID 0 and its reply comes back with the caller's
// ID. The client keeps one HTTP client (its connections) between queries and
// rebuilds it after a failed query; the old one closes once the queries still
// running on it end. A request the server refused unprocessed goes out once
// more on a new connection. User information in the URL becomes a
// Basic "Authorization" header and is never part of `Address()`, logs or
// errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxycore/dns/client.h"

namespace quarl::dns {

// The largest reply body read; a longer one fails the query.
inline constexpr size_t kMaxDoHBody = 65535;

ClientPtr newDoHClient(std::string url, resolver::ResolverPtr r, bool prefer_h3,
                       const std::map<std::string, std::string>& params,
                       constant::ProxyAdapterPtr proxy_adapter, std::string proxy_name);

// An HTTP/1.1 response read from the bytes received so far (`eof`: the peer
// closed). Exposed for the tests and the fuzzer.
struct HTTP1Response {
  enum State { kNeedMore, kDone, kBad } state = kNeedMore;
  int status = 0;
  std::vector<uint8_t> body;
  bool keep_alive = false;
  std::string error;  // kBad: why
};
HTTP1Response ParseHTTP1Response(std::span<const uint8_t> in, bool eof, size_t max_body);

// RFC 4648 section 5 without padding.
std::string Base64URL(std::span<const uint8_t> in);

}  // namespace quarl::dns
