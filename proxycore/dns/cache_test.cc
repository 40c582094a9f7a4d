#include "proxycore/dns/cache.h"

#include <gtest/gtest.h>

namespace quarl::dns {
namespace {

Msg Tagged(uint16_t id) {
  Msg m;
  m.header.id = id;
  return m;
}

TEST(AnswerCacheTest, ExpiredEntriesStayReadableAndExpiryIsWholeSeconds) {
  for (const char* algo : {"lru", "arc"}) {
    auto c = NewCache(algo, 8);
    auto past = Clock::now() - std::chrono::milliseconds(1500);
    c->SetWithExpire("k", Tagged(1), past);
    auto e = c->GetWithExpire("k");
    ASSERT_TRUE(e) << algo;
    EXPECT_EQ(e->msg.header.id, 1);
    EXPECT_EQ(e->expire.time_since_epoch() % std::chrono::seconds(1), Clock::duration::zero());
    c->Clear();
    EXPECT_FALSE(c->GetWithExpire("k")) << algo;
  }
}

TEST(AnswerCacheTest, BoundedBySize) {
  auto far = Clock::now() + std::chrono::hours(1);
  for (const char* algo : {"lru", "arc"}) {
    auto c = NewCache(algo, 4);
    for (uint16_t i = 0; i < 4; ++i) c->SetWithExpire(std::to_string(i), Tagged(i), far);
    ASSERT_TRUE(c->GetWithExpire("0"));
    for (uint16_t i = 10; i < 30; ++i) c->SetWithExpire(std::to_string(i), Tagged(i), far);
    EXPECT_LE(c->Len(), 4u) << algo;
    // ARC keeps an entry that was used twice through a scan of one-time keys.
    if (std::string_view(algo) == "arc") {
      EXPECT_TRUE(c->GetWithExpire("0"));
    }
    EXPECT_TRUE(c->GetWithExpire("29")) << algo;
    EXPECT_FALSE(c->GetWithExpire("10")) << algo;
  }
}

TEST(AnswerCacheTest, LruDropsLeastRecentlyUsed) {
  auto far = Clock::now() + std::chrono::hours(1);
  auto c = NewCache("lru", 2);
  c->SetWithExpire("a", Tagged(1), far);
  c->SetWithExpire("b", Tagged(2), far);
  c->GetWithExpire("a");
  c->SetWithExpire("c", Tagged(3), far);
  EXPECT_TRUE(c->GetWithExpire("a"));
  EXPECT_FALSE(c->GetWithExpire("b"));
}

TEST(AnswerCacheTest, ZeroSizeMeansDefault) {
  auto c = NewCache("other", 0);
  auto far = Clock::now() + std::chrono::hours(1);
  for (int i = 0; i < 5000; ++i) c->SetWithExpire(std::to_string(i), Msg{}, far);
  EXPECT_EQ(c->Len(), kDefaultCacheSize);
}

}  // namespace
}  // namespace quarl::dns
