// Test fixtures for the listeners: a routing engine that dials every
// destination directly and relays, an HTTP origin, and a command runner.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/config/config.h"
#include "proxycore/listener/http/http.h"

namespace quarl::listener::testing {

namespace asio = boost::asio;

// An io_context on its own thread.
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), th_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    io_.stop();
    th_.join();
  }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  asio::io_context& Io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread th_;
};

inline std::optional<asio::ip::address> Resolve(const constant::Metadata& m) {
  if (m.DstIP.IsValid()) return asio::ip::make_address(m.DstIP.Unmap().String());
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(m.Host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  char buf[64];
  getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(res);
  return asio::ip::make_address(buf);
}

// Dials every destination directly; records what it was given.
class DirectTunnel : public constant::Tunnel {
 public:
  explicit DirectTunnel(int mark = 0) : mark_(mark) {}

  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    Record(m);
    auto ex = conn->GetExecutor();
    Spawn(ex, [](net::ConnPtr conn, constant::MetadataPtr m, int mark) -> asio::awaitable<void> {
      auto ip = Resolve(*m);
      if (!ip) {
        (void)conn->Close();
        co_return;
      }
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      asio::ip::tcp::endpoint ep(*ip, m->DstPort);
      s.open(ep.protocol());
      if (mark) ::setsockopt(s.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
      auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        (void)conn->Close();
        co_return;
      }
      co_await net::Relay(conn, net::NewTCPConn(std::move(s)));
    }(conn, m, mark_));
  }

  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    Record(m);
    auto ip = Resolve(*m);
    if (!ip) {
      packet->Drop();
      return;
    }
    std::vector<uint8_t> data(packet->Data().begin(), packet->Data().end());
    packet->Drop();
    std::shared_ptr<asio::ip::udp::socket> sock;
    {
      std::lock_guard lk(mu_);
      auto key = packet->LocalAddr().String();
      auto& s = udp_[key];
      if (!s) {
        s = std::make_shared<asio::ip::udp::socket>(udp_ex_ ? *udp_ex_ : asio::any_io_executor{});
        s->open(ip->is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
        Spawn(s->get_executor(), [](std::shared_ptr<asio::ip::udp::socket> s,
                                    constant::UDPPacketPtr back) -> asio::awaitable<void> {
          std::array<uint8_t, 65536> buf;
          for (;;) {
            asio::ip::udp::endpoint from;
            auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from,
                                                          asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto a = netip::Addr::Parse(from.address().to_string());
            net::Socksaddr src{*a, {}, from.port()};
            std::span<const uint8_t> data(buf.data(), n);
            (void)co_await back->WriteBack(data, src);
          }
        }(s, packet));
      }
      sock = s;
    }
    sock->send_to(asio::buffer(data), asio::ip::udp::endpoint(*ip, m->DstPort));
  }

  constant::NatTablePtr NatTable() override { return nullptr; }

  void SetUDPExecutor(asio::any_io_executor ex) { udp_ex_ = ex; }

  std::vector<constant::MetadataPtr> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  constant::MetadataPtr Last() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? nullptr : seen_.back();
  }

  ~DirectTunnel() override {
    for (auto& [k, s] : udp_) {
      boost::system::error_code ec;
      s->close(ec);
    }
  }

 private:
  void Record(const constant::MetadataPtr& m) {
    std::lock_guard lk(mu_);
    seen_.push_back(m->Clone());
  }
  int mark_;
  std::mutex mu_;
  std::vector<constant::MetadataPtr> seen_;
  std::map<std::string, std::shared_ptr<asio::ip::udp::socket>> udp_;
  std::optional<asio::any_io_executor> udp_ex_;
};

