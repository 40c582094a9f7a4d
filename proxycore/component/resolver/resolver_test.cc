#include "proxycore/component/resolver/resolver.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "proxycore/common/net/testing.h"
#include "proxycore/component/resolver/hosts.h"

namespace quarl::resolver {
namespace {

namespace asio = boost::asio;
using Addrs = std::vector<netip::Addr>;

netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }

// Answers every family with fixed addresses and records what was asked.
class FakeResolver final : public Resolver {
 public:
  explicit FakeResolver(bool valid) : valid_(valid) {}
  bool Invalid() const override { return valid_; }
  asio::awaitable<Result<Addrs>> LookupIP(ContextPtr, std::string) override {
    asked.push_back("ip");
    co_return Addrs{A("10.0.0.1"), A("fd00::1")};
  }
  asio::awaitable<Result<Addrs>> LookupIPv4(ContextPtr, std::string) override {
    asked.push_back("ip4");
    co_return Addrs{A("10.0.0.1")};
  }
  asio::awaitable<Result<Addrs>> LookupIPv6(ContextPtr, std::string) override {
    asked.push_back("ip6");
    co_return Addrs{A("fd00::1")};
  }
  std::vector<std::string> asked;

 private:
  bool valid_;
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trie::DomainTrie<HostValue> t;
    t.Insert("both.test", *NewHostValue(std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
    t.Insert("v4only.test", *NewHostValue("192.0.2.2"));
    SetDefaultHosts(std::make_shared<Hosts>(std::move(t)));
    SetUseSystemHosts(false);
  }
  void TearDown() override {
    SetDefaultHosts(std::make_shared<Hosts>());
    SetUseSystemHosts(true);
    SetDisableIPv6(false);
    SetIP4PEnabled(false);
  }
  template <typename F>
  Result<Addrs> Run(F f, std::string host, ResolverPtr r) {
    return net::testing::RunCo(io_, f(Background(), std::move(host), std::move(r)));
  }
  std::string Text(const Result<Addrs>& r) {
    if (!r) return "error: " + r.error().Message();
    std::string s;
    for (const auto& a : *r) s += (s.empty() ? "" : " ") + a.String();
    return s;
  }
  asio::io_context io_;
};

TEST_F(ResolverTest, HostsLiteralsAndResolverChoice) {
  auto fake = std::make_shared<FakeResolver>(true);
  auto dead = std::make_shared<FakeResolver>(false);
  struct Case {
    const char* name;
    decltype(&LookupIPWithResolver) fn;
    const char* host;
    ResolverPtr r;
    const char* want;
  } cases[] = {
      {"hosts both", LookupIPWithResolver, "both.test", fake, "192.0.2.1 2001:db8::1"},
      {"hosts v4", LookupIPv4WithResolver, "both.test", fake, "192.0.2.1"},
      {"hosts v6", LookupIPv6WithResolver, "both.test", fake, "2001:db8::1"},
      // No IPv6 entry: falls through to the resolver.
      {"hosts v6 missing", LookupIPv6WithResolver, "v4only.test", fake, "fd00::1"},
      {"literal v4", LookupIPv4WithResolver, "::ffff:1.2.3.4", fake, "1.2.3.4"},
      {"literal v4 wrong", LookupIPv4WithResolver, "2001:db8::9", fake, "error: ip version error"},
      {"literal v6 wrong", LookupIPv6WithResolver, "::ffff:1.2.3.4", fake,
       "error: ip version error"},
      {"literal any mapped", LookupIPWithResolver, "::ffff:1.2.3.4", nullptr, "1.2.3.4"},
      {"resolver", LookupIPWithResolver, "x.test", fake, "10.0.0.1 fd00::1"},
      // A resolver that cannot answer is passed over for the system one,
      // which answers an IP literal the same way.
      {"unusable resolver", LookupIPv4WithResolver, "5.6.7.8", dead, "5.6.7.8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(Run(c.fn, c.host, c.r)), c.want) << c.name;
  }
  EXPECT_TRUE(dead->asked.empty());
}

TEST_F(ResolverTest, IPv6Disabled) {
  SetDisableIPv6(true);
  auto fake = std::make_shared<FakeResolver>(true);
  EXPECT_EQ(Text(Run(LookupIPv6WithResolver, "both.test", fake)), "error: ipv6 disabled");
  EXPECT_EQ(Text(Run(LookupIPWithResolver, "x.test", fake)), "10.0.0.1");
  EXPECT_EQ(fake->asked, std::vector<std::string>{"ip4"});
  EXPECT_EQ(Text(Run(LookupIPWithResolver, "2001:db8::9", nullptr)), "error: ip version error");
}

TEST_F(ResolverTest, SystemResolverAndContext) {
  auto r = Run(LookupIPv4WithResolver, "localhost", nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->empty());
  for (const auto& a : *r) EXPECT_TRUE(a.Is4());

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto c = net::testing::RunCo(io_, LookupIPWithResolver(ctx, "localhost", nullptr));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrCanceled));
}

TEST(IP4P, Conversion) {
  auto ip4p = A("2001:0:abcd:ef01:0:1f90:c000:221");  // port 0x1f90, 192.0.2.33
  EXPECT_EQ(LookupIP4P(ip4p, "1").first, ip4p);  // switched off
  SetIP4PEnabled(true);
  auto [ip, port] = LookupIP4P(ip4p, "1");
  EXPECT_EQ(ip.String(), "192.0.2.33");
  EXPECT_EQ(port, "8080");
  EXPECT_EQ(LookupIP4P(A("2001:db8::1"), "53").second, "53");
  EXPECT_EQ(LookupIP4P(A("1.2.3.4"), "53").first, A("1.2.3.4"));
  SetIP4PEnabled(false);
}

}  // namespace
}  // namespace quarl::resolver
