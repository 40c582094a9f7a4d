// Connections the core opens for itself, routed through its own engine as
// inbound type Inner.
//
//   auto c = inner::HandleTcp(tunnel, "example.com:443", "");   // Result<ConnPtr>
//   co_await c.value()->Write(hello);
#pragma once

#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "proxycore/common/net/conn.h"
#include "proxycore/constant/tunnel.h"

namespace quarl::inner {

// The local end of an in-memory pipe whose far end the engine serves.
// `proxy` forces a proxy or group; empty routes by the rules.
Result<net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, std::string_view address,
                               std::string_view proxy, boost::asio::any_io_executor ex = {});

}  // namespace quarl::inner