// A small HTTP/1.1 origin: answers "<METHOD> <target> body=<n> headers=<names>"
// with keep-alive; a request with "Upgrade: websocket" gets 101 and an echo.
class Origin {
 public:
  // The accept task owns the acceptor, so an origin may go away before that
  // task has even started; the close runs on the acceptor's own executor.
  Origin(asio::any_io_executor ex, const std::string& ip = "127.0.0.1", uint16_t port = 0)
      : acc_(std::make_shared<asio::ip::tcp::acceptor>(
            ex, asio::ip::tcp::endpoint{asio::ip::make_address(ip), port})),
        port_(acc_->local_endpoint().port()) {
    Spawn(ex, Loop(acc_));
  }
  ~Origin() {
    asio::post(acc_->get_executor(), [acc = acc_] {
      boost::system::error_code ec;
      acc->close(ec);
    });
  }
  uint16_t Port() const { return port_; }

 private:
  static asio::awaitable<void> Loop(std::shared_ptr<asio::ip::tcp::acceptor> acc) {
    for (;;) {
      auto [ec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Spawn(s.get_executor(), Serve(net::NewBufferedConn(net::NewTCPConn(std::move(s)))));
    }
  }
  static asio::awaitable<void> Serve(net::BufferedConnPtr c) {
    for (;;) {
      auto req = co_await http::ReadHead(*c, true);
      if (!req) break;
      if (req->Get("Upgrade") == "websocket") {
        std::string r = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\n\r\n";
        (void)co_await c->Write({reinterpret_cast<const uint8_t*>(r.data()), r.size()});
        std::array<uint8_t, 4096> buf;
        for (;;) {
          auto n = co_await c->Read(buf);
          if (!n) break;
          if (!co_await c->Write({buf.data(), *n})) break;
        }
        break;
      }
      if (req->target.ends_with("/chunked")) {
        // Two writes: the forwarder must pass on what it holds and wait for
        // the rest without mixing up the framing.
        std::string first = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r";
        std::string rest = "\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
        if (!co_await c->Write({reinterpret_cast<const uint8_t*>(first.data()), first.size()})) break;
        if (!co_await c->Write({reinterpret_cast<const uint8_t*>(rest.data()), rest.size()})) break;
        continue;
      }
      uint64_t body = 0;
      std::array<uint8_t, 65536> buf;
      if (req->Get("Transfer-Encoding") == "chunked") {
        for (;;) {
          std::string line;
          for (;;) {
            auto b = co_await c->ReadByte();
            if (!b) co_return;
            if (*b == '\n') break;
            if (*b != '\r') line.push_back(static_cast<char>(*b));
          }
          uint64_t n = std::stoull(line, nullptr, 16);
          if (n == 0) {
            (void)co_await c->Discard(2);
            break;
          }
          while (n > 0) {
            auto r = co_await c->Read({buf.data(), std::min<uint64_t>(n, buf.size())});
            if (!r) co_return;
            n -= *r;
            body += *r;
          }
          (void)co_await c->Discard(2);
        }
      } else if (auto cl = req->Get("Content-Length"); !cl.empty()) {
        uint64_t n = std::stoull(cl);
        while (n > 0) {
          auto r = co_await c->Read({buf.data(), std::min<uint64_t>(n, buf.size())});
          if (!r) co_return;
          n -= *r;
          body += *r;
        }
      }
      std::string names;
      for (const auto& [k, v] : req->headers) names += k + ",";
      std::string text = fmt::format("{} {} body={} headers={}", req->method, req->target, body,
                                     names);
      std::string resp = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: keep-alive, X-Drop\r\n"
          "X-Drop: 1\r\nX-Keep: 1\r\n\r\n{}",
          text.size(), text);
      if (!co_await c->Write({reinterpret_cast<const uint8_t*>(resp.data()), resp.size()})) break;
    }
    (void)c->Close();
  }
  std::shared_ptr<asio::ip::tcp::acceptor> acc_;
  uint16_t port_;
};

// Runs a shell command; gives its standard output.
inline std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

}  // namespace quarl::listener::testing
