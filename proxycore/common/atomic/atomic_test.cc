#include "proxycore/common/atomic/atomic.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarl::atomic {
namespace {

TEST(AtomicTest, BoolAndInt64Codecs) {
  Bool b(true);
  for (std::string_view bad : {"\"true\"", "1", "", "tru"}) {
    EXPECT_FALSE(b.UnmarshalJSON(bad).has_value()) << bad;
    EXPECT_TRUE(b.Load());  // kept
  }
  ASSERT_TRUE(b.UnmarshalJSON("false").has_value());
  EXPECT_EQ(b.MarshalJSON(), "false");
  ASSERT_TRUE(b.UnmarshalYAML(YAML::Load("true")).has_value());
  EXPECT_FALSE(b.UnmarshalYAML(YAML::Load("maybe")).has_value());
  EXPECT_TRUE(b.Load());

  Int64 i(6);
  EXPECT_EQ(i.And(3), 6);
  EXPECT_EQ(i.Load(), 2);
  EXPECT_EQ(i.Or(8), 2);
  EXPECT_EQ(i.Add(-20), -10);
  EXPECT_FALSE(i.UnmarshalJSON("1.5").has_value());
  EXPECT_FALSE(i.UnmarshalJSON("\"3\"").has_value());
  EXPECT_EQ(i.Load(), -10);
  ASSERT_TRUE(i.UnmarshalJSON("9007199254740993").has_value());
  EXPECT_EQ(i.String(), "9007199254740993");
  ASSERT_TRUE(i.UnmarshalYAML(YAML::Load("-4")).has_value());
  EXPECT_FALSE(i.UnmarshalYAML(YAML::Load("x")).has_value());
  EXPECT_EQ(nlohmann::json(i).dump(), "-4");
}

TEST(AtomicTest, TypedValueEmptyHolder) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.Load(), "");
  EXPECT_FALSE(v.LoadOk().second);
  EXPECT_EQ(v.Swap("a"), "");  // nothing stored before
  v.Store("");
  EXPECT_TRUE(v.LoadOk().second);

  TypedValue<std::string> fresh;
  EXPECT_TRUE(fresh.IsZero());
  EXPECT_FALSE(fresh.CompareAndSwap("x", "y"));
  EXPECT_TRUE(fresh.IsZero());
  EXPECT_TRUE(fresh.CompareAndSwap("", "y"));  // the zero value matches an empty holder
  EXPECT_EQ(fresh.Load(), "y");
  // IsZero follows every kind of write.
  EXPECT_FALSE(fresh.IsZero());
  EXPECT_TRUE(fresh.CompareAndSwap("y", ""));
  EXPECT_TRUE(fresh.IsZero());
  fresh.Swap("z");
  EXPECT_FALSE(fresh.IsZero());
  fresh.Store("");
  EXPECT_TRUE(fresh.IsZero());
}

// Concurrent CompareAndSwap increments lose no update.
TEST(AtomicTest, TypedValueCompareAndSwapUnderContention) {
  TypedValue<int> v;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        for (;;) {
          int cur = v.Load();
          if (v.CompareAndSwap(cur, cur + 1)) break;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(v.Load(), 8000);

  enum class Mode { kA, kB };
  Int32Enum<Mode> m(Mode::kB);
  EXPECT_EQ(m.Load(), Mode::kB);
  m.Store(Mode::kA);
  EXPECT_EQ(m.Load(), Mode::kA);
}

}  // namespace
}  // namespace quarl::atomic
