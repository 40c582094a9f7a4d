#include "proxycore/adapter/outbound/vless.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "proxycore/common/net/testing.h"

namespace quarl::outbound {
namespace {

using net::testing::RunCo;
using structure::Value;
using structure::ValueMap;

// Decodes a "vless" entry the way the profile reader does and builds it.
Result<std::shared_ptr<Vless>> Build(std::vector<std::pair<std::string, Value>> extra,
                                     std::string server = "127.0.0.1", int port = 443) {
  ValueMap m;
  m.Set("name", Value("vl"));
  m.Set("server", Value(server));
  m.Set("port", Value(port));
  m.Set("uuid", Value("b831381d-6324-4d53-ad4f-8cda48b30811"));
  for (auto& [k, v] : extra) m.Set(k, std::move(v));
  structure::Decoder d(
      {.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = structure::UnderscoreToHyphen()});
  VlessOption o;
  if (auto r = d.Decode(Value(std::move(m)), &o); !r) return Unexpected(r.error());
  return NewVless(o);
}

TEST(Vless, Flow) {
  struct Case {
    std::string flow;
    std::string err;  // empty: builds
    bool vision;
  } cases[] = {
      {"xtls-rprx-vision", "", true},
      {"xtls-rprx-vision-udp443", "", true},
      {"xtls-rprx-direct", "unsupported xtls flow type: xtls-rprx-direct", false},
      {"xtls-rprx-splice-udp443", "unsupported xtls flow type: xtls-rprx-splice", false},
      {"none", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flow);
    auto v = Build({{"flow", Value(c.flow)}});
    if (!c.err.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ((*v)->option().Flow == vless::kXRV, c.vision);
  }
}

TEST(Vless, UDPEncoding) {
  struct Case {
    std::vector<std::pair<std::string, Value>> keys;
    bool xudp, packet_addr;
  } cases[] = {
      {{}, true, false},
      {{{"packet-addr", Value(true)}}, false, true},
      {{{"packet-addr", Value(true)}, {"xudp", Value(true)}}, true, false},
      {{{"packet-encoding", Value("packetaddr")}, {"xudp", Value(true)}}, false, true},
      {{{"packet-encoding", Value("xudp")}}, true, false},
  };
  for (auto& c : cases) {
    auto v = Build(c.keys);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp);
    EXPECT_EQ((*v)->packet_addr(), c.packet_addr);
  }
}

TEST(Vless, Construction) {
  auto empty = Build({{"uuid", Value("")}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty uuid");
  auto bad = Build({{"encryption", Value("mlkem768x25519plus.native.0rtt")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invaild vless encryption value: mlkem768x25519plus.native.0rtt");
  auto v6 = Build({}, "2001:db8::1", 443);
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ((*v6)->Type(), constant::AdapterType::kVless);
  EXPECT_TRUE((*v6)->SupportUOT());
}

// A name over 255 bytes fails the dial after the TCP connect and before
// any byte is written.
TEST(Vless, DialRefusals) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  int port = acc.local_endpoint().port();
  struct Case {
    std::vector<std::pair<std::string, Value>> keys;
    std::string dest;
    bool udp;
    std::string err;
  } cases[] = {
      {{}, std::string(256, 'a') + ":80", false, "domain name too long"},
  };
  for (auto& c : cases) {
    auto v = Build(c.keys, "127.0.0.1", port);
    ASSERT_TRUE(v);
    auto m = std::make_shared<constant::Metadata>();
    ASSERT_TRUE(m->SetRemoteAddress(c.dest));
    std::optional<Error> err;
    if (c.udp) {
      m->NetWork = constant::NetWork::kUDP;
      auto pc = RunCo(io, (*v)->ListenPacketContext(Background(), m));
      if (!pc) err = pc.error();
    } else {
      auto conn = RunCo(io, (*v)->DialContext(Background(), m));
      if (!conn) err = conn.error();
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err->Message().find(c.err), std::string::npos) << err->Message();
  }
}

}  // namespace
}  // namespace quarl::outbound
