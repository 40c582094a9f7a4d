// HTTP/2 sessions whose request and response bodies are streams: the client
// opens requests whose bodies it writes while it reads the answer's body,
// the server accepts requests and answers them the same way. The carriers
// (the HTTP/2 carrier, the gRPC tunnel) ride on them.
//
//   auto s = http2::Session::NewClient(tls);
//   if (auto h = co_await s->Handshake(ctx); !h) ...;      // peer's SETTINGS seen
//   auto st = s->Open({.method = "PUT", .authority = "example.org", .path = "/"});
//   co_await (*st)->Write(bytes);  co_await (*st)->Read(buf);
//
//   auto srv = http2::Session::NewServer(accepted);
//   auto call = co_await srv->Accept();                    // a request head arrived
//   (*call)->Respond(200, {{"content-type", "application/grpc"}}, {{"grpc-status", "0"}});
//
// Flow control is kept both ways: what a stream's reader has not taken is
// not acknowledged, and writers wait while a stream holds 256 KiB unsent or
// the carrier queue holds 256 KiB. DATA frames go up to 64 KiB each way.
// Requests past the peer's SETTINGS_MAX_CONCURRENT_STREAMS wait inside the
// library until a stream ends. Streams may be used from any thread; the
// session's reader runs on the carrier's executor. Once the peer went away
// (GOAWAY) and no stream is left, the session ends.
//
// The HTTP/2 carrier, the gRPC tunnel, DNS over HTTPS (`ClientConn`) and the
// h2mux stream multiplexer all ride on this one session; `SessionOptions`
// holds what they announce and expect differently.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/transport/http2/client.h"

namespace quarl::http2 {

inline const Error ErrSessionGone = Error("http2: session closed", ErrClosed);

// A request or answer head.
struct Head {
  std::string method, scheme, authority, path;  // request
  int status = 0;                               // answer
  std::vector<Header> headers;                  // lower-case names
  // The first value of `name` (lower case), or "".
  std::string Get(std::string_view name) const;
};

// One request's bodies as a stream: writes go out as the body this side
// sends, reads take the body the peer sends. CloseWrite ends this side's
// body (with the trailers, when set); Close ends the stream (cancelling it
// when the peer's body has not ended).
class Stream : public net::Conn {
 public:
  // Client: the answer's head, once it arrived (`ctx` bounds the wait).
  virtual boost::asio::awaitable<Result<Head>> ResponseHead(ContextPtr ctx) = 0;
  // Server: the request's head.
  virtual const Head& RequestHead() const = 0;
  // Server: sends the answer head; `trailers` follow the body when this side
  // ends it.
  virtual Result<void> Respond(int status, std::vector<Header> headers,
                               std::vector<Header> trailers = {}) = 0;
  // Writes the parts in order as one piece of the body.
  virtual boost::asio::awaitable<Result<size_t>> WriteGather(
      std::span<const std::span<const uint8_t>> parts) = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

// What a peer that resets a stream with CANCEL means.
enum class CancelMeans {
  kEndAfterHead,  // the end of its body once its head came, a reset before
  kEnd,           // the end of its body, head or not
  kReset,         // a reset: the body is cut short
};

struct SessionOptions {
  // Server: a session without streams for this long is closed (zero: never).
  std::chrono::milliseconds idle_timeout{0};
  // After this long without a byte from the peer a PING goes out; when
  // nothing arrives within `ping_timeout` more the session ends (zero:
  // never pinged).
  std::chrono::milliseconds read_idle{0};
  std::chrono::milliseconds ping_timeout{15000};
  // Receive windows this side grants: per stream (announced as
  // SETTINGS_INITIAL_WINDOW_SIZE) and for the whole connection.
  int32_t stream_window = 1024 * 1024;
  int32_t connection_window = 8 * 1024 * 1024;
  // SETTINGS_MAX_CONCURRENT_STREAMS announced to the peer (none: not sent).
  std::optional<uint32_t> max_concurrent_streams = 1000;
  // Server: every request head is answered at once with this status and no
  // headers, before it is accepted (zero: the application calls Respond).
  int answer_status = 0;
  // Client: an answer with another status fails its stream ("unexpected
  // status N") and cancels it (zero: any status is taken).
  int expect_status = 0;
  CancelMeans cancel_means = CancelMeans::kEndAfterHead;
  // Starts the session's error texts and names it in log lines.
  std::string name = "http2";
};

class Session {
 public:
  using Options = SessionOptions;
  static std::shared_ptr<Session> NewClient(net::ConnPtr carrier, Options o = {});
  static std::shared_ptr<Session> NewServer(net::ConnPtr carrier, Options o = {});
  virtual ~Session() = default;

  // Client: sends the preface and waits for the peer's first SETTINGS;
  // server: waits for the client's preface and SETTINGS. Ends with `ctx`
  // (the session is closed then, and the context's error returned).
  virtual boost::asio::awaitable<Result<void>> Handshake(ContextPtr ctx) = 0;
  // Client: a new request; its head leaves at once, its body as written.
  // Empty `:scheme` and `:path` are left out (CONNECT). With `no_body` the
  // head ends the request (END_STREAM) and only the answer is read.
  virtual Result<StreamPtr> Open(const Request& req, bool no_body = false) = 0;
  // Server: the next request whose head arrived.
  virtual boost::asio::awaitable<Result<StreamPtr>> Accept() = 0;
  // False once no request may start here (closed, the peer went away, the
  // stream ids are used up).
  virtual bool Usable() const = 0;
  virtual bool Alive() const = 0;
  // Streams open now, and how many the peer allows at once.
  virtual size_t NumStreams() const = 0;
  virtual size_t MaxStreams() const = 0;
  virtual void Close() = 0;
  virtual net::ConnPtr Carrier() const = 0;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace quarl::http2
