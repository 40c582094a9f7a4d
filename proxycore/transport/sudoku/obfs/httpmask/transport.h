// The HTTP transport under the tunnel client: every connection goes to one
// dial address, over TLS when the scheme is https (the fingerprinting
// client when a global fingerprint is set, ALPN "h2" then "http/1.1").
// HTTP/1.1 connections whose answer allowed it wait in a keep-alive pool
// for the next request, each watched by a read so that one the server
// closes meanwhile leaves the pool; over HTTP/2 concurrent requests share
// one connection. Idle connections close after 30 s. A request is sent
// again on another connection only when it cannot have been taken: a
// write that failed, a GET that met a pooled connection closed before any
// answer, an HTTP/2 stream the server refused or left out of its GOAWAY.
//
//   auto t = HTTPTransport::New("1.2.3.4:443", true, "cdn.example", dial, 32);
//   auto r = co_await (*t)->RoundTrip(ctx, {.method = "GET", .target = "/stream?token=x",
//                                           .headers = hs});
//   co_await r->body->Read(buf);  (void)r->body->Close();   // close releases it
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/transport/http2/session.h"
#include "proxycore/transport/sudoku/obfs/httpmask/tunnel_wire.h"

namespace quarl::sudoku::httpmask {

namespace asio = boost::asio;

using DialFunc =
    std::function<asio::awaitable<Result<net::ConnPtr>>(ContextPtr ctx, std::string address)>;

// The cause of a request that never reached the server (its connection
// could not be made): such requests are retried.
inline const Error ErrTunnelDial = Error::Sentinel("tunnel dial failed");

struct HTTPRequest {
  std::string method{};
  std::string target{};  // path and query
  std::vector<std::pair<std::string, std::string>> headers{};  // Host among them
  std::span<const uint8_t> body{};
  // The body is written by the caller through the answer's connection,
  // for as long as the exchange lasts.
  bool streamBody = false;
  // With `streamBody`: runs once the request is under way and before its
  // answer is awaited, with a connection whose writes are the body.
  std::function<asio::awaitable<Result<void>>(net::ConnPtr body)> beforeAnswer{};
  // Bounds the whole exchange (none: unbounded).
  net::Deadline deadline{};
};

struct HTTPResponse {
  int status = 0;
  std::string statusText;  // "200 OK"
  // Reads give the answer's body, writes (with `streamBody`) the request's;
  // Close releases the exchange (a finished HTTP/1.1 one back to the pool).
  net::ConnPtr body;
};

class HTTPTransport : public std::enable_shared_from_this<HTTPTransport> {
 public:
  static Result<std::shared_ptr<HTTPTransport>> New(std::string_view server, bool tls,
                                                    std::string_view host_override, DialFunc dial,
                                                    int idle_limit);
  HTTPTransport(DialTarget t, DialFunc dial, size_t idle_limit, ca::TLSConfigPtr tls);
  ~HTTPTransport();

  const DialTarget& target() const { return target_; }
  const std::string& headerHost() const { return headerHost_; }

  asio::awaitable<Result<HTTPResponse>> RoundTrip(ContextPtr ctx, HTTPRequest req);
  void CloseIdleConnections();

  // For tests: connections made, and HTTP/1.1 requests sent on a pooled one.
  size_t dialled() const { return dialled_; }
  size_t reused() const { return reused_; }

  // Puts a finished HTTP/1.1 connection back (used by its answer's body).
  void putIdle(net::BufferedConnPtr c);

 private:
  // The read that watches an idle connection, and who ended it: the
  // watcher (the server closed it or sent something) or the taker (which
  // stops the read with a passed deadline and waits for `done`).
  struct Watch {
    std::atomic<bool> claimed{false};
    bool stopped = false;  // the read ended by the taker's deadline
    net::EventPtr done = std::make_shared<net::Event>();
  };
  struct Idle {
    net::BufferedConnPtr conn;
    net::Clock::time_point since;
    std::shared_ptr<Watch> watch;
  };
  static asio::awaitable<void> watchIdle(std::weak_ptr<HTTPTransport> self, net::BufferedConnPtr c,
                                         std::shared_ptr<Watch> w);
  struct H2 {
    http2::SessionPtr session;
    net::Clock::time_point busy;  // last seen with a stream open
  };
  struct Dialled {
    net::ConnPtr conn;
    http2::SessionPtr h2;
  };
  asio::awaitable<Result<Dialled>> dial(ContextPtr ctx);
  asio::awaitable<Result<HTTPResponse>> roundTrip1(net::BufferedConnPtr c, const HTTPRequest& req,
                                                   bool* retry);
  asio::awaitable<Result<HTTPResponse>> roundTrip2(ContextPtr ctx, http2::SessionPtr s,
                                                   const HTTPRequest& req, bool* retry);
  http2::SessionPtr takeH2();
  asio::awaitable<net::BufferedConnPtr> takeIdle();
  void startJanitor();
  static asio::awaitable<void> janitor(std::weak_ptr<HTTPTransport> self, asio::any_io_executor ex);

  const DialTarget target_;
  const std::string headerHost_;
  const DialFunc dial_;
  const size_t idleLimit_;
  const ca::TLSConfigPtr tls_;  // none: plain http
  std::mutex mu_;
  std::deque<Idle> idle_;
  std::vector<H2> h2_;
  bool janitorRunning_ = false;
  std::atomic<size_t> dialled_{0}, reused_{0};
};
using HTTPTransportPtr = std::shared_ptr<HTTPTransport>;

}  // namespace quarl::sudoku::httpmask
