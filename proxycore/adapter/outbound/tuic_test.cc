#include "proxycore/adapter/outbound/tuic.h"

#include <gtest/gtest.h>

namespace quarl::outbound {
namespace {

using structure::Value;
using structure::ValueMap;

// Decodes a "tuic" entry the way the profile reader does and builds it.
Result<std::shared_ptr<Tuic>> Build(std::vector<std::pair<std::string, Value>> extra) {
  ValueMap m;
  m.Set("name", Value("t"));
  m.Set("server", Value("example.org"));
  m.Set("port", Value(443));
  for (auto& [k, v] : extra) m.Set(k, std::move(v));
  structure::Decoder d(
      {.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = structure::UnderscoreToHyphen()});
  TuicOption o;
  if (auto r = d.Decode(Value(std::move(m)), &o); !r) return Unexpected(r.error());
  return NewTuic(o);
}

// The version, the datagram sizes, the stream limits and the relay mode an
// entry turns into.
TEST(TuicAdapter, EntryToClientOptions) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Value>> extra;
    int version;
    int64_t packet;     // the clients' largest relayed payload
    uint64_t frame;     // the QUIC datagram frame size
    int64_t streams;    // the clients' stream limit
    uint64_t incoming;  // the QUIC incoming stream limit
    tuic::UdpRelayMode mode = tuic::UdpRelayMode::kDatagram;
  } cases[] = {
      {"v4 defaults", {{"token", Value("tk")}}, 4, 1252, 1279, 90, 110},
      {"v5 defaults are capped to the fragment size", {{"uuid", Value("u")}}, 5, 1170, 1281, 90, 110},
      {"a large packet size stops at the 1400-byte frame",
       {{"token", Value("tk")}, {"max-udp-relay-packet-size", Value(1500)}}, 4, 1373, 1400, 90, 110},
      {"an explicit frame size wins",
       {{"token", Value("tk")}, {"max-udp-relay-packet-size", Value(1000)},
        {"max-datagram-frame-size", Value(1127)}}, 4, 1100, 1127, 90, 110},
      {"50 streams stay 50", {{"max-open-streams", Value(50)}, {"udp-relay-mode", Value("quic")}},
       5, 1170, 1281, 50, 55, tuic::UdpRelayMode::kQuic},
      {"only the exact word quic picks streams", {{"udp-relay-mode", Value("QUIC")}}, 5, 1170, 1281,
       90, 110},
  };
  for (const auto& c : cases) {
    auto t = Build(c.extra);
    ASSERT_TRUE(t) << c.name << ": " << t.error().Message();
    const auto& o = (*t)->client_option();
    EXPECT_EQ(o.version, c.version) << c.name;
    EXPECT_EQ(o.max_udp_relay_packet_size, c.packet) << c.name;
    EXPECT_EQ(o.quic.max_datagram_frame_size, c.frame) << c.name;
    EXPECT_EQ(o.max_open_streams, c.streams) << c.name;
    EXPECT_EQ(o.quic.max_streams_bidi, c.incoming) << c.name;
    EXPECT_EQ(o.udp_relay_mode, c.mode) << c.name;
    EXPECT_EQ(o.tls.ALPN, std::vector<std::string>{"h3"}) << c.name;
    EXPECT_TRUE((*t)->SupportUDP());
  }
  auto bad = Build({{"udp-over-stream-version", Value(3)}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tuic example.org:443 unknown udp over stream protocol version: 3");

  // ech-opts: off, from the entry, refused when the entry's text is not base64.
  auto ech = [](std::string config) {
    ValueMap m;
    m.Set("enable", Value(true));
    if (!config.empty()) m.Set("config", Value(config));
    return Build({{"ech-opts", Value(std::move(m))}});
  };
  auto off = Build({});
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->client_option().tls.ECH);
  auto on = ech("AAA=");
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE((*on)->client_option().tls.ECH);
  bad = ech("!!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("base64 decode ech config string failed", 0), 0u);
}

}  // namespace
}  // namespace quarl::outbound
