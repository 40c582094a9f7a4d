#include "proxycore/transport/vmess/websocket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/scratch_writer.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::vmess {
namespace {

using Bytes = std::vector<uint8_t>;
using MemConn = shadowaead::testing::MemConn;
using net::testing::RunCo;

TEST(WebsocketFrame, HeaderLengthCodes) {
  struct Case {
    uint64_t len;
    Bytes want;
  } cases[] = {
      {125, {0x82, 0x7D}},
      {126, {0x82, 0x7E, 0x00, 0x7E}},
      {65535, {0x82, 0x7E, 0xFF, 0xFF}},
      {65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& tc : cases) EXPECT_EQ(FrameHeader(tc.len, nullptr), tc.want) << tc.len;
  uint8_t key[4] = {1, 2, 3, 4};
  EXPECT_EQ(FrameHeader(3, key), (Bytes{0x82, 0x83, 1, 2, 3, 4}));
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A scripted server: `answer` follows the upgrade request, with "{accept}"
// replaced by the accept value of the request's key, then `after`.
struct Dialled {
  asio::io_context io;
  std::shared_ptr<MemConn> mem = std::make_shared<MemConn>(io.get_executor());
  Result<net::ConnPtr> Dial(WebsocketConfig cfg, std::string answer, Bytes after = {}) {
    mem->on_write = [answer = std::move(answer), after = std::move(after)](MemConn& m) {
      if (m.writes.size() != 1) return;
      std::string req(m.writes[0].begin(), m.writes[0].end()), a = answer;
      const std::string field = "Sec-WebSocket-Key: ";
      std::string key;
      if (auto k = req.find(field); k != std::string::npos) {
        k += field.size();
        key = req.substr(k, req.find("\r\n", k) - k);
      }
      if (auto at = a.find("{accept}"); at != std::string::npos) {
        a.replace(at, 8, net::GetWebSocketSecAccept(key));
      }
      m.input.insert(m.input.end(), a.begin(), a.end());
      m.input.insert(m.input.end(), after.begin(), after.end());
    };
    return RunCo(io, StreamWebsocketConn(Context::Background(), mem, std::move(cfg)));
  }
  std::string Request() const {
    return mem->writes.empty() ? "" : std::string(mem->writes[0].begin(), mem->writes[0].end());
  }
};

const char* kUpgraded =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: upgrade\r\n"
    "Sec-WebSocket-Accept: {accept}\r\n\r\n";

TEST(Websocket, RequestTargetAndHostHeader) {
  Dialled d;
  WebsocketConfig cfg{.Host = "example.org", .Path = "ws?x=1"};
  cfg.Headers["Host"] = {"front.example"};
  cfg.Headers["X-Test"] = {"v"};
  ASSERT_TRUE(d.Dial(cfg, kUpgraded));
  auto req = d.Request();
  EXPECT_TRUE(req.starts_with("GET /ws?x=1 HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("Host: front.example\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("example.org"), std::string::npos) << req;
  EXPECT_NE(req.find("X-Test: v\r\n"), std::string::npos);
  EXPECT_NE(req.find("Sec-WebSocket-Key: "), std::string::npos);
  EXPECT_NE(req.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
}

const char* kWrongAccept =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
    "Sec-WebSocket-Accept: xxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n\r\n";
const char* kShortAccept =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
    "Sec-WebSocket-Accept: short\r\n\r\n";
const char* kNoAccept =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n";

TEST(Websocket, AnswerChecks) {
  struct Case {
    const char* answer;
    log::LogLevel level;
    std::string want;  // empty: accepted
  } cases[] = {
      {kUpgraded, log::LogLevel::kInfo, ""},
      {kUpgraded, log::LogLevel::kDebug, ""},
      // Another key's accept value, a short one or none at all: accepted
      // below debug, refused at debug.
      {kWrongAccept, log::LogLevel::kInfo, ""},
      {kWrongAccept, log::LogLevel::kWarning, ""},
      {kWrongAccept, log::LogLevel::kDebug, "unexpected Sec-Websocket-Accept"},
      {kShortAccept, log::LogLevel::kInfo, ""},
      {kShortAccept, log::LogLevel::kDebug, "unexpected Sec-Websocket-Accept length: 5"},
      {kNoAccept, log::LogLevel::kError, ""},
      {kNoAccept, log::LogLevel::kDebug, "unexpected Sec-Websocket-Accept length: 0"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", log::LogLevel::kInfo,
       "unexpected status: 403 Forbidden"},
      {"HTTP/1.1 101 Switching\r\nUpgrade: h2c\r\nConnection: upgrade\r\n\r\n",
       log::LogLevel::kInfo, "unexpected status: 101 Switching"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", log::LogLevel::kInfo,
       "unexpected EOF"},
  };
  auto saved = log::Level();
  for (const auto& tc : cases) {
    log::SetLevel(tc.level);
    Dialled d;
    auto c = d.Dial({.Host = "h", .Path = "/"}, tc.answer);
    if (tc.want.empty()) {
      EXPECT_TRUE(c) << tc.answer << " at level " << int(tc.level);
    } else {
      ASSERT_FALSE(c) << tc.answer << " at level " << int(tc.level);
      EXPECT_EQ(c.error().Message(), tc.want);
    }
  }
  log::SetLevel(saved);
}

TEST(Websocket, ReadsDataFramesAroundControlFrames) {
  Dialled d;
  Bytes frames = {0x89, 0x02, 'p', 'i',             // ping: consumed
                  0x82, 0x03, 'a', 'b', 'c',        // binary
                  0x81, 0x83, 1, 2, 3, 4, 'd' ^ 1, 'e' ^ 2, 'f' ^ 3,  // masked text
                  0x88, 0x02, 0x03, 0xE8};          // close
  auto c = d.Dial({.Host = "h", .Path = "/"}, kUpgraded, frames);
  ASSERT_TRUE(c);
  std::string got;
  Bytes buf(2);
  for (;;) {
    auto n = RunCo(d.io, (*c)->Read(buf));
    if (!n) {
      EXPECT_TRUE(n.error().Is(ErrEOF));
      break;
    }
    got.append(buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(got, "abcdef");
}

TEST(Websocket, WritesMaskedBinaryFramesAndClosesWithStatus1000) {
  Dialled d;
  auto c = d.Dial({.Host = "h", .Path = "/"}, kUpgraded);
  ASSERT_TRUE(c);
  Bytes data(300, 'z');
  ASSERT_TRUE(RunCo(d.io, (*c)->Write(data)));
  const Bytes& w = d.mem->writes.back();
  ASSERT_EQ(w.size(), 4 + 4 + 300u);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 4), (Bytes{0x82, 0xFE, 0x01, 0x2C}));
  Bytes payload(w.begin() + 8, w.end());
  for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= w[4 + i % 4];
  EXPECT_EQ(payload, data);

  ASSERT_TRUE((*c)->Close());
  d.io.restart();
  d.io.run();
  const Bytes& cl = d.mem->writes.back();
  ASSERT_EQ(cl.size(), 8u);
  EXPECT_EQ(cl[0], 0x88);
  EXPECT_EQ(cl[1], 0x82);
  EXPECT_EQ(cl[6] ^ cl[2], 0x03);
  EXPECT_EQ(cl[7] ^ cl[3], 0xE8);
  EXPECT_TRUE(d.mem->closed);
}

// Each write is one final binary frame carrying exactly its bytes, masked
// on the client side and plain on the server side, whatever its size (small
// sends, sends past the socket's room, frames longer than the stream's frame
// buffer) and whether the stream sits on a socket or on something else.
TEST(Websocket, EveryWriteIsOneFrameOfItsBytes) {
  const size_t sizes[] = {0,     1,     125,   126,       16000,      16384, 65535,
                          65536, 65537, 70001, 4 * 65536, 1000003, 5};
  std::mt19937 rng(11);
  std::vector<Bytes> writes;
  for (size_t n : sizes) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    writes.push_back(std::move(b));
  }
  // Takes the frames off `wire` and checks them against `writes`.
  auto check = [&](const Bytes& wire, bool masked, const std::string& name) {
    size_t at = 0;
    for (const auto& want : writes) {
      ASSERT_LE(at + 2, wire.size()) << name << ", " << want.size();
      EXPECT_EQ(wire[at], 0x82) << name << ", " << want.size();
      EXPECT_EQ(bool(wire[at + 1] & 0x80), masked) << name << ", " << want.size();
      uint64_t len = wire[at + 1] & 0x7F;
      size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
      at += 2;
      if (ext) len = 0;
      for (size_t i = 0; i < ext; ++i) len = len << 8 | wire[at++];
      ASSERT_EQ(len, want.size()) << name;
      uint8_t key[4] = {};
      if (masked) {
        std::memcpy(key, &wire[at], 4);
        at += 4;
      }
      ASSERT_LE(at + len, wire.size()) << name << ", " << want.size();
      Bytes got(wire.begin() + at, wire.begin() + at + len);
      for (size_t i = 0; i < got.size(); ++i) got[i] ^= key[i % 4];
      EXPECT_TRUE(got == want) << name << ", " << want.size();
      at += len;
    }
    EXPECT_EQ(at, wire.size()) << name;
  };
  for (bool server : {false, true}) {
    // Writes that let the stream mask the caller's bytes in place (a
    // relay's) make the same frames.
    for (bool scratch : {false, true}) {
      std::string side = std::string(server ? "server" : "client") + (scratch ? ", scratch" : "");
      asio::io_context io;
      auto [a, b] = net::testing::ConnPair(io);
      auto ws = NewWebsocketConn(net::NewBufferedConn(a), server);
      auto* sw = dynamic_cast<net::ScratchWriter*>(ws.get());
      ASSERT_TRUE(sw);
      size_t total = 0;
      for (const auto& w : writes) total += w.size() + 14;
      asio::co_spawn(io, [&, ws = ws]() -> asio::awaitable<void> {
        for (const auto& w : writes) {
          Bytes copy = w;
          Result<size_t> r;
          if (scratch) {
            r = co_await sw->WriteScratch(copy);
          } else {
            r = co_await ws->Write(w);
          }
          EXPECT_TRUE(r && *r == w.size());
        }
        (void)a->CloseWrite();
      }, asio::detached);
      Bytes wire;
      RunCo(io, [&, b = b]() -> asio::awaitable<void> {
        Bytes buf(50000);
        for (;;) {
          auto n = co_await b->Read(buf);
          if (!n) break;
          wire.insert(wire.end(), buf.begin(), buf.begin() + *n);
        }
      }());
      EXPECT_LE(wire.size(), total);
      check(wire, !server, side + " on a socket");
    }
    std::string side = server ? "server" : "client";
    {
      asio::io_context io;
      auto mem = std::make_shared<MemConn>(io.get_executor());
      auto ws = NewWebsocketConn(mem, server);
      for (const auto& w : writes) ASSERT_TRUE(RunCo(io, ws->Write(w)));
      // Not on a socket: the scratch bytes are copied as by Write.
      for (const auto& w : writes) {
        Bytes copy = w;
        ASSERT_TRUE(RunCo(io, dynamic_cast<net::ScratchWriter*>(ws.get())->WriteScratch(copy)));
      }
      Bytes wire;
      for (const auto& w : mem->writes) wire.insert(wire.end(), w.begin(), w.end());
      auto twice = writes;
      writes.insert(writes.end(), twice.begin(), twice.end());
      check(wire, !server, side + " in memory");
      writes = std::move(twice);
    }
  }
}

// An upload through the relay: the relay's reads become masked frames
// (masked in the relay's own buffer) that the server side reads back as
// the app's bytes, across the relay's switch to its bulk buffer and back.
TEST(Websocket, RelayedUploadArrivesIntact) {
  asio::io_context io;
  auto [app, in] = net::testing::ConnPair(io);
  auto [a, b] = net::testing::ConnPair(io);
  auto client = NewWebsocketConn(net::NewBufferedConn(a), false);
  auto server = NewWebsocketConn(net::NewBufferedConn(b), true);
  std::mt19937 rng(5);
  Bytes sent;
  const size_t bursts[] = {1, 3000, 1 << 20, 7, 700001, 100};
  asio::co_spawn(io, [&, app = app]() -> asio::awaitable<void> {
    for (size_t n : bursts) {
      Bytes b(n);
      for (auto& x : b) x = uint8_t(rng());
      sent.insert(sent.end(), b.begin(), b.end());
      EXPECT_TRUE(co_await app->Write(b));
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    (void)app->CloseWrite();
  }, asio::detached);
  asio::co_spawn(io, [](net::ConnPtr dst, net::ConnPtr src) -> asio::awaitable<void> {
    auto r = co_await net::Copy(dst.get(), src.get());
    EXPECT_FALSE(r.err);
    (void)dst->Close();
  }(client, in), asio::detached);
  Bytes got;
  RunCo(io, [&, server = server]() -> asio::awaitable<void> {
    Bytes buf(64 << 10);
    for (;;) {
      auto n = co_await server->Read(buf);
      if (!n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
  }());
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST(Websocket, PlainUpgradeKeepsBytesRaw) {
  Dialled d;
  WebsocketConfig cfg{.Host = "h", .Path = "/up"};
  cfg.V2rayHttpUpgrade = true;
  auto c = d.Dial(cfg, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\n\r\n", Text("raw"));
  ASSERT_TRUE(c);
  EXPECT_EQ(d.Request().find("Sec-WebSocket-Key"), std::string::npos);
  Bytes buf(16);
  auto n = RunCo(d.io, (*c)->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), Text("raw"));
  ASSERT_TRUE(RunCo(d.io, (*c)->Write(Text("xy"))));
  EXPECT_EQ(d.mem->writes.back(), Text("xy"));
}


TEST(Websocket, FastOpenUpgradeChecksTheAnswerOnFirstRead) {
  struct Case {
    std::string answer;
    std::string want;  // empty: "raw" is read
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       ""},
      {"HTTP/1.1 404 Not Found\r\n\r\n", "unexpected status: 404 Not Found"},
  };
  for (const auto& tc : cases) {
    Dialled d;
    WebsocketConfig cfg{.Host = "h", .Path = "/up"};
    cfg.V2rayHttpUpgrade = true;
    cfg.V2rayHttpUpgradeFastOpen = true;
    auto c = d.Dial(cfg, tc.answer, Text("raw"));
    ASSERT_TRUE(c);
    EXPECT_EQ(d.mem->read_pos, 0u);  // the answer waits for the first read
    ASSERT_TRUE(RunCo(d.io, (*c)->Write(Text("xy"))));
    EXPECT_EQ(d.mem->writes.back(), Text("xy"));
    Bytes buf(16);
    auto n = RunCo(d.io, (*c)->Read(buf));
    if (tc.want.empty()) {
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), Text("raw"));
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(), tc.want);
    }
  }
}

TEST(WebsocketEarlyData, PathParameter) {
  struct Case {
    std::string path, want_path;
    int64_t want_max;
  } cases[] = {
      {"/ws?ed=2048&x=1", "/ws?x=1", 2048},
      {"/ws?z=2&ed=8&a=1", "/ws?a=1&z=2", 8},
      {"/ws?ed=2048", "/ws", 2048},
      {"/ws?ed=abc", "/ws?ed=abc", 0},
      {"/ws?ed=", "/ws?ed=", 0},
      {"/ws", "/ws", 0},
  };
  for (const auto& tc : cases) {
    WebsocketConfig cfg{.Path = tc.path};
    ApplyEarlyDataParam(cfg);
    EXPECT_EQ(cfg.Path, tc.want_path) << tc.path;
    EXPECT_EQ(cfg.MaxEarlyData, tc.want_max) << tc.path;
    EXPECT_EQ(cfg.EarlyDataHeaderName, tc.want_max ? "Sec-WebSocket-Protocol" : "") << tc.path;
  }
}

std::string B64Url(std::string_view s) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) out.push_back(kAlpha[(acc >> (bits -= 6)) & 63]);
  }
  if (bits) out.push_back(kAlpha[(acc << (6 - bits)) & 63]);
  return out;
}

TEST(WebsocketEarlyData, FirstWriteRidesInTheRequest) {
  struct Case {
    size_t write;
    std::string header;  // empty: early data behind the path
  } cases[] = {{10, "Sec-WebSocket-Protocol"}, {40, "Sec-WebSocket-Protocol"}, {10, ""}};
  for (const auto& tc : cases) {
    Dialled d;
    WebsocketConfig cfg{.Host = "h", .Path = "/ws", .MaxEarlyData = 16,
                        .EarlyDataHeaderName = tc.header};
    auto c = d.Dial(cfg, kUpgraded);
    ASSERT_TRUE(c);
    EXPECT_TRUE(d.mem->writes.empty());  // nothing before the first write
    EXPECT_TRUE(net::NeedHandshake(c->get()));
    std::string data;
    for (size_t i = 0; i < tc.write; ++i) data.push_back(char('a' + i % 26));
    auto n = RunCo(d.io, (*c)->Write(Text(data)));
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, tc.write);
    EXPECT_FALSE(net::NeedHandshake(c->get()));
    auto req = d.Request();
    std::string early = B64Url(data.substr(0, 16));
    if (tc.header.empty()) {
      EXPECT_TRUE(req.starts_with("GET /ws" + early + " HTTP/1.1\r\n")) << req;
    } else {
      // Sent under the header's canonical form.
      EXPECT_NE(req.find("Sec-Websocket-Protocol: " + early + "\r\n"), std::string::npos) << req;
    }
    if (tc.write <= 16) {
      EXPECT_EQ(d.mem->writes.size(), 1u);
    } else {
      ASSERT_EQ(d.mem->writes.size(), 2u);
      EXPECT_EQ(d.mem->writes[1].size(), 2 + 4 + tc.write - 16);  // one masked frame
    }
  }
}

