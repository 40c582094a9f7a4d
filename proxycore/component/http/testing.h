// A loopback HTTP/1.1 server for tests: answers every request with what the
// test's handler returns and records the requests it saw.
//
//   http::testing::Server srv([](const auto& req) { return Reply(200, "body"); });
//   auto url = srv.URL("/sub");                     // http://127.0.0.1:<port>/sub
//   Server tls(handler, cert_pem, key_pem);          // https:// with that certificate
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace quarl::http::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Reply = bhttp::response<bhttp::string_body>;

inline Reply MakeReply(int code, std::string body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r{static_cast<bhttp::status>(code), 11};
  for (auto& [k, v] : headers) r.set(k, v);
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;
  Server(Handler h, const std::string& cert_pem, const std::string& key_pem) : Server(std::move(h)) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(cert_pem));
    tls_->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  }
  explicit Server(Handler h) : handler_(std::move(h)), acceptor_(io_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string URL(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  void SetHandler(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (tls_) {
        asio::co_spawn(io_, ServeTLS(std::move(sock)), asio::detached);
      } else {
        asio::co_spawn(io_, Serve(std::move(sock)), asio::detached);
      }
    }
  }
  asio::awaitable<void> ServeTLS(asio::ip::tcp::socket sock) {
    asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), *tls_);
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await Exchange(s);
    co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> Serve(asio::ip::tcp::socket sock) {
    co_await Exchange(sock);
    boost::system::error_code ignored;
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  template <typename Stream>
  asio::awaitable<void> Exchange(Stream& sock) {
    boost::beast::flat_buffer buf;
    Request req;
    auto [ec, n] = co_await bhttp::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Handler h;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      h = handler_;
    }
    Reply reply = h(req);
    reply.keep_alive(false);
    co_await bhttp::async_write(sock, reply, asio::as_tuple(asio::use_awaitable));
  }

  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Request> requests_;
  std::unique_ptr<asio::ssl::context> tls_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace quarl::http::testing
