// HTTP/3 (with QPACK) over a QUIC connection, client and server, on
// nghttp3, which frames and compresses but does no I/O: this layer feeds it
// what the streams read and writes what it produces.
//
//   auto h3 = co_await http3::ClientConn::Start(quic_conn);   // ALPN "h3"
//   auto r = co_await (*h3)->RoundTrip({.authority = "dns.test", .path = "/q"});
//
//   co_await http3::Serve(quic_conn, {.handler = Handle});
//
// Messages are whole (bodies in memory, bounded by `max_body`). A server
// may take over a client's bidirectional stream by the type of its first
// frame (a tunnelling protocol that shares the connection with HTTP/3):
// that stream is handed over with the bytes already read and never reaches
// HTTP/3. Everything runs on the QUIC connection's executor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxycore/transport/quic/endpoint/endpoint.h"

namespace quarl::quic::http3 {

inline constexpr std::string_view kALPN = "h3";

struct Header {
  std::string name, value;
};
using Headers = std::vector<Header>;

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  Headers headers;
  Bytes body;
};

struct Response {
  int status = 0;
  Headers headers;
  Bytes body;
};

// The value of the first header named `name` (lower case), or "".
std::string_view HeaderValue(const Headers& h, std::string_view name);

class Session;

class ClientConn {
 public:
  // Opens the control and QPACK streams on a connection whose ALPN is "h3".
  static asio::awaitable<Result<std::shared_ptr<ClientConn>>> Start(QuicConnPtr conn, size_t max_body = 16 << 20);
  ~ClientConn();
  asio::awaitable<Result<Response>> RoundTrip(Request req);
  // Ends the connection (H3_NO_ERROR).
  void Close();
  QuicConn& Quic() const;

  explicit ClientConn(std::shared_ptr<Session> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<Session> s_;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

using Handler = std::function<asio::awaitable<Response>(Request)>;
// Takes a stream whose first frame type it was registered for; `head` holds
// the bytes read from it so far (the frame type and what followed it).
using StreamTakeover = std::function<void(net::ConnPtr stream, Bytes head)>;

struct ServerOptions {
  Handler handler;
  std::map<uint64_t, StreamTakeover> takeover;
  size_t max_body = 16 << 20;
};

// Serves HTTP/3 on an accepted connection until it ends; the result is why.
asio::awaitable<Result<void>> Serve(QuicConnPtr conn, ServerOptions opts);

}  // namespace quarl::quic::http3
