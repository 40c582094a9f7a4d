// Raw IP packets as a TUN device carries them (no link header): the
// Internet checksum, views over IPv4/IPv6 with TCP, UDP and ICMP, in-place
// address and port rewriting with checksum repair, and builders for the
// replies a packet stack writes back.
//
//   auto ip = packet::Parse(bytes);            // std::nullopt: malformed
//   ip->SetSource(addr); ip->SetSourcePort(p); // fields only
//   ip->FixChecksums();                        // IPv4 header + transport
//   auto reply = packet::BuildUDP(from, to, payload, 64, 0);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proxycore/common/netip/netip.h"

namespace quarl::packet {

inline constexpr uint8_t kICMP = 1;
inline constexpr uint8_t kTCP = 6;
inline constexpr uint8_t kUDP = 17;
inline constexpr uint8_t kICMPv6 = 58;

// The ones'-complement sum of the bytes as big-endian 16-bit words (a final
// odd byte is a high byte), added to `initial`; not complemented.
uint16_t Checksum(std::span<const uint8_t> b, uint16_t initial = 0);
// Ones'-complement addition of two partial sums.
uint16_t Combine(uint16_t a, uint16_t b);
// Partial sum of the pseudo header: source, destination, length, protocol.
uint16_t PseudoHeaderChecksum(uint8_t protocol, std::span<const uint8_t> src,
                              std::span<const uint8_t> dst, uint32_t length);

uint16_t Get16(const uint8_t* p);
uint32_t Get32(const uint8_t* p);
void Put16(uint8_t* p, uint16_t v);

// One IPv4 or IPv6 packet in a caller's buffer. IPv6 extension headers are
// not followed: the fixed header's next-header byte is the protocol.
class IP {
 public:
  int version() const { return version_; }
  uint8_t protocol() const { return protocol_; }
  size_t header_length() const { return hlen_; }
  size_t total_length() const { return total_; }
  std::span<uint8_t> bytes() const { return {p_, total_}; }
  std::span<uint8_t> payload() const { return {p_ + hlen_, total_ - hlen_}; }
  netip::Addr source() const;
  netip::Addr destination() const;
  void SetSource(const netip::Addr& a);
  void SetDestination(const netip::Addr& a);
  // IPv4: more-fragments flag set or a non-zero offset.
  bool more_fragments() const;
  uint16_t fragment_offset() const;
  // Transport ports (TCP or UDP; payload at least 4 bytes).
  bool has_ports() const;
  uint16_t source_port() const { return Get16(p_ + hlen_); }
  uint16_t destination_port() const { return Get16(p_ + hlen_ + 2); }
  void SetSourcePort(uint16_t v) { Put16(p_ + hlen_, v); }
  void SetDestinationPort(uint16_t v) { Put16(p_ + hlen_ + 2, v); }
  // TCP: sets both addresses and ports, repairing the TCP checksum from the
  // changed words alone (RFC 1624, the payload is not read again) and
  // recomputing the IPv4 header checksum. `partial`: the checksum field holds
  // an offloaded packet's uncomplemented pseudo-header sum, which only the
  // addresses enter (the ports are summed when the checksum is completed).
  void RewriteTCP(const netip::AddrPort& source, const netip::AddrPort& destination,
                  bool partial = false);
  // Recomputes the IPv4 header checksum and the TCP, UDP or ICMP checksum.
  // Returns false when the transport header is too short.
  bool FixChecksums();
  void FixIPv4HeaderChecksum();

 private:
  friend std::optional<IP> Parse(std::span<uint8_t> b);
  uint8_t* p_ = nullptr;
  size_t total_ = 0;
  size_t hlen_ = 0;
  int version_ = 0;
  uint8_t protocol_ = 0;
};

// Completes an offloaded (partial) checksum as the kernel would: the field
// at `start + offset`, holding the pseudo-header sum, becomes the complement
// of the sum of the bytes from `start` on (the field included). False when
// the field lies outside the packet.
bool CompleteChecksum(std::span<uint8_t> packet, size_t start, size_t offset);

// A valid IPv4 (header length >= 20, total length within the buffer) or
// IPv6 (payload length within the buffer) packet; nothing otherwise.
std::optional<IP> Parse(std::span<uint8_t> b);

// A UDP datagram from `from` to `to` (same family), with checksums.
std::vector<uint8_t> BuildUDP(const netip::AddrPort& from, const netip::AddrPort& to,
                              std::span<const uint8_t> payload, uint8_t ttl, uint16_t id);
// A bare TCP acknowledgement (no options) from `from` to `to` (same family),
// with checksums.
std::vector<uint8_t> BuildTCPAck(const netip::AddrPort& from, const netip::AddrPort& to,
                                 uint32_t seq, uint32_t ack, uint16_t window, uint8_t ttl);
// A bare TCP reset (RST alone, no acknowledgement) from `from` to `to`
// with sequence number `seq`, with checksums.
std::vector<uint8_t> BuildTCPReset(const netip::AddrPort& from, const netip::AddrPort& to,
                                   uint32_t seq, uint8_t ttl);
// An IP packet around an ICMP or ICMPv6 message; the message's checksum is
// recomputed.
std::vector<uint8_t> BuildICMP(const netip::Addr& from, const netip::Addr& to,
                               std::span<const uint8_t> message, uint8_t ttl);
// The destination-unreachable error for `offending` (ICMP code `code`, or
// ICMPv6 code `code`), quoting as much as the minimum MTU allows; empty when
// nothing may be sent.
std::vector<uint8_t> BuildUnreachable(std::span<const uint8_t> offending, uint8_t code,
                                      uint32_t mtu);
// Turns an echo request into the local echo reply in place (addresses
// exchanged, checksums fixed). False when it is no echo request.
bool EchoReplyInPlace(IP& ip);

}  // namespace quarl::packet
