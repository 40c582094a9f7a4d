// The value records' readers and stored forms.
#include "app/services/values.h"

#include <gtest/gtest.h>

#include "app/services/controller.h"

namespace quarl::app {
namespace {

TEST(ValuesTest, PlanInfoAndConnectionReaders) {
  auto plan = ParsePlanInfo(Json::parse(R"({"u":"123","d":456,"transfer_enable":"+7","expired_at":"never",
                                            "plan":{"name":"Pro"}})"));
  EXPECT_EQ(plan, (PlanInfo{123, 456, 7, 0, "Pro"}));
  auto bare = ParsePlanInfo(Json::parse(R"({"u":"12x","d":"-5","expired_at":null,"plan":"Pro"})"));
  EXPECT_EQ(bare, (PlanInfo{0, -5, 0, std::nullopt, std::nullopt}));

  auto c = ParseConnection(Json::parse(R"({"id":"c1","metadata":{"network":"tcp","host":"","sniffHost":"s.example",
      "destinationIP":"1.2.3.4","destinationPort":"443","sourceIP":"127.0.0.1","sourcePort":"5000",
      "process":"curl"},"upload":10,"download":20.5,"chains":["node","Main"],"rule":"MATCH","rulePayload":"",
      "start":"2026-01-01T00:00:00Z"})"));
  EXPECT_EQ(c, (ConnectionInfo{"c1", "s.example", "tcp", "1.2.3.4:443", "127.0.0.1:5000", "curl", 10, 20,
                               {"node", "Main"}, "MATCH", "2026-01-01T00:00:00Z"}));
  auto empty = ParseConnection(Json::parse(R"({"metadata":[],"chains":["a",1],"rulePayload":"x.example"})"));
  EXPECT_EQ(empty.host, "");
  EXPECT_EQ(empty.destination, ":");
  EXPECT_TRUE(empty.chains.empty());
  EXPECT_EQ(empty.rule, "x.example");
  EXPECT_EQ(empty.id.size(), 36u);
  EXPECT_NE(ParseConnection(Json::object()).id, ParseConnection(Json::object()).id);
}

TEST(ValuesTest, StoredFormsDecodeWholeOrNotAtAll) {
  LandingNode n{"3F2504E0-4F89-41D3-9A0C-0305E82C3301", "home", "type: ss", "HK", std::nullopt, std::nullopt};
  Json stored = EncodeLandingNodes({n});
  EXPECT_FALSE(stored[0].contains("position"));
  EXPECT_EQ(DecodeLandingNodes(stored), std::vector<LandingNode>{n});
  EXPECT_EQ(LandingNodeDictionary(n),
            Json::parse(R"({"name":"home","raw-yaml":"type: ss","relay":"HK","position":"","anchor":""})"));
  Json missing = stored;
  missing.push_back(Json::parse(R"({"name":"x","rawYaml":"","relay":""})"));
  EXPECT_FALSE(DecodeLandingNodes(missing));

  CustomRule r{"3F2504E0-4F89-41D3-9A0C-0305E82C3302", "DOMAIN-SUFFIX", "example.com", "DIRECT", true};
  EXPECT_EQ(DecodeCustomRules(EncodeCustomRules({r})), std::vector<CustomRule>{r});
  EXPECT_FALSE(DecodeCustomRules(Json::parse(R"([{"id":"3F2504E0-4F89-41D3-9A0C-0305E82C3302","type":"A",
      "payload":"b","target":"c","front":"yes"}])")));

  Session s{"a@b.example", "tok", "https://sub.example/x"};
  EXPECT_EQ(DecodeSession(EncodeSession(s)), s);
  EXPECT_FALSE(DecodeSession(R"({"email":"a","authData":"t"})"));
}

TEST(ValuesTest, DetectProxyType) {
  struct Case {
    const char* yaml;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"type: ss\nserver: a.example\n", "shadowsocks"},
           {"name: x\n- type: VMess\n", "vmess"},
           {"  - type: \"Trojan\"\n", "trojan"},
           {"{name: x, type: 'trojan', port: 1}", "trojan"},
           {"name: x\nserver: y\n", std::nullopt},
       }) {
    EXPECT_EQ(DetectProxyType(c.yaml), c.want) << c.yaml;
  }
}

TEST(ValuesTest, GroupsAndHiddenConnections) {
  auto groups = ParseProxyGroups(Json::parse(R"({"proxies":{
      "B":{"type":"URLTest","all":["x"]},"A":{"type":"Selector"},"D":{"type":"Direct"},
      "C":{"type":"Shadowsocks"}}})"));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (ProxyGroup{"A", "Selector", "", {}}));
  EXPECT_EQ(groups[1].name, "B");
  auto ordered = ParseProxyGroups(Json::parse(R"({"proxies":{
      "GLOBAL":{"type":"Selector","all":["B","Z"]},"A":{"type":"Selector"},"B":{"type":"Fallback"}}})"));
  ASSERT_EQ(ordered.size(), 1u);
  EXPECT_EQ(ordered[0].name, "B");

  std::string body = R"({"uploadTotal":100,"downloadTotal":"x","connections":[
    {"id":"1","metadata":{"type":"Inner","host":"a.example"},"chains":["DIRECT"]},
    {"id":"2","metadata":{"host":"node.example","remoteDestination":"[2001:DB8::1]"},"chains":["HK"]},
    {"id":"3","metadata":{"destinationIP":"2001:db8::1"},"chains":["DIRECT"]},
    {"id":"4","metadata":{"host":"Proxy.Example"},"chains":["REJECT-DROP"]},
    {"id":"5","metadata":{"host":"site.example","remoteDestination":"r.example"},"chains":["REJECT-DROP"]},
    {"id":"6","metadata":{"host":"R.example"},"chains":["DIRECT"]}]})";
  auto listing = ParseConnectionListing(body, {"proxy.example"}, false, true);
  std::vector<std::string> ids;
  for (const auto& c : listing.connections) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "5", "6"}));
  EXPECT_EQ(listing.summary, (ConnectionsSummary{3, 100, 0}));
  EXPECT_EQ(ParseConnectionListing(body, {}, true, true).connections.size(), 6u);
  EXPECT_EQ(ParseConnectionListing("not json", {}, false, true).summary, ConnectionsSummary{});
}

}  // namespace
}  // namespace quarl::app
