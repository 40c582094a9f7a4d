// HTTP/3 sessions of both roles fed a peer's streams made of the input,
// over real QUIC connections on loopback.
//
// The first byte picks the role under test: below 0x80 our server (Serve,
// with a handler and a stream takeover) meets a raw client; otherwise our
// client (ClientConn::Start and one RoundTrip) meets a raw server. The rest
// is records [op][length: 2 bytes][bytes], op % 4:
//   0  a new bidirectional stream with these bytes (a raw server writes them
//      on the client's request stream instead: it opens none of its own)
//   1  a new unidirectional stream with these bytes (control, QPACK, push or
//      unknown stream types are all the input's to choose)
//   2  these bytes on the last stream
//   3  the last stream's end
// Whatever the bytes: no crash and no hang (the round trip ends by an
// answer, an error or its deadline); the sanitizer builds catch what goes
// wrong inside.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/transport/quic/connection/testing.h"
#include "proxycore/transport/quic/http3/http3.h"

using namespace quarl;
using namespace quarl::quic;
namespace ip = asio::ip;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void Die(const char* why) {
  std::fprintf(stderr, "http3 fuzzer: %s\n", why);
  std::abort();
}

struct Record {
  uint8_t op;
  View bytes;
};

std::vector<Record> Records(View in) {
  std::vector<Record> out;
  while (in.size() >= 3 && out.size() < 64) {
    size_t n = std::min<size_t>((size_t{in[1]} << 8) | in[2], in.size() - 3);
    out.push_back({static_cast<uint8_t>(in[0] % 4), in.subspan(3, n)});
    in = in.subspan(3 + n);
  }
  return out;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Reads a stream to its end (or error).
asio::awaitable<void> Drain(net::ConnPtr s) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) co_return;
  }
}

// Plays the records on `c` as the raw peer. `request` is the client's
// request stream when the raw side is a server. The streams stay open in
// `kept` after the play: a critical stream that ends is an error of its own,
// which would hide what the records lead to.
asio::awaitable<void> Play(QuicConnPtr c, const std::vector<Record>& records, net::ConnPtr request,
                           std::vector<net::ConnPtr>& kept) {
  net::ConnPtr last;
  for (const Record& r : records) {
    if (r.op == 0) {
      if (request) {
        last = request;
      } else {
        auto s = co_await c->OpenStream(true);
        if (!s) co_return;
        last = *s;
        asio::co_spawn(c->GetExecutor(), Drain(last), asio::detached);
      }
      kept.push_back(last);
    } else if (r.op == 1) {
      auto s = co_await c->OpenStream(false);
      if (!s) co_return;
      last = *s;
      kept.push_back(last);
    }
    if (!last) continue;
    if (r.op == 3) {
      (void)last->CloseWrite();
    } else if (!r.bytes.empty()) {
      if (!co_await last->Write(r.bytes)) co_return;
    }
  }
}

asio::awaitable<http3::Response> Answer(http3::Request req) {
  http3::Response r;
  r.status = 200;
  r.headers = {{"x-path", req.path}};
  r.body = std::move(req.body);
  co_return r;
}

struct Loopback {
  asio::io_context io;

  net::PacketConnPtr Socket() {
    ip::udp::socket s(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    return net::NewEnhanceUDPConn(std::move(s));
  }
};

DialOptions ClientSide() {
  DialOptions o;
  o.tls = testing::ClientTls({"h3"});
  return o;
}

ListenOptions ServerSide() {
  ListenOptions o;
  o.tls = testing::ServerTls({"h3"});
  return o;
}

// The coroutines below take what they use as parameters, which live in
// their frames: a lambda's captures would die with the lambda before the
// coroutine ends.

// Our server's side: serves the one connection it accepts.
asio::awaitable<void> ServeOne(QuicListenerPtr l, http3::ServerOptions opts) {
  auto c = co_await l->Accept();
  if (c) (void)co_await http3::Serve(*c, std::move(opts));
}

// Drains every stream the peer opens.
asio::awaitable<void> DrainAll(QuicConnPtr c) {
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(c->GetExecutor(), Drain(*s), asio::detached);
  }
}

