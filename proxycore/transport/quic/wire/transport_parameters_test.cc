#include "proxycore/transport/quic/wire/transport_parameters.h"

#include <gtest/gtest.h>

#include "proxycore/transport/quic/wire/testing.h"

namespace quarl::quic::wire {
namespace {

using testing::Hex;

TEST(TransportParametersTest, RoundTripsEveryParameter) {
  TransportParameters p;
  p.original_destination_connection_id = Hex("0102030405060708");
  p.max_idle_timeout = 30000;
  p.stateless_reset_token.emplace();
  p.stateless_reset_token->fill(0x11);
  p.max_udp_payload_size = 1452;
  p.initial_max_data = 1 << 24;
  p.initial_max_stream_data_bidi_local = 1 << 20;
  p.initial_max_stream_data_bidi_remote = 1 << 21;
  p.initial_max_stream_data_uni = 1 << 19;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 3;
  p.ack_delay_exponent = 8;
  p.max_ack_delay = 40;
  p.disable_active_migration = true;
  p.preferred_address = PreferredAddress{{127, 0, 0, 1}, 443, {}, 8443, Hex("aabbcc"), {}};
  p.active_connection_id_limit = 4;
  p.initial_source_connection_id = Bytes{};
  p.retry_source_connection_id = Hex("0909");
  p.max_datagram_frame_size = 65535;
  auto b = EncodeTransportParameters(p, true);
  ASSERT_TRUE(b);
  auto q = ParseTransportParameters(*b, true);
  ASSERT_TRUE(q) << q.error().reason;
  EXPECT_EQ(*q, p);
  EXPECT_FALSE(EncodeTransportParameters(p, false)) << "server-only parameters from a client";

  // Defaults write nothing; unknown and reserved ids are skipped.
  auto empty = EncodeTransportParameters(TransportParameters{}, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto grease = ParseTransportParameters(Hex("5b1b 02 abcd  04 02 4040"), false);
  ASSERT_TRUE(grease) << grease.error().reason;
  EXPECT_EQ(grease->initial_max_data, 64u);
}

TEST(TransportParametersTest, BadValuesAreTransportParameterErrors) {
  struct Case {
    const char* name;
    const char* hex;
    bool from_server;
  };
  for (Case c : std::vector<Case>{
           {"duplicate", "04 01 01 04 01 02", false},
           {"max_udp_payload_size below 1200", "03 02 44af", false},
           {"ack_delay_exponent above 20", "0a 01 15", false},
           {"max_ack_delay of 2^14", "0b 04 80004000", false},
           {"active_connection_id_limit below 2", "0e 01 01", false},
           {"initial_max_streams above 2^60", "08 08 d000000000000001", false},
           {"integer with a trailing byte", "04 02 01 00", false},
           {"integer cut", "04 02 40", false},
           {"value beyond the data", "04 05 01", false},
           {"original_destination_connection_id from a client", "00 01 aa", false},
           {"stateless_reset_token from a client", "02 10 00000000000000000000000000000000", false},
           {"retry_source_connection_id from a client", "10 00", false},
           {"stateless_reset_token not 16 bytes", "02 0f 000000000000000000000000000000", true},
           {"connection id of 21 bytes", "0f 15 000102030405060708090a0b0c0d0e0f1011121314", false},
           {"disable_active_migration with a value", "0c 01 00", false},
           {"preferred_address with an empty connection id",
            "0d 29 7f000001 01bb 00000000000000000000000000000000 20fb 00 00000000000000000000000000000000", true},
       }) {
    auto p = ParseTransportParameters(Hex(c.hex), c.from_server);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().code, ErrorCode::kTransportParameterError) << c.name;
  }
}

}  // namespace
}  // namespace quarl::quic::wire
