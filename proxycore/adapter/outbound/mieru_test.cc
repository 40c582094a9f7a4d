#include "proxycore/adapter/outbound/mieru.h"

#include <gtest/gtest.h>

namespace quarl::outbound {
namespace {

using structure::Value;
using structure::ValueMap;

// Decodes a "mieru" entry the way the profile reader does and builds it.
Result<std::shared_ptr<Mieru>> Build(std::vector<std::pair<std::string, Value>> extra,
                                     std::vector<std::string> drop = {}) {
  ValueMap m;
  std::vector<std::pair<std::string, Value>> base = {
      {"name", Value("mi")},          {"server", Value("192.0.2.7")}, {"port", Value(443)},
      {"transport", Value("TCP")},    {"username", Value("alice")},   {"password", Value("secret")}};
  for (auto& [k, v] : base) {
    if (std::find(drop.begin(), drop.end(), k) == drop.end()) m.Set(k, v);
  }
  for (auto& [k, v] : extra) m.Set(k, std::move(v));
  structure::Decoder d(
      {.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = structure::UnderscoreToHyphen()});
  MieruOption o;
  if (auto r = d.Decode(Value(std::move(m)), &o); !r) return Unexpected(r.error());
  return NewMieru(o);
}

TEST(MieruAdapter, Validation) {
  const std::string wrap = "failed to build mieru client config: failed to validate mieru option: ";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Value>> extra;
    std::vector<std::string> drop;
    std::string err;
  } cases[] = {
      {"no name", {}, {"name"}, "key 'name' missing"},
      {"no transport", {}, {"transport"}, "key 'transport' missing"},
      {"empty name", {{"name", Value("")}}, {}, wrap + "name is empty"},
      {"empty server", {{"server", Value("")}}, {}, wrap + "server is empty"},
      {"no port", {}, {"port"}, wrap + "either port or port-range must be set"},
      {"both", {{"port-range", Value("2000-2010")}}, {}, wrap + "port and port-range cannot be set at the same time"},
      {"port too big", {{"port", Value(70000)}}, {}, wrap + "port must be between 1 and 65535"},
      {"range text", {{"port-range", Value("2000")}}, {"port"}, wrap + "invalid port-range format"},
      {"range begin", {{"port-range", Value("0-10")}}, {"port"}, wrap + "begin port must be between 1 and 65535"},
      {"range end", {{"port-range", Value("10-65536")}}, {"port"}, wrap + "end port must be between 1 and 65535"},
      {"range reversed", {{"port-range", Value("2010-2000")}}, {"port"},
       wrap + "begin port must be less than or equal to end port"},
      {"lower-case transport", {{"transport", Value("tcp")}}, {}, wrap + "transport must be TCP or UDP"},
      {"empty user", {{"username", Value("")}}, {}, wrap + "username is empty"},
      {"empty password", {{"password", Value("")}}, {}, wrap + "password is empty"},
      {"short level", {{"multiplexing", Value("HIGH")}}, {}, wrap + "invalid multiplexing level: HIGH"},
      {"bad mode", {{"handshake-mode", Value("FAST")}}, {}, wrap + "invalid handshake mode: FAST"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = Build(tc.extra, tc.drop);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), tc.err);
  }
}

TEST(MieruAdapter, ClientConfig) {
  auto a = Build({{"port-range", Value("2000-2010")}, {"udp", Value(true)},
                  {"multiplexing", Value("MULTIPLEXING_HIGH")},
                  {"handshake-mode", Value("HANDSHAKE_NO_WAIT")}, {"transport", Value("UDP")}},
                 {"port"});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->Addr(), "192.0.2.7:2000");
  EXPECT_TRUE((*a)->SupportUDP());
  EXPECT_EQ((*a)->Type(), constant::AdapterType::kMieru);
  auto cfg = (*a)->client().Load();
  ASSERT_TRUE(cfg);
  const auto& p = cfg->profile;
  EXPECT_EQ(p.profileName, "mi");
  ASSERT_EQ(p.servers.size(), 1u);
  EXPECT_EQ(p.servers[0].ipAddress, "192.0.2.7");
  EXPECT_EQ(p.servers[0].domainName, "");
  ASSERT_EQ(p.servers[0].portBindings.size(), 1u);
  EXPECT_EQ(p.servers[0].portBindings[0].portRange, "2000-2010");
  EXPECT_EQ(p.servers[0].portBindings[0].protocol, mieru::TransportProtocol::kUDP);
  EXPECT_EQ(p.multiplexing, mieru::MultiplexingLevel::kHigh);
  EXPECT_EQ(static_cast<int>(*p.multiplexing), 4);
  EXPECT_EQ(p.handshakeMode, mieru::HandshakeMode::kNoWait);
  EXPECT_TRUE(cfg->bypassDialerDNS);
  EXPECT_FALSE((*a)->client().IsRunning()) << "made, not started";
  EXPECT_TRUE((*a)->Close());

  auto named = Build({{"server", Value("mieru.example")}, {"port", Value(8964)}});
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->client().Load()->profile.servers[0].domainName, "mieru.example");
  EXPECT_EQ((*named)->client().Load()->profile.servers[0].portBindings[0].port, 8964);
  EXPECT_EQ((*named)->Addr(), "mieru.example:8964");
  EXPECT_FALSE((*named)->client().Load()->profile.multiplexing);
  auto v6 = Build({{"server", Value("2001:db8::7")}});
  EXPECT_EQ((*v6)->Addr(), "[2001:db8::7]:443");
}

TEST(MieruAdapter, Destination) {
  constant::Metadata m;
  m.Host = "example.com";
  m.DstIP = *netip::Addr::Parse("198.51.100.1");
  m.DstPort = 443;
  auto [n, a] = metadataToMieruNetAddrSpec(m);
  EXPECT_EQ(n, "tcp");
  EXPECT_EQ(a->String(), "example.com:443") << "the name goes to the server, unresolved";
  m.Host.clear();
  m.NetWork = constant::NetWork::kUDP;
  auto [n2, a2] = metadataToMieruNetAddrSpec(m);
  EXPECT_EQ(n2, "udp");
  EXPECT_EQ(a2->String(), "198.51.100.1:443");
}

}  // namespace
}  // namespace quarl::outbound
