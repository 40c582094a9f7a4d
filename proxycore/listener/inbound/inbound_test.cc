#include "proxycore/listener/inbound/inbound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxycore/listener/testing.h"

namespace quarl::listener {
namespace {

using ::testing::HasSubstr;

structure::Value V(std::string_view json) {
  return structure::FromJson(nlohmann::ordered_json::parse(json));
}

Result<constant::InboundListenerPtr> Parse(std::string_view json) {
  return ParseListener(V(json));
}

TEST(ParseListenerTest, Errors) {
  struct Case {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"port": 1})", "missing type"},
      {R"({"type": 7})", "missing type"},
      {R"({"type": "HTTP"})", "unsupport proxy type: HTTP"},
      {R"({"type": "socks5"})", "unsupport proxy type: socks5"},
      {R"({"type": "tunnel", "network": ["tcp"]})", "key 'target' missing"},
      {R"({"type": "mixed", "port": "1-2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30"})",
       "too many ranges"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.err)) << c.json;
  }
  EXPECT_FALSE(Parse(R"({"type": "mixed", "listen": "localhost"})"));
}

TEST(ParseListenerTest, ListenAddresses) {
  struct Case {
    const char* json;
    const char* raw;
  } cases[] = {
      {R"({"type": "mixed", "port": "7890-7892,7895"})",
       "0.0.0.0:7890,0.0.0.0:7891,0.0.0.0:7892,0.0.0.0:7895"},
      {R"({"type": "socks", "listen": "::1", "port": 1080})", "[::1]:1080"},
      {R"({"type": "http"})", "0.0.0.0:0"},
      {R"({"type": "redir", "port": "9000-8998"})", "0.0.0.0:8998,0.0.0.0:8999,0.0.0.0:9000"},
      {R"({"type": "tun", "name": "t"})", "0.0.0.0:0"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().Message();
    EXPECT_EQ((*r)->RawAddress(), c.raw);
  }
}

TEST(ParseListenerTest, OptionSetEquality) {
  auto eq = [](const char* a, const char* b) {
    return (*Parse(a))->Config()->Equal(*(*Parse(b))->Config());
  };
  const char* base = R"({"type": "mixed", "name": "m", "port": 7890, "users": [{"username": "a", "password": "x"}]})";
  EXPECT_TRUE(eq(base, base));
  EXPECT_TRUE(eq(base, R"({"type": "mixed", "name": "m", "port": "7890", "listen": "0.0.0.0", "udp": 1, "users": [{"password": "x", "username": "a"}]})"));
  EXPECT_FALSE(eq(base, R"({"type": "socks", "name": "m", "port": 7890, "users": [{"username": "a", "password": "x"}]})"));
  EXPECT_FALSE(eq(base, R"({"type": "mixed", "name": "m", "port": 7890, "users": [{"username": "a", "password": "x"}, {"username": "b", "password": "y"}]})"));
  EXPECT_FALSE(eq(R"({"type": "mixed", "users": []})", R"({"type": "mixed"})"));
  EXPECT_FALSE(eq(base, R"({"type": "mixed", "name": "m", "port": 7890, "udp": false, "users": [{"username": "a", "password": "x"}]})"));
}

TEST(TunEntryTest, EveryKeyReachesTheDeviceRecord) {
  auto r = Parse(R"({"type": "tun", "name": "t", "device": "utun9", "stack": "SYSTEM",
    "dns-hijack": ["any:53", "tcp://1.1.1.1:53"], "auto-route": true,
    "auto_detect_interface": true, "mtu": "9000", "gso": true, "gso-max-size": 65536,
    "inet4-address": ["198.18.0.1/30"], "inet6-address": ["fdfe::1/126"],
    "iproute2-table-index": 2022, "iproute2-rule-index": 9000, "auto-redirect": true,
    "auto-redirect-input-mark": 1, "auto-redirect-output-mark": 2,
    "loopback-address": ["10.7.0.1"], "strict-route": true, "route-address": ["0.0.0.0/1"],
    "route-address-set": ["cn"], "route-exclude-address": ["192.168.0.0/16"],
    "route-exclude-address-set": ["lan"], "include-interface": ["eth0"],
    "exclude-interface": ["wg0"], "include-uid": [1000], "include-uid-range": ["1000:1999"],
    "exclude-uid": [0], "exclude-uid-range": ["0:99"], "exclude-src-port": [22],
    "exclude-src-port-range": ["1:9"], "exclude-dst-port": [53],
    "exclude-dst-port-range": ["10:19"], "include-android-user": [0, 10],
    "include-package": ["a"], "exclude-package": ["b"], "endpoint-independent-nat": true,
    "udp-timeout": 300, "disable-icmp-forwarding": true, "file-descriptor": 7,
    "inet4-route-address": ["1.0.0.0/8"], "inet6-route-address": ["2000::/3"],
    "inet4-route-exclude-address": ["10.0.0.0/8"], "inet6-route-exclude-address": ["fc00::/7"],
    "recvmsgx": true, "sendmsgx": true})");
  ASSERT_TRUE(r) << r.error().Message();
  const Tun* t = TunRecordOf(**r);
  ASSERT_NE(t, nullptr);
  auto P = [](const char* s) { return *netip::Prefix::Parse(s); };
  Tun want{{
      .Device = "utun9",
      .DNSHijack = {"any:53", "tcp://1.1.1.1:53"}, .AutoRoute = true,
      .AutoDetectInterface = true, .MTU = 9000, .GSO = true, .GSOMaxSize = 65536,
      .Inet4Address = {P("198.18.0.1/30")}, .Inet6Address = {P("fdfe::1/126")},
      .IPRoute2TableIndex = 2022, .IPRoute2RuleIndex = 9000, .AutoRedirect = true,
      .AutoRedirectInputMark = 1, .AutoRedirectOutputMark = 2,
      .LoopbackAddress = {*netip::Addr::Parse("10.7.0.1")}, .StrictRoute = true,
      .RouteAddress = {P("0.0.0.0/1")}, .RouteAddressSet = {"cn"},
      .RouteExcludeAddress = {P("192.168.0.0/16")}, .RouteExcludeAddressSet = {"lan"},
      .IncludeInterface = {"eth0"}, .ExcludeInterface = {"wg0"}, .IncludeUID = {1000},
      .IncludeUIDRange = {"1000:1999"}, .ExcludeUID = {0}, .ExcludeUIDRange = {"0:99"},
      .ExcludeSrcPort = {22}, .ExcludeSrcPortRange = {"1:9"}, .ExcludeDstPort = {53},
      .ExcludeDstPortRange = {"10:19"}, .IncludeAndroidUser = {0, 10},
      .IncludePackage = {"a"}, .ExcludePackage = {"b"}, .EndpointIndependentNat = true,
      .UDPTimeout = 300, .DisableICMPForwarding = true, .FileDescriptor = 7,
      .Inet4RouteAddress = {P("1.0.0.0/8")}, .Inet6RouteAddress = {P("2000::/3")},
      .Inet4RouteExcludeAddress = {P("10.0.0.0/8")},
      .Inet6RouteExcludeAddress = {P("fc00::/7")}, .RecvMsgX = true, .SendMsgX = true},
      /*Enable=*/true, constant::TUNStack::kSystem};
  EXPECT_TRUE(t->Equal(want));

  // Descriptor 7 of this process is no TUN device: it is refused, not taken.
  auto l = (*r)->Listen(nullptr);
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().Message(), HasSubstr("file-descriptor"));
  EXPECT_EQ((*r)->Address(), "");
}