TEST(WebsocketEarlyData, ReadWaitsForTheDialAndEndsWithClose) {
  Dialled d;
  auto c = d.Dial({.Host = "h", .Path = "/ws?ed=64"}, kUpgraded, {0x82, 0x02, 'o', 'k'});
  ASSERT_TRUE(c);
  std::string got;
  RunCo(d.io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      Bytes buf(8);
      auto n = co_await (*c)->Read(buf);
      if (n) got.assign(buf.begin(), buf.begin() + *n);
    }, asio::detached);
    co_await (*c)->Write(Text("hi"));
  }());
  d.io.restart();
  d.io.poll();
  EXPECT_EQ(got, "ok");

  Dialled d2;
  auto c2 = d2.Dial({.Host = "h", .Path = "/ws?ed=64"}, kUpgraded);
  ASSERT_TRUE(c2);
  Result<size_t> r = 0;
  asio::co_spawn(d2.io, [&]() -> asio::awaitable<void> {
    Bytes buf(8);
    r = co_await (*c2)->Read(buf);
  }, asio::detached);
  d2.io.restart();
  d2.io.poll();
  ASSERT_TRUE((*c2)->Close());
  d2.io.restart();
  d2.io.poll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected EOF");
  auto w = RunCo(d2.io, (*c2)->Write(Text("x")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "io: read/write on closed pipe");
  EXPECT_TRUE(d2.mem->closed);
}

}  // namespace
}  // namespace quarl::vmess

