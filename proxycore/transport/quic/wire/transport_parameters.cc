#include "proxycore/transport/quic/wire/transport_parameters.h"

#include <bitset>
#include <cstring>

#include "proxycore/transport/quic/wire/header.h"

namespace quarl::quic::wire {

namespace {

enum : uint64_t {
  kOriginalDestinationConnectionId = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialSourceConnectionId = 0x0f,
  kRetrySourceConnectionId = 0x10,
  kMaxDatagramFrameSize = 0x20,
};

std::unexpected<TransportError> Bad(std::string reason) {
  return std::unexpected(TransportError{ErrorCode::kTransportParameterError, 0, std::move(reason)});
}

// The checks that a value must pass, shared by parse and encode.
const char* CheckValues(const TransportParameters& p) {
  if (p.max_udp_payload_size < 1200) return "max_udp_payload_size below 1200";
  if (p.ack_delay_exponent > 20) return "ack_delay_exponent above 20";
  if (p.max_ack_delay >= (1u << 14)) return "max_ack_delay of 2^14 or more";
  if (p.active_connection_id_limit < 2) return "active_connection_id_limit below 2";
  if (p.initial_max_streams_bidi > (uint64_t{1} << 60) || p.initial_max_streams_uni > (uint64_t{1} << 60)) {
    return "initial_max_streams above 2^60";
  }
  for (const auto* id : {&p.original_destination_connection_id, &p.initial_source_connection_id,
                         &p.retry_source_connection_id}) {
    if (*id && (*id)->size() > kMaxConnectionIdLen) return "connection id too long";
  }
  if (p.preferred_address) {
    size_t n = p.preferred_address->connection_id.size();
    if (n < 1 || n > kMaxConnectionIdLen) return "preferred_address connection id length out of range";
  }
  return nullptr;
}

}  // namespace

std::expected<TransportParameters, TransportError> ParseTransportParameters(View data, bool from_server) {
  TransportParameters p;
  std::bitset<0x21> seen;
  Reader r(data);
  while (!r.Empty()) {
    uint64_t id, len;
    View value;
    if (!r.Varint(&id) || !r.Varint(&len) || !r.Bytes(len, &value)) return Bad("transport parameters cut");
    if (id < seen.size()) {
      if (seen[id]) return Bad("duplicate transport parameter");
      seen[id] = true;
    }
    Reader v(value);
    auto integer = [&](uint64_t* out) { return v.Varint(out) && v.Empty(); };
    auto cid = [&](std::optional<Bytes>* out) {
      if (value.size() > kMaxConnectionIdLen) return false;
      *out = Bytes(value.begin(), value.end());
      return true;
    };
    bool server_only = id == kOriginalDestinationConnectionId || id == kStatelessResetToken ||
                       id == kPreferredAddress || id == kRetrySourceConnectionId;
    if (server_only && !from_server) return Bad("server-only transport parameter from a client");
    bool ok = true;
    switch (id) {
      case kOriginalDestinationConnectionId: ok = cid(&p.original_destination_connection_id); break;
      case kMaxIdleTimeout: ok = integer(&p.max_idle_timeout); break;
      case kStatelessResetToken:
        ok = value.size() == 16;
        if (ok) {
          p.stateless_reset_token.emplace();
          std::memcpy(p.stateless_reset_token->data(), value.data(), 16);
        }
        break;
      case kMaxUdpPayloadSize: ok = integer(&p.max_udp_payload_size); break;
      case kInitialMaxData: ok = integer(&p.initial_max_data); break;
      case kInitialMaxStreamDataBidiLocal: ok = integer(&p.initial_max_stream_data_bidi_local); break;
      case kInitialMaxStreamDataBidiRemote: ok = integer(&p.initial_max_stream_data_bidi_remote); break;
      case kInitialMaxStreamDataUni: ok = integer(&p.initial_max_stream_data_uni); break;
      case kInitialMaxStreamsBidi: ok = integer(&p.initial_max_streams_bidi); break;
      case kInitialMaxStreamsUni: ok = integer(&p.initial_max_streams_uni); break;
      case kAckDelayExponent: ok = integer(&p.ack_delay_exponent); break;
      case kMaxAckDelay: ok = integer(&p.max_ack_delay); break;
      case kDisableActiveMigration:
        ok = value.empty();
        p.disable_active_migration = true;
        break;
      case kPreferredAddress: {
        PreferredAddress a;
        View b;
        uint8_t n;
        ok = v.Bytes(4, &b);
        if (ok) std::memcpy(a.ipv4.data(), b.data(), 4);
        ok = ok && v.U16(&a.ipv4_port) && v.Bytes(16, &b);
        if (ok) std::memcpy(a.ipv6.data(), b.data(), 16);
        ok = ok && v.U16(&a.ipv6_port) && v.U8(&n) && n >= 1 && n <= kMaxConnectionIdLen && v.Bytes(n, &b);
        if (ok) a.connection_id.assign(b.begin(), b.end());
        ok = ok && v.Bytes(16, &b) && v.Empty();
        if (ok) {
          std::memcpy(a.stateless_reset_token.data(), b.data(), 16);
          p.preferred_address = std::move(a);
        }
        break;
      }
      case kActiveConnectionIdLimit: ok = integer(&p.active_connection_id_limit); break;
      case kInitialSourceConnectionId: ok = cid(&p.initial_source_connection_id); break;
      case kRetrySourceConnectionId: ok = cid(&p.retry_source_connection_id); break;
      case kMaxDatagramFrameSize: ok = integer(&p.max_datagram_frame_size); break;
      default: break;  // unknown and reserved parameters are ignored
    }
    if (!ok) return Bad("malformed transport parameter " + std::to_string(id));
  }
  if (const char* why = CheckValues(p)) return Bad(why);
  return p;
}

std::optional<Bytes> EncodeTransportParameters(const TransportParameters& p, bool from_server) {
  if (CheckValues(p) != nullptr) return std::nullopt;
  if (!from_server && (p.original_destination_connection_id || p.stateless_reset_token || p.preferred_address ||
                       p.retry_source_connection_id)) {
    return std::nullopt;
  }
  Bytes out;
  auto raw = [&](uint64_t id, View value) {
    AppendVarint(out, id);
    AppendVarint(out, value.size());
    AppendBytes(out, value);
  };
  auto integer = [&](uint64_t id, uint64_t value, uint64_t def) {
    if (value == def) return true;
    Bytes b;
    if (!AppendVarint(b, value)) return false;
    raw(id, b);
    return true;
  };
  if (p.original_destination_connection_id) raw(kOriginalDestinationConnectionId, *p.original_destination_connection_id);
  if (p.stateless_reset_token) raw(kStatelessResetToken, *p.stateless_reset_token);
  bool ok = integer(kMaxIdleTimeout, p.max_idle_timeout, 0) &&
            integer(kMaxUdpPayloadSize, p.max_udp_payload_size, 65527) &&
            integer(kInitialMaxData, p.initial_max_data, 0) &&
            integer(kInitialMaxStreamDataBidiLocal, p.initial_max_stream_data_bidi_local, 0) &&
            integer(kInitialMaxStreamDataBidiRemote, p.initial_max_stream_data_bidi_remote, 0) &&
            integer(kInitialMaxStreamDataUni, p.initial_max_stream_data_uni, 0) &&
            integer(kInitialMaxStreamsBidi, p.initial_max_streams_bidi, 0) &&
            integer(kInitialMaxStreamsUni, p.initial_max_streams_uni, 0) &&
            integer(kAckDelayExponent, p.ack_delay_exponent, 3) && integer(kMaxAckDelay, p.max_ack_delay, 25) &&
            integer(kActiveConnectionIdLimit, p.active_connection_id_limit, 2) &&
            integer(kMaxDatagramFrameSize, p.max_datagram_frame_size, 0);
  if (!ok) return std::nullopt;
  if (p.disable_active_migration) raw(kDisableActiveMigration, {});
  if (p.preferred_address) {
    const PreferredAddress& a = *p.preferred_address;
    Bytes b;
    AppendBytes(b, a.ipv4);
    AppendU16(b, a.ipv4_port);
    AppendBytes(b, a.ipv6);
    AppendU16(b, a.ipv6_port);
    b.push_back(static_cast<uint8_t>(a.connection_id.size()));
    AppendBytes(b, a.connection_id);
    AppendBytes(b, a.stateless_reset_token);
    raw(kPreferredAddress, b);
  }
  if (p.initial_source_connection_id) raw(kInitialSourceConnectionId, *p.initial_source_connection_id);
  if (p.retry_source_connection_id) raw(kRetrySourceConnectionId, *p.retry_source_connection_id);
  return out;
}

}  // namespace quarl::quic::wire
