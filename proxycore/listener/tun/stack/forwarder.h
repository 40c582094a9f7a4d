// UDP of the userspace and mixed stacks and ICMP echo of the userspace
// stack, answered by us rather than by lwIP: every datagram (fragments
// reassembled first) goes to the handler with a writer whose replies leave
// from the address they come from (an IPv4 reply to an IPv6 flow as the
// mapped address; IPv4 without a UDP checksum, IPv6 with one); echo requests
// are answered locally, relayed, dropped or refused as the handler decides.
//
//   UDPForwarder udp(device, handler);
//   udp.Handle(*packet::Parse(datagram));   // handler->NewPacket(...)
#pragma once

#include <chrono>
#include <memory>

#include "proxycore/listener/tun/packet/packet.h"
#include "proxycore/listener/tun/stack/device.h"
#include "proxycore/listener/tun/stack/options.h"
#include "proxycore/listener/tun/stack/system.h"

namespace quarl::tunstack {

namespace asio = boost::asio;

// The replies of one UDP flow, written into the device.
class UDPBackWriter final : public net::PacketConn {
 public:
  UDPBackWriter(std::shared_ptr<Device> device, netip::AddrPort client)
      : device_(std::move(device)), client_(client) {}
  // One reply from `from`: "invalid destination: invalid argument" without
  // an address, "send IPv6 packet to IPv4 connection" for an IPv6 source on
  // an IPv4 flow, "udp: reply too large" past what one datagram carries.
  Result<size_t> Send(std::span<const uint8_t> buf, const net::Socksaddr& from);

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t>) override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override {
    co_return Send(buf, to);
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override;

 private:
  std::shared_ptr<Device> device_;
  netip::AddrPort client_;
};

class UDPForwarder {
 public:
  UDPForwarder(std::shared_ptr<Device> device, std::shared_ptr<Handler> handler)
      : device_(std::move(device)), handler_(std::move(handler)) {}
  // One whole UDP packet (not a fragment).
  void Handle(packet::IP& ip);

 private:
  std::shared_ptr<Device> device_;
  std::shared_ptr<Handler> handler_;
};

class ICMPForwarder {
 public:
  ICMPForwarder(std::shared_ptr<Device> device, std::shared_ptr<Handler> handler,
                std::chrono::nanoseconds timeout);
  // One ICMP or ICMPv6 packet; true when it now holds the local echo reply
  // (to be written back). Only echo requests are handled.
  bool Handle(packet::IP& ip);
  void Clear() { mapping_.Clear(); }

 private:
  std::shared_ptr<Device> device_;
  std::shared_ptr<Handler> handler_;
  std::chrono::nanoseconds timeout_;
  netip::Addr inet4_, inet6_;
  uint32_t mtu_;
  DirectRouteMapping mapping_;
};

// The broadcast address of an IPv4 prefix.
netip::Addr BroadcastAddress(const netip::Prefix& p);

}  // namespace quarl::tunstack
