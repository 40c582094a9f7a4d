// Controller latency with a large engine: GET /connections with 10,000
// tracked connections and GET /proxies with 5,000 proxies, each request
// timed from the first byte sent to the last byte of the answer over one
// keep-alive loopback connection. Prints p50, p99, mean and answer size.
//
//   bench_controller [requests]      (default 200 per route)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "proxycore/adapter/adapter.h"
#include "proxycore/common/yaml/yaml.h"
#include "proxycore/constant/adapters.h"
#include "proxycore/hub/route/route.h"
#include "proxycore/tunnel/statistic/statistic.h"
#include "proxycore/tunnel/tunnel.h"

namespace {

using namespace quarl;
namespace asio = boost::asio;

// A tracked outbound that carries nothing: the listing reads only the
// tracker's own record.
class IdleConn final : public constant::Conn {
 public:
  explicit IdleConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return 0; }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"node-1", "Proxy"}; }
  constant::Chain ProviderChains() const override { return {"", ""}; }
  std::string RemoteDestination() const override { return "198.51.100.7"; }

 private:
  asio::any_io_executor ex_;
};

int Connect(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// One GET over the kept-alive connection; returns the body size.
size_t Get(int fd, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) std::exit(1);
  std::string buf;
  char chunk[65536];
  size_t header_end = std::string::npos, length = 0;
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      std::fprintf(stderr, "connection closed\n");
      std::exit(1);
    }
    buf.append(chunk, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = buf.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      auto pos = buf.find("Content-Length: ");
      if (pos == std::string::npos || pos > header_end) {
        std::fprintf(stderr, "answer without a length\n");
        std::exit(1);
      }
      length = std::stoul(buf.substr(pos + 16));
      header_end += 4;
    }
    if (buf.size() >= header_end + length) return length;
  }
}

void Measure(const std::string& addr, const std::string& path, int requests, const char* label) {
  int fd = Connect(addr);
  size_t size = Get(fd, path);  // warm-up
  std::vector<double> ms;
  for (int i = 0; i < requests; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    size = Get(fd, path);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  fmt::print("{:<40} n={} p50={:.2f} ms p99={:.2f} ms mean={:.2f} ms answer={:.1f} KiB\n", label,
             ms.size(), pct(0.50), pct(0.99), sum / ms.size(), size / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 200;
  asio::io_context io;

  // 10,000 tracked connections.
  auto mgr = statistic::DefaultManager();
  std::vector<constant::ConnPtr> keep;
  for (int i = 0; i < 10000; ++i) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = fmt::format("host-{}.example.com", i);
    m->DstPort = 443;
    keep.push_back(statistic::NewTCPTracker(std::make_shared<IdleConn>(io.get_executor()), mgr, m,
                                            nullptr, 1000 + i, 2000 + i, false));
  }

  // 5,000 proxies.
  tunnel::ProxyTable table;
  for (int i = 0; i < 5000; ++i) {
    auto entry = yaml::Load(fmt::format("{{name: 'node-{}', type: direct}}", i));
    auto p = adapter::ParseProxy(*entry);
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().Message().c_str());
      return 1;
    }
    table[(*p)->Name()] = *p;
  }
  tunnel::UpdateProxies(std::move(table), {});

  route::Config cfg;
  cfg.Addr = "127.0.0.1:0";
  route::ReCreateServer(cfg);
  route::WaitReCreated();
  std::string addr = route::ListeningAddrs().plain;

  Measure(addr, "/connections", requests, "GET /connections (10,000 tracked)");
  Measure(addr, "/proxies", requests, "GET /proxies (5,000 proxies)");

  route::Shutdown();
  for (auto& c : keep) (void)c->Close();
  return 0;
}
