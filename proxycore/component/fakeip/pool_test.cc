#include "proxycore/component/fakeip/pool.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace quarl::fakeip {
namespace {

netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }
netip::Prefix Net(std::string_view s) { return *netip::Prefix::Parse(s); }

std::unique_ptr<Pool> MustPool(std::string_view prefix, std::shared_ptr<Store> store = nullptr) {
  auto p = Pool::New(Net(prefix), 1000, std::move(store));
  EXPECT_TRUE(p) << prefix;
  return p ? std::move(*p) : nullptr;
}

// Stands in for the cache file: a memory store that claims to outlive the
// process, shared by the pools of successive "runs".
class DiskLikeStore final : public Store {
 public:
  DiskLikeStore() : mem_(NewMemoryStore(1000)) {}
  void CloneTo(Store&) override {}
  void DelByIP(const netip::Addr& ip) override { mem_->DelByIP(ip); }
  bool Exist(const netip::Addr& ip) override { return mem_->Exist(ip); }
  Result<void> FlushFakeIP() override { return mem_->FlushFakeIP(); }
  std::optional<netip::Addr> GetByHost(const std::string& h) override { return mem_->GetByHost(h); }
  std::optional<std::string> GetByIP(const netip::Addr& ip) override { return mem_->GetByIP(ip); }
  void PutByHost(const std::string& h, const netip::Addr& ip) override { mem_->PutByHost(h, ip); }
  void PutByIP(const netip::Addr& ip, const std::string& h) override { mem_->PutByIP(ip, h); }
  bool Persistent() const override { return true; }

 private:
  std::unique_ptr<Store> mem_;
};

TEST(FakeIPPoolTest, FirstAddressesGatewayAndBroadcast) {
  auto p = MustPool("198.18.0.1/16");
  EXPECT_EQ(p->Gateway(), IP("198.18.0.1"));
  EXPECT_EQ(p->Broadcast(), IP("198.18.255.255"));
  EXPECT_EQ(p->Lookup("a.test"), IP("198.18.0.4"));
  EXPECT_EQ(p->Lookup("b.test"), IP("198.18.0.5"));
  EXPECT_EQ(p->Lookup("c.test"), IP("198.18.0.6"));
  EXPECT_EQ(p->Lookup("A.Test"), IP("198.18.0.4"));
  EXPECT_EQ(p->LookBack(IP("198.18.0.5")), "b.test");
  EXPECT_FALSE(p->LookBack(IP("198.18.0.1")));
  EXPECT_TRUE(p->Exist(IP("198.18.0.6")));
  EXPECT_FALSE(p->Exist(IP("198.18.0.7")));

  auto v6 = MustPool("fc00::/18");
  EXPECT_EQ(v6->Lookup("a.test"), IP("fc00::4"));
}

TEST(FakeIPPoolTest, SmallestPrefixWrapsAroundAndStealsMappings) {
  auto p = MustPool("10.0.0.0/29");
  EXPECT_EQ(p->Lookup("a"), IP("10.0.0.4"));
  EXPECT_EQ(p->Lookup("b"), IP("10.0.0.5"));
  EXPECT_EQ(p->Lookup("c"), IP("10.0.0.6"));
  EXPECT_EQ(p->Lookup("d"), IP("10.0.0.4"));  // never .7, the broadcast
  EXPECT_EQ(p->LookBack(IP("10.0.0.4")), "d");
  EXPECT_EQ(p->Lookup("a"), IP("10.0.0.5"));
  EXPECT_EQ(p->LookBack(IP("10.0.0.5")), "a");
  EXPECT_EQ(p->Lookup("b"), IP("10.0.0.6"));  // b lost .5 and gets a fresh one
}

