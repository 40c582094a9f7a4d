// The transparent-proxy listener kind. This build has no transparent-proxy
// socket support: both constructors open their socket (so a port in use is
// reported as such) and then fail with "not supported on current platform".
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/constant/tunnel.h"

namespace quarl::tproxy {

class Listener {
 public:
  std::string RawAddress() const { return {}; }
  std::string Address() const { return {}; }
  Result<void> Close() { return {}; }
};
using ListenerPtr = std::shared_ptr<Listener>;
using UDPListener = Listener;
using UDPListenerPtr = ListenerPtr;

Result<ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel,
                        inbound::Additions additions, boost::asio::any_io_executor ex = {});
Result<UDPListenerPtr> NewUDP(std::string addr, constant::TunnelPtr tunnel,
                              inbound::Additions additions, boost::asio::any_io_executor ex = {});

}  // namespace quarl::tproxy
