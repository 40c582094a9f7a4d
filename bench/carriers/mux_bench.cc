// Our multiplexing sessions, client and server, each on its own thread over
// one loopback TCP connection, as the Go peer's `bench` mode runs the
// reference libraries: every stream carries a u64 BE count and that many
// bytes, and the server answers one byte once it has them all.
//   BM_MuxTransfer/P/N: 64 MiB spread over N streams at once (P: 0 smux,
//     1 yamux, 2 h2mux).
//   BM_MuxOpens/P: one-byte streams opened by 16 workers at once.
//   BM_TCPConnects: the same exchange, each over a new TCP connection.
// bench/carriers.sh sets them beside the Go peer's figures. As there, all
// senders send from one buffer, and the receivers of a thread read into
// one (the relay's buffer per thread): 16 streams cost no more cache than
// one.
#include <benchmark/benchmark.h>

#include <array>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/event.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/mux/mux.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl {
namespace {

namespace asio = boost::asio;

constexpr size_t kTotal = 64 << 20;
constexpr size_t kChunk = 32 << 10;
constexpr int kWorkers = 16;
constexpr int kOpens = 4000;  // per iteration

// What every sender sends.
const std::vector<uint8_t>& SendChunk() {
  static const std::vector<uint8_t> chunk(kChunk, 'x');
  return chunk;
}

asio::awaitable<void> Sink(net::ConnPtr s) {
  std::array<uint8_t, 8> h;
  if (co_await socks5::ReadFull(*s, h)) {
    uint64_t n = 0;
    for (uint8_t b : h) n = n << 8 | b;
    // The bytes are dropped: one buffer per thread, written by whichever
    // read runs (reads of one thread never run at the same time).
    thread_local std::vector<uint8_t> buf(kChunk);
    while (n > 0) {
      auto r = co_await s->Read(std::span(buf).first(std::min<uint64_t>(n, buf.size())));
      if (!r) break;
      n -= *r;
    }
    const std::array<uint8_t, 1> ack{1};
    if (n == 0) (void)co_await s->Write(ack);
  }
  (void)s->Close();
}

// One stream's exchange over `s`: the count, the bytes, the answer.
asio::awaitable<bool> Send(net::ConnPtr s, uint64_t n) {
  const auto& buf = SendChunk();
  std::array<uint8_t, 8> h;
  for (int i = 0; i < 8; ++i) h[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  bool ok = bool(co_await s->Write(h));
  for (uint64_t left = n; ok && left > 0;) {
    size_t k = std::min<uint64_t>(left, buf.size());
    ok = bool(co_await s->Write(std::span(buf).first(k)));
    left -= k;
  }
  std::array<uint8_t, 1> ack;
  ok = ok && co_await socks5::ReadFull(*s, ack);
  (void)s->Close();
  co_return ok;
}

asio::awaitable<bool> SendOnStream(mux::SessionPtr session, uint64_t n) {
  auto st = co_await session->Open();
  if (!st) co_return false;
  co_return co_await Send(*st, n);
}

// Runs body(i) for i in [0, n) at once on `io` until all are done.
template <class Body>
void AllAtOnce(asio::io_context& io, int n, Body body) {
  auto done = std::make_shared<net::Event>();
  auto left = std::make_shared<int>(n);
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        io,
        [body, i, done, left]() -> asio::awaitable<void> {
          co_await body(i);
          if (--*left == 0) done->Fire();
        },
        asio::detached);
  }
  net::testing::RunCo(io, [](std::shared_ptr<net::Event> d) -> asio::awaitable<void> {
    co_await net::WaitAny(d.get());
  }(done), std::chrono::seconds(300));
}

// The server's thread and its loop.
class ServerThread {
 public:
  ServerThread() : guard_(asio::make_work_guard(io_)), th_([this] { io_.run(); }) {}
  ~ServerThread() {
    guard_.reset();
    io_.stop();
    th_.join();
  }
  asio::io_context& io() { return io_; }
  // Runs `fn` on the server's thread and waits for it.
  template <class Fn>
  void Run(Fn fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread th_;
};

struct SessionPair {
  SessionPair(asio::io_context& io, ServerThread& srv, mux::Protocol p) : srv_(srv) {
    asio::ip::tcp::acceptor acc(srv.io(), {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket a(io);
    a.connect(acc.local_endpoint());
    asio::ip::tcp::socket b = acc.accept();
    client = *mux::NewSession(p, net::NewTCPConn(std::move(a)), true);
    server = *mux::NewSession(p, net::NewTCPConn(std::move(b)), false);
    asio::co_spawn(
        srv.io(),
        [s = server]() -> asio::awaitable<void> {
          for (;;) {
            auto st = co_await s->Accept();
            if (!st) co_return;
            asio::co_spawn((*st)->GetExecutor(), Sink(*st), asio::detached);
          }
        },
        asio::detached);
  }
  ~SessionPair() {
    client->Close();
    srv_.Run([this] { server->Close(); });
  }
  ServerThread& srv_;
  mux::SessionPtr client, server;
};

void BM_MuxTransfer(benchmark::State& state) {
  asio::io_context io;
  ServerThread srv;
  SessionPair pair(io, srv, static_cast<mux::Protocol>(state.range(0)));
  const int streams = static_cast<int>(state.range(1));
  auto client = pair.client;
  AllAtOnce(io, 1, [client](int) { return SendOnStream(client, 1); });
  for (auto _ : state) {
    AllAtOnce(io, streams,
              [client, streams](int) { return SendOnStream(client, kTotal / streams); });
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_MuxTransfer)
    ->ArgsProduct({{0, 1, 2}, {1, 16}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MuxOpens(benchmark::State& state) {
  asio::io_context io;
  ServerThread srv;
  SessionPair pair(io, srv, static_cast<mux::Protocol>(state.range(0)));
  auto client = pair.client;
  AllAtOnce(io, 1, [client](int) { return SendOnStream(client, 1); });
  for (auto _ : state) {
    AllAtOnce(io, kWorkers, [client](int) -> asio::awaitable<void> {
      for (int i = 0; i < kOpens / kWorkers; ++i) {
        if (!co_await SendOnStream(client, 1)) co_return;
      }
    });
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kOpens));
}
BENCHMARK(BM_MuxOpens)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TCPConnects(benchmark::State& state) {
  asio::io_context io;
  ServerThread srv;
  asio::ip::tcp::acceptor acc(srv.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acc.local_endpoint().port();
  asio::co_spawn(
      srv.io(),
      [&acc]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(acc.get_executor(), Sink(net::NewTCPConn(std::move(s))),
                         asio::detached);
        }
      },
      asio::detached);
  for (auto _ : state) {
    AllAtOnce(io, kWorkers, [port](int) -> asio::awaitable<void> {
      for (int i = 0; i < kOpens / kWorkers; ++i) {
        auto c = co_await net::testing::DialLoopback(port);
        if (!c || !co_await Send(*c, 1)) co_return;
      }
    });
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kOpens));
  srv.Run([&acc] { acc.close(); });
}
BENCHMARK(BM_TCPConnects)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarl
BENCHMARK_MAIN();
