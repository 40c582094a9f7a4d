// The host's own resolver (getaddrinfo(3)), run off the I/O threads.
//
//   auto ips = co_await resolver::SystemLookup(ctx, "example.com", AF_UNSPEC);
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"

namespace quarl::resolver {

// `family` is AF_UNSPEC, AF_INET or AF_INET6. The lookup runs on a pool of a
// few threads; when `ctx` ends first the wait ends with the context's error
// (the lookup itself finishes in the background and is dropped). A name
// with no address of the asked family gives an empty list.
boost::asio::awaitable<Result<std::vector<netip::Addr>>> SystemLookup(ContextPtr ctx,
                                                                      std::string host,
                                                                      int family);

}  // namespace quarl::resolver
