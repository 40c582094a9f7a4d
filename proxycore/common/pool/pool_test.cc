#include "proxycore/common/pool/pool.h"

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarl::pool {
namespace {

TEST(PoolTest, GetPicksTheSmallestClass) {
  struct Case {
    size_t size, cap;
  } cases[] = {{1, 64},       {64, 64},       {65, 128},      {1000, 1024},
               {4096, 4096},  {4097, 8192},   {65535, 65536}, {65536, 65536},
               {65537, 65537}, {0, 0}};
  for (const auto& c : cases) {
    Buffer b = Get(c.size);
    EXPECT_EQ(b.size(), c.size) << c.size;
    EXPECT_EQ(b.capacity(), c.cap) << c.size;
    if (c.size > 0) {
      std::memset(b.data(), 0xab, b.capacity());  // the whole capacity is ours
    }
    EXPECT_TRUE(Put(std::move(b)).has_value()) << c.size;  // 65537 and 0 are dropped
    EXPECT_EQ(b.capacity(), 0u);
  }
}

TEST(PoolTest, PutJudgesByCapacity) {
  auto adopt = [](size_t size, size_t cap) {
    return Buffer(std::unique_ptr<uint8_t[]>(new uint8_t[cap]), size, cap);
  };
  auto bad = Put(adopt(100, 100));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "allocator Put() incorrect buffer size");
  EXPECT_TRUE(bad.error().Is(ErrIncorrectBufferSize));
  EXPECT_TRUE(Put(adopt(32, 32)).has_value());        // below the classes: dropped
  EXPECT_TRUE(Put(adopt(10, 131072)).has_value());    // above: dropped

  // A buffer cut to 10 bytes still has capacity 4096 and goes back to that
  // class; the next request of that class on this thread gets the same storage.
  Buffer b = Get(4000);
  uint8_t* storage = b.data();
  b.resize(10);
  ASSERT_TRUE(Put(std::move(b)).has_value());
  Buffer again = Get(2049);
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.capacity(), 4096u);
  // A buffer adopted with a class capacity joins that class too.
  uint8_t* adopted = new uint8_t[256];
  ASSERT_TRUE(Put(Buffer(std::unique_ptr<uint8_t[]>(adopted), 0, 256)).has_value());
  EXPECT_EQ(Get(200).data(), adopted);
}

TEST(PoolDeathTest, NegativeSizeAborts) {
  EXPECT_DEATH(Get(static_cast<size_t>(-1)), "alloc.Get: len out of range");
}

// Buffers cross threads (got on one, returned on another) and overflow the
// per-thread lists; no buffer may ever be handed to two holders at once.
TEST(PoolTest, ConcurrentUseNeverSharesABuffer) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<bool> failed{false};
  std::vector<std::vector<Buffer>> handoff(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<Buffer> held;
      for (int i = 0; i < kRounds; ++i) {
        size_t size = 1 + rng() % 70000;
        Buffer b = Get(size);
        const uint8_t mark = static_cast<uint8_t>(t * 31 + i);
        std::memset(b.data(), mark, b.size());
        held.push_back(std::move(b));
        if (held.size() > 40 || rng() % 3 == 0) {
          size_t k = rng() % held.size();
          const uint8_t want = held[k][0];
          for (size_t j = 0; j < held[k].size(); j += 61) {
            if (held[k][j] != want) failed = true;
          }
          held.erase(held.begin() + k);
        }
      }
      handoff[t] = std::move(held);  // released by another thread below
    });
  }
  for (auto& th : threads) th.join();
  std::thread releaser([&] { handoff.clear(); });
  releaser.join();
  EXPECT_FALSE(failed);
}

TEST(BytesBufferPoolTest, PutEmptiesTheBuffer) {
  BytesBufferPtr b = GetBuffer();
  EXPECT_EQ(b->Len(), 0u);
  b->Write("hello");
  uint8_t two[2];
  EXPECT_EQ(b->Read(two), 2u);
  EXPECT_EQ(b->Len(), 3u);
  BytesBuffer* raw = b.get();
  PutBuffer(std::move(b));
  BytesBufferPtr again = GetBuffer();
  EXPECT_EQ(again.get(), raw);  // reused
  EXPECT_EQ(again->Len(), 0u);
  again->Write("x");
  EXPECT_EQ(again->Bytes()[0], 'x');  // read position was reset too
}

}  // namespace
}  // namespace quarl::pool