// The raw client: plays the records on its connection to our server.
asio::awaitable<void> RawClient(Loopback* lo, QuicListenerPtr l, std::vector<Record> records, bool* done) {
  auto c = co_await Dial(lo->Socket(), l->Addr(), ClientSide());
  if (c) {
    asio::co_spawn(lo->io, DrainAll(*c), asio::detached);
    std::vector<net::ConnPtr> kept;
    co_await Play(*c, records, nullptr, kept);
    co_await Sleep(5ms);
    (*c)->Close(0x100, "");
  }
  l->Close();
  *done = true;
  lo->io.stop();
}

// Our server against a raw client.
void ServerRole(Loopback& lo, const std::vector<Record>& records) {
  auto listener = Listen(lo.Socket(), ServerSide());
  if (!listener) Die("no listener on loopback");
  http3::ServerOptions opts;
  opts.handler = Answer;
  opts.max_body = 64 << 10;
  opts.takeover[0x401] = [](net::ConnPtr s, Bytes) { asio::co_spawn(s->GetExecutor(), Drain(s), asio::detached); };
  bool done = false;
  asio::co_spawn(lo.io, ServeOne(*listener, std::move(opts)), asio::detached);
  asio::co_spawn(lo.io, RawClient(&lo, *listener, records, &done), asio::detached);
  lo.io.restart();
  lo.io.run_for(5s);
  if (!done) Die("the exchange with a raw client hung");
}

// The raw server: answers our client's request stream with the records.
asio::awaitable<void> RawServer(QuicListenerPtr l, std::vector<Record> records) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  net::ConnPtr request;
  for (;;) {
    auto s = co_await (*c)->AcceptStream();
    if (!s) co_return;
    if ((*StreamID(**s) & 2) == 0 && !request) {
      request = *s;
      break;
    }
    asio::co_spawn((*c)->GetExecutor(), Drain(*s), asio::detached);
  }
  // The raw server stays until the round trip is over.
  std::vector<net::ConnPtr> kept;
  co_await Play(*c, records, request, kept);
  co_await Sleep(100ms);
}

// Our client: one round trip, ended by the answer, an error or a deadline.
asio::awaitable<void> OurClient(Loopback* lo, QuicListenerPtr l, bool* done) {
  auto c = co_await Dial(lo->Socket(), l->Addr(), ClientSide());
  if (c) {
    auto h3 = co_await http3::ClientConn::Start(*c, 64 << 10);
    if (h3) {
      asio::steady_timer deadline(lo->io, 50ms);
      deadline.async_wait([c = *c](auto ec) {
        if (!ec) c->Close(0x100, "");
      });
      http3::Request req;
      req.authority = "fuzz.test";
      (void)co_await (*h3)->RoundTrip(req);
      deadline.cancel();
      (*h3)->Close();
    }
  }
  l->Close();
  *done = true;
  lo->io.stop();
}

// Our client against a raw server.
void ClientRole(Loopback& lo, const std::vector<Record>& records) {
  auto listener = Listen(lo.Socket(), ServerSide());
  if (!listener) Die("no listener on loopback");
  bool done = false;
  asio::co_spawn(lo.io, RawServer(*listener, records), asio::detached);
  asio::co_spawn(lo.io, OurClient(&lo, *listener, &done), asio::detached);
  lo.io.restart();
  lo.io.run_for(5s);
  if (!done) Die("the round trip outlived its connection");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto records = Records(View(data + 1, size - 1));
  Loopback lo;
  if (data[0] < 0x80) {
    ServerRole(lo, records);
  } else {
    ClientRole(lo, records);
  }
  // Let closes and timers finish before the context goes.
  lo.io.restart();
  lo.io.run_for(10ms);
  return 0;
}
