#include "proxycore/transport/quic/wire/header.h"

namespace quarl::quic::wire {

namespace {

std::unexpected<TransportError> Malformed(std::string reason) {
  return std::unexpected(TransportError{ErrorCode::kProtocolViolation, 0, std::move(reason)});
}

bool ReadConnectionId(Reader& r, size_t max, View* id) {
  uint8_t len;
  return r.U8(&len) && len <= max && r.Bytes(len, id);
}

}  // namespace

std::expected<Header, TransportError> ParseHeader(View datagram, size_t short_dcid_len) {
  Reader r(datagram);
  Header h;
  if (!r.U8(&h.first_byte)) return Malformed("empty packet");
  if (!h.IsLong()) {
    if ((h.first_byte & 0x40) == 0) return Malformed("fixed bit not set");
    if (short_dcid_len > kMaxConnectionIdLen || !r.Bytes(short_dcid_len, &h.dcid)) {
      return Malformed("short header cut");
    }
    h.type = PacketType::kOneRTT;
    h.pn_offset = r.Offset();
    h.packet_size = datagram.size();
    return h;
  }
  if (!r.U32(&h.version)) return Malformed("long header cut");
  if (h.version == 0) {
    // Version negotiation keeps the invariant forms: IDs up to 255 bytes.
    if (!ReadConnectionId(r, 255, &h.dcid) || !ReadConnectionId(r, 255, &h.scid)) {
      return Malformed("version negotiation cut");
    }
    if (r.Empty() || r.Remaining() % 4 != 0) return Malformed("version negotiation list malformed");
    while (!r.Empty()) {
      uint32_t v;
      r.U32(&v);
      h.supported_versions.push_back(v);
    }
    h.type = PacketType::kVersionNegotiation;
    h.packet_size = datagram.size();
    return h;
  }
  if (h.version != kVersion1) {
    if (!ReadConnectionId(r, 255, &h.dcid) || !ReadConnectionId(r, 255, &h.scid)) {
      return Malformed("long header cut");
    }
    h.type = PacketType::kUnknownVersion;
    h.packet_size = datagram.size();
    return h;
  }
  if ((h.first_byte & 0x40) == 0) return Malformed("fixed bit not set");
  if (!ReadConnectionId(r, kMaxConnectionIdLen, &h.dcid) || !ReadConnectionId(r, kMaxConnectionIdLen, &h.scid)) {
    return Malformed("connection id malformed");
  }
  switch ((h.first_byte >> 4) & 0x3) {
    case 0: h.type = PacketType::kInitial; break;
    case 1: h.type = PacketType::kZeroRTT; break;
    case 2: h.type = PacketType::kHandshake; break;
    default: h.type = PacketType::kRetry; break;
  }
  if (h.type == PacketType::kRetry) {
    if (r.Remaining() < kRetryIntegrityTagLen) return Malformed("retry cut");
    r.Bytes(r.Remaining() - kRetryIntegrityTagLen, &h.token);
    r.Bytes(kRetryIntegrityTagLen, &h.retry_integrity_tag);
    h.packet_size = datagram.size();
    return h;
  }
  if (h.type == PacketType::kInitial) {
    uint64_t token_len;
    if (!r.Varint(&token_len) || token_len > r.Remaining() || !r.Bytes(token_len, &h.token)) {
      return Malformed("token cut");
    }
  }
  if (!r.Varint(&h.length)) return Malformed("length cut");
  if (h.length > r.Remaining()) return Malformed("length beyond the datagram");
  h.pn_offset = r.Offset();
  h.packet_size = h.pn_offset + h.length;
  return h;
}

std::expected<Bytes, TransportError> EncodeHeader(const Header& h, size_t length_len) {
  Bytes out;
  out.push_back(h.first_byte);
  if (!h.IsLong()) {
    AppendBytes(out, h.dcid);
    return out;
  }
  size_t max_id = h.version == kVersion1 ? kMaxConnectionIdLen : 255;
  if (h.dcid.size() > max_id || h.scid.size() > max_id) return Malformed("connection id too long");
  AppendU32(out, h.version);
  out.push_back(static_cast<uint8_t>(h.dcid.size()));
  AppendBytes(out, h.dcid);
  out.push_back(static_cast<uint8_t>(h.scid.size()));
  AppendBytes(out, h.scid);
  switch (h.type) {
    case PacketType::kVersionNegotiation:
      for (uint32_t v : h.supported_versions) AppendU32(out, v);
      return out;
    case PacketType::kRetry:
      if (h.retry_integrity_tag.size() != kRetryIntegrityTagLen) return Malformed("retry tag size");
      AppendBytes(out, h.token);
      AppendBytes(out, h.retry_integrity_tag);
      return out;
    case PacketType::kUnknownVersion:
      return out;
    case PacketType::kInitial:
      AppendVarint(out, h.token.size());
      AppendBytes(out, h.token);
      [[fallthrough]];
    default:
      if (!AppendVarintWithLen(out, h.length, length_len == 0 ? VarintLen(h.length) : length_len)) {
        return Malformed("length does not fit");
      }
      return out;
  }
}

}  // namespace quarl::quic::wire
