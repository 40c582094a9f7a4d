#include "proxycore/listener/tun/stack/forwarder.h"

#include <cstring>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/log/log.h"

namespace quarl::tunstack {

netip::Addr BroadcastAddress(const netip::Prefix& p) {
  auto b = p.Masked().addr().As4();
  uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  if (p.bits() < 32) v |= (uint32_t{0xFFFFFFFF} >> p.bits());
  return netip::Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                             static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

// ---- UDP ----

asio::awaitable<Result<net::PacketConn::Packet>> UDPBackWriter::ReadFrom(std::span<uint8_t>) {
  co_return Result<Packet>(Unexpected(Error("not readable")));
}

asio::any_io_executor UDPBackWriter::GetExecutor() const { return inbound::DefaultExecutor(); }

Result<size_t> UDPBackWriter::Send(std::span<const uint8_t> buf, const net::Socksaddr& from) {
  if (!from.IsIP()) return Unexpected(Error("invalid destination: invalid argument"));
  const bool v6 = client_.addr().Is6();
  netip::Addr src = from.addr.Unmap();
  if (src.Is4() && v6) {
    auto b = src.As4();
    std::array<uint8_t, 16> m{};
    m[10] = m[11] = 0xFF;
    std::memcpy(m.data() + 12, b.data(), 4);
    src = netip::Addr::From16(m);
  } else if (src.Is6() && !v6) {
    return Unexpected(Error("send IPv6 packet to IPv4 connection"));
  }
  // The largest payload one IP datagram can carry.
  if (buf.size() > (v6 ? 65527u : 65507u)) return Unexpected(Error("udp: reply too large"));
  const size_t h = v6 ? 40 : 20;
  const size_t udp_len = 8 + buf.size();
  std::vector<uint8_t> pkt(h + udp_len, 0);
  if (!v6) {
    pkt[0] = 0x45;
    packet::Put16(pkt.data() + 2, static_cast<uint16_t>(pkt.size()));
    pkt[8] = 64;
    pkt[9] = packet::kUDP;
    std::memcpy(pkt.data() + 12, src.data(), 4);
    std::memcpy(pkt.data() + 16, client_.addr().data(), 4);
  } else {
    pkt[0] = 0x60;
    packet::Put16(pkt.data() + 4, static_cast<uint16_t>(udp_len));
    pkt[6] = packet::kUDP;
    pkt[7] = 64;
    std::memcpy(pkt.data() + 8, src.data(), 16);
    std::memcpy(pkt.data() + 24, client_.addr().data(), 16);
  }
  uint8_t* u = pkt.data() + h;
  packet::Put16(u, from.port);
  packet::Put16(u + 2, client_.port());
  packet::Put16(u + 4, static_cast<uint16_t>(udp_len));
  if (!buf.empty()) std::memcpy(u + 8, buf.data(), buf.size());
  auto ip = packet::Parse(pkt);
  if (!ip) return Unexpected(Error("udp: reply too large"));
  if (v6) {
    ip->FixChecksums();  // never 0 for UDP
  } else {
    ip->FixIPv4HeaderChecksum();  // IPv4 replies go without a UDP checksum
  }
  if (auto r = device_->Write(pkt); !r) return Unexpected(r.error());
  return buf.size();
}

void UDPForwarder::Handle(packet::IP& ip) {
  auto pl = ip.payload();
  if (pl.size() < 8) return;
  // The UDP length bounds the datagram; one that claims more is malformed.
  const size_t len = packet::Get16(pl.data() + 4);
  if (len < 8 || len > pl.size()) {
    log::Debugln("{}: udp: invalid length", ip.version() == 4 ? "ipv4" : "ipv6");
    return;
  }
  const netip::AddrPort src{ip.source(), ip.source_port()};
  const netip::AddrPort dst{ip.destination(), ip.destination_port()};
  if (!dst.addr().IsGlobalUnicast()) return;
  std::vector<uint8_t> data(pl.begin() + 8, pl.begin() + static_cast<std::ptrdiff_t>(len));
  handler_->NewPacket(std::move(data), src, dst, std::make_shared<UDPBackWriter>(device_, src));
}

// ---- ICMP ----

ICMPForwarder::ICMPForwarder(std::shared_ptr<Device> device, std::shared_ptr<Handler> handler,
                             std::chrono::nanoseconds timeout)
    : device_(std::move(device)), handler_(std::move(handler)), timeout_(timeout),
      mapping_(timeout) {
  const Options& o = device_->options();
  if (!o.Inet4Address.empty()) inet4_ = o.Inet4Address.front().addr();
  if (!o.Inet6Address.empty()) inet6_ = o.Inet6Address.front().addr();
  mtu_ = o.MTU;
}

bool ICMPForwarder::Handle(packet::IP& ip) {
  auto pl = ip.payload();
  if (pl.size() < 8) return false;
  const bool v4 = ip.version() == 4;
  if (pl[0] != (v4 ? 8 : 128) || pl[1] != 0) return false;
  const netip::Addr src = ip.source();
  const netip::Addr dst = ip.destination();
  if (dst != (v4 ? inet4_ : inet6_)) {
    auto device = device_;
    auto r = mapping_.Lookup(src, dst, [&]() {
      PacketWriter w = [device](std::span<const uint8_t> p) { return device->Write(p); };
      return handler_->PrepareConnection(src, dst, std::move(w), timeout_);
    });
    if (!r) {
      if (r.error().Is(ErrDropByRule)) return false;
      // Refused by rule: port unreachable; a relay that could not open:
      // host (address) unreachable; never a fake echo.
      const bool reset = r.error().Is(ErrResetByRule);
      const uint8_t code = v4 ? (reset ? 3 : 1) : (reset ? 4 : 3);
      auto err = packet::BuildUnreachable(ip.bytes(), code, mtu_);
      if (!err.empty()) {
        if (auto w = device_->Write(err); !w) log::Debugln("icmp: {}", w.error().Message());
      }
      return false;
    }
    if (*r) {
      if (auto e = (*r)->WritePacket(ip.bytes()); !e) log::Debugln("icmp: {}", e.error().Message());
      return false;
    }
  }
  return packet::EchoReplyInPlace(ip);
}

}  // namespace quarl::tunstack
