// Private to the controller: the byte streams the servers hand to the HTTP
// layer, the request exchange every handler works on, the router, and the
// answer and WebSocket helpers. Included only by the route sources.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/hub/route/route.h"

namespace quarl::dns {
struct RR;
}

namespace quarl::route::internal {

namespace asio = boost::asio;

// A connection the controller serves: plain TCP, TLS or a unix socket.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) = 0;
  // Writes every byte of every part, in order.
  virtual asio::awaitable<Result<void>> WriteAll(std::span<const std::string_view> parts) = 0;
  virtual void Close() = 0;
  virtual asio::any_io_executor Executor() const = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

asio::awaitable<Result<void>> WriteAll(Stream& s, std::string_view data);

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // escaped form
  int version = 11;    // 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;
  std::multimap<std::string, std::string> query;
  std::string body;
  bool keep_alive = true;

  // The first header of that name (any case); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query parameter; "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

// One request and its answer. A handler answers exactly once, streams, or
// takes the connection over with a WebSocket handshake.
class Exchange {
 public:
  Exchange(Request req, StreamPtr stream) : req_(std::move(req)), stream_(std::move(stream)) {}

  const Request& req() const { return req_; }
  Stream& stream() { return *stream_; }
  const StreamPtr& stream_ptr() const { return stream_; }

  // Path parameters of the matched route, escaped as sent.
  std::map<std::string, std::string> params;
  // Request-scoped values set by the name-lookup middlewares.
  std::map<std::string, std::any> values;
  // Headers every answer carries (cross-origin headers).
  std::vector<std::pair<std::string, std::string>> extra_headers;

  // The path parameter decoded as a URL path segment; the raw text when
  // decoding fails.
  std::string EscapeParam(const std::string& name) const;

  asio::awaitable<Result<void>> Respond(int status, std::string_view content_type,
                                        std::string_view body,
                                        std::vector<std::pair<std::string, std::string>> headers =
                                            {});
  asio::awaitable<Result<void>> Json(int status, const nlohmann::ordered_json& j);
  asio::awaitable<Result<void>> Json(const nlohmann::ordered_json& j) { return Json(200, j); }
  asio::awaitable<Result<void>> Error(int status, std::string_view message);
  asio::awaitable<Result<void>> NoContent();

  // Chunked streaming: the header goes out with the first chunk.
  asio::awaitable<Result<void>> WriteChunk(std::string_view data);

  // The server side of the WebSocket opening handshake. On failure the
  // client has been answered and the error is returned.
  asio::awaitable<Result<void>> WebSocketUpgrade();
  // One unmasked final frame with the text opcode.
  asio::awaitable<Result<void>> WriteText(std::string_view payload);

  bool answered() const { return answered_; }
  // The connection may serve another request after this one.
  bool reusable() const { return answered_ && !streaming_ && !upgraded_ && req_.keep_alive; }
  bool upgraded() const { return upgraded_; }
  bool streaming() const { return streaming_; }

 private:
  Request req_;
  StreamPtr stream_;
  bool answered_ = false;
  bool streaming_ = false;
  bool upgraded_ = false;
};

// One header line, for handlers (keeps braced lists out of coroutines).
inline std::vector<std::pair<std::string, std::string>> OneHeader(std::string k, std::string v) {
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back(std::move(k), std::move(v));
  return h;
}

// {key: value}; keeps braced lists of literals out of coroutine bodies.
inline nlohmann::ordered_json KV(const std::string& key, nlohmann::ordered_json value) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j[key] = std::move(value);
  return j;
}

// Encodes like the controller's JSON writer: compact, `<`, `>` and `&`
// escaped as \u003c, \u003e, \u0026, invalid UTF-8 replaced, and a newline.
std::string EncodeJSON(const nlohmann::ordered_json& j);

// An unmasked final WebSocket frame header for a payload of `size` bytes.
std::string FrameHeader(uint8_t opcode, uint64_t size);
asio::awaitable<Result<void>> WriteServerMessage(Stream& s, uint8_t opcode,
                                                 std::string_view payload);

// Constant-time comparison; texts of different length are unequal.
bool SafeEqual(std::string_view a, std::string_view b);

// Percent-decoding of a path segment; nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);

using Handler = std::function<asio::awaitable<void>(Exchange&)>;
// A middleware answers and returns false to stop the chain.
using Middleware = std::function<asio::awaitable<bool>(Exchange&)>;

class Router {
 public:
  void Add(std::string method, std::string pattern, Handler h, std::vector<Middleware> mw = {});
  // Routes below a prefix served by a function (the web UI).
  void AddPrefix(std::string method, std::string prefix, Handler h);
  asio::awaitable<void> Serve(Exchange& ex) const;

  // Runs before every route (cross-origin layer); false ends the request.
  Middleware before_all;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{x}" marks a parameter
    std::string pattern;
    Handler handler;
    std::vector<Middleware> middlewares;
    bool prefix = false;
  };
  std::vector<Route> routes_;
};

// Everything the handlers need from the engine, with the router's settings.
struct RouterOptions {
  bool debug = false;
  std::string secret;
  std::string doh_path;
  Cors cors;
  std::string ui_path;  // "" when no web UI folder is set
};
std::shared_ptr<Router> NewRouter(const RouterOptions& opts);

// Serves HTTP/1.1 requests on the stream until it closes or is taken over.
asio::awaitable<void> ServeConn(std::shared_ptr<const Router> router, StreamPtr stream);

// Runs `fn` on the blocking pool and resumes on the caller's executor.
asio::awaitable<void> RunBlocking(std::function<void()> fn);

// The presentation text of a DNS record's data (after owner, TTL, class and
// type); kinds without a text form and malformed data as "\\# <len> <hex>".
std::string RdataText(const dns::RR& rr);

// Where /restart and /upgrade find the running executable and how they
// replace the process image. Tests point them at scratch files and a
// recorder; nullptr functions restore the real ones.
struct ProcessHooks {
  std::function<Result<std::string>()> executable_path;
  std::function<void(const std::string& path)> restart;
};
void SetProcessHooks(ProcessHooks hooks);

// Route groups.
void AddStreamRoutes(Router& r, const std::vector<Middleware>& guard);
void AddConnectionRoutes(Router& r, const std::vector<Middleware>& guard);
void AddProxyRoutes(Router& r, const std::vector<Middleware>& guard);
void AddProviderRoutes(Router& r, const std::vector<Middleware>& guard);
void AddConfigRoutes(Router& r, const std::vector<Middleware>& guard);
void AddDNSRoutes(Router& r, const std::vector<Middleware>& guard, const std::string& doh_path);
void AddProcessRoutes(Router& r, const std::vector<Middleware>& guard);

// Runs the handler loop of a stream until it ends or the client goes away
// (a read on the connection ends), whichever comes first.
asio::awaitable<void> UntilClientGone(Exchange& ex, asio::awaitable<void> loop);

}  // namespace quarl::route::internal
