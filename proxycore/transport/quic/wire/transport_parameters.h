// QUIC transport parameters (RFC 9000 section 18, max_datagram_frame_size of
// RFC 9221): the quic_transport_parameters TLS extension's content, parsed
// with the checks the RFC makes (TRANSPORT_PARAMETER_ERROR for a bad value,
// a duplicate, or a server-only parameter from a client) and written back.
// Parameters of unknown ids (including reserved greasing ones) are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "proxycore/transport/quic/wire/varint.h"

namespace quarl::quic::wire {

struct PreferredAddress {
  std::array<uint8_t, 4> ipv4{};
  uint16_t ipv4_port = 0;
  std::array<uint8_t, 16> ipv6{};
  uint16_t ipv6_port = 0;
  Bytes connection_id;
  std::array<uint8_t, 16> stateless_reset_token{};
  bool operator==(const PreferredAddress&) const = default;
};

struct TransportParameters {
  std::optional<Bytes> original_destination_connection_id;
  uint64_t max_idle_timeout = 0;  // milliseconds, 0 = none
  std::optional<std::array<uint8_t, 16>> stateless_reset_token;
  uint64_t max_udp_payload_size = 65527;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t ack_delay_exponent = 3;
  uint64_t max_ack_delay = 25;  // milliseconds
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address;
  uint64_t active_connection_id_limit = 2;
  std::optional<Bytes> initial_source_connection_id;
  std::optional<Bytes> retry_source_connection_id;
  uint64_t max_datagram_frame_size = 0;  // 0: datagrams not accepted

  bool operator==(const TransportParameters&) const = default;
};

// `from_server`: the parameters are the server's (a client's may not carry
// the server-only ones).
std::expected<TransportParameters, TransportError> ParseTransportParameters(View data, bool from_server);
// Writes every parameter that differs from its default; nullopt for values
// the parse would refuse.
std::optional<Bytes> EncodeTransportParameters(const TransportParameters& p, bool from_server);

}  // namespace quarl::quic::wire
