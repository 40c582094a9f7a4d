#include "proxycore/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarl::log {
namespace {

using namespace std::chrono_literals;

// Runs `fn` with standard output sent to a temporary file and returns what it printed.
template <class F>
std::string CaptureStdout(F&& fn) {
  std::fflush(stdout);
  char path[] = "/tmp/log_test_XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  fn();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fd);
  unlink(path);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLevel(LogLevel::kInfo); }
};

TEST(LogLevelTest, ParseAndPrint) {
  struct Case {
    std::string_view text;
    std::optional<LogLevel> want;
  } cases[] = {
      {"debug", LogLevel::kDebug},   {"INFO", LogLevel::kInfo},   {"WARNING", LogLevel::kWarning},
      {"Error", LogLevel::kError},   {"silent", LogLevel::kSilent}, {"warn", std::nullopt},
      {"", std::nullopt},            {" info", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseLogLevel(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), "invalid log-level");
    }
  }
  EXPECT_EQ(String(LogLevel::kWarning), "warning");
  EXPECT_EQ(String(static_cast<LogLevel>(7)), "unknown");
  EXPECT_EQ(String(static_cast<LogLevel>(-1)), "unknown");

  nlohmann::json j = Event{LogLevel::kWarning, "x"};
  EXPECT_EQ(j.dump(), R"({"LogLevel":"warning","Payload":"x"})");
  EXPECT_EQ(nlohmann::json("ERROR").get<LogLevel>(), LogLevel::kError);
  EXPECT_THROW(nlohmann::json("warn").get<LogLevel>(), std::exception);
}

TEST_F(LogTest, FilteredLinesStillReachSubscribers) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub.has_value());
  SetLevel(LogLevel::kWarning);
  std::string out = CaptureStdout([] {
    Infoln("hidden {}", 1);
    Warnln("shown {} \"q\"", 2);
  });
  // One printed line: RFC 3339 with nine fraction digits, level word, message.
  std::regex line(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}(Z|[+-]\d\d:\d\d)" level=warning msg="shown 2 \\"q\\""\n)re");
  EXPECT_TRUE(std::regex_match(out, line)) << out;

  SetLevel(LogLevel::kSilent);
  out = CaptureStdout([] { Errorln("silenced"); });
  EXPECT_EQ(out, "");

  std::vector<std::pair<LogLevel, std::string>> got;
  for (int i = 0; i < 3; ++i) {
    auto ev = (*sub)->RecvFor(2s);
    ASSERT_TRUE(ev.has_value());
    got.emplace_back(ev->level, ev->payload);
  }
  EXPECT_EQ(got, (std::vector<std::pair<LogLevel, std::string>>{
                     {LogLevel::kInfo, "hidden 1"},
                     {LogLevel::kWarning, "shown 2 \"q\""},
                     {LogLevel::kError, "silenced"}}));
  UnSubscribe(*sub);
  EXPECT_FALSE((*sub)->RecvFor(1s).has_value());  // closed
  UnSubscribe(*sub);                              // repeated: ignored
}

struct CountsFormatting {
  static inline std::atomic<int> formatted{0};
};

}  // namespace
}  // namespace quarl::log

template <>
struct fmt::formatter<quarl::log::CountsFormatting> : fmt::formatter<std::string_view> {
  auto format(const quarl::log::CountsFormatting&, fmt::format_context& ctx) const {
    ++quarl::log::CountsFormatting::formatted;
    return fmt::formatter<std::string_view>::format("c", ctx);
  }
};

namespace quarl::log {
namespace {

TEST_F(LogTest, FilteredLineWithoutSubscribersIsNotFormatted) {
  SetLevel(LogLevel::kError);
  CountsFormatting c;
  CountsFormatting::formatted = 0;
  std::string out = CaptureStdout([&] { Debugln("{}", c); });
  EXPECT_EQ(CountsFormatting::formatted, 0);
  EXPECT_EQ(out, "");

  auto sub = Subscribe();
  ASSERT_TRUE(sub.has_value());
  Debugln("{}", c);  // somebody listens now
  EXPECT_EQ(CountsFormatting::formatted, 1);
  UnSubscribe(*sub);
}

// A subscriber that stops draining holds up logging once its 200 places are
// full; unsubscribing it must not depend on it draining and must release the
// waiting log calls.
TEST_F(LogTest, UnsubscribeWhileFullReleasesLogging) {
  SetLevel(LogLevel::kSilent);
  auto sub = Subscribe();
  ASSERT_TRUE(sub.has_value());
  for (int i = 0; i < 200; ++i) Infoln("e{}", i);
  // The stream task holds event 200 waiting for room; a further call waits on it.
  auto blocked = std::async(std::launch::async, [] {
    Infoln("e200");
    Infoln("e201");
  });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ((*sub)->Out().Size(), 200u);  // never more than 200

  auto t0 = std::chrono::steady_clock::now();
  auto unsub = std::async(std::launch::async, [&] { UnSubscribe(*sub); });
  ASSERT_EQ(unsub.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // What was queued before the close can still be read, in order.
  auto first = (*sub)->TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload, "e0");
}

TEST_F(LogTest, ToolkitAdaptersJoinValuesAndNeverFormatThem) {
  SetLevel(LogLevel::kSilent);
  auto sub = Subscribe();
  ASSERT_TRUE(sub.has_value());
  ToolkitLogger().Debug("a", "b");
  ToolkitLogger().Debug(1, 2);
  ToolkitLogger().Trace("n=", 3, 4, "x", true);
  ToolkitLogger().WarnContext(nullptr, "100% {} %d");
  ToolkitLogger().Info("i");
  ToolkitInfoToDebugLogger().Info("demoted");
  ToolkitInfoToDebugLogger().Error("err");
  std::vector<std::pair<LogLevel, std::string>> want = {
      {LogLevel::kDebug, "ab"},        {LogLevel::kDebug, "1 2"},
      {LogLevel::kDebug, "n=3 4xtrue"}, {LogLevel::kWarning, "100% {} %d"},
      {LogLevel::kInfo, "i"},          {LogLevel::kDebug, "demoted"},
      {LogLevel::kError, "err"},
  };
  for (const auto& w : want) {
    auto ev = (*sub)->RecvFor(2s);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->level, w.first);
    EXPECT_EQ(ev->payload, w.second);
  }
  UnSubscribe(*sub);
}

TEST(LogDeathTest, FatalPrintsAndExitsWithOne) {
  EXPECT_EXIT(Fatalln("boom {}", 1), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace quarl::log
