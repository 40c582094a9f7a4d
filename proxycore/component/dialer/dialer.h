// Opens every direct outbound connection of the core: resolves the host,
// then tries the answers serially or concurrently, for one family or for
// both raced with a 300 ms head start for the preferred one; each attempt
// gets keep-alive, interface binding (or the host's socket hook) and,
// when asked for, TCP Fast Open.
//
//   auto c = co_await dialer::DialContext(ctx, "tcp", "example.com:443",
//                                         {dialer::WithInterface("eth0"), dialer::WithPreferIPv4()});
//   dialer::Dialer d = dialer::NewDialer({dialer::WithTFO(true)});
//   auto pc = co_await d.ListenPacket(ctx, "udp", "", remote);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/atomic/atomic.h"
#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/component/dialer/bind.h"
#include "proxycore/component/dialer/socket_dialer.h"
#include "proxycore/component/resolver/resolver.h"
#include "proxycore/constant/adapters.h"

namespace quarl::dialer {

inline const Error ErrInvalidNetworkStack = Error::Sentinel("invalided network stack");
inline const Error ErrNoIPAddress = Error::Sentinel("no ip address");

struct option {
  std::string interfaceName;
  bool fallbackBind = false;
  bool addrReuse = false;
  int64_t routingMark = 0;
  int64_t network = 0;  // 0, 4 or 6
  int64_t prefer = 0;   // 0, 4 or 6
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;
  NetDialerPtr netDialer;
};

using Option = std::function<void(option&)>;
Option WithInterface(std::string name);
Option WithAddrReuse(bool on);
Option WithRoutingMark(int64_t mark);
Option WithResolver(resolver::ResolverPtr r);
Option WithOnlySingleStack(bool ipv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool on);
Option WithMPTCP(bool on);
Option WithNetDialer(NetDialerPtr d);
Option WithOption(option o);

class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const netip::Addr& addr) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

// Process-wide settings read on every dial and listen.
atomic::TypedValue<std::string>& DefaultInterfaceName();
atomic::TypedValue<InterfaceFinderPtr>& DefaultInterfaceFinder();
std::atomic<int32_t>& DefaultRoutingMark();

void SetTcpConcurrent(bool on);
bool GetTcpConcurrent();
// How long a preferred family leads a dual-stack race (300 ms); tests only.
void SetDualStackFallbackDelay(std::chrono::nanoseconds d);

boost::asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                         std::string address,
                                                         std::vector<Option> options = {});
// `address` is the local listen address ("" for any); `remote` only steers
// the interface choice.
boost::asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                std::string network,
                                                                std::string address,
                                                                netip::AddrPort remote,
                                                                std::vector<Option> options = {});

class Dialer final : public constant::Dialer {
 public:
  Dialer() = default;
  explicit Dialer(option o) : Opt(std::move(o)) {}
  boost::asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           std::string address) override;
  boost::asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  std::string network,
                                                                  std::string address,
                                                                  netip::AddrPort remote) override;
  option Opt;
};
Dialer NewDialer(std::vector<Option> options);

// A control for a socket the caller makes itself (ICMP forwarding).
Control ICMPControl(netip::Addr destination);

}  // namespace quarl::dialer