namespace quarl::vmess {
namespace {

// Our client against our server side over loopback: WebSocket frames and a
// plain upgrade carry bytes both ways; the server reads the request head
// and leaves what follows it readable.
TEST(WebsocketServer, UpgradeBothWays) {
  struct Case {
    std::string name;
    bool plain;
    std::string path;
  } cases[] = {{"websocket", false, "/ws"}, {"plain upgrade", true, "/up"},
               {"early data", false, "/ws?ed=64"}};
  for (const auto& tc : cases) {
    asio::io_context io;
    auto [client, server] = net::testing::ConnPair(io);
    Bytes hello = Text("hello from the client"), answer = Text("and back");
    asio::co_spawn(io, [&, server = server]() -> asio::awaitable<void> {
      auto bc = net::NewBufferedConn(server);
      auto req = co_await ReadUpgradeRequest(Context::Background(), bc);
      EXPECT_TRUE(req) << tc.name;
      if (!req) co_return;
      EXPECT_EQ(IsV2rayHttpUpdate(*req), tc.plain) << tc.name;
      EXPECT_EQ(req->Target, tc.path.substr(0, tc.path.find('?'))) << tc.name;
      auto s = co_await StreamUpgradedWebsocketConn(bc, *req);
      EXPECT_TRUE(s) << tc.name;
      if (!s) co_return;
      Bytes got(hello.size());
      EXPECT_TRUE(co_await net::io::ReadFull(**s, got)) << tc.name;
      EXPECT_EQ(got, hello) << tc.name;
      EXPECT_TRUE(co_await (*s)->Write(answer));
    }, asio::detached);
    RunCo(io, [&, client = client]() -> asio::awaitable<void> {
      WebsocketConfig cfg{.Host = "h", .Path = tc.path};
      cfg.V2rayHttpUpgrade = tc.plain;
      auto c = co_await StreamWebsocketConn(Context::Background(), client, std::move(cfg));
      EXPECT_TRUE(c) << tc.name;
      if (!c) co_return;
      // With early data the upgrade leaves with this first write.
      EXPECT_TRUE(co_await (*c)->Write(hello));
      Bytes back(answer.size());
      EXPECT_TRUE(co_await net::io::ReadFull(**c, back)) << tc.name;
      EXPECT_EQ(back, answer) << tc.name;
      (void)(*c)->Close();
    }());
  }
}

// Early data in the standard alphabet with padding reads like the
// URL-safe form, before the bytes that followed the request head.
TEST(WebsocketServer, EarlyDataEitherAlphabet) {
  Bytes early = {0xFB, 0xFF, 0xBF, 0x01};  // "+/+/AQ==" and "-_-_AQ"
  for (std::string text : {"+/+/AQ==", "-_-_AQ"}) {
    asio::io_context io;
    auto mem = std::make_shared<MemConn>(io.get_executor());
    std::string head = "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: " +
                       text + "\r\n\r\n";
    mem->input.assign(head.begin(), head.end());
    Bytes frame = {0x82, 0x81, 1, 2, 3, 4, 'z' ^ 1};
    mem->input.insert(mem->input.end(), frame.begin(), frame.end());
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto bc = net::NewBufferedConn(mem);
      auto req = co_await ReadUpgradeRequest(Context::Background(), bc);
      EXPECT_TRUE(req);
      if (!req) co_return;
      auto s = co_await StreamUpgradedWebsocketConn(bc, *req);
      EXPECT_TRUE(s);
      if (!s) co_return;
      Bytes got(5);
      EXPECT_TRUE(co_await net::io::ReadFull(**s, got));
      Bytes want = early;
      want.push_back('z');
      EXPECT_EQ(got, want) << text;
    }());
    std::string answer(mem->writes[0].begin(), mem->writes[0].end());
    EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos) << answer;
    EXPECT_EQ(answer.find("Sec-WebSocket-Protocol"), std::string::npos) << answer;
  }
}