TEST(FakeIPPoolTest, RefusesPrefixesWithoutRoom) {
  for (const char* bad : {"10.0.0.0/30", "10.0.0.0/31", "10.0.0.0/32", "fc00::/126",
                          "255.255.255.255/32", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/128"}) {
    auto p = Pool::New(Net(bad), 10);
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(p.error().Is(ErrInvalidIPNet));
  }
  EXPECT_FALSE(Pool::New(netip::Prefix(), 10));
}

TEST(FakeIPPoolTest, FlushRestartsAtFirst) {
  auto p = MustPool("10.0.0.0/29");
  for (const char* h : {"a", "b", "c", "d"}) p->Lookup(h);
  ASSERT_TRUE(p->FlushFakeIP());
  EXPECT_FALSE(p->LookBack(IP("10.0.0.4")));
  EXPECT_EQ(p->Lookup("z"), IP("10.0.0.4"));
  EXPECT_EQ(p->Lookup("y"), IP("10.0.0.5"));  // cycle cleared: no stealing from empty slots
}

TEST(FakeIPPoolTest, ReloadWithMemoryStoreKeepsMappingsUntilReused) {
  auto old_pool = MustPool("10.0.0.0/24");
  for (const char* h : {"a", "b", "c"}) old_pool->Lookup(h);
  auto fresh = MustPool("10.0.0.0/24");
  fresh->CloneFrom(*old_pool);
  EXPECT_EQ(fresh->Lookup("a"), IP("10.0.0.4"));
  EXPECT_EQ(fresh->Lookup("d"), IP("10.0.0.4"));
  EXPECT_EQ(fresh->LookBack(IP("10.0.0.4")), "d");
  EXPECT_EQ(fresh->Lookup("a"), IP("10.0.0.5"));
}

TEST(FakeIPPoolTest, PersistentStoreRestoresPositionOrFlushesOnRangeChange) {
  auto disk = std::make_shared<DiskLikeStore>();
  {
    auto run1 = MustPool("10.0.0.0/24", disk);
    run1->Lookup("a");
    run1->Lookup("b");
    run1->StoreState();
  }
  {
    auto run2 = MustPool("10.0.0.0/24", disk);
    EXPECT_EQ(run2->Lookup("a"), IP("10.0.0.4"));
    EXPECT_EQ(run2->Lookup("c"), IP("10.0.0.6"));
    run2->StoreState();
  }
  auto run3 = MustPool("10.1.0.0/24", disk);
  EXPECT_FALSE(disk->GetByHost("a"));
  EXPECT_EQ(run3->Lookup("c"), IP("10.1.0.4"));

  // Mappings on disk but no saved position: start clean.
  auto bare = std::make_shared<DiskLikeStore>();
  bare->PutByIP(IP("10.2.0.4"), "x");
  bare->PutByHost("x", IP("10.2.0.4"));
  auto run4 = MustPool("10.2.0.0/24", bare);
  EXPECT_FALSE(run4->LookBack(IP("10.2.0.4")));
}

TEST(FakeIPPoolTest, ConcurrentLookupsNeverShareAnAddress) {
  auto p = MustPool("10.0.0.0/16");
  std::vector<std::vector<netip::Addr>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) got[t].push_back(p->Lookup(fmt::format("h{}-{}", t, i)));
    });
  }
  for (auto& th : threads) th.join();
  std::set<netip::Addr> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 800u);
}

TEST(SkipperTest, Modes) {
  auto is = [](std::string want) { return [want](std::string_view h) { return h == want; }; };
  Skipper white{{}, {is("fake.test")}, FilterMode::kWhitelist};
  EXPECT_FALSE(white.ShouldSkipped("fake.test"));
  EXPECT_TRUE(white.ShouldSkipped("other.test"));
  Skipper black{{}, {is("real.test")}, FilterMode::kBlacklist};
  EXPECT_TRUE(black.ShouldSkipped("real.test"));
  EXPECT_FALSE(black.ShouldSkipped("other.test"));

  auto rule = [](std::string host, std::string target) {
    return [host, target](std::string_view h) -> std::optional<std::string> {
      if (h == host) return target;
      return std::nullopt;
    };
  };
  Skipper rules{{rule("r.test", "real-ip"), rule("f.test", "fake-ip"), rule("r.test", "fake-ip")},
                {is("f.test")},
                FilterMode::kRule};
  EXPECT_TRUE(rules.ShouldSkipped("r.test"));
  EXPECT_FALSE(rules.ShouldSkipped("f.test"));  // host matchers unused with rules
  EXPECT_FALSE(rules.ShouldSkipped("none.test"));
}

}  // namespace
}  // namespace quarl::fakeip
