#include "proxycore/listener/sudoku/sudoku.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/listener/inbound/inbound.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/listener/testing.h"
#include "proxycore/transport/sudoku/handshake.h"
#include "proxycore/transport/sudoku/mux.h"
#include "proxycore/transport/sudoku/uot.h"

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
  auto taken = listener::ParseListener(V(fmt::format(
      R"({{"type": "sudoku", "listen": "127.0.0.1", "port": "{}", "key": "k"}})", p2)));
  EXPECT_FALSE((*taken)->Listen(tunnel));
  EXPECT_EQ((*taken)->Address(), "");
  EXPECT_TRUE((*e)->Close());
  EXPECT_EQ((*e)->Address(), "");
}

// A client's multiplexed streams and datagrams reach the engine as
// connections and packets of the sudoku inbound.
TEST(SudokuListener, ServesMultiplexAndDatagrams) {
  listener::testing::IoThread io;
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  tunnel->SetUDPExecutor(io.Executor());
  uint16_t port = net::testing::FreeLoopbackPort();
  auto l = New(tunnel, {}, {.Listen = fmt::format("127.0.0.1:{}", port), .Key = "k",
                            .EnablePureDownlink = false}, io.Executor());
  ASSERT_TRUE(l) << l.error().Message();
  sudoku::ProtocolConfig cfg = (*l)->config();
  cfg.ServerAddress = fmt::format("127.0.0.1:{}", port);

  asio::io_context cio;
  net::testing::TCPEcho echo(cio);
  net::testing::UDPEcho uecho(cio);
  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    auto raw = co_await net::testing::DialLoopback(port);
    auto c = co_await sudoku::ClientHandshakeWithOptions(*raw, &cfg, "");
    auto mc = co_await sudoku::StartMultiplexClient(*c);
    for (int i = 0; i < 2; ++i) {
      auto st = co_await (*mc)->Dial(nullptr, fmt::format("127.0.0.1:{}", echo.port()));
      std::string msg = "stream " + std::to_string(i);
      (void)co_await (*st)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
      std::vector<uint8_t> back(msg.size());
      auto r = co_await net::io::ReadFull(**st, back);
      got.push_back(r ? std::string(back.begin(), back.end()) : r.error().Message());
      (void)(*st)->Close();
    }
    (void)(*mc)->Close();

    auto raw2 = co_await net::testing::DialLoopback(port);
    auto u = co_await sudoku::ClientHandshakeWithOptions(*raw2, &cfg, "");
    const uint8_t preface[2] = {sudoku::kUoTMarker, sudoku::kUoTVersion};
    (void)co_await (*u)->Write(preface);
    sudoku::UoTPacketConn pc(*u);
    const uint8_t ping[4] = {'p', 'i', 'n', 'g'};
    (void)co_await pc.WriteTo(ping, *net::Socksaddr::Parse(fmt::format("127.0.0.1:{}", uecho.port())));
    std::vector<uint8_t> buf(100);
    auto p = co_await pc.ReadFrom(buf);
    got.push_back(p ? std::string(buf.begin(), buf.begin() + p->n) + " from " + p->from.String()
                    : p.error().Message());
    (void)pc.Close();
    co_return got;
  };
  auto got = net::testing::RunCo(cio, run());
  EXPECT_EQ(got, (std::vector<std::string>{"stream 0", "stream 1",
                                           fmt::format("ping from 127.0.0.1:{}", uecho.port())}));
  auto seen = tunnel->Seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& m : seen) {
    EXPECT_EQ(m->Type, constant::Type::kSudoku);
    EXPECT_EQ(m->InName, "DEFAULT-SUDOKU");
  }
  EXPECT_TRUE((*l)->Close());
}

}  // namespace
}  // namespace quarl::sudokuin
