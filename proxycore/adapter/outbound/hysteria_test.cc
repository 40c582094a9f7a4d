// The Hysteria entry: what it refuses, and the client settings it builds
// (rates, auth, protocol, windows, ALPN, hop interval).
#include "proxycore/adapter/outbound/hysteria.h"

#include <gtest/gtest.h>

#include "proxycore/adapter/adapter.h"
#include "proxycore/common/yaml/yaml.h"
#include "proxycore/transport/hysteria/congestion/brutal.h"

namespace quarl::outbound {
namespace {

Result<std::shared_ptr<Hysteria>> Build(const std::string& yaml) {
  auto v = yaml::Load(yaml);
  if (!v) return Unexpected(v.error());
  structure::Decoder d(
      {.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = structure::UnderscoreToHyphen()});
  HysteriaOption o;
  if (auto r = d.Decode(*v, &o); !r) return Unexpected(r.error());
  return NewHysteria(o);
}

TEST(HysteriaAdapter, EntryChecks) {
  struct Case {
    std::string entry, err;
  } cases[] = {
      {"{name: h, server: s, port: 1, down: 10}", "key 'up' missing"},
      {"{name: h, server: s, port: 1, up: 10}", "key 'down' missing"},
      {"{server: s, port: 1, up: 10, down: 10}", "key 'name' missing"},
      {"{name: h, server: s, port: 1, up: 'fast', down: 10}", "invaild upload speed: fast"},
      {"{name: h, server: s, port: 1, up: 'fast', up-speed: 5, down: 10}", "invaild upload speed: fast"},
      {"{name: h, server: s, port: 1, up: 10, down: '0'}", "invaild download speed: 0"},
      {"{name: h, server: s, port: 1, up: 10, down: 10, auth: '!!'}", "illegal base64"},
      {"{name: h, server: s, port: 1, up: 10, down: 10, hop-interval: -1}", "invalid hop-interval: -1"},
      {"{name: h, server: s, port: 1, up: 10, down: 10, ech-opts: {enable: true, config: '!!'}}",
       "base64 decode ech config string failed"},
      {"{name: h, server: s, port: 1, up: 10, down: 10, fingerprint: abc}", "?"},
      {"{name: h, server: s, port: 1, up: 10, down: 10, auth-str: " + std::string(70000, 'a') + "}", "auth too long"},
  };
  for (const Case& c : cases) {
    auto r = Build(c.entry);
    ASSERT_FALSE(r) << c.entry;
    if (c.err != "?") {
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
    }
  }
}

TEST(HysteriaAdapter, Settings) {
  struct Case {
    std::string extra;
    uint64_t send, recv;
    std::string auth, protocol;
  } cases[] = {
      {"up: '100', down: '50'", 12'500'000, 6'250'000, "", "udp"},
      {"up: '100', up-speed: 50, down: '10 MBps', down-speed: 8", 6'250'000, 1'000'000, "", "udp"},
      {"up: 1, down: 1, auth: 'aGk=', auth-str: other", 125'000, 125'000, "hi", "udp"},
      {"up: 1, down: 1, auth-str: text", 125'000, 125'000, "text", "udp"},
      {"up: 1, down: 1, protocol: udp, obfs-protocol: wechat-video", 125'000, 125'000, "", "wechat-video"},
      {"up: 1, down: 1, protocol: faketcp", 125'000, 125'000, "", "faketcp"},
  };
  for (const Case& c : cases) {
    auto r = Build("{name: h, server: example.com, port: 443, " + c.extra + "}");
    ASSERT_TRUE(r) << c.extra << ": " << r.error().Message();
    const auto& o = (*r)->clientOptions();
    EXPECT_EQ(o.send_bps, c.send) << c.extra;
    EXPECT_EQ(o.recv_bps, c.recv) << c.extra;
    EXPECT_EQ(o.auth, c.auth) << c.extra;
    EXPECT_EQ(o.protocol, c.protocol) << c.extra;
  }

  auto r = Build("{name: h, server: '2001:db8::1', port: 443, up: 1, down: 1, ports: '1000-1002'}");
  ASSERT_TRUE(r) << r.error().Message();
  const auto& o = (*r)->clientOptions();
  EXPECT_EQ((*r)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ(o.server_addr, "[2001:db8::1]:443");
  EXPECT_EQ(o.server_ports, "1000-1002");
  EXPECT_EQ(o.hop_interval, std::chrono::seconds(10));
  EXPECT_EQ(o.tls.ALPN, std::vector<std::string>{"hysteria"});
  EXPECT_EQ(o.tls.TLS->ServerName, "2001:db8::1");
  EXPECT_EQ(o.quic.max_stream_data, 0x180000u);
  EXPECT_EQ(o.quic.max_window_stream, 0xF00000u);
  EXPECT_EQ(o.quic.max_data, 0x666666u);
  EXPECT_EQ(o.quic.max_window_data, 0x4000000u);
  EXPECT_EQ(o.quic.keep_alive, 10 * quic::congestion::kSecond);
  EXPECT_FALSE(o.obfuscator);
  EXPECT_FALSE(o.fast_open);
  ASSERT_TRUE(o.congestion_factory);
  EXPECT_TRUE(std::dynamic_pointer_cast<hysteria::BrutalSender>(o.congestion_factory(1000))) << "Brutal at the rate";

  r = Build(
      "{name: h, server: s.example, port: 443, up: 1, down: 1, recv-window-conn: 1048576, obfs: key, sni: x.example,"
      " alpn: [h3, hysteria], fast-open: true, hop-interval: 3}");
  ASSERT_TRUE(r) << r.error().Message();
  const auto& p = (*r)->clientOptions();
  EXPECT_EQ(p.quic.max_stream_data, 1048576u);
  EXPECT_EQ(p.quic.max_window_stream, 1048576u);
  EXPECT_EQ(p.quic.max_data, 0x666666u) << "the connection window keeps its default";
  EXPECT_TRUE(std::dynamic_pointer_cast<hysteria::obfs::XPlusObfuscator>(p.obfuscator));
  EXPECT_EQ(p.tls.TLS->ServerName, "x.example");
  EXPECT_EQ(p.tls.ALPN, (std::vector<std::string>{"h3", "hysteria"}));
  EXPECT_TRUE(p.fast_open);
  EXPECT_TRUE((*r)->ProxyInfo().TFO) << "fast open shows as the TCP Fast Open flag";
  EXPECT_EQ(p.hop_interval, std::chrono::seconds(3));
  EXPECT_FALSE(p.tls.ECH);

  r = Build("{name: h, server: s.example, port: 443, up: 1, down: 1, ech-opts: {enable: true}}");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE((*r)->clientOptions().tls.ECH) << "looked up by the QUIC dial";
}

TEST(HysteriaAdapter, LoadsFromAProfileEntry) {
  auto v = yaml::Load("{name: hy, type: hysteria, server: 192.0.2.1, port: 443, auth-str: pw, up: 10, down: 50}");
  ASSERT_TRUE(v);
  auto p = adapter::ParseProxy(*v);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "hy");
  EXPECT_EQ((*p)->Type(), constant::AdapterType::kHysteria);
  EXPECT_TRUE((*p)->SupportUDP());
}

}  // namespace
}  // namespace quarl::outbound