// Server side: a ping is answered with a pong (unmasked) between data
// frames, fragments of a message are all delivered, and a control frame
// over 125 bytes or fragmented breaks the stream.
TEST(WebsocketServer, ControlFrames) {
  struct Case {
    std::string name;
    Bytes frames;
    std::string want;     // delivered
    std::string err;      // how reading ends ("" = end of stream)
    Bytes pong;           // written back
  } cases[] = {
      {"ping and fragments",
       {0x02, 0x82, 0, 0, 0, 0, 'a', 'b',  // first fragment, binary, not final
        0x89, 0x82, 0, 0, 0, 0, 'p', 'i',  // ping in between
        0x80, 0x81, 0, 0, 0, 0, 'c',       // final continuation
        0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8},
       "abc", "", {0x8A, 0x02, 'p', 'i'}},
      {"long ping", [] {
         Bytes b = {0x89, 0xFE, 0x00, 126, 0, 0, 0, 0};
         b.resize(b.size() + 126);
         return b;
       }(), "", "websocket error: control frame too long", {}},
      {"fragmented ping", {0x09, 0x80, 0, 0, 0, 0}, "", "websocket error: fragmented control frame",
       {}},
  };
  for (const auto& tc : cases) {
    asio::io_context io;
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input = tc.frames;
    auto c = NewWebsocketConn(mem, /*server=*/true);
    std::string got;
    Result<size_t> n = 0;
    Bytes buf(8);
    for (;;) {
      n = RunCo(io, c->Read(buf));
      if (!n) break;
      got.append(buf.begin(), buf.begin() + *n);
    }
    EXPECT_EQ(got, tc.want) << tc.name;
    if (tc.err.empty()) {
      EXPECT_TRUE(n.error().Is(ErrEOF)) << tc.name << ": " << n.error().Message();
    } else {
      EXPECT_EQ(n.error().Message(), tc.err) << tc.name;
      EXPECT_TRUE(mem->closed) << tc.name;
    }
    if (!tc.pong.empty()) {
      ASSERT_FALSE(mem->writes.empty()) << tc.name;
      EXPECT_EQ(mem->writes[0], tc.pong) << tc.name;
    }
  }
}

