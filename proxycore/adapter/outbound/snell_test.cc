#include "proxycore/adapter/outbound/snell.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/snell/testing.h"

namespace quarl::outbound {
namespace {

using net::testing::RunCo;
using structure::Value;
using structure::ValueMap;

const std::string kSecret = "snell-secret-psk";

// Decodes a "snell" entry the way the profile reader does and builds it.
Result<std::shared_ptr<Snell>> Build(std::vector<std::pair<std::string, Value>> extra,
                                     int port = 443, pool::MillisClock clock = pool::SteadyMillis) {
  ValueMap m;
  m.Set("name", Value("sn"));
  m.Set("server", Value("127.0.0.1"));
  m.Set("port", Value(port));
  m.Set("psk", Value(kSecret));
  for (auto& [k, v] : extra) {
    if (v.IsNull()) {
      ValueMap rest;
      for (const auto& [mk, mv] : m) {
        if (mk != k) rest.Set(mk, mv);
      }
      m = std::move(rest);
    } else {
      m.Set(k, std::move(v));
    }
  }
  structure::Decoder d(
      {.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = structure::UnderscoreToHyphen()});
  SnellOption o;
  if (auto r = d.Decode(Value(std::move(m)), &o); !r) return Unexpected(r.error());
  return NewSnell(o, std::move(clock));
}

Value Obfs(std::string mode) {
  ValueMap m;
  m.Set("mode", Value(mode));
  return Value(std::move(m));
}

// Versions, UDP, obfs modes and keys; no error or JSON carries the key.
TEST(SnellAdapter, Construction) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Value>> extra;
    std::string err;  // empty: builds
    int version = 0;
  } cases[] = {
      {"version absent", {}, "", 1},
      {"version 0", {{"version", Value(0)}}, "", 1},
      {"version 2", {{"version", Value(2)}}, "", 2},
      {"version 3 with udp", {{"version", Value(3)}, {"udp", Value(true)}}, "", 3},
      {"version 2 with udp",
       {{"version", Value(2)}, {"udp", Value(true)}},
       "snell version 2 not support UDP"},
      {"version 1 with udp", {{"udp", Value(true)}}, "snell version 1 not support UDP"},
      {"version 4", {{"version", Value(4)}}, "snell version error: 4"},
      {"version -1", {{"version", Value(-1)}}, "snell version error: -1"},
      {"no psk key", {{"psk", Value()}}, "key 'psk' missing"},
      {"empty psk", {{"psk", Value("")}}, "empty psk"},
      {"obfs websocket",
       {{"obfs-opts", Obfs("websocket")}},
       "snell 127.0.0.1:443 obfs mode error: websocket"},
      {"obfs not a map",
       {{"obfs-opts", Value("tls")}},
       "snell 127.0.0.1:443 initialize obfs error"},
      {"obfs http", {{"obfs-opts", Obfs("http")}}, "", 1},
      {"obfs tls", {{"obfs-opts", Obfs("tls")}}, "", 1},
      {"obfs empty mode", {{"obfs-opts", Obfs("")}}, "", 1},
  };
  for (auto& c : cases) {
    auto r = Build(c.extra);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ((*r)->version(), c.version) << c.name;
      auto j = (*r)->MarshalJSON();
      ASSERT_TRUE(j);
      EXPECT_EQ(j->dump().find(kSecret), std::string::npos) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message().substr(0, c.err.size()), c.err) << c.name;
      EXPECT_EQ(r.error().Message().find(kSecret), std::string::npos) << c.name;
    }
  }
  auto obfs = Build({{"obfs-opts", Obfs("http")}});
  ASSERT_TRUE(obfs);
  EXPECT_EQ((*obfs)->obfs().Host, "bing.com");
  EXPECT_EQ((*obfs)->Type(), constant::AdapterType::kSnell);
  EXPECT_TRUE((*obfs)->SupportUOT());
}

struct Fixture {
  asio::io_context io;
  snell::testing::TCPEcho echo{io};

  // `msg` through the adapter the way the relay moves it: write, end of
  // upload, read to the end, close.
  Result<std::string> Request(Snell& a, std::string msg, std::string host = "localhost") {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = host;
    m->DstPort = echo.port();
    return RunCo(io, [&]() -> asio::awaitable<Result<std::string>> {
      auto c = co_await a.DialContext(Background(), m);
      if (!c) co_return Unexpected(c.error());
      std::vector<uint8_t> out(msg.begin(), msg.end());
      if (auto w = co_await (*c)->Write(out); !w) co_return Unexpected(w.error());
      (void)net::CloseWrite(c->get());
      std::string got;
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await (*c)->Read(buf);
        if (!n) {
          (void)(*c)->Close();
          if (n.error().Is(ErrEOF)) co_return got;
          co_return Unexpected(n.error());
        }
        got.append(buf.begin(), buf.begin() + *n);
      }
    }());
  }
  void Settle(Snell& a, size_t idle) {
    io.restart();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (a.PoolIdle() != idle && std::chrono::steady_clock::now() < until) {
      io.run_one_for(std::chrono::milliseconds(50));
    }
  }
};

