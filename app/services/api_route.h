// Which origin account-API requests go to. Once per run the route asks the
// default origin's /zone for a regional base (or takes an answer younger than
// a day from the settings); each request goes to the base in force; a regional
// base that fails twice at the transport level is dropped for the rest of the
// run and its cached answer forgotten. Lines "[api] ..." go to the shared log.
//
// The route's state lives on a strand of its own; a request waiting for the
// network gives the strand up so others may run meanwhile.
//
//   ApiRoute route(rt, probe_http, settings, "https://api.example.com", "1.10.0");
//   auto r = co_await route.PerformWithFailover(http, /*idempotent=*/true,
//       [&](const std::string& base) { return BuildRequest(base); });
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "app/services/errors.h"
#include "app/services/http.h"
#include "app/services/runtime.h"
#include "app/services/settings.h"

namespace quarl::app {

// "https://" + lower-case host [+ ":" port] of an https origin whose host
// holds a dot, without credentials, path (other than "/"), query or fragment.
std::optional<std::string> NormalizeApiBase(std::optional<std::string_view> text);

class ApiRoute {
 public:
  // `probe_http` sends only the zone probe (it must not follow redirects).
  ApiRoute(Runtime& rt, HttpClient& probe_http, Settings& settings, std::string default_base,
           std::string user_agent);

  using Builder = std::function<std::expected<HttpRequest, ApiError>(const std::string& base)>;

  // Returns once the zone is resolved for this run (resolved at most once).
  asio::awaitable<void> EnsurePrepared();
  // Sends one request through the base in force, failing over as described;
  // any HTTP answer is an answer. The builder's failure is passed on.
  asio::awaitable<ServiceResult<HttpResponse>> PerformWithFailover(HttpClient& session, bool idempotent,
                                                                   Builder build);
  asio::awaitable<std::string> Base();

  const std::string& default_base() const { return default_base_; }

  struct State {
    std::string base;
    int failures = 0;
    bool confirmed = false;
  };
  asio::awaitable<State> Snapshot();

 private:
  asio::awaitable<void> PrepareOnStrand();
  asio::awaitable<void> ResolveZone();
  asio::awaitable<std::expected<std::pair<std::string, std::string>, UrlError>> ProbeZone();
  asio::awaitable<ServiceResult<HttpResponse>> PerformOnStrand(HttpClient& session, bool idempotent,
                                                               Builder build);
  void FallBackToDefault(const std::string& failed, const UrlError& error);

  Runtime& rt_;
  HttpClient& probe_http_;
  Settings& settings_;
  std::string default_base_;
  std::string user_agent_;
  asio::strand<asio::any_io_executor> strand_;
  // Fields below are touched only on strand_.
  std::string base_;
  int failures_ = 0;
  bool confirmed_ = false;
  enum class Prep { kNone, kRunning, kDone } prep_ = Prep::kNone;
  asio::steady_timer prepared_;
  bool overridden_ = false;
};

}  // namespace quarl::app