// Data frames of every length class, masked and not, a message in two
// fragments, pings between them and a close at the end, read back through
// the buffered stream an upgrade leaves: from memory handed out a few bytes
// at a time (heads and masked payload cut at every boundary) and over TCP
// (one read taking a frame's rest, the next head and its first bytes), into
// caller buffers shorter and longer than a frame. A stream cut inside a
// frame still delivers every byte before the cut.
TEST(WebsocketServer, ReadsFramesAcrossReadBoundaries) {
  std::mt19937 rng(7);
  Bytes wire, want;
  size_t cut_wire = 0, cut_want = 0;  // 30000 bytes into the longest frame
  const size_t lens[] = {0, 1, 125, 126, 3000, 4089, 4096, 4097, 40000, 65535, 65536, 70001, 5};
  for (size_t i = 0; i < std::size(lens); ++i) {
    Bytes p(lens[i]);
    for (auto& b : p) b = uint8_t(rng());
    want.insert(want.end(), p.begin(), p.end());
    uint8_t key[4] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    bool masked = i % 3 != 1;
    Bytes h = FrameHeader(p.size(), masked ? key : nullptr);
    if (i == 5) h[0] = 0x02;  // binary, not final
    if (i == 6) h[0] = 0x80;  // its final continuation
    if (masked) {
      for (size_t j = 0; j < p.size(); ++j) p[j] ^= key[j % 4];
    }
    wire.insert(wire.end(), h.begin(), h.end());
    if (lens[i] == 70001) {
      cut_wire = wire.size() + 30000;
      cut_want = want.size() - p.size() + 30000;
    }
    wire.insert(wire.end(), p.begin(), p.end());
    if (i == 4 || i == 9) {
      Bytes ping = {0x89, 0x82, 9, 8, 7, 6, 'p' ^ 9, 'i' ^ 8};
      wire.insert(wire.end(), ping.begin(), ping.end());
    }
  }
  Bytes close = {0x88, 0x80, 1, 2, 3, 4};
  wire.insert(wire.end(), close.begin(), close.end());
  const Bytes pongs = {0x8A, 0x02, 'p', 'i', 0x8A, 0x02, 'p', 'i'};

  struct Case {
    std::string name;
    bool tcp;
    size_t read_limit;  // memory: bytes per read below the buffer
    size_t bufsize;     // the caller's
    bool cut = false;
    size_t held = 0;  // bytes the buffer below holds already (peeked)
  } cases[] = {
      {"memory, 1-byte reads", false, 1, 40000},
      {"memory, 7-byte reads into 5 bytes", false, 7, 5},
      {"memory, 4100-byte reads", false, 4100, 4096},
      {"memory, all at once", false, SIZE_MAX, 70000},
      {"memory, cut", false, 4100, 40000, true},
      {"tcp, 1000", true, 0, 1000},
      {"tcp, 4096", true, 0, 4096},
      {"tcp, 40000", true, 0, 40000},
      {"tcp, 100000", true, 0, 100000},
      // Heads and payloads that start in the buffer below and go on in
      // what the stream reads after it.
      {"memory, held below", false, 4100, 40000, false, 3000},
      {"memory, held below, 1-byte reads", false, 1, 70000, false, 19},
      {"tcp, held below", true, 0, 40000, false, 4000},
  };
  for (const auto& tc : cases) {
    asio::io_context io;
    net::ConnPtr raw, inner;
    std::shared_ptr<MemConn> mem;
    if (tc.tcp) {
      std::tie(raw, inner) = net::testing::ConnPair(io);
      // Written in uneven pieces while the other side reads.
      asio::co_spawn(io, [](net::ConnPtr raw, Bytes wire) -> asio::awaitable<void> {
        std::mt19937 rng(3);
        for (size_t at = 0; at < wire.size();) {
          size_t n = std::min<size_t>(wire.size() - at, 1 + rng() % 20000);
          if (!co_await raw->Write(std::span(wire).subspan(at, n))) co_return;
          at += n;
        }
      }(raw, wire), asio::detached);
    } else {
      mem = std::make_shared<MemConn>(io.get_executor());
      mem->input = tc.cut ? Bytes(wire.begin(), wire.begin() + cut_wire) : wire;
      mem->read_limit = tc.read_limit;
      inner = mem;
    }
    auto bc = net::NewBufferedConn(inner);
    if (tc.held > 0) {
      auto peeked = RunCo(io, bc->Peek(tc.held));
      ASSERT_FALSE(peeked.err) << tc.name;
    }
    auto c = NewWebsocketConn(bc, /*server=*/true);
    Bytes got, buf(tc.bufsize);
    Result<size_t> n = 0;
    RunCo(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        n = co_await c->Read(buf);
        if (!n) break;
        EXPECT_GT(*n, 0u) << tc.name;
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
    }());
    if (tc.cut) {
      EXPECT_TRUE(got == Bytes(want.begin(), want.begin() + cut_want)) << tc.name;
      EXPECT_TRUE(n.error().Is(ErrUnexpectedEOF)) << tc.name << ": " << n.error().Message();
      continue;
    }
    EXPECT_EQ(got.size(), want.size()) << tc.name;
    EXPECT_TRUE(got == want) << tc.name;
    EXPECT_TRUE(n.error().Is(ErrEOF)) << tc.name << ": " << n.error().Message();
    Bytes written;
    if (tc.tcp) {
      written.resize(pongs.size());
      EXPECT_TRUE(RunCo(io, net::io::ReadFull(*raw, written))) << tc.name;
    } else {
      for (const auto& w : mem->writes) written.insert(written.end(), w.begin(), w.end());
      written.resize(std::min(written.size(), pongs.size()));
    }
    EXPECT_EQ(written, pongs) << tc.name;
  }
}

}  // namespace
}  // namespace quarl::vmess
