#include "proxycore/common/lru/lru.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarl::lru {
namespace {

// A wall clock the test moves by hand, in Unix seconds.
struct FakeClock {
  int64_t now = 1'700'000'000;
  auto Option() {
    return WithClock([this] { return now; });
  }
};

using Evicted = std::vector<std::pair<std::string, int>>;

TEST(LruTest, AgeBoundaryAndLazyExpiryWithCallback) {
  FakeClock clock;
  Evicted evicted;
  LruCache<std::string, int> c(WithAge(600), clock.Option(),
                               WithEvictCallback([&](const std::string& k, int v) {
                                 evicted.emplace_back(k, v);
                               }));
  int64_t t = clock.now;
  c.Set("a", 1);
  clock.now = t + 599;
  EXPECT_EQ(c.Get("a"), std::make_pair(1, true));
  clock.now = t + 600;
  EXPECT_TRUE(c.Exist("a"));  // not removed until a lookup meets it
  EXPECT_EQ(c.Get("a"), std::make_pair(0, false));
  EXPECT_FALSE(c.Exist("a"));
  EXPECT_EQ(evicted, (Evicted{{"a", 1}}));
}

TEST(LruTest, StaleReturnKeepsExpiredEntriesAndReportsExpiry) {
  FakeClock clock;
  LruCache<std::string, int> c(WithAge(600), WithStale(true), clock.Option());
  int64_t t = clock.now;
  c.Set("a", 1);
  clock.now = t + 10'000;
  auto [v, expires, found] = c.GetWithExpire("a");
  EXPECT_TRUE(found);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ToUnix(expires), t + 600);
}

TEST(LruTest, SizeEvictsLeastRecentlyUsedOnly) {
  Evicted evicted;
  LruCache<std::string, int> c(WithSize(2), WithEvictCallback([&](const std::string& k, int v) {
                                 evicted.emplace_back(k, v);
                               }));
  c.Set("a", 1);
  c.Set("b", 2);
  c.Get("a");
  c.Set("c", 3);
  EXPECT_EQ(evicted, (Evicted{{"b", 2}}));
  EXPECT_TRUE(c.Exist("a"));
  EXPECT_TRUE(c.Exist("c"));
  c.Set("a", 10);  // existing key: no eviction, no callback, becomes most recent
  EXPECT_EQ(evicted.size(), 1u);
  c.Set("d", 4);
  EXPECT_EQ(evicted.back().first, "c");

  LruCache<int, int> unbounded(WithSize(0));
  for (int i = 0; i < 1000; ++i) unbounded.Set(i, i);
  EXPECT_EQ(unbounded.Len(), 1000u);
}

TEST(LruTest, ExpiryWithoutAgeIsEpochAndNeverEnforced) {
  FakeClock clock;
  LruCache<std::string, int> c(clock.Option());
  c.Set("a", 1);
  EXPECT_EQ(std::get<1>(c.GetWithExpire("a")), WallTime{});
  c.SetWithExpire("b", 2, FromUnix(clock.now - 100));
  clock.now += 1'000'000;
  EXPECT_TRUE(std::get<2>(c.GetWithExpire("b")));
  // Fractions of a second are dropped.
  c.SetWithExpire("c", 3, FromUnix(50) + std::chrono::milliseconds(900));
  EXPECT_EQ(ToUnix(std::get<1>(c.GetWithExpire("c"))), 50);
}

TEST(LruTest, PastExpirySweptOnlyWhenEverythingAheadExpired) {
  FakeClock clock;
  LruCache<std::string, int> c(WithAge(60), clock.Option());
  c.SetWithExpire("past", 1, FromUnix(clock.now - 1));
  EXPECT_FALSE(c.Exist("past"));  // alone: swept at once

  c.Set("live", 2);
  c.SetWithExpire("past", 1, FromUnix(clock.now - 1));
  EXPECT_TRUE(c.Exist("past"));  // a live entry stands ahead of it
  EXPECT_FALSE(c.Get("past").second);
  EXPECT_FALSE(c.Exist("past"));
}

TEST(LruTest, LookupMovesButKeepsExpiryUnlessUpdateAgeOnGet) {
  FakeClock clock;
  int64_t t = clock.now;
  LruCache<std::string, int> plain(WithAge(100), clock.Option());
  LruCache<std::string, int> renew(WithAge(100), WithUpdateAgeOnGet(), clock.Option());
  for (auto* c : {&plain, &renew}) {
    c->Set("a", 1);
    clock.now = t + 50;
    c->Set("b", 2);
    c->Get("a");  // a becomes most recent
    clock.now = t;
  }
  clock.now = t + 120;
  EXPECT_FALSE(plain.Get("a").second);  // its own expiry passed though b is live
  EXPECT_TRUE(plain.Exist("b"));
  EXPECT_TRUE(renew.Get("a").second);  // renewed to t+150 by the lookup at t+50
}

TEST(LruTest, ComputeAndGetOrStore) {
  FakeClock clock;
  Evicted evicted;
  LruCache<std::string, int> c(WithAge(10), clock.Option(),
                               WithEvictCallback([&](const std::string& k, int v) {
                                 evicted.emplace_back(k, v);
                               }));
  auto del = [](int, bool) { return std::make_pair(0, true); };
  EXPECT_EQ(c.Compute("absent", del), std::make_pair(0, false));
  EXPECT_TRUE(evicted.empty());
  auto inc = [](int v, bool found) { return std::make_pair(found ? v + 1 : 1, false); };
  EXPECT_EQ(c.Compute("n", inc), std::make_pair(1, true));
  EXPECT_EQ(c.Compute("n", inc), std::make_pair(2, true));
  EXPECT_EQ(c.Compute("n", del), std::make_pair(0, false));
  EXPECT_EQ(evicted, (Evicted{{"n", 2}}));

  int built = 0;
  auto make = [&] { return ++built * 100; };
  EXPECT_EQ(c.GetOrStore("g", make), std::make_pair(100, false));
  EXPECT_EQ(c.GetOrStore("g", make), std::make_pair(100, true));
  clock.now += 10;  // expired: removed with callback, rebuilt with a fresh expiry
  EXPECT_EQ(c.GetOrStore("g", make), std::make_pair(200, false));
  EXPECT_EQ(evicted.back(), std::make_pair(std::string("g"), 100));
  EXPECT_EQ(ToUnix(std::get<1>(c.GetWithExpire("g"))), clock.now + 10);
}

TEST(LruTest, CloneToAndClear) {
  Evicted evicted;
  auto cb = WithEvictCallback([&](const std::string& k, int v) { evicted.emplace_back(k, v); });
  LruCache<std::string, int> src;
  for (int i = 0; i < 4; ++i) src.Set(std::to_string(i), i);
  LruCache<std::string, int> dst(WithSize(2), cb);
  dst.Set("old", 9);
  src.CloneTo(dst);
  EXPECT_EQ(dst.Len(), 4u);  // above its own limit, no callback for "old"
  EXPECT_FALSE(dst.Exist("old"));
  EXPECT_TRUE(evicted.empty());
  dst.Set("x", 1);  // one eviction per insertion: stays above the limit
  EXPECT_EQ(dst.Len(), 4u);
  EXPECT_EQ(evicted, (Evicted{{"0", 0}}));  // least recent of the source's order
  dst.Clear();
  EXPECT_EQ(dst.Len(), 0u);
  EXPECT_EQ(evicted.size(), 1u);
}

}  // namespace
}  // namespace quarl::lru
