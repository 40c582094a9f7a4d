// What the Hysteria 2 client and server share beside the wire: the
// congestion choice of a connection (Brutal at a known rate, else the
// process-wide hook), a queue of datagrams a reader waits on, a stream
// wrapper that runs its I/O on the QUIC connection's executor, and the
// hopping packet connection that moves to another server port (and a fresh
// local socket) every interval under one QUIC connection.
//
//   hysteria2::SetCongestionHook([](quic::QuicConn& c, std::string_view name, int64_t cwnd) {
//     c.SetCongestionController(name, cwnd);
//   });
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"
#include "proxycore/common/net/pipe_deadline.h"
#include "proxycore/transport/hysteria2/protocol.h"
#include "proxycore/transport/quic/endpoint/endpoint.h"

namespace quarl::hysteria2 {

namespace asio = boost::asio;

// Called with "bbr" and the configured window for every connection that
// Brutal does not pace; none set leaves the transport's own controller.
using CongestionHook = std::function<void(quic::QuicConn& conn, std::string_view name, int64_t cwnd)>;
void SetCongestionHook(CongestionHook hook);
// Brutal at `c.rate`, or the hook; on the connection's executor.
void ApplyCongestion(quic::QuicConn& conn, const CCChoice& c, int64_t cwnd);

// Datagrams waiting for a reader; pushes past `cap` are dropped.
class DatagramQueue {
 public:
  struct Item {
    Bytes data;
    net::Socksaddr addr;
  };
  explicit DatagramQueue(asio::any_io_executor ex, size_t cap = 256);
  void Push(Item it);
  // The next datagram; ErrClosed once closed, ErrDeadlineExceeded past the
  // read deadline.
  asio::awaitable<Result<Item>> Pop();
  void Close();
  bool Closed() const;
  void SetDeadline(net::Deadline d) { deadline_.Set(d); }

 private:
  mutable std::mutex mu_;
  std::deque<Item> q_;
  net::EventPtr ready_ = std::make_shared<net::Event>();
  net::EventPtr closed_ = std::make_shared<net::Event>();
  size_t cap_;
  net::PipeDeadline deadline_;
};

// `inner` (a QUIC stream) used from any executor: reads, writes, deadlines
// and closes run on `ex`. `head` is handed out before anything read from
// `inner`. `home`, when given and not `ex`, is the executor the connection
// names as its own, so a relay of it runs there: the other leg's socket work
// then runs beside the QUIC connection's thread instead of on it, and that
// thread only moves the stream's bytes. Made on `ex`, it keeps the stream's
// addresses as they were then (reading them later would race with `ex`).
net::ConnPtr NewExecutorConn(net::ConnPtr inner, asio::any_io_executor ex, Bytes head = {},
                             asio::any_io_executor home = {});
// An executor for work beside `busy` (another of the process's connection
// executors), or none when there is no other.
using ExecutorPicker = std::function<asio::any_io_executor()>;
asio::any_io_executor OtherExecutor(const ExecutorPicker& pick, const asio::any_io_executor& busy);

struct HopOptions {
  // A fresh local socket (already obfuscated when that is asked for).
  std::function<asio::awaitable<Result<net::PacketConnPtr>>()> open;
  netip::Addr server;
  std::vector<uint16_t> ports;
  std::chrono::milliseconds interval{30000};
};
// A packet connection that writes to one random port of `ports` and every
// interval opens a new socket towards another; the socket before stays read
// for one more interval. Reads report every datagram as coming from
// `Dialed()`, so QUIC sees one server address throughout.
class HopConn;
asio::awaitable<Result<std::shared_ptr<HopConn>>> NewHopConn(HopOptions o);

class HopConn final : public net::PacketConn, public std::enable_shared_from_this<HopConn> {
 public:
  HopConn(HopOptions o, asio::any_io_executor ex);
  ~HopConn() override;
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::Socksaddr& to) override;
  Result<void> Close() override;
  net::Socksaddr LocalAddr() const override;
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  net::Socksaddr Dialed() const { return dialed_; }
  // The server port datagrams go to now, and how many hops happened.
  uint16_t Port() const;
  size_t Hops() const;
  // Moves to another socket and port now (the timer does so every interval).
  asio::awaitable<Result<void>> Hop();

 private:
  friend asio::awaitable<Result<std::shared_ptr<HopConn>>> NewHopConn(HopOptions o);
  void StartReader(net::PacketConnPtr pc);
  asio::awaitable<void> Timer();
  uint16_t PickPort(uint16_t not_this) const;

  HopOptions o_;
  asio::any_io_executor ex_;
  net::Socksaddr dialed_;
  mutable std::mutex mu_;
  net::PacketConnPtr cur_, prev_;
  uint16_t port_ = 0;
  size_t hops_ = 0;
  bool closed_ = false;
  DatagramQueue in_;
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace quarl::hysteria2
