// Test helpers for connection code: run a coroutine to completion and make
// connected loopback TCP pairs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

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
  if (ex) std::rethrow_exception(ex);
  if (!done) throw std::runtime_error("coroutine did not finish in time");
}

// A loopback port free for both TCP and UDP right now, for a server a test
// starts: mixed and SOCKS listeners bind both. It lies below the kernel's
// ephemeral range, so the many outgoing connections and UDP sockets of
// tests running meanwhile cannot take it before the server binds it.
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
    if (!ec) return port;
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

}  // namespace quarl::net::testing
