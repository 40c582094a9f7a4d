// A loopback HTTP/1.1 server on its own thread for the services' and the
// model's fakes: it accepts on 127.0.0.1 and hands each connection to the
// fake, which reads requests with `ReadRequest` and answers with `Send`.
//
//   class Fake : public testing::LoopbackHttpServer {
//    public:
//     ~Fake() override { Stop(); }   // before the fake's own members go
//    private:
//     asio::awaitable<void> Handle(std::shared_ptr<tcp::socket> s) override {
//       auto r = co_await ReadRequest(*s);
//       if (r) co_await Send(s, 200, "{}");
//     }
//   };
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quarl::app::testing {

namespace asio = boost::asio;

struct ServedRequest {
  std::string method, target, head, body;
};

class LoopbackHttpServer {
 public:
  using tcp = asio::ip::tcp;

  LoopbackHttpServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  virtual ~LoopbackHttpServer() { Stop(); }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 protected:
  // Serves one accepted connection, on the server's thread.
  virtual asio::awaitable<void> Handle(std::shared_ptr<tcp::socket> s) = 0;

  // Ends the server's thread; a fake calls it first in its destructor.
  void Stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The next request head (up to its blank line) and its Content-Length body;
  // nullopt when the connection ends first. `buf` carries what was read past
  // the request, for the next one on the same connection.
  static asio::awaitable<std::optional<ServedRequest>> ReadRequest(tcp::socket& s, asio::streambuf& buf) {
    auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    ServedRequest r;
    r.head.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    size_t length = 0;
    if (auto p = r.head.find("Content-Length: "); p != std::string::npos) length = std::stoul(r.head.substr(p + 16));
    if (length > buf.size()) {
      auto [rec, rn] = co_await asio::async_read(s, buf, asio::transfer_exactly(length - buf.size()),
                                                 asio::as_tuple(asio::use_awaitable));
      if (rec) co_return std::nullopt;
    }
    r.body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + length);
    buf.consume(length);
    r.method = r.head.substr(0, r.head.find(' '));
    r.target = r.head.substr(r.head.find(' ') + 1);
    r.target = r.target.substr(0, r.target.find(' '));
    co_return r;
  }
  static asio::awaitable<std::optional<ServedRequest>> ReadRequest(tcp::socket& s) {
    asio::streambuf buf;
    co_return co_await ReadRequest(s, buf);
  }

  // A JSON answer with its length, then the connection closes.
  static asio::awaitable<void> Send(std::shared_ptr<tcp::socket> s, int status, std::string body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await asio::async_write(*s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    s->shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Handle(std::make_shared<tcp::socket>(std::move(s))), asio::detached);
    }
  }

  tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace quarl::app::testing
