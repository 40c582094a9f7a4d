// Test helpers for connection code: run a coroutine to completion and make
// connected loopback TCP pairs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/tcp_conn.h"

namespace quarl::net::testing {

// Runs `aw` on `io` until it finishes (bounded by `limit`).
template <typename T>
T RunCo(asio::io_context& io, asio::awaitable<T> aw,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  std::exception_ptr ex;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    ex = e;
    if (!e) out.emplace(std::move(v));
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  // A deadline that ended the coroutine may still be running its callbacks,
  // which reach `io`; the caller may destroy `io` next.
  WaitFiredDeadlines();
  if (ex) std::rethrow_exception(ex);
  if (!out) throw std::runtime_error("coroutine did not finish in time");
  return std::move(*out);
}

inline void RunCo(asio::io_context& io, asio::awaitable<void> aw,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  bool done = false;
  std::exception_ptr ex;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
    ex = e;
    done = true;
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  WaitFiredDeadlines();
  if (ex) std::rethrow_exception(ex);
  if (!done) throw std::runtime_error("coroutine did not finish in time");
}

// Test processes running side by side pick from the same range of ports:
// a port picked is claimed for a minute in a directory they all share (the
// end-to-end scripts' free_port does the same), so no other test picks it
// between the pick and its server's bind. A claim is a file, not a held
// descriptor: tests that count their descriptors see none. False when another
// test claimed `port` less than a minute ago.
inline bool ClaimTestPort(uint16_t port) {
  namespace fs = std::filesystem;
  const fs::path dir = "/tmp/quarl-test-ports";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string path = (dir / std::to_string(port)).string();
  auto create = [&] {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? 0 : -1;
    ::close(fd);
    return 1;
  };
  if (int r = create(); r != 0) return true;  // claimed, or no shared place to claim in
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (std::time(nullptr) - st.st_mtime < 60) return false;
  // A stale claim: whoever moves it away first takes the port.
  const std::string stale = path + "." + std::to_string(::getpid()) + ".stale";
  if (::rename(path.c_str(), stale.c_str()) != 0) return false;
  ::unlink(stale.c_str());
  return create() == 1;
}

// A loopback port free for both TCP and UDP right now, for a server a test
// starts: mixed and SOCKS listeners bind both. It lies below the kernel's
// ephemeral range, so the many outgoing connections and UDP sockets of
// tests running meanwhile cannot take it before the server binds it, and it
// is claimed (ClaimTestPort) so that no other test picks it meanwhile.
inline uint16_t FreeLoopbackPort() {
  int low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  const int first = 10000, last = std::min(low, 65536) - 1;
  static thread_local std::mt19937 rng{std::random_device{}()};
  asio::io_context io;
  const auto lo = asio::ip::make_address("127.0.0.1");
  for (int i = 0; i < 200; ++i) {
    // Without room below the ephemeral range, the kernel picks.
    uint16_t port = last > first ? static_cast<uint16_t>(
                                       std::uniform_int_distribution<int>(first, last)(rng))
                                 : 0;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor acc(io);
    acc.open(asio::ip::tcp::v4(), ec);
    acc.bind({lo, port}, ec);
    if (ec) continue;
    port = acc.local_endpoint().port();
    asio::ip::udp::socket u(io, asio::ip::udp::v4());
    u.bind({lo, port}, ec);
    if (!ec && (last <= first || ClaimTestPort(port))) return port;
  }
  throw std::runtime_error("no loopback port free for both TCP and UDP");
}

// The events an epoll instance of this process waits for on `fd` (0: none).
inline uint32_t EpollEvents(int fd) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      int tfd = -1;
      unsigned events = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x", &tfd, &events) == 2 && tfd == fd) {
        return events;
      }
    }
  }
  return 0;
}

// A connected pair of loopback TCP sockets.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> SocketPair(asio::io_context& io) {
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(io);
  a.connect(acc.local_endpoint());
  asio::ip::tcp::socket b = acc.accept();
  return {std::move(a), std::move(b)};
}

inline std::pair<ConnPtr, ConnPtr> ConnPair(asio::io_context& io) {
  auto [a, b] = SocketPair(io);
  return {NewTCPConn(std::move(a)), NewTCPConn(std::move(b))};
}

// A TCP connection to 127.0.0.1:`port`, or nothing when it is refused.
inline asio::awaitable<std::optional<ConnPtr>> DialLoopback(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return NewTCPConn(std::move(sock));
}

// A loopback TCP echo; with `banner` it greets every client first. Each
// connection is closed once its client ends.
class TCPEcho {
 public:
  explicit TCPEcho(asio::io_context& io, std::string banner = "")
      : port_(FreeLoopbackPort()),
        acc_(io, {asio::ip::make_address("127.0.0.1"), port_}),
        banner_(std::move(banner)) {
    asio::co_spawn(io, Accept(), asio::detached);
  }
  uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acc_.get_executor(), Echo(NewTCPConn(std::move(s)), banner_), asio::detached);
    }
  }
  static asio::awaitable<void> Echo(ConnPtr c, std::string banner) {
    if (!banner.empty()) {
      std::vector<uint8_t> hello(banner.begin(), banner.end());
      (void)co_await c->Write(hello);
    }
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (!co_await c->Write(std::span(buf).first(*n))) break;
    }
    (void)c->Close();
  }
  uint16_t port_;
  asio::ip::tcp::acceptor acc_;
  std::string banner_;
};

// Sends every datagram back to its sender.
class UDPEcho {
 public:
  explicit UDPEcho(asio::io_context& io)
      : port_(FreeLoopbackPort()), sock_(io, {asio::ip::make_address("127.0.0.1"), port_}) {
    asio::co_spawn(io, Run(), asio::detached);
  }
  uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> Run() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await sock_.async_send_to(asio::buffer(buf.data(), n), from,
                                   asio::as_tuple(asio::use_awaitable));
    }
  }
  uint16_t port_;
  asio::ip::udp::socket sock_;
};

}  // namespace quarl::net::testing
