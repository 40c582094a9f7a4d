// The services' HTTP/1.1 client: Beast over OpenSSL on the runtime's I/O
// thread. One connection per exchange (no keep-alive, cache or cookies),
// system roots plus an optional extra CA, SNI, and a host-name or IP check.
// Transport failures come back as `UrlError`s.
//
//   HttpClient http(runtime);
//   HttpRequest req{.method = "GET", .url = "https://api.example.com/zone"};
//   req.timeout = std::chrono::seconds(3);
//   auto r = co_await http.Send(req);   // on the caller's executor again
//   if (r && r->status == 200) ...
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/services/errors.h"
#include "app/services/runtime.h"

namespace quarl::app {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  // Bound of the whole exchange, redirects included.
  Clock::Duration timeout = std::chrono::seconds(60);
  // Larger bodies fail with kDataLengthExceedsMaximum.
  size_t max_body = 1 << 20;
  // Follow redirects (at most 10). Never from https to http; never away from
  // the origin when `sensitive` (the request carries a token or password).
  // A redirect that may not be followed is itself the answer.
  bool follow_redirects = false;
  bool sensitive = false;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // The URL that answered (after redirects).
  std::string url;
  // The first header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

using HttpResult = std::expected<HttpResponse, UrlError>;

class HttpClient {
 public:
  // `extra_ca_file`: a PEM file trusted besides the system's roots.
  explicit HttpClient(Runtime& rt, std::string extra_ca_file = {});
  ~HttpClient();

  // Runs the exchange on the I/O thread; resumes the caller on its executor.
  // Cancelling the caller ends the exchange with kCancelled.
  asio::awaitable<HttpResult> Send(HttpRequest req);

  // Opens `req`, shows the answer's head to `on_head` and then hands every
  // chunk of the body to `on_data`, both on the I/O thread, until the body
  // ends, the connection fails, a callback returns false or the caller is
  // cancelled. `idle` bounds each wait for data. Resumes the caller with the
  // answer's head (status, headers) or the error.
  asio::awaitable<std::expected<HttpResponse, UrlError>> Stream(
      HttpRequest req, Clock::Duration idle, std::function<bool(const HttpResponse&)> on_head,
      std::function<bool(std::string_view)> on_data);

  // Number of exchanges started (tests count sends with it).
  uint64_t sends() const { return sends_.load(); }

  struct Impl;

 private:
  Runtime& rt_;
  std::unique_ptr<Impl> impl_;
  std::atomic<uint64_t> sends_{0};
};

// The URL broken into the parts the services check.
struct UrlParts {
  std::string scheme;  // lower-case
  std::string host;    // without brackets
  std::string port;    // as written, may be empty
  bool has_userinfo = false;
  std::string path;    // as written
  bool has_query = false;
  bool has_fragment = false;
  std::string target;  // path and query as sent ("/" when empty)
};
std::optional<UrlParts> ParseUrl(std::string_view text);

}  // namespace quarl::app
