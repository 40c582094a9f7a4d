// Port forwards: everything received on a local address goes to one fixed
// target through the routing engine (inbound type Tunnel), optionally
// through one named proxy.
//
//   auto t = tunnel::New("127.0.0.1:6553", "192.0.2.1:53", "", engine, {});
//   auto u = tunnel::NewUDP("127.0.0.1:6553", "192.0.2.1:53", "Office", engine, {});
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/base/base.h"

namespace quarl::tunnel {

using Listener = listener::StreamListener;
using ListenerPtr = std::shared_ptr<Listener>;
using PacketConn = listener::PacketListener;
using PacketConnPtr = std::shared_ptr<PacketConn>;

// "invalid target address <target>" for a target that is no SOCKS address.
Result<ListenerPtr> New(std::string addr, std::string target, std::string proxy,
                        constant::TunnelPtr tunnel, inbound::Additions additions,
                        boost::asio::any_io_executor ex = {});
Result<PacketConnPtr> NewUDP(std::string addr, std::string target, std::string proxy,
                             constant::TunnelPtr tunnel, inbound::Additions additions,
                             boost::asio::any_io_executor ex = {});

}  // namespace quarl::tunnel
