// The redirect listener: TCP connections that netfilter redirected to this
// port (nftables/iptables REDIRECT) are routed to the destination the client
// addressed before redirection, read with SO_ORIGINAL_DST.
//
//   auto l = redir::New("0.0.0.0:7892", tunnel, {});   // "DEFAULT-REDIR"
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/base/base.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::redir {

using Listener = listener::StreamListener;
using ListenerPtr = std::shared_ptr<Listener>;

Result<ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel,
                        inbound::Additions additions, boost::asio::any_io_executor ex = {});

// The destination before redirection of an accepted connection.
Result<socks5::Addr> ParserPacket(net::Conn& c);

}  // namespace quarl::redir
