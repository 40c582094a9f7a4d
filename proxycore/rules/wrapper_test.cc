#include "proxycore/rules/wrapper/wrapper.h"

#include <thread>

#include <gtest/gtest.h>

#include "proxycore/rules/parser.h"

namespace quarl::rules::wrapper {
namespace {

RulePtr Rule(std::string_view line) {
  auto p = common::ParseRulePayload(line, true);
  return *ParseRule(p.type, p.payload, p.target, p.params, nullptr);
}

TEST(RuleWrapper, CountsAndSwitchesOff) {
  RuleWrapper w(Rule("DOMAIN,a.com,P"));
  EXPECT_EQ(w.HitCount(), 0u);
  EXPECT_EQ(w.HitAt().time_since_epoch().count(), 0);  // 1970-01-01T00:00:00Z
  constant::Metadata m;
  m.Host = "a.com";
  auto before = std::chrono::system_clock::now();
  EXPECT_TRUE(w.Match(m, {}).matched);
  m.Host = "b.com";
  EXPECT_FALSE(w.Match(m, {}).matched);
  EXPECT_EQ(w.HitCount(), 1u);
  EXPECT_EQ(w.MissCount(), 1u);
  EXPECT_GE(w.HitAt(), before);
  EXPECT_EQ(w.Payload(), "a.com");
  EXPECT_EQ(w.RuleType(), RuleType::kDomain);
  EXPECT_EQ(w.Adapter(), "P");

  RuleWrapper all(Rule("MATCH,DIRECT"));
  all.SetDisabled(true);
  EXPECT_FALSE(all.Match(m, {}).matched);
  EXPECT_EQ(all.HitCount() + all.MissCount(), 0u);
  all.SetDisabled(false);
  EXPECT_TRUE(all.Match(m, {}).matched);
}

TEST(RuleWrapper, ConcurrentMatchesAllCount) {
  RuleWrapper w(Rule("NETWORK,tcp,P"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      constant::Metadata m;
      for (int i = 0; i < 10000; ++i) (void)w.Match(m, {});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(w.HitCount(), 40000u);
}

TEST(AtomicTime, TextForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2024-02-29T12:34:56.5Z", "2024-02-29T12:34:56.5Z"},
      {"2024-02-29T12:34:56.123456789Z", "2024-02-29T12:34:56.123456789Z"},
      {"2024-01-01T01:00:00+01:00", "2024-01-01T00:00:00Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-01-01 00:00:00Z", nullptr},
      {"2024-01-01T00:00:00", nullptr},
      {"2024-01-01T00:00:00.Z", nullptr},
  };
  for (const auto& c : cases) {
    AtomicTime t;
    t.Store(AtomicTime::TimePoint(std::chrono::nanoseconds(42)));
    auto r = t.UnmarshalText(c.in);
    if (!c.out) {
      EXPECT_FALSE(r) << c.in;
      EXPECT_EQ(t.Load().time_since_epoch().count(), 42) << "stored despite the error: " << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*t.MarshalText(), c.out);
  }
  AtomicTime t;
  auto a = AtomicTime::TimePoint(std::chrono::nanoseconds(5));
  EXPECT_FALSE(t.CompareAndSwap(a, a));
  EXPECT_TRUE(t.CompareAndSwap(AtomicTime::TimePoint(), a));
  EXPECT_EQ(t.Swap(AtomicTime::TimePoint()), a);
}

}  // namespace
}  // namespace quarl::rules::wrapper
