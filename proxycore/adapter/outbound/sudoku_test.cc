#include "proxycore/adapter/outbound/sudoku.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/sudoku/handshake.h"

namespace quarl::outbound {
namespace {

using net::testing::RunCo;
using structure::Value;
using structure::ValueMap;

// Decodes a "sudoku" entry the way the profile reader does and builds it.
Result<std::shared_ptr<Sudoku>> Build(std::vector<std::pair<std::string, Value>> extra,
                                      int port = 443) {
  ValueMap m;
  m.Set("name", Value("sd"));
  m.Set("server", Value("127.0.0.1"));
  m.Set("port", Value(port));
  m.Set("key", Value("sudoku adapter key"));
  for (auto& [k, v] : extra) m.Set(k, std::move(v));
  structure::Decoder d(
      {.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = structure::UnderscoreToHyphen()});
  SudokuOption o;
  if (auto r = d.Decode(Value(std::move(m)), &o); !r) return Unexpected(r.error());
  return NewSudoku(o);
}

TEST(SudokuAdapter, Construction) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Value>> extra;
    std::string err;  // empty: builds
    int min = 10, max = 30;
  } cases[] = {
      {"defaults", {}, ""},
      {"only min, above 30", {{"padding-min", Value(40)}}, "", 40, 40},
      {"only min, below 30", {{"padding-min", Value(20)}}, "", 20, 30},
      {"only max, below 10", {{"padding-max", Value(5)}}, "", 5, 5},
      {"crossed bounds kept", {{"padding-min", Value(50)}, {"padding-max", Value(20)}}, "", 50, 20},
      {"explicit zero", {{"padding-min", Value(0)}, {"padding-max", Value(0)}}, "", 0, 0},
      {"table type in capitals", {{"table-type", Value("PREFER_ENTROPY")}}, ""},
      {"bad table type", {{"table-type", Value("fast")}},
       "table-type must be prefer_ascii or prefer_entropy"},
      {"bad custom table", {{"table-type", Value("prefer_entropy")}, {"custom-table", Value("xxppvvv")}},
       "build table(s) failed: custom table must have 8 symbols, got 7"},
      {"empty server", {{"server", Value("")}}, "server is required"},
      {"port 0", {{"port", Value(0)}}, "invalid port: 0"},
      {"port 65536", {{"port", Value(65536)}}, "invalid port: 65536"},
      {"empty key", {{"key", Value("")}}, "key is required"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = Build(tc.extra);
    if (!tc.err.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), tc.err);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->baseConf().PaddingMin, tc.min);
    EXPECT_EQ((*a)->baseConf().PaddingMax, tc.max);
    EXPECT_EQ((*a)->Type(), constant::AdapterType::kSudoku);
    EXPECT_TRUE((*a)->SupportUDP());
  }
  auto e = Build({{"table-type", Value("PREFER_ENTROPY")}, {"custom-tables", Value(std::vector<Value>{Value("xxppvvvv"), Value("vvxxppvv")})}});
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->baseConf().Tables.size(), 2u);
  EXPECT_EQ((*e)->baseConf().Tables[1]->layout.name, "custom(vvxxppvv)");
  auto d = Build({});
  EXPECT_EQ((*d)->baseConf().AEADMethod, "chacha20-poly1305");
  EXPECT_TRUE((*d)->baseConf().EnablePureDownlink);
  EXPECT_TRUE((*d)->baseConf().DisableHTTPMask);
  EXPECT_EQ((*d)->baseConf().HTTPMaskMode, "legacy");
  EXPECT_EQ((*d)->baseConf().Table->layout.name, "ascii");
  auto six = Build({{"server", Value("2001:db8::1")}});
  EXPECT_EQ((*six)->baseConf().ServerAddress, "[2001:db8::1]:443");
}

