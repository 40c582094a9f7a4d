// One-way transfer over loopback TCP through each stream carrier, against
// the same pump over the plain TCP pair: WebSocket frames (client side
// masking, server side reading; and the server's unmasked frames the other
// way), the gRPC tunnel (our client transport to
// our server handler, cleartext) and the HTTP/2 carrier (one request body).
// bench/carriers.sh prints the ratios.
#include <benchmark/benchmark.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/event.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/gun/gun.h"
#include "proxycore/transport/http2/session.h"
#include "proxycore/transport/vmess/h2.h"
#include "proxycore/transport/vmess/websocket.h"

namespace quarl {
namespace {

namespace asio = boost::asio;

constexpr size_t kTotal = 64 << 20;  // bytes per iteration
constexpr size_t kChunk = 32 << 10;  // the relay's small buffer
// The relay's bulk buffer: on an upload through pandro nearly every write
// the carrier gets is one full bulk read of the app's socket.
constexpr size_t kBulkChunk = 256 << 10;

asio::awaitable<void> Writer(net::ConnPtr c, size_t total, size_t chunk) {
  std::vector<uint8_t> buf(chunk, 'x');
  for (size_t sent = 0; sent < total; sent += chunk) {
    if (!co_await c->Write(buf)) break;
  }
}

asio::awaitable<void> Reader(net::ConnPtr c, size_t total, net::Event* done) {
  std::vector<uint8_t> buf(kChunk);
  for (size_t got = 0; got < total;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got += *n;
  }
  done->Fire();
}

// Moves kTotal bytes from `w` to `r` once, in writes of `chunk` bytes.
void Pump(asio::io_context& io, net::ConnPtr w, net::ConnPtr r, size_t chunk = kChunk) {
  net::Event done;
  asio::co_spawn(io, Reader(r, kTotal, &done), asio::detached);
  asio::co_spawn(io, Writer(w, kTotal, chunk), asio::detached);
  net::testing::RunCo(io, [](net::Event* d) -> asio::awaitable<void> {
    co_await net::WaitAny(d);
  }(&done), std::chrono::seconds(120));
}

void BM_PlainTCP(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = net::testing::ConnPair(io);
  for (auto _ : state) Pump(io, a, b);
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_PlainTCP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Websocket(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = net::testing::ConnPair(io);
  // Both sides read through a buffer, as after a real upgrade.
  auto client = vmess::NewWebsocketConn(net::NewBufferedConn(a), false);
  auto server = vmess::NewWebsocketConn(net::NewBufferedConn(b), true);
  for (auto _ : state) Pump(io, client, server);
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_Websocket)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pair fed as the relay feeds it on a bulk upload.
void BM_PlainTCPBulk(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = net::testing::ConnPair(io);
  for (auto _ : state) Pump(io, a, b, kBulkChunk);
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_PlainTCPBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebsocketBulk(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = net::testing::ConnPair(io);
  auto client = vmess::NewWebsocketConn(net::NewBufferedConn(a), false);
  auto server = vmess::NewWebsocketConn(net::NewBufferedConn(b), true);
  for (auto _ : state) Pump(io, client, server, kBulkChunk);
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_WebsocketBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The other way: the server's unmasked frames, read by the client.
void BM_WebsocketDown(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = net::testing::ConnPair(io);
  auto client = vmess::NewWebsocketConn(net::NewBufferedConn(a), false);
  auto server = vmess::NewWebsocketConn(net::NewBufferedConn(b), true);
  for (auto _ : state) Pump(io, server, client);
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_WebsocketDown)->Unit(benchmark::kMillisecond)->UseRealTime();

// As an upload through pandro: an app writes 32 KiB at a time into its
// socket, and the relay (net::Copy, on a thread of its own as in pandro)
// reads that socket and writes what each read brings to the carrier, with
// its own buffer sizes. The plain row's relay copies through the same
// buffers (no splice), so the two differ only in the carrier.
void RelayPump(benchmark::State& state, bool websocket) {
  asio::io_context io, relay_io;
  // A socket of a pair on `io`, moved to the relay's thread.
  auto to_relay = [&](asio::ip::tcp::socket s) {
    return net::NewTCPConn(asio::ip::tcp::socket(relay_io, asio::ip::tcp::v4(), s.release()));
  };
  auto [app_s, in_s] = net::testing::SocketPair(io);
  auto [a_s, b_s] = net::testing::SocketPair(io);
  auto app = net::NewTCPConn(std::move(app_s));
  net::ConnPtr in = to_relay(std::move(in_s));
  net::ConnPtr w = to_relay(std::move(a_s));
  net::ConnPtr r = net::NewTCPConn(std::move(b_s));
  if (websocket) {
    w = vmess::NewWebsocketConn(net::NewBufferedConn(w), false);
    r = vmess::NewWebsocketConn(net::NewBufferedConn(r), true);
  }
  net::SetSpliceEnabled(false);
  asio::co_spawn(relay_io, [](net::ConnPtr dst, net::ConnPtr src) -> asio::awaitable<void> {
    (void)co_await net::Copy(dst.get(), src.get());
    (void)dst->Close();
  }(w, in), asio::detached);
  std::thread relay([&relay_io] { relay_io.run(); });
  for (auto _ : state) Pump(io, app, r);
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
  // The app's end of stream ends the relay.
  (void)app->Close();
  relay.join();
  net::SetSpliceEnabled(true);
}

void BM_PlainTCPRelay(benchmark::State& state) { RelayPump(state, false); }
BENCHMARK(BM_PlainTCPRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebsocketRelay(benchmark::State& state) { RelayPump(state, true); }
BENCHMARK(BM_WebsocketRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gun(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  net::ConnPtr call;
  net::Event have_call;
  auto serve = gun::NewServerHandler("bench", [&](net::ConnPtr c) -> asio::awaitable<void> {
    call = c;
    have_call.Fire();
    net::Event forever;
    co_await net::WaitAny(&forever);
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto s = co_await acc.async_accept(asio::use_awaitable);
    asio::co_spawn(io, serve(net::NewTCPConn(std::move(s))), asio::detached);
  }, asio::detached);
  auto ep = acc.local_endpoint();
  auto t = gun::NewHTTP2Client(
      [ep](ContextPtr, std::string, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
        asio::ip::tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect(ep, asio::use_awaitable);
        co_return net::NewTCPConn(std::move(s));
      },
      std::nullopt);
  gun::Config cfg;
  cfg.ServiceName = "bench";  // the server's: an empty name differs between the sides
  cfg.Host = "bench";
  auto c = gun::StreamGunWithTransport(t, cfg);
  net::testing::RunCo(io, [](net::ConnPtr c, net::Event* have) -> asio::awaitable<void> {
    (void)co_await gun::Init(c);
    std::vector<uint8_t> hello(1, 'h');
    (void)co_await c->Write(hello);
    co_await net::WaitAny(have);
  }(c, &have_call));
  // The server side already holds the one hello byte; drop it.
  net::testing::RunCo(io, [](net::ConnPtr s) -> asio::awaitable<void> {
    std::vector<uint8_t> b(1);
    (void)co_await s->Read(b);
  }(call));
  for (auto _ : state) Pump(io, c, call);
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
  (void)t->Close();
}
BENCHMARK(BM_Gun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_H2(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = net::testing::ConnPair(io);
  auto server = http2::Session::NewServer(b);
  vmess::H2Config cfg;
  cfg.Hosts = {"bench"};
  cfg.Path = "/";
  auto c = net::testing::RunCo(io, vmess::StreamH2Conn(Context::Background(), a, cfg));
  if (!c) {
    state.SkipWithError("h2 set-up failed");
    return;
  }
  std::vector<uint8_t> hello(1, 'h');
  (void)net::testing::RunCo(io, (*c)->Write(hello));
  auto st = net::testing::RunCo(io, server->Accept());
  if (!st) {
    state.SkipWithError("no request");
    return;
  }
  (void)(*st)->Respond(200, {});
  net::testing::RunCo(io, [](http2::StreamPtr s) -> asio::awaitable<void> {
    std::vector<uint8_t> b(1);
    (void)co_await s->Read(b);
  }(*st));
  for (auto _ : state) Pump(io, *c, *st);
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_H2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarl

BENCHMARK_MAIN();