// Two requests per version, with and without the HTTP disguise: version 2
// carries both on one connection, the others open one each.
TEST(SnellAdapter, RequestsThroughTheServer) {
  for (int version : {1, 2, 3}) {
    for (bool http : {false, true}) {
      SCOPED_TRACE(testing::Message() << "version " << version << " http " << http);
      Fixture f;
      snell::testing::Server srv(f.io, kSecret, version, http);
      std::vector<std::pair<std::string, Value>> extra = {{"version", Value(version)}};
      if (http) extra.push_back({"obfs-opts", Obfs("http")});
      auto a = Build(extra, srv.port());
      ASSERT_TRUE(a) << a.error().Message();
      std::string big(100000, 'q');
      ASSERT_EQ(f.Request(**a, big).value_or("?"), big);
      f.Settle(**a, version == 2 ? 1 : 0);
      ASSERT_EQ(f.Request(**a, "second").value_or("?"), "second");
      EXPECT_EQ(srv.accepts(), version == 2 ? 1 : 2);
      auto reqs = srv.requests();
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].host, "localhost");
      EXPECT_EQ(reqs[1].port, f.echo.port());
    }
  }
}

// A name the header cannot carry fails before the server is contacted; a
// destination without name or address is sent as "<nil>".
TEST(SnellAdapter, HostText) {
  Fixture f;
  snell::testing::Server srv(f.io, kSecret, 1);
  auto a = Build({}, srv.port());
  ASSERT_TRUE(a);
  auto r = f.Request(**a, "x", std::string(256, 'h'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "host name too long");
  EXPECT_EQ(srv.accepts(), 0);
  ASSERT_EQ(f.Request(**a, "x", "").value_or("?"), "x");
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].host, "<nil>");
}

// Version 2 with an injected clock: an idle connection is reused up to 15 s
// and replaced after.
TEST(SnellAdapter, PoolAge) {
  Fixture f;
  snell::testing::Server srv(f.io, kSecret, 2);
  int64_t now = 0;
  auto a = Build({{"version", Value(2)}}, srv.port(), [&now] { return now; });
  ASSERT_TRUE(a);
  ASSERT_EQ(f.Request(**a, "a").value_or("?"), "a");
  f.Settle(**a, 1);
  now += 15000;
  ASSERT_EQ(f.Request(**a, "b").value_or("?"), "b");
  f.Settle(**a, 1);
  EXPECT_EQ(srv.accepts(), 1);
  now += 15001;
  ASSERT_EQ(f.Request(**a, "c").value_or("?"), "c");
  EXPECT_EQ(srv.accepts(), 2);
}

TEST(SnellAdapter, UDP) {
  asio::io_context io;
  snell::testing::UDPEcho echo(io);
  snell::testing::Server srv(io, kSecret, 3);
  auto a = Build({{"version", Value(3)}, {"udp", Value(true)}}, srv.port());
  ASSERT_TRUE(a);
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kUDP;
  ASSERT_TRUE(m->SetRemoteAddress("127.0.0.1:" + std::to_string(echo.port())));
  auto to = *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(echo.port()));
  auto r = RunCo(io, [&]() -> asio::awaitable<Result<std::string>> {
    auto pc = co_await (*a)->ListenPacketContext(Background(), m);
    if (!pc) co_return Unexpected(pc.error());
    // Too long for one packet: two packets, echoed as two datagrams.
    std::vector<uint8_t> big(20000, 'b');
    EXPECT_EQ((co_await (*pc)->WriteTo(big, to)).value_or(0), big.size());
    std::vector<uint8_t> buf(65536);
    size_t back = 0;
    for (int i = 0; i < 2; ++i) {
      auto p = co_await (*pc)->ReadFrom(buf);
      if (!p) co_return Unexpected(p.error());
      back += p->n;
    }
    EXPECT_EQ(back, big.size());
    std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
    if (auto w = co_await (*pc)->WriteTo(ping, to); !w) co_return Unexpected(w.error());
    auto p = co_await (*pc)->ReadFrom(buf);
    (void)(*pc)->Close();
    if (!p) co_return Unexpected(p.error());
    EXPECT_EQ(p->from, to);
    co_return std::string(buf.begin(), buf.begin() + p->n);
  }());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "ping");
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].command, snell::kCommandUDP);
}

}  // namespace
}  // namespace quarl::outbound