// A loopback server that runs the handshake and reports what the client
// asked for, then answers "ok".
struct Server {
  asio::io_context& io;
  sudoku::ProtocolConfig cfg;
  uint16_t port = net::testing::FreeLoopbackPort();
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), port}};
  std::vector<std::string> seen;

  explicit Server(asio::io_context& io_, const sudoku::ProtocolConfig& base) : io(io_), cfg(base) {
    cfg.ServerAddress.clear();
    asio::co_spawn(io, Accept(), asio::detached);
  }
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto c = net::NewTCPConn(std::move(s));
      auto sess = co_await sudoku::ServerHandshake(c, &cfg);
      if (!sess) {
        seen.push_back(sess.error().Message());
        (void)c->Close();
        continue;
      }
      seen.push_back(sess->Type == sudoku::SessionType::kTCP ? "tcp " + sess->Target
                     : sess->Type == sudoku::SessionType::kUoT ? "uot"
                                                                : "mux");
      const uint8_t ok[2] = {'o', 'k'};
      (void)co_await sess->Conn->Write(ok);
    }
  }
};

TEST(SudokuAdapter, DialsAndRefusals) {
  asio::io_context io;
  auto a = Build({{"http-mask", Value(true)}, {"enable-pure-downlink", Value(false)}});
  ASSERT_TRUE(a);
  Server srv(io, (*a)->baseConf());
  auto b = Build({{"http-mask", Value(true)}, {"enable-pure-downlink", Value(false)}}, srv.port);
  ASSERT_TRUE(b);
  auto dial = [&](Sudoku& ad, std::string host, uint16_t port, bool udp) {
    auto m = std::make_shared<constant::Metadata>();
    if (auto ip = netip::Addr::Parse(host)) {
      m->DstIP = *ip;
    } else {
      m->Host = host;
    }
    m->DstPort = port;
    return RunCo(io, [&]() -> asio::awaitable<std::string> {
      uint8_t buf[2];
      if (udp) {
        auto pc = co_await ad.ListenPacketContext(Background(), m);
        if (!pc) co_return pc.error().Message();
        co_return "udp";
      }
      auto c = co_await ad.DialContext(Background(), m);
      if (!c) co_return c.error().Message();
      auto r = co_await net::io::ReadFull(**c, buf);
      (void)(*c)->Close();
      co_return r ? std::string(buf, buf + 2) : r.error().Message();
    }());
  };
  EXPECT_EQ(dial(**b, "example.com", 8080, false), "ok");
  EXPECT_EQ(dial(**b, "2001:db8::5", 53, false), "ok");
  EXPECT_EQ(dial(**b, "10.1.2.3", 5353, true), "udp");
  EXPECT_EQ(dial(**b, "example.com", 0, false), "invalid metadata for sudoku outbound");
  // Settings the entry keeps but a connection refuses.
  auto crossed = Build({{"padding-min", Value(50)}, {"padding-max", Value(20)}}, srv.port);
  EXPECT_EQ(dial(**crossed, "example.com", 80, false), "padding-max (20) must be >= padding-min (50)");
  // The tunnel over TLS is dialled (here to nothing).
  const uint16_t none = net::testing::FreeLoopbackPort();
  auto tls = Build({{"http-mask", Value(true)}, {"http-mask-mode", Value("stream")},
                    {"http-mask-tls", Value(true)}}, none);
  std::string tls_err = dial(**tls, "example.com", 80, false);
  EXPECT_TRUE(tls_err.starts_with(fmt::format("127.0.0.1:{} connect error: dial stream failed: split: ", none)))
      << tls_err;
  // A server that is not there.
  auto gone = Build({}, net::testing::FreeLoopbackPort());
  EXPECT_TRUE(dial(**gone, "example.com", 80, false).find(" connect error: ") != std::string::npos);

  io.restart();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       srv.seen.size() < 3 && std::chrono::steady_clock::now() < until;) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(srv.seen, (std::vector<std::string>{"tcp example.com:8080", "tcp [2001:db8::5]:53", "uot"}));
}

}  // namespace
}  // namespace quarl::outbound
