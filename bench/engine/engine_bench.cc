// Connection set-up through the routing engine to a loopback echo server,
// and the memory an idle relayed connection costs.
//
//   engine_bench rate [clients=1000] [connections=20000]
//   engine_bench rss  [connections=10000] [direct]
//
// "rate" prints connections per second and the p50/p99 time from connect to
// the first echoed byte. "rss" holds that many idle connections open (through
// the engine, or straight to the echo server with "direct") and prints the
// resident memory they add, per connection.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/log/log.h"
#include "proxycore/tunnel/testing.h"
#include "proxycore/tunnel/tunnel.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quarl;
using Clock = std::chrono::steady_clock;

namespace {

long RssBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, rss = 0;
  f >> size >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

void RaiseNoFile() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

struct Threads {
  explicit Threads(int n) : ios(n) {
    for (auto& io : ios) {
      guards.emplace_back(io.get_executor());
      threads.emplace_back([&io] { io.run(); });
    }
  }
  ~Threads() {
    for (auto& io : ios) io.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context& Next() { return ios[next++ % ios.size()]; }
  std::vector<asio::io_context> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  size_t next = 0;
};

asio::awaitable<void> Echo(tcp::socket s) {
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> AcceptEcho(tcp::acceptor& acc, Threads& th) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(th.Next(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto ex = s.get_executor();
    asio::co_spawn(ex, Echo(std::move(s)), asio::detached);
  }
}

// The engine's "listener": every accepted connection goes to HandleTCPConn.
asio::awaitable<void> AcceptEngine(tcp::acceptor& acc, Threads& th, uint16_t echo_port) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(th.Next(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::kSocks5;
    auto remote = s.remote_endpoint(ec);
    m->SrcIP = *netip::Addr::Parse(remote.address().to_string());
    m->SrcPort = remote.port();
    m->DstIP = *netip::Addr::Parse("127.0.0.1");
    m->DstPort = echo_port;
    tunnel::Default()->HandleTCPConn(net::NewTCPConn(std::move(s)), m);
  }
}

void SetUpEngine() {
  auto direct = tunnel::testing::NewProxy("DIRECT", constant::AdapterType::kDirect);
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  tunnel::SetFindProcessMode(process::FindProcessMode::kOff);
  tunnel::OnRunning();
}

int Rate(int clients, int total) {
  Threads server(2), engine(4), client(2);
  tcp::acceptor echo_acc(server.ios[0], {asio::ip::make_address("127.0.0.1"), 0}, true);
  echo_acc.listen(4096);
  tcp::acceptor engine_acc(engine.ios[0], {asio::ip::make_address("127.0.0.1"), 0}, true);
  engine_acc.listen(4096);
  asio::co_spawn(server.ios[0], AcceptEcho(echo_acc, server), asio::detached);
  asio::co_spawn(engine.ios[0], AcceptEngine(engine_acc, engine, echo_acc.local_endpoint().port()),
                 asio::detached);
  auto target = engine_acc.local_endpoint();

  std::atomic<int> next{0}, done{0}, failed{0};
  std::vector<std::vector<double>> lat(clients);
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    auto& io = client.Next();
    asio::co_spawn(io, [&, c, &io = io]() -> asio::awaitable<void> {
      while (next.fetch_add(1) < total) {
        auto t0 = Clock::now();
        tcp::socket s(io);
        auto [ec] = co_await s.async_connect(target, asio::as_tuple(asio::use_awaitable));
        char b = 'x';
        if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(
                     s, asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
        if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read(
                     s, asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          ++failed;
        } else {
          lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        ++done;
      }
    }, asio::detached);
  }
  while (done.load() < total) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0 : all[size_t(p * (all.size() - 1))]; };
  std::printf("clients=%d connections=%d failed=%d\n", clients, total, failed.load());
  std::printf("connections/s=%.0f p50=%.0fus p99=%.0fus\n", total / secs, pct(0.50), pct(0.99));
  echo_acc.close();
  engine_acc.close();
  return 0;
}

int Rss(int total, bool direct) {
  Threads server(2), engine(4), client(2);
  tcp::acceptor echo_acc(server.ios[0], {asio::ip::make_address("127.0.0.1"), 0}, true);
  echo_acc.listen(4096);
  tcp::acceptor engine_acc(engine.ios[0], {asio::ip::make_address("127.0.0.1"), 0}, true);
  engine_acc.listen(4096);
  asio::co_spawn(server.ios[0], AcceptEcho(echo_acc, server), asio::detached);
  asio::co_spawn(engine.ios[0], AcceptEngine(engine_acc, engine, echo_acc.local_endpoint().port()),
                 asio::detached);
  auto target = direct ? echo_acc.local_endpoint() : engine_acc.local_endpoint();
  // Warm up allocator pools and threads before the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = RssBytes();
  std::vector<std::unique_ptr<tcp::socket>> socks(total);
  std::atomic<int> done{0}, failed{0};
  for (int i = 0; i < total; ++i) {
    auto& io = client.Next();
    socks[i] = std::make_unique<tcp::socket>(io);
    asio::co_spawn(io, [&, s = socks[i].get()]() -> asio::awaitable<void> {
      auto [ec] = co_await s->async_connect(target, asio::as_tuple(asio::use_awaitable));
      char b = 'x';
      if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(
                   *s, asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
      if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read(
                   *s, asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
      if (ec) ++failed;
      ++done;
    }, asio::detached);
    if (i % 500 == 499) {
      while (done.load() < i - 1000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  while (done.load() < total) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = RssBytes();
  std::printf("%s idle connections=%d failed=%d tracked=%zu rss_added=%.1f MiB per_connection=%.2f KiB\n",
              direct ? "direct" : "engine", total, failed.load(), tunnel::Manager()->Count(),
              (after - before) / 1048576.0, (after - before) / 1024.0 / total);
  for (auto& s : socks) s->close();
  echo_acc.close();
  engine_acc.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseNoFile();
  log::SetLevel(log::LogLevel::kSilent);
  SetUpEngine();
  std::string mode = argc > 1 ? argv[1] : "rate";
  if (mode == "rss") {
    int n = argc > 2 ? std::atoi(argv[2]) : 10000;
    return Rss(n, argc > 3 && std::string(argv[3]) == "direct");
  }
  int clients = argc > 2 ? std::atoi(argv[2]) : 1000;
  int total = argc > 3 ? std::atoi(argv[3]) : 20000;
  return Rate(clients, total);
}
