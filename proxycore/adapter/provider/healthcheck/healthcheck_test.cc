#include "proxycore/adapter/provider/healthcheck/healthcheck.h"

#include <thread>

#include <gtest/gtest.h>

#include "proxycore/adapter/provider/healthcheck/name_filter.h"
#include "proxycore/adapter/provider/healthcheck/testing.h"

namespace quarl::provider {
namespace {

using namespace std::chrono_literals;
using testing::FakeProxy;

std::vector<std::shared_ptr<FakeProxy>> Fakes(std::vector<std::string> names) {
  std::vector<std::shared_ptr<FakeProxy>> out;
  for (auto& n : names) out.push_back(std::make_shared<FakeProxy>(n));
  return out;
}
std::vector<constant::ProxyPtr> AsProxies(const std::vector<std::shared_ptr<FakeProxy>>& f) {
  return {f.begin(), f.end()};
}

// A steady clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
  HealthCheck::Clock Fn() const {
    return [ns = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*ns)); };
  }
  void Advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(HealthCheck, GroupURLsOnACheckWithoutOwnURL) {
  auto fakes = Fakes({"HK-1", "US-1", "HK-2"});
  auto hc = HealthCheck::New(AsProxies(fakes), "", 0, 600, false, {{utils::Range<uint16_t>(204, 204)}});
  EXPECT_EQ(hc->Interval(), 0u);
  EXPECT_TRUE(hc->ExpectedStatus().Check(500));  // no URL, so no expected status
  EXPECT_EQ(hc->Timeout(), 5000ms);

  hc->RegisterHealthCheckTask("  ", {}, "", 100);  // ignored: no URL
  EXPECT_EQ(hc->Interval(), 0u);
  hc->RegisterHealthCheckTask(" http://g/204 ", {}, "", 300);
  hc->RegisterHealthCheckTask("http://g/204", {}, " HK ` ", 900);
  EXPECT_EQ(hc->Interval(), 300u);  // the first interval registered stays
  auto extra = hc->ExtraURLs();
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra.begin()->first, "http://g/204");
  EXPECT_EQ(extra.begin()->second.filters, std::set<std::string>{"HK"});

  hc->Check();
  // Only the group's URL is tested, and the later filter narrowed it to HK.
  EXPECT_EQ(fakes[0]->TestedURLs(), std::vector<std::string>{"http://g/204"});
  EXPECT_EQ(fakes[1]->Tests(), 0);
  EXPECT_EQ(fakes[2]->Tests(), 1);
}

TEST(HealthCheck, OwnURLIsNotRegisteredTwice) {
  auto fakes = Fakes({"a"});
  auto hc = HealthCheck::New(AsProxies(fakes), "http://own", 0, 0, false, {});
  hc->RegisterHealthCheckTask("http://own", {}, "", 60);
  EXPECT_TRUE(hc->ExtraURLs().empty());
  EXPECT_EQ(hc->Interval(), 0u);
  hc->Check();
  EXPECT_EQ(fakes[0]->TestedURLs(), std::vector<std::string>{"http://own"});
}

TEST(HealthCheck, RunsAreSharedAndSpacedBySecond) {
  ManualClock clock;
  auto fakes = Fakes({"a", "b"});
  for (auto& f : fakes) f->SetTestOutcome(true, 10, 100ms);
  auto hc = HealthCheck::New(AsProxies(fakes), "http://u", 0, 0, false, {}, {.now = clock.Fn()});
  // Two callers while a run is going: one run.
  std::thread t([&] { hc->Check(); });
  hc->Check();
  t.join();
  EXPECT_EQ(fakes[0]->Tests(), 1);
  // Half a second after it ended: nothing.
  clock.Advance(500ms);
  hc->Check();
  EXPECT_EQ(fakes[0]->Tests(), 1);
  clock.Advance(600ms);
  hc->Check();
  EXPECT_EQ(fakes[0]->Tests(), 2);
}

TEST(HealthCheck, ProcessWideLimitBoundsTestsInFlight) {
  struct Case {
    int limit;
    int want_max;
  };
  for (auto c : {Case{2, 2}, Case{0, 10}}) {
    SCOPED_TRACE(c.limit);
    SetURLTestLimit(c.limit);
    auto fakes = Fakes(std::vector<std::string>(20, "p"));
    for (auto& f : fakes) f->SetTestOutcome(true, 10, 30ms);
    FakeProxy::MaxInFlight() = 0;
    auto hc = HealthCheck::New(AsProxies(fakes), "http://u", 0, 0, false, {});
    hc->Check();
    EXPECT_EQ(FakeProxy::MaxInFlight().load(), c.want_max);
    int tests = 0;
    for (auto& f : fakes) tests += f->Tests();
    EXPECT_EQ(tests, 20);
  }
  SetURLTestLimit(0);
}

TEST(HealthCheck, CloseSkipsTestsWaitingForASlot) {
  SetURLTestLimit(1);
  // Every test holds the one slot for long, so whichever starts first, the
  // other two are still waiting for it when the check closes.
  auto fakes = Fakes({"a", "b", "c"});
  for (auto& f : fakes) f->SetTestOutcome(true, 10, 10s);
  auto tests = [&] { return fakes[0]->Tests() + fakes[1]->Tests() + fakes[2]->Tests(); };
  auto hc = HealthCheck::New(AsProxies(fakes), "http://u", 20000, 0, false, {});
  std::atomic<bool> done{false};
  std::thread t([&] {
    hc->Check();
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return tests() == 1; }));
  hc->Close();
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  t.join();
  EXPECT_EQ(tests(), 1);
  SetURLTestLimit(0);
}

TEST(HealthCheck, LazyLoopRunsOnceAtStartThenOnlyWhenTouched) {
  ManualClock clock;
  auto fakes = Fakes({"a"});
  auto hc = HealthCheck::New(AsProxies(fakes), "http://u", 0, 1, true, {},
                             {.now = clock.Fn(), .second = 20ms});
  hc->Process();
  ASSERT_TRUE(WaitFor([&] { return fakes[0]->Tests() == 1; }));
  // Joins the start-up run until it has ended: the run is remembered as of
  // its end, which must come before the clock moves on.
  hc->Check();
  EXPECT_EQ(fakes[0]->Tests(), 1);
  clock.Advance(5s);
  std::this_thread::sleep_for(150ms);  // several ticks, nobody touched
  EXPECT_EQ(fakes[0]->Tests(), 1);
  hc->Touch();
  EXPECT_TRUE(WaitFor([&] { return fakes[0]->Tests() == 2; }));
  hc->Close();
}

TEST(NameFilter, MatchesAnywhereAndReportsBadPatterns) {
  auto f = NameFilter::Compile("HK|港");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Match("香港 01"));
  EXPECT_TRUE(f->Match("x-HK-1"));
  EXPECT_FALSE(f->Match("hk"));
  EXPECT_FALSE(NameFilter::Compile("(a"));
  EXPECT_EQ(SplitTrimmed(" a `` b `", '`'), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quarl::provider
