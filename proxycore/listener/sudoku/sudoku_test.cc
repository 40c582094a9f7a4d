#include "proxycore/listener/sudoku/sudoku.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/listener/inbound/inbound.h"
#include "proxycore/listener/testing.h"

namespace quarl::sudokuin {
namespace {

TEST(SudokuListener, Settings) {
  struct Case {
    const char* name;
    std::optional<int64_t> min, max;
    int lo, hi;
  } cases[] = {
      {"defaults", {}, {}, 10, 30},
      {"only max, below the default min", {}, 5, 5, 5},
      {"only min, above the default max", 40, {}, 40, 40},
      {"both kept even when crossed", 40, 30, 40, 30},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SudokuServer s{.Key = "k", .PaddingMin = tc.min, .PaddingMax = tc.max};
    auto c = BuildConfig(s);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->PaddingMin, tc.lo);
    EXPECT_EQ(c->PaddingMax, tc.hi);
  }
  auto d = BuildConfig({.Key = "k", .TableType = "PREFER_ENTROPY", .HandshakeTimeout = 0,
                        .CustomTables = {"xxppvvvv", "vvppxxvv"}, .PathRoot = "  edge "});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Tables.size(), 2u);
  EXPECT_FALSE(d->Table);
  EXPECT_EQ(d->HandshakeTimeoutSeconds, 0);  // an explicit 0 is a value
  EXPECT_EQ(d->HTTPMaskPathRoot, "edge");
  EXPECT_EQ(d->AEADMethod, "chacha20-poly1305");
  EXPECT_TRUE(d->EnablePureDownlink);
  auto bad = BuildConfig({.Key = "k", .TableType = "entropy", .CustomTable = "xxxpvvvv"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "custom table must contain exactly 2 x, 2 p, 4 v");
}

structure::Value V(std::string_view json) {
  return structure::FromJson(nlohmann::ordered_json::parse(json));
}

TEST(SudokuListener, EntryOpensEveryAddress) {
  EXPECT_EQ(listener::ParseListener(V(R"({"type": "sudoku", "key": ""})")).error().Message(),
            "sudoku inbound requires key");
  EXPECT_FALSE(listener::ParseListener(V(R"({"type": "sudoku"})")));

  listener::testing::IoThread io;
  inbound::SetDefaultExecutor(io.Executor());
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  uint16_t p1 = net::testing::FreeLoopbackPort(), p2 = net::testing::FreeLoopbackPort();
  auto e = listener::ParseListener(V(fmt::format(
      R"({{"type": "sudoku", "name": "sd", "listen": "127.0.0.1", "port": "{},{}", "key": "k",
          "padding-max": 5, "mux-option": {{"padding": true}}}})", p1, p2)));
  ASSERT_TRUE(e) << e.error().Message();
  ASSERT_TRUE((*e)->Listen(tunnel));
  EXPECT_EQ((*e)->Address(), fmt::format("127.0.0.1:{},127.0.0.1:{}", p1, p2));
  auto same = listener::ParseListener(V(fmt::format(
      R"({{"type": "sudoku", "name": "sd", "listen": "127.0.0.1", "port": "{},{}", "key": "k",
          "padding_max": "5", "mux-option": {{"padding": true}}}})", p1, p2)));
  EXPECT_TRUE((*e)->Config()->Equal(*(*same)->Config()));
  auto other = listener::ParseListener(V(fmt::format(
      R"({{"type": "sudoku", "name": "sd", "listen": "127.0.0.1", "port": "{},{}", "key": "k2"}})", p1, p2)));
  EXPECT_FALSE((*e)->Config()->Equal(*(*other)->Config()));
  // A second entry on the same addresses cannot open and leaves nothing open.
  auto clash = listener::ParseListener(V(fmt::format(
      R"({{"type": "sudoku", "listen": "127.0.0.1", "port": "{}", "key": "k"}})", p2)));
  EXPECT_FALSE((*clash)->Listen(tunnel));
  EXPECT_EQ((*clash)->Address(), "");
  EXPECT_TRUE((*e)->Close());
  EXPECT_EQ((*e)->Address(), "");
}

}  // namespace
}  // namespace quarl::sudokuin
