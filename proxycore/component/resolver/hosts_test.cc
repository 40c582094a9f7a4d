#include "proxycore/component/resolver/hosts.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "proxycore/component/resolver/hosts/hosts_file.h"

namespace quarl::resolver {
namespace {

netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

Hosts Table(std::initializer_list<std::pair<const char*, const char*>> entries) {
  trie::DomainTrie<HostValue> t;
  for (auto [pattern, value] : entries) {
    auto v = NewHostValue(std::string_view(value));
    EXPECT_TRUE(v) << value;
    EXPECT_TRUE(t.Insert(pattern, *v)) << pattern;
  }
  return Hosts(std::move(t));
}

class HostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hostsXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    std::ofstream(path_) << "10.9.9.9 sys.example\n";
    hosts::SetDefaultPath(path_);
    SetDisableSystemHosts(false);
    SetUseSystemHosts(true);
  }
  void TearDown() override {
    std::remove(path_.c_str());
    hosts::SetDefaultPath(hosts::kDefaultHostsPath);
  }
  std::string path_;
};

TEST_F(HostsTest, AliasChainsAndTheDomainFlag) {
  Hosts h = Table({{"a.test", "b.test"}, {"b.test", "10.0.0.1"}, {"dangling.test", "gone.test"}});
  struct Case {
    const char* name;
    bool is_domain;
    bool found;
    bool is_alias;
    bool matched;
  } cases[] = {
      {"a.test", false, true, false, true},         // followed to the address entry
      {"a.test", true, true, true, true},           // the alias itself
      {"b.test", true, true, false, false},         // an address entry wanted as alias
      {"dangling.test", false, true, true, false},  // target missing; hosts file not asked
      {"none.test", true, false, false, false},
  };
  for (const auto& c : cases) {
    auto [v, matched] = h.Search(c.name, c.is_domain);
    ASSERT_EQ(v.has_value(), c.found) << c.name;
    EXPECT_EQ(matched, c.matched) << c.name << " " << c.is_domain;
    if (v) {
      EXPECT_EQ(v->IsDomain, c.is_alias) << c.name;
    }
  }
  auto [v, matched] = h.Search("a.test", false);
  EXPECT_EQ(v->IPs, std::vector<netip::Addr>{IP("10.0.0.1")});
}

TEST_F(HostsTest, AliasCycleThroughWildcardEnds) {
  // Every name under loop.test is an alias of a.loop.test, itself under loop.test.
  Hosts h = Table({{"+.loop.test", "a.loop.test"}, {"x.test", "y.test"}, {"y.test", "x.test"}});
  for (const char* name : {"b.loop.test", "a.loop.test", "x.test"}) {
    auto [v, matched] = h.Search(name, false);
    EXPECT_FALSE(matched) << name;
    ASSERT_TRUE(v) << name;
    EXPECT_TRUE(v->IsDomain);
  }
}

TEST_F(HostsTest, SystemHostsFileOnlyWhenAllowed) {
  Hosts h;
  auto [v, matched] = h.Search("sys.example", false);
  ASSERT_TRUE(matched);
  EXPECT_EQ(v->IPs, std::vector<netip::Addr>{IP("10.9.9.9")});
  EXPECT_FALSE(h.Search("sys.example", true).second);
  SetUseSystemHosts(false);
  EXPECT_FALSE(h.Search("sys.example", false).second);
  SetUseSystemHosts(true);
  SetDisableSystemHosts(true);
  EXPECT_FALSE(h.Search("sys.example", false).second);
}

TEST(HostValueTest, Construction) {
  EXPECT_TRUE(NewHostValue("myhost").error().Is(ErrHostsInvalidDomain));
  EXPECT_TRUE(NewHostValue(std::vector<std::string>{}).error().Is(ErrHostsInvalidDomain));
  auto alias = NewHostValue(".x.test.");
  ASSERT_TRUE(alias);
  EXPECT_TRUE(alias->IsDomain);
  EXPECT_EQ(alias->Domain, "x.test");
  EXPECT_TRUE(alias->RandIP().error().Is(ErrHostsValueType));
  auto mapped = NewHostValue("::ffff:10.0.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->IPs[0].Is4());
  auto list = NewHostValue(std::vector<std::string>{"10.0.0.1", "nope"});
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().Message().find("nope"), std::string::npos);
  auto two = NewHostValue(std::vector<std::string>{"10.0.0.1", "2001:db8::1"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->IPs.size(), 2u);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(two->RandIP());
}

}  // namespace
}  // namespace quarl::resolver
