// The landing-node list's order and uniqueness, the derived rule targets and
// missing relays, and the tunnel files' texts and modes.
#include "app/model/rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/model/tunnel_files.h"
#include "app/services/testing/helpers.h"

namespace quarl::app {
namespace {

LandingNode Node(std::string id, std::string name, std::string relay = "r") {
  return LandingNode{std::move(id), std::move(name), "type: socks5", std::move(relay), {}, {}};
}

std::vector<std::string> Ids(const std::vector<LandingNode>& nodes) {
  std::vector<std::string> out;
  for (auto& n : nodes) out.push_back(n.id + ":" + n.name);
  return out;
}

TEST(LandingNodesTest, SavingKeepsIdsAndNamesUnique) {
  std::vector<LandingNode> list = {Node("1", "home"), Node("2", "office"), Node("3", "lab")};
  struct Case {
    const char* what;
    LandingNode node;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"new node goes last", Node("4", "cafe"), {"1:home", "2:office", "3:lab", "4:cafe"}},
      {"new node named like an old one replaces it, last", Node("4", "home"), {"2:office", "3:lab", "4:home"}},
      {"edit keeps its place", Node("2", "office2"), {"1:home", "2:office2", "3:lab"}},
      {"rename onto another's name removes the other", Node("2", "lab"), {"1:home", "2:lab"}},
      {"edit under the same name", Node("1", "home", "other"), {"1:home", "2:office", "3:lab"}},
  };
  for (auto& c : cases) EXPECT_EQ(Ids(WithLandingNodeSaved(list, c.node)), c.want) << c.what;
  EXPECT_EQ(WithLandingNodeSaved(list, Node("1", "home", "other"))[0].relay, "other");
}

TEST(LandingNodesTest, MissingRelaysAndRuleTargets) {
  std::vector<LandingNode> nodes = {Node("1", "a", "hk"), Node("2", "b", "gone"), Node("3", "c", "")};
  EXPECT_TRUE(MissingRelays(nodes, {}).empty());  // nothing built yet
  EXPECT_EQ(MissingRelays(nodes, {"hk", "jp"}), (std::set<std::string>{"gone"}));
  EXPECT_EQ(MissingRelays(nodes, {"HK", "gone"}), (std::set<std::string>{"hk"}));  // exact names

  using V = std::vector<std::string>;
  std::vector<ProxyGroup> groups = {{"Proxy", "Selector", "", {}},
                                    {"Auto", "URLTest", "", {}},
                                    {"Streaming", "Selector", "", {}}};
  EXPECT_EQ(RuleTargets({}, std::nullopt), (V{"DIRECT", "REJECT"}));
  EXPECT_EQ(RuleTargets({}, "Main"), (V{"Main", "DIRECT", "REJECT"}));
  EXPECT_EQ(RuleTargets(groups, "Main"), (V{"Proxy", "Streaming", "DIRECT", "REJECT"}));
  EXPECT_EQ(RuleTargets({groups[1]}, "Main"), (V{"Main", "DIRECT", "REJECT"}));
}

TEST(TunnelFilesTest, WritesThreePrivateCompactFiles) {
  testing::TempDir dir;
  auto read = [&](const char* name) {
    std::ifstream f(dir.path() / name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  ASSERT_TRUE(WriteTunnelFileSet(dir.path(), "{\"mode\":\"rule\"}", {}, {}));
  EXPECT_EQ(read("config.yaml"), "{\"mode\":\"rule\"}");
  EXPECT_EQ(read("selected.json"), "{}");
  EXPECT_EQ(read("excluded-routes.json"), "[]");
  for (auto name : {"config.yaml", "selected.json", "excluded-routes.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  ASSERT_TRUE(WriteTunnelFileSet(dir.path(), "x", {{"Main", "hk \"1\""}, {"Video", "jp"}},
                                 {"10.0.0.0/8", "192.168.0.0/16"}));
  EXPECT_EQ(read("selected.json"), R"({"Main":"hk \"1\"","Video":"jp"})");
  EXPECT_EQ(read("excluded-routes.json"), R"(["10.0.0.0/8","192.168.0.0/16"])");
  // A failed write (here: a folder in the way) does not stop the others.
  std::filesystem::remove(dir.path() / "selected.json");
  std::filesystem::create_directory(dir.path() / "selected.json");
  EXPECT_FALSE(WriteTunnelFileSet(dir.path(), "y", {}, {"1.2.3.4/32"}));
  EXPECT_EQ(read("config.yaml"), "y");
  EXPECT_EQ(read("excluded-routes.json"), R"(["1.2.3.4/32"])");
}

}  // namespace
}  // namespace quarl::app
