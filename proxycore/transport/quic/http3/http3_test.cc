#include "proxycore/transport/quic/http3/http3.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/quic/connection/testing.h"

namespace quarl::quic::http3 {
namespace {

namespace ip = asio::ip;
using net::testing::RunCo;

Request Req(std::string method, std::string path, Headers headers = {}) {
  Request r;
  r.method = std::move(method);
  r.authority = "localhost";
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

ServerOptions Handling(Handler h) {
  ServerOptions o;
  o.handler = std::move(h);
  return o;
}

ListenOptions ServerSide() {
  ListenOptions o;
  o.tls = testing::ServerTls({"h3"});
  return o;
}

DialOptions ClientSide() {
  DialOptions o;
  o.tls = testing::ClientTls({"h3"});
  return o;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 10));
  return b;
}

// An HTTP/3 server on loopback: every accepted connection is served with
// `opts`; the client side dials it.
struct Server {
  asio::io_context io;
  QuicListenerPtr listener;
  net::Socksaddr addr;

  explicit Server(ServerOptions opts) {
    ip::udp::socket s(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    auto pc = net::NewEnhanceUDPConn(std::move(s));
    addr = pc->LocalAddr();
    listener = *Listen(pc, ServerSide());
    asio::co_spawn(
        io,
        [this, opts = std::move(opts)]() -> asio::awaitable<void> {
          for (;;) {
            auto c = co_await listener->Accept();
            if (!c) co_return;
            asio::co_spawn(io, Serve(*c, opts), asio::detached);
          }
        },
        asio::detached);
  }
  ~Server() {
    listener->Close();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }

  asio::awaitable<Result<ClientConnPtr>> Client() {
    ip::udp::socket s(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    auto c = co_await Dial(net::NewEnhanceUDPConn(std::move(s)), addr, ClientSide());
    if (!c) co_return Unexpected(c.error());
    co_return co_await ClientConn::Start(*c);
  }
};

// Echoes the request: method, path and a header in headers, the body as is.
asio::awaitable<Response> Echo(Request r) {
  Response resp;
  resp.status = r.path == "/missing" ? 404 : 200;
  resp.headers = {{"x-method", r.method}, {"x-path", r.path}, {"x-tag", std::string(HeaderValue(r.headers, "x-tag"))}};
  resp.body = std::move(r.body);
  co_return resp;
}

TEST(Http3, RequestsAndResponsesBothWays) {
  Server srv(Handling(Echo));
  RunCo(srv.io, [&]() -> asio::awaitable<void> {
    auto h3 = co_await srv.Client();
    EXPECT_TRUE(h3) << h3.error().Message();
    if (!h3) co_return;
    struct Case {
      std::string method, path;
      size_t body;
      int status;
    };
    for (const Case& c : std::vector<Case>{Case{"GET", "/", 0, 200}, Case{"GET", "/missing", 0, 404},
                          Case{"POST", "/dns-query?x=1", 512, 200}, Case{"POST", "/big", 3 << 20, 200}}) {
      Request req = Req(c.method, c.path, {{"x-tag", c.path}});
      req.body = Pattern(c.body, static_cast<uint8_t>(c.body));
      auto r = co_await (*h3)->RoundTrip(req);
      EXPECT_TRUE(r) << c.path << ": " << r.error().Message();
      if (!r) continue;
      EXPECT_EQ(r->status, c.status) << c.path;
      EXPECT_EQ(HeaderValue(r->headers, "x-method"), c.method);
      EXPECT_EQ(HeaderValue(r->headers, "x-tag"), c.path);
      EXPECT_EQ(r->body, req.body) << c.path;
    }
    (*h3)->Close();
  }());
}

TEST(Http3, ConcurrentRequestsOnOneConnection) {
  Server srv(Handling(Echo));
  RunCo(srv.io, [&]() -> asio::awaitable<void> {
    auto h3 = co_await srv.Client();
    EXPECT_TRUE(h3);
    if (!h3) co_return;
    constexpr int kN = 20;
    int done = 0;
    asio::steady_timer all(srv.io, asio::steady_timer::time_point::max());
    for (int i = 0; i < kN; ++i) {
      asio::co_spawn(
          srv.io,
          [&, i]() -> asio::awaitable<void> {
            Request req = Req("POST", "/" + std::to_string(i));
            req.body = Pattern(10000 + i * 3000, static_cast<uint8_t>(i));
            auto r = co_await (*h3)->RoundTrip(req);
            EXPECT_TRUE(r && r->body == req.body && HeaderValue(r->headers, "x-path") == req.path) << i;
            if (++done == kN) all.cancel();
          },
          asio::detached);
    }
    co_await all.async_wait(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(done, kN);
    (*h3)->Close();
  }());
}

// A connection outlives any number of exchanges: each one done frees its
// place among the server's open request streams. Header values new on every
// message go through QPACK's dynamic table, so a header section can arrive
// before the table entries it names, after its stream has ended.
TEST(Http3, MoreSequentialRequestsThanOpenStreamsAllowed) {
  // A server that may take streams over reads each request's first frame
  // itself first.
  ServerOptions opts = Handling([](Request r) -> asio::awaitable<Response> {
    Response resp;
    resp.status = 404;
    resp.headers = {{"x-pad", r.path + std::string(64, 'p')}, {"x-tag", std::string(HeaderValue(r.headers, "x-tag"))}};
    resp.body = {'n', 'o'};
    co_return resp;
  });
  opts.takeover[0x401] = [](net::ConnPtr s, Bytes) { (void)s->Close(); };
  Server srv(opts);
  RunCo(srv.io, [&]() -> asio::awaitable<void> {
    auto h3 = co_await srv.Client();
    EXPECT_TRUE(h3);
    if (!h3) co_return;
    for (int i = 0; i < 600; ++i) {
      Request req = Req(i % 2 ? "POST" : "GET", "/" + std::to_string(i),
                        {{"x-tag", "tag-" + std::to_string(i) + std::string(40, 'q')}});
      if (i % 2) req.body = Pattern(100, 1);
      auto r = co_await (*h3)->RoundTrip(req);
      EXPECT_TRUE(r && r->status == 404) << i << ": " << (r ? "" : r.error().Message());
      if (!r) break;
      EXPECT_EQ(HeaderValue(r->headers, "x-tag"), HeaderValue(req.headers, "x-tag"));
    }
    (*h3)->Close();
  }());
}

// A stream whose first frame type is taken over goes to the taker with the
// bytes read so far; HTTP/3 requests on the same connection still work.
TEST(Http3, ServerHandsOverAStreamByItsFirstFrameType) {
  constexpr uint64_t kTunnel = 0x401;
  ServerOptions opts = Handling(Echo);
  opts.takeover[kTunnel] = [](net::ConnPtr s, Bytes head) {
    asio::co_spawn(
        s->GetExecutor(),
        [s, head = std::move(head)]() -> asio::awaitable<void> {
          // Answer with what arrived after the frame type, and end.
          Bytes rest(head.begin() + 2, head.end());
          std::vector<uint8_t> buf(1024);
          for (;;) {
            auto n = co_await s->Read(buf);
            if (!n) break;
            rest.insert(rest.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          }
          (void)co_await s->Write(rest);
          (void)s->CloseWrite();
          co_await asio::steady_timer(s->GetExecutor(), std::chrono::milliseconds(100)).async_wait(asio::use_awaitable);
        },
        asio::detached);
  };
  Server srv(std::move(opts));
  RunCo(srv.io, [&]() -> asio::awaitable<void> {
    auto h3 = co_await srv.Client();
    EXPECT_TRUE(h3);
    if (!h3) co_return;
    auto s = co_await (*h3)->Quic().OpenStream(true);
    EXPECT_TRUE(s);
    Bytes msg;
    wire::AppendVarint(msg, kTunnel);  // two bytes
    const Bytes payload = Pattern(5000, 3);
    msg.insert(msg.end(), payload.begin(), payload.end());
    EXPECT_TRUE(co_await (*s)->Write(msg));
    (void)(*s)->CloseWrite();
    Bytes got;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, payload);
    auto r = co_await (*h3)->RoundTrip(Req("GET", "/after"));
    EXPECT_TRUE(r && r->status == 200 && HeaderValue(r->headers, "x-path") == "/after");
    (*h3)->Close();
  }());
}

// Limits and a peer that breaks HTTP/3: errors, not hangs.
TEST(Http3, OversizedBodyAndBrokenPeerFail) {
  Server srv(Handling(Echo));
  RunCo(srv.io, [&]() -> asio::awaitable<void> {
    ip::udp::socket us(srv.io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    auto qc = co_await Dial(net::NewEnhanceUDPConn(std::move(us)), srv.addr, ClientSide());
    EXPECT_TRUE(qc);
    if (!qc) co_return;
    auto h3 = co_await ClientConn::Start(*qc, /*max_body=*/1000);
    EXPECT_TRUE(h3);
    if (!h3) co_return;
    Request big = Req("POST", "/");
    big.body = Pattern(5000, 1);
    auto r = co_await (*h3)->RoundTrip(big);
    EXPECT_FALSE(r);
    EXPECT_NE(r ? std::string::npos : r.error().Message().find("larger than 1000"), std::string::npos);
    // A DATA frame before HEADERS is a frame-unexpected connection error.
    auto s = co_await (*qc)->OpenStream(true);
    EXPECT_TRUE(s);
    const Bytes bad = {0x00, 0x03, 'a', 'b', 'c'};
    EXPECT_TRUE(co_await (*s)->Write(bad));
    std::vector<uint8_t> buf(64);
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n) break;
    }
    auto err = (*qc)->CloseError();
    EXPECT_TRUE(err && err->remote && err->application && err->code == 0x105 /* H3_FRAME_UNEXPECTED */);
    auto after = co_await (*h3)->RoundTrip(Req("GET", "/"));
    EXPECT_FALSE(after);
  }());
}

}  // namespace
}  // namespace quarl::quic::http3