TEST(TunEntryTest, DefaultsStackAndEquality) {
  auto rec = [](const char* json) -> Tun {
    auto r = Parse(json);
    EXPECT_TRUE(r) << json << ": " << r.error().Message();
    return r ? *TunRecordOf(**r) : Tun{};
  };
  Tun plain = rec(R"({"type": "tun"})");
  EXPECT_TRUE(plain.Enable);
  EXPECT_EQ(plain.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_EQ(plain.Stack, constant::TUNStack::kGvisor);
  EXPECT_FALSE(plain.AutoRoute);
  EXPECT_TRUE(rec(R"({"type": "tun", "dns-hijack": []})").DNSHijack.empty());
  EXPECT_EQ(rec(R"({"type": "tun", "stack": "mixed"})").Stack, constant::TUNStack::kMixed);

  for (const char* bad : {R"({"type": "tun", "stack": "lwip"})",
                          R"({"type": "tun", "listen": "localhost"})",
                          R"({"type": "tun", "inet4-address": ["198.18.0.1"]})"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
  }
  auto r = Parse(R"({"type": "tun", "stack": "lwip"})");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("invalid tun stack"));

  auto eq = [](const char* a, const char* b) {
    return (*Parse(a))->Config()->Equal(*(*Parse(b))->Config());
  };
  EXPECT_TRUE(eq(R"({"type": "tun", "mtu": 1500})", R"({"type": "tun", "MTU": "1500"})"));
  EXPECT_FALSE(eq(R"({"type": "tun", "mtu": 1500})", R"({"type": "tun", "mtu": 9000})"));
  EXPECT_FALSE(eq(R"({"type": "tun"})", R"({"type": "tun", "dns-hijack": []})"));
  EXPECT_FALSE(eq(R"({"type": "tun", "sendmsgx": true})", R"({"type": "tun"})"));
  EXPECT_FALSE(eq(R"({"type": "tun", "stack": "system"})", R"({"type": "tun"})"));
}

TEST(PatchInboundListenersTest, ReconcilesByNameAndOptions) {
  testing::IoThread io;
  ::quarl::inbound::SetDefaultExecutor(io.Executor());
  ::quarl::inbound::SetAllowedIPs({});  // the profile's users gate would refuse everyone
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  testing::Origin origin(io.Executor());

  auto entry = [](const char* name, const char* extra) {
    return *Parse(fmt::format(R"({{"type": "mixed", "name": "{}", "listen": "127.0.0.1", "users": [], "proxy": "P"{}}})",
                              name, extra));
  };
  PatchInboundListeners({{"a", entry("a", "")}, {"t", *Parse(R"({"type": "tproxy", "listen": "127.0.0.1"})")}},
                        tunnel, true);
  auto running = RunningInboundListeners();
  ASSERT_EQ(running.size(), 1u) << "tproxy cannot open here";
  std::string addr = running["a"];
  ASSERT_FALSE(addr.empty());

  // Its own (empty) users: no LAN gate, no credentials; the entry's name and
  // proxy ride on the connection.
  auto out = testing::Sh(fmt::format("curl -sS -m 5 -x http://{} http://127.0.0.1:{}/x 2>&1", addr,
                                     origin.Port()));
  EXPECT_THAT(out, HasSubstr("GET /x body=0"));
  auto m = tunnel->Last();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->InName, "a");
  EXPECT_EQ(m->SpecialProxy, "P");

  // Unchanged options keep the running listener; a rename replaces it.
  PatchInboundListeners({{"a", entry("a", "")}}, tunnel, true);
  EXPECT_EQ(RunningInboundListeners()["a"], addr);
  PatchInboundListeners({{"b", entry("b", "")}}, tunnel, true);
  running = RunningInboundListeners();
  EXPECT_FALSE(running.contains("a"));
  EXPECT_TRUE(running.contains("b"));
  PatchInboundListeners({}, tunnel, true);
  EXPECT_TRUE(RunningInboundListeners().empty());
  ::quarl::inbound::SetAllowedIPs({});
}

}  // namespace
}  // namespace quarl::listener
