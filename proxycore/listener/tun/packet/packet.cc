#include "proxycore/listener/tun/packet/packet.h"

#include <algorithm>
#include <cstring>

namespace quarl::packet {

namespace {

uint16_t Fold(uint64_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

std::span<const uint8_t> AddrBytes(const uint8_t* p, int version, bool src) {
  if (version == 4) return {p + (src ? 12 : 16), 4};
  return {p + (src ? 8 : 24), 16};
}

void PutAddr(uint8_t* p, const netip::Addr& a) {
  if (a.Is4()) {
    auto b = a.As4();
    std::memcpy(p, b.data(), 4);
  } else {
    auto b = a.As16();
    std::memcpy(p, b.data(), 16);
  }
}

}  // namespace

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t Checksum(std::span<const uint8_t> b, uint16_t initial) {
  uint64_t s = initial;
  size_t i = 0;
  const size_t n = b.size();
  // Eight bytes at a time as four big-endian words; the sum cannot overflow
  // 64 bits before the fold for any packet size.
  for (; i + 8 <= n; i += 8) {
    s += static_cast<uint64_t>(b[i] << 8 | b[i + 1]) + static_cast<uint64_t>(b[i + 2] << 8 | b[i + 3]) +
         static_cast<uint64_t>(b[i + 4] << 8 | b[i + 5]) +
         static_cast<uint64_t>(b[i + 6] << 8 | b[i + 7]);
  }
  for (; i + 2 <= n; i += 2) s += static_cast<uint64_t>(b[i] << 8 | b[i + 1]);
  if (i < n) s += static_cast<uint64_t>(b[i]) << 8;
  return Fold(s);
}

uint16_t Combine(uint16_t a, uint16_t b) { return Fold(uint32_t{a} + b); }

uint16_t PseudoHeaderChecksum(uint8_t protocol, std::span<const uint8_t> src,
                              std::span<const uint8_t> dst, uint32_t length) {
  uint16_t s = Checksum(src, 0);
  s = Checksum(dst, s);
  uint64_t x = uint64_t{s} + (length >> 16) + (length & 0xFFFF) + protocol;
  return Fold(x);
}

std::optional<IP> Parse(std::span<uint8_t> b) {
  if (b.empty()) return std::nullopt;
  IP ip;
  ip.p_ = b.data();
  ip.version_ = b[0] >> 4;
  if (ip.version_ == 4) {
    if (b.size() < 20) return std::nullopt;
    ip.hlen_ = size_t{b[0] & 0x0Fu} * 4;
    ip.total_ = Get16(b.data() + 2);
    if (ip.hlen_ < 20 || ip.total_ < ip.hlen_ || ip.total_ > b.size()) return std::nullopt;
    ip.protocol_ = b[9];
    return ip;
  }
  if (ip.version_ == 6) {
    if (b.size() < 40) return std::nullopt;
    size_t plen = Get16(b.data() + 4);
    if (40 + plen > b.size()) return std::nullopt;
    ip.hlen_ = 40;
    ip.total_ = 40 + plen;
    ip.protocol_ = b[6];
    return ip;
  }
  return std::nullopt;
}

netip::Addr IP::source() const {
  if (version_ == 4) return netip::Addr::From4({p_[12], p_[13], p_[14], p_[15]});
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), p_ + 8, 16);
  return netip::Addr::From16(a);
}

netip::Addr IP::destination() const {
  if (version_ == 4) return netip::Addr::From4({p_[16], p_[17], p_[18], p_[19]});
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), p_ + 24, 16);
  return netip::Addr::From16(a);
}

void IP::SetSource(const netip::Addr& a) { PutAddr(p_ + (version_ == 4 ? 12 : 8), a); }
void IP::SetDestination(const netip::Addr& a) { PutAddr(p_ + (version_ == 4 ? 16 : 24), a); }

bool IP::more_fragments() const { return version_ == 4 && (p_[6] & 0x20) != 0; }
uint16_t IP::fragment_offset() const {
  if (version_ != 4) return 0;
  return static_cast<uint16_t>((Get16(p_ + 6) & 0x1FFF) * 8);
}

bool IP::has_ports() const { return total_ >= hlen_ + 4; }

