// The Hysteria2 entry: what it refuses, and the library settings it builds
// (ports, hop interval, rates, MTU, server address).
#include "proxycore/adapter/outbound/hysteria2.h"

#include <gtest/gtest.h>

#include "proxycore/adapter/adapter.h"
#include "proxycore/common/yaml/yaml.h"

namespace quarl::outbound {
namespace {

Result<std::shared_ptr<Hysteria2>> Build(const std::string& yaml) {
  auto v = yaml::Load(yaml);
  if (!v) return Unexpected(v.error());
  structure::Decoder d(
      {.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = structure::UnderscoreToHyphen()});
  Hysteria2Option o;
  if (auto r = d.Decode(*v, &o); !r) return Unexpected(r.error());
  return NewHysteria2(o);
}

TEST(Hysteria2Adapter, EntryChecksAndSettings) {
  struct Case {
    std::string extra;
    std::string err;  // empty: builds
    size_t ports = 0;
    int64_t hop = 0;  // seconds
  } cases[] = {
      {"port: 443", ""},
      {"port: 0, ports: 20000-20010", "", 11, 30},
      {"port: 0, ports: '1000,2000/3000-3002', hop-interval: 1", "", 5, 5},
      {"port: 443, hop-interval: 1", "", 0, 0},
      {"port: 443, ports: '1-2', hop-interval: 45", "", 2, 45},
      {"port: 443, obfs-password: x", ""},
      {"port: 443, obfs: salamander, obfs-password: x", ""},
      {"port: 443, obfs: salamander", "missing obfs password"},
      {"port: 443, obfs: Salamander, obfs-password: x", "unknown obfs type: Salamander"},
      {"port: 0", "invalid port"},
      {"port: 443, ports: '5-x'", "intRanges error"},
      {"port: 443, ech-opts: {enable: true, config: '!!'}", "base64 decode ech config string failed"},
      {"port: 443, fingerprint: abc", ""},  // placeholder: refused below when the check rejects it
  };
  for (const Case& c : cases) {
    auto r = Build("{name: h, server: example.com, password: pw, " + c.extra + "}");
    if (c.err.empty()) {
      if (c.extra.find("fingerprint") != std::string::npos) {
        EXPECT_FALSE(r.has_value()) << "a malformed pin is refused";
        continue;
      }
      ASSERT_TRUE(r.has_value()) << c.extra << ": " << r.error().Message();
      const auto& o = (*r)->clientOptions();
      EXPECT_EQ(o.ports.size(), c.ports) << c.extra;
      EXPECT_EQ(o.hop_interval, std::chrono::seconds(c.hop)) << c.extra;
      EXPECT_EQ(o.salamander.empty(), c.extra.find("obfs:") == std::string::npos) << c.extra;
      EXPECT_FALSE(o.tls.ECH) << c.extra;
    } else {
      ASSERT_FALSE(r.has_value()) << c.extra;
      EXPECT_EQ(r.error().Message().rfind(c.err, 0), 0u) << r.error().Message();
    }
  }

  auto r = Build("{name: h, server: '2001:db8::1', port: 443, up: 100, down: '20 MBps'}");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ((*r)->clientOptions().send_bps, 12'500'000u) << "a bare number is megabits";
  EXPECT_EQ((*r)->clientOptions().recv_bps, 20'000'000u);
  EXPECT_EQ((*r)->clientOptions().udp_mtu, 1197u);
  EXPECT_EQ((*r)->clientOptions().tls.TLS->ServerName, "2001:db8::1");
  r = Build("{name: h, server: a.example, port: 0, ports: '20000-20010'}");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Addr(), "a.example:0");
  // ECH from the entry or from DNS: a source the QUIC dial asks each time.
  for (const char* ech : {"{enable: true, config: 'AAA='}", "{enable: true}"}) {
    r = Build(std::string("{name: h, server: a.example, port: 443, ech-opts: ") + ech + "}");
    ASSERT_TRUE(r) << ech << ": " << r.error().Message();
    EXPECT_TRUE((*r)->clientOptions().tls.ECH) << ech;
  }
}

TEST(Hysteria2Adapter, LoadsFromAProfileEntry) {
  auto v = yaml::Load("{name: h2, type: hysteria2, server: 192.0.2.1, port: 443, password: pw, sni: x.example}");
  ASSERT_TRUE(v);
  auto p = adapter::ParseProxy(*v);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "h2");
  EXPECT_TRUE((*p)->SupportUDP());
}

}  // namespace
}  // namespace quarl::outbound
