// HTTP/2 carrier: one request stream (PUT, body streamed both ways) over a
// TLS stream that negotiated "h2".
//
//   auto tls = co_await vmess::StreamTLSConn(ctx, tcp, {.Host = h, .NextProtos = {"h2"}});
//   auto h2 = co_await vmess::StreamH2Conn(ctx, *tls, {.Hosts = {h}, .Path = "/"});
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"

namespace quarl::vmess {

struct H2Config {
  std::vector<std::string> Hosts;
  std::string Path;
};

boost::asio::awaitable<Result<net::ConnPtr>> StreamH2Conn(ContextPtr ctx, net::ConnPtr conn,
                                                          H2Config cfg);

}  // namespace quarl::vmess
