#include "proxycore/common/queue/queue.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarl::queue {
namespace {

TEST(QueueTest, FifoOrderEmptyValuesAndHintIsNoLimit) {
  Queue<std::string> q(2);
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Last(), "");
  q.Put();
  EXPECT_EQ(q.Len(), 0);
  q.Put("a", "b");
  q.Put("c");  // past the hint
  EXPECT_EQ(q.Copy(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(q.Last(), "c");
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Len(), 2);
}

TEST(QueueTest, ConcurrentPopsNeverHandOutAnElementTwice) {
  Queue<int> q;
  constexpr int kN = 20000;
  for (int i = 1; i <= kN; ++i) q.Put(i);
  std::vector<std::vector<int>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&q, &g] {
      for (int v; (v = q.Pop()) != 0;) g.push_back(v);
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> all;
  size_t total = 0;
  for (auto& g : got) {
    all.insert(g.begin(), g.end());
    total += g.size();
  }
  EXPECT_EQ(total, size_t{kN});
  EXPECT_EQ(all.size(), size_t{kN});
}

}  // namespace
}  // namespace quarl::queue
