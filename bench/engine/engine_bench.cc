// Connection set-up through the routing engine to a loopback echo server,
// and the memory an idle relayed connection costs.
//
//   engine_bench rate [clients=1000] [connections=20000]
//   engine_bench rss  [connections=10000] [direct]
//
// "rate" prints connections per second and the p50/p99 time from connect to
// the first echoed byte. "rss" holds that many idle connections open (through
// the engine, or straight to the echo server with "direct") and prints the
// resident memory they add to the engine, per connection; the echo server and
// the clients run in a child process, whose own growth is printed apart. It
// also prints the engine's descriptors per connection and the kernel slab
// growth per connection (system-wide, so both processes' sockets count).
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The kernel's slab memory, system-wide (sockets, pipes, files): noisy on a
// busy machine, but the only place the descriptors' own cost shows.
long SlabBytes() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  long kb = 0;
  std::string unit;
  while (f >> key >> kb >> unit) {
    if (key == "Slab:") return kb * 1024;
  }
  return 0;
}

long RssBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, rss = 0;
  f >> size >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

// Every relayed connection holds descriptors on both sides (the engine's
// inbound and outbound, the peer's client and echo side): 10,000 of them need
// more than the usual 20,000. Raise the hard limit too when allowed.
void RaiseNoFile() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  rlimit want{1 << 20, 1 << 20};
  if (setrlimit(RLIMIT_NOFILE, &want) == 0) return;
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
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors: say so once, back off instead of spinning.
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) std::fprintf(stderr, "echo accept: %s\n", ec.message().c_str());
      asio::steady_timer pause(acc.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto ex = s.get_executor();
    asio::co_spawn(ex, Echo(std::move(s)), asio::detached);
  }
}

// The engine's "listener": every accepted connection goes to HandleTCPConn.
asio::awaitable<void> AcceptEngine(tcp::acceptor& acc, Threads& th, uint16_t echo_port) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(th.Next(), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors: say so once, back off instead of spinning.
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) std::fprintf(stderr, "engine accept: %s\n", ec.message().c_str());
      asio::steady_timer pause(acc.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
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

// Waits until `cond` holds; gives up after `limit` so a lost connection ends
// the run with a message instead of a hang.
template <typename F>
bool WaitUntil(F cond, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void WriteAll(int fd, const void* p, size_t n) {
  if (::write(fd, p, n) != static_cast<ssize_t>(n)) std::_Exit(3);
}
void ReadAll(int fd, void* p, size_t n) {
  if (::read(fd, p, n) != static_cast<ssize_t>(n)) std::_Exit(3);
}

// The echo server and the clients, in a process of their own so that the
// engine's figure is its own resident memory only.
[[noreturn]] void RssPeer(int total, bool direct, int to_engine, int from_engine) {
  Threads server(2), client(2);
  tcp::acceptor echo_acc(server.ios[0], {asio::ip::make_address("127.0.0.1"), 0}, true);
  echo_acc.listen(4096);
  asio::co_spawn(server.ios[0], AcceptEcho(echo_acc, server), asio::detached);
  uint16_t echo_port = echo_acc.local_endpoint().port(), engine_port = 0;
  WriteAll(to_engine, &echo_port, sizeof echo_port);
  ReadAll(from_engine, &engine_port, sizeof engine_port);
  tcp::endpoint target(asio::ip::make_address("127.0.0.1"), direct ? echo_port : engine_port);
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
    // At most 1,000 set-ups in flight: the listen backlogs stay short.
    if (i % 500 == 499 &&
        !WaitUntil([&] { return done.load() >= i - 1000; }, std::chrono::seconds(30))) {
      break;
    }
  }
  bool ok = WaitUntil([&] { return done.load() >= total; }, std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int32_t report[3] = {ok ? done.load() : -done.load(), failed.load(),
                       static_cast<int32_t>((RssBytes() - before) / 1024)};
  WriteAll(to_engine, report, sizeof report);
  char bye;
  ReadAll(from_engine, &bye, 1);
  std::_Exit(0);
}

int Rss(int total, bool direct) {
  // Fork before any thread exists.
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) RssPeer(total, direct, up[1], down[0]);
  uint16_t echo_port = 0;
  ReadAll(up[0], &echo_port, sizeof echo_port);
  Threads engine(4);
  tcp::acceptor engine_acc(engine.ios[0], {asio::ip::make_address("127.0.0.1"), 0}, true);
  engine_acc.listen(4096);
  asio::co_spawn(engine.ios[0], AcceptEngine(engine_acc, engine, echo_port), asio::detached);
  // Warm up allocator pools and threads before the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = RssBytes();
  int fds_before = OpenDescriptors();
  long slab_before = SlabBytes();
  uint16_t engine_port = engine_acc.local_endpoint().port();
  WriteAll(down[1], &engine_port, sizeof engine_port);
  int32_t report[3];
  ReadAll(up[0], report, sizeof report);
  long after = RssBytes();
  int fds_after = OpenDescriptors();
  long slab_after = SlabBytes();
  bool ok = report[0] >= 0;
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  std::printf("nofile=%llu ", static_cast<unsigned long long>(nofile.rlim_cur));
  std::printf("%s idle connections=%d%s failed=%d tracked=%zu engine_rss_added=%.1f MiB "
              "engine_per_connection=%.2f KiB peer_per_connection=%.2f KiB "
              "engine_fds_per_connection=%.2f kernel_slab_per_connection=%.2f KiB\n",
              direct ? "direct" : "engine", ok ? report[0] : -report[0],
              ok ? "" : " (stalled)", report[1], tunnel::Manager()->Count(),
              (after - before) / 1048576.0, (after - before) / 1024.0 / total,
              double(report[2]) / total, double(fds_after - fds_before) / total,
              (slab_after - slab_before) / 1024.0 / total);
  char bye = 0;
  WriteAll(down[1], &bye, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  engine_acc.close();
  return ok ? 0 : 2;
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
