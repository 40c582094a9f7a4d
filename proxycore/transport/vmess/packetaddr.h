// Packet-address UDP: one VMess or VLESS datagram stream whose request
// names a reserved host instead of a real destination, each datagram
// carrying its own remote address in front of the payload, so replies from
// any remote come back with their source (full cone).
//
//   auto s = client->DialEarlyPacketConn(tcp, vmess::PacketAddrDestination());
//   auto pc = vmess::NewPacketAddrConn(*s);
//   co_await pc->WriteTo(query, to);   // to: an IP address and port
//
// A datagram on the stream: the address type (1 IPv4, 2 IPv6), 4 or 16
// address bytes, the port (u16be), then the payload. Names cannot be
// carried: a write to one is refused, a reply naming one is passed over.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"

namespace quarl::vmess {

namespace asio = boost::asio;

inline constexpr std::string_view kPacketAddrFqdn = "sp.packet-addr.v2fly.arpa";
inline constexpr uint8_t kPacketAddrIPv4 = 1;
inline constexpr uint8_t kPacketAddrIPv6 = 2;
// The longest address in front of a datagram.
inline constexpr size_t kPacketAddrMaxHeader = 1 + 16 + 2;

// The destination a packet-address stream's request names.
net::Socksaddr PacketAddrDestination();
bool IsPacketAddrDestination(const net::Socksaddr& a);

// One datagram to `to` as it travels on the stream.
Result<std::vector<uint8_t>> EncodePacketAddr(const net::Socksaddr& to,
                                              std::span<const uint8_t> payload);
// The address in front of `packet` and the length of its encoding.
struct PacketAddrHeader {
  net::Socksaddr addr;
  size_t size = 0;
};
Result<PacketAddrHeader> DecodePacketAddr(std::span<const uint8_t> packet);

// Over `inner`, a datagram stream to PacketAddrDestination(). ReadFrom cuts
// a datagram to the caller's buffer. One task reads at a time.
class PacketAddrConn final : public net::PacketConn {
 public:
  explicit PacketAddrConn(net::PacketConnPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override;
  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  const net::PacketConnPtr& inner() const { return inner_; }

 private:
  net::PacketConnPtr inner_;
  std::vector<uint8_t> in_;
};

std::shared_ptr<PacketAddrConn> NewPacketAddrConn(net::PacketConnPtr inner);

}  // namespace quarl::vmess
