// Port forwards: everything received on a local address goes to one fixed
// target through the routing engine (inbound type Tunnel), optionally
// through one named proxy.
//
//   auto t = tunnel::New("127.0.0.1:6553", "192.0.2.1:53", "", engine, {});
//   auto u = tunnel::NewUDP("127.0.0.1:6553", "192.0.2.1:53", "Office", engine, {});
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/net/listener.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/constant/tunnel.h"

namespace quarl::tunnel {

class Listener {
 public:
  ~Listener();
  std::string RawAddress() const { return addr_; }
  std::string Address() const;
  Result<void> Close();

 private:
  friend Result<std::shared_ptr<Listener>> New(std::string, std::string, std::string,
                                               constant::TunnelPtr, inbound::Additions,
                                               boost::asio::any_io_executor);
  net::ListenerPtr listener_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};
using ListenerPtr = std::shared_ptr<Listener>;

class PacketConn {
 public:
  ~PacketConn();
  std::string RawAddress() const { return addr_; }
  std::string Address() const;
  Result<void> Close();

 private:
  friend Result<std::shared_ptr<PacketConn>> NewUDP(std::string, std::string, std::string,
                                                    constant::TunnelPtr, inbound::Additions,
                                                    boost::asio::any_io_executor);
  net::EnhancePacketConnPtr conn_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// "invalid target address <target>" for a target that is no SOCKS address.
Result<ListenerPtr> New(std::string addr, std::string target, std::string proxy,
                        constant::TunnelPtr tunnel, inbound::Additions additions,
                        boost::asio::any_io_executor ex = {});
Result<PacketConnPtr> NewUDP(std::string addr, std::string target, std::string proxy,
                             constant::TunnelPtr tunnel, inbound::Additions additions,
                             boost::asio::any_io_executor ex = {});

}  // namespace quarl::tunnel
