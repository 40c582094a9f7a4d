// QUIC packet headers (RFC 9000 section 17) before header protection is
// removed: the long header forms (Initial, 0-RTT, Handshake, Retry, Version
// Negotiation) and the short header. The packet number's length is still
// protected, so a header ends at `pn_offset`.
//
//   auto h = wire::ParseHeader(datagram, /*short_dcid_len=*/8);
//   if (!h) drop;  // a malformed packet is dropped, never answered
//   next packet of a coalesced datagram: datagram.subspan(h->packet_size)
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "proxycore/transport/quic/wire/varint.h"

namespace quarl::quic::wire {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr size_t kMaxConnectionIdLen = 20;
inline constexpr size_t kRetryIntegrityTagLen = 16;

enum class PacketType { kInitial, kZeroRTT, kHandshake, kRetry, kVersionNegotiation, kOneRTT, kUnknownVersion };

struct Header {
  PacketType type = PacketType::kOneRTT;
  uint8_t first_byte = 0;
  uint32_t version = 0;
  View dcid;
  View scid;
  // Initial: the address-validation token; Retry: the new token.
  View token;
  View retry_integrity_tag;
  std::vector<uint32_t> supported_versions;
  // Initial, 0-RTT, Handshake: the Length field (packet number and payload).
  uint64_t length = 0;
  // Where the protected packet number starts.
  size_t pn_offset = 0;
  // What this packet takes of the datagram; coalesced packets follow.
  size_t packet_size = 0;

  bool IsLong() const { return (first_byte & 0x80) != 0; }
};

// `short_dcid_len` is the length of the connection IDs this endpoint issued.
std::expected<Header, TransportError> ParseHeader(View datagram, size_t short_dcid_len);

// The header's bytes up to the packet number: the form, version, IDs, token
// and (for packets with a Length) `length` encoded in `length_len` bytes (0:
// the shortest). Retry and Version Negotiation packets are written whole.
std::expected<Bytes, TransportError> EncodeHeader(const Header& h, size_t length_len = 0);

}  // namespace quarl::quic::wire