void IP::RewriteTCP(const netip::AddrPort& source, const netip::AddrPort& destination,
                    bool partial) {
  const size_t alen = version_ == 4 ? 4 : 16;
  uint8_t* src = p_ + (version_ == 4 ? 12 : 8);
  uint8_t* dst = p_ + (version_ == 4 ? 16 : 24);
  uint8_t* tcp = p_ + hlen_;
  // The words the checksum field covers that change: addresses (pseudo
  // header) and, for a complete checksum, the ports.
  auto fields = [&] {
    uint16_t s = Checksum({src, alen}, 0);
    s = Checksum({dst, alen}, s);
    return partial ? s : Checksum({tcp, 4}, s);
  };
  const uint16_t before = fields();
  SetSource(source.addr());
  SetDestination(destination.addr());
  SetSourcePort(source.port());
  SetDestinationPort(destination.port());
  const uint16_t after = fields();
  const uint16_t hc = Get16(tcp + 16);
  if (partial) {
    // A sum, not its complement: S' = S + ~m + m'.
    uint16_t sum = Combine(hc, static_cast<uint16_t>(~before));
    Put16(tcp + 16, Combine(sum, after));
  } else {
    // HC' = ~(~HC + ~m + m')
    uint16_t sum = Combine(static_cast<uint16_t>(~hc), static_cast<uint16_t>(~before));
    sum = Combine(sum, after);
    Put16(tcp + 16, static_cast<uint16_t>(~sum));
  }
  FixIPv4HeaderChecksum();
}

bool CompleteChecksum(std::span<uint8_t> packet, size_t start, size_t offset) {
  if (start > packet.size() || offset + 2 > packet.size() - start) return false;
  uint16_t c = static_cast<uint16_t>(~Checksum(packet.subspan(start), 0));
  Put16(packet.data() + start + offset, c);
  return true;
}

void IP::FixIPv4HeaderChecksum() {
  if (version_ != 4) return;
  uint16_t s = Checksum({p_, 10}, 0);
  s = Checksum({p_ + 12, hlen_ - 12}, s);
  Put16(p_ + 10, static_cast<uint16_t>(~s));
}

bool IP::FixChecksums() {
  FixIPv4HeaderChecksum();
  auto pl = payload();
  auto src = AddrBytes(p_, version_, true);
  auto dst = AddrBytes(p_, version_, false);
  size_t csum_at = 0;
  bool pseudo = true;
  switch (protocol_) {
    case kTCP:
      if (pl.size() < 20) return false;
      csum_at = 16;
      break;
    case kUDP:
      if (pl.size() < 8) return false;
      csum_at = 6;
      break;
    case kICMP:
      if (pl.size() < 8) return false;
      csum_at = 2;
      pseudo = false;
      break;
    case kICMPv6:
      if (pl.size() < 8) return false;
      csum_at = 2;
      break;
    default:
      return true;
  }
  Put16(pl.data() + csum_at, 0);
  uint16_t s = pseudo ? PseudoHeaderChecksum(protocol_, src, dst, static_cast<uint32_t>(pl.size()))
                      : 0;
  s = Checksum(pl, s);
  uint16_t c = static_cast<uint16_t>(~s);
  if (protocol_ == kUDP && c == 0) c = 0xFFFF;
  Put16(pl.data() + csum_at, c);
  return true;
}

namespace {

std::vector<uint8_t> Header(const netip::Addr& from, const netip::Addr& to, uint8_t protocol,
                            size_t payload, uint8_t ttl, uint16_t id) {
  std::vector<uint8_t> out;
  if (from.Is4()) {
    out.assign(20 + payload, 0);
    out[0] = 0x45;
    Put16(out.data() + 2, static_cast<uint16_t>(20 + payload));
    Put16(out.data() + 4, id);
    out[8] = ttl;
    out[9] = protocol;
    PutAddr(out.data() + 12, from);
    PutAddr(out.data() + 16, to);
  } else {
    out.assign(40 + payload, 0);
    out[0] = 0x60;
    Put16(out.data() + 4, static_cast<uint16_t>(payload));
    out[6] = protocol;
    out[7] = ttl;
    PutAddr(out.data() + 8, from);
    PutAddr(out.data() + 24, to);
  }
  return out;
}

}  // namespace

