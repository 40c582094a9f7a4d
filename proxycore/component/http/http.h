// The one way the core downloads things for itself (provider content, rule
// sets, geodata, updates): an HTTP/1.1 client over the core's own connection
// layer, with TLS from the core's certificate store.
//
//   auto r = co_await http::HttpRequest(ctx, url, "GET", header, {},
//                                       {http::WithSpecialProxy("proxy-a")});
//   if (!r) co_return Unexpected(r.error());
//   if (r->StatusCode / 100 != 2) ...          // callers judge the status
//   use(r->Body);
//
// Connections are first offered to the inner dialer (the tunnel, once one is
// installed with SetInnerDialer) and dialled directly when that refuses.
// Redirects are followed (at most 10, unless WithoutRedirects); an https page that redirects to http is
// refused, and credentials taken from the URL are not sent to another host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/component/ca/ca.h"

namespace quarl::http {

// Header name -> values, in the order they were added.
using Header = std::map<std::string, std::vector<std::string>>;

struct Response {
  int StatusCode = 0;
  // Code and reason phrase, "404 Not Found".
  std::string Status;
  // Names in canonical form ("Content-Type").
  http::Header Headers;
  std::string Body;
  // The first value of `key` (any case), "" when absent.
  std::string Get(std::string_view key) const;
};

inline const Error ErrBodyTooLarge = Error::Sentinel("response body exceeds size limit");
inline const Error ErrInsecureRedirect = Error::Sentinel("refusing redirect from https to http");

struct option {
  std::string specialProxy;
  ca::Option caOption;
  // 0: no limit. A longer body fails the request with ErrBodyTooLarge.
  int64_t bodyLimit = 0;
  // The Host header sent; empty: the URL's host (TLS names the URL's host
  // either way).
  std::string host;
  bool followRedirects = true;
};
using Option = std::function<void(option&)>;
Option WithSpecialProxy(std::string name);
Option WithCAOption(ca::Option opt);
Option WithBodyLimit(int64_t bytes);
// A reverse proxy's request: the client's own Host header, and a redirect
// answer handed back as it came.
Option WithHost(std::string host);
Option WithoutRedirects();

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view key);

// The engine-wide user agent of the core's own requests ("" until set).
void SetUA(std::string ua);
std::string UA();

// Opens a stream to "host:port" through the tunnel, using `special_proxy`
// when it is not empty. An error makes the request dial directly.
using InnerDialer = std::function<boost::asio::awaitable<Result<net::ConnPtr>>(
    ContextPtr ctx, std::string address, std::string special_proxy)>;
// Installed by the inbound side once a tunnel exists; an empty function
// removes it.
void SetInnerDialer(InnerDialer d);

// `ctx` bounds the whole exchange, body included. The status is not judged.
boost::asio::awaitable<Result<Response>> HttpRequest(ContextPtr ctx, std::string url,
                                                     std::string method,
                                                     const Header* header = nullptr,
                                                     std::string body = {},
                                                     std::vector<Option> options = {});

// The URL with its user information and query removed, for log lines (a
// subscription URL often carries a token in either place).
std::string RedactURL(std::string_view url);

}  // namespace quarl::http
