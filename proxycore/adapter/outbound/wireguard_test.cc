// The WireGuard outbound's entry checks and the configuration text it gives
// its device: first start and refresh, one peer and several, AmneziaWG keys,
// and a key the device refuses.
#include "proxycore/adapter/outbound/wireguard.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/common/yaml/yaml.h"

namespace quarl::outbound {
namespace {

using net::testing::RunCo;

// 32 bytes each, in Base64 and hex.
constexpr const char* kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr const char* kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
constexpr const char* kPubHex = "c53201039adba14be71f886da1d8dbe9eebded08cb111b75340078999aa9f038";

Result<std::shared_ptr<WireGuard>> Build(const std::string& yaml) {
  auto v = yaml::Load(yaml);
  if (!v) return Unexpected(v.error());
  structure::Decoder d(
      {.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = structure::UnderscoreToHyphen()});
  WireGuardOption o;
  if (auto r = d.Decode(*v, &o); !r) return Unexpected(r.error());
  return NewWireGuard(o);
}

std::string Single(const std::string& extra = "", std::string priv = kPriv, std::string pub = kPub) {
  return "{name: wg, server: 192.0.2.1, port: 51820, private-key: '" + priv + "', public-key: '" +
         pub + "'" + extra + "}";
}

TEST(WireGuardAdapter, EntryChecks) {
  struct Case {
    std::string yaml;
    std::string err;  // empty: builds
  } cases[] = {
      {Single(", ip: 172.16.0.2"), ""},
      {Single(", ip: 172.16.0.2, reserved: [1, 2, 3]"), ""},
      {Single(", ip: 172.16.0.2, reserved: [1, 2]"), "invalid reserved value, required 3 bytes, got 2"},
      {Single(", ip: 172.16.0.300"), "ip address parse error: "},
      {Single(", ip: 10.0.0.2, remote-dns-resolve: true, dns: ['ftp://192.0.2.53']"), "DNS NameServer[0] unsupport scheme: ftp"},
      {Single(", ip: 10.0.0.2, remote-dns-resolve: true"), ""},
      {Single(", ipv6: fd00::zz"), "ipv6 address parse error: "},
      {Single(""), "missing local address"},
      {"{name: wg, server: 192.0.2.1, port: 1, ip: 10.0.0.2}", "key 'private-key' missing"},
      {Single(", ip: 10.0.0.2", "not base64!"), "decode private key: illegal base64"},
      {Single(", ip: 10.0.0.2", kPriv, "x"), "decode peer public key: illegal base64"},
      {Single(", ip: 10.0.0.2, pre-shared-key: 'x'"), "decode pre shared key: illegal base64"},
      {Single(std::string(", ip: 10.0.0.2, peers: [{server: 192.0.2.2, port: 1, public-key: '") + kPub +
              "', allowed-ips: ['0.0.0.0/0']}, {server: 192.0.2.3, port: 1, public-key: '" + kPub + "'}]"),
       "missing allowed_ips for peer 1"},
      {Single(", ip: 10.0.0.2, peers: [{server: 192.0.2.2, port: 1, public-key: 'x'}]"),
       "decode public key for peer 0: illegal base64"},
      {Single(std::string(", ip: 10.0.0.2, peers: [{server: 192.0.2.2, port: 1, public-key: '") + kPub +
              "', pre-shared-key: '#!', allowed-ips: ['0.0.0.0/0']}]"),
       "decode pre shared key for peer 0: illegal base64"},
      {Single(std::string(", ip: 10.0.0.2, peers: [{server: 192.0.2.2, port: 1, public-key: '") + kPub +
              "', reserved: [1], allowed-ips: ['0.0.0.0/0']}]"),
       "invalid reserved value for peer 0, required 3 bytes, got 1"},
  };
  for (const Case& c : cases) {
    auto r = Build(c.yaml);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.yaml << ": " << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.yaml;
      EXPECT_EQ(r.error().Message().rfind(c.err, 0), 0u) << r.error().Message();
    }
  }
}

std::string Text(WireGuard& w, bool update) {
  asio::io_context io;
  auto r = RunCo(io, w.GenIpcConf(Context::Background(), update));
  return r ? *r : "error: " + r.error().Message();
}

TEST(WireGuardAdapter, ConfigurationTextForOnePeer) {
  auto w = Build(Single(", ip: 172.16.0.2, persistent-keepalive: 25"));
  ASSERT_TRUE(w.has_value());
  std::string got = Text(**w, false);
  EXPECT_NE(got.find("\npublic_key=" + std::string(kPubHex) + "\nendpoint=192.0.2.1:51820\n"
                     "allowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("::/0"), std::string::npos);
  EXPECT_EQ(got.rfind("private_key=", 0), 0u);
  auto both = Build(Single(", ip: 172.16.0.2, ipv6: fd00::2"));
  EXPECT_NE(Text(**both, false).find("allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"), std::string::npos);
  // The AmneziaWG keys come right after the private key.
  auto awg = Build(Single(", ip: 172.16.0.2, amnezia-wg-option: {jc: 4, h1: '1234', s1: 0}"));
  ASSERT_TRUE(awg.has_value());
  std::string a = Text(**awg, false);
  size_t nl = a.find('\n');
  EXPECT_EQ(a.substr(nl + 1, a.find("public_key=") - nl - 1), "jc=4\nh1=1234\n");
}

TEST(WireGuardAdapter, SeveralPeersAndTheirReservedBytes) {
  auto w = Build(Single(std::string(", ip: 10.0.0.2, reserved: [7, 7, 7], peers: [{server: 192.0.2.2, port: 2, public-key: '") +
                        kPub + "', reserved: [1, 2, 3], allowed-ips: ['10.1.0.0/16', '10.2.0.0/16']}, "
                        "{server: 192.0.2.3, port: 3, public-key: '" + kPub + "', allowed-ips: ['0.0.0.0/0']}]"));
  ASSERT_TRUE(w.has_value());
  std::string got = Text(**w, false);
  EXPECT_NE(got.find("endpoint=192.0.2.2:2\nallowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\npublic_key="),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("endpoint=192.0.2.3:3\nallowed_ip=0.0.0.0/0\n"), std::string::npos);
}

TEST(WireGuardAdapter, RefreshWritesOnlyChangedServerAddresses) {
  auto w = Build("{name: wg, server: wg.example, port: 51820, ip: 10.0.0.2, refresh-server-ip-interval: 60, "
                 "private-key: '" + std::string(kPriv) + "', public-key: '" + kPub + "'}");
  ASSERT_TRUE(w.has_value());
  std::string answer = "192.0.2.7";
  int lookups = 0;
  (*w)->SetResolver([&](ContextPtr, net::Socksaddr a) -> asio::awaitable<Result<netip::AddrPort>> {
    ++lookups;
    EXPECT_EQ(a.fqdn, "wg.example");
    if (answer.empty()) co_return Unexpected(Error("no such host"));
    co_return netip::AddrPort(*netip::Addr::Parse(answer), a.port);
  });
  EXPECT_NE(Text(**w, false).find("endpoint=192.0.2.7:51820\n"), std::string::npos);
  EXPECT_EQ(Text(**w, true), "");
  answer = "192.0.2.8";
  EXPECT_EQ(Text(**w, true), "public_key=" + std::string(kPubHex) + "\nupdate_only=true\nendpoint=192.0.2.8:51820\n");
  answer = "";
  EXPECT_EQ(Text(**w, true), "error: resolve endpoint domain: no such host");
  EXPECT_EQ(lookups, 4);
}

TEST(WireGuardAdapter, AKeyTheDeviceRefusesFailsEveryDial) {
  // 31 bytes: the entry builds, the device refuses it.
  auto w = Build(Single(", ip: 10.0.0.2", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="));
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  asio::io_context io;
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *netip::Addr::Parse("10.9.9.9");
  m->DstPort = 80;
  for (int i = 0; i < 2; ++i) {
    auto c = RunCo(io, (*w)->DialContext(Context::Background(), m));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message().rfind("setup wireguard: invalid private_key", 0), 0u) << c.error().Message();
  }
}

}  // namespace
}  // namespace quarl::outbound
