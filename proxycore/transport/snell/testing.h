// A Snell server for tests, versions 1 to 3, on a loopback port: it takes
// connect requests (command 1 closes the connection after one request,
// command 5 waits for the next request once both sides sent their end
// markers) and UDP associations (command 6), and relays them to the named
// destination on loopback. The host "refuse.test" is answered with the error
// report 7 "abc". Plus TCP and UDP echo servers to relay to.
//
//   snell::testing::Server srv(io, "psk", 2);
//   ... dial 127.0.0.1:srv.port() ...
//   EXPECT_EQ(srv.accepts(), 1);
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "proxycore/common/net/event.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"
#include "proxycore/transport/snell/snell.h"

namespace quarl::snell::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

using net::testing::DialLoopback;
using net::testing::TCPEcho;
using net::testing::UDPEcho;

// The server side of simple-obfs's HTTP form: the request head is dropped,
// the first answer goes behind a 101 head.
class HTTPObfsServer final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    while (!head_done_) {
      std::vector<uint8_t> b(4096);
      auto n = co_await inner_->Read(b);
      if (!n) co_return Unexpected(n.error());
      pending_.insert(pending_.end(), b.begin(), b.begin() + *n);
      static constexpr std::string_view kEnd = "\r\n\r\n";
      auto it = std::search(pending_.begin(), pending_.end(), kEnd.begin(), kEnd.end());
      if (it != pending_.end()) {
        pending_.erase(pending_.begin(), it + 4);
        head_done_ = true;
      }
    }
    if (!pending_.empty()) {
      size_t n = std::min(buf.size(), pending_.size());
      std::copy_n(pending_.begin(), n, buf.begin());
      pending_.erase(pending_.begin(), pending_.begin() + n);
      co_return n;
    }
    co_return co_await inner_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (answered_) co_return co_await inner_->Write(buf);
    answered_ = true;
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.2.7\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\n\r\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), buf.begin(), buf.end());
    if (auto w = co_await inner_->Write(out); !w) co_return Unexpected(w.error());
    co_return buf.size();
  }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }

 private:
  std::vector<uint8_t> pending_;
  bool head_done_ = false;
  bool answered_ = false;
};

class Server {
 public:
  struct Request {
    uint8_t command;
    std::string host;
    uint16_t port;
  };
  struct State {
    std::mutex mu;
    std::vector<Request> requests;
    std::vector<size_t> udp_packet_sizes;  // every client packet, whole
    std::atomic<int> accepts{0};
    std::function<void()> on_accept;
  };

  // `http_obfs`: connections arrive in simple-obfs's HTTP form. `port` 0
  // takes a free one.
  Server(asio::io_context& io, std::string psk, int version, bool http_obfs = false,
         uint16_t port = 0)
      : port_(port ? port : net::testing::FreeLoopbackPort()),
        acc_(io, {asio::ip::make_address("127.0.0.1"), port_}),
        cipher_(NewCipher(std::span(reinterpret_cast<const uint8_t*>(psk.data()), psk.size()),
                          version)) {
    asio::co_spawn(io, Accept(acc_, cipher_, state_, http_obfs), asio::detached);
  }
  ~Server() {
    boost::system::error_code ec;
    acc_.close(ec);
  }

  uint16_t port() const { return port_; }
  void OnAccept(std::function<void()> f) { state_->on_accept = std::move(f); }
  int accepts() const { return state_->accepts.load(); }
  std::vector<Request> requests() const {
    std::lock_guard lk(state_->mu);
    return state_->requests;
  }
  std::vector<size_t> udp_packet_sizes() const {
    std::lock_guard lk(state_->mu);
    return state_->udp_packet_sizes;
  }

 private:
  using StatePtr = std::shared_ptr<State>;

