#include "app/tunneld/protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tunneld/tunnel_config.h"

namespace quarl::tunneld {
namespace {

TEST(TunneldRequest, RefusesBadInputWithAClearReason) {
  struct Case {
    std::string line, reason;
  };
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  const std::vector<Case> cases = {
      {"", "not valid JSON"},
      {"{\"id\":1,\"op\":\"status\"", "not valid JSON"},
      {"[1,2]", "not an object"},
      {"\"status\"", "not an object"},
      {"{\"op\":\"status\"}", "id is missing"},
      {"{\"id\":1}", "op is missing"},
      {"{\"id\":\"1\",\"op\":\"status\"}", "id is not an integer"},
      {"{\"id\":1.5,\"op\":\"status\"}", "id is not an integer"},
      {"{\"id\":1,\"op\":\"reboot\"}", "unknown op \"reboot\""},
      {"{\"id\":1,\"op\":7}", "op is not a text"},
      {"{\"id\":1,\"op\":\"status\",\"shell\":\"rm\"}", "unknown member \"shell\""},
      {"{\"id\":1,\"op\":\"save-config\"}", "record is missing"},
      {"{\"id\":1,\"op\":\"save-config\",\"record\":[]}", "record is not an object"},
      {"{\"id\":1,\"op\":\"save-config\",\"record\":{\"enabled\":\"yes\"}}", "record.enabled is not a boolean"},
      {"{\"id\":1,\"op\":\"save-config\",\"record\":{\"name\":3}}", "record.name is not a text"},
      {"{\"id\":1,\"op\":\"save-config\",\"record\":{\"path\":\"/etc\"}}", "unknown record member \"path\""},
      {"{\"id\":1,\"op\":\"start\",\"options\":\"config\"}", "options is not an object"},
      {"{\"id\":1,\"op\":\"start\",\"options\":{\"config\":{\"a\":1}}}", "option config is not a text"},
      {"{\"id\":1,\"op\":\"start\",\"options\":{\"home\":\"/root\"}}", "unknown start option \"home\""},
      {"{\"id\":1,\"op\":\"message\"}", "text is missing"},
      {"{\"id\":1,\"op\":\"message\",\"text\":\"" + std::string(kMaxMessageBytes + 1, 'a') + "\"}",
       "text is too long"},
      {"{\"id\":1,\"op\":\"status\",\"uid\":-1}", "uid is not a user id"},
      {"{\"id\":1,\"op\":\"status\",\"uid\":4294967296}", "uid is not a user id"},
      {"{\"id\":1,\"op\":\"status\",\"x\":[[[[1]]]]}", "nested too deeply"},
      {deep, "nested too deeply"},
      {std::string(kMaxRequestBytes + 1, ' '), "too large"},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.line);
    ASSERT_FALSE(r) << c.line.substr(0, 80);
    EXPECT_EQ(r.error(), "request: " + c.reason) << c.line.substr(0, 80);
  }
}

TEST(TunneldRequest, ReadsEveryOperationsMembers) {
  auto start = ParseRequest(
      R"({"id":7,"op":"start","options":{"selection":"{}","config":"x: 1","records":"0","statsReset":"1",)"
      R"("logReset":"1","excludedRoutes":"[]"},"uid":1000})");
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->id, 7);
  EXPECT_EQ(start->op, Op::kStart);
  EXPECT_EQ(start->options.size(), 6u);
  EXPECT_EQ(start->options.at("config"), "x: 1");
  EXPECT_EQ(start->uid, 1000u);

  auto save = ParseRequest(R"({"op":"save-config","id":2,"record":{"provider":"p","server":"Kelo","name":"Kelo","enabled":true}})");
  ASSERT_TRUE(save) << save.error();
  EXPECT_EQ(save->record, (ConfigRecord{"p", "Kelo", "Kelo", true}));
  EXPECT_EQ(RecordFromText(RecordText(save->record)), save->record);

  // Brackets inside texts are not nesting.
  auto message = ParseRequest(R"({"id":3,"op":"message","text":"[[[[{{{{\"]]]"})");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->text, "[[[[{{{{\"]]]");
}

TEST(TunneldConfig, AddsTheTunnelAndDropsWhatRootShouldNotServe) {
  auto out = PrepareTunnelConfig(
      R"({"secret":"s3","external-controller":"0.0.0.0:9090","external-ui":"/etc","external-controller-unix":"/tmp/x.sock","proxies":[]})",
      R"(["10.0.0.0/8","fd00::/8"])");
  ASSERT_TRUE(out) << out.error();
  auto j = nlohmann::json::parse(*out);
  EXPECT_EQ(j["external-controller"], "127.0.0.1:9688");
  EXPECT_EQ(j["secret"], "s3");
  EXPECT_FALSE(j.contains("external-ui"));
  EXPECT_FALSE(j.contains("external-controller-unix"));
  EXPECT_EQ(j["tun"]["auto-route"], true);
  EXPECT_EQ(j["tun"]["auto-detect-interface"], true);
  EXPECT_EQ(j["tun"]["dns-hijack"], nlohmann::json::array({"any:53"}));
  EXPECT_EQ(j["tun"]["route-exclude-address"], nlohmann::json::array({"10.0.0.0/8", "fd00::/8"}));

  EXPECT_FALSE(PrepareTunnelConfig("proxies: []", std::nullopt));
  EXPECT_FALSE(PrepareTunnelConfig("{}", R"(["10.0.0.0/8","not a route"])"));
  EXPECT_FALSE(PrepareTunnelConfig("{}", R"({"a":1})"));
  EXPECT_EQ(SelectedMapText(R"({"main":"a","bad":1})"), R"({"selected-map":{"main":"a"}})");
  EXPECT_EQ(SelectedMapText("nonsense"), R"({"selected-map":{}})");
}

}  // namespace
}  // namespace quarl::tunneld
