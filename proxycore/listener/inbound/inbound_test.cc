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
