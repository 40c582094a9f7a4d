// VLESS on the wire, client side: a stream whose first write carries the
// request header (user, command, destination) and whose first read strips
// the server's response header; datagrams framed over such a stream.
//
//   auto client = vless::NewClient(uuid_text, vless::kXRV);        // Result<Client>
//   auto dst = vless::NewDstAddr("example.com", {}, 443, false, false);
//   auto c = client->StreamConn(tls, *dst);    // Vision when the flow is set
//   co_await (*c)->Write(first_bytes);         // header and payload, one write
//
//   auto pc = vless::NewPacketConn(*c, to);    // after a UDP destination
//
// A request header is: version 0, the 16 user bytes, the addons' length and
// protobuf bytes, the command (1 stream, 2 datagrams, 3 multiplexed), and
// for commands 1 and 2 the big-endian port, the address type (1 IPv4,
// 2 name, 3 IPv6) and the address. A datagram is a big-endian 16-bit length
// and the payload.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/common/utils/uuid.h"

namespace quarl::vless {

namespace asio = boost::asio;

inline constexpr std::string_view kXRV = "xtls-rprx-vision";

inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomainName = 2;
inline constexpr uint8_t kAtypIPv6 = 3;

// The largest datagram a frame carries.
inline constexpr size_t kMaxPacketSize = 65535;

// The request addons: only the flow is ever set.
struct Addons {
  std::string Flow;
  std::vector<uint8_t> Seed;
};
// The addons' protobuf encoding (field 1 the flow, field 2 the seed).
std::vector<uint8_t> EncodeAddons(const Addons& a);

struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = 0;
  std::vector<uint8_t> Addr;  // as on the wire: 4 or 16 bytes, or length and name
  uint16_t Port = 0;
  bool Mux = false;
};
// A host name (or no valid IP) gives the name form, else the address;
// a name over 255 bytes is refused ("domain name too long").
Result<DstAddr> NewDstAddr(std::string_view host, const netip::Addr& ip, uint16_t port, bool udp,
                           bool mux);

// The whole first write: request header followed by `payload`.
std::vector<uint8_t> EncodeRequest(const utils::UUID& id, std::span<const uint8_t> addons,
                                   const DstAddr& dst, std::span<const uint8_t> payload);

class Client {
 public:
  Client(utils::UUID id, std::optional<Addons> addons);
  // The VLESS stream (under Vision when the flow is "xtls-rprx-vision").
  Result<net::ConnPtr> StreamConn(net::ConnPtr carrier, const DstAddr& dst) const;
  const utils::UUID& id() const { return id_; }
  const std::optional<Addons>& addons() const { return addons_; }

 private:
  utils::UUID id_;
  std::optional<Addons> addons_;
  std::vector<uint8_t> addons_wire_;
};

// The user text as a UUID (a name-based one for any other text). An empty
// text is refused: its UUID is public knowledge.
Result<Client> NewClient(std::string_view user, std::optional<Addons> addons);

// One client stream. Reads and writes pass straight through once the
// response was read and the request sent, so the relay steps past it.
class Conn final : public net::WrapperConn, public net::HandshakeDeferrer {
 public:
  Conn(net::ConnPtr carrier, utils::UUID id, std::vector<uint8_t> addons, DstAddr dst);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;

  bool NeedHandshake() const override { return !sent_.load(); }
  bool ReaderReplaceable() const override { return received_.load(); }
  bool WriterReplaceable() const override { return sent_.load(); }
  // Until then the relay asks again after each piece.
  bool ReaderPossiblyReplaceable() const override { return !received_.load(); }
  bool WriterPossiblyReplaceable() const override { return !sent_.load(); }

 private:
  utils::UUID id_;
  std::vector<uint8_t> addons_;
  DstAddr dst_;
  std::atomic<bool> received_{false};
  std::atomic<bool> sent_{false};
};

// Reads the response header: version 0, addons length, addons (dropped).
asio::awaitable<Result<void>> ReadResponse(net::Conn& c);

inline const Error ErrShortBuffer = Error::Sentinel("short buffer");

// Datagrams over a stream whose request named one destination: every read
// reports `remote`, the address passed to WriteTo is ignored. A datagram
// larger than ReadFrom's buffer fails the read with ErrShortBuffer and is
// consumed (the next read gets the next one); a datagram over 65535 bytes
// is refused with nothing written.
class PacketConn final : public net::EnhancePacketConn {
 public:
  PacketConn(net::ConnPtr stream, net::Socksaddr remote)
      : stream_(std::move(stream)), remote_(std::move(remote)) {}

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Result<net::WaitReadResult>> WaitReadFrom() override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override;
  Result<void> Close() override { return stream_->Close(); }
  net::Socksaddr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return stream_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return stream_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return stream_->GetExecutor(); }

 private:
  net::ConnPtr stream_;
  net::Socksaddr remote_;
};

std::shared_ptr<PacketConn> NewPacketConn(net::ConnPtr stream, net::Socksaddr remote);

}  // namespace quarl::vless