std::vector<uint8_t> BuildUDP(const netip::AddrPort& from, const netip::AddrPort& to,
                              std::span<const uint8_t> payload, uint8_t ttl, uint16_t id) {
  auto out = Header(from.addr(), to.addr(), kUDP, 8 + payload.size(), ttl, id);
  size_t h = from.addr().Is4() ? 20 : 40;
  Put16(out.data() + h, from.port());
  Put16(out.data() + h + 2, to.port());
  Put16(out.data() + h + 4, static_cast<uint16_t>(8 + payload.size()));
  if (!payload.empty()) std::memcpy(out.data() + h + 8, payload.data(), payload.size());
  Parse(out)->FixChecksums();
  return out;
}

namespace {

// A bare TCP segment (no options, no payload) with the given flags.
std::vector<uint8_t> BuildTCP(const netip::AddrPort& from, const netip::AddrPort& to, uint32_t seq,
                              uint32_t ack, uint8_t flags, uint16_t window, uint8_t ttl) {
  auto out = Header(from.addr(), to.addr(), kTCP, 20, ttl, 0);
  uint8_t* t = out.data() + (from.addr().Is4() ? 20 : 40);
  Put16(t, from.port());
  Put16(t + 2, to.port());
  Put16(t + 4, static_cast<uint16_t>(seq >> 16));
  Put16(t + 6, static_cast<uint16_t>(seq));
  Put16(t + 8, static_cast<uint16_t>(ack >> 16));
  Put16(t + 10, static_cast<uint16_t>(ack));
  t[12] = 5 << 4;  // data offset: the 20-byte header alone
  t[13] = flags;
  Put16(t + 14, window);
  Parse(out)->FixChecksums();
  return out;
}

}  // namespace

std::vector<uint8_t> BuildTCPAck(const netip::AddrPort& from, const netip::AddrPort& to,
                                 uint32_t seq, uint32_t ack, uint16_t window, uint8_t ttl) {
  return BuildTCP(from, to, seq, ack, 0x10, window, ttl);
}

std::vector<uint8_t> BuildTCPReset(const netip::AddrPort& from, const netip::AddrPort& to,
                                   uint32_t seq, uint8_t ttl) {
  return BuildTCP(from, to, seq, 0, 0x04, 0, ttl);
}

std::vector<uint8_t> BuildICMP(const netip::Addr& from, const netip::Addr& to,
                               std::span<const uint8_t> message, uint8_t ttl) {
  auto out = Header(from, to, from.Is4() ? kICMP : kICMPv6, message.size(), ttl, 0);
  size_t h = from.Is4() ? 20 : 40;
  if (!message.empty()) std::memcpy(out.data() + h, message.data(), message.size());
  Parse(out)->FixChecksums();
  return out;
}

std::vector<uint8_t> BuildUnreachable(std::span<const uint8_t> offending, uint8_t code,
                                      uint32_t mtu) {
  std::vector<uint8_t> copy(offending.begin(), offending.end());
  auto ip = Parse(copy);
  if (!ip) return {};
  std::vector<uint8_t> msg;
  if (ip->version() == 4) {
    // The whole offending packet is quoted when it fits the minimum
    // reassembly size (576) together with the error's own headers.
    const size_t limit = std::min<size_t>(mtu, 556) - 8;
    if (offending.size() + 8 > limit) return {};
    msg.assign(8 + offending.size(), 0);
    msg[0] = 3;
  } else {
    const size_t limit = std::min<size_t>(mtu, 1240);
    if (limit < 48) return {};
    const size_t quoted = std::min(offending.size(), limit - 8);
    msg.assign(8 + quoted, 0);
    msg[0] = 1;
    offending = offending.first(quoted);
  }
  msg[1] = code;
  std::memcpy(msg.data() + 8, offending.data(), offending.size());
  return BuildICMP(ip->destination(), ip->source(), msg, 64);
}

bool EchoReplyInPlace(IP& ip) {
  auto pl = ip.payload();
  if (pl.size() < 8) return false;
  if (ip.version() == 4) {
    if (ip.protocol() != kICMP || pl[0] != 8 || pl[1] != 0) return false;
    pl[0] = 0;
  } else {
    if (ip.protocol() != kICMPv6 || pl[0] != 128 || pl[1] != 0) return false;
    pl[0] = 129;
  }
  auto s = ip.source();
  auto d = ip.destination();
  ip.SetSource(d);
  ip.SetDestination(s);
  ip.FixChecksums();
  return true;
}

}  // namespace quarl::packet
