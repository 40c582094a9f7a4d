#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "proxycore/transport/quic/congestion/v2/packet_number_indexed_queue.h"
#include "proxycore/transport/quic/congestion/v2/ring_buffer.h"

namespace quarl::quic::congestion_v2 {
namespace {

TEST(RingBufferTest, GrowsByDoublingFromZeroAndKeepsOrder) {
  RingBuffer<int> r;
  r.Init(0);
  std::vector<size_t> caps;
  for (int i = 0; i < 5; ++i) {
    r.PushBack(i);
    caps.push_back(r.Capacity());
  }
  EXPECT_EQ(caps, (std::vector<size_t>{1, 2, 4, 4, 8}));

  // A full ring of 4 whose head is at slot 2 moves its elements in order to
  // slots 0-3 of the new 8.
  RingBuffer<int> f;
  f.Init(4);
  for (int i = 0; i < 4; ++i) f.PushBack(i);
  f.PopFront();
  f.PopFront();
  f.PushBack(4);
  f.PushBack(5);
  ASSERT_TRUE(f.full);
  ASSERT_EQ(f.headPos, 2u);
  f.PushBack(6);
  EXPECT_EQ(f.Capacity(), 8u);
  EXPECT_EQ(std::vector<int>(f.ring.begin(), f.ring.begin() + 5), (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_EQ(f.headPos, 0u);
  EXPECT_EQ(f.tailPos, 5u);
}

// Random pushes, pops and clears against a deque.
TEST(RingBufferTest, MatchesADequeUnderRandomOperations) {
  std::mt19937 rng(7);
  for (int init : {0, 1, 3, 16}) {
    RingBuffer<int> r;
    r.Init(init);
    std::deque<int> ref;
    size_t max_cap = r.Capacity();
    for (int step = 0; step < 20000; ++step) {
      int op = rng() % 10;
      if (op < 5) {
        r.PushBack(step);
        ref.push_back(step);
      } else if (op < 9) {
        if (ref.empty()) continue;
        ASSERT_EQ(r.PopFront(), ref.front());
        ref.pop_front();
      } else if (rng() % 50 == 0) {
        r.Clear();
        ref.clear();
      }
      ASSERT_GE(r.Capacity(), max_cap) << "the ring never shrinks";
      max_cap = r.Capacity();
      ASSERT_EQ(r.Len(), ref.size());
      ASSERT_EQ(r.Empty(), ref.empty());
      if (!ref.empty()) {
        ASSERT_EQ(r.Front(), ref.front());
        ASSERT_EQ(r.Back(), ref.back());
        size_t i = rng() % ref.size();
        ASSERT_EQ(r.Offset(i), ref[i]);
      }
    }
  }
}

TEST(RingBufferDeathTest, MisuseStops) {
  RingBuffer<int> r;
  r.Init(2);
  EXPECT_DEATH(r.PopFront(), "pop from an empty queue");
  EXPECT_DEATH(r.Front(), "front from an empty queue");
  EXPECT_DEATH(r.Back(), "back from an empty queue");
  EXPECT_DEATH(r.Offset(0), "offset from invalid index");
  r.PushBack(1);
  EXPECT_DEATH(r.Offset(1), "offset from invalid index");
}

TEST(PacketNumberIndexedQueueTest, AbsentSlotsAndCleanUp) {
  packetNumberIndexedQueue<int> q(4);
  EXPECT_FALSE(q.Emplace(-1, 1));
  EXPECT_EQ(q.LastPacket(), -1);
  ASSERT_TRUE(q.Emplace(7, 70));
  ASSERT_TRUE(q.Emplace(10, 100));
  EXPECT_EQ(q.EntrySlotsUsed(), 4u);  // 7, absent 8 and 9, 10
  EXPECT_EQ(q.GetEntry(8), nullptr);
  EXPECT_EQ(q.GetEntry(11), nullptr);
  EXPECT_EQ(q.GetEntry(6), nullptr);
  EXPECT_EQ(*q.GetEntry(10), 100);
  EXPECT_FALSE(q.Emplace(10, 1));
  EXPECT_FALSE(q.Emplace(9, 1));
  EXPECT_EQ(q.NumberOfPresentEntries(), 2);

  int seen = 0;
  EXPECT_TRUE(q.Remove(7, [&](int v) { seen = v; }));
  EXPECT_EQ(seen, 70);
  EXPECT_EQ(q.FirstPacket(), 10) << "removing the front drops the absent slots after it";
  EXPECT_EQ(q.EntrySlotsUsed(), 1u);
  EXPECT_FALSE(q.Remove(7));

  EXPECT_TRUE(q.Remove(10));
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.EntrySlotsUsed(), 0u);
  EXPECT_EQ(q.FirstPacket(), -1);
  ASSERT_TRUE(q.Emplace(3, 30)) << "an emptied queue starts again at any number";
  EXPECT_EQ(q.FirstPacket(), 3);
  EXPECT_EQ(q.LastPacket(), 3);
}

// Random emplaces (with gaps), removes and remove-up-tos against a map. The
// queue's last packet is its last slot: a removed entry at the back leaves an
// absent slot there, so numbers up to the highest emplaced stay refused
// until the queue empties.
TEST(PacketNumberIndexedQueueTest, MatchesAMapUnderRandomOperations) {
  std::mt19937 rng(11);
  packetNumberIndexedQueue<int64_t> q(2);
  std::map<int64_t, int64_t> ref;
  int64_t last_slot = -1;
  int64_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    int op = rng() % 10;
    if (op < 5) {
      // Mostly ahead, sometimes at or below the last slot.
      int64_t pn = next + static_cast<int64_t>(rng() % 6) - 2;
      if (pn < 0) pn = 0;
      bool want = ref.empty() || pn > last_slot;
      ASSERT_EQ(q.Emplace(pn, pn * 3), want) << pn;
      if (want) {
        ref[pn] = pn * 3;
        last_slot = pn;
        next = pn + 1;
      }
    } else if (op < 8) {
      int64_t pn = next - 1 - static_cast<int64_t>(rng() % 8);
      bool had = ref.erase(pn) > 0;
      ASSERT_EQ(q.Remove(pn), had);
    } else if (op == 8) {
      int64_t pn = next - static_cast<int64_t>(rng() % 6);
      ref.erase(ref.begin(), ref.lower_bound(pn));
      q.RemoveUpTo(pn);
    }
    ASSERT_EQ(q.NumberOfPresentEntries(), static_cast<int>(ref.size()));
    ASSERT_EQ(q.IsEmpty(), ref.empty());
    if (ref.empty()) {
      ASSERT_EQ(q.FirstPacket(), -1);
      ASSERT_EQ(q.EntrySlotsUsed(), 0u);
      continue;
    }
    ASSERT_EQ(q.FirstPacket(), ref.begin()->first) << "the front slot is always present";
    ASSERT_EQ(q.LastPacket(), last_slot);
    for (int64_t pn = q.FirstPacket() - 1; pn <= q.LastPacket() + 1; ++pn) {
      auto it = ref.find(pn);
      int64_t* got = q.GetEntry(pn);
      ASSERT_EQ(got != nullptr, it != ref.end()) << pn;
      if (got) {
        ASSERT_EQ(*got, it->second);
      }
    }
  }
}

}  // namespace
}  // namespace quarl::quic::congestion_v2
