// Throughput and loss of our DNS server next to dnsmasq and unbound, in one
// run, measured with dnsperf:
//   - cache: all three answer the same 200 names, forwarded once to a small
//     loopback upstream and then served from their caches (8 clients, 200
//     queries outstanding);
//   - fakeip: ours answers 1000 names from its fake-IP pool, unbound the same
//     names from local data, at saturation (16 clients, 2000 outstanding).
//     No query may be lost to our own queues. The machine may be shared:
//     the two take turns, ROUNDS times (default 3, who goes first
//     alternating), and the rates are the medians of the rounds.
// dnsperf's sockets get 4 MiB buffers (-b): with the kernel's 208 KiB a
// client thread that falls behind drops answers on its own socket
// (UdpRcvbufErrors), which dnsperf then counts as lost by the server.
//
//   bench_dns_server [seconds] [cache|fakeip]
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proxycore/common/net/testing.h"
#include "proxycore/component/fakeip/pool.h"
#include "proxycore/dns/server.h"
#include "proxycore/dns/util.h"

extern char** environ;

namespace {

using namespace quarl;
namespace asio = boost::asio;
namespace fs = std::filesystem;
struct Load {
  int names, clients, outstanding;
};
constexpr Load kCacheLoad{200, 8, 200};
constexpr Load kFakeIPLoad{1000, 16, 2000};

// A port free for both UDP and TCP.
uint16_t FreePort() {
  asio::io_context io;
  for (;;) {
    asio::ip::udp::socket u(io, {asio::ip::make_address("127.0.0.1"), 0});
    uint16_t p = u.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::tcp::acceptor a(io);
    a.open(asio::ip::tcp::v4(), ec);
    a.bind({asio::ip::make_address("127.0.0.1"), p}, ec);
    if (!ec) return p;
  }
}

// A blocking upstream that answers every A question with 192.0.2.x, TTL 3600.
class Upstream {
 public:
  Upstream() : sock_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(4096);
      while (!stop_) {
        asio::ip::udp::endpoint from;
        boost::system::error_code ec;
        size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        auto q = dns::Unpack(std::span(buf.data(), n));
        if (!q || q->question.empty()) continue;
        dns::Msg r;
        dns::SetReply(r, *q);
        r.header.recursion_available = true;
        if (q->question[0].qtype == dns::kTypeA) {
          r.answer.push_back(
              dns::NewA(q->question[0].name, 3600,
                        *netip::Addr::Parse("192.0.2." + std::to_string(n % 250 + 1))));
        }
        auto w = dns::Pack(r);
        if (w) sock_.send_to(asio::buffer(*w), from, 0, ec);
      }
    });
  }
  ~Upstream() {
    stop_ = true;
    // close() alone does not wake a blocked recvfrom on Linux.
    ::shutdown(sock_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t Port() const { return sock_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  return out;
}

// Queries every name once (priming the cache), then measures.
double Measure(const std::string& name, uint16_t port, const fs::path& qfile, int seconds,
               const Load& load) {
  Shell(fmt::format("timeout 20 dnsperf -s 127.0.0.1 -p {} -d {} -n 1 -t 2 2>&1", port,
                    qfile.string()));
  auto out = Shell(fmt::format(
      "timeout {} dnsperf -s 127.0.0.1 -p {} -d {} -l {} -c {} -T {} -q {} -t 2 -b 4096 2>&1",
      seconds + 15, port, qfile.string(), seconds, load.clients, std::min(load.clients, 4),
      load.outstanding));
  auto pos = out.find("Queries per second:");
  double qps = 0;
  if (pos != std::string::npos) qps = std::atof(out.c_str() + pos + 19);
  auto lost = out.find("Queries lost:");
  if (std::getenv("BENCH_VERBOSE")) fmt::print("{}\n", out);
  fmt::print("{:<8} {:>12.0f} qps   {}\n", name, qps,
             lost == std::string::npos ? "(dnsperf failed)"
                                       : out.substr(lost, out.find('\n', lost) - lost));
  std::fflush(stdout);
  return qps;
}

void WriteQueries(const fs::path& file, int names) {
  std::ofstream q(file);
  for (int i = 0; i < names; ++i) q << "host" << i << ".bench.test A\n";
}

void WriteUnboundConf(const fs::path& dir, uint16_t port, const std::string& extra) {
  std::ofstream c(dir / "unbound.conf");
  c << "server:\n  interface: 127.0.0.1@" << port << "\n  do-daemonize: no\n  username: \"\"\n"
    << "  chroot: \"\"\n  directory: \"" << dir.string() << "\"\n  pidfile: \"" << dir.string()
    << "/unbound.pid\"\n  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n  verbosity: 0\n"
    << "  num-threads: 2\n  do-not-query-localhost: no\n"
    << "  access-control: 127.0.0.0/8 allow\n  msg-cache-size: 16m\n  rrset-cache-size: 16m\n"
    << extra << "remote-control:\n  control-enable: no\n";
}

// Ours, dnsmasq and unbound answering cached names forwarded once upstream.
void CacheRun(const fs::path& dir, int seconds) {
  WriteQueries(dir / "queries", kCacheLoad.names);
  Upstream up;

  // Ours: normal mode, the upstream as the only nameserver.
  dns::Config cfg;
  cfg.NameServer = *dns::ParseNameServers({fmt::format("127.0.0.1:{}", up.Port())}, false);
  auto rs = dns::NewResolver(cfg);
  auto enh = std::make_shared<dns::ResolverEnhancer>(false, constant::DNSMode::kNormal, nullptr,
                                                     nullptr, nullptr, 1, false);
  uint16_t ours = FreePort();
  dns::ReCreateServer(fmt::format("127.0.0.1:{}", ours),
                      std::make_shared<dns::Service>(dns::newHandler(rs.Main, enh)));

  uint16_t masq = FreePort();
  pid_t masq_pid =
      Spawn({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
             "--listen-address=127.0.0.1", "--bind-interfaces", fmt::format("--port={}", masq),
             "--cache-size=10000", fmt::format("--server=127.0.0.1#{}", up.Port()),
             fmt::format("--pid-file={}/dnsmasq.pid", dir.string()), "--user=root"});

  uint16_t unb = FreePort();
  WriteUnboundConf(dir, unb,
                   fmt::format("  module-config: \"iterator\"\nforward-zone:\n  name: \".\"\n"
                               "  forward-addr: 127.0.0.1@{}\n",
                               up.Port()));
  pid_t unb_pid = Spawn({"unbound", "-d", "-c", (dir / "unbound.conf").string()});
  std::this_thread::sleep_for(std::chrono::seconds(1));

  fmt::print("cache-hit throughput, {} names, {} s each\n", kCacheLoad.names, seconds);
  std::fflush(stdout);
  double q_ours = Measure("ours", ours, dir / "queries", seconds, kCacheLoad);
  double q_masq = masq_pid ? Measure("dnsmasq", masq, dir / "queries", seconds, kCacheLoad) : 0;
  double q_unb = unb_pid ? Measure("unbound", unb, dir / "queries", seconds, kCacheLoad) : 0;
  if (q_masq > 0) fmt::print("ours / dnsmasq = {:.2f}\n", q_ours / q_masq);
  if (q_unb > 0) fmt::print("ours / unbound = {:.2f}\n", q_ours / q_unb);

  dns::ReCreateServer("", nullptr);
  Stop(masq_pid);
  Stop(unb_pid);
}

// Ours answering from its fake-IP pool against unbound answering the same
// names from local data, both at saturation.
void FakeIPRun(const fs::path& dir, int seconds) {
  WriteQueries(dir / "queries", kFakeIPLoad.names);
  dns::Config cfg;
  cfg.NameServer = *dns::ParseNameServers({"127.0.0.1:9"}, false);
  auto rs = dns::NewResolver(cfg);
  auto enh = std::make_shared<dns::ResolverEnhancer>(
      false, constant::DNSMode::kFakeIP,
      std::shared_ptr<fakeip::Pool>(
          std::move(*fakeip::Pool::New(*netip::Prefix::Parse("198.18.0.0/16"), 65535))),
      nullptr, nullptr, 1, false);
  uint16_t ours = FreePort();
  dns::ReCreateServer(fmt::format("127.0.0.1:{}", ours),
                      std::make_shared<dns::Service>(dns::newHandler(rs.Main, enh)));

  uint16_t unb = FreePort();
  std::string local = "  local-zone: \"bench.test.\" static\n";
  for (int i = 0; i < kFakeIPLoad.names; ++i) {
    local += fmt::format("  local-data: \"host{}.bench.test. 1 IN A 198.18.{}.{}\"\n", i,
                         (i + 1) / 256, (i + 1) % 256);
  }
  WriteUnboundConf(dir, unb, local);
  pid_t unb_pid = Spawn({"unbound", "-d", "-c", (dir / "unbound.conf").string()});
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const char* r = std::getenv("ROUNDS");
  const int rounds = std::max(1, r ? std::atoi(r) : 3);
  fmt::print("fake-ip answers at saturation, {} names, {} clients, {} outstanding, {} s each, "
             "{} rounds\n",
             kFakeIPLoad.names, kFakeIPLoad.clients, kFakeIPLoad.outstanding, seconds, rounds);
  std::fflush(stdout);
  std::vector<double> ours_q, unb_q;
  for (int i = 0; i < rounds; ++i) {
    auto run_ours = [&] { ours_q.push_back(Measure("ours", ours, dir / "queries", seconds, kFakeIPLoad)); };
    auto run_unb = [&] {
      if (unb_pid) unb_q.push_back(Measure("unbound", unb, dir / "queries", seconds, kFakeIPLoad));
    };
    if (i % 2 == 0) {
      run_ours();
      run_unb();
    } else {
      run_unb();
      run_ours();
    }
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  double q_ours = median(ours_q), q_unb = median(unb_q);
  fmt::print("median: ours {:.0f} qps, unbound {:.0f} qps\n", q_ours, q_unb);
  if (q_unb > 0) fmt::print("ours / unbound = {:.2f}\n", q_ours / q_unb);

  dns::ReCreateServer("", nullptr);
  Stop(unb_pid);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string which = argc > 2 ? argv[2] : "";
  if (Shell("command -v dnsperf").empty()) {
    fmt::print("dnsperf not installed\n");
    return 1;
  }
  fs::path dir = fs::temp_directory_path() / fmt::format("dns-bench-{}", getpid());
  fs::create_directories(dir);
  if (which.empty() || which == "cache") CacheRun(dir, seconds);
  if (which.empty() || which == "fakeip") FakeIPRun(dir, seconds);
  fs::remove_all(dir);
  return 0;
}