  static asio::awaitable<void> Accept(tcp::acceptor& acc, shadowaead::CipherPtr cipher,
                                      StatePtr st, bool http_obfs) {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++st->accepts;
      if (st->on_accept) st->on_accept();
      net::ConnPtr raw = net::NewTCPConn(std::move(s));
      if (http_obfs) raw = std::make_shared<HTTPObfsServer>(raw);
      auto c = shadowaead::NewConn(raw, cipher);
      asio::co_spawn(acc.get_executor(), Serve(c, st), asio::detached);
    }
  }

  static asio::awaitable<bool> Full(net::Conn& c, std::span<uint8_t> b) {
    co_return bool(co_await shadowaead::ReadFull(c, b));
  }

  static asio::awaitable<void> Serve(std::shared_ptr<shadowaead::Conn> c, StatePtr st) {
    for (;;) {
      uint8_t head[3];
      auto r = co_await shadowaead::ReadFull(*c, head);
      // A client's end marker between requests carries nothing.
      if (!r && r.error().Is(shadowaead::ErrZeroChunk)) continue;
      if (!r || head[0] != kVersion) break;
      if (head[2] > 0) {
        std::vector<uint8_t> id(head[2]);
        if (!co_await Full(*c, id)) break;
      }
      if (head[1] == kCommandUDP) {
        {
          std::lock_guard lk(st->mu);
          st->requests.push_back({head[1], "", 0});
        }
        co_await ServeUDP(c, st);
        break;
      }
      uint8_t hl;
      if (!co_await Full(*c, std::span(&hl, 1))) break;
      std::string host(hl, '\0');
      uint8_t port[2];
      if (!co_await Full(*c, std::span(reinterpret_cast<uint8_t*>(host.data()), hl)) ||
          !co_await Full(*c, port)) {
        break;
      }
      uint16_t p = uint16_t(port[0] << 8 | port[1]);
      {
        std::lock_guard lk(st->mu);
        st->requests.push_back({head[1], host, p});
      }
      if (host == "refuse.test") {
        const uint8_t report[] = {kReplyError, 7, 3, 'a', 'b', 'c'};
        (void)co_await c->Write(report);
        break;
      }
      auto target = co_await DialLoopback(p);
      if (!target) {
        const uint8_t report[] = {kReplyError, 1, 7, 'r', 'e', 'f', 'u', 's', 'e', 'd'};
        (void)co_await c->Write(report);
        break;
      }
      const uint8_t ok[] = {kReplyTunnel};
      if (!co_await c->Write(ok)) break;
      bool clean = co_await Relay(c, *target);
      if (!clean || head[1] != kCommandConnectV2) break;
    }
    (void)c->Close();
  }

  // Both directions; true when each ended with its end marker (client) or
  // end of stream (destination).
  static asio::awaitable<bool> Relay(std::shared_ptr<shadowaead::Conn> c, net::ConnPtr t) {
    auto up_done = std::make_shared<net::Event>();
    auto up_clean = std::make_shared<bool>(false);
    asio::co_spawn(
        c->GetExecutor(),
        [c, t, up_done, up_clean]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(65536);
          for (;;) {
            auto n = co_await c->Read(buf);
            if (!n) {
              if (n.error().Is(shadowaead::ErrZeroChunk)) {
                *up_clean = true;
                (void)t->CloseWrite();
              } else {
                (void)t->Close();
              }
              break;
            }
            if (!co_await t->Write(std::span(buf).first(*n))) break;
          }
          up_done->Fire();
        },
        asio::detached);
    std::vector<uint8_t> buf(65536);
    bool down_clean = false;
    for (;;) {
      auto n = co_await t->Read(buf);
      if (!n) {
        if (n.error().Is(ErrEOF)) down_clean = bool(co_await c->Write({}));
        break;
      }
      if (!co_await c->Write(std::span(buf).first(*n))) break;
    }
    if (!down_clean) (void)c->Close();
    co_await net::WaitAny(up_done.get());
    (void)t->Close();
    co_return down_clean && *up_clean;
  }

  static asio::awaitable<void> ServeUDP(std::shared_ptr<shadowaead::Conn> c, StatePtr st) {
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_shared<udp::socket>(ex, udp::endpoint(udp::v4(), 0));
    const uint8_t ok[] = {kReplyTunnel};
    if (!co_await c->Write(ok)) co_return;
    asio::co_spawn(
        ex,
        [c, sock]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(65536);
          for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await sock->async_receive_from(
                asio::buffer(buf.data() + 7, buf.size() - 7), from,
                asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto a = from.address().to_v4().to_bytes();
            buf[0] = 4;
            std::copy(a.begin(), a.end(), buf.begin() + 1);
            buf[5] = uint8_t(from.port() >> 8);
            buf[6] = uint8_t(from.port());
            if (!co_await c->Write(std::span(buf).first(7 + n))) co_return;
          }
        },
        asio::detached);
    std::vector<uint8_t> buf(shadowaead::kBufSize);
    for (;;) {
      // One chunk is one packet.
      auto n = co_await c->Read(buf);
      if (!n) break;
      std::span<const uint8_t> p(buf.data(), *n);
      {
        std::lock_guard lk(st->mu);
        st->udp_packet_sizes.push_back(p.size());
      }
      if (p.size() < 2 || p[0] != 1) break;
      size_t off;
      udp::endpoint to;
      if (p[1] == 0) {
        if (p.size() < 3) break;
        if (p[2] == 4 && p.size() >= 9) {
          asio::ip::address_v4::bytes_type a;
          std::copy_n(p.begin() + 3, 4, a.begin());
          to = {asio::ip::address_v4(a), uint16_t(p[7] << 8 | p[8])};
          off = 9;
        } else {
          break;
        }
      } else {
        size_t l = p[1];
        if (p.size() < 2 + l + 2) break;
        std::string name(p.begin() + 2, p.begin() + 2 + l);
        if (name != "localhost") break;
        to = {asio::ip::make_address("127.0.0.1"), uint16_t(p[2 + l] << 8 | p[3 + l])};
        off = 4 + l;
      }
      co_await sock->async_send_to(asio::buffer(p.data() + off, p.size() - off), to,
                                   asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ec;
    sock->close(ec);
  }

  uint16_t port_;
  tcp::acceptor acc_;
  shadowaead::CipherPtr cipher_;
  StatePtr state_ = std::make_shared<State>();
};

}  // namespace quarl::snell::testing
