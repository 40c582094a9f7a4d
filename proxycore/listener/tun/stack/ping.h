// Relays the echo requests of one TUN-side sender to one destination
// through an unprivileged ICMP socket (a "ping" socket: SOCK_DGRAM with
// IPPROTO_ICMP or IPPROTO_ICMPV6). The kernel replaces the echo identifier
// with the socket's own, so requests are remembered by sequence number and
// each reply gets the sender's identifier back; IPv4 replies arrive without
// their IP header, which is built here, and are written into the device.
// Sockets the kernel refuses (net.ipv4.ping_group_range) fail Connect.
//
//   auto d = tunstack::PingDestination::Connect(ex, control, dst, writer, 60s);
//   (*d)->WritePacket(echo_request_packet);
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "proxycore/listener/tun/stack/options.h"

namespace quarl::tunstack {

using SocketControl =
    std::function<Result<void>(const std::string& network, const std::string& address, int fd)>;

class PingDestination final : public DirectRouteDestination,
                              public std::enable_shared_from_this<PingDestination> {
 public:
  static Result<std::shared_ptr<PingDestination>> Connect(boost::asio::any_io_executor ex,
                                                          const SocketControl& control,
                                                          netip::Addr destination,
                                                          PacketWriter writer,
                                                          std::chrono::nanoseconds timeout);
  // Without a socket: requests are registered (their send fails) and
  // replies handed to HandleReply. Tests only.
  static std::shared_ptr<PingDestination> ForTest(netip::Addr destination,
                                                  std::chrono::nanoseconds timeout);
  ~PingDestination() override;
  void Close() override;
  bool IsClosed() const override { return closed_.load(); }
  Result<void> WritePacket(std::span<const uint8_t> packet) override;

  // Turns a reply read from the socket into the packet for the device;
  // empty when it answers no registered request.
  std::vector<uint8_t> HandleReply(std::span<const uint8_t> message);

 private:
  PingDestination() = default;
  void StartRead(boost::asio::any_io_executor ex);

  struct Request {
    uint16_t id;
    netip::Addr source;
    std::chrono::steady_clock::time_point at;
  };
  int fd_ = -1;
  netip::Addr destination_;
  PacketWriter writer_;
  std::chrono::nanoseconds timeout_{};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::map<uint16_t, Request> requests_;  // by sequence number
  std::shared_ptr<void> socket_;          // the asio socket reading replies
};

}  // namespace quarl::tunstack
