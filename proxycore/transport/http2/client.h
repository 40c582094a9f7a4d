// A small HTTP/2 client over any stream connection (TLS with ALPN "h2", or
// cleartext with prior knowledge): one connection, many concurrent requests
// with bodies read whole.
//
//   auto c = http2::ClientConn::New(tls_conn);
//   if (auto h = co_await c->Handshake(ctx); !h) ...;   // peer's SETTINGS seen
//   auto r = co_await c->RoundTrip(ctx, {.method = "GET", .scheme = "https",
//                                        .authority = "dns.example", .path = "/dns-query?dns=..."},
//                                  65535);
//
// Requests past the peer's SETTINGS_MAX_CONCURRENT_STREAMS wait until a
// stream ends; flow control windows are kept both ways. A response body
// longer than the caller's limit cancels its stream and fails with
// ErrBodyTooLarge. A connection that the peer went away from, that broke,
// or that ran out of stream ids is no longer `Usable`; requests on it fail.
// It is an `http2::Session` (session.h) underneath.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"

namespace quarl::http2 {

inline const Error ErrBodyTooLarge = Error::Sentinel("http2: response body too large");
// A request the server did not process (a refused stream, a stream above the
// last one its GOAWAY lets finish, or a request that never left): safe to
// send again on another connection.
inline const Error ErrStreamRefused = Error::Sentinel("http2: stream refused");

struct Header {
  std::string name, value;
};

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  std::vector<Header> headers;  // lower-case names
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::vector<uint8_t> body;
};

class ClientConn {
 public:
  // With `read_idle` set, a connection that received no frame for that long
  // is sent a PING, and is closed when nothing arrives within 15 s more.
  static std::shared_ptr<ClientConn> New(net::ConnPtr carrier,
                                         std::chrono::milliseconds read_idle = {});
  virtual ~ClientConn() = default;

  // Sends the preface and waits for the peer's first SETTINGS frame; ends
  // with `ctx` (the connection is closed then).
  virtual boost::asio::awaitable<Result<void>> Handshake(ContextPtr ctx) = 0;
  // One request without a body; the stream is cancelled when `ctx` ends.
  virtual boost::asio::awaitable<Result<Response>> RoundTrip(ContextPtr ctx, const Request& req,
                                                             size_t max_body) = 0;
  // False once no more requests may start (see above); requests already
  // running may still finish while `Alive`.
  virtual bool Usable() const = 0;
  virtual bool Alive() const = 0;
  // Requests running on it now.
  virtual size_t NumStreams() const = 0;
  virtual void Close() = 0;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

}  // namespace quarl::http2
